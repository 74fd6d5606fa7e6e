#!/usr/bin/env python3
"""A send target's outages, end to end: `tarvex --headless` dials a PBX played here and sends
the stream to a target played here (`[Clients] SendTo`), with the raw log on.

The PBX makes numbered, checksummed records at --rate a second, each stamped with the time it
was made, and keeps what it could not hand over yet (as an exchange's buffer does). The target
goes through: up; down for --outage seconds; up; Tarvex restarted; down again for --outage
seconds; up. At the end it checks that the target got every record exactly once, in order, each
checksum right, and prints per phase the live lag (receipt minus making) of the records made
after the target had caught up, and the lines Tarvex told about the outages.

Only the Python 3 standard library is used. Exit status 0 when everything holds.
Usage: tests/soak/sendto_outage.py [--build build] [--outage 30] [--rate 50] [--live 10]
"""

import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def now_ns():
    return time.monotonic_ns()


def record(seq):
    body = f"SEQ {seq:08d} T {now_ns():020d}"
    return f"{body} CRC {zlib.crc32(body.encode()):08x}\r\n".encode()


class Pbx:
    """Listens for Tarvex; makes records at a steady rate and hands over what waits."""

    def __init__(self, rate):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.rate = rate
        self.made = 0
        self.waiting = bytearray()
        self.lock = threading.Lock()
        self.paused = threading.Event()
        self.stopped = threading.Event()
        threading.Thread(target=self.make, daemon=True).start()
        threading.Thread(target=self.serve, daemon=True).start()

    def make(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            due = start + self.made / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            with self.lock:
                self.waiting += record(self.made)
                self.made += 1

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                while True:
                    # Tarvex's end of the connection is seen before anything is sent into it.
                    readable, _, _ = select.select([conn], [], [], 0)
                    if readable and not conn.recv(4096):
                        break
                    chunk = b""
                    with self.lock:
                        if not self.paused.is_set():
                            chunk = bytes(self.waiting)
                            self.waiting.clear()
                    if chunk:
                        conn.sendall(chunk)
                    time.sleep(0.001)
            except OSError:
                pass
            conn.close()


class Target:
    """Listens on one port while up; reads what Tarvex sends and notes when each record came."""

    def __init__(self):
        probe = socket.create_server(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.records = []  # (seq, made_ns, got_ns)
        self.bad = []
        self.connections = 0
        self.up_event = threading.Event()
        self.listener = None
        self.conn = None

    def up(self):
        self.listener = socket.create_server(("127.0.0.1", self.port), reuse_port=False)
        self.thread = threading.Thread(target=self.run, args=(self.listener,), daemon=True)
        self.thread.start()

    def down(self):
        listener, self.listener = self.listener, None
        listener.close()
        if self.conn:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(10)

    def run(self, listener):
        pending = b""
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            self.conn = conn
            self.connections += 1
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                got = now_ns()
                pending += data
                *lines, pending = pending.split(b"\r\n")
                for line in lines:
                    m = re.fullmatch(rb"(SEQ (\d{8}) T (\d{20})) CRC ([0-9a-f]{8})", line)
                    if not m or zlib.crc32(m.group(1)) != int(m.group(4), 16):
                        self.bad.append(line[:80])
                        continue
                    self.records.append((int(m.group(2)), int(m.group(3)), got))
            conn.close()
            self.conn = None
            if pending:
                self.bad.append(b"cut short: " + pending[:80])
                pending = b""
            if self.listener is None:
                return

    def last_seq(self):
        return self.records[-1][0] if self.records else -1


class Relay:
    def __init__(self, build, work, pbx_port, target_port):
        self.build = build
        self.work = work
        self.settings = os.path.join(work, "tarvex.cfg")
        os.makedirs(os.path.join(work, "raw"), exist_ok=True)
        with open(self.settings, "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx_port}\nLoginRequired=0\nIPreconnect=0\n"
                    "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n"
                    f"SendTo=127.0.0.1:{target_port}\n"
                    f"[System]\nRawLogEnabled=1\nRawLogFolder={work}/raw/\n")
        self.out_path = os.path.join(work, "tarvex.out")
        self.proc = None
        self.runs = 0

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.work, XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                   XDG_STATE_HOME=os.path.join(self.work, "state"))
        self.runs += 1
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "src/app/tarvex"), "--headless", "--config", self.settings],
            stdin=subprocess.DEVNULL, stdout=open(self.out_path, "a"),
            stderr=open(os.path.join(self.work, "tarvex.err"), "a"), env=env)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(20) != 0:
            raise RuntimeError(f"tarvex ended with status {self.proc.returncode}")

    def lines(self):
        with open(self.out_path, errors="replace") as f:
            return f.read().splitlines()


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--outage", type=float, default=30)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--live", type=float, default=10)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tarvex-sendto-")
    pbx = Pbx(args.rate)
    target = Target()
    target.up()
    relay = Relay(os.path.abspath(args.build), work, pbx.port, target.port)
    relay.start()
    failures = []
    phases = []

    def caught_up(seconds):
        # The target has everything made until a moment ago.
        mark = pbx.made - 1
        wait_for(f"the target to reach record {mark}", lambda: target.last_seq() >= mark, seconds)
        return now_ns()

    def live_phase(name):
        since = caught_up(60)
        time.sleep(args.live)
        lags = [(got - made) / 1e6 for seq, made, got in target.records if made > since]
        phases.append((name, len(lags), percentile(lags, 50), percentile(lags, 99), max(lags)))

    live_phase("first connection")
    target.down()
    time.sleep(args.outage)
    target.up()
    live_phase(f"after a {args.outage:.0f} s outage")
    # The exchange keeps what it makes while the relay restarts, as its buffer does.
    pbx.paused.set()
    time.sleep(0.3)
    relay.stop()
    relay.start()
    pbx.paused.clear()
    live_phase("after Tarvex restarted")
    target.down()
    time.sleep(args.outage)
    target.up()
    live_phase(f"after a second {args.outage:.0f} s outage")

    pbx.stopped.set()
    time.sleep(0.1)
    total = pbx.made
    wait_for("the last record", lambda: target.last_seq() >= total - 1, 30)
    time.sleep(0.5)  # a record twice would come now
    relay.stop()
    target.down()

    seqs = [seq for seq, _, _ in target.records]
    missing = sorted(set(range(total)) - set(seqs))
    repeated = len(seqs) - len(set(seqs))
    in_order = all(b == a + 1 for a, b in zip(seqs, seqs[1:]))
    if missing:
        failures.append(f"{len(missing)} records missing, the first {missing[:5]}")
    if repeated:
        failures.append(f"{repeated} records repeated")
    if not in_order:
        failures.append("records out of order")
    if target.bad:
        failures.append(f"{len(target.bad)} lines garbled, e.g. {target.bad[:2]}")

    print(f"records made {total}, received {len(seqs)}, missing {len(missing)}, repeated {repeated}, "
          f"in order {in_order}, garbled {len(target.bad)}; target connections {target.connections}")
    print("live lag of the records made after each catch-up (ms):")
    for name, count, p50, p99, most in phases:
        print(f"  {name:32s} {count:5d} records  p50 {p50:6.2f}  p99 {p99:6.2f}  max {most:6.2f}")
        if p99 >= 10:
            failures.append(f"{name}: p99 lag {p99:.2f} ms")
    told = [line for line in relay.lines() if "client 127.0.0.1:" in line.lower() and
            ("catching up" in line or "caught up" in line or "Cannot connect" in line or "Still trying" in line
             or "starts live" in line)]
    print("what Tarvex told about the target:")
    for line in told:
        print("  " + line)
    cannot = sum("Cannot connect to client" in line for line in told)
    if cannot != 2:
        failures.append(f"{cannot} 'Cannot connect' lines for two outages")
    for f in failures:
        print("FAIL: " + f)
    print("work folder:", work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
