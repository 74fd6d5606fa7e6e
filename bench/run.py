#!/usr/bin/env python3
"""Runs every benchmark figure of Tarvex side by side with its peers and writes bench/RESULTS.md.

Systems compared:
  tarvex   the relay, headless, Release build (and once windowed under Xvfb)
  ncat     `ncat --broker`: the sender connects as one more client, the others receive
  socat    a direct one-to-one copy per client (`socat TCP-LISTEN:...,fork TCP:pbx`), the ceiling

The PBX side is always tarvex-pbxsim (--burst: a verifiable byte pattern; --stamp: time-stamped
records; --silence: an open, silent link). The receiving side is always tarvex-benchclient, which
counts, verifies and times what every connection receives.

Usage: bench/run.py [--build DIR] [--quick] [--only FIGURE,...] [--out FILE]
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
SYSTEMS = ("tarvex", "ncat", "socat")
NCAT_ACCEPT = r"Connection from 127\.0\.0\.1:\d+"  # ncat -v: one such line per accepted connection
# The one-to-one copy has no fan-out of its own (a process and a simulator connection per
# client); 2000 of them would take a quarter of the run's time, so it is left out there.
HELD_SYSTEMS = ("tarvex", "ncat")
FIGURES = ("throughput", "latency", "idle", "held", "startstop", "windowed")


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


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return rest  # rest[1] = ppid, rest[11] = utime, rest[12] = stime (clock ticks)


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


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        b = os.path.abspath(args.build)
        self.tarvex = os.path.join(b, "src/app/tarvex")
        self.pbxsim = os.path.join(b, "tools/pbxsim/tarvex-pbxsim")
        self.client = os.path.join(b, "bench/tarvex-benchclient")
        for exe in (self.tarvex, self.pbxsim, self.client):
            if not os.access(exe, os.X_OK):
                raise BenchError(f"{exe} is missing; build with -DTARVEX_BENCH=ON first")
        for tool in ("ncat", "socat"):
            if not shutil.which(tool):
                raise BenchError(f"{tool} is missing (scripts/install-deps installs it)")
        self.work = tempfile.mkdtemp(prefix="tarvex-bench.")
        self.procs = []
        self.results = {}
        self.notes = []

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

    def tarvex_config(self, pbx_port, client_port):
        folder = tempfile.mkdtemp(dir=self.work, prefix="tarvex.")
        os.makedirs(os.path.join(folder, "config"))
        cfg = os.path.join(folder, "tarvex-bench.cfg")
        with open(cfg, "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx_port}\nLoginRequired=0\n"
                    f"IPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                    f"ClientIPport={client_port}\n[System]\nRawLogEnabled=0\nRawLogFolder={folder}/\n")
        os.chmod(cfg, 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        return cfg, env

    def start_tarvex(self, pbx_port):
        """Headless Tarvex; returns (process, client port, seconds from start to the accept report)."""
        port = free_port()
        cfg, env = self.tarvex_config(pbx_port, port)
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

    def benchclient(self, port, n, mode, *extra):
        argv = [self.client, "--port", str(port), "--clients", str(n), "--mode", mode,
                "--connect-wait", "120", "--connect-gap", "2", *extra]
        return self.start(argv, "benchclient", stdin=(mode == "idle"))

    def client_result(self, c, timeout):
        _, _, m = c.wait_line(r"^result .*", timeout)
        c.p.wait(30)
        return parse_result(m.group(0))

    # ----- one relay set up with n receivers, the PBX side started after they are in ----------

    def relay_run(self, system, n, mode, pbx_args, client_args, timeout, windowed=False):
        """Starts `system` with n benchclient connections in `mode`; the PBX data starts only once
        every receiver is in place. Returns the benchclient's result."""
        try:
            c = self.relay_start(system, n, mode, pbx_args, client_args, windowed)
            return self.client_result(c, timeout)
        finally:
            self.stop_all()

    def relay_start(self, system, n, mode, pbx_args, client_args, windowed=False):
        """The set-up of relay_run; returns the running benchclient."""
        if system == "socat":
            _, pbx_port = self.pbxsim_at(0, *pbx_args)
            _, port, _ = self.start_socat(pbx_port)
            return self.benchclient(port, n, mode, *client_args)
        if system == "ncat":
            nc, port, _ = self.start_ncat()
            c = self.benchclient(port, n, mode, *client_args)
            c.wait_line(r"^connected %d" % n, 120)

            def accepted():
                if not nc.alive():
                    raise BenchError(f"ncat ended: {nc.tail(2)}")
                return nc.count_lines(NCAT_ACCEPT) >= n

            deadline_wait(accepted, 120, "ncat accepting all")
            _, pbx_port = self.pbxsim_at(0, *pbx_args)
            # The sender: one more broker client carrying the PBX stream (-u: one way only).
            self.start(["socat", "-u", f"TCP:127.0.0.1:{pbx_port}", f"TCP:127.0.0.1:{port}"], "sender")
            return c
        # Tarvex: its PBX port has no listener until every client is listed; the link's
        # retries (every 3 s) then find the simulator.
        pbx_port = free_port()
        if windowed:
            t, port = self.start_windowed(pbx_port)
            base = thread_count(t.pid)
            c = self.benchclient(port, n, mode, *client_args)
            c.wait_line(r"^connected %d" % n, 120)
            deadline_wait(lambda: thread_count(t.pid) >= base + n, 120, "a sender per client")
        else:
            t, port, _ = self.start_tarvex(pbx_port)
            c = self.benchclient(port, n, mode, *client_args)
            c.wait_line(r"^connected %d" % n, 120)
            self.wait_tarvex_clients(t, n, 120)
        self.pbxsim_at(pbx_port, *pbx_args)
        return c

    # ----- the windowed program --------------------------------------------------------

    def start_windowed(self, pbx_port):
        # Other programs on the machine may start X servers too: a display lost in a race is
        # tried again on a fresh server.
        for attempt in range(5):
            try:
                return self._start_windowed(pbx_port)
            except BenchError as e:
                log(f"windowed start failed ({str(e).splitlines()[0]}); trying again")
                for p in [p for p in self.procs if p.name in ("Xvfb", "tarvex-windowed")]:
                    p.stop(signal.SIGKILL)
                    self.procs.remove(p)
                time.sleep(1 + 2 * attempt)
        raise BenchError("the windowed Tarvex did not start")

    def _start_windowed(self, pbx_port):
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
        cfg, env = self.tarvex_config(pbx_port, port)
        env["DISPLAY"] = display
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        t = self.start([self.tarvex, "--config", cfg], "tarvex-windowed", env=env, merge_stderr=True)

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

    def repeats(self):
        return 3

    def fig_throughput(self):
        size = 20_000_000 if self.quick else 200_000_000
        counts = (1, 10, 100)
        out = {}
        for system in SYSTEMS:
            for n in counts:
                rates = []
                for rep in range(self.repeats()):
                    r = self.relay_run(system, n, "burst", ["--burst", str(size)],
                                       ["--bytes", str(size), "--timeout", "600"], 660)
                    if r.get("ok") != "1":
                        raise BenchError(f"throughput {system} x{n}: {r}")
                    rates.append(float(r["mbps"]))
                    log(f"throughput {system:6} {n:3} clients: {float(r['mbps']):8.2f} MB/s per client "
                        f"({r['seconds']} s)")
                out[(system, n)] = rates
        self.results["throughput"] = {"size": size, "counts": counts, "rates": out}

    def fig_latency(self):
        seconds = 10 if self.quick else 60
        rate, n, warmup = 20, 10, 20
        records = seconds * rate
        out = {}
        # The three systems stream side by side (at 20 records a second each is nearly idle),
        # each with its own simulator and its own receivers.
        for rep in range(self.repeats()):
            try:
                clients = {}
                for system in SYSTEMS:
                    clients[system] = self.relay_start(
                        system, n, "stamp", ["--stamp", "--rate", str(rate), "--count", str(records)],
                        ["--records", str(records), "--warmup", str(warmup), "--timeout", str(seconds + 60)])
                for system, c in clients.items():
                    r = self.client_result(c, seconds + 90)
                    if r.get("ok") != "1":
                        raise BenchError(f"latency {system}: {r}")
                    out.setdefault(system, []).append((float(r["p50_ms"]), float(r["p99_ms"]), float(r["max_ms"])))
                    log(f"latency {system:6}: p50 {r['p50_ms']} ms, p99 {r['p99_ms']} ms, max {r['max_ms']} ms")
            finally:
                self.stop_all()
        self.results["latency"] = {"seconds": seconds, "rate": rate, "clients": n, "warmup": warmup, "runs": out}

    def fig_idle(self):
        window = 10 if self.quick else 20
        counts = getattr(self, "idle_counts", (0, 100, 1000))
        out = {}
        for n in counts:
            try:
                # All three systems at once: each idles, and each is measured on its own processes.
                pids = {}
                _, silent_port = self.pbxsim_at(0, "--silence", "1000000")
                t, tport, _ = self.start_tarvex(silent_port)
                pids["tarvex"] = lambda t=t: [t.pid]
                nc, nport, _ = self.start_ncat()
                self.start(["socat", "-u", f"TCP:127.0.0.1:{silent_port}", f"TCP:127.0.0.1:{nport}"], "sender")
                pids["ncat"] = lambda nc=nc: [nc.pid]
                so, sport, _ = self.start_socat(silent_port)
                pids["socat"] = lambda so=so: process_tree(so.pid)
                if n:
                    # One system after the other, each taking all its clients in before the next
                    # starts: ncat's listen queue holds only 10 handshakes.
                    c = self.benchclient(tport, n, "idle")
                    c.wait_line(r"^connected %d" % n, 120)
                    self.wait_tarvex_clients(t, n, 120)
                    t.wait_line(r"PBX successfully connected", 30)
                    c = self.benchclient(nport, n, "idle")
                    c.wait_line(r"^connected %d" % n, 120)
                    deadline_wait(lambda: nc.count_lines(NCAT_ACCEPT) >= n + 1, 120,
                                  f"ncat accepting all (has {nc.count_lines(NCAT_ACCEPT)} of {n + 1})")
                    c = self.benchclient(sport, n, "idle")
                    c.wait_line(r"^connected %d" % n, 120)
                    deadline_wait(lambda: len(process_tree(so.pid)) >= n + 1, 120, "a socat per client")
                time.sleep(2)  # the start-up work settles before the first window
                for rep in range(self.repeats()):
                    before = {s: cpu_seconds(f()) for s, f in pids.items()}
                    t0 = time.monotonic()
                    time.sleep(window)
                    span = time.monotonic() - t0
                    for s, f in pids.items():
                        cpu = (cpu_seconds(f()) - before[s]) * 60 / span
                        mem = memory_kib(f())
                        out.setdefault((s, n), []).append((cpu, mem))
                        log(f"idle {s:6} {n:4} clients: {cpu:.3f} s CPU per minute, {mem / 1024:.1f} MiB")
            finally:
                self.stop_all()
        self.results["idle"] = {"window": window, "counts": counts, "runs": out}

    def fig_held(self):
        size = 1_000_000 if self.quick else 10_000_000
        top = 400 if self.quick else 2000
        step = 50
        out = {}
        for system in HELD_SYSTEMS:
            attempts = []

            def passes(n):
                for rep in range(self.repeats()):
                    try:
                        r = self.relay_run(system, n, "burst", ["--burst", str(size)],
                                           ["--bytes", str(size), "--timeout", "240"], 300)
                    except BenchError as e:
                        r = {"ok": "0", "error": str(e).splitlines()[0]}
                    attempts.append((n, r.get("ok") == "1"))
                    log(f"held {system:6} {n:4} clients, repeat {rep + 1}: "
                        + ("all bytes" if r.get("ok") == "1" else f"failed {r}"))
                    if r.get("ok") != "1":
                        return False
                return True

            # The most clients (a multiple of `step`, up to `top`) at which three runs in a row
            # each deliver the whole burst to every client.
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
        out = {}
        for system in SYSTEMS:
            for rep in range(self.repeats()):
                try:
                    _, silent_port = self.pbxsim_at(0, "--silence", "1000000")
                    if system == "tarvex":
                        p, port, up = self.start_tarvex(silent_port)
                    elif system == "ncat":
                        p, port, up = self.start_ncat()
                        self.start(["socat", "-u", f"TCP:127.0.0.1:{silent_port}", f"TCP:127.0.0.1:{port}"],
                                   "sender")
                    else:
                        p, port, up = self.start_socat(silent_port)
                    c = self.benchclient(port, n, "idle")
                    c.wait_line(r"^connected %d" % n, 60)
                    if system == "tarvex":
                        self.wait_tarvex_clients(p, n, 60)
                        p.wait_line(r"PBX successfully connected", 30)
                    elif system == "ncat":
                        deadline_wait(lambda: p.count_lines(NCAT_ACCEPT) >= n + 1, 60, "ncat accepting")
                    else:
                        deadline_wait(lambda: len(process_tree(p.pid)) >= n + 1, 60, "a socat per client")
                    time.sleep(1)
                    t0 = time.monotonic()
                    p.p.send_signal(signal.SIGTERM)
                    p.p.wait(60)
                    down = time.monotonic() - t0
                    out.setdefault(system, []).append((up, down))
                    log(f"start/stop {system:6}: up {up * 1000:.1f} ms, down {down * 1000:.1f} ms "
                        f"(exit {p.p.returncode})")
                finally:
                    self.stop_all()
        self.results["startstop"] = {"clients": n, "runs": out}

    def fig_windowed(self):
        n = 10
        # Two workloads: the burst pattern (binary, one line feed per 256 bytes and a NUL that
        # ends each chunk's text, so the call log's last line keeps growing), and call-record
        # text (80-byte STAMP lines sent as fast as possible, every record counted in order).
        burst = 250_000 if self.quick else 1_000_000
        records = 5_000 if self.quick else 50_000
        workloads = {
            "burst": (["--burst", str(burst)], "burst", ["--bytes", str(burst)], burst),
            "text": (["--stamp", "--rate", "0", "--count", str(records)], "stamp",
                     ["--records", str(records)], records * 80),
        }
        out = {}
        for wl, (pbx_args, mode, client_args, size) in workloads.items():
            for prog in ("headless", "windowed"):
                rates = []
                for rep in range(self.repeats()):
                    r = self.relay_run("tarvex", n, mode, pbx_args, client_args + ["--timeout", "900"], 960,
                                       windowed=(prog == "windowed"))
                    if r.get("ok") != "1":
                        raise BenchError(f"windowed {wl} {prog}: {r}")
                    rates.append(float(r["mbps"]))
                    log(f"{prog:8} tarvex {n} clients, {wl} {size / 1e6:.2f} MB: {float(r['mbps']):.3f} MB/s "
                        f"per client ({r['seconds']} s)")
                out[(wl, prog)] = rates
        self.results["windowed"] = {"burst": burst, "records": records, "clients": n, "rates": out}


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
    return statistics.median(values)


