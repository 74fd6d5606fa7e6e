"""The report's chart: one gnuplot panel per figure that has one, drawn to a PNG."""

import os
import shutil
import subprocess

from .common import LABELS, LATENCY_SYSTEMS, SYSTEMS, log
from .results import Before
from .tables import med, stuck_rate


def has_values(rows):
    return any(v is not None for _, values in rows for v in values)


def plot_data(work, name, header, rows):
    """A gnuplot data file: one row per x label, "?" for a missing value."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("# " + " ".join(header) + "\n")
        for label, values in rows:
            f.write(f'"{label}" ' + " ".join("?" if v is None else f"{v:.4f}" for v in values) + "\n")
    return path


# One colour per series in every panel.
COLOURS = {"tarvex before": "#b0b0b0", "tarvex": "#9400d3", "ncat --broker": "#009e73", "ser2net": "#56b4e9",
           "socat one-to-one": "#e69f00", "no stuck client": "#9400d3", "one stuck client (0: stalled)": "#e51e10",
           "stop ms": "#9400d3", "batching limit (two threads)": "#404040", "limit (one thread)": "#808080",
           "direct (no relay)": "#f0e442"}


def plot_columns(path, titles):
    return "plot " + ", ".join(
        (f"'{path}' using {i + 2}:xtic(1)" if i == 0 else f"'' using {i + 2}") + f" title '{t}'"
        + (f" lc rgb '{COLOURS[t]}'" if t in COLOURS else "")
        for i, t in enumerate(titles))


def log_panel(title, xlabel, data, titles):
    return f"""
set title "{title}"
set logscale y
set xlabel "{xlabel}"
{plot_columns(data, titles)}
unset logscale y
"""


def linear_panel(title, xlabel, data, titles):
    return f"""
set title "{title}"
set xlabel "{xlabel}"
{plot_columns(data, titles)}
"""


class Panels:
    """The panels of one chart; `before` gives the "tarvex before" series where it has the figure."""

    def __init__(self, results, work, before):
        self.results, self.work, self.before = results, work, before
        self.titles = [LABELS[s] for s in SYSTEMS]
        self.panels = []

    def with_before(self, rows, value, titles=None):
        """Puts the earlier Tarvex figure first in each row, when there is one."""
        titles = titles or self.titles
        old = [value(label) for label, _ in rows]
        if all(v is None for v in old):
            return rows, titles
        return [(label, [v, *values]) for (label, values), v in zip(rows, old)], ["tarvex before", *titles]

    def throughput(self, thr):
        systems = [s for s in ("tarvex", "batch", "limit", "ncat", "ser2net", "socat")
                   if any((s, n) in thr["rates"] for n in thr["counts"])]
        titles = [LABELS[s] for s in systems]
        rows, t = self.with_before(
            [(n, [med(thr["rates"].get((s, n), [])) for s in systems]) for n in thr["counts"]],
            lambda n: med(self.before.get("throughput", "rates", ("tarvex", n)) or []), titles)
        d = plot_data(self.work, "throughput.dat", ["clients", *t], rows)
        self.panels.append((log_panel("Throughput per client, MB/s, log scale", "clients", d, t), rows))
        if thr.get("cpu_per_gb"):
            rows = [(n, [med(thr["cpu_per_gb"].get((s, n), [])) for s in systems]) for n in thr["counts"]]
            d = plot_data(self.work, "cpu.dat", ["clients", *systems], rows)
            self.panels.append((log_panel("Relay CPU seconds per GB delivered, log scale", "clients", d, titles), rows))

    def latency(self, lat):
        systems = [s for s in LATENCY_SYSTEMS if s in lat["runs"]]
        rows = [(label, [med([r[1] if r else None for r in lat["runs"].get(s, {}).get(label, [])])
                         for s in systems]) for label in lat["labels"]]
        rows, t = self.with_before(rows, lambda label: med(
            [r[1] for r in self.before.get("latency", "runs", "tarvex", label) or []]),
            [LABELS[s] for s in systems])
        rows = [("5 s silence" if label == "0.2" else f"{label}/s", values) for label, values in rows]
        d = plot_data(self.work, "latency.dat", ["rate", *t], rows)
        self.panels.append((log_panel(f"Record delay p99 to {lat['clients']} clients, ms, log scale", "records", d, t),
                            rows))

    def idle(self, idle):
        rows, t = self.with_before(
            [(n, [med([r[0] if r else None for r in idle["runs"].get((s, n), [])]) for s in SYSTEMS])
             for n in idle["counts"]],
            lambda n: med([r[0] for r in self.before.get("idle", "runs", ("tarvex", n)) or []]))
        d = plot_data(self.work, "idle.dat", ["clients", *t], rows)
        self.panels.append((linear_panel("Idle CPU time, s per minute", "idle clients", d, t), rows))

    def stuck(self, st):
        rows = [(LABELS[s], [stuck_rate(st["runs"][s].get("without", [])), stuck_rate(st["runs"][s].get("with", []))])
                for s in SYSTEMS if st["runs"].get(s)]
        d = plot_data(self.work, "stuck.dat", ["system", "without", "with"], rows)
        self.panels.append((linear_panel(f"Readers' MB/s ({st['readers']} readers), without and with one stuck client",
                                         "", d, ["no stuck client", "one stuck client (0: stalled)"]), rows))

    def startstop(self, ss):
        rows = [(LABELS[s], [med([r[1] * 1000 if r else None for r in ss["runs"].get(s, [])])])
                for s in SYSTEMS if s in ss["runs"]]
        old = med([r[1] * 1000 for r in self.before.get("startstop", "runs", "tarvex") or []])
        if old is not None:
            rows.insert(0, ("tarvex before", [old]))
        d = plot_data(self.work, "stop.dat", ["system", "stop"], rows)
        self.panels.append((linear_panel(f"Stop time with {ss['clients']} clients (SIGTERM to exit), ms", "", d,
                                         ["stop ms"]), rows))

    def all(self):
        for fig in ("throughput", "latency", "idle", "stuck", "startstop"):
            if fig in self.results:
                getattr(self, fig)(self.results[fig])
        return [panel for panel, rows in self.panels if has_values(rows)]


def gnuplot_script(path, panels):
    cols = 2 if len(panels) > 1 else 1
    rows = (len(panels) + cols - 1) // cols
    return f"""
set terminal pngcairo size {640 * cols},{400 * rows} font ",10"
set output '{path}'
set datafile missing "?"
set multiplot layout {rows},{cols}
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right font ",8"
set yrange [*:*]
""" + "".join(panels) + "unset multiplot\n"


def write_chart(results, path, work, before=None):
    """Draws the chart; False when gnuplot is missing or fails, or no figure has a panel."""
    if not shutil.which("gnuplot"):
        return False
    panels = Panels(results, work, before or Before(None)).all()
    if not panels:
        return False
    script = gnuplot_script(path, panels)
    sp = os.path.join(work, "chart.gp")
    for terminal in ("pngcairo", "png"):  # pngcairo may be absent (older builds only have png)
        with open(sp, "w") as f:
            f.write(script.replace("pngcairo", terminal))
        r = subprocess.run(["gnuplot", sp], capture_output=True, text=True)
        if r.returncode == 0:
            return True
    log("gnuplot failed: " + r.stderr.strip())
    return False
