#!/usr/bin/env python3
"""A branch's Tarvex feeding the head office's over TLS, end to end, across outages of both ends.

A PBX played here makes numbered, checksummed records at --rate a second until --count, and
keeps what it could not hand over yet (as an exchange's buffer does). The branch's
`tarvex --headless` reads it and dials the head office with `SendTo=tls://`; the head office's
`tarvex --headless` takes that connection on its listening input (`PbxInput=listen`, `PbxTls=1`,
`PbxTlsClientCA` the branch's authority) and serves an accounting client played here, listed in
its `CatchUpClients`. The certificates are made with `openssl req` as the documentation's recipe
makes them. A quarter of the way the head office is stopped for --outage seconds and started
again; halfway the branch is restarted. At the end the accounting client must have every record
exactly once, in order, each checksum right.

Only the Python 3 standard library and the openssl command are used. Exit status 0 when
everything holds.
Usage: tests/soak/branch_to_hq.py [--build build] [--count 1000000] [--rate 20000] [--outage 5]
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


def record(seq):
    body = f"SEQ {seq:08d}"
    return f"{body} CRC {zlib.crc32(body.encode()):08x}\r\n".encode()


def free_port():
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class Pbx:
    """Listens for the branch; makes records at a steady rate and hands over what waits."""

    def __init__(self, rate, count):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.rate = rate
        self.count = count
        self.made = 0
        self.waiting = bytearray()
        self.lock = threading.Lock()
        self.paused = threading.Event()
        threading.Thread(target=self.make, daemon=True).start()
        threading.Thread(target=self.serve, daemon=True).start()

    def make(self):
        start = time.monotonic()
        while self.made < self.count:
            due = start + self.made / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            with self.lock:
                # Whatever is due now, in one go.
                until = min(self.count, int((time.monotonic() - start) * self.rate) + 1)
                for seq in range(self.made, until):
                    self.waiting += record(seq)
                self.made = max(self.made, until)

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            try:
                while True:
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
                    time.sleep(0.002)
            except OSError:
                pass
            conn.close()


class Accounting:
    """The head office's client: reconnects while the head office is away, keeps every record."""

    def __init__(self, port):
        self.port = port
        self.seqs = []
        self.bad = []
        self.connections = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        # A listed client is caught up from the byte it had: a record cut by an outage
        # goes on in the next connection.
        pending = b""
        while not self.stopped.is_set():
            try:
                conn = socket.create_connection(("127.0.0.1", self.port), timeout=1)
            except OSError:
                time.sleep(0.05)
                continue
            conn.settimeout(0.5)
            self.connections += 1
            while not self.stopped.is_set():
                try:
                    data = conn.recv(1 << 16)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if not data:
                    break
                pending += data
                *lines, pending = pending.split(b"\r\n")
                for line in lines:
                    m = re.fullmatch(rb"(SEQ (\d{8})) CRC ([0-9a-f]{8})", line)
                    if not m or zlib.crc32(m.group(1)) != int(m.group(3), 16):
                        self.bad.append(line[:80])
                        continue
                    self.seqs.append(int(m.group(2)))
            conn.close()

    def last(self):
        return self.seqs[-1] if self.seqs else -1


class Relay:
    def __init__(self, build, work, name, settings):
        self.build = build
        self.work = os.path.join(work, name)
        os.makedirs(os.path.join(self.work, "raw"), exist_ok=True)
        self.settings = os.path.join(self.work, "tarvex.cfg")
        with open(self.settings, "w") as f:
            f.write(settings + f"[System]\nRawLogEnabled=1\nRawLogFolder={self.work}/raw/\n")
        self.out_path = os.path.join(self.work, "tarvex.out")
        self.proc = None

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.work, XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                   XDG_STATE_HOME=os.path.join(self.work, "state"))
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "src/app/tarvex"), "--headless", "--config", self.settings],
            stdin=subprocess.DEVNULL, stdout=open(self.out_path, "a"),
            stderr=open(os.path.join(self.work, "tarvex.err"), "a"), env=env)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(30) != 0:
            raise RuntimeError(f"{self.settings}: tarvex ended with status {self.proc.returncode}")

    def lines(self):
        with open(self.out_path, errors="replace") as f:
            return f.read().splitlines()


