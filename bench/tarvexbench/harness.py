"""The harness: the relays under test, the references and the peers started on the run's cores, each
set up with its receivers, and the results of the figures."""

import os
import shutil
import subprocess
import tempfile
import time

from .common import (NCAT_ACCEPT, SER2NET_BUFSIZE, SER2NET_MAX_CONNECTIONS, TARVEX_SYSTEMS, BenchError,
                     deadline_wait, free_port, listening, log)
from .procs import (Proc, parse_result, pinned, process_tree, relay_cpu, socket_count, status_kib,
                    tool_version)
from .xwindow import XWindow


def failure_text(r):
    """Why a benchclient result is not a figure, in a few words."""
    if r is None:
        return "no result"
    why = []
    if r.get("connected") != r.get("clients"):
        why.append(f"{r.get('connected')} of {r.get('clients')} connected")
    if r.get("stalled") == "1":
        got = float(r.get("bytes", 0)) / max(1, int(r.get("readers", r.get("clients", 1)))) / 1e6
        why.append(f"stalled after {got:.1f} MB per reader")
    if r.get("timed_out") == "1":
        why.append("timed out")
    for key, text in (("corrupt", "corrupt"), ("short", "short"), ("out_of_order", "out of order")):
        if r.get(key, "0") not in ("0", ""):
            why.append(f"{r[key]} {text}")
    if r.get("closed_by_peer", "0") not in ("0", ""):
        why.append(f"{r['closed_by_peer']} closed by the relay")
    return ", ".join(why) or "failed"


class RelayRun:
    """A relay set up with its receivers: the benchclient, the relay's process and its CPU
    seconds when the data was about to start."""

    def __init__(self, client, relay, cpu0):
        self.client, self.relay, self.cpu0 = client, relay, cpu0
        self.rss0 = status_kib(relay.pid, "VmRSS")


def ser2net_yaml(port, pbx_port, max_connections, options=(), connector=None):
    """ser2net's settings: one accepter shared by up to max_connections clients, all of them
    receiving what the one connector (the PBX at pbx_port, or `connector`, e.g. a serial device)
    sends, with 64 KiB buffers both ways; `options` are more "name: value" lines for its options
    block."""
    return ("%YAML 1.1\n---\n"
            "connection: &tarvexbench\n"
            f"  accepter: tcp,127.0.0.1,{port}\n"
            f"  connector: {connector or f'tcp,127.0.0.1,{pbx_port}'}\n"
            "  options:\n"
            f"    max-connections: {max_connections}\n"
            f"    dev-to-net-bufsize: {SER2NET_BUFSIZE}\n"
            f"    net-to-dev-bufsize: {SER2NET_BUFSIZE}\n"
            + "".join(f"    {o}\n" for o in options))




