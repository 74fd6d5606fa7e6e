"""RESULTS.md: the run's header, then each figure's section as its module writes it from the
results, then the findings, whose every figure is read from those same results."""

import os

from . import findings
from .common import HERE, SER2NET_BUFSIZE, SER2NET_MAX_CONNECTIONS
from .figures import FIGURE_MODULES
from .results import Before, machine


def intro(bench, before, repeats):
    return ("Written by `make bench` (`bench/run.py`); do not edit by hand, run it again. "
            + (f"Every figure is the median of {repeats} runs; the runs themselves follow in brackets. "
               if repeats > 1 else "Every figure is from one run (quick mode). ")
            + "\"failed\" marks a run that missed its deadline, stalled or delivered wrong bytes; the "
            f"reasons follow the table. \"tarvex before\" is the median of the same figure from {before.source()}"
            ", where it was measured; \"—\" where it was not.\n")


def machine_lines(bench, started, ended, m1):
    m0 = bench.machine_start
    versions = getattr(bench, "versions", {}) or {}

    def version(tool):
        v = versions.get(tool, "unknown")
        return "" if v == "unknown" else " " + v

    cores = getattr(bench, "cores", [])
    L = ["## Machine and run\n",
         f"- {m0['cores']} cores, {m0['model']}, {m0['memory']}, Linux {m0['kernel']}",
         f"- run from {started:%Y-%m-%d %H:%M} to {ended:%H:%M} UTC"
         + (" (quick mode: smaller sizes, shorter windows, one run each)" if bench.quick else ""),
         "- load average (1, 5, 15 min) at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f"
         % (*m0["load"], *m1["load"]),
         (f"- every measured process (relays, references, peers, simulator, receivers, X server, and the "
          f"driver's own PBX senders) pinned to cores {','.join(map(str, cores))} (`taskset --cpu-list`, "
          "`--cores`), as on a small two-core server; the other cores are not used by the run, but the machine "
          "may be busy on them" if cores else "- not pinned to cores by the harness")]
    if bench.args.shared_note:
        L.append(f"- {bench.args.shared_note}")
    before_build = getattr(bench, "before_build", None) or getattr(bench.args, "before_build", "")
    L += [f"- Tarvex{version('tarvex')}: Release build, `--headless` unless said otherwise, raw log off, one process"
          + (f"; \"tarvex before\"{version('before')}: the Release build in `{before_build}`, run beside it"
             if before_build else ""),
          f"- ncat{version('ncat')}: `ncat --broker`; the sender is one more broker client, `socat -u` from the "
          "simulator",
          f"- ser2net{version('ser2net')}: `ser2net -n -d -c FILE`, one connection with accepter "
          f"`tcp,127.0.0.1,<port>` and connector `tcp,127.0.0.1,<simulator>`, `max-connections` "
          f"{SER2NET_MAX_CONNECTIONS} (the clients tried plus 100 in the clients-held figure), "
          f"`dev-to-net-bufsize` and `net-to-dev-bufsize` {SER2NET_BUFSIZE}, "
          + "".join(f"`{o}`, " for o in getattr(bench, "ser2net_options", []))
          + "the rest its defaults (`chardelay` is on unless said otherwise: after a read it waits "
          "briefly for more bytes before it sends, which batches its writes and delays each record). "
          "Like Tarvex it connects to the PBX when the first client comes",
          f"- socat{version('socat')}: `socat TCP-LISTEN:...,fork TCP:<simulator>`, one copy process and one "
          "simulator connection per client",
          "- PBX side: `tarvex-pbxsim`; receivers: `tarvex-benchclient` (one epoll thread, every byte "
          "verified against the burst pattern)",
          "- Each receiver gets the stream from its first byte: for Tarvex, ser2net and the references the "
          "simulator is silent after the relay's connection until every receiver is in, for ncat the sender "
          "starts then\n"]
    return L


def write_report(bench, started, ended, path, chart_ok, m1=None, before=None):
    res = bench.results
    m1 = m1 or machine()
    before = before or Before(None)
    repeats = getattr(bench.args, "repeats", 0) or (1 if bench.quick else 3)
    L = ["# Tarvex benchmarks\n", intro(bench, before, repeats)]
    L += machine_lines(bench, started, ended, m1)
    if chart_ok:
        L.append("![Benchmark chart](chart.png)\n")
    findings.write(L, res, before)
    for name, module in FIGURE_MODULES.items():
        if name in res:
            module.report(L, res, before, repeats)
    for note in bench.notes:
        L.append(f"- {note}")
    analysis = os.path.join(HERE, "analysis.md")
    if os.path.exists(analysis):
        with open(analysis) as f:
            L.append(f.read())
    with open(path, "w") as f:
        f.write("\n".join(L).rstrip() + "\n")
