"""What every part of the harness shares: names, constants, the log line, waiting with a deadline."""

import os
import socket
import time

# bench/, where the report, its chart and the notes live, and the repository above it.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HERE)
SYSTEMS = ("tarvex", "ncat", "ser2net", "socat")
LABELS = {"tarvex": "tarvex", "before": "tarvex before", "ncat": "ncat --broker", "ser2net": "ser2net",
          "socat": "socat one-to-one", "limit": "limit (one thread)", "batch": "batching limit (two threads)",
          "direct": "direct (no relay)"}
# The Tarvex systems: this build's, and with --before-build another build's, run side by side.
TARVEX_SYSTEMS = ("tarvex", "before")
# The throughput figure also runs the limit: tarvex-limitcaster, one reused buffer written to
# every client and nothing else, the least any relay can cost; Tarvex's figures are given as a
# fraction of it.
# The batching limit (tarvex-batchcaster) uses two threads as Tarvex does: one reads the PBX
# into shared buffers, one writes them to every client with a bounded queue per client. The
# direct reading (a receiver on the simulator itself, no relay) is the ceiling for one client.
THROUGHPUT_SYSTEMS = ("tarvex", "direct", "batch", "limit", "ncat", "ser2net", "socat")
NCAT_ACCEPT = r"Connection from 127\.0\.0\.1:\d+"  # ncat -v: one such line per accepted connection
# The one-to-one copy has no fan-out of its own (a process and a simulator connection per
# client); 2000 of them would take a quarter of the run's time, so it is left out there.
HELD_SYSTEMS = ("tarvex", "ncat", "ser2net")
# A stuck receiver holds up nothing but its own copy in the one-to-one copy, so it is left
# out of that figure.
STUCK_SYSTEMS = ("tarvex", "batch", "ncat", "ser2net")
# Latency and CPU per record run the two fair references beside the peers.
LATENCY_SYSTEMS = ("tarvex", "batch", "limit", "ncat", "ser2net", "socat")
RATES_SYSTEMS = ("tarvex", "batch", "limit", "ncat")
FIGURES = ("throughput", "latency", "rates", "idle", "stuck", "held", "startstop", "windowed", "window", "catchup",
           "serial", "push", "tls")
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

