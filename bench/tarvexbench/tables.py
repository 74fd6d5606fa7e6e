"""The pieces every figure's table is made of: medians, cells, header rows, failure lines."""

import datetime
import statistics

from .common import LABELS, SYSTEMS


def med(values):
    """The median of the runs that gave a figure; None when none did."""
    valid = [v for v in values if v is not None]
    return statistics.median(valid) if valid else None


def fmt(value, pattern="{:.1f}"):
    return "—" if value is None else pattern.format(value)


def fmt_runs(values, pattern="{:.1f}"):
    """The median, and with more than one run the runs themselves in brackets."""
    if not values:
        return "—"
    m = med(values)
    head = "failed" if m is None else pattern.format(m)
    if len(values) == 1:
        return head
    return head + " (" + ", ".join("failed" if v is None else pattern.format(v) for v in values) + ")"


def ratio(a, b, pattern="{:.2f}"):
    return "—" if a is None or not b else pattern.format(a / b)



def stuck_rate(runs):
    """The readers' MB/s over the runs of one case; 0 when the median run stalled."""
    values = [(r["mbps"] if r["mbps"] is not None else 0.0) if r else None for r in runs]
    return med(values)




def failures(L, errors, describe):
    """Lists the reasons of the failed runs of a figure under its table."""
    lines = []
    for key, texts in errors.items():
        if isinstance(texts, dict):
            for sub, t in texts.items():
                lines.append(f"{describe((key, sub))}: " + "; ".join(t))
        else:
            lines.append(f"{describe(key)}: " + "; ".join(texts))
    if lines:
        L.append("Failed runs: " + " — ".join(lines) + "\n")


def clients(n):
    return f"{n} client" + ("" if n == 1 else "s")


def header_row(first, before=True, extra=(), systems=SYSTEMS):
    cols = [first] + (["tarvex before"] if before else []) + [LABELS[s] for s in systems] + list(extra)
    return ["| " + " | ".join(cols) + " |", "|---|" + "---:|" * (len(cols) - 1)]


def measured_text(fig):
    """When an input figure was measured, and the load then (they may be merged into an older run)."""
    when = datetime.datetime.fromisoformat(fig["measured"]) if fig.get("measured") else None
    load = fig.get("load")
    return ((f"{when:%Y-%m-%d %H:%M} UTC" if when else "in this run")
            + (" (load average %.2f %.2f %.2f at the end)" % tuple(load) if load else ""))


def input_latency_table(L, fig, systems, labels, row_name):
    """p50 / p99 medians by row (fig["labels"]) and system, then every run's p50 / p99 / max."""
    L.append("| | " + " | ".join(labels[s] for s in systems) + " |")
    L.append("|---|" + "---:|" * len(systems))
    for label in fig["labels"]:
        cells = []
        for s in systems:
            runs = fig["runs"].get(s, {}).get(label, [])
            p50, p99 = med([r[0] if r else None for r in runs]), med([r[1] if r else None for r in runs])
            cells.append("—" if not runs else ("failed" if p50 is None else f"{p50:.2f} / {p99:.2f}"))
        L.append(f"| {row_name(label)} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("| each run | " + " | ".join(labels[s] for s in systems) + " |")
    L.append("|---|" + "---:|" * len(systems))
    for label in fig["labels"]:
        cells = [", ".join("failed" if r is None else f"{r[0]:.2f} / {r[1]:.2f} / {r[2]:.1f}"
                           for r in fig["runs"].get(s, {}).get(label, [])) or "—" for s in systems]
        L.append(f"| {row_name(label)} | " + " | ".join(cells) + " |")
    L.append("")


