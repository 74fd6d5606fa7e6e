"""What idle clients cost: CPU per minute, threads and resident memory."""

import time

from .common import NCAT_ACCEPT, SYSTEMS, TARVEX_SYSTEMS, deadline_wait, log
from .procs import memory_kib, process_tree, relay_cpu, thread_count
from .tables import clients, failures, fmt, fmt_runs, header_row, med


def measure(b):
    window = 5 if b.quick else 20
    counts = (1000,) if b.quick else (0, 100, 1000)
    runs, errors = {}, {}
    for n in counts:
        try:
            # All systems at once: each idles, and each is measured on its own processes.
            _, silent_port = b.pbxsim_at(0, "--silence", "1000000")
            relays = {}
            for system in b.systems(SYSTEMS):
                def setup(system=system):
                    p, port, _ = b.start_system(system, silent_port)
                    if system == "ncat":
                        b.ncat_sender(silent_port, port)
                        deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= 1, 20, "ncat taking the sender in")
                    if n:
                        # One system after the other, each taking all its clients in before
                        # the next starts: ncat's listen queue holds only 10 handshakes.
                        base = b.taken_in_base(system, p)
                        c = b.benchclient(port, n, "idle")
                        c.wait_line(r"^connected %d" % n, 120)
                        b.wait_taken_in(system, p, base, n, 120)
                        if system in TARVEX_SYSTEMS:
                            p.wait_line(r"PBX successfully connected", 30)
                    return p

                p, err = b.attempt(f"idle {system} {n} clients", setup, stop=False)
                if p is not None:
                    relays[system] = p
                else:
                    runs[(system, n)] = [None] * b.repeats()
                    errors[(system, n)] = [err]
            time.sleep(2)  # the start-up work settles before the first window
            for rep in range(b.repeats()):
                before = {s: relay_cpu(p.pid) for s, p in relays.items()}
                t0 = time.monotonic()
                time.sleep(window)
                span = time.monotonic() - t0
                for s, p in relays.items():
                    after = relay_cpu(p.pid)
                    if after is None or before[s] is None or not p.alive():
                        runs.setdefault((s, n), []).append(None)
                        errors.setdefault((s, n), []).append("the relay ended")
                        log(f"idle {s:7} {n:4} clients: the relay ended")
                        continue
                    cpu = (after - before[s]) * 60 / span
                    pids = process_tree(p.pid) if s == "socat" else [p.pid]
                    mem = memory_kib(pids)
                    threads = sum(thread_count(x) for x in pids)
                    runs.setdefault((s, n), []).append([cpu, mem, threads])
                    log(f"idle {s:7} {n:4} clients: {cpu:.3f} s CPU per minute, {mem / 1024:.1f} MiB, "
                        f"{threads} threads")
        finally:
            b.stop_all()
    b.results["idle"] = {"window": window, "counts": counts, "runs": runs, "errors": errors}


def report(L, res, before, repeats):
    idle = res["idle"]
    L.append("## Idle cost\n")
    L.append(f"N idle clients connected, the PBX link open and silent (`--silence`); CPU time "
             f"(user + system, all threads) over {idle['window']} s windows, scaled to one minute; "
             "resident memory and threads at the window's end. All systems idled side by side, each "
             "measured on its own processes. For the one-to-one copy, memory is the sum of the "
             "proportional set sizes (Pss) of its processes and \"threads\" counts all of them (one "
             "process per client). With 0 clients Tarvex and ser2net keep their PBX link closed.\n")
    L += header_row("idle clients")
    for n in idle["counts"]:
        for i, (what, pattern, scale) in enumerate((("CPU s per minute", "{:.2f}", 1),
                                                    ("resident MiB", "{:.1f}", 1 / 1024),
                                                    ("threads", "{:.0f}", 1))):
            cells = []
            for s in SYSTEMS:
                runs = idle["runs"].get((s, n))
                if not runs or all(r and len(r) <= i for r in runs):
                    cells.append("—")  # not measured (an older run)
                else:
                    cells.append(fmt_runs([r[i] * scale if r and len(r) > i else None for r in runs], pattern))
            b = before.get("idle", "runs", ("tarvex", n))
            bc = "—"
            if b and all(len(r) > i for r in b):
                bc = fmt(med([r[i] * scale for r in b]), pattern)
            L.append(f"| {n}: {what} | {bc} | " + " | ".join(cells) + " |")
    L.append("")
    failures(L, idle.get("errors", {}), lambda k: f"{k[0]}, {clients(k[1])}")
