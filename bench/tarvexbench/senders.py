"""PBX senders inside the driver, for figures whose stream must start at a moment the driver
chooses, and the burst pattern as a file."""

import os
import socket
import threading
import time

from .common import PATTERN_PERIOD


def pin_this_thread(cores):
    """Keeps the calling thread (a PBX inside the driver) on the run's cores, as the simulator is."""
    if cores:
        os.sched_setaffinity(0, cores)  # 0: the calling thread alone on Linux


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

    def __init__(self, size, cores=None):
        self.size, self.cores = size, cores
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
        pin_this_thread(self.cores)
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

    def __init__(self, end, rate, seconds, cores=None):
        self.end, self.rate, self.seconds, self.cores = end, rate, seconds, cores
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
        pin_this_thread(self.cores)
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

