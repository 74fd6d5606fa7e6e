"""Record delay from an exchange that pushes, against the dial-out input."""

import datetime
import os

from .common import PUSH_LABELS, PUSH_SYSTEMS, deadline_wait, free_port, listening
from .harness import RelayRun
from .procs import relay_cpu
from .tables import failures, input_latency_table, measured_text


def push_start(b, system, n, pbx_args, client_args):
    """Tarvex with n receivers and the exchange's records from the simulator: pushed to Tarvex's
    PBX port once every receiver is in (listen), or sent to Tarvex's connection, which it
    opens when the first receiver comes (connect). Returns a RelayRun."""
    if system == "connect":
        _, pbx_port = b.pbxsim_at(0, *pbx_args)
        p, port, _ = b.start_tarvex(pbx_port, pbx_extra="PbxInput=connect\n")
    else:
        pbx_port = free_port()
        p, port, _ = b.start_tarvex(pbx_port, pbx_extra="PbxInput=listen\n")
        deadline_wait(lambda: listening(pbx_port), 20, "Tarvex listening for the exchange")
    c = b.benchclient(port, n, "stamp", *client_args)
    c.wait_line(r"^connected %d" % n, 120)
    b.wait_tarvex_clients(p, n, 120)
    cpu0 = relay_cpu(p.pid)
    if system == "listen":
        b.start([b.pbxsim, "--push", f"127.0.0.1:{pbx_port}", "--retry", "0.2", "--quiet", *pbx_args],
                "pbxsim")
    return RelayRun(c, p, cpu0)

def measure(b):
    n = 10
    slack = 20 if b.quick else 60
    plan = {"20": 8 if b.quick else 30, "1000": 4 if b.quick else 10}
    warmups = {"20": 1, "1000": 1}
    runs, errors = {}, {}

    def arguments(label):
        return b.stamp_arguments(float(label), plan[label], warmups[label], slack)

    for rep in range(b.repeats()):
        # 20 records/s: both inputs side by side; 1000 records/s: one at a time.
        try:
            started = {}
            for system in PUSH_SYSTEMS:
                pbx_args, client_args = arguments("20")
                started[system] = b.attempt(f"push {system} 20/s",
                                            lambda: push_start(b, system, n, pbx_args, client_args),
                                            stop=False)
            for system, (run, err) in started.items():
                r = None
                if run is not None:
                    r, err = b.attempt(f"push {system} 20/s",
                                       lambda: b.client_result(run.client, plan["20"] + slack + 30),
                                       stop=False)
                b.latency_sample(f"push {system:7}   20/s", r, err, runs, errors, system, "20")
        finally:
            b.stop_all()
        for system in PUSH_SYSTEMS:
            pbx_args, client_args = arguments("1000")

            def one():
                try:
                    run = push_start(b, system, n, pbx_args, client_args)
                    return b.client_result(run.client, plan["1000"] + slack + 30)
                finally:
                    b.stop_all()

            r, err = b.attempt(f"push {system} 1000/s", one)
            b.latency_sample(f"push {system:7} 1000/s", r, err, runs, errors, system, "1000")
    b.results["push"] = {"clients": n, "labels": list(plan), "seconds": plan, "warmup": warmups,
                         "runs": runs, "errors": errors,
                         "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                         "load": os.getloadavg()}


# ----- the report ------------------------------------------------------------------------


def report(L, res, before, repeats):
    pu = res["push"]
    L.append("## An exchange that pushes: record latency\n")
    L.append(f"Measured {measured_text(pu)}. Tarvex with `PbxInput=listen`: `tarvex-pbxsim --push --stamp` "
             f"connects to Tarvex's PBX port once all {pu['clients']} clients are in and sends "
             "time-stamped 80-byte records; against today's input, `PbxInput=connect`, where Tarvex "
             "dials the simulator (as in \"Record latency\" above). The delay runs from the "
             "simulator's send to each client's receipt (same steady clock), the first second of records "
             "left out. 20 records/s ran both inputs side by side, 1000 records/s one at a time. Run "
             "lengths: " + ", ".join(f"{k} records/s {v} s" for k, v in pu["seconds"].items())
             + ". Goal: a p50 under 1 ms for the pushing exchange. Cells: p50 / p99 in ms, the median of "
             "the runs; the runs themselves (p50 / p99 / max) below.\n")
    input_latency_table(L, pu, PUSH_SYSTEMS, PUSH_LABELS, lambda label: f"{label} records/s")
    failures(L, pu.get("errors", {}), lambda k: f"{PUSH_LABELS.get(k[0], k[0])} at {k[1]} records/s")
