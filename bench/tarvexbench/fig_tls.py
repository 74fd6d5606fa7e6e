"""TLS clients: Tarvex's own TLS port against its plain port behind stunnel and against
`ncat --ssl --broker` (MB/s per client, CPU s per GB, record latency), and a dial-out target's
record latency against a connected client's."""

import datetime
import os
import shutil
import subprocess
import time

from .common import BenchError, deadline_wait, free_port, listening, log
from .harness import RelayRun, failure_text
from .procs import relay_cpu
from .tables import failures, fmt, fmt_runs, med, ratio

TLS_SYSTEMS = ("tls", "stunnel", "ncat-ssl")
TLS_LABELS = {"tls": "tarvex TLS port", "stunnel": "tarvex behind stunnel", "ncat-ssl": "ncat --ssl --broker"}
COUNTS = (1, 10, 100)
LATENCY_CLIENTS = 10
RATES = ("1", "20")
WARMUP_SECONDS = 4
DIAL_SYSTEMS = ("target", "connected")
DIAL_LABELS = {"target": "dial-out target (SendTo=)", "connected": "connected client, same relay"}


def burst_size(quick, n):
    """Bytes per client: 500 MB to one, 100 MB to each of 10, 20 MB to each of 100 (a tenth quick)."""
    size = {1: 500_000_000, 10: 100_000_000, 100: 20_000_000}[n]
    return size // 10 if quick else size


class RelayPair(RelayRun):
    """A relay of two processes (Tarvex behind stunnel): the CPU of both is the relay's."""

    def __init__(self, client, relay, other):
        self.other = other
        super().__init__(client, relay, None)
        self.cpu0 = self.cpu()

    def cpu(self):
        values = [relay_cpu(p.pid) for p in (self.relay, self.other) if p is not None]
        return None if any(v is None for v in values) else sum(values)


