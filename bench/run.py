#!/usr/bin/env python3
"""Runs every benchmark figure of Tarvex side by side with its peers and writes bench/RESULTS.md.

Systems compared:
  tarvex   the relay, headless, Release build (and once windowed under Xvfb)
  ncat     `ncat --broker`: the sender connects as one more client, the others receive
  ser2net  ser2net 4 as a TCP-to-TCP relay shared by many clients (one accepter with a large
           max-connections, a TCP connector to the simulator, 64 KiB buffers)
  socat    a direct one-to-one copy per client (`socat TCP-LISTEN:...,fork TCP:pbx`), the ceiling
  direct   a receiver on the simulator itself, no relay between: the ceiling of one stream
  batch    tarvex-batchcaster (bench/batchcaster.cpp), the fair limit for many clients: one thread
           reads the PBX into shared immutable buffers, another writes them to non-blocking
           clients, a bounded queue per client, writev batches, a stuck client dropped
  limit    tarvex-limitcaster (bench/limitcaster.cpp), one thread, one reused buffer written
           whole to every client over blocking sockets (a stuck client stalls everyone)
  before   with --before-build DIR: that build's Tarvex, run beside this one in the same run

The PBX side is tarvex-pbxsim (--burst: a verifiable byte pattern; --stamp: time-stamped
records; --silence: an open, silent link), except in the catch-up figure, where a sender inside
this script starts the same burst pattern the moment the listed client is in. The receiving side is always tarvex-benchclient, which
counts, verifies and times what every connection receives.

Figures (--only takes a comma-separated list of them):
  throughput  MB/s per client and the relay's CPU seconds per GB delivered, 1 / 10 / 100 / 1000
              clients
  latency     record delay p50 / p99 at 1, 20 and 1000 records/s to 10 clients, and of a record
              after 5 s of silence
  rates       the relay's CPU time per record at 1,000 / 10,000 / 100,000 records/s to 10 clients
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
  tls         TLS clients (tarvex-benchclient --tls) at 1 / 10 / 100: MB/s per client, CPU s per GB,
              record delay p50 / p99 at 1 and 20 records/s, for Tarvex's TLS port against its plain
              port behind stunnel and against `ncat --ssl --broker`; and a dial-out target's
              (SendTo=) record delay against a connected client's

Every measured process (relays, references, peers, simulator, receivers, the X server and the
driver's own PBX senders) is pinned to two cores, as a small server has: --cores (default the
last two this process may use; BENCH_CORES in the environment). The report names them.

Every run has a deadline: a relay that stalls, hangs or fails gives a "failed" figure with the
reason instead of holding up the others. Figures are medians over repeats (3; 1 with --quick).
The report shows a "tarvex before" column: with --before-build DIR, another Release build's
Tarvex (DIR/src/app/tarvex) measured in this same run, side by side, in the figures that run
the headless relay (throughput, latency, rates, idle, stuck, held, startstop); else the
previous full run's results (bench/results-before.json, --before FILE) wherever that run had
the same figure.

--merge adds the figures of this run to the results of the run in --out's folder (its results.json)
and writes that report again, the other figures and the run's header as they were, the chart
left alone: for measuring a new figure without running them all.

Usage: bench/run.py [--build DIR] [--quick] [--only FIGURE,...] [--out FILE] [--before FILE]
                    [--before-build DIR] [--cores LIST] [--merge]
Standard library only. The harness is the package beside this file, bench/tarvexbench/: one
module per figure (fig_*.py, each measuring and writing its section), the processes and their
cores (procs.py), the relays set up with their receivers (harness.py), the report (report.py,
findings.py), the chart (chart.py) and the results file (results.py).
"""

from tarvexbench.cli import run

if __name__ == "__main__":
    run(__doc__)
