"""The report's findings: a few sentences whose every figure is read from the results the tables
show, so that the text cannot say other than the tables."""

from . import fig_latency, fig_rates, fig_throughput, fig_tls
from .common import LABELS, LATENCY_LABELS, PUSH_LABELS, PUSH_SYSTEMS, SERIAL_LABELS, SERIAL_SYSTEMS
from .tables import clients, med, stuck_rate

BEHIND_RATE = 0.9  # below this share of the fastest reference's rate, Tarvex is behind
BEHIND_COST = 1.2  # above this multiple of the reference's CPU or delay, Tarvex is behind


def throughput_lines(thr, behind):
    out = []
    for n in thr["counts"]:
        tv = med(thr["rates"].get(("tarvex", n), []))
        ref, ref_rate = fig_throughput.strongest(thr, n)
        if tv is None or ref is None:
            continue
        cpu = med(thr["cpu_per_gb"].get(("tarvex", n), []))
        batch_cpu = med(thr["cpu_per_gb"].get(("batch", n), []))
        cost = f", at {cpu / batch_cpu:.2f} times the batching limit's CPU per GB" if cpu and batch_cpu else ""
        text = (f"{n} client{'s' if n > 1 else ''}: {tv:.0f} MB/s per client, {tv / ref_rate:.2f} times the "
                f"{LABELS[ref]}'s {ref_rate:.0f}{cost}")
        out.append(text)
        if tv / ref_rate < BEHIND_RATE or (cpu and batch_cpu and cpu / batch_cpu > BEHIND_COST):
            behind.append("throughput with " + text)
    return ["- **Throughput.** " + "; ".join(out) + "."] if out else []


def latency_lines(lat, behind):
    out = []
    for label in lat["labels"]:
        p50, p99 = fig_latency.medians(lat, "tarvex", label)
        ref, ref_p50 = fig_latency.best_reference(lat, label)
        if p50 is None:
            continue
        text = f"{LATENCY_LABELS.get(label, label)}: p50 {p50:.2f} ms, p99 {p99:.2f} ms"
        if ref_p50:
            text += f", {p50 / ref_p50:.2f} times the {LABELS[ref]}'s p50 of {ref_p50:.2f} ms"
            if p50 / ref_p50 > BEHIND_COST:
                behind.append("record delay at " + text)
        out.append(text)
    return ["- **Record delay to ten clients.** " + "; ".join(out) + "."] if out else []


def rates_lines(fig, behind):
    out = []
    for rate in fig["rates"]:
        us = med(fig["cpu_us"].get(("tarvex", rate), []))
        ref, ref_us = fig_rates.reference(fig, rate)
        if us is None:
            continue
        text = f"{rate} records/s: {us:.2f} µs"
        if ref_us:
            text += f", {us / ref_us:.2f} times the {LABELS[ref]}'s {ref_us:.2f}"
            if us / ref_us > BEHIND_COST:
                behind.append("CPU per record at " + text)
        out.append(text)
    return ["- **CPU per record.** " + "; ".join(out) + "."] if out else []


def stuck_lines(st):
    runs = st["runs"].get("tarvex")
    if not runs:
        return []
    without, with_ = stuck_rate(runs.get("without", [])), stuck_rate(runs.get("with", []))
    dropped = sum(1 for r in runs.get("with", []) if r and r["dropped"])
    if not without or with_ is None:
        return []
    return [f"- **A stuck client.** The nine readers kept {with_ / without:.2f} of their rate ({with_:.0f} against "
            f"{without:.0f} MB/s per reader); the stuck client was dropped in {dropped} of "
            f"{len(runs.get('with', []))} runs."]


def input_lines(fig, systems, labels, title, unit):
    cells = []
    for label in fig["labels"]:
        for s in systems:
            p50 = med([r[0] if r else None for r in fig["runs"].get(s, {}).get(label, [])])
            if p50 is not None:
                cells.append(f"{labels[s]} at {label} {unit}: {p50:.2f} ms")
    return [f"- **{title} (p50).** " + "; ".join(cells) + "."] if cells else []


def ratio_text(now, then):
    return f"{now / then:.2f}" if now is not None and then else "—"


def before_lines(res, before):
    """This build against the other build of the same run, figure by figure (1.00: the same)."""
    if not before.same_run:
        return []
    parts = []
    if "throughput" in res:
        thr, cells = res["throughput"], []
        for n in thr["counts"]:
            now = med(thr["rates"].get(("tarvex", n), []))
            then = med(before.get("throughput", "rates", ("tarvex", n)) or [])
            cells.append(f"{clients(n)} {ratio_text(now, then)}")
        parts.append("throughput " + ", ".join(cells))
    if "latency" in res:
        lat, cells = res["latency"], []
        for label in lat["labels"]:
            now = fig_latency.medians(lat, "tarvex", label)[0]
            then = med([r[0] for r in before.get("latency", "runs", "tarvex", label) or [] if r])
            cells.append(f"{LATENCY_LABELS.get(label, label)} {ratio_text(now, then)}")
        parts.append("record delay p50 " + ", ".join(cells))
    if "rates" in res:
        fig, cells = res["rates"], []
        for rate in fig["rates"]:
            now = med(fig["cpu_us"].get(("tarvex", rate), []))
            then = med(before.get("rates", "cpu_us", ("tarvex", rate)) or [])
            cells.append(f"{rate} records/s {ratio_text(now, then)}")
        parts.append("CPU per record " + ", ".join(cells))
    if not parts:
        return []
    return ["- **This build against the other build, in the same run** (this one's figure divided by the "
            "other's; the spread of a figure's own runs, in its table, is the noise to read them against): "
            + "; ".join(parts) + "."]


def write(L, res, before):
    behind = []
    lines = []
    if "throughput" in res:
        lines += throughput_lines(res["throughput"], behind)
    if "latency" in res:
        lines += latency_lines(res["latency"], behind)
    if "rates" in res:
        lines += rates_lines(res["rates"], behind)
    if "stuck" in res:
        lines += stuck_lines(res["stuck"])
    if "push" in res:
        lines += input_lines(res["push"], PUSH_SYSTEMS, PUSH_LABELS, "An exchange that pushes, and the dial-out input",
                             "records/s")
    if "serial" in res:
        lines += input_lines(res["serial"], SERIAL_SYSTEMS, SERIAL_LABELS, "A serial line", "baud")
    if "tls" in res:
        lines += fig_tls.finding_lines(res["tls"], behind)
    lines += before_lines(res, before)
    if not lines:
        return
    L.append("## Findings\n")
    L.append("Read from the tables below (medians); the references are described with the throughput figure.\n")
    L += lines
    L.append("")
    if behind:
        L.append(f"Where Tarvex is behind a fair reference (below {BEHIND_RATE} times its rate, or above "
                 f"{BEHIND_COST} times its CPU or delay):\n")
        L += [f"- {b}" for b in behind]
        L.append("")
