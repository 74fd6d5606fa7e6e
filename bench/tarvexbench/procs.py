"""Child processes, where they run, and what they cost: output lines with their times, the cores
every measured process is pinned to, CPU seconds, memory, threads and sockets from /proc."""

import os
import re
import signal
import subprocess
import threading
import time

from .common import BenchError


def default_cores():
    """The last two cores this process may run on: a small server's two, away from core 0, where
    interrupts and most other programs land first."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-2:]


def parse_cores(text):
    """"12,13" or "12-13" -> [12, 13]; the cores must be ones this process may run on."""
    cores = []
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cores.extend(range(int(lo), int(hi or lo) + 1))
    allowed = os.sched_getaffinity(0)
    if not cores or any(c not in allowed for c in cores):
        raise BenchError(f"cores {text}: not all of them are among this process's {sorted(allowed)}")
    return sorted(set(cores))


def pinned(cores, argv):
    """argv run by taskset on `cores`: the process and every thread or child it makes stay there."""
    return ["taskset", "--cpu-list", ",".join(map(str, cores)), *argv] if cores else list(argv)


def cores_of(pid):
    """The cores a running process may use, as /proc says (e.g. "12-13"), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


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

