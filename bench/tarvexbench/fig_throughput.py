"""A burst to N clients: MB/s per client and the relay's CPU seconds per GB."""

from .common import LABELS, THROUGHPUT_SYSTEMS, log
from .harness import failure_text
from .tables import clients, failures, fmt, fmt_runs, header_row, med, ratio

COUNTS = (1, 10, 100, 1000)


def burst_size(quick, n):
    """The burst of a run with n clients: 200 MB (20 quick); 1 GB to one client, whose 200 MB take
    a tenth of a second, so that its CPU time is many clock ticks long (threads that end before
    the result, as Tarvex's PBX reader does once the last client has left, are counted only in
    the process's ticks); a tenth of it for 1000 clients, whose runs would otherwise deliver 200
    GB each."""
    size = 20_000_000 if quick else 200_000_000
    if n == 1:
        return size * 5
    return size // 10 if n >= 1000 else size


def runs_at(system, n):
    """Whether `system` runs with n clients: the direct reading is one stream (the simulator would
    make each client's stream itself), and a thousand one-to-one copies would be a thousand
    processes and simulator connections, which bound nothing."""
    if system == "direct":
        return n == 1
    return not (system == "socat" and n >= 1000)


def one_run(b, system, n, size, timeout, stall):
    """One burst run: (MB/s per client, CPU s per GB, the failure or None)."""
    r, err = b.attempt(f"throughput {system} {n} clients", lambda: b.relay_run(
        system, n, "burst", ["--burst", str(size)],
        ["--bytes", str(size), "--timeout", str(timeout), "--stall", str(stall)], timeout + 60))
    if r is None or r.get("ok") != "1":
        err = err or failure_text(r)
        log(f"throughput {system:7} {n:4} clients: failed ({err})")
        return None, None, err
    rate = float(r["mbps"])
    per_gb = r["relay_cpu"] / (size * n / 1e9) if r.get("relay_cpu") is not None else None
    log(f"throughput {system:7} {n:4} clients: {rate:8.2f} MB/s per client ({r['seconds']} s), "
        + (f"{per_gb:.2f} CPU s per GB" if per_gb is not None else "no relay CPU"))
    return rate, per_gb, None


def measure(b):
    timeout, stall = (120, 10) if b.quick else (900, 30)
    rates, cpu, errors = {}, {}, {}
    # The systems take turns within each repeat, so a spell of load on the machine falls on all
    # of them, not on one system's runs.
    for n in COUNTS:
        for rep in range(b.repeats()):
            for system in [s for s in b.systems(THROUGHPUT_SYSTEMS) if runs_at(s, n)]:
                rate, per_gb, err = one_run(b, system, n, burst_size(b.quick, n), timeout, stall)
                rates.setdefault((system, n), []).append(rate)
                cpu.setdefault((system, n), []).append(per_gb)
                if err:
                    errors.setdefault((system, n), []).append(err)
    b.results["throughput"] = {"size": burst_size(b.quick, 1), "sizes": [burst_size(b.quick, n) for n in COUNTS],
                               "counts": COUNTS, "rates": rates, "cpu_per_gb": cpu, "errors": errors}


def strongest(thr, n):
    """The fair reference with n clients: the faster of the two broadcasters (the direct reading
    with one client, when it is faster still). Returns (system, its median) or (None, None)."""
    best = (None, None)
    for s in ("direct", "batch", "limit"):
        v = med(thr["rates"].get((s, n), []))
        if v is not None and (best[1] is None or v > best[1]):
            best = (s, v)
    return best


def description(thr):
    sizes = thr.get("sizes") or [thr["size"]] * len(thr["counts"])
    text = ", ".join(f"{size / 1e6:.0f} MB to {clients(n)}" for n, size in zip(thr["counts"], sizes))
    return (f"A burst to N clients ({text}). MB/s per client stream from the first byte received to the "
            "moment the last client holds every byte (all bytes verified); the aggregate is that times N. "
            "The references: the direct reading (a receiver on the simulator, no relay) is the ceiling for "
            "one client; the batching limit (`tarvex-batchcaster`, bench/batchcaster.cpp: one thread reads the "
            "PBX into shared immutable 64 KiB buffers, another writes them to non-blocking clients with a "
            "bounded queue per client and `writev` over up to 64 of them, a client over its bound dropped) "
            "is what two cores allow a relay that keeps Tarvex's promises; the one-thread limit "
            "(`tarvex-limitcaster`: one reused buffer written whole to every client over blocking sockets, "
            "no queue, no bound: a stuck client stalls it) is shown beside it. \"x the limit\" divides "
            "Tarvex's rate by the fastest reference of each row. The one-to-one copy (N simulator "
            "connections and N copy processes on the same cores) bounds nothing with many clients and is "
            "left out at 1000.\n")


def rate_table(L, thr, systems, before):
    L += header_row("clients: MB/s per client", extra=("tarvex aggregate MB/s", "x the limit", "the limit is",
                                                       "tarvex / ncat", "tarvex / ser2net"), systems=systems)
    for n in thr["counts"]:
        rates = {s: thr["rates"].get((s, n), []) for s in systems}
        b = before.get("throughput", "rates", ("tarvex", n))
        tv = med(rates.get("tarvex", []))
        ref, ref_rate = strongest(thr, n)
        L.append(f"| {n} | {fmt(med(b)) if b else '—'} | "
                 + " | ".join(fmt_runs(rates[s]) if rates[s] else "—" for s in systems)
                 + f" | {fmt(tv * n if tv is not None else None, '{:.0f}')} | {ratio(tv, ref_rate)}"
                 f" | {LABELS[ref] if ref else '—'} | {ratio(tv, med(rates.get('ncat', [])))}"
                 f" | {ratio(tv, med(rates.get('ser2net', [])))} |")
    L.append("")


def cpu_table(L, thr, systems):
    systems = [s for s in systems if s != "direct"]
    L.append("The relay's CPU time (user + system, every thread; for the one-to-one copy every copy process) "
             "from the moment every receiver is in to the last result, in seconds per GB delivered (the burst "
             "times the clients). For ncat the broker alone, not its sender. The last column divides by the "
             "batching limit's (the same work on the same two threads).\n")
    L += header_row("clients: CPU s per GB", before=False, extra=("tarvex / batching limit",), systems=systems)
    for n in thr["counts"]:
        per_gb = {s: thr["cpu_per_gb"].get((s, n), []) for s in systems}
        L.append(f"| {n} | " + " | ".join(fmt_runs(per_gb[s], "{:.2f}") if per_gb[s] else "—" for s in systems)
                 + f" | {ratio(med(per_gb.get('tarvex', [])), med(per_gb.get('batch', [])))} |")
    L.append("")


def report(L, res, before, repeats):
    thr = res["throughput"]
    L.append("## Throughput\n")
    L.append(description(thr))
    # Older results lack some references.
    systems = [s for s in THROUGHPUT_SYSTEMS if any((s, n) in thr["rates"] for n in thr["counts"])]
    rate_table(L, thr, systems, before)
    if thr.get("cpu_per_gb"):
        cpu_table(L, thr, systems)
    failures(L, thr.get("errors", {}), lambda k: f"{k[0]}, {clients(k[1])}")
