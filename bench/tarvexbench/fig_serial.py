"""Record delay from a serial line, against ser2net."""

import datetime
import os

from .common import SERIAL_LABELS, SERIAL_SYSTEMS, deadline_wait, free_port
from .harness import RelayRun
from .procs import relay_cpu, socket_count
from .tables import failures, input_latency_table, measured_text


def serial_start(b, system, n, baud, gate, pbx_args, client_args):
    """The simulator on a pseudo-terminal at `baud` 8N1, silent for `gate` s after the relay
    opens the line, and `system` reading it with n receivers; returns a RelayRun."""
    sim = b.start([b.pbxsim, "--serial", "--baud", str(baud), "--format", "8N1", "--quiet",
                   "--silence", f"{gate:.3f}", *pbx_args], "pbxsim")
    _, _, m = sim.wait_line(r"^(/dev/\S+)$", 10)
    device = m.group(1)
    if system == "tarvex":
        # Tarvex opens the line at its start; the simulator's silence lets the receivers in.
        p, port, _ = b.start_tarvex(free_port(), pbx_extra=f"PbxInput=serial\nSerialDevice={device}\n"
                                                    f"SerialSpeed={baud}\nSerialFormat=8N1\nSerialFlow=none\n")
    else:
        # ser2net opens the device when the first client comes.
        options = list(b.ser2net_options) + (["chardelay: false"] if system == "ser2net-nodelay" else [])
        p, port, _ = b.start_ser2net(None, n + 100, connector=f"serialdev,{device},{baud}n81,local",
                                     options=options)
    base = socket_count(p.pid)
    c = b.benchclient(port, n, "stamp", *client_args)
    c.wait_line(r"^connected %d" % n, 120)
    if system == "tarvex":
        b.wait_tarvex_clients(p, n, 120)
    else:
        deadline_wait(lambda: socket_count(p.pid) >= base + n, 120, f"{system} taking in {n} clients")
    return RelayRun(c, p, relay_cpu(p.pid))

def measure(b):
    n = 10
    seconds = 8 if b.quick else 30
    slack = 20 if b.quick else 60
    gate = 3.0
    # Records a second at each speed: a 80-byte record takes 83 ms at 9600 baud.
    plan = {"9600": 5, "115200": 20}
    runs, errors = {}, {}
    for rep in range(b.repeats()):
        for label, rate in plan.items():
            # The systems side by side, each with its own line and receivers: at these rates
            # they are nearly idle.
            try:
                started = {}
                for system in SERIAL_SYSTEMS:
                    pbx_args, client_args = b.stamp_arguments(rate, seconds, 1, slack)
                    started[system] = b.attempt(
                        f"serial {system} {label} baud",
                        lambda: serial_start(b, system, n, int(label), gate, pbx_args, client_args),
                        stop=False)
                for system, (run, err) in started.items():
                    r = None
                    if run is not None:
                        r, err = b.attempt(f"serial {system} {label} baud",
                                           lambda: b.client_result(run.client, seconds + gate + slack + 30),
                                           stop=False)
                    b.latency_sample(f"serial {system:15} {label:>6} baud", r, err, runs, errors, system,
                                     label)
            finally:
                b.stop_all()
    b.results["serial"] = {"clients": n, "labels": list(plan), "rates": plan, "seconds": seconds,
                           "gate": gate, "runs": runs, "errors": errors,
                           "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                           "load": os.getloadavg()}


def report(L, res, before, repeats):
    se = res["serial"]
    L.append("## Serial input: record latency\n")
    L.append(f"Measured {measured_text(se)}. `tarvex-pbxsim --serial --stamp` writes time-stamped "
             "80-byte records to a pseudo-terminal at the pace of a real line of that speed (8N1: 10 bits "
             "a character, so 83 ms a record at 9600 baud), each stamped with the moment its last "
             "character is due; the relay reads the terminal and serves "
             f"{se['clients']} clients. The delay runs from that moment to each client's receipt of the "
             "record's end (same steady clock), so the time the line itself takes is not in it. Tarvex "
             "reads it with `PbxInput=serial` (`SerialSpeed` as the line, `SerialFormat=8N1`, "
             "`SerialFlow=none`); ser2net with a `serialdev,<terminal>,<speed>n81,local` connector and "
             "a TCP accepter, once with its defaults (`chardelay` on: after a read it waits about two "
             "characters' time, at least 1 ms, for more) and once with `chardelay: false`. The three ran "
             f"side by side, each on its own line with its own receivers, {se['seconds']} s of records a "
             "run, the first second of them left out. Goal: below ser2net's delay. Cells: p50 / p99 in ms, "
             "the median of the runs; the runs themselves (p50 / p99 / max) below.\n")
    input_latency_table(L, se, SERIAL_SYSTEMS, SERIAL_LABELS,
                        lambda label: f"{label} baud, {se['rates'][label]} records/s")
    failures(L, se.get("errors", {}), lambda k: f"{SERIAL_LABELS.get(k[0], k[0])} at {k[1]} baud")
