"""How quickly the window answers an X _NET_WM_PING during text and a binary burst."""

import datetime
import os
import time

from .common import (PING_INTERVAL_MS, WINDOW_PHASES, WINDOW_RATE, WINDOW_TAIL_SECONDS, BenchError,
                     deadline_wait, log)
from .harness import failure_text
from .procs import main_thread_cpu, parse_result, socket_count
from .senders import BurstSender, RecordSender
from .tables import failures, fmt_runs, measured_text


def measure(b):
    if not os.access(b.windowping, os.X_OK):
        raise BenchError(f"{b.windowping} is missing; build it with -DTARVEX_BENCH=ON (needs libx11-dev)")
    seconds = 3 if b.quick else 10
    burst = 20_000_000 if b.quick else 200_000_000
    runs, errors = {}, {}
    load0 = os.getloadavg()
    for rep in range(b.repeats()):
        for phase in WINDOW_PHASES:
            r, err = b.attempt(f"window {phase}", lambda: window_run(b, phase, seconds, burst))
            runs.setdefault(phase, []).append(r)
            if r is None:
                errors.setdefault(phase, []).append(err)
            else:
                log(f"window {phase:5}: ping p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms, max "
                    f"{r['max_ms']:.2f} ms ({r['answered']}/{r['count']} answered, {r['seconds']:.1f} s, main thread "
                    f"{r['main_cpu']:.2f} CPU s"
                    + (f"; the burst took {r['burst_seconds']:.2f} s" if r.get("burst_seconds") else "") + ")")
    b.results["window"] = {"seconds": seconds, "rate": WINDOW_RATE, "burst": burst,
                           "interval_ms": PING_INTERVAL_MS, "runs": runs, "errors": errors,
                           "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                           "load_start": load0, "load": os.getloadavg()}

def window_run(b, phase, seconds, burst):
    """One phase: the windowed Tarvex with one client, pinged from just before the PBX starts
    sending until WINDOW_TAIL_SECONDS after it is done (the client has the whole burst), then the
    pings still waiting get their answers. Returns the pinger's result."""
    sender = BurstSender(burst, b.cores) if phase == "burst" else RecordSender(
        "\r" if phase == "cr" else "\r\n", WINDOW_RATE, seconds, b.cores)
    try:
        t, port = b.start_windowed(sender.port)
        mode, extra = ("burst", ["--bytes", str(burst)]) if phase == "burst" else ("idle", ["--duration", "600"])
        base = socket_count(t.pid)
        c = b.benchclient(port, 1, mode, *extra, "--timeout", "600", "--stall", "120")
        c.wait_line(r"^connected 1", 60)
        # The windowed program writes no log lines: its open sockets tell (the client's, and
        # the PBX link it dials once the first client is in).
        deadline_wait(lambda: socket_count(t.pid) >= base + 2, 60, "the windowed Tarvex taking the client in")
        env = dict(os.environ, DISPLAY=t.display)
        ping = b.start([b.windowping, "--pid", str(t.pid), "--interval", str(PING_INTERVAL_MS)],
                       "windowping", env=env, stdin=True)
        ping.wait_line(r"^window 0x[0-9a-f]+ found", 30)
        time.sleep(0.5)  # a few pings of the idle window first
        cpu0 = main_thread_cpu(t.pid)
        sender.go.set()
        burst_seconds = None
        if phase == "burst":
            r = b.client_result(c, 600)
            if r.get("ok") != "1":
                raise BenchError(f"the client did not get the burst whole: {failure_text(r)}")
            burst_seconds = float(r["seconds"])
        else:
            time.sleep(seconds)
            deadline_wait(lambda: sender.sent >= int(WINDOW_RATE * seconds), 60, "the records sent")
        if sender.error:
            raise BenchError(f"the PBX sender failed: {sender.error}")
        time.sleep(WINDOW_TAIL_SECONDS)
        main_cpu = main_thread_cpu(t.pid) - cpu0
        ping.p.stdin.close()
        _, _, m = ping.wait_line(r"^result .*", 120)
        out = {k: (int(v) if k in ("count", "answered") else float(v)) for k, v in parse_result(m.group(0)).items()}
        out["burst_seconds"] = burst_seconds
        out["main_cpu"] = main_cpu
        return out
    finally:
        b.stop_all()
        sender.close()


def report(L, res, before, repeats):
    wi = res["window"]
    L.append("## Window responsiveness\n")
    L.append(f"Measured {measured_text(wi)}. The windowed Tarvex under Xvfb (no window manager) with the "
             "\"Call log\" page in front and one client; `tarvex-windowping` (bench/windowping.cpp) sends "
             f"its main window an X `_NET_WM_PING` every {wi['interval_ms']} ms, as a window manager does "
             "to learn whether a program still answers, and times each answer (Qt answers from the main "
             "thread's event loop, so a round trip is the time the main thread takes to get to its "
             "events). Pings go out on time whether or not the earlier ones are answered and each answer "
             "is matched to its own ping, so a stall of the main thread counts with every ping it holds "
             "up. Three phases, each on a fresh window, pinged from half a second before the PBX starts "
             f"until {WINDOW_TAIL_SECONDS} s after it is done: {wi['rate']} call-record lines (78 characters and the line end) a second for "
             f"{wi['seconds']} s ending in CR LF, the same lines ending in CR alone (both from a sender "
             f"inside the driver), and a {wi['burst'] / 1e6:.0f} MB binary burst (the simulator's "
             "pattern; until the client has all of it). The main thread's CPU seconds are those of the "
             "same span, from the first byte to the end of the pings. Goal: p99 under 50 ms in every phase, and CR "
             "alone costing what CR LF costs. Cells: the median of the runs, the runs in brackets; ms.\n")
    L.append("| phase | pings answered | p50 ms | p99 ms | max ms | main thread CPU s |")
    L.append("|---|---:|---:|---:|---:|---:|")
    for phase, label in WINDOW_PHASES.items():
        runs = wi["runs"].get(phase, [])
        if not runs:
            continue

        def col(key, pattern="{:.2f}", runs=runs):
            return fmt_runs([r.get(key) if r else None for r in runs], pattern)

        answered = [f"{r['answered']}/{r['count']}" if r else "failed" for r in runs]
        L.append(f"| {label} | {', '.join(answered)} | {col('p50_ms')} | {col('p99_ms')} | {col('max_ms')} | "
                 f"{col('main_cpu')} |")
    L.append("")
    took = [r["burst_seconds"] for r in wi["runs"].get("burst", []) if r and r.get("burst_seconds")]
    if took:
        L.append(f"The burst reached the client in {fmt_runs(took, '{:.2f}')} s, so most of that phase's "
                 f"pings fall in the {WINDOW_TAIL_SECONDS} s after it, while the window draws what it was "
                 "handed; p99 and max cover both.\n")
    failures(L, wi.get("errors", {}), lambda k: WINDOW_PHASES.get(k, k))
