"""The relay's CPU time per record at steady rates from 1,000 to 100,000 records/s, to 10 clients."""

from .common import LABELS, RATES_SYSTEMS
from .tables import failures, fmt, fmt_runs, header_row, med, ratio

CLIENTS = 10
RATES = (1000, 10000, 100000)


def seconds_at(quick, rate):
    """Run length at a rate: long enough for a steady state and for a CPU time of many clock ticks
    (10 ms each)."""
    if quick:
        return 2
    return {1000: 15, 10000: 6}.get(rate, 3)


def one_run(b, system, rate, seconds):
    """(CPU microseconds per record, p50 ms) of one run, or (None, None) and the failure."""
    pbx_args, client_args = b.stamp_arguments(rate, seconds, 1, 60)
    records = int(seconds * rate)
    r, err = b.attempt(f"rates {system} {rate}/s", lambda: b.relay_run(
        system, CLIENTS, "stamp", pbx_args, client_args, seconds + 90, gated=False))
    samples = {}
    b.latency_sample(f"rates   {system:7} {rate:>6}/s", r, err, samples, {}, system, rate)
    value = samples[system][rate][0]
    if value is None or r.get("relay_cpu") is None:
        return None, None, err or "no result"
    per_record = r["relay_cpu"] / records * 1e6
    return per_record, value[0], None


def measure(b):
    cpu, p50, errors = {}, {}, {}
    for rep in range(b.repeats()):
        for rate in RATES:
            for system in b.systems(RATES_SYSTEMS):
                us, lat, err = one_run(b, system, rate, seconds_at(b.quick, rate))
                cpu.setdefault((system, rate), []).append(us)
                p50.setdefault((system, rate), []).append(lat)
                if err:
                    errors.setdefault((system, rate), []).append(err)
    b.results["rates"] = {"clients": CLIENTS, "rates": list(RATES),
                          "seconds": [seconds_at(b.quick, r) for r in RATES], "cpu_us": cpu, "p50_ms": p50,
                          "errors": errors}


def reference(fig, rate):
    """The lower CPU per record of the two broadcasters at a rate: (system, µs) or (None, None)."""
    found = [(med(fig["cpu_us"].get((s, rate), [])), s) for s in ("batch", "limit")]
    found = [f for f in found if f[0] is not None]
    return (min(found)[1], min(found)[0]) if found else (None, None)


def report(L, res, before, repeats):
    fig = res["rates"]
    systems = [s for s in RATES_SYSTEMS if any((s, r) in fig["cpu_us"] for r in fig["rates"])]
    L.append("## CPU per record at steady rates\n")
    L.append(f"`tarvex-pbxsim --stamp` sends 80-byte records at a steady rate, one `send` each, to "
             f"{fig['clients']} clients, one system at a time ("
             + ", ".join(f"{r} records/s for {s} s" for r, s in zip(fig["rates"], fig["seconds"]))
             + "). The relay's CPU time (user + system, every thread, in clock ticks of 10 ms) from the "
             "moment every client is in to the last record's receipt, divided by the records: what one record costs the relay when records come one by "
             "one, as from an exchange, rather than in a burst. Cells: microseconds per record, the median "
             "of the runs and the runs in brackets. The last columns divide Tarvex's by the lower of the two "
             "broadcasters' (the batching and the one-thread limit), and give the p50 delay of the same "
             "runs.\n")
    L += header_row("records/s: CPU µs per record", systems=systems,
                    extra=("tarvex / the limit's", "the limit is", "p50 ms: " + ", ".join(LABELS[s] for s in systems)))
    for rate in fig["rates"]:
        b = before.get("rates", "cpu_us", ("tarvex", rate))
        ref, ref_us = reference(fig, rate)
        p50 = " / ".join(f"{med(fig['p50_ms'].get((s, rate), [])):.2f}"
                         if med(fig["p50_ms"].get((s, rate), [])) is not None else "—" for s in systems)
        L.append(f"| {rate} | {fmt(med(b), '{:.2f}') if b else '—'} | "
                 + " | ".join(fmt_runs(fig["cpu_us"].get((s, rate), []), "{:.2f}") for s in systems)
                 + f" | {ratio(med(fig['cpu_us'].get(('tarvex', rate), [])), ref_us)}"
                 f" | {LABELS[ref] if ref else '—'} | {p50} |")
    L.append("")
    failures(L, fig.get("errors", {}), lambda k: f"{k[0]} at {k[1]} records/s")
