"""Live clients' rate while a listed client catches up from the raw log."""

import datetime
import os
import shutil
import tempfile

from .common import CATCHUP_ADDRESS, free_port, log
from .harness import failure_text
from .procs import status_kib
from .senders import BurstSender, write_burst_file
from .tables import failures, fmt_runs, med, ratio


def measure(b):
    # The raw log a listed client catches up: a day file of the burst pattern, a whole number
    # of its periods long, so the live burst that follows the catch-up continues the pattern
    # and the listed client checks both and their seam as one stream. The burst starts the
    # moment the listed client is in, and is kept shorter than the catch-up, so the live
    # clients' whole burst runs beside it.
    backlog = (32 if b.quick else 200) * 1024 * 1024
    live = 4_000_000 if b.quick else 50_000_000
    readers = 9
    timeout, stall = (60, 10) if b.quick else (300, 30)
    source = os.path.join(b.work, "catchup-day.log")
    write_burst_file(source, backlog)
    runs, errors = {}, {}
    # Each run takes well under a second, and its live burst a fraction of one: more repeats
    # than the other figures, alternating the two cases, steady the medians.
    for rep in range(1 if b.quick else 7):
        for case in ("without", "with"):
            r, err = b.attempt(f"catch-up {case}", lambda: catchup_run(b, 
                case == "with", source, backlog, live, readers, timeout, stall))
            value = None
            if r is not None and r["live"].get("ok") == "1" and (r["catchup"] is None
                                                                 or r["catchup"].get("ok") == "1"):
                value = {"mbps": float(r["live"]["mbps"]), "hwm_kib": r["hwm_kib"]}
                text = f"{value['mbps']:.2f} MB/s per live client, peak {r['hwm_kib'] / 1024:.1f} MiB"
                if r["catchup"] is not None:
                    value.update(catchup_seconds=r["catchup_seconds"], overlap=r["overlap"])
                    text += (f"; caught up {backlog / 2**20:.0f} MiB in {r['catchup_seconds']:.2f} s, "
                             f"beside {100 * r['overlap']:.0f}% of the live burst")
                log(f"catch-up {case:7}: {text}")
            else:
                err = err or "; ".join(f"{who}: {failure_text(x)}" for who, x in
                                       (("live", r and r["live"]), ("listed", r and r["catchup"])) if x
                                       and x.get("ok") != "1")
                log(f"catch-up {case:7}: failed ({err})")
                errors.setdefault(case, []).append(err)
            runs.setdefault(case, []).append(value)
    b.results["catchup"] = {"backlog": backlog, "live": live, "readers": readers, "runs": runs,
                            "errors": errors}

