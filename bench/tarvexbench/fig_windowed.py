"""The windowed program with the call log in front, against headless."""

from .common import log
from .harness import failure_text
from .tables import failures, fmt_runs, med, ratio


def measure(b):
    n = 10
    # Two workloads: the burst pattern (binary, one line feed per 256 bytes and a NUL that
    # ends each chunk's text, so the call log's last line keeps growing), and call-record
    # text (80-byte STAMP lines sent as fast as possible, every record counted in order).
    burst = 250_000 if b.quick else 1_000_000
    records = 5_000 if b.quick else 50_000
    timeout, stall = (120, 20) if b.quick else (900, 60)
    workloads = {
        "burst": (["--burst", str(burst)], "burst", ["--bytes", str(burst)], burst),
        "text": (["--stamp", "--rate", "0", "--count", str(records)], "stamp",
                 ["--records", str(records)], records * 80),
    }
    out, errors = {}, {}
    for wl, (pbx_args, mode, client_args, size) in workloads.items():
        for prog in ("headless", "windowed"):
            rates = []
            for rep in range(b.repeats()):
                r, err = b.attempt(f"{prog} {wl}", lambda: b.relay_run(
                    "tarvex", n, mode, pbx_args, client_args + ["--timeout", str(timeout), "--stall", str(stall)],
                    timeout + 60, windowed=(prog == "windowed")))
                if r is not None and r.get("ok") == "1":
                    rates.append(float(r["mbps"]))
                    log(f"{prog:8} tarvex {n} clients, {wl} {size / 1e6:.2f} MB: {float(r['mbps']):.3f} MB/s "
                        f"per client ({r['seconds']} s)")
                else:
                    rates.append(None)
                    errors.setdefault((wl, prog), []).append(err or failure_text(r))
                    log(f"{prog:8} tarvex {n} clients, {wl}: failed ({err or failure_text(r)})")
            out[(wl, prog)] = rates
    b.results["windowed"] = {"burst": burst, "records": records, "clients": n, "rates": out,
                             "errors": errors}


def report(L, res, before, repeats):
    w = res["windowed"]
    L.append("## The windowed program\n")
    L.append(f"Tarvex with its window under Xvfb and the \"Call log\" page in front, against the "
             f"headless program, {w['clients']} clients (the peers have no window). Two workloads: the "
             f"burst pattern ({w['burst'] / 1e6:.2f} MB; binary, so the call log's last line keeps growing "
             f"until a line feed survives the display's cut at NUL) and call-record text ({w['records']} "
             "`--stamp` lines of 80 bytes sent as fast as possible, every line checked in order).\n")
    L.append("| workload | headless MB/s per client | windowed MB/s per client | windowed / headless "
             "| before: windowed / headless |")
    L.append("|---|---:|---:|---:|---:|")
    for wl in ("burst", "text"):
        h, v = w["rates"].get((wl, "headless"), []), w["rates"].get((wl, "windowed"), [])
        bh, bv = before.get("windowed", "rates", (wl, "headless")), before.get("windowed", "rates",
                                                                                (wl, "windowed"))
        L.append(f"| {wl} | {fmt_runs(h, '{:.3f}')} | {fmt_runs(v, '{:.3f}')} | "
                 f"{ratio(med(v), med(h), '{:.4f}')} | "
                 f"{ratio(med(bv), med(bh), '{:.4f}') if bh and bv else '—'} |")
    L.append("")
    failures(L, w.get("errors", {}), lambda k: f"{k[0]} {k[1]}")
