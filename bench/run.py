#!/usr/bin/env python3
"""Runs every benchmark figure of Tarvex side by side with its peers and writes bench/RESULTS.md.

Systems compared:
  tarvex   the relay, headless, Release build (and once windowed under Xvfb)
  ncat     `ncat --broker`: the sender connects as one more client, the others receive
  ser2net  ser2net 4 as a TCP-to-TCP relay shared by many clients (one accepter with a large
           max-connections, a TCP connector to the simulator, 64 KiB buffers)
  socat    a direct one-to-one copy per client (`socat TCP-LISTEN:...,fork TCP:pbx`), the ceiling
  limit    tarvex-limitcaster (bench/limitcaster.cpp), one reused buffer written whole to every
           client and nothing more: the throughput figure gives Tarvex as a fraction of it

The PBX side is tarvex-pbxsim (--burst: a verifiable byte pattern; --stamp: time-stamped
records; --silence: an open, silent link), except in the catch-up figure, where a sender inside
this script starts the same burst pattern the moment the listed client is in. The receiving side is always tarvex-benchclient, which
counts, verifies and times what every connection receives.

Figures (--only takes a comma-separated list of them):
  throughput  MB/s per client and the relay's CPU seconds per GB delivered, 1 / 10 / 100 clients
  latency     record delay p50 / p99 at 1, 20 and 1000 records/s to 10 clients, and of a record
              after 5 s of silence
  idle        CPU seconds per minute, threads and resident memory with 0 / 100 / 1000 idle clients
  stuck       one client that never reads among 9 readers: the readers' rate against a run
              without it, the relay's peak memory, and whether the stuck client is dropped
  held        the most clients that each receive a whole burst
  startstop   start time, and stop time (SIGTERM to exit) with 100 clients
  windowed    the windowed program with the "Call log" page in front, against headless
  window      how quickly that window answers an X _NET_WM_PING (tarvex-windowping, every 20 ms)
              during call-record text ending in CR LF, the same records ending in CR alone, and a
              200 MB binary burst: p50 / p99 / max of the round trip
  catchup     Tarvex alone: live clients' MB/s while a listed client ([Clients] CatchUpClients) catches
              up 200 MiB from the raw log, against the same live burst without it, and the relay's
              peak memory in both
  serial      record delay p50 / p99 from a serial line (the simulator's pseudo-terminal at 9600 and
              115200 baud, 8N1) to 10 clients: Tarvex's serial input against ser2net reading the same
              kind of terminal and serving TCP (with its defaults, and with chardelay off)
  push        record delay p50 / p99 at 20 and 1000 records/s to 10 clients from an exchange that
              pushes (Tarvex's PbxInput=listen) against today's dial-out input (PbxInput=connect)

Every run has a deadline: a relay that stalls, hangs or fails gives a "failed" figure with the
reason instead of holding up the others. Figures are medians over repeats (3; 1 with --quick).
The report shows a "tarvex before" column from the previous full run's results
(bench/results-before.json, --before FILE) wherever that run had the same figure.

--merge adds the figures of this run to the results of the run in --out's folder (its results.json)
and writes that report again, the other figures and the run's header as they were, the chart
left alone: for measuring a new figure without running them all.

Usage: bench/run.py [--build DIR] [--quick] [--only FIGURE,...] [--out FILE] [--before FILE] [--merge]
Standard library only.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYSTEMS = ("tarvex", "ncat", "ser2net", "socat")
LABELS = {"tarvex": "tarvex", "ncat": "ncat --broker", "ser2net": "ser2net", "socat": "socat one-to-one",
          "limit": "limit"}
# The throughput figure also runs the limit: tarvex-limitcaster, one reused buffer written to
# every client and nothing else, the least any relay can cost; Tarvex's figures are given as a
# fraction of it.
THROUGHPUT_SYSTEMS = ("tarvex", "limit", "ncat", "ser2net", "socat")
NCAT_ACCEPT = r"Connection from 127\.0\.0\.1:\d+"  # ncat -v: one such line per accepted connection
# The one-to-one copy has no fan-out of its own (a process and a simulator connection per
# client); 2000 of them would take a quarter of the run's time, so it is left out there.
HELD_SYSTEMS = ("tarvex", "ncat", "ser2net")
# A stuck receiver holds up nothing but its own copy in the one-to-one copy, so it is left
# out of that figure.
STUCK_SYSTEMS = ("tarvex", "ncat", "ser2net")
FIGURES = ("throughput", "latency", "idle", "stuck", "held", "startstop", "windowed", "window", "catchup", "serial",
           "push")
# The inputs' figures: who is compared, under what name.
SERIAL_SYSTEMS = ("tarvex", "ser2net", "ser2net-nodelay")
SERIAL_LABELS = {"tarvex": "tarvex (PbxInput=serial)", "ser2net": "ser2net",
                 "ser2net-nodelay": "ser2net, chardelay off"}
PUSH_SYSTEMS = ("listen", "connect")
PUSH_LABELS = {"listen": "tarvex, exchange pushes (PbxInput=listen)",
               "connect": "tarvex, dials the exchange (PbxInput=connect)"}
# Latency: records/s -> what the row is called. 0.2 records/s is one record after 5 s of silence.
LATENCY_LABELS = {"0.2": "a record after 5 s of silence", "1": "1 record/s", "20": "20 records/s",
                  "1000": "1000 records/s"}
SER2NET_BUFSIZE = 65536
SER2NET_MAX_CONNECTIONS = 1100
STUCK_BACKLOG_KB = 65536  # Tarvex's default [Clients] MaxClientBacklogKB, as in the stuck-client runs
STUCK_SETTLE_SECONDS = 5  # the relay's memory is read this long after the stuck-client run's result
CATCHUP_ADDRESS = "127.0.0.2"  # the listed client's address in the catch-up runs
PATTERN_PERIOD = 65536  # the burst pattern repeats every 64 KiB
WINDOW_PHASES = {"text": "call-record text, CR LF", "cr": "the same records, CR alone",
                 "burst": "binary burst"}
WINDOW_RATE = 2000  # records/s of the window figure's text phases
PING_INTERVAL_MS = 20
WINDOW_TAIL_SECONDS = 2  # the window is pinged this long after the PBX is done: a backlog it draws late


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", flush=True)


class BenchError(Exception):
    pass


def deadline_wait(test, timeout, what, step=0.01):
    """Polls test() until it returns something true, at most timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > end:
            raise BenchError(f"timed out waiting for {what}")
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when a socket listens on the loopback port (read from /proc, no connection made)."""
    want = f":{port:04X}"
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[1].endswith(want) and parts[3] == "0A":
                        return True
        except OSError:
            pass
    return False


class Proc:
    """A child process whose output lines are collected with their arrival times."""

    def __init__(self, argv, name, env=None, stdin=False, merge_stderr=False):
        self.name = name
        self.lines = []  # (monotonic time, text)
        self.cond = threading.Condition()
        self.started = time.monotonic()
        self.p = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
            env=env,
            start_new_session=True,
        )
        self.pid = self.p.pid
        self.readers = [threading.Thread(target=self._read, args=(self.p.stdout,), daemon=True)]
        if not merge_stderr:
            self.readers.append(threading.Thread(target=self._read, args=(self.p.stderr,), daemon=True))
        for r in self.readers:
            r.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\r\n")))
                self.cond.notify_all()
        stream.close()

    def wait_line(self, pattern, timeout, start=0):
        """The first line at index >= start matching pattern: (index, time, match)."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    m = rx.search(self.lines[i][1])
                    if m:
                        return i, self.lines[i][0], m
                    i += 1
                if self.p.poll() is not None:
                    self.cond.wait(0.2)  # let the readers take the last lines
                    if i >= len(self.lines):
                        raise BenchError(f"{self.name} ended ({self.p.returncode}) before /{pattern}/:\n"
                                         + self.tail())
                    continue
                left = end - time.monotonic()
                if left <= 0:
                    raise BenchError(f"{self.name}: no /{pattern}/ within {timeout} s:\n" + self.tail())
                self.cond.wait(min(left, 0.2))

    def count_lines(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for _, t in self.lines if rx.search(t))

    def tail(self, n=8):
        with self.cond:
            return "\n".join(t for _, t in self.lines[-n:])

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.p.poll() is None:
            try:
                self.p.send_signal(sig)
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        if self.p.stdin:
            try:
                self.p.stdin.close()
            except OSError:
                pass
        for r in self.readers:
            r.join(2)
        return self.p.returncode