class Bench(XWindow):
    """One benchmark run: the programs it starts, pinned to the run's cores, the relays set up
    with their receivers, and the results of every figure measured so far. Figures call it from
    the driver's main thread only."""

    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        b = os.path.abspath(args.build)
        self.tarvex = os.path.join(b, "src/app/tarvex")
        self.pbxsim = os.path.join(b, "tools/pbxsim/tarvex-pbxsim")
        self.client = os.path.join(b, "bench/tarvex-benchclient")
        self.limit = os.path.join(b, "bench/tarvex-limitcaster")
        self.batch = os.path.join(b, "bench/tarvex-batchcaster")
        # Another build's Tarvex, run as the system "before" beside this one.
        self.before = os.path.join(os.path.abspath(args.before_build), "src/app/tarvex") if args.before_build else None
        self.cores = args.cores_list
        self.windowping = os.path.join(b, "bench/tarvex-windowping")
        for exe in (self.tarvex, self.pbxsim, self.client, self.limit, self.batch, self.before):
            if exe is None:
                continue
            if not os.access(exe, os.X_OK):
                raise BenchError(f"{exe} is missing; build with -DTARVEX_BENCH=ON first")
        for tool in ("ncat", "socat"):
            if not shutil.which(tool):
                raise BenchError(f"{tool} is missing (scripts/install-deps installs it)")
        # ser2net lives in /usr/sbin, which a user's PATH may lack.
        self.ser2net = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")
        if not self.ser2net:
            raise BenchError("ser2net is missing (scripts/install-deps installs it)")
        self.ser2net_options = list(args.ser2net_option or [])
        self.work = tempfile.mkdtemp(prefix="tarvex-bench.")
        self.procs = []
        self.results = {}
        self.notes = []
        self.versions = {
            "ncat": tool_version(["ncat", "--version"], r"Version (\S+)"),
            "socat": tool_version(["socat", "-V"], r"socat version (\S+)"),
            "ser2net": tool_version([self.ser2net, "-v"], r"version (\S+)"),
            "tarvex": tool_version([self.tarvex, "--version"], r"tarvex (\S+)"),
        }
        if self.before:
            self.versions["before"] = tool_version([self.before, "--version"], r"tarvex (\S+)")


    # ----- processes -------------------------------------------------------------------

    def start(self, argv, name, **kw):
        p = Proc(pinned(self.cores, argv), name, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop(timeout=10)
        self.procs = []

    def pbxsim_at(self, port, *extra):
        p = self.start([self.pbxsim, "--bind", "127.0.0.1", "--port", str(port), "--quiet", *extra], "pbxsim")
        _, _, m = p.wait_line(r"listening on 127\.0\.0\.1:(\d+)", 10)
        return p, int(m.group(1))

    def tarvex_config(self, pbx_port, client_port, clients_extra="", pbx_extra=""):
        """Settings for a headless Tarvex; `pbx_extra` are more [PBX] lines (the input)."""
        folder = tempfile.mkdtemp(dir=self.work, prefix="tarvex.")
        os.makedirs(os.path.join(folder, "config"))
        cfg = os.path.join(folder, "tarvex-bench.cfg")
        with open(cfg, "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx_port}\nLoginRequired=0\n{pbx_extra}"
                    f"IPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                    f"ClientIPport={client_port}\n{clients_extra}[System]\nRawLogEnabled=0\n"
                    f"RawLogFolder={folder}/\n")
        os.chmod(cfg, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        return cfg, env

    def tarvex_program(self, system="tarvex"):
        """The program of a Tarvex system: this build's, or the other build's for "before"."""
        return self.before if system == "before" else self.tarvex

    def start_tarvex(self, pbx_port, clients_extra="", pbx_extra="", system="tarvex"):
        """Headless Tarvex; returns (process, client port, seconds from start to the accept report)."""
        port = free_port()
        cfg, env = self.tarvex_config(pbx_port, port, clients_extra, pbx_extra)
        t = self.start([self.tarvex_program(system), "--headless", "--config", cfg], system, env=env)
        _, at, _ = t.wait_line(r"Accepts request at: 127\.0\.0\.1:%d" % port, 20)
        return t, port, at - t.started

    def wait_tarvex_clients(self, t, n, timeout):
        t.wait_line(r"Total clients: %d$" % n, timeout)

    def start_ncat(self):
        port = free_port()
        p = self.start(["ncat", "--broker", "-v", "-m", "100000", "-l", "127.0.0.1", str(port)], "ncat")
        deadline_wait(lambda: listening(port), 20, "ncat listening")
        return p, port, time.monotonic() - p.started

    def start_socat(self, pbx_port):
        port = free_port()
        p = self.start(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                        f"TCP:127.0.0.1:{pbx_port}"], "socat")
        deadline_wait(lambda: listening(port), 20, "socat listening")
        return p, port, time.monotonic() - p.started

    def start_ser2net(self, pbx_port, max_connections=SER2NET_MAX_CONNECTIONS, connector=None, options=None):
        """ser2net as a TCP-to-TCP relay shared by many clients (or with `connector`, e.g. a serial
        device, as its source), in the foreground with a settings file of its own. Like Tarvex
        it connects to the PBX when the first client comes and closes the link when the last
        one leaves."""
        port = free_port()
        cfg = os.path.join(self.work, f"ser2net-{port}.yaml")
        with open(cfg, "w") as f:
            f.write(ser2net_yaml(port, pbx_port, max_connections,
                                 self.ser2net_options if options is None else options, connector))
        p = self.start([self.ser2net, "-n", "-d", "-c", cfg], "ser2net")

        def up():
            if not p.alive():
                raise BenchError(f"ser2net ended ({p.p.returncode}): {p.tail(3)}")
            return listening(port)

        deadline_wait(up, 20, "ser2net listening")
        return p, port, time.monotonic() - p.started

    def start_system(self, system, pbx_port):
        """A relay whose PBX is the simulator at pbx_port; for ncat the caller starts the sender.
        Returns (process, client port, seconds to listening)."""
        if system in TARVEX_SYSTEMS:
            return self.start_tarvex(pbx_port, system=system)
        if system == "ncat":
            return self.start_ncat()
        if system == "ser2net":
            return self.start_ser2net(pbx_port)
        return self.start_socat(pbx_port)

    def ncat_sender(self, pbx_port, ncat_port):
        # The sender: one more broker client carrying the PBX stream (-u: one way only).
        return self.start(["socat", "-u", f"TCP:127.0.0.1:{pbx_port}", f"TCP:127.0.0.1:{ncat_port}"], "sender")

    def wait_taken_in(self, system, p, base, n, timeout):
        """Waits until the relay `p` has taken in n clients (and opened its PBX link where it
        opens one per relay). `base` is what the relay showed before the clients came."""
        if system in TARVEX_SYSTEMS:
            self.wait_tarvex_clients(p, n, timeout)
        elif system == "ncat":
            deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= base + n, timeout, f"ncat accepting {n} clients")
        elif system == "ser2net":
            deadline_wait(lambda: socket_count(p.pid) >= base + n + 1, timeout, f"ser2net taking in {n} clients")
        else:
            deadline_wait(lambda: len(process_tree(p.pid)) >= n + 1, timeout, "a socat per client")

    def taken_in_base(self, system, p):
        if system == "ncat":
            return p.count_lines(NCAT_ACCEPT)
        if system == "ser2net":
            return socket_count(p.pid)
        return 0

    def benchclient(self, port, n, mode, *extra):
        argv = [self.client, "--port", str(port), "--clients", str(n), "--mode", mode,
                "--connect-wait", "120", "--connect-gap", "2", *extra]
        return self.start(argv, "benchclient", stdin=(mode == "idle"))

    def client_result(self, c, timeout):
        _, _, m = c.wait_line(r"^result .*", timeout)
        c.p.wait(30)
        return parse_result(m.group(0))

    def attempt(self, what, fn, stop=True):
        """(fn(), None) or, when it fails or runs past a deadline, (None, the reason), logged; then
        every process of the run is ended unless stop is false (other relays still streaming)."""
        try:
            return fn(), None
        except (BenchError, subprocess.TimeoutExpired, OSError) as e:
            text = (str(e).splitlines() or [type(e).__name__])[0]
            log(f"{what}: failed: {text}")
            if stop:
                self.stop_all()
            return None, text

    # ----- one relay set up with n receivers ----------------------------------------------

    def gate_seconds(self, n, windowed=False):
        """How long the simulator stays silent after a relay connects to it, so that every
        receiver is in before the first byte: 2 ms per connection start and a margin."""
        return (3.0 if windowed else 1.5) + 0.004 * n

    def relay_run(self, system, n, mode, pbx_args, client_args, timeout, windowed=False, clients_extra="",
                  gated=True, settle=0):
        """Starts `system` with n benchclient connections in `mode`; the PBX data starts only once
        every receiver is in place (unless not `gated`, see relay_start). Returns the benchclient's
        result, with the relay's CPU seconds from then to the result (relay_cpu), its peak
        memory (relay_hwm_kib), its resident memory before the data (relay_rss0_kib), at the result
        (relay_rss_kib) and, with `settle`, that many seconds later (relay_rss_settled_kib)."""
        try:
            run = self.relay_start(system, n, mode, pbx_args, client_args, windowed, clients_extra, gated)
            r = self.client_result(run.client, timeout)
            cpu1 = relay_cpu(run.relay.pid)
            if cpu1 is not None and run.cpu0 is not None:
                r["relay_cpu"] = cpu1 - run.cpu0
            r["relay_hwm_kib"] = status_kib(run.relay.pid, "VmHWM")
            r["relay_rss0_kib"] = run.rss0
            r["relay_rss_kib"] = status_kib(run.relay.pid, "VmRSS")
            if settle:
                time.sleep(settle)
                r["relay_rss_settled_kib"] = status_kib(run.relay.pid, "VmRSS")
            if r.get("ok") != "1":
                # What the relay and the simulator said last, for finding out why.
                for p in self.procs:
                    if p.name != "benchclient" and p.lines:
                        log(f"  {p.name} (pid {p.pid}, {'running' if p.alive() else 'ended'}): "
                            + " | ".join(p.tail(3).splitlines()))
            return r
        finally:
            self.stop_all()


    def relay_start(self, system, n, mode, pbx_args, client_args, windowed=False, clients_extra="", gated=True):
        """The set-up of relay_run; returns a RelayRun."""
        if system in ("limit", "batch"):
            return self.caster_start(system, n, mode, pbx_args, client_args, gated)
        if system == "direct":
            return self.direct_start(n, mode, pbx_args, client_args, gated)
        if system == "socat":
            _, pbx_port = self.pbxsim_at(0, *pbx_args)
            so, port, _ = self.start_socat(pbx_port)
            cpu0 = relay_cpu(so.pid)
            return RelayRun(self.benchclient(port, n, mode, *client_args), so, cpu0)
        if system == "ncat":
            return self.ncat_start(n, mode, pbx_args, client_args)
        return self.dialing_start(system, n, mode, pbx_args, client_args, windowed, clients_extra, gated)

    def gated_pbxsim(self, n, pbx_args, gated, windowed=False):
        """The simulator for a relay that dials it: `gated`, silent for a while after the relay's
        connection, until every receiver is in. Returns (gate seconds, port)."""
        gate = self.gate_seconds(n, windowed) if gated else 0
        _, pbx_port = self.pbxsim_at(0, *(["--silence", f"{gate:.3f}"] if gate else []), *pbx_args)
        return gate, pbx_port

    def caster_start(self, system, n, mode, pbx_args, client_args, gated):
        """A reference broadcaster; like Tarvex it dials the PBX when the first client comes."""
        _, pbx_port = self.gated_pbxsim(n, pbx_args, gated)
        lc = self.start([self.limit if system == "limit" else self.batch, "--pbx-port", str(pbx_port)], system)
        _, _, m = lc.wait_line(r"listening on 127\.0\.0\.1:(\d+)", 10)
        c = self.benchclient(int(m.group(1)), n, mode, *client_args)
        c.wait_line(r"^connected %d" % n, 120)
        lc.wait_line(r"^clients %d$" % n, 120)
        return RelayRun(c, lc, relay_cpu(lc.pid))

    def direct_start(self, n, mode, pbx_args, client_args, gated):
        """The receivers on the simulator itself, no relay between: the ceiling of one stream. The
        simulator stands in the relay's place so that its memory is read, but it is no relay:
        no relay CPU is counted."""
        _, pbx_port = self.gated_pbxsim(n, pbx_args, gated)
        sim = self.procs[-1]
        c = self.benchclient(pbx_port, n, mode, *client_args)
        c.wait_line(r"^connected %d" % n, 120)
        return RelayRun(c, sim, None)

    def ncat_start(self, n, mode, pbx_args, client_args):
        """ncat's broker with n receivers in, then the sender: one more broker client."""
        nc, port, _ = self.start_ncat()
        c = self.benchclient(port, n, mode, *client_args)
        c.wait_line(r"^connected %d" % n, 120)

        def accepted():
            if not nc.alive():
                raise BenchError(f"ncat ended: {nc.tail(2)}")
            return nc.count_lines(NCAT_ACCEPT) >= n

        deadline_wait(accepted, 120, "ncat accepting all")
        cpu0 = relay_cpu(nc.pid)
        _, pbx_port = self.pbxsim_at(0, *pbx_args)
        self.ncat_sender(pbx_port, port)
        return RelayRun(c, nc, cpu0)

    def dialing_start(self, system, n, mode, pbx_args, client_args, windowed, clients_extra, gated):
        """Tarvex (either build, headless or windowed) or ser2net with n receivers. Both connect to
        the PBX when the first client comes; `gated`, the simulator is silent for a while after
        that connection, until every receiver is in. Records at a steady rate start at once (not
        gated): a receiver that comes a few milliseconds late starts with the record it finds, and
        a silence at the start would put whatever a relay does after a silent spell into the
        steady rate's figures."""
        gate, pbx_port = self.gated_pbxsim(n, pbx_args, gated, windowed)
        if system == "ser2net":
            p, port, _ = self.start_ser2net(pbx_port, max(SER2NET_MAX_CONNECTIONS, n + 100))
        elif windowed:
            p, port = self.start_windowed(pbx_port, clients_extra)
        else:
            p, port, _ = self.start_tarvex(pbx_port, clients_extra, system=system)
        base = socket_count(p.pid) if windowed else self.taken_in_base(system, p)
        t0 = time.monotonic()
        c = self.benchclient(port, n, mode, *client_args)
        c.wait_line(r"^connected %d" % n, 120)
        if windowed:
            # The windowed program writes no log lines: its open sockets tell.
            deadline_wait(lambda: socket_count(p.pid) >= base + n + 1, 120, "the windowed Tarvex taking all in")
        else:
            self.wait_taken_in(system, p, base, n, 120)
        cpu0 = relay_cpu(p.pid)
        took = time.monotonic() - t0
        if gate and took > gate:
            log(f"{system}: the clients took {took:.2f} s to come in, the simulator waited {gate:.2f} s: "
                "late ones miss the stream's start")
        return RelayRun(c, p, cpu0)


    def repeats(self):
        return self.args.repeats or (1 if self.quick else 3)

    def systems(self, systems):
        """The systems of a figure, less those --systems leaves out; with --before-build the other
        build's Tarvex ("before") runs right after this one's."""
        wanted = [w for w in self.args.systems.split(",") if w]
        out = []
        for s in systems:
            out += [s, "before"] if s == "tarvex" and self.before else [s]
        return [s for s in out if not wanted or s in wanted or (s == "before" and "tarvex" in wanted)]

    # ----- the inputs: a serial line, an exchange that pushes ----------------------------

    def stamp_arguments(self, rate, seconds, warmup_seconds, slack):
        """The simulator's and the receivers' arguments for `seconds` of --stamp records at `rate`,
        the first `warmup_seconds` of them (the first record at least) not timed."""
        records = max(3, int(seconds * rate))
        warmup = max(1, int(rate * warmup_seconds))
        return (["--stamp", "--rate", f"{rate:g}", "--count", str(records)],
                ["--records", str(records), "--warmup", str(warmup), "--timeout", str(seconds + slack)])

    def latency_sample(self, what, r, err, runs, errors, system, label):
        """Files one latency run's p50 / p99 / max (or its failure) under runs[system][label]."""
        value = None
        if r is not None and r.get("ok") == "1" and int(r.get("samples", "0")) > 0:
            value = [float(r["p50_ms"]), float(r["p99_ms"]), float(r["max_ms"])]
            log(f"{what}: p50 {r['p50_ms']} ms, p99 {r['p99_ms']} ms, max {r['max_ms']} ms ({r['samples']} records)")
        else:
            err = err or failure_text(r)
            log(f"{what}: failed ({err})")
        runs.setdefault(system, {}).setdefault(label, []).append(value)
        if err:
            errors.setdefault(system, {}).setdefault(label, []).append(err)

