"""Start time, and stop time with 100 clients."""

import signal
import subprocess
import time

from .common import NCAT_ACCEPT, SYSTEMS, TARVEX_SYSTEMS, BenchError, deadline_wait, log
from .tables import failures, fmt, fmt_runs, header_row, med


def measure(b):
    n = 100
    deadline = 20 if b.quick else 60
    runs, errors = {}, {}
    for rep in range(b.repeats()):  # the systems take turns within each repeat
        for system in b.systems(SYSTEMS):
            def once():
                _, silent_port = b.pbxsim_at(0, "--silence", "1000000")
                p, port, up = b.start_system(system, silent_port)
                if system == "ncat":
                    b.ncat_sender(silent_port, port)
                    deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= 1, 20, "ncat taking the sender in")
                base = b.taken_in_base(system, p)
                c = b.benchclient(port, n, "idle")
                c.wait_line(r"^connected %d" % n, 60)
                b.wait_taken_in(system, p, base, n, 60)
                if system in TARVEX_SYSTEMS:
                    p.wait_line(r"PBX successfully connected", deadline)
                time.sleep(1)
                t0 = time.monotonic()
                p.p.send_signal(signal.SIGTERM)
                try:
                    p.p.wait(deadline)
                except subprocess.TimeoutExpired:
                    raise BenchError(f"no exit within {deadline} s of SIGTERM")
                return up, time.monotonic() - t0, p.p.returncode

            try:
                v, err = b.attempt(f"start/stop {system}", once)
            finally:
                b.stop_all()
            runs.setdefault(system, []).append(list(v[:2]) if v else None)
            if v:
                log(f"start/stop {system:7}: up {v[0] * 1000:.1f} ms, down {v[1] * 1000:.1f} ms (exit {v[2]})")
            else:
                errors.setdefault(system, []).append(err)
    b.results["startstop"] = {"clients": n, "runs": runs, "errors": errors}


def report(L, res, before, repeats):
    ss = res["startstop"]
    L.append("## Start and stop\n")
    L.append(f"Start: from the process start to \"Accepts request at\" (Tarvex) or to its listening "
             f"socket appearing (ncat, ser2net, socat). Stop: from SIGTERM to the process's exit with "
             f"{ss['clients']} clients connected and the link open.\n")
    L += header_row("")
    for i, what in enumerate(("start ms", f"stop ms, {ss['clients']} clients")):
        b = before.get("startstop", "runs", "tarvex")
        L.append(f"| {what} | {fmt(med([r[i] * 1000 for r in b])) if b else '—'} | "
                 + " | ".join(fmt_runs([r[i] * 1000 if r else None for r in ss["runs"][s]])
                              if s in ss["runs"] else "—" for s in SYSTEMS) + " |")
    L.append("")
    failures(L, ss.get("errors", {}), lambda k: k)