def write_burst_file(path, size):
    """A file of the simulator's burst pattern (byte i is (i + i / 256) mod 256), size bytes."""
    block = bytes((i + i // 256) & 0xFF for i in range(PATTERN_PERIOD))
    with open(path, "wb") as f:
        for _ in range(size // PATTERN_PERIOD):
            f.write(block)
        f.write(block[:size % PATTERN_PERIOD])


class BurstSender:
    """A PBX inside the driver for the catch-up figure: it takes one connection and sends the
    burst pattern (from byte 0, as fast as the socket takes it) when told to, so the burst can
    start the moment another client is in. Its thread is joined by close()."""

    def __init__(self, size):
        self.size = size
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.go = threading.Event()
        self.closing = threading.Event()
        self.started = self.ended = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        block = bytes((i + i // 256) & 0xFF for i in range(PATTERN_PERIOD)) * 16  # 1 MiB
        try:
            self.listener.settimeout(60)
            conn, _ = self.listener.accept()
            with conn:
                while not self.go.wait(0.1):
                    if self.closing.is_set():
                        return
                self.started = time.monotonic()
                view, left = memoryview(block), self.size
                while left > 0:
                    n = min(left, len(block))
                    conn.sendall(view[:n])
                    left -= n
                self.ended = time.monotonic()
                self.closing.wait()
        except OSError as e:
            self.error = str(e)

    def close(self):
        self.closing.set()
        self.thread.join(10)
        self.listener.close()


class RecordSender:
    """A PBX inside the driver for the window figure: it takes one connection and, when told to,
    sends call-record lines of 78 characters ending in `end` at a steady rate for a number of seconds (in
    batches every 10 ms), then stays silent. The simulator ends every line with CR LF; this one
    also sends the lines some exchanges end with CR alone. Its thread is joined by close()."""

    def __init__(self, end, rate, seconds):
        self.end, self.rate, self.seconds = end, rate, seconds
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.go = threading.Event()
        self.closing = threading.Event()
        self.sent = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def record(self, n):
        text = (f"{n % 100000:05d} 01/02 15:{n // 60 % 60:02d}:{n % 60:02d} 00:01:{n % 60:02d} 4{n % 1000:03d} "
                f"T{n % 32:03d} 0{n % 9000000000 + 1000000000:d} A 0000 S")
        return (text.ljust(78)[:78] + self.end).encode()

    def _run(self):
        try:
            self.listener.settimeout(60)
            conn, _ = self.listener.accept()
            with conn:
                while not self.go.wait(0.1):
                    if self.closing.is_set():
                        return
                start = time.monotonic()
                total = int(self.rate * self.seconds)
                while self.sent < total and not self.closing.is_set():
                    due = min(total, int((time.monotonic() - start) * self.rate) + 1)
                    if due > self.sent:
                        conn.sendall(b"".join(self.record(n) for n in range(self.sent, due)))
                        self.sent = due
                    time.sleep(0.01)
                self.closing.wait()
        except OSError as e:
            self.error = str(e)

    def close(self):
        self.closing.set()
        self.thread.join(10)
        self.listener.close()


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return rest  # rest[1] = ppid, rest[11] = utime, rest[12] = stime (clock ticks)


def main_thread_cpu(pid):
    """CPU seconds of a process's main thread (the one whose id is the process's)."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def process_tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(int(proc_stat(entry)[1]), []).append(int(entry))
            except (OSError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            s = proc_stat(p)
            total += int(s[11]) + int(s[12])
        except (OSError, IndexError):
            pass
    return total / TICK


def memory_kib(pids):
    """Resident memory: VmRSS for one process; for a tree, the sum of proportional sets (Pss)."""
    if len(pids) == 1:
        with open(f"/proc/{pids[0]}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0




def parse_result(line):
    return {k: v for k, v in (kv.split("=", 1) for kv in line.split()[1:])}


def relay_cpu(pid):
    """CPU seconds (user + system) of a relay process, its live descendants and the children it
    has already reaped (the one-to-one copy forks one process per client)."""
    try:
        s = proc_stat(pid)
        total = (int(s[11]) + int(s[12]) + int(s[13]) + int(s[14])) / TICK
    except (OSError, IndexError):
        return None
    return total + cpu_seconds(process_tree(pid)[1:])


def status_kib(pid, key):
    """A memory line of /proc/PID/status (VmRSS, VmHWM) in KiB, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def socket_count(pid):
    """Open sockets of a process: its listener, its PBX link and one per client it took in."""
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        pass
    return n


def tool_version(argv, pattern):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    m = re.search(pattern, out.stdout + out.stderr)
    return m.group(1) if m else "unknown"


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


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        b = os.path.abspath(args.build)
        self.tarvex = os.path.join(b, "src/app/tarvex")
        self.pbxsim = os.path.join(b, "tools/pbxsim/tarvex-pbxsim")
        self.client = os.path.join(b, "bench/tarvex-benchclient")
        self.limit = os.path.join(b, "bench/tarvex-limitcaster")
        self.windowping = os.path.join(b, "bench/tarvex-windowping")
        for exe in (self.tarvex, self.pbxsim, self.client, self.limit):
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
        }

    # ----- processes -------------------------------------------------------------------

    def start(self, argv, name, **kw):
        p = Proc(argv, name, **kw)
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

    def start_tarvex(self, pbx_port, clients_extra="", pbx_extra=""):
        """Headless Tarvex; returns (process, client port, seconds from start to the accept report)."""
        port = free_port()
        cfg, env = self.tarvex_config(pbx_port, port, clients_extra, pbx_extra)
        t = self.start([self.tarvex, "--headless", "--config", cfg], "tarvex", env=env)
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
        if system == "tarvex":
            return self.start_tarvex(pbx_port)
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
        if system == "tarvex":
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
        if system == "limit":
            # Like Tarvex it dials the PBX when the first client comes.
            gate = self.gate_seconds(n) if gated else 0
            _, pbx_port = self.pbxsim_at(0, *(["--silence", f"{gate:.3f}"] if gate else []), *pbx_args)
            lc = self.start([self.limit, "--pbx-port", str(pbx_port)], "limit")
            _, _, m = lc.wait_line(r"listening on 127\.0\.0\.1:(\d+)", 10)
            c = self.benchclient(int(m.group(1)), n, mode, *client_args)
            c.wait_line(r"^connected %d" % n, 120)
            lc.wait_line(r"^clients %d$" % n, 120)
            return RelayRun(c, lc, relay_cpu(lc.pid))
        if system == "socat":
            _, pbx_port = self.pbxsim_at(0, *pbx_args)
            so, port, _ = self.start_socat(pbx_port)
            cpu0 = relay_cpu(so.pid)
            return RelayRun(self.benchclient(port, n, mode, *client_args), so, cpu0)
        if system == "ncat":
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
        # Tarvex and ser2net connect to the PBX when the first client comes; `gated`, the
        # simulator is silent for a while after that connection, until every receiver is in.
        # Records at a steady rate start at once (not gated): a receiver that comes a few
        # milliseconds late starts with the record it finds, and a silence at the start would
        # put whatever a relay does after a silent spell into the steady rate's figures.
        gate = self.gate_seconds(n, windowed) if gated else 0
        _, pbx_port = self.pbxsim_at(0, *(["--silence", f"{gate:.3f}"] if gate else []), *pbx_args)
        if system == "ser2net":
            p, port, _ = self.start_ser2net(pbx_port, max(SER2NET_MAX_CONNECTIONS, n + 100))
        elif windowed:
            p, port = self.start_windowed(pbx_port, clients_extra)
        else:
            p, port, _ = self.start_tarvex(pbx_port, clients_extra)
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
    # ----- the windowed program --------------------------------------------------------

    def start_windowed(self, pbx_port, clients_extra=""):
        # Other programs on the machine may start X servers too: a display lost in a race is
        # tried again on a fresh server.
        for attempt in range(5):
            try:
                return self._start_windowed(pbx_port, clients_extra)
            except BenchError as e:
                log(f"windowed start failed ({str(e).splitlines()[0]}); trying again")
                for p in [p for p in self.procs if p.name in ("Xvfb", "tarvex-windowed")]:
                    p.stop(signal.SIGKILL)
                    self.procs.remove(p)
                time.sleep(1 + 2 * attempt)
        raise BenchError("the windowed Tarvex did not start")

    def _start_windowed(self, pbx_port, clients_extra):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise BenchError("Xvfb is missing")
        # A display number of our own choosing, well above the ones other programs pick first;
        # the server writes it to the pipe once it accepts connections.
        number = random.randrange(100, 1000)
        r, w = os.pipe()
        # The server may write its number to the pipe more than once and gives up when nobody
        # reads it any more, so the reading end stays open as long as the server runs.
        x = subprocess.Popen([xvfb, f":{number}", "-displayfd", str(w), "-noreset", "-screen", "0",
                              "1280x1024x24", "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.work, f"Xvfb-{number}.log"), "w"), start_new_session=True)
        os.close(w)
        ready = os.read(r, 64).decode().strip()
        display = f":{number}"
        xp = Proc.__new__(Proc)  # wrap the server so stop_all ends it last
        xp.name, xp.p, xp.pid, xp.readers, xp.lines = "Xvfb", x, x.pid, [], []
        xp.p.stdin = os.fdopen(r, "rb")  # closed by Proc.stop, after the server has ended
        xp.cond = threading.Condition()
        self.procs.append(xp)
        if ready != str(number):
            raise BenchError(f"X server on {display} did not start (status {x.poll()})")
        port = free_port()
        cfg, env = self.tarvex_config(pbx_port, port, clients_extra)
        env["DISPLAY"] = display
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        t = self.start([self.tarvex, "--config", cfg], "tarvex-windowed", env=env, merge_stderr=True)
        t.display = display

        def up():
            if not t.alive() or x.poll() is not None:
                raise BenchError(f"X server (status {x.poll()}) or Tarvex (status {t.p.poll()}) ended "
                                 f"on {display}: {t.tail(3)}")
            return listening(port)

        deadline_wait(up, 30, "the windowed Tarvex listening")
        self.show_call_log(display)
        return t, port

    def show_call_log(self, display):
        """Clicks the "Call log" page of the main window, so the relayed text is drawn."""
        if not shutil.which("xdotool"):
            self.notes.append("xdotool missing: the windowed figure ran with the system log page in front.")
            return
        env = dict(os.environ, DISPLAY=display)

        def window():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tarvex"], env=env,
                                 capture_output=True, text=True).stdout.split()
            return out[0] if out else None

        wid = deadline_wait(window, 20, "the main window", step=0.1)
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                             text=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        # Under a bare X server the window sits where it asked to be; the page tabs are right
        # under the menu bar, "Sytem log" first, "Call log" second.
        x, y = int(g["X"]), int(g["Y"])
        subprocess.run(["xdotool", "mousemove", str(x + 105), str(y + 38), "click", "1"], env=env, check=True)
        if self.args.shot:
            subprocess.run(f"xwd -root -display {display} | xwdtopnm 2>/dev/null | pnmtopng > {self.args.shot}",
                           shell=True)

    # ----- figures ---------------------------------------------------------------------

    # ----- figures ---------------------------------------------------------------------

    def repeats(self):
        return self.args.repeats or (1 if self.quick else 3)

    def systems(self, systems):
        """The systems of a figure, less those --systems leaves out."""
        wanted = [w for w in self.args.systems.split(",") if w]
        return [s for s in systems if not wanted or s in wanted]

    def fig_throughput(self):
        size = 20_000_000 if self.quick else 200_000_000
        timeout, stall = (120, 10) if self.quick else (900, 30)
        counts = (1, 10, 100)
        rates, cpu, errors = {}, {}, {}
        for system in self.systems(THROUGHPUT_SYSTEMS):
            for n in counts:
                for rep in range(self.repeats()):
                    r, err = self.attempt(f"throughput {system} {n} clients", lambda: self.relay_run(
                        system, n, "burst", ["--burst", str(size)],
                        ["--bytes", str(size), "--timeout", str(timeout), "--stall", str(stall)], timeout + 60))
                    rate = per_gb = None
                    if r is not None and r.get("ok") == "1":
                        rate = float(r["mbps"])
                        if r.get("relay_cpu") is not None:
                            per_gb = r["relay_cpu"] / (size * n / 1e9)
                        log(f"throughput {system:7} {n:3} clients: {rate:8.2f} MB/s per client ({r['seconds']} s), "
                            + (f"{per_gb:.2f} CPU s per GB" if per_gb is not None else "CPU unknown"))
                    else:
                        err = err or failure_text(r)
                        log(f"throughput {system:7} {n:3} clients: failed ({err})")
                    rates.setdefault((system, n), []).append(rate)
                    cpu.setdefault((system, n), []).append(per_gb)
                    if err:
                        errors.setdefault((system, n), []).append(err)
        self.results["throughput"] = {"size": size, "counts": counts, "rates": rates, "cpu_per_gb": cpu,
                                      "errors": errors}

    def fig_latency(self):
        n = 10
        # 0.2, 1 and 20 records/s nearly idle the relays, so all systems stream those side by
        # side (each with its own simulator and receivers); 1000 records/s runs one at a time.
        slow_seconds = 10 if self.quick else 60
        fast_seconds = 4 if self.quick else 10
        slack = 20 if self.quick else 60
        plan = {"0.2": slow_seconds, "1": slow_seconds, "20": slow_seconds, "1000": fast_seconds}
        # Seconds of records left out at the start: side by side, every relay, simulator and
        # receiver starts at once, and the first seconds say more about that than about the rate.
        warmups = {"0.2": 0, "1": 4, "20": 4, "1000": 1}
        runs, errors = {}, {}

        def arguments(label):
            rate, seconds = float(label), plan[label]
            records = max(3, int(seconds * rate))
            warmup = max(1, int(rate * warmups[label]))  # the first record at least
            return (["--stamp", "--rate", label, "--count", str(records)],
                    ["--records", str(records), "--warmup", str(warmup), "--timeout", str(seconds + slack)])

        def record(system, label, r, err):
            value = None
            if r is not None and r.get("ok") == "1" and int(r.get("samples", "0")) > 0:
                value = [float(r["p50_ms"]), float(r["p99_ms"]), float(r["max_ms"])]
                log(f"latency {system:7} {label:>4}/s: p50 {r['p50_ms']} ms, p99 {r['p99_ms']} ms, "
                    f"max {r['max_ms']} ms ({r['samples']} records)")
            else:
                err = err or failure_text(r)
                log(f"latency {system:7} {label:>4}/s: failed ({err})")
            runs.setdefault(system, {}).setdefault(label, []).append(value)
            if err:
                errors.setdefault(system, {}).setdefault(label, []).append(err)

        for rep in range(self.repeats()):
            try:
                started = {}
                for system in SYSTEMS:
                    for label in ("0.2", "1", "20"):
                        pbx_args, client_args = arguments(label)
                        started[(system, label)] = self.attempt(
                            f"latency {system} {label}/s",
                            lambda: self.relay_start(system, n, "stamp", pbx_args, client_args, gated=False),
                            stop=False)
                for (system, label), (run, err) in started.items():
                    r = None
                    if run is not None:
                        r, err = self.attempt(f"latency {system} {label}/s",
                                              lambda: self.client_result(run.client, plan[label] + slack + 30),
                                              stop=False)
                    record(system, label, r, err)
            finally:
                self.stop_all()
        for rep in range(self.repeats()):
            for system in SYSTEMS:
                pbx_args, client_args = arguments("1000")
                r, err = self.attempt(f"latency {system} 1000/s", lambda: self.relay_run(
                    system, n, "stamp", pbx_args, client_args, plan["1000"] + slack + 30, gated=False))
                record(system, "1000", r, err)
        self.results["latency"] = {"clients": n, "labels": list(plan), "seconds": plan, "warmup": warmups,
                                   "runs": runs, "errors": errors}

    def fig_idle(self):
        window = 5 if self.quick else 20
        counts = (1000,) if self.quick else (0, 100, 1000)
        runs, errors = {}, {}
        for n in counts:
            try:
                # All systems at once: each idles, and each is measured on its own processes.
                _, silent_port = self.pbxsim_at(0, "--silence", "1000000")
                relays = {}
                for system in SYSTEMS:
                    def setup(system=system):
                        p, port, _ = self.start_system(system, silent_port)
                        if system == "ncat":
                            self.ncat_sender(silent_port, port)
                            deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= 1, 20, "ncat taking the sender in")
                        if n:
                            # One system after the other, each taking all its clients in before
                            # the next starts: ncat's listen queue holds only 10 handshakes.
                            base = self.taken_in_base(system, p)
                            c = self.benchclient(port, n, "idle")
                            c.wait_line(r"^connected %d" % n, 120)
                            self.wait_taken_in(system, p, base, n, 120)
                            if system == "tarvex":
                                p.wait_line(r"PBX successfully connected", 30)
                        return p

                    p, err = self.attempt(f"idle {system} {n} clients", setup, stop=False)
                    if p is not None:
                        relays[system] = p
                    else:
                        runs[(system, n)] = [None] * self.repeats()
                        errors[(system, n)] = [err]
                time.sleep(2)  # the start-up work settles before the first window
                for rep in range(self.repeats()):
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
                self.stop_all()
        self.results["idle"] = {"window": window, "counts": counts, "runs": runs, "errors": errors}

    def fig_stuck(self):
        size = 30_000_000 if self.quick else 120_000_000
        readers = 9
        stall = 5 if self.quick else 10
        timeout = 60 if self.quick else 300
        # Tarvex runs with its default bound, below the burst, so that it shows in its peak memory.
        settings = f"MaxClientBacklogKB={STUCK_BACKLOG_KB}\n"
        runs, errors = {}, {}
        for system in self.systems(STUCK_SYSTEMS):
            for rep in range(self.repeats()):
                for case, stuck in (("without", 0), ("with", 1)):
                    client_args = ["--bytes", str(size), "--timeout", str(timeout), "--stall", str(stall)]
                    if stuck:
                        client_args += ["--stuck", "1", "--stuck-rcvbuf", "4096", "--drain", "5"]
                    r, err = self.attempt(f"stuck {system} {case}", lambda: self.relay_run(
                        system, readers + stuck, "burst", ["--burst", str(size)], client_args, timeout + 60,
                        clients_extra=settings if system == "tarvex" else "",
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
        self.results["stuck"] = {"size": size, "readers": readers, "backlog_kb": STUCK_BACKLOG_KB, "stall": stall,
                                 "settle": STUCK_SETTLE_SECONDS,
                                 "rcvbuf": 4096, "runs": runs, "errors": errors}

    def fig_held(self):
        size = 1_000_000 if self.quick else 10_000_000
        top = 400 if self.quick else 2000
        step = 50
        timeout = 60 if self.quick else 240
        out = {}
        for system in HELD_SYSTEMS:
            attempts = []

            def passes(n):
                for rep in range(self.repeats()):
                    r, err = self.attempt(f"held {system} {n} clients", lambda: self.relay_run(
                        system, n, "burst", ["--burst", str(size)],
                        ["--bytes", str(size), "--timeout", str(timeout), "--stall", "20"], timeout + 60))
                    ok = r is not None and r.get("ok") == "1"
                    attempts.append((n, ok))
                    log(f"held {system:7} {n:4} clients, repeat {rep + 1}: "
                        + ("all bytes" if ok else f"failed ({err or failure_text(r)})"))
                    if not ok:
                        return False
                return True

            # The most clients (a multiple of `step`, up to `top`) at which every run in a row
            # delivers the whole burst to every client.
            if passes(top):
                best = top
            else:
                lo, hi = 0, top // step
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if passes(mid * step):
                        lo = mid
                    else:
                        hi = mid
                best = lo * step
            out[system] = {"best": best, "attempts": attempts}
        self.results["held"] = {"size": size, "top": top, "step": step, "runs": out}

    def fig_startstop(self):
        n = 100
        deadline = 20 if self.quick else 60
        runs, errors = {}, {}
        for system in SYSTEMS:
            for rep in range(self.repeats()):
                def once():
                    _, silent_port = self.pbxsim_at(0, "--silence", "1000000")
                    p, port, up = self.start_system(system, silent_port)
                    if system == "ncat":
                        self.ncat_sender(silent_port, port)
                        deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= 1, 20, "ncat taking the sender in")
                    base = self.taken_in_base(system, p)
                    c = self.benchclient(port, n, "idle")
                    c.wait_line(r"^connected %d" % n, 60)
                    self.wait_taken_in(system, p, base, n, 60)
                    if system == "tarvex":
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
                    v, err = self.attempt(f"start/stop {system}", once)
                finally:
                    self.stop_all()
                runs.setdefault(system, []).append(list(v[:2]) if v else None)
                if v:
                    log(f"start/stop {system:7}: up {v[0] * 1000:.1f} ms, down {v[1] * 1000:.1f} ms (exit {v[2]})")
                else:
                    errors.setdefault(system, []).append(err)
        self.results["startstop"] = {"clients": n, "runs": runs, "errors": errors}

    def fig_windowed(self):
        n = 10
        # Two workloads: the burst pattern (binary, one line feed per 256 bytes and a NUL that
        # ends each chunk's text, so the call log's last line keeps growing), and call-record
        # text (80-byte STAMP lines sent as fast as possible, every record counted in order).
        burst = 250_000 if self.quick else 1_000_000
        records = 5_000 if self.quick else 50_000
        timeout, stall = (120, 20) if self.quick else (900, 60)
        workloads = {
            "burst": (["--burst", str(burst)], "burst", ["--bytes", str(burst)], burst),
            "text": (["--stamp", "--rate", "0", "--count", str(records)], "stamp",
                     ["--records", str(records)], records * 80),
        }
        out, errors = {}, {}
        for wl, (pbx_args, mode, client_args, size) in workloads.items():
            for prog in ("headless", "windowed"):
                rates = []
                for rep in range(self.repeats()):
                    r, err = self.attempt(f"{prog} {wl}", lambda: self.relay_run(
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
        self.results["windowed"] = {"burst": burst, "records": records, "clients": n, "rates": out,
                                    "errors": errors}

    def fig_window(self):
        if not os.access(self.windowping, os.X_OK):
            raise BenchError(f"{self.windowping} is missing; build it with -DTARVEX_BENCH=ON (needs libx11-dev)")
        seconds = 3 if self.quick else 10
        burst = 20_000_000 if self.quick else 200_000_000
        runs, errors = {}, {}
        load0 = os.getloadavg()
        for rep in range(self.repeats()):
            for phase in WINDOW_PHASES:
                r, err = self.attempt(f"window {phase}", lambda: self.window_run(phase, seconds, burst))
                runs.setdefault(phase, []).append(r)
                if r is None:
                    errors.setdefault(phase, []).append(err)
                else:
                    log(f"window {phase:5}: ping p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms, max "
                        f"{r['max_ms']:.2f} ms ({r['answered']}/{r['count']} answered, {r['seconds']:.1f} s, main thread "
                        f"{r['main_cpu']:.2f} CPU s"
                        + (f"; the burst took {r['burst_seconds']:.2f} s" if r.get("burst_seconds") else "") + ")")
        self.results["window"] = {"seconds": seconds, "rate": WINDOW_RATE, "burst": burst,
                                  "interval_ms": PING_INTERVAL_MS, "runs": runs, "errors": errors,
                                  "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                                  "load_start": load0, "load": os.getloadavg()}

    def window_run(self, phase, seconds, burst):
        """One phase: the windowed Tarvex with one client, pinged from just before the PBX starts
        sending until WINDOW_TAIL_SECONDS after it is done (the client has the whole burst), then the
        pings still waiting get their answers. Returns the pinger's result."""
        sender = BurstSender(burst) if phase == "burst" else RecordSender(
            "\r" if phase == "cr" else "\r\n", WINDOW_RATE, seconds)
        try:
            t, port = self.start_windowed(sender.port)
            mode, extra = ("burst", ["--bytes", str(burst)]) if phase == "burst" else ("idle", ["--duration", "600"])
            base = socket_count(t.pid)
            c = self.benchclient(port, 1, mode, *extra, "--timeout", "600", "--stall", "120")
            c.wait_line(r"^connected 1", 60)
            # The windowed program writes no log lines: its open sockets tell (the client's, and
            # the PBX link it dials once the first client is in).
            deadline_wait(lambda: socket_count(t.pid) >= base + 2, 60, "the windowed Tarvex taking the client in")
            env = dict(os.environ, DISPLAY=t.display)
            ping = self.start([self.windowping, "--pid", str(t.pid), "--interval", str(PING_INTERVAL_MS)],
                              "windowping", env=env, stdin=True)
            ping.wait_line(r"^window 0x[0-9a-f]+ found", 30)
            time.sleep(0.5)  # a few pings of the idle window first
            cpu0 = main_thread_cpu(t.pid)
            sender.go.set()
            burst_seconds = None
            if phase == "burst":
                r = self.client_result(c, 600)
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
            self.stop_all()
            sender.close()

    def fig_catchup(self):
        # The raw log a listed client catches up: a day file of the burst pattern, a whole number
        # of its periods long, so the live burst that follows the catch-up continues the pattern
        # and the listed client checks both and their seam as one stream. The burst starts the
        # moment the listed client is in, and is kept shorter than the catch-up, so the live
        # clients' whole burst runs beside it.
        backlog = (32 if self.quick else 200) * 1024 * 1024
        live = 4_000_000 if self.quick else 50_000_000
        readers = 9
        timeout, stall = (60, 10) if self.quick else (300, 30)
        source = os.path.join(self.work, "catchup-day.log")
        write_burst_file(source, backlog)
        runs, errors = {}, {}
        # Each run takes well under a second, and its live burst a fraction of one: more repeats
        # than the other figures, alternating the two cases, steady the medians.
        for rep in range(1 if self.quick else 7):
            for case in ("without", "with"):
                r, err = self.attempt(f"catch-up {case}", lambda: self.catchup_run(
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
        self.results["catchup"] = {"backlog": backlog, "live": live, "readers": readers, "runs": runs,
                                   "errors": errors}

    def catchup_run(self, catching_up, source, backlog, live, readers, timeout, stall):
        """Tarvex with raw logging on and CATCHUP_ADDRESS listed, its cursor at the start of
        yesterday's day file (`source`, linked in); `readers` live clients get a burst of `live`
        bytes; with catching_up, the burst starts the moment the listed client is connected."""
        pbx = BurstSender(live)
        try:
            folder = tempfile.mkdtemp(dir=self.work, prefix="tarvex-catchup.")
            logs = os.path.join(folder, "logs")
            os.makedirs(logs)
            os.makedirs(os.path.join(folder, "config"))
            day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("Tarvex-%Y-%m-%d.log")
            os.link(source, os.path.join(logs, day))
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
            t = self.start([self.tarvex, "--headless", "--config", cfg], "tarvex", env=env)
            t.wait_line(r"Accepts request at: 127\.0\.0\.1:%d" % port, 20)
            t.wait_line(r"PBX successfully connected", 20)  # a listed address keeps the link open
            c = self.benchclient(port, readers, "burst", "--bytes", str(live), "--timeout", str(timeout),
                                 "--stall", str(stall))
            c.wait_line(r"^connected %d" % readers, 60)
            self.wait_tarvex_clients(t, readers, 60)
            k = None
            if catching_up:
                k = self.start([self.client, "--port", str(port), "--bind", CATCHUP_ADDRESS, "--clients", "1",
                                "--mode", "burst", "--bytes", str(backlog + live), "--timeout", str(timeout),
                                "--stall", str(stall)], "listed client")
                k.wait_line(r"^connected 1", 60)
            pbx.go.set()
            out = {"live": self.client_result(c, timeout + 60), "catchup": None}
            if k is not None:
                out["catchup"] = self.client_result(k, timeout + 60)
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
            self.stop_all()
            pbx.close()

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

    def serial_start(self, system, n, baud, gate, pbx_args, client_args):
        """The simulator on a pseudo-terminal at `baud` 8N1, silent for `gate` s after the relay
        opens the line, and `system` reading it with n receivers; returns a RelayRun."""
        sim = self.start([self.pbxsim, "--serial", "--baud", str(baud), "--format", "8N1", "--quiet",
                          "--silence", f"{gate:.3f}", *pbx_args], "pbxsim")
        _, _, m = sim.wait_line(r"^(/dev/\S+)$", 10)
        device = m.group(1)
        if system == "tarvex":
            # Tarvex opens the line at its start; the simulator's silence lets the receivers in.
            p, port, _ = self.start_tarvex(free_port(), pbx_extra=f"PbxInput=serial\nSerialDevice={device}\n"
                                                        f"SerialSpeed={baud}\nSerialFormat=8N1\nSerialFlow=none\n")
        else:
            # ser2net opens the device when the first client comes.
            options = list(self.ser2net_options) + (["chardelay: false"] if system == "ser2net-nodelay" else [])
            p, port, _ = self.start_ser2net(None, n + 100, connector=f"serialdev,{device},{baud}n81,local",
                                            options=options)
        base = socket_count(p.pid)
        c = self.benchclient(port, n, "stamp", *client_args)
        c.wait_line(r"^connected %d" % n, 120)
        if system == "tarvex":
            self.wait_tarvex_clients(p, n, 120)
        else:
            deadline_wait(lambda: socket_count(p.pid) >= base + n, 120, f"{system} taking in {n} clients")
        return RelayRun(c, p, relay_cpu(p.pid))

    def fig_serial(self):
        n = 10
        seconds = 8 if self.quick else 30
        slack = 20 if self.quick else 60
        gate = 3.0
        # Records a second at each speed: a 80-byte record takes 83 ms at 9600 baud.
        plan = {"9600": 5, "115200": 20}
        runs, errors = {}, {}
        for rep in range(self.repeats()):
            for label, rate in plan.items():
                # The systems side by side, each with its own line and receivers: at these rates
                # they are nearly idle.
                try:
                    started = {}
                    for system in SERIAL_SYSTEMS:
                        pbx_args, client_args = self.stamp_arguments(rate, seconds, 1, slack)
                        started[system] = self.attempt(
                            f"serial {system} {label} baud",
                            lambda: self.serial_start(system, n, int(label), gate, pbx_args, client_args),
                            stop=False)
                    for system, (run, err) in started.items():
                        r = None
                        if run is not None:
                            r, err = self.attempt(f"serial {system} {label} baud",
                                                  lambda: self.client_result(run.client, seconds + gate + slack + 30),
                                                  stop=False)
                        self.latency_sample(f"serial {system:15} {label:>6} baud", r, err, runs, errors, system,
                                            label)
                finally:
                    self.stop_all()
        self.results["serial"] = {"clients": n, "labels": list(plan), "rates": plan, "seconds": seconds,
                                  "gate": gate, "runs": runs, "errors": errors,
                                  "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                                  "load": os.getloadavg()}

    def push_start(self, system, n, pbx_args, client_args):
        """Tarvex with n receivers and the exchange's records from the simulator: pushed to Tarvex's
        PBX port once every receiver is in (listen), or sent to Tarvex's connection, which it
        opens when the first receiver comes (connect). Returns a RelayRun."""
        if system == "connect":
            _, pbx_port = self.pbxsim_at(0, *pbx_args)
            p, port, _ = self.start_tarvex(pbx_port, pbx_extra="PbxInput=connect\n")
        else:
            pbx_port = free_port()
            p, port, _ = self.start_tarvex(pbx_port, pbx_extra="PbxInput=listen\n")
            deadline_wait(lambda: listening(pbx_port), 20, "Tarvex listening for the exchange")
        c = self.benchclient(port, n, "stamp", *client_args)
        c.wait_line(r"^connected %d" % n, 120)
        self.wait_tarvex_clients(p, n, 120)
        cpu0 = relay_cpu(p.pid)
        if system == "listen":
            self.start([self.pbxsim, "--push", f"127.0.0.1:{pbx_port}", "--retry", "0.2", "--quiet", *pbx_args],
                       "pbxsim")
        return RelayRun(c, p, cpu0)

    def fig_push(self):
        n = 10
        slack = 20 if self.quick else 60
        plan = {"20": 8 if self.quick else 30, "1000": 4 if self.quick else 10}
        warmups = {"20": 1, "1000": 1}
        runs, errors = {}, {}

        def arguments(label):
            return self.stamp_arguments(float(label), plan[label], warmups[label], slack)

        for rep in range(self.repeats()):
            # 20 records/s: both inputs side by side; 1000 records/s: one at a time.
            try:
                started = {}
                for system in PUSH_SYSTEMS:
                    pbx_args, client_args = arguments("20")
                    started[system] = self.attempt(f"push {system} 20/s",
                                                   lambda: self.push_start(system, n, pbx_args, client_args),
                                                   stop=False)
                for system, (run, err) in started.items():
                    r = None
                    if run is not None:
                        r, err = self.attempt(f"push {system} 20/s",
                                              lambda: self.client_result(run.client, plan["20"] + slack + 30),
                                              stop=False)
                    self.latency_sample(f"push {system:7}   20/s", r, err, runs, errors, system, "20")
            finally:
                self.stop_all()
            for system in PUSH_SYSTEMS:
                pbx_args, client_args = arguments("1000")

                def one():
                    try:
                        run = self.push_start(system, n, pbx_args, client_args)
                        return self.client_result(run.client, plan["1000"] + slack + 30)
                    finally:
                        self.stop_all()

                r, err = self.attempt(f"push {system} 1000/s", one)
                self.latency_sample(f"push {system:7} 1000/s", r, err, runs, errors, system, "1000")
        self.results["push"] = {"clients": n, "labels": list(plan), "seconds": plan, "warmup": warmups,
                                "runs": runs, "errors": errors,
                                "measured": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                                "load": os.getloadavg()}


# ----- the report ------------------------------------------------------------------------


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return {"cores": os.cpu_count(), "model": model, "memory": f"{mem} MiB",
            "kernel": platform.release(), "load": os.getloadavg()}


def med(values):
    """The median of the runs that gave a figure; None when none did."""
    valid = [v for v in values if v is not None]
    return statistics.median(valid) if valid else None


def fmt(value, pattern="{:.1f}"):
    return "—" if value is None else pattern.format(value)


def fmt_runs(values, pattern="{:.1f}"):
    """The median, and with more than one run the runs themselves in brackets."""
    if not values:
        return "—"
    m = med(values)
    head = "failed" if m is None else pattern.format(m)
    if len(values) == 1:
        return head
    return head + " (" + ", ".join("failed" if v is None else pattern.format(v) for v in values) + ")"


def ratio(a, b, pattern="{:.2f}"):
    return "—" if a is None or not b else pattern.format(a / b)


def normalize(results):
    """Results of any earlier version of this script in the shape the report takes now."""
    lat = results.get("latency")
    if lat and "rate" in lat:  # one rate only, runs by system
        label = f"{lat['rate']:g}"
        results["latency"] = {"clients": lat["clients"], "labels": [label], "seconds": {label: lat["seconds"]},
                              "runs": {s: {label: runs} for s, runs in lat["runs"].items()}, "errors": {}}
    for fig in ("throughput", "idle", "startstop", "windowed", "window", "latency", "stuck", "serial", "push"):
        if fig in results:
            results[fig].setdefault("errors", {})
    return results


class Before:
    """The previous full run's figures (bench/results-before.json), for the "tarvex before" column."""

    def __init__(self, path):
        self.path, self.results, self.when = path, {}, None
        if path and os.path.exists(path):
            data, keys_in = load_results(path)
            self.results = normalize(keys_in(data["results"]))
            self.when = data.get("started", "")[:10]

    def get(self, fig, *keys):
        value = self.results.get(fig)
        for k in keys:
            if not isinstance(value, dict) or k not in value:
                return None
            value = value[k]
        return value


def plot_data(work, name, header, rows):
    """A gnuplot data file: one row per x label, "?" for a missing value."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("# " + " ".join(header) + "\n")
        for label, values in rows:
            f.write(f'"{label}" ' + " ".join("?" if v is None else f"{v:.4f}" for v in values) + "\n")
    return path


# One colour per series in every panel.
COLOURS = {"tarvex before": "#b0b0b0", "tarvex": "#9400d3", "ncat --broker": "#009e73", "ser2net": "#56b4e9",
           "socat one-to-one": "#e69f00", "no stuck client": "#9400d3", "one stuck client (0: stalled)": "#e51e10",
           "stop ms": "#9400d3"}


def plot_columns(path, titles):
    return "plot " + ", ".join(
        (f"'{path}' using {i + 2}:xtic(1)" if i == 0 else f"'' using {i + 2}") + f" title '{t}'"
        + (f" lc rgb '{COLOURS[t]}'" if t in COLOURS else "")
        for i, t in enumerate(titles))


def write_chart(results, path, work, before=None):
    if not shutil.which("gnuplot"):
        return False
    before = before or Before(None)
    titles = [LABELS[s] for s in SYSTEMS]
    panels = []

    def with_before(rows, value):
        """Puts the previous run's Tarvex figure first in each row, when that run had the figure."""
        old = [value(label) for label, _ in rows]
        if all(v is None for v in old):
            return rows, titles
        return [(label, [v, *values]) for (label, values), v in zip(rows, old)], ["tarvex before", *titles]

    if "throughput" in results:
        thr = results["throughput"]
        rows, t = with_before(
            [(n, [med(thr["rates"].get((s, n), [])) for s in SYSTEMS]) for n in thr["counts"]],
            lambda n: med(before.get("throughput", "rates", ("tarvex", n)) or []))
        d = plot_data(work, "throughput.dat", ["clients", *t], rows)
        panels.append(f"""
set title "Throughput per client ({thr['size'] // 1_000_000} MB burst), MB/s, log scale"
set logscale y
set xlabel "clients"
{plot_columns(d, t)}
unset logscale y
""")
        if thr.get("cpu_per_gb"):
            d = plot_data(work, "cpu.dat", ["clients", *SYSTEMS],
                          [(n, [med(thr["cpu_per_gb"].get((s, n), [])) for s in SYSTEMS]) for n in thr["counts"]])
            panels.append(f"""
set title "Relay CPU seconds per GB delivered, log scale"
set logscale y
set xlabel "clients"
{plot_columns(d, titles)}
unset logscale y
""")
    if "latency" in results:
        lat = results["latency"]
        rows = []
        for label in lat["labels"]:
            rows.append((label, [med([r[1] if r else None for r in lat["runs"].get(s, {}).get(label, [])])
                                 for s in SYSTEMS]))
        rows, t = with_before(rows, lambda label: med(
            [r[1] for r in before.get("latency", "runs", "tarvex", label) or []]))
        rows = [("5 s silence" if label == "0.2" else f"{label}/s", values) for label, values in rows]
        d = plot_data(work, "latency.dat", ["rate", *t], rows)
        panels.append(f"""
set title "Record delay p99 to {lat['clients']} clients, ms, log scale"
set logscale y
set xlabel "records"
{plot_columns(d, t)}
unset logscale y
""")
    if "idle" in results:
        idle = results["idle"]
        rows, t = with_before(
            [(n, [med([r[0] if r else None for r in idle["runs"].get((s, n), [])]) for s in SYSTEMS])
             for n in idle["counts"]],
            lambda n: med([r[0] for r in before.get("idle", "runs", ("tarvex", n)) or []]))
        d = plot_data(work, "idle.dat", ["clients", *t], rows)
        panels.append(f"""
set title "Idle CPU time, s per minute"
set xlabel "idle clients"
{plot_columns(d, t)}
""")
    if "stuck" in results:
        st = results["stuck"]
        rows = []
        for s in SYSTEMS:
            runs = st["runs"].get(s)
            if not runs:
                continue
            rows.append((LABELS[s], [stuck_rate(runs.get("without", [])), stuck_rate(runs.get("with", []))]))
        d = plot_data(work, "stuck.dat", ["system", "without", "with"], rows)
        panels.append(f"""
set title "Readers' MB/s ({st['readers']} readers), without and with one stuck client"
set xlabel ""
{plot_columns(d, ["no stuck client", "one stuck client (0: stalled)"])}
""")
    if "startstop" in results:
        ss = results["startstop"]
        rows = [(LABELS[s], [med([r[1] * 1000 if r else None for r in ss["runs"].get(s, [])])])
                for s in SYSTEMS if s in ss["runs"]]
        old = med([r[1] * 1000 for r in before.get("startstop", "runs", "tarvex") or []])
        if old is not None:
            rows.insert(0, ("tarvex before", [old]))
        d = plot_data(work, "stop.dat", ["system", "stop"], rows)
        panels.append(f"""
set title "Stop time with {ss['clients']} clients (SIGTERM to exit), ms"
set xlabel ""
{plot_columns(d, ["stop ms"])}
""")
    if not panels:
        return False
    cols = 2 if len(panels) > 1 else 1
    rows = (len(panels) + cols - 1) // cols
    script = f"""
set terminal pngcairo size {640 * cols},{400 * rows} font ",10"
set output '{path}'
set datafile missing "?"
set multiplot layout {rows},{cols}
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right font ",8"
set yrange [*:*]
""" + "".join(panels) + "unset multiplot\n"
    sp = os.path.join(work, "chart.gp")
    with open(sp, "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", sp], capture_output=True, text=True)
    if r.returncode != 0:
        # pngcairo may be absent (gnuplot-nox has it; older builds only have png)
        script = script.replace("pngcairo", "png")
        with open(sp, "w") as f:
            f.write(script)
        r = subprocess.run(["gnuplot", sp], capture_output=True, text=True)
    if r.returncode != 0:
        log("gnuplot failed: " + r.stderr.strip())
        return False
    return True


def stuck_rate(runs):
    """The readers' MB/s over the runs of one case; 0 when the median run stalled."""
    values = [(r["mbps"] if r["mbps"] is not None else 0.0) if r else None for r in runs]
    return med(values)


def save_results(path, bench, started, ended, m1):
    """Everything the report needs, so that --report-only can write it again."""

    def keys_out(value):
        if isinstance(value, dict):
            return {("|".join(map(str, k)) if isinstance(k, tuple) else k): keys_out(v) for k, v in value.items()}
        return value

    with open(path, "w") as f:
        json.dump({"results": keys_out(bench.results), "machine_start": bench.machine_start, "machine_end": m1,
                   "started": started.isoformat(), "ended": ended.isoformat(), "quick": bench.quick,
                   "notes": bench.notes, "shared_note": bench.args.shared_note, "versions": bench.versions,
                   "ser2net_options": bench.ser2net_options},
                  f, indent=1)


def load_results(path):
    def keys_in(value):
        if isinstance(value, dict):
            out = {}
            for k, v in value.items():
                if "|" in k:
                    a, b = k.split("|", 1)
                    k = (a, int(b) if b.isdigit() else b)
                out[k] = keys_in(v)
            return out
        return value

    with open(path) as f:
        return json.load(f), keys_in


class SavedRun:
    """A finished run read back from its results file, in the shape write_report takes."""

    def __init__(self, path, args):
        data, keys_in = load_results(path)
        self.results = normalize(keys_in(data["results"]))
        self.machine_start, self.machine_end = data["machine_start"], data["machine_end"]
        self.started = datetime.datetime.fromisoformat(data["started"])
        self.ended = datetime.datetime.fromisoformat(data["ended"])
        self.quick, self.notes = data["quick"], data["notes"]
        self.versions = data.get("versions", {})
        self.ser2net_options = data.get("ser2net_options", [])
        self.args = args
        if not args.shared_note:
            args.shared_note = data.get("shared_note", "")


def failures(L, errors, describe):
    """Lists the reasons of the failed runs of a figure under its table."""
    lines = []
    for key, texts in errors.items():
        if isinstance(texts, dict):
            for sub, t in texts.items():
                lines.append(f"{describe((key, sub))}: " + "; ".join(t))
        else:
            lines.append(f"{describe(key)}: " + "; ".join(texts))
    if lines:
        L.append("Failed runs: " + " — ".join(lines) + "\n")


def clients(n):
    return f"{n} client" + ("" if n == 1 else "s")


def header_row(first, before=True, extra=(), systems=SYSTEMS):
    cols = [first] + (["tarvex before"] if before else []) + [LABELS[s] for s in systems] + list(extra)
    return ["| " + " | ".join(cols) + " |", "|---|" + "---:|" * (len(cols) - 1)]


def measured_text(fig):
    """When an input figure was measured, and the load then (they may be merged into an older run)."""
    when = datetime.datetime.fromisoformat(fig["measured"]) if fig.get("measured") else None
    load = fig.get("load")
    return ((f"{when:%Y-%m-%d %H:%M} UTC" if when else "in this run")
            + (" (load average %.2f %.2f %.2f at the end)" % tuple(load) if load else ""))


def input_latency_table(L, fig, systems, labels, row_name):
    """p50 / p99 medians by row (fig["labels"]) and system, then every run's p50 / p99 / max."""
    L.append("| | " + " | ".join(labels[s] for s in systems) + " |")
    L.append("|---|" + "---:|" * len(systems))
    for label in fig["labels"]:
        cells = []
        for s in systems:
            runs = fig["runs"].get(s, {}).get(label, [])
            p50, p99 = med([r[0] if r else None for r in runs]), med([r[1] if r else None for r in runs])
            cells.append("—" if not runs else ("failed" if p50 is None else f"{p50:.2f} / {p99:.2f}"))
        L.append(f"| {row_name(label)} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("| each run | " + " | ".join(labels[s] for s in systems) + " |")
    L.append("|---|" + "---:|" * len(systems))
    for label in fig["labels"]:
        cells = [", ".join("failed" if r is None else f"{r[0]:.2f} / {r[1]:.2f} / {r[2]:.1f}"
                           for r in fig["runs"].get(s, {}).get(label, [])) or "—" for s in systems]
        L.append(f"| {row_name(label)} | " + " | ".join(cells) + " |")
    L.append("")


def write_report(bench, started, ended, path, chart_ok, m1=None, before=None):
    res, m0 = bench.results, bench.machine_start
    m1 = m1 or machine()
    before = before or Before(None)
    repeats = getattr(bench.args, "repeats", 0) or (1 if bench.quick else 3)
    versions = getattr(bench, "versions", {}) or {}

    def version(tool):
        v = versions.get(tool, "unknown")
        return "" if v == "unknown" else " " + v
    L = []
    L.append("# Tarvex benchmarks\n")
    L.append("Written by `make bench` (`bench/run.py`); do not edit by hand, run it again. "
             + (f"Every figure is the median of {repeats} runs; the runs themselves follow in brackets. "
                if repeats > 1 else "Every figure is from one run (quick mode). ")
             + "\"failed\" marks a run that missed its deadline, stalled or delivered wrong bytes; the "
             "reasons follow the table. \"tarvex before\" is the median of the same figure in the previous full run"
             + (f" ({before.when}, `bench/results-before.json`)" if before.when else "")
             + ", where that run measured it; \"—\" where it did not.\n")
    L.append("## Machine and run\n")
    L.append(f"- {m0['cores']} cores, {m0['model']}, {m0['memory']}, Linux {m0['kernel']}")
    L.append(f"- run from {started:%Y-%m-%d %H:%M} to {ended:%H:%M} UTC"
             + (" (quick mode: smaller sizes, shorter windows, one run each)" if bench.quick else ""))
    L.append("- load average (1, 5, 15 min) at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f"
             % (*m0["load"], *m1["load"]))
    if bench.args.shared_note:
        L.append(f"- {bench.args.shared_note}")
    L.append("- Tarvex: Release build, `--headless` unless said otherwise, raw log off, one process")
    L.append(f"- ncat{version('ncat')}: `ncat --broker`; the sender is one more broker client, "
             "`socat -u` from the simulator")
    L.append(f"- ser2net{version('ser2net')}: `ser2net -n -d -c FILE`, one connection with accepter "
             f"`tcp,127.0.0.1,<port>` and connector `tcp,127.0.0.1,<simulator>`, `max-connections` "
             f"{SER2NET_MAX_CONNECTIONS} (the clients tried plus 100 in the clients-held figure), "
             f"`dev-to-net-bufsize` and `net-to-dev-bufsize` {SER2NET_BUFSIZE}, "
             + "".join(f"`{o}`, " for o in getattr(bench, "ser2net_options", []))
             + "the rest its defaults (`chardelay` is on unless said otherwise: after a read it waits "
             "briefly for more bytes before it sends, which batches its writes and delays each record). "
             "Like Tarvex it connects to the PBX when the first client comes")
    L.append(f"- socat{version('socat')}: the ceiling, `socat TCP-LISTEN:...,fork TCP:<simulator>`, one "
             "copy process and one simulator connection per client")
    L.append("- PBX side: `tarvex-pbxsim`; receivers: `tarvex-benchclient` (one epoll thread, every byte "
             "verified against the burst pattern)")
    L.append("- Each receiver gets the stream from its first byte: for Tarvex and ser2net the simulator is "
             "silent after the relay's connection until every receiver is in, for ncat the sender starts "
             "then\n")
    if chart_ok:
        L.append("![Benchmark chart](chart.png)\n")

    if "throughput" in res:
        thr = res["throughput"]
        L.append("## Throughput\n")
        L.append(f"A {thr['size'] / 1e6:.0f} MB burst to N clients. MB/s per client stream from the first "
                 "byte received to the moment the last client holds every byte (all bytes verified); "
                 "the aggregate is that times N. The one-to-one copy is the ceiling for one stream; with "
                 "N clients it runs N simulator connections and N copy processes on the same cores, each "
                 "generating and copying the whole burst, so there it bounds nothing and is shown for "
                 "completeness.\n")
        # Older results have no limit column.
        systems = [s for s in THROUGHPUT_SYSTEMS if any((s, n) in thr["rates"] for n in thr["counts"])]
        L.append("The limit is `tarvex-limitcaster` (bench/limitcaster.cpp): one thread and one epoll loop "
                 "that reads the PBX into one reused 64 KiB buffer and writes each read whole to every "
                 "client over blocking sockets, with no queue, no bound, no log: what Tarvex does beyond "
                 "that costs something, so \"tarvex / limit\" is the share of the possible it reaches.\n")
        L += header_row("clients: MB/s per client", extra=("tarvex aggregate MB/s", "tarvex / limit",
                                                           "tarvex / ncat", "tarvex / ser2net"), systems=systems)
        for n in thr["counts"]:
            rates = {s: thr["rates"].get((s, n), []) for s in systems}
            b = before.get("throughput", "rates", ("tarvex", n))
            tv = med(rates.get("tarvex", []))
            L.append(f"| {n} | {fmt(med(b)) if b else '—'} | "
                     + " | ".join(fmt_runs(rates[s]) for s in systems)
                     + f" | {fmt(tv * n if tv is not None else None, '{:.0f}')}"
                     f" | {ratio(tv, med(rates.get('limit', [])))} | {ratio(tv, med(rates.get('ncat', [])))}"
                     f" | {ratio(tv, med(rates.get('ser2net', [])))} |")
        L.append("")
        if thr.get("cpu_per_gb"):
            L.append("The relay's CPU time (user + system, every thread; for the one-to-one copy every copy "
                     "process) from the moment every receiver is in to the last result, in seconds per GB "
                     "delivered (the burst times the clients). For ncat the broker alone, not its sender. "
                     "The previous run did not measure it.\n")
            L += header_row("clients: CPU s per GB", before=False, extra=("tarvex / limit",), systems=systems)
            for n in thr["counts"]:
                per_gb = {s: thr["cpu_per_gb"].get((s, n), []) for s in systems}
                L.append(f"| {n} | " + " | ".join(fmt_runs(per_gb[s], "{:.2f}") for s in systems)
                         + f" | {ratio(med(per_gb.get('tarvex', [])), med(per_gb.get('limit', [])))} |")
            L.append("")
        failures(L, thr.get("errors", {}), lambda k: f"{k[0]}, {clients(k[1])}")

    if "latency" in res:
        lat = res["latency"]
        L.append("## Record latency\n")
        L.append(f"`tarvex-pbxsim --stamp` to {lat['clients']} clients; the delay from the simulator's send "
                 "to each client's receipt (same steady clock), over every record each client got. At 0.2 "
                 "records/s every record comes after 5 s of silence. The slower rates ran for all systems side "
                 "by side (each with its own simulator and receivers), 1000 records/s one system at a time. "
                 "Cells: p50 / p99 in ms. Length of each run, and the records left out at its start:\n")
        for k, v in lat["seconds"].items():
            w = lat.get("warmup", {}).get(k, 1)
            L.append(f"- {LATENCY_LABELS.get(k, k + '/s')}: {v} s, "
                     + (f"the first {w} s left out" if w else "the first record left out"))
        L.append("")
        L += header_row("records: p50 / p99 ms")
        for label in lat["labels"]:
            cells = []
            for s in SYSTEMS:
                runs = lat["runs"].get(s, {}).get(label, [])
                p50, p99 = med([r[0] if r else None for r in runs]), med([r[1] if r else None for r in runs])
                cells.append("—" if not runs else ("failed" if p50 is None else f"{p50:.2f} / {p99:.2f}"))
            b = before.get("latency", "runs", "tarvex", label)
            bc = f"{med([r[0] for r in b]):.2f} / {med([r[1] for r in b]):.2f}" if b else "—"
            L.append(f"| {LATENCY_LABELS.get(label, label + '/s')} | {bc} | " + " | ".join(cells) + " |")
        L.append("")
        if repeats > 1:
            L.append("Each run (p50 / p99 / max ms):\n")
            L += header_row("records", before=False)
            for label in lat["labels"]:
                cells = []
                for s in SYSTEMS:
                    runs = lat["runs"].get(s, {}).get(label, [])
                    cells.append(", ".join("failed" if r is None else f"{r[0]:.2f} / {r[1]:.2f} / {r[2]:.1f}"
                                           for r in runs) or "—")
                L.append(f"| {LATENCY_LABELS.get(label, label + '/s')} | " + " | ".join(cells) + " |")
            L.append("")
        failures(L, lat.get("errors", {}), lambda k: f"{k[0]} {LATENCY_LABELS.get(k[1], k[1])}")

    if "idle" in res:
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

    if "stuck" in res:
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
                 "should drop the stuck client when its backlog passes that; ncat and ser2net have no such "
                 "bound. The relay's resident memory (VmRSS) is read once every client is in, before the "
                 f"first byte, and {st.get('settle', STUCK_SETTLE_SECONDS)} s after the run's result (the "
                 "readers done and the stuck client read out, so at least that long after a drop). "
                 "The one-to-one copy is left out: there a stuck client holds up only its own copy.\n")
        L += header_row("", before=False)
        syst = [s for s in SYSTEMS]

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

    if "held" in res:
        held = res["held"]
        L.append("## Clients held\n")
        L.append(f"The most clients (a multiple of {held['step']}, at most {held['top']}) at which every run in "
                 f"a row delivers every byte of a {held['size'] / 1e6:.0f} MB burst to every client, none lost. "
                 "The one-to-one copy is left out: it has no fan-out of its own (one process and one simulator "
                 "connection per client).\n")
        L += header_row("")
        b = before.get("held", "runs", "tarvex", "best")
        L.append(f"| clients held | {b if b is not None else '—'} | "
                 + " | ".join(str(held["runs"][s]["best"]) if s in held["runs"] else "—" for s in SYSTEMS) + " |")
        L.append("")
        for s in SYSTEMS:
            if s in held["runs"]:
                att = ", ".join(f"{n}: {'yes' if ok else 'no'}" for n, ok in held["runs"][s]["attempts"])
                L.append(f"- {LABELS[s]} attempts (clients: passed): {att}")
        L.append("")

    if "startstop" in res:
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

    if "windowed" in res:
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

    if "window" in res:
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

    if "catchup" in res:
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

    if "serial" in res:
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

    if "push" in res:
        pu = res["push"]
        L.append("## An exchange that pushes: record latency\n")
        L.append(f"Measured {measured_text(pu)}. Tarvex with `PbxInput=listen`: `tarvex-pbxsim --push --stamp` "
                 f"connects to Tarvex's PBX port once all {pu['clients']} clients are in and sends "
                 "time-stamped 80-byte records; against today's input, `PbxInput=connect`, where Tarvex "
                 "dials the simulator (as in \"Record latency\" above). The delay runs from the "
                 "simulator's send to each client's receipt (same steady clock), the first second of records "
                 "left out. 20 records/s ran both inputs side by side, 1000 records/s one at a time. Run "
                 "lengths: " + ", ".join(f"{k} records/s {v} s" for k, v in pu["seconds"].items())
                 + ". Goal: a p50 under 1 ms for the pushing exchange. Cells: p50 / p99 in ms, the median of "
                 "the runs; the runs themselves (p50 / p99 / max) below.\n")
        input_latency_table(L, pu, PUSH_SYSTEMS, PUSH_LABELS, lambda label: f"{label} records/s")
        failures(L, pu.get("errors", {}), lambda k: f"{PUSH_LABELS.get(k[0], k[0])} at {k[1]} records/s")

    for note in bench.notes:
        L.append(f"- {note}")
    analysis = os.path.join(HERE, "analysis.md")
    if os.path.exists(analysis):
        with open(analysis) as f:
            L.append(f.read())
    with open(path, "w") as f:
        f.write("\n".join(L).rstrip() + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--quick", action="store_true", help="small sizes and short windows, for trying the harness")
    ap.add_argument("--only", default="", help="comma-separated figures: " + ",".join(FIGURES))
    ap.add_argument("--systems", default="", help="comma-separated systems to run (default: all of each figure)")
    ap.add_argument("--repeats", type=int, default=0, help="runs of each figure (default 3; 1 with --quick)")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--chart", default=None, help="chart PNG (default: chart.png beside --out)")
    ap.add_argument("--before", default=os.path.join(HERE, "results-before.json"),
                    help="results of the previous full run, for the \"tarvex before\" column")
    ap.add_argument("--shared-note", default=os.environ.get("BENCH_NOTE", ""),
                    help="a line about the machine's other load, written into the report")
    ap.add_argument("--ser2net-option", action="append", default=[], metavar="'NAME: VALUE'",
                    help="one more line for ser2net's options block, e.g. 'chardelay: false' (repeatable)")
    ap.add_argument("--shot", default="", help="save a screenshot of the windowed run's screen here")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report and chart again from the results file of the last run")
    ap.add_argument("--merge", action="store_true",
                    help="add this run's figures to the results file in --out's folder and write that "
                         "report again (its other figures and header kept, the chart left alone)")
    args = ap.parse_args()
    out_dir = os.path.dirname(os.path.abspath(args.out))
    saved = os.path.join(out_dir, "results.json")
    chart = args.chart or os.path.join(out_dir, "chart.png")
    before = Before(args.before)
    if args.report_only:
        run = SavedRun(saved, args)
        work = tempfile.mkdtemp(prefix="tarvex-bench.")
        chart_ok = write_chart(run.results, chart, work, before)
        shutil.rmtree(work, ignore_errors=True)
        write_report(run, run.started, run.ended, args.out, chart_ok, run.machine_end, before)
        log(f"wrote {args.out}" + (f" and {chart}" if chart_ok else ""))
        return
    figures = [f for f in args.only.split(",") if f] or list(FIGURES)
    for f in figures:
        if f not in FIGURES:
            sys.exit(f"unknown figure {f}; known: {', '.join(FIGURES)}")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 4200 and ("held" in figures or "idle" in figures):
        log(f"open files limited to {want}: the clients-held and idle figures may stop early")

    bench = Bench(args)
    bench.machine_start = machine()
    started = datetime.datetime.now(datetime.timezone.utc)
    log(f"machine: {bench.machine_start}; work folder {bench.work}")
    try:
        for f in figures:
            log(f"--- {f}")
            getattr(bench, "fig_" + f)()
    finally:
        bench.stop_all()
    ended = datetime.datetime.now(datetime.timezone.utc)
    os.makedirs(out_dir, exist_ok=True)
    m1 = machine()
    if args.merge and os.path.exists(saved):
        run = SavedRun(saved, args)
        run.results.update(bench.results)
        save_results(saved, run, run.started, run.ended, run.machine_end)
        write_report(run, run.started, run.ended, args.out, os.path.exists(chart), run.machine_end, before)
        shutil.rmtree(bench.work, ignore_errors=True)
        log(f"merged {', '.join(figures)} into {saved} and wrote {args.out}")
        return
    save_results(saved, bench, started, ended, m1)
    chart_ok = write_chart(bench.results, chart, bench.work, before)
    write_report(bench, started, ended, args.out, chart_ok, m1, before)
    shutil.rmtree(bench.work, ignore_errors=True)
    log(f"wrote {args.out}" + (f" and {chart}" if chart_ok else ""))


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        sys.exit(f"bench: {e}")