class TlsBench:
    """The TLS runs on top of a Bench: a certificate made for the run, and each relay set up with
    its TLS receivers."""

    def __init__(self, b):
        self.b = b
        self.stunnel = shutil.which("stunnel4") or shutil.which("stunnel")
        if not self.stunnel:
            raise BenchError("stunnel4 is missing (scripts/install-deps installs it)")
        if not shutil.which("openssl"):
            raise BenchError("openssl is missing")
        self.folder = os.path.join(b.work, "tls")
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        self.cert = os.path.join(self.folder, "relay.pem")
        self.key = os.path.join(self.folder, "relay.key")
        # One self-signed P-256 certificate for every relay, made now, valid for two days.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(self.key, 0o600)
        self.versions = {"stunnel": self.version([self.stunnel, "-version"], "stunnel "),
                         "ncat": self.version(["ncat", "--version"], "Ncat: Version ")}

    @staticmethod
    def version(argv, prefix):
        out = subprocess.run(argv, capture_output=True, text=True).stderr + ""
        out += subprocess.run(argv, capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith(prefix):
                return line[len(prefix):].split()[0]
        return "?"

    def client_tls_args(self):
        return ["--tls", "--tls-ca", self.cert]

    def start_tarvex_tls(self, pbx_port, clients_extra=""):
        """Headless Tarvex with its TLS port; returns (process, TLS port)."""
        b = self.b
        t, _, _ = b.start_tarvex(pbx_port, f"TlsIPport=0\nTlsCertificate={self.cert}\nTlsKey={self.key}\n"
                                 + clients_extra)
        _, _, m = t.wait_line(r"Accepts TLS requests at: 127\.0\.0\.1:(\d+)", 20)
        return t, int(m.group(1))

    def start_stunnel(self, target_port):
        """stunnel in server mode, one service: accepts TLS and connects each client to target_port."""
        port = free_port()
        cfg = os.path.join(self.folder, f"stunnel-{port}.conf")
        with open(cfg, "w") as f:
            f.write(f"foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
                    "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
                    f"[relay]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:{target_port}\n"
                    f"cert = {self.cert}\nkey = {self.key}\n")
        p = self.b.start([self.stunnel, cfg], "stunnel")
        deadline_wait(lambda: listening(port) or (not p.alive() and (_ for _ in ()).throw(
            BenchError(f"stunnel ended: {p.tail(3)}"))), 20, "stunnel listening")
        return p, port

    def start_ncat_ssl(self):
        port = free_port()
        p = self.b.start(["ncat", "--ssl", "--ssl-cert", self.cert, "--ssl-key", self.key, "--broker", "-v",
                          "-m", "100000", "-l", "127.0.0.1", str(port)], "ncat")
        deadline_wait(lambda: listening(port), 20, "ncat --ssl listening")
        return p, port

    def relay_start(self, system, n, pbx_args, client_args, gated):
        """`system` with n TLS receivers in; the PBX data starts once they are (gated) or at once."""
        b = self.b
        mode = "stamp" if "--stamp" in pbx_args else "burst"
        args = [*client_args, *self.client_tls_args()]
        if system == "ncat-ssl":
            nc, port = self.start_ncat_ssl()
            c = b.benchclient(port, n, mode, *args)
            c.wait_line(r"^connected %d" % n, 120)
            deadline_wait(lambda: nc.count_lines(r"Connection from 127\.0\.0\.1:\d+") >= n, 120,
                          "ncat accepting all")
            run = RelayPair(c, nc, None)
            _, pbx_port = b.pbxsim_at(0, *pbx_args)
            # The sender: one more broker client, over TLS as every connection to this broker is.
            b.start(["socat", "-u", f"TCP:127.0.0.1:{pbx_port}",
                     f"OPENSSL:127.0.0.1:{port},verify=0"], "sender")
            return run
        gate, pbx_port = b.gated_pbxsim(n, pbx_args, gated)
        if system == "tls":
            t, port = self.start_tarvex_tls(pbx_port)
            other = None
        else:
            t, plain = b.start_tarvex(pbx_port)[:2]
            other, port = self.start_stunnel(plain)
        t0 = time.monotonic()
        c = b.benchclient(port, n, mode, *args)
        c.wait_line(r"^connected %d" % n, 120)
        b.wait_tarvex_clients(t, n, 120)
        if gate and time.monotonic() - t0 > gate:
            log(f"{system}: the clients took {time.monotonic() - t0:.2f} s to come in, the simulator waited "
                f"{gate:.2f} s: late ones miss the stream's start")
        return RelayPair(c, t, other)

    def dial_start(self, pbx_args, client_args):
        """One Tarvex with a dial-out target (a listening receiver named in SendTo) and a connected
        plain client; returns (target's receiver, connected receiver)."""
        b = self.b
        target = b.start([b.client, "--listen", "--port", "0", "--clients", "1", "--mode", "stamp", *client_args],
                         "benchclient")
        _, _, m = target.wait_line(r"^listening on 127\.0\.0\.1:(\d+)", 10)
        _, pbx_port = b.pbxsim_at(0, *pbx_args)
        t, port, _ = b.start_tarvex(pbx_port, f"SendTo=127.0.0.1:{m.group(1)}\n")
        connected = b.benchclient(port, 1, "stamp", *client_args)
        target.wait_line(r"^connected 1", 60)
        connected.wait_line(r"^connected 1", 60)
        b.wait_tarvex_clients(t, 2, 60)
        return target, connected


def throughput(tb, rates, cpu, errors, negotiated):
    b = tb.b
    timeout, stall = (120, 10) if b.quick else (600, 15)
    for n in COUNTS:
        size = burst_size(b.quick, n)
        for rep in range(b.repeats()):
            for system in TLS_SYSTEMS:
                def one():
                    try:
                        run = tb.relay_start(system, n, ["--burst", str(size)],
                                             ["--bytes", str(size), "--timeout", str(timeout), "--stall",
                                              str(stall)], gated=True)
                        r = b.client_result(run.client, timeout + 60)
                        cpu1 = run.cpu()
                        if cpu1 is not None and run.cpu0 is not None:
                            r["relay_cpu"] = cpu1 - run.cpu0
                        return r
                    finally:
                        b.stop_all()

                r, err = b.attempt(f"tls throughput {system} {n}", one)
                if r is not None and r.get("tls"):
                    negotiated[system] = r["tls"]
                rate = per_gb = None
                if r is not None and r.get("ok") == "1":
                    rate = float(r["mbps"])
                    per_gb = r["relay_cpu"] / (size * n / 1e9) if r.get("relay_cpu") is not None else None
                    log(f"tls throughput {system:8} {n:3} clients: {rate:8.2f} MB/s per client, "
                        + (f"{per_gb:.2f} CPU s per GB" if per_gb is not None else "no relay CPU"))
                else:
                    err = err or failure_text(r)
                    log(f"tls throughput {system:8} {n:3} clients: failed ({err})")
                    errors.setdefault(f"{system} {n}", []).append(err)
                rates.setdefault(f"{system} {n}", []).append(rate)
                cpu.setdefault(f"{system} {n}", []).append(per_gb)


def latency(tb, seconds, runs, errors, dial_runs, dial_errors):
    """Every relay at 1 and 20 records/s side by side, each with its own simulator and receivers,
    and beside them the dial-out relay at both rates."""
    b = tb.b
    slack = 20 if b.quick else 60
    try:
        started = {}
        for system in TLS_SYSTEMS:
            for label in RATES:
                pbx_args, client_args = b.stamp_arguments(float(label), seconds, WARMUP_SECONDS, slack)
                started[(system, label)] = b.attempt(
                    f"tls latency {system} {label}/s",
                    lambda: tb.relay_start(system, LATENCY_CLIENTS, pbx_args, client_args, gated=False), stop=False)
        dialled = {}
        for label in RATES:
            pbx_args, client_args = b.stamp_arguments(float(label), seconds, WARMUP_SECONDS, slack)
            dialled[label] = b.attempt(f"dial-out latency {label}/s", lambda: tb.dial_start(pbx_args, client_args),
                                       stop=False)
        for (system, label), (run, err) in started.items():
            r = None
            if run is not None:
                r, err = b.attempt(f"tls latency {system} {label}/s",
                                   lambda: b.client_result(run.client, seconds + slack + 30), stop=False)
            b.latency_sample(f"tls latency {system:8} {label:>2}/s", r, err, runs, errors, system, label)
        for label, (pair, err) in dialled.items():
            for system, receiver in zip(DIAL_SYSTEMS, pair or (None, None)):
                r, e = (None, err)
                if receiver is not None:
                    r, e = b.attempt(f"dial-out latency {system} {label}/s",
                                     lambda: b.client_result(receiver, seconds + slack + 30), stop=False)
                b.latency_sample(f"dial-out latency {system:9} {label:>2}/s", r, e, dial_runs, dial_errors, system,
                                 label)
    finally:
        b.stop_all()


def measure(b):
    tb = TlsBench(b)
    rates, cpu, errors, negotiated = {}, {}, {}, {}
    throughput(tb, rates, cpu, errors, negotiated)
    seconds = 10 if b.quick else 40
    runs, lat_errors, dial_runs, dial_errors = {}, {}, {}, {}
    for rep in range(b.repeats()):
        latency(tb, seconds, runs, lat_errors, dial_runs, dial_errors)
    b.results["tls"] = {
        "counts": list(COUNTS), "sizes": [burst_size(b.quick, n) for n in COUNTS], "rates": rates,
        "cpu_per_gb": cpu, "errors": errors, "latency_clients": LATENCY_CLIENTS, "seconds": seconds,
        "warmup": WARMUP_SECONDS, "latency": runs, "latency_errors": lat_errors, "dial": dial_runs,
        "dial_errors": dial_errors, "versions": tb.versions, "negotiated": negotiated,
        "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(), "load": os.getloadavg(),
        "cores": list(b.cores)}


# ----- the report ------------------------------------------------------------------------


def p50_p99(runs):
    """The medians of p50 and p99 over runs of [p50, p99, max] (None: failed)."""
    return med([r[0] if r else None for r in runs]), med([r[1] if r else None for r in runs])


def latency_cell(runs):
    if not runs:
        return "—"
    p50, p99 = p50_p99(runs)
    return "failed" if p50 is None else f"{p50:.2f} / {p99:.2f}"


def report(L, res, before, repeats):
    t = res["tls"]
    when = datetime.datetime.fromisoformat(t["measured"])
    v = t.get("versions", {})
    L.append("## TLS clients\n")
    cores = f" on cores {','.join(map(str, t['cores']))}" if t.get("cores") else ""
    L.append(f"Measured {when:%Y-%m-%d %H:%M} UTC{cores} (load average %.2f %.2f %.2f at the end). " % tuple(t["load"])
             + "Three ways to give clients the stream over TLS, on the same two cores: Tarvex's own TLS port "
             "(`TlsIPport`, GnuTLS); Tarvex's plain port behind stunnel "
             f"{v.get('stunnel', '')} (server mode, one service: it accepts TLS and connects each client to "
             "Tarvex's plain port, `TCP_NODELAY` on both sides; the relay's CPU is Tarvex's plus stunnel's); and "
             f"`ncat --ssl --broker` {v.get('ncat', '')} (its sender is one more broker client over TLS, "
             "`socat -u ... OPENSSL:`; the CPU is the broker's alone). One self-signed P-256 certificate made "
             "by `openssl req` at the start of the run serves all three. The receivers are "
             "`tarvex-benchclient --tls` (GnuTLS with its default priorities, the relay's certificate "
             "verified; each connection's handshake is done before it counts as connected, and every byte is "
             "verified after decryption as on a plain connection). Each side keeps its defaults; what was "
             "negotiated, as the receivers saw it: "
             + (", ".join(f"{TLS_LABELS[s]} {t['negotiated'][s]}" for s in TLS_SYSTEMS if s in t.get("negotiated", {}))
                or "not recorded") + ".\n")
    sizes = ", ".join(f"{s / 1e6:.0f} MB to {'each of ' if n > 1 else ''}{n} client{'s' if n > 1 else ''}"
                      for n, s in zip(t["counts"], t["sizes"]))
    L.append(f"A burst ({sizes}), the simulator silent until every receiver is in (for ncat the sender starts "
             "then). MB/s per client from the first byte to the moment the last client holds every byte; "
             "the relay's CPU seconds (user + system) over that time per GB delivered.\n")
    L.append("| clients | " + " | ".join(f"{TLS_LABELS[s]} MB/s" for s in TLS_SYSTEMS)
             + " | TLS port / stunnel | " + " | ".join(f"{TLS_LABELS[s]} CPU s/GB" for s in TLS_SYSTEMS)
             + " | CPU: TLS port / stunnel |")
    L.append("|---|" + "---:|" * (2 * len(TLS_SYSTEMS) + 2))
    for n in t["counts"]:
        rates = [t["rates"].get(f"{s} {n}", []) for s in TLS_SYSTEMS]
        cpu = [t["cpu_per_gb"].get(f"{s} {n}", []) for s in TLS_SYSTEMS]
        L.append(f"| {n} | " + " | ".join(fmt_runs(r) for r in rates)
                 + f" | {ratio(med(rates[0]), med(rates[1]))} | "
                 + " | ".join(fmt_runs(c, "{:.2f}") for c in cpu)
                 + f" | {ratio(med(cpu[0]), med(cpu[1]))} |")
    L.append("")
    L.append(f"Record latency: `tarvex-pbxsim --stamp` to {t['latency_clients']} TLS clients, {t['seconds']} s "
             f"at each rate, the first {t['warmup']} s left out; every relay and rate ran side by side, each with "
             "its own simulator and receivers. The delay runs from the simulator's send to each client's "
             "receipt (same steady clock). Cells: p50 / p99 in ms, the median of the runs.\n")
    L.append("| records | " + " | ".join(TLS_LABELS[s] for s in TLS_SYSTEMS) + " | p50: TLS port / stunnel |")
    L.append("|---|" + "---:|" * (len(TLS_SYSTEMS) + 1))
    for label in RATES:
        cells = [latency_cell(t["latency"].get(s, {}).get(label, [])) for s in TLS_SYSTEMS]
        tls_p50 = p50_p99(t["latency"].get("tls", {}).get(label, []))[0]
        st_p50 = p50_p99(t["latency"].get("stunnel", {}).get(label, []))[0]
        L.append(f"| {label} record{'s' if label != '1' else ''}/s | " + " | ".join(cells)
                 + f" | {ratio(tls_p50, st_p50)} |")
    L.append("")
    L.append("A dial-out target against a connected client: one Tarvex (plain) with `SendTo=127.0.0.1:PORT`, "
             "where `tarvex-benchclient --listen` takes its connection, and one plain client on its client "
             "port, side by side with the runs above, at the same rates. Cells: p50 / p99 in ms.\n")
    L.append("| records | " + " | ".join(DIAL_LABELS[s] for s in DIAL_SYSTEMS) + " |")
    L.append("|---|" + "---:|" * len(DIAL_SYSTEMS))
    for label in RATES:
        L.append(f"| {label} record{'s' if label != '1' else ''}/s | "
                 + " | ".join(latency_cell(t["dial"].get(s, {}).get(label, [])) for s in DIAL_SYSTEMS) + " |")
    L.append("")
    if repeats > 1:
        L.append("Each latency run (p50 / p99 / max ms):\n")
        L.append("| records | " + " | ".join(TLS_LABELS[s] for s in TLS_SYSTEMS)
                 + " | " + " | ".join(DIAL_LABELS[s] for s in DIAL_SYSTEMS) + " |")
        L.append("|---|" + "---:|" * (len(TLS_SYSTEMS) + len(DIAL_SYSTEMS)))
        for label in RATES:
            groups = [t["latency"].get(s, {}).get(label, []) for s in TLS_SYSTEMS]
            groups += [t["dial"].get(s, {}).get(label, []) for s in DIAL_SYSTEMS]
            L.append(f"| {label}/s | " + " | ".join(
                ", ".join("failed" if r is None else f"{r[0]:.2f} / {r[1]:.2f} / {r[2]:.1f}" for r in g) or "—"
                for g in groups) + " |")
        L.append("")
    failures(L, t.get("errors", {}), lambda k: k)
    failures(L, {f"{s} {label}": e for s, by in t.get("latency_errors", {}).items() for label, e in by.items()},
             lambda k: f"latency {k}")
    failures(L, {f"{s} {label}": e for s, by in t.get("dial_errors", {}).items() for label, e in by.items()},
             lambda k: f"dial-out {k}")


def finding_lines(t, behind):
    """The findings' sentence, against the goal: the TLS port at least as fast as Tarvex behind
    stunnel, with a lower record delay; a case that misses it goes into `behind`."""
    cells = []
    for n in t["counts"]:
        tls, st = med(t["rates"].get(f"tls {n}", [])), med(t["rates"].get(f"stunnel {n}", []))
        if tls is None or st is None:
            continue
        cpu, st_cpu = med(t["cpu_per_gb"].get(f"tls {n}", [])), med(t["cpu_per_gb"].get(f"stunnel {n}", []))
        text = (f"{n} client{'s' if n > 1 else ''} {tls:.0f} MB/s per client, {tls / st:.2f} times stunnel's"
                + (f" at {cpu / st_cpu:.2f} times its CPU per GB" if cpu and st_cpu else ""))
        cells.append(text)
        if tls < st:
            behind.append(f"TLS port under the goal of stunnel's rate, with {text}")
    for label in RATES:
        tls = p50_p99(t["latency"].get("tls", {}).get(label, []))[0]
        st = p50_p99(t["latency"].get("stunnel", {}).get(label, []))[0]
        if tls is None or st is None:
            continue
        text = f"p50 at {label} record{'s' if label != '1' else ''}/s {tls:.2f} ms against stunnel's {st:.2f} ms"
        cells.append(text)
        if tls >= st:
            behind.append(f"TLS port over the goal of a lower delay than stunnel's: {text}")
    out = ["- **TLS clients, Tarvex's TLS port against its plain port behind stunnel.** " + "; ".join(cells) + "."]
    dial = [f"{label}/s p50 {p50_p99(t['dial'].get('target', {}).get(label, []))[0]:.2f} ms against "
            f"{p50_p99(t['dial'].get('connected', {}).get(label, []))[0]:.2f} ms"
            for label in RATES
            if None not in (p50_p99(t["dial"].get("target", {}).get(label, []))[0],
                            p50_p99(t["dial"].get("connected", {}).get(label, []))[0])]
    if dial:
        out.append("- **A dial-out target against a connected client.** " + "; ".join(dial) + ".")
    return out if cells else out[1:]