def catchup_run(b, catching_up, source, backlog, live, readers, timeout, stall):
    """Tarvex with raw logging on and CATCHUP_ADDRESS listed, its cursor at the start of
    yesterday's day file (`source`, moved in for the run and back after it: Tarvex reads no
    day file that has a second link, so it is neither linked nor copied); `readers` live
    clients get a burst of `live` bytes; with catching_up, the burst starts the moment the
    listed client is connected. The run's folder goes with the run: its raw log holds the
    live burst."""
    pbx = BurstSender(live, b.cores)
    folder = tempfile.mkdtemp(dir=b.work, prefix="tarvex-catchup.")
    moved_in = None
    try:
        logs = os.path.join(folder, "logs")
        os.makedirs(logs)
        os.makedirs(os.path.join(folder, "config"))
        day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("Tarvex-%Y-%m-%d.log")
        moved_in = os.path.join(logs, day)
        os.rename(source, moved_in)
        # Beside the settings file, named after it.
        cursors = os.path.join(folder, "tarvex-bench.cursors")
        with open(os.open(cursors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("# Tarvex catch-up cursors: how far each listed client has the PBX stream. Written by "
                    f"Tarvex.\nversion 1\nfolder {logs}/\nsize {day} {backlog}\n"
                    f"client {CATCHUP_ADDRESS} {day} 0\nend\n")
        port = free_port()
        cfg = os.path.join(folder, "tarvex-bench.cfg")
        with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx.port}\nLoginRequired=0\n"
                    f"IPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                    f"ClientIPport={port}\nCatchUpClients={CATCHUP_ADDRESS}\n[System]\nRawLogEnabled=1\n"
                    f"RawLogFolder={logs}/\n")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        t = b.start([b.tarvex, "--headless", "--config", cfg], "tarvex", env=env)
        t.wait_line(r"Accepts request at: 127\.0\.0\.1:%d" % port, 20)
        t.wait_line(r"PBX successfully connected", 20)  # a listed address keeps the link open
        c = b.benchclient(port, readers, "burst", "--bytes", str(live), "--timeout", str(timeout),
                          "--stall", str(stall))
        c.wait_line(r"^connected %d" % readers, 60)
        b.wait_tarvex_clients(t, readers, 60)
        k = None
        if catching_up:
            k = b.start([b.client, "--port", str(port), "--bind", CATCHUP_ADDRESS, "--clients", "1",
                         "--mode", "burst", "--bytes", str(backlog + live), "--timeout", str(timeout),
                         "--stall", str(stall)], "listed client")
            k.wait_line(r"^connected 1", 60)
        pbx.go.set()
        out = {"live": b.client_result(c, timeout + 60), "catchup": None}
        if k is not None:
            out["catchup"] = b.client_result(k, timeout + 60)
            _, caught_at, _ = t.wait_line(r"Client 127\.0\.0\.2 caught up", 20)
            first = int(out["catchup"].get("first_us", 0)) / 1e6
            live_first = int(out["live"].get("first_us", 0)) / 1e6
            live_done = int(out["live"].get("done_us", 0)) / 1e6
            out["catchup_seconds"] = caught_at - first
            span = live_done - live_first
            beside = min(live_done, caught_at) - max(live_first, first)
            out["overlap"] = max(0.0, beside) / span if span > 0 else 0.0
        out["hwm_kib"] = status_kib(t.pid, "VmHWM")
        return out
    finally:
        b.stop_all()
        pbx.close()
        if moved_in and os.path.exists(moved_in):
            os.rename(moved_in, source)
        shutil.rmtree(folder, ignore_errors=True)


def report(L, res, before, repeats):
    cu = res["catchup"]
    L.append("## Catch-up beside live clients\n")
    L.append(f"Tarvex alone (the peers have no catch-up), raw logging on. {cu['readers']} live clients get a "
             f"{cu['live'] / 1e6:.0f} MB burst, once alone and once while a listed client "
             f"(`[Clients] CatchUpClients={CATCHUP_ADDRESS}`, connecting from that address) catches up "
             f"{cu['backlog'] / 2**20:.0f} MiB of yesterday's day file from its cursor. The burst comes from a "
             "sender inside the driver instead of the simulator, so that it starts the moment the listed "
             "client is connected. The listed client then gets the live burst too, and checks the whole stream "
             "(the day file and the burst are one pattern, so the seam is checked as well). The day file "
             "was just written, so it is read from the page cache. The live clients' MB/s per client as in "
             "the throughput figure; \"beside\" is the share of the live burst's time that the catch-up "
             "ran (below 100% the catch-up ended first and the figure understates its cost); peak memory "
             "is the relay's VmHWM at the run's end. Goal: the live rate with the catch-up at least 0.9 "
             "of the rate without it, and memory bounded.\n")
    L.append("| | without the catch-up | with the catch-up |")
    L.append("|---|---:|---:|")
    runs = cu["runs"]

    def cells(key, pattern, scale=1.0):
        return " | ".join(fmt_runs([r[key] * scale if r and r.get(key) is not None else None
                                    for r in runs.get(case, [])], pattern) if runs.get(case) else "—"
                          for case in ("without", "with"))

    L.append("| live clients' MB/s per client | " + cells("mbps", "{:.1f}") + " |")
    rate = {case: med([r["mbps"] if r else None for r in runs.get(case, [])]) for case in ("without", "with")}
    L.append(f"| with / without | | {ratio(rate['with'], rate['without'])} |")
    L.append(f"| catch-up of {cu['backlog'] / 2**20:.0f} MiB, seconds | | "
             + fmt_runs([r["catchup_seconds"] if r else None for r in runs.get("with", [])], "{:.2f}") + " |")
    L.append("| catch-up beside the live burst, % | | "
             + fmt_runs([100 * r["overlap"] if r else None for r in runs.get("with", [])], "{:.0f}") + " |")
    L.append("| relay's peak MiB | " + cells("hwm_kib", "{:.1f}", 1 / 1024) + " |")
    L.append("")
    failures(L, cu.get("errors", {}), lambda k: f"{k} the catch-up")
