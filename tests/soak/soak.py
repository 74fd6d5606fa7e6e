#!/usr/bin/env python3
"""Soak test of the relay: `tarvex --headless` between tarvex-pbxsim and a crowd of clients.

For --seconds (default 600) about 50 clients connect and leave at random (some at once,
some after seconds, some after minutes; most with an orderly close, some with a reset;
some send bytes, some read only now and then) while the simulator sends time-stamped
lines, stays silent for the first seconds of every connection and closes it after 30 s.
Raw logging is on. One client (the anchor) stays from start to end, so the PBX link is
open throughout. At the end it checks:

  * every client received a contiguous piece of what the simulator sent, in order,
    nothing repeated, nothing made up, nothing from long before it connected;
  * every client that was connected for a whole PBX connection (an interval) received
    all of that interval's bytes; the anchor received every byte;
  * the raw log files, joined in date order, equal everything the simulator sent;
  * every arrival and departure was reported, and no error;
  * the relay's threads and open descriptors are as many as before (from /proc), its
    memory (resident set) stays flat, and it ends cleanly on SIGTERM.

Only the Python 3 standard library is used. Exit status 0 when everything holds.
"""

import argparse
import os
import random
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

LINE = 80  # every --stamp line: 78 columns and CR LF
RATE = 400  # lines per second
SILENCE = 4  # seconds of silence at the start of every PBX connection
CONNECTION_SECONDS = 30  # the simulator closes each connection after this long
START_MARGIN = 1.0  # a client counts for an interval if listed this long before it
END_MARGIN = 2.0  # ... and still connected this long after it
STALE = 5.0  # no client may get a line sent this long before it connected


def log(text):
    print(f"soak: {text}", flush=True)


def reserve_port():
    """A socket bound to a port the system picks, with SO_REUSEADDR, that never listens:
    connections to the port are refused, no other socket gets it (binding port 0 and
    connecting never pick a bound port), and the simulator, which binds with
    SO_REUSEADDR too, can still listen on it later. Kept open for the whole run, so the
    relay can be told the PBX port before the simulator starts."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def proc_count(pid, what):
    try:
        return len(os.listdir(f"/proc/{pid}/{what}"))
    except OSError:
        return -1


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


SUMMARY = re.compile(r"^message (\d+) clients connected and left in the last \d+ s$")


def clients_told(events, departures):
    """Clients the relay told of as gone (or come) from 127.0.0.1: one line each, or
    counted in a summary line when many came and went at once."""
    one = "message Client 127.0.0.1 disconnected" if departures else "message New client: 127.0.0.1"
    told = 0
    for event in events:
        if event == one:
            told += 1
        else:
            m = SUMMARY.match(event)
            if m:
                told += int(m.group(1))
    return told


def steady_counts(pid, samples=5):
    """Threads and descriptors, the least of a few samples: a connection attempt to the
    PBX holds a socket for a moment."""
    threads, fds = [], []
    for _ in range(samples):
        threads.append(proc_count(pid, "task"))
        fds.append(proc_count(pid, "fd"))
        time.sleep(0.2)
    return min(threads), min(fds)


class Output:
    """The relay's standard output, collected in a file, read as events."""

    def __init__(self, path):
        self.path = path

    def events(self):
        with open(self.path, errors="replace") as f:
            text = f.read()
        events = []
        for line in text.splitlines():
            m = re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ((message|state|error|status) .*)$", line)
            events.append(m.group(1) if m else "UNFORMATTED: " + line)
        return events

    def count(self, event):
        return self.events().count(event)

    def last_status(self):
        for e in reversed(self.events()):
            if e.startswith("status "):
                return e
        return ""

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred(self.events()):
                return True
            time.sleep(0.05)
        return pred(self.events())