def fmt_runs(values, pattern="{:.1f}"):
    return pattern.format(med(values)) + " (" + ", ".join(pattern.format(v) for v in values) + ")"


def write_chart(results, path, work):
    if not shutil.which("gnuplot") or "throughput" not in results:
        return False
    thr = results["throughput"]
    data = os.path.join(work, "throughput.dat")
    with open(data, "w") as f:
        f.write("# clients " + " ".join(SYSTEMS) + "\n")
        for n in thr["counts"]:
            f.write(f"{n} " + " ".join(f"{med(thr['rates'][(s, n)]):.2f}" for s in SYSTEMS) + "\n")
    panels = [f"""
set title "Throughput per client stream ({thr['size'] // 1_000_000} MB burst), MB/s, log scale"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.1:*]
set xlabel "clients"
set key top right
plot '{data}' using 2:xtic(1) title 'tarvex', '' using 3 title 'ncat --broker', '' using 4 title 'socat (one-to-one)'
unset logscale y
set yrange [*:*]
"""]
    if "latency" in results:
        lat = results["latency"]
        ldata = os.path.join(work, "latency.dat")
        with open(ldata, "w") as f:
            f.write("# system p50 p99\n")
            for s in SYSTEMS:
                runs = lat["runs"][s]
                f.write(f"{s} {med([r[0] for r in runs]):.3f} {med([r[1] for r in runs]):.3f}\n")
        panels.append(f"""
set title "Latency, {lat['rate']} records/s to {lat['clients']} clients, ms"
set xlabel ""
set key top left
plot '{ldata}' using 2:xtic(1) title 'p50', '' using 3 title 'p99'
""")
    if "idle" in results:
        idle = results["idle"]
        idata = os.path.join(work, "idle.dat")
        with open(idata, "w") as f:
            f.write("# clients " + " ".join(SYSTEMS) + "\n")
            for n in idle["counts"]:
                f.write(f"{n} " + " ".join(f"{med([r[0] for r in idle['runs'][(s, n)]]):.3f}" for s in SYSTEMS)
                        + "\n")
        panels.append(f"""
set title "Idle CPU time, s per minute"
set xlabel "idle clients"
set key top left
plot '{idata}' using 2:xtic(1) title 'tarvex', '' using 3 title 'ncat --broker', '' using 4 title 'socat (one-to-one)'
""")
    if "held" in results:
        held = results["held"]
        hdata = os.path.join(work, "held.dat")
        with open(hdata, "w") as f:
            f.write("# system clients\n")
            for s in HELD_SYSTEMS:
                f.write(f"{s} {held['runs'][s]['best']}\n")
        panels.append(f"""
set title "Clients held, each receiving all of a {held['size'] // 1_000_000} MB burst (tried up to {held['top']})"
set xlabel ""
set key off
set yrange [0:*]
plot '{hdata}' using 2:xtic(1) title 'clients'
""")
    rows = 2 if len(panels) > 2 else 1
    cols = 2 if len(panels) > 1 else 1
    script = f"""
set terminal pngcairo size {640 * cols},{420 * rows} font ",10"
set output '{path}'
set multiplot layout {rows},{cols}
set grid ytics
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


def save_results(path, bench, started, ended, m1):
    """Everything the report needs, so that --report-only can write it again."""

    def keys_out(value):
        if isinstance(value, dict):
            return {("|".join(map(str, k)) if isinstance(k, tuple) else k): keys_out(v) for k, v in value.items()}
        return value

    with open(path, "w") as f:
        json.dump({"results": keys_out(bench.results), "machine_start": bench.machine_start, "machine_end": m1,
                   "started": started.isoformat(), "ended": ended.isoformat(), "quick": bench.quick,
                   "notes": bench.notes, "shared_note": bench.args.shared_note}, f, indent=1)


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
        self.results = keys_in(data["results"])
        self.machine_start, self.machine_end = data["machine_start"], data["machine_end"]
        self.started = datetime.datetime.fromisoformat(data["started"])
        self.ended = datetime.datetime.fromisoformat(data["ended"])
        self.quick, self.notes = data["quick"], data["notes"]
        self.args = args
        if not args.shared_note:
            args.shared_note = data.get("shared_note", "")


def write_report(bench, started, ended, path, chart_ok, m1=None):
    res, m0 = bench.results, bench.machine_start
    m1 = m1 or machine()
    L = []
    L.append("# Tarvex benchmarks\n")
    L.append("Written by `make bench` (`bench/run.py`); do not edit by hand, run it again. "
             "Every figure is the median of 3 runs; the runs themselves follow in brackets.\n")
    L.append("## Machine and run\n")
    L.append(f"- {m0['cores']} cores, {m0['model']}, {m0['memory']}, Linux {m0['kernel']}")
    L.append(f"- run from {started:%Y-%m-%d %H:%M} to {ended:%H:%M} UTC"
             + (" (quick mode: smaller sizes and shorter windows)" if bench.quick else ""))
    L.append("- load average (1, 5, 15 min) at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f"
             % (*m0["load"], *m1["load"]))
    if bench.args.shared_note:
        L.append(f"- {bench.args.shared_note}")
    L.append("- Tarvex: Release build, `--headless` unless said otherwise, raw log off, one process; "
             "peer: `ncat --broker` (the sender is one more broker client, `socat -u` from the simulator); "
             "ceiling: `socat TCP-LISTEN:...,fork TCP:<simulator>`, one copy process and one simulator "
             "connection per client")
    L.append("- PBX side: `tarvex-pbxsim`; receivers: `tarvex-benchclient` (one epoll thread, every byte "
             "verified against the burst pattern)")
    L.append("- For Tarvex and ncat the simulator starts only when every receiver is in place, so each "
             "receives the stream from its first byte\n")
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
        L.append("| clients | " + " | ".join(f"{s} MB/s per client" for s in SYSTEMS)
                 + " | tarvex aggregate MB/s | tarvex / ncat |")
        L.append("|---:|" + "---:|" * (len(SYSTEMS) + 2))
        for n in thr["counts"]:
            cells = [fmt_runs(thr["rates"][(s, n)]) for s in SYSTEMS]
            tv, nc = med(thr["rates"][("tarvex", n)]), med(thr["rates"][("ncat", n)])
            L.append(f"| {n} | " + " | ".join(cells) + f" | {tv * n:.0f} | {tv / nc:.2f} |")
        L.append("")
    if "latency" in res:
        lat = res["latency"]
        L.append("## Latency while streaming\n")
        L.append(f"`tarvex-pbxsim --stamp` at {lat['rate']} records/s for {lat['seconds']} s to "
                 f"{lat['clients']} clients; delay from the simulator's send to each client's receipt "
                 f"(same steady clock), the first {lat['warmup']} records of each run left out.\n")
        L.append("| system | p50 ms | p99 ms | max ms |")
        L.append("|---|---:|---:|---:|")
        for s in SYSTEMS:
            runs = lat["runs"][s]
            L.append(f"| {s} | " + " | ".join(fmt_runs([r[i] for r in runs], "{:.2f}") for i in range(3)) + " |")
        L.append("")
    if "idle" in res:
        idle = res["idle"]
        L.append("## Idle cost\n")
        L.append(f"N idle clients connected, the PBX link open and silent (`--silence`); CPU time "
                 f"(user + system, all threads) over {idle['window']} s windows, scaled to one minute, "
                 "and resident memory at the window's end. The three systems idled side by side, each "
                 "measured on its own processes. socat's memory is the sum of the proportional set "
                 "sizes (Pss) of its processes (one per client). With 0 clients Tarvex keeps its PBX "
                 "link closed.\n")
        L.append("| clients | " + " | ".join(f"{s} CPU s/min | {s} MiB" for s in SYSTEMS) + " |")
        L.append("|---:|" + "---:|" * (2 * len(SYSTEMS)))
        for n in idle["counts"]:
            cells = []
            for s in SYSTEMS:
                runs = idle["runs"][(s, n)]
                cells.append(fmt_runs([r[0] for r in runs], "{:.2f}"))
                cells.append(f"{med([r[1] for r in runs]) / 1024:.1f}")
            L.append(f"| {n} | " + " | ".join(cells) + " |")
        L.append("")
    if "held" in res:
        held = res["held"]
        L.append("## Clients held\n")
        L.append(f"The most clients (a multiple of {held['step']}, at most {held['top']}) at which three "
                 f"runs in a row each deliver every byte of a {held['size'] / 1e6:.0f} MB burst to every "
                 "client, none lost. The one-to-one copy is left out: it has no fan-out of its own "
                 "(one process and one simulator connection per client).\n")
        L.append("| system | clients held | attempts (clients: passed) |")
        L.append("|---|---:|---|")
        for s in HELD_SYSTEMS:
            r = held["runs"][s]
            att = ", ".join(f"{n}: {'yes' if ok else 'no'}" for n, ok in r["attempts"])
            L.append(f"| {s} | {r['best']} | {att} |")
        L.append("")
    if "startstop" in res:
        ss = res["startstop"]
        L.append("## Start and stop\n")
        L.append(f"Start: from the process start to \"Accepts request at\" (Tarvex) or to its listening "
                 f"socket appearing (ncat, socat). Stop: from SIGTERM to the process's exit with "
                 f"{ss['clients']} clients connected and the link open.\n")
        L.append("| system | start ms | stop ms |")
        L.append("|---|---:|---:|")
        for s in SYSTEMS:
            runs = ss["runs"][s]
            L.append(f"| {s} | {fmt_runs([r[0] * 1000 for r in runs])} | {fmt_runs([r[1] * 1000 for r in runs])} |")
        L.append("")
    if "windowed" in res:
        w = res["windowed"]
        L.append("## The windowed program\n")
        L.append(f"Tarvex with its window under Xvfb and the \"Call log\" page in front, against the "
                 f"headless program, {w['clients']} clients. Two workloads: the burst pattern "
                 f"({w['burst'] / 1e6:.2f} MB; binary, so the call log's last line keeps growing until "
                 f"a line feed survives the display's cut at NUL) and call-record text ({w['records']} "
                 "`--stamp` lines of 80 bytes sent as fast as possible, every line checked in order).\n")
        L.append("| workload | headless MB/s per client | windowed MB/s per client | windowed / headless |")
        L.append("|---|---:|---:|---:|")
        for wl in ("burst", "text"):
            h, v = w["rates"][(wl, "headless")], w["rates"][(wl, "windowed")]
            L.append(f"| {wl} | {fmt_runs(h, '{:.3f}')} | {fmt_runs(v, '{:.3f}')} | {med(v) / med(h):.4f} |")
        L.append("")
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
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--chart", default=None, help="chart PNG (default: chart.png beside --out)")
    ap.add_argument("--shared-note", default=os.environ.get("BENCH_NOTE", ""),
                    help="a line about the machine's other load, written into the report")
    ap.add_argument("--shot", default="", help="save a screenshot of the windowed run's screen here")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report and chart again from the results file of the last run")
    args = ap.parse_args()
    out_dir = os.path.dirname(os.path.abspath(args.out))
    saved = os.path.join(out_dir, "results.json")
    chart = args.chart or os.path.join(out_dir, "chart.png")
    if args.report_only:
        run = SavedRun(saved, args)
        work = tempfile.mkdtemp(prefix="tarvex-bench.")
        chart_ok = write_chart(run.results, chart, work)
        shutil.rmtree(work, ignore_errors=True)
        write_report(run, run.started, run.ended, args.out, chart_ok, run.machine_end)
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
    if want < 4200 and "held" in figures:
        log(f"open files limited to {want}: the clients-held figure may stop early")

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
    save_results(saved, bench, started, ended, m1)
    chart_ok = write_chart(bench.results, chart, bench.work)
    write_report(bench, started, ended, args.out, chart_ok, m1)
    shutil.rmtree(bench.work, ignore_errors=True)
    log(f"wrote {args.out}" + (f" and {chart}" if chart_ok else ""))


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        sys.exit(f"bench: {e}")
