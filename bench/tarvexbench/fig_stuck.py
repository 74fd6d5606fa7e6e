"""One client that never reads among readers: their rate, the relay's memory, the drop."""

from .common import STUCK_BACKLOG_KB, STUCK_SETTLE_SECONDS, STUCK_SYSTEMS, TARVEX_SYSTEMS, log
from .harness import failure_text
from .tables import failures, fmt_runs, header_row, med, ratio, stuck_rate


def measure(b):
    size = 30_000_000 if b.quick else 120_000_000
    readers = 9
    stall = 5 if b.quick else 10
    timeout = 60 if b.quick else 300
    # Tarvex runs with its default bound, below the burst, so that it shows in its peak memory.
    settings = f"MaxClientBacklogKB={STUCK_BACKLOG_KB}\n"
    runs, errors = {}, {}
    for rep in range(b.repeats()):  # the systems take turns within each repeat
        for system in b.systems(STUCK_SYSTEMS):
            for case, stuck in (("without", 0), ("with", 1)):
                client_args = ["--bytes", str(size), "--timeout", str(timeout), "--stall", str(stall)]
                if stuck:
                    client_args += ["--stuck", "1", "--stuck-rcvbuf", "4096", "--drain", "5"]
                r, err = b.attempt(f"stuck {system} {case}", lambda: b.relay_run(
                    system, readers + stuck, "burst", ["--burst", str(size)], client_args, timeout + 60,
                    clients_extra=settings if system in TARVEX_SYSTEMS else "",
                    settle=STUCK_SETTLE_SECONDS if stuck else 0))
                value = None
                if r is not None and r.get("connected") == r.get("clients"):
                    value = {
                        "ok": r.get("ok") == "1",
                        "mbps": float(r["mbps"]) if r.get("ok") == "1" else None,
                        "reader_mb": float(r["bytes"]) / readers / 1e6,
                        "stalled": r.get("stalled") == "1",
                        "hwm_kib": r.get("relay_hwm_kib"),
                        "dropped": int(r.get("stuck_closed", "0")),
                        "stuck_mb": int(r.get("stuck_bytes", "0")) / 1e6,
                        "rss0_kib": r.get("relay_rss0_kib"),
                        "rss_kib": r.get("relay_rss_kib"),
                        "rss_settled_kib": r.get("relay_rss_settled_kib"),
                    }
                    if not value["ok"]:
                        err = failure_text(r)
                    hwm = value["hwm_kib"]
                    log(f"stuck   {system:7} {case:7}: "
                        + (f"{value['mbps']:.2f} MB/s per reader" if value["ok"] else f"failed ({err})")
                        + (f", peak {hwm / 1024:.1f} MiB" if hwm else "")
                        + (f", resident {value['rss0_kib'] / 1024:.1f} MiB before, "
                           f"{value['rss_settled_kib'] / 1024:.1f} MiB {STUCK_SETTLE_SECONDS} s after"
                           if stuck and value["rss0_kib"] and value["rss_settled_kib"] else "")
                        + (f", stuck client {'dropped' if value['dropped'] else 'kept'} after "
                           f"{value['stuck_mb']:.1f} MB" if stuck else ""))
                else:
                    err = err or failure_text(r)
                    log(f"stuck   {system:7} {case:7}: failed ({err})")
                runs.setdefault(system, {}).setdefault(case, []).append(value)
                if err:
                    errors.setdefault(system, {}).setdefault(case, []).append(err)
    b.results["stuck"] = {"size": size, "readers": readers, "backlog_kb": STUCK_BACKLOG_KB, "stall": stall,
                          "settle": STUCK_SETTLE_SECONDS,
                          "rcvbuf": 4096, "runs": runs, "errors": errors}


def report(L, res, before, repeats):
    st = res["stuck"]
    L.append("## One stuck client\n")
    L.append(f"A {st['size'] / 1e6:.0f} MB burst to {st['readers']} reading clients, once alone and once "
             f"with a tenth client that never reads (receive buffer {st['rcvbuf']} bytes, set before "
             "it connects). The readers' MB/s per client as in the throughput figure; a run whose readers "
             f"got nothing for {st['stall']} s was ended there and counts as stalled (rate 0 for the "
             "ratio, with what each reader had got). Peak memory is the relay's VmHWM at the run's end. "
             "Once the readers were done (or stalled) the stuck client was read out, to see whether the "
             "relay had dropped it and what it had been given. Tarvex ran both cases with "
             f"`[Clients] MaxClientBacklogKB={st['backlog_kb']}` ({st['backlog_kb'] // 1024} MiB"
             + (", its default" if st["backlog_kb"] == 65536 else "") + "), so it "
             "should drop the stuck client when its backlog passes that; the batching limit drops a client "
             "whose queue passes the same 64 MiB; ncat and ser2net have no such bound. The relay's resident memory (VmRSS) is read once every client is in, before the "
             f"first byte, and {st.get('settle', STUCK_SETTLE_SECONDS)} s after the run's result (the "
             "readers done and the stuck client read out, so at least that long after a drop). "
             "The one-to-one copy is left out: there a stuck client holds up only its own copy.\n")
    syst = [s for s in ("tarvex", "before", *STUCK_SYSTEMS[1:]) if s in st["runs"]]
    L += header_row("", before=False, systems=syst)

    def row(what, cell):
        L.append(f"| {what} | " + " | ".join(cell(st["runs"][s]) if s in st["runs"] else "—" for s in syst)
                 + " |")

    def with_cell(runs):
        rs = runs.get("with", [])
        if not rs:
            return "—"
        vals = [r["mbps"] if r else None for r in rs]
        if med(vals) is not None:
            return fmt_runs(vals, "{:.1f}")
        got = med([r["reader_mb"] if r else None for r in rs])
        stalled = any(r and r["stalled"] for r in rs)
        return ("stalled" if stalled else "failed") + (f" after {got:.1f} MB" if got is not None else "")

    row("readers' MB/s, no stuck client", lambda runs: fmt_runs([r["mbps"] if r else None
                                                                 for r in runs.get("without", [])]))
    row("readers' MB/s, one stuck client", with_cell)
    row("with / without", lambda runs: ratio(stuck_rate(runs.get("with", [])),
                                             stuck_rate(runs.get("without", []))))
    for case, what in (("without", "no stuck client"), ("with", "one stuck client")):
        row(f"relay's peak MiB, {what}", lambda runs, case=case: fmt_runs(
            [r["hwm_kib"] / 1024 if r and r.get("hwm_kib") else None for r in runs.get(case, [])]))

    def dropped(runs):
        rs = [r for r in runs.get("with", []) if r]
        if not rs:
            return "—"
        d = sum(1 for r in rs if r["dropped"])
        mb = med([r["stuck_mb"] for r in rs])
        return (f"yes, after {mb:.1f} MB" if d == len(rs) else f"no ({mb:.1f} MB read out)" if d == 0
                else f"in {d} of {len(rs)} runs") + ("" if len(rs) == 1 else f" ({d} of {len(rs)})")

    row("stuck client dropped", dropped)
    for key, what in (("rss0_kib", "relay's resident MiB before the burst, one stuck client"),
                      ("rss_settled_kib", "relay's resident MiB "
                       f"{st.get('settle', STUCK_SETTLE_SECONDS)} s after the result, one stuck client")):
        row(what, lambda runs, key=key: fmt_runs(
            [r[key] / 1024 if r and r.get(key) else None for r in runs.get("with", [])]))
    L.append("")
    failures(L, st.get("errors", {}), lambda k: f"{k[0]} {k[1]} a stuck client")