class Sent:
    """What the simulator sent (its --record-output file), read as it grows, with the
    offset of every line by its time stamp and the PBX connections (intervals)."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray()
        self.offset_of = {}  # time stamp (microseconds) -> offset in data
        self.intervals = []  # [start offset, end offset, first stamp, last stamp]
        self.stamp_at = []  # stamp of line i (offset i * LINE)
        self.problems = []

    def refresh(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.data))
                more = f.read()
        except FileNotFoundError:
            return
        first_new = len(self.data) // LINE
        self.data += more
        for i in range(first_new, len(self.data) // LINE):
            line = bytes(self.data[i * LINE:(i + 1) * LINE])
            m = re.match(rb"STAMP (\d+) (\d+) *\r\n$", line)
            if not m:
                self.problems.append(f"line {i} of what the simulator sent is not a stamp line: {line!r}")
                self.stamp_at.append(None)
                continue
            n, t = int(m.group(1)), int(m.group(2))
            self.stamp_at.append(t)
            self.offset_of[t] = i * LINE
            if n == 0:
                self.intervals.append([i * LINE, (i + 1) * LINE, t, t])
            elif self.intervals and self.intervals[-1][1] == i * LINE:
                iv = self.intervals[-1]
                iv[1], iv[3] = (i + 1) * LINE, t
            else:
                self.problems.append(f"line {i}: number {n} does not follow its connection's last line")

    def locate(self, got):
        """Offset of got in data, or None. got may start and end inside a line."""
        if not got:
            return 0
        start = got.find(b"STAMP ")
        while start != -1 and start + LINE <= len(got):
            m = re.match(rb"STAMP \d+ (\d+) *\r\n$", bytes(got[start:start + LINE]))
            if m:
                at = self.offset_of.get(int(m.group(1)))
                if at is None or at < start:
                    return None
                return at - start
            start = got.find(b"STAMP ", start + 1)
        at = self.data.find(got)  # a piece shorter than a line
        return None if at < 0 else at


class SoakClient:
    def __init__(self, sock, connected, leave_at, reset, lazy, talk):
        self.sock = sock
        self.talk = talk
        self.connected = connected
        self.leave_at = leave_at
        self.reset = reset
        self.lazy = lazy
        self.next_read = connected
        self.data = bytearray()
        self.closed = None


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.work or tempfile.mkdtemp(prefix="tarvex-soak-")
        self.build = os.path.abspath(args.build)
        self.selector = selectors.DefaultSelector()
        self.active = []
        self.departed = []  # clients waiting for their check
        self.failures = []
        self.stats = dict(clients=0, resets=0, talkers=0, lazy=0, blinks=0, bytes_to_clients=0,
                          intervals_checked=0, clients_checked=0, max_active=0)
        self.rss = []  # (seconds since start, KiB)
        self.stopping = False
        self.simulator_stopped_at = 0  # events told before the simulator was stopped

    def fail(self, text):
        self.failures.append(text)
        if len(self.failures) <= 20:
            log("FAIL: " + text)

    # -- processes ---------------------------------------------------------------------

    def start_relay(self):
        self.sim_reservation = reserve_port()
        self.sim_port = self.sim_reservation.getsockname()[1]
        os.makedirs(os.path.join(self.work, "raw"), exist_ok=True)
        self.settings = os.path.join(self.work, "tarvex.cfg")
        with open(self.settings, "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={self.sim_port}\nLoginRequired=0\n"
                    "IPreconnect=1\nIPreconnectDelay=15\n"
                    "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n"
                    f"[System]\nRawLogEnabled=1\nRawLogFolder={self.work}/raw\n")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.work, XDG_CONFIG_HOME=os.path.join(self.work, "config"))
        self.out = Output(os.path.join(self.work, "tarvex.out"))
        self.relay = subprocess.Popen(
            [os.path.join(self.build, "src/app/tarvex"), "--headless", "--config", self.settings],
            stdin=subprocess.DEVNULL, stdout=open(self.out.path, "w"),
            stderr=open(os.path.join(self.work, "tarvex.err"), "w"), env=env)
        port = []

        def listening(events):
            for e in events:
                m = re.match(r"message Accepts request at: 127\.0\.0\.1:(\d+)$", e)
                if m:
                    port.append(int(m.group(1)))
                    return True
            return False

        if not self.out.wait(listening, 15):
            raise RuntimeError("the relay did not start listening")
        self.client_port = port[0]

    def start_pbx(self):
        self.sent = Sent(os.path.join(self.work, "sent.bin"))
        lines = RATE * (CONNECTION_SECONDS - SILENCE)
        self.pbx = subprocess.Popen(
            [os.path.join(self.build, "tools/pbxsim/tarvex-pbxsim"), "--port", str(self.sim_port),
             "--stamp", "--rate", str(RATE), "--silence", str(SILENCE), "--close-after", str(lines),
             "--record-output", self.sent.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.work, "pbxsim.err"), "w"))
        first = self.pbx.stdout.readline().decode()
        if not first.startswith("listening on"):
            raise RuntimeError("the simulator did not start: " + first)

    # -- clients -------------------------------------------------------------------------

    def connect(self, leave_after, reset=False, lazy=False, talk=False):
        sock = socket.create_connection(("127.0.0.1", self.client_port), timeout=10)
        now = time.monotonic()
        sock.setblocking(False)
        client = SoakClient(sock, now, now + leave_after, reset, lazy, talk)
        if talk:
            try:
                sock.send(b"LOGIN:\r\nSMDR\r\n" + bytes(self.rng.randrange(256) for _ in range(200)))
            except OSError:
                pass
        if not lazy:
            self.selector.register(sock, selectors.EVENT_READ, client)
        self.active.append(client)
        return client

    def spawn(self):
        r = self.rng.random()
        if r < 0.1:
            leave_after = self.rng.uniform(0, 0.05)
            self.stats["blinks"] += 1
        elif r < 0.55:
            leave_after = self.rng.uniform(0.5, 20)
        else:
            leave_after = self.rng.uniform(20, 120)
        reset = self.rng.random() < 0.25
        lazy = self.rng.random() < 0.2
        talk = self.rng.random() < 0.1
        self.stats["clients"] += 1
        self.stats["resets"] += reset
        self.stats["lazy"] += lazy
        self.stats["talkers"] += talk
        self.connect(leave_after, reset, lazy, talk)

    def read(self, client):
        try:
            while True:
                chunk = client.sock.recv(262144)
                if not chunk:
                    if client is not self.anchor or not self.stopping:
                            self.fail(f"the relay closed the connection of a client connected at "
                                  f"{client.connected - self.t0:.1f} s ({self.describe(client)})")
                    self.leave(client, time.monotonic())
                    return
                client.data += chunk
                if len(chunk) < 262144:
                    return
        except BlockingIOError:
            return
        except OSError as e:
            self.fail(f"a client's read failed: {e}")
            self.leave(client, time.monotonic())

    def describe(self, client):
        kinds = [k for k, on in (("lazy", client.lazy), ("sent bytes", client.talk),
                                 ("to leave with a reset", client.reset)) if on]
        return ", ".join(kinds) or "plain"

    def leave(self, client, now):
        if not client.lazy:
            self.selector.unregister(client.sock)
        if client.reset:
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.sock.close()
        client.closed = now
        self.active.remove(client)
        self.departed.append(client)

    def pump(self, timeout):
        """Reads what has arrived; lazy clients (not in the selector) read only every
        second or so."""
        for key, _ in self.selector.select(timeout):
            self.read(key.data)
        now = time.monotonic()
        for client in [c for c in self.active if c.lazy and c.next_read <= now]:
            self.read(client)
            client.next_read = now + self.rng.uniform(0.5, 1.5)

    def wake_lazy(self):
        """Every client reads from now on as fast as bytes come."""
        for client in self.active:
            if client.lazy:
                client.lazy = False
                self.selector.register(client.sock, selectors.EVENT_READ, client)

    # -- checks --------------------------------------------------------------------------

    def check(self, client):
        """One departed client: its bytes are one piece of what was sent, and every interval
        it was there for is inside that piece."""
        got = client.data
        self.stats["bytes_to_clients"] += len(got)
        self.stats["clients_checked"] += 1
        at = self.sent.locate(got)
        if at is None or bytes(self.sent.data[at:at + len(got)]) != bytes(got):
            self.fail(f"a client connected at {client.connected - self.t0:.1f} s for "
                      f"{client.closed - client.connected:.1f} s got {len(got)} bytes that are not "
                      "one piece of what the simulator sent")
            return
        if got:
            first_line = at // LINE + (1 if at % LINE else 0)
            if first_line < len(self.sent.stamp_at) and self.sent.stamp_at[first_line] is not None:
                sent_at = self.sent.stamp_at[first_line] / 1e6
                if sent_at < client.connected - STALE:
                    self.fail(f"a client connected at {client.connected - self.t0:.1f} s got a line "
                              f"sent {client.connected - sent_at:.1f} s before")
        for start, end, first, last in self.sent.intervals:
            if client.connected + START_MARGIN < first / 1e6 and last / 1e6 + END_MARGIN < client.closed:
                if end - start != RATE * (CONNECTION_SECONDS - SILENCE) * LINE:
                    continue  # the last interval, cut short by the end of the soak
                self.stats["intervals_checked"] += 1
                if not (at <= start and end <= at + len(got)):
                    self.fail(f"a client connected from {client.connected - self.t0:.1f} s to "
                              f"{client.closed - self.t0:.1f} s missed part of the interval sent from "
                              f"{first / 1e6 - self.t0:.1f} s to {last / 1e6 - self.t0:.1f} s")

    def check_departed(self, older_than):
        """Checks clients that left before older_than: by then the simulator has recorded
        everything they got."""
        ready = [c for c in self.departed if c.closed < older_than]
        if not ready:
            return
        self.sent.refresh()
        for client in ready:
            self.check(client)
            self.departed.remove(client)

    # -- the run -------------------------------------------------------------------------

    def run(self):
        log(f"work folder {self.work}, seed {self.args.seed}, {self.args.seconds} s, "
            f"about {self.args.clients} clients")
        self.start_relay()
        pid = self.relay.pid
        self.anchor = self.connect(leave_after=1e9)
        self.t0 = time.monotonic()
        if not self.out.wait(lambda ev: "message Trying to connect to the PBX" in ev
                             and "status PBX not connected; Total clients: 1" in ev, 15):
            raise RuntimeError("the relay did not take the first client")
        threads_before, fds_before = steady_counts(pid)
        log(f"before: {threads_before} threads, {fds_before} descriptors "
            "(PBX link trying, one client)")

        self.start_pbx()
        start = time.monotonic()
        end = start + self.args.seconds
        next_rss = start
        next_report = start + 30
        target = self.args.clients
        while time.monotonic() < end:
            now = time.monotonic()
            if self.relay.poll() is not None:
                self.fail(f"the relay ended during the soak with status {self.relay.returncode}")
                break
            for client in [c for c in self.active if c is not self.anchor and c.leave_at <= now]:
                self.read(client)
                if client in self.active:
                    self.leave(client, now)
            if self.rng.random() < 0.02:
                target = max(self.args.clients - 10,
                             min(self.args.clients + 10, target + self.rng.choice((-3, 3))))
            while len(self.active) - 1 < target:
                self.spawn()
            self.stats["max_active"] = max(self.stats["max_active"], len(self.active) - 1)
            self.pump(0.02)
            self.check_departed(now - 2)
            if now >= next_rss:
                self.rss.append((now - start, rss_kib(pid)))
                next_rss += 5
            if now >= next_report:
                log(f"{now - start:.0f} s: {len(self.active) - 1} clients now, {self.stats['clients']} so far, "
                    f"{len(self.sent.data)} bytes sent, {len(self.sent.intervals)} intervals, "
                    f"rss {rss_kib(pid)} KiB, {proc_count(pid, 'task')} threads, {proc_count(pid, 'fd')} fds")
                next_report += 30

        # The simulator goes first, so the relay reads everything it sent.
        self.simulator_stopped_at = len(self.out.events())
        self.pbx.send_signal(signal.SIGTERM)
        if self.pbx.wait(15) != 0:
            self.fail(f"the simulator ended with status {self.pbx.returncode}")
        settle = time.monotonic() + 3
        self.wake_lazy()
        while time.monotonic() < settle:
            self.pump(0.05)
        now = time.monotonic()
        for client in [c for c in self.active if c is not self.anchor]:
            self.read(client)
            if client in self.active:
                self.leave(client, now)
        arrivals = self.stats["clients"] + 1
        if not self.out.wait(lambda ev: clients_told(ev, True) >= arrivals - 1
                             and [e for e in ev if e.startswith("status ")][-1:] ==
                             ["status PBX not connected; Total clients: 1"], 60):
            self.fail(f"the relay did not report every departure: "
                      f"{clients_told(self.out.events(), True)} of {arrivals - 1}, "
                      f"last status {self.out.last_status()!r}")
        threads_after, fds_after = steady_counts(pid)
        rss_end = rss_kib(pid)
        log(f"after: {threads_after} threads, {fds_after} descriptors; rss {rss_end} KiB")

        self.stopping = True  # from now on the relay closes the anchor's connection
        self.relay.send_signal(signal.SIGTERM)
        try:
            status = self.relay.wait(15)
        except subprocess.TimeoutExpired:
            self.relay.kill()
            status = self.relay.wait()
            self.fail("the relay did not end within 15 s of SIGTERM")
        if status != 0:
            self.fail(f"the relay ended with status {status}")
        deadline = time.monotonic() + 15
        while self.anchor in self.active and time.monotonic() < deadline:
            self.pump(0.1)  # until the relay's close reaches the anchor
        if self.anchor in self.active:
            self.fail("the relay's end did not close the client connections")
            self.leave(self.anchor, time.monotonic())
        self.sent.refresh()
        self.check_departed(float("inf"))

        # Everything that was sent reached the anchor and the raw log.
        sent = bytes(self.sent.data)
        if bytes(self.anchor.data) != sent:
            self.fail(f"the client present throughout got {len(self.anchor.data)} bytes, "
                      f"not the {len(sent)} sent")
        raw_folder = os.path.join(self.work, "raw")
        raw = b""
        for name in sorted(n for n in os.listdir(raw_folder) if re.fullmatch(r"Tarvex-\d{4}-\d\d-\d\d\.log", n)):
            with open(os.path.join(raw_folder, name), "rb") as f:
                raw += f.read()
        if raw != sent:
            at = next((i for i in range(min(len(raw), len(sent))) if raw[i] != sent[i]),
                      min(len(raw), len(sent)))
            self.fail(f"the raw log holds {len(raw)} bytes, the simulator sent {len(sent)}; "
                      f"first difference at byte {at}")
        for problem in self.sent.problems:
            self.fail(problem)

        events = self.out.events()
        if clients_told(events, False) != arrivals:
            self.fail(f"{clients_told(events, False)} arrivals reported, {arrivals} made")
        # The simulator closes each connection after CONNECTION_SECONDS, and the relay says so;
        # the link's attempts fail before the simulator listens and once it has ended.
        first_connect = next((i for i, e in enumerate(events) if e == "state PBX successfully connected"),
                             len(events))
        expected = ("error PBX closed the connection", )
        errors = [e for i, e in enumerate(events)
                  if (e.startswith("error ") and e not in expected and first_connect < i < self.simulator_stopped_at)
                  or e.startswith("UNFORMATTED")]
        if errors:
            self.fail(f"{len(errors)} error lines, the first: {errors[0]}")
        with open(os.path.join(self.work, "tarvex.err")) as f:
            err = f.read()
        if err:
            self.fail("the relay wrote to standard error: " + err[:500])
        if (threads_after, fds_after) != (threads_before, fds_before):
            self.fail(f"threads {threads_before} -> {threads_after}, descriptors {fds_before} -> {fds_after}")

        # Memory: the resident set of the last quarter against the second quarter.
        values = [kib for _, kib in self.rss if kib > 0]
        quarter = max(1, len(values) // 4)
        early = values[quarter:2 * quarter] or values[:1]
        late = values[-quarter:]
        early_mean, late_mean = sum(early) / len(early), sum(late) / len(late)
        if late_mean > early_mean * 1.15 + 2048 or rss_end > early_mean * 1.15 + 2048:
            self.fail(f"memory grows: {early_mean:.0f} KiB in the second quarter, {late_mean:.0f} KiB "
                      f"in the last, {rss_end} KiB at the end")

        s = self.stats
        log("figures:")
        log(f"  duration {self.args.seconds} s, seed {self.args.seed}")
        log(f"  simulator: {len(sent)} bytes in {len(self.sent.intervals)} connections (intervals)")
        log(f"  clients: {s['clients']} besides the anchor, at most {s['max_active']} at once; "
            f"{s['blinks']} left at once, {s['resets']} left with a reset, {s['lazy']} read lazily, "
            f"{s['talkers']} sent bytes")
        log(f"  bytes received by clients: {s['bytes_to_clients']} (the anchor {len(self.anchor.data)})")
        log(f"  clients checked: {s['clients_checked']}; client-intervals checked whole: "
            f"{s['intervals_checked']}")
        log(f"  raw log: {len(raw)} bytes in {len(os.listdir(raw_folder))} file(s)")
        log(f"  threads {threads_before} -> {threads_after}, descriptors {fds_before} -> {fds_after}")
        log(f"  rss: first {values[0] if values else -1} KiB, second-quarter mean {early_mean:.0f} KiB, "
            f"last-quarter mean {late_mean:.0f} KiB, max {max(values) if values else -1} KiB, "
            f"end {rss_end} KiB")
        if self.failures:
            log(f"FAILED: {len(self.failures)} problem(s); work folder kept: {self.work}")
            return 1
        log("passed")
        return 0

    def cleanup(self):
        for proc in (getattr(self, "pbx", None), getattr(self, "relay", None)):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build", help="build folder with tarvex and tarvex-pbxsim")
    parser.add_argument("--seconds", type=int, default=600, help="how long the clients come and go")
    parser.add_argument("--clients", type=int, default=50, help="about this many clients at once")
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000, help="random seed")
    parser.add_argument("--work", help="work folder (default: a new temporary folder)")
    args = parser.parse_args()
    soak = Soak(args)
    try:
        status = soak.run()
    finally:
        soak.cleanup()
    if status == 0 and not args.work:
        subprocess.run(["rm", "-rf", soak.work])
    return status


if __name__ == "__main__":
    sys.exit(main())
