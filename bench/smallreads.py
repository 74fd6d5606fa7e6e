#!/usr/bin/env python3
"""What a stream of tiny reads costs Tarvex in memory, with one client that never reads.

tarvex-pbxsim sends its burst pattern in writes of --write-size bytes (N or N-M), --write-gap
microseconds apart, each a TCP segment of its own, as a serial line's converter hands them over;
Tarvex (headless, [Clients] MaxClientBacklogKB=--backlog-kb) relays them to tarvex-benchclient:
one reader that must receive every byte, and one stuck client (a 4 KiB receive buffer, never
read). The relay's resident memory is sampled throughout; at the end the script prints its peak
(VmHWM), the bound MaxClientBacklogKB x 1.25 + 32 MB, whether the reader got every byte, and
the relay's lines about the stuck client.

--as-kb runs the relay under `prlimit --as` (address space, KiB), set below what the stuck
client's backlog would take: the relay must live, drop the stuck client with a line saying
memory ran out, and the reader must still get every byte.

--full-disk turns the raw log on and makes every write to it fail (`prlimit --fsize`, the relay
ignores SIGXFSZ), so its queue fills up to [System] RawLogBacklogMB=--raw-backlog-mb; with
--no-stuck the reader is the only client, and the bound is RawLogBacklogMB x 1.25 + 32 MB.

Usage: bench/smallreads.py [--build DIR] [--seconds 60] [--write-size 1] [--write-gap 4]
                           [--backlog-kb 65536] [--as-kb N] [--raw-log] [--tarvex PROGRAM]
                           [--full-disk] [--raw-backlog-mb 64] [--no-stuck]
Standard library only.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """A process's standard output, read on a thread of its own."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait(self, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"no line like {pattern!r} in time")

    def matching(self, pattern):
        with self.lock:
            return [line for line in self.lines if re.search(pattern, line)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--write-size", default="1")
    ap.add_argument("--write-gap", type=int, default=4)
    ap.add_argument("--backlog-kb", type=int, default=65536)
    ap.add_argument("--as-kb", type=int, default=0)
    ap.add_argument("--raw-log", action="store_true")
    ap.add_argument("--full-disk", action="store_true")
    ap.add_argument("--raw-backlog-mb", type=int, default=64)
    ap.add_argument("--no-stuck", action="store_true")
    ap.add_argument("--tarvex", default="", help="another tarvex program to measure (the simulator and client stay)")
    args = ap.parse_args()

    tarvex = args.tarvex or os.path.join(args.build, "src", "app", "tarvex")
    pbxsim = os.path.join(args.build, "tools", "pbxsim", "tarvex-pbxsim")
    client = os.path.join(args.build, "bench", "tarvex-benchclient")
    sizes = [int(v) for v in args.write_size.split("-")]
    mean = sum(sizes) / len(sizes) if len(sizes) == 1 else (sizes[0] + sizes[1]) / 2
    total = int(args.seconds * 1e6 / max(args.write_gap, 1) * mean)

    work = tempfile.mkdtemp(prefix="tarvex-smallreads.")
    procs = []
    try:
        sim = subprocess.Popen([pbxsim, "--port", "0", "--quiet", "--burst", str(total), "--write-size",
                                args.write_size, "--write-gap", str(args.write_gap)],
                               stdout=subprocess.PIPE, text=True)
        procs.append(sim)
        sim_lines = Lines(sim)
        pbx_port = int(sim_lines.wait(r"listening on 127\.0\.0\.1:(\d+)", 10).group(1))
        port = free_port()
        os.makedirs(os.path.join(work, "config"))
        cfg = os.path.join(work, "tarvex.cfg")
        with open(cfg, "w") as f:
            f.write(f"[PBX]\nPbxIPaddr=127.0.0.1\nPbxIPport={pbx_port}\nLoginRequired=0\n"
                    f"IPreconnect=1\nIPreconnectDelay=15\n[Clients]\nForceClientIPaddr=127.0.0.1\n"
                    f"ClientIPport={port}\nMaxClientBacklogKB={args.backlog_kb}\n[System]\n"
                    f"RawLogEnabled={1 if args.raw_log or args.full_disk else 0}\nRawLogFolder={work}/raw/\n"
                    f"RawLogBacklogMB={args.raw_backlog_mb}\n")
        os.makedirs(os.path.join(work, "raw"))
        argv = [tarvex, "--headless", "--config", cfg]
        limits = ([f"--as={args.as_kb * 1024}"] if args.as_kb else []) + (["--fsize=4096"] if args.full_disk else [])
        if limits:
            argv = ["prlimit", *limits, "--"] + argv
        relay = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config")))
        procs.append(relay)
        relay_lines = Lines(relay)
        relay_lines.wait(r"Accepts request at: 127\.0\.0\.1:%d" % port, 20)
        rss0 = status_kib(relay.pid, "VmRSS")
        stuck = [] if args.no_stuck else ["--stuck", "1", "--stuck-rcvbuf", "4096", "--drain", "5"]
        reader = subprocess.Popen([client, "--port", str(port), "--clients", "1" if args.no_stuck else "2",
                                   "--mode", "burst", "--bytes", str(total), *stuck,
                                   "--timeout", str(int(args.seconds * 3 + 60)), "--stall", "30"],
                                  stdout=subprocess.PIPE, text=True)
        procs.append(reader)
        reader_lines = Lines(reader)
        peak = 0
        while reader.poll() is None:
            rss = status_kib(relay.pid, "VmRSS")
            if rss is not None:
                peak = max(peak, rss)
            time.sleep(0.2)
        hwm = status_kib(relay.pid, "VmHWM") or peak
        result = (reader_lines.matching(r"^result ") or ["result none"])[-1]
        alive = relay.poll() is None
        bound_kib = (0 if args.no_stuck else int(args.backlog_kb * 1.25 + 32 * 1024)) + (
            int(args.raw_backlog_mb * 1024 * 1.25 + 32 * 1024) if args.full_disk else 0)
        fields = dict(kv.split("=", 1) for kv in result.split()[1:] if "=" in kv)
        print(f"writes of {args.write_size} bytes every {args.write_gap} us, {total} bytes, "
              f"MaxClientBacklogKB={args.backlog_kb}" + (f", prlimit --as={args.as_kb} KiB" if args.as_kb else "")
              + (", raw log on" if args.raw_log else "")
              + (f", raw log on a disk that takes nothing, RawLogBacklogMB={args.raw_backlog_mb}" if args.full_disk else "")
              + (", no stuck client" if args.no_stuck else ""))
        print(f"relay resident memory: {rss0} KiB at the start, peak {hwm} KiB (sampled peak {peak} KiB); "
              f"bound {bound_kib} KiB: {'within' if hwm <= bound_kib else 'PAST'}")
        print(f"reader: {'every byte' if reader.returncode == 0 else 'FAILED'} ({result})")
        if not args.no_stuck:
            print(f"stuck client: {'dropped' if fields.get('stuck_closed', '0') != '0' else 'kept'}, "
                  f"{fields.get('stuck_bytes', '?')} bytes given")
        print(f"relay: {'alive' if alive else 'ENDED with ' + str(relay.returncode)}")
        for line in relay_lines.matching(r"dropped|missed|could not be handed on|worker thread|bad_alloc|terminate"):
            print(f"  relay said: {line}")
        return 0 if alive and reader.returncode == 0 and (args.as_kb or hwm <= bound_kib) else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    sys.exit(main())
