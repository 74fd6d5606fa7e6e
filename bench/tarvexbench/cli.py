"""The command line: which figures to measure, where, and what to write."""

import argparse
import datetime
import os
import resource
import shutil
import signal
import sys
import tempfile

from .chart import write_chart
from .common import FIGURES, HERE, ROOT, BenchError, log
from .figures import FIGURE_MODULES
from .harness import Bench
from .procs import default_cores, parse_cores
from .report import write_report
from .results import Before, SavedRun, machine, save_results


def parse_args(doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--quick", action="store_true", help="small sizes and short windows, for trying the harness")
    ap.add_argument("--only", default="", help="comma-separated figures: " + ",".join(FIGURES))
    ap.add_argument("--systems", default="", help="comma-separated systems to run (default: all of each figure)")
    ap.add_argument("--repeats", type=int, default=0, help="runs of each figure (default 3; 1 with --quick)")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--chart", default=None, help="chart PNG (default: chart.png beside --out)")
    ap.add_argument("--before", default=os.path.join(HERE, "results-before.json"),
                    help="results of the previous full run, for the \"tarvex before\" column")
    ap.add_argument("--before-build", default="", metavar="DIR",
                    help="another Release build folder whose src/app/tarvex runs as \"tarvex before\" beside this "
                         "build's in this same run (the column then comes from it, not from --before)")
    ap.add_argument("--cores", default=os.environ.get("BENCH_CORES", ""),
                    help="the cores every measured process is pinned to, e.g. 12,13 (default: the last two)")
    ap.add_argument("--shared-note", default=os.environ.get("BENCH_NOTE", ""),
                    help="a line about the machine's other load, written into the report")
    ap.add_argument("--ser2net-option", action="append", default=[], metavar="'NAME: VALUE'",
                    help="one more line for ser2net's options block, e.g. 'chardelay: false' (repeatable)")
    ap.add_argument("--shot", default="", help="save a screenshot of the windowed run's screen here")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report and chart again from the results file of the last run")
    ap.add_argument("--merge", action="store_true",
                    help="add this run's figures to the results file in --out's folder and write that "
                         "report again (its other figures and header kept, the chart left alone)")
    args = ap.parse_args()
    args.cores_list = parse_cores(args.cores) if args.cores else default_cores()
    return args


def report_only(args, saved, chart):
    run = SavedRun(saved, args)
    work = tempfile.mkdtemp(prefix="tarvex-bench.")
    before = Before(args.before, run.results)
    chart_ok = write_chart(run.results, chart, work, before)
    shutil.rmtree(work, ignore_errors=True)
    write_report(run, run.started, run.ended, args.out, chart_ok, run.machine_end, before)
    log(f"wrote {args.out}" + (f" and {chart}" if chart_ok else ""))


def raise_open_files(figures):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 4200 and ("held" in figures or "idle" in figures):
        log(f"open files limited to {want}: the clients-held and idle figures may stop early")


def measure(args, figures):
    """Runs the figures; returns the Bench with their results and the run's start and end."""
    bench = Bench(args)
    bench.machine_start = machine()
    started = datetime.datetime.now(datetime.timezone.utc)
    log(f"machine: {bench.machine_start}; cores {','.join(map(str, bench.cores))}; work folder {bench.work}")
    try:
        for f in figures:
            log(f"--- {f}")
            FIGURE_MODULES[f].measure(bench)
    except BaseException:
        bench.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
        raise
    bench.stop_all()
    return bench, started, datetime.datetime.now(datetime.timezone.utc)


def merge(args, bench, saved, chart, figures):
    """Adds this run's figures to the saved run's and writes its report again."""
    run = SavedRun(saved, args)
    run.results.update(bench.results)
    save_results(saved, run, run.started, run.ended, run.machine_end)
    write_report(run, run.started, run.ended, args.out, os.path.exists(chart), run.machine_end,
                 Before(args.before, run.results))
    log(f"merged {', '.join(figures)} into {saved} and wrote {args.out}")


def main(doc):
    args = parse_args(doc)
    out_dir = os.path.dirname(os.path.abspath(args.out))
    saved = os.path.join(out_dir, "results.json")
    chart = args.chart or os.path.join(out_dir, "chart.png")
    if args.report_only:
        return report_only(args, saved, chart)
    figures = [f for f in args.only.split(",") if f] or list(FIGURES)
    for f in figures:
        if f not in FIGURES:
            sys.exit(f"unknown figure {f}; known: {', '.join(FIGURES)}")
    raise_open_files(figures)
    bench, started, ended = measure(args, figures)
    os.makedirs(out_dir, exist_ok=True)
    try:
        if args.merge and os.path.exists(saved):
            return merge(args, bench, saved, chart, figures)
        save_results(saved, bench, started, ended, machine())
        before = Before(args.before, bench.results)
        chart_ok = write_chart(bench.results, chart, bench.work, before)
        write_report(bench, started, ended, args.out, chart_ok, machine(), before)
        log(f"wrote {args.out}" + (f" and {chart}" if chart_ok else ""))
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


def run(doc):
    # A SIGTERM ends the run as an error does: every process it started is stopped first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped by SIGTERM"))
    try:
        main(doc)
    except BenchError as e:
        sys.exit(f"bench: {e}")