def make_certificates(folder):
    """An authority, the head office's certificate (for 127.0.0.1) and the branch's."""
    def run(*argv):
        subprocess.run(argv, cwd=folder, check=True, capture_output=True)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *curve, "-days", "30", "-keyout", "ca.key", "-out", "ca.pem",
        "-subj", "/CN=Example Call Records CA")
    for name, alt in (("hq", "IP:127.0.0.1"), ("branch", "DNS:branch-01.example.com")):
        run("openssl", "req", *curve, "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={alt}\n")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        os.chmod(os.path.join(folder, f"{name}.key"), 0o600)
    return lambda file: os.path.join(folder, file)


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--rate", type=float, default=20_000)
    parser.add_argument("--outage", type=float, default=5)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tarvex-branch-hq-")
    certs = make_certificates(work)
    build = os.path.abspath(args.build)
    hq_pbx_port = free_port()
    hq_client_port = free_port()
    pbx = Pbx(args.rate, args.count)
    hq = Relay(build, work, "hq",
               f"[PBX]\nPbxInput=listen\nPbxIPaddr=127.0.0.1\nPbxIPport={hq_pbx_port}\nStayConnected=1\n"
               f"PbxTls=1\nPbxTlsCertificate={certs('hq.pem')}\nPbxTlsKey={certs('hq.key')}\n"
               f"PbxTlsClientCA={certs('ca.pem')}\n"
               f"[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport={hq_client_port}\n"
               "CatchUpClients=127.0.0.1\n")
    branch = Relay(build, work, "branch",
                   f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx.port}\nIPreconnect=0\n"
                   "[Clients]\nForceClientIPaddr=127.0.0.1\nClientIPport=0\n"
                   f"SendTo=tls://127.0.0.1:{hq_pbx_port}\nTlsCertificate={certs('branch.pem')}\n"
                   f"TlsKey={certs('branch.key')}\nTlsCA={certs('ca.pem')}\n")
    began = time.monotonic()
    hq.start()
    accounting = Accounting(hq_client_port)
    # A target the branch never reached before starts live: the exchange holds its records
    # until the head office has the branch's connection.
    pbx.paused.set()
    branch.start()
    wait_for("the branch's connection at the head office",
             lambda: any("message PBX connection from 127.0.0.1" in line for line in hq.lines()), 60)
    pbx.paused.clear()
    failures = []

    wait_for("a quarter of the records at the head office's client",
             lambda: accounting.last() >= args.count // 4, 600)
    hq.stop()
    time.sleep(args.outage)  # the outage itself: the branch keeps reading its exchange
    hq.start()
    wait_for("half of the records at the head office's client", lambda: accounting.last() >= args.count // 2, 600)
    # The exchange keeps what it makes while the branch restarts, as its buffer does.
    pbx.paused.set()
    time.sleep(0.3)
    branch.stop()
    branch.start()
    pbx.paused.clear()
    wait_for("the last record at the head office's client", lambda: accounting.last() >= args.count - 1, 900)
    time.sleep(1)  # a record twice would come now
    accounting.stopped.set()
    accounting.thread.join(5)
    elapsed = time.monotonic() - began
    branch.stop()
    hq.stop()

    seqs = accounting.seqs
    missing = args.count - len(set(seqs))
    repeated = len(seqs) - len(set(seqs))
    in_order = all(b == a + 1 for a, b in zip(seqs, seqs[1:]))
    if missing:
        failures.append(f"{missing} records missing")
    if repeated:
        failures.append(f"{repeated} records repeated")
    if not in_order:
        failures.append("records out of order")
    if accounting.bad:
        failures.append(f"{len(accounting.bad)} lines garbled, e.g. {accounting.bad[:2]}")
    print(f"records made {pbx.made}, at the head office's client {len(seqs)}, missing {missing}, "
          f"repeated {repeated}, in order {in_order}, garbled {len(accounting.bad)}; "
          f"client connections {accounting.connections}; {elapsed:.0f} s")
    told = [line for line in hq.lines() if "PBX connection" in line or "Refused" in line]
    print("what the head office told of the branch:")
    for line in told:
        print("  " + line)
    for f in failures:
        print("FAIL: " + f)
    print("work folder:", work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
