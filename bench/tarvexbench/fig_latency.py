"""Record delay p50 / p99 at steady rates to 10 clients, and of a record after silence."""

from .common import LATENCY_LABELS, LATENCY_SYSTEMS
from .tables import failures, header_row, med, ratio

CLIENTS = 10
# Seconds of records left out at the start: side by side, every relay, simulator and receiver
# starts at once, and the first seconds say more about that than about the rate.
WARMUPS = {"0.2": 0, "1": 4, "20": 4, "1000": 1}
SLOW = ("0.2", "1", "20")


def plan(quick):
    """Seconds of records at each rate (records/s as text)."""
    slow, fast = (10, 4) if quick else (60, 10)
    return {"0.2": slow, "1": slow, "20": slow, "1000": fast}


def slow_rates(b, systems, seconds, slack, runs, errors):
    """0.2, 1 and 20 records/s nearly idle the relays, so every system streams them side by side,
    each with its own simulator and receivers."""
    try:
        started = {}
        for system in systems:
            for label in SLOW:
                pbx_args, client_args = b.stamp_arguments(float(label), seconds[label], WARMUPS[label], slack)
                started[(system, label)] = b.attempt(
                    f"latency {system} {label}/s",
                    lambda: b.relay_start(system, CLIENTS, "stamp", pbx_args, client_args, gated=False), stop=False)
        for (system, label), (run, err) in started.items():
            r = None
            if run is not None:
                r, err = b.attempt(f"latency {system} {label}/s",
                                   lambda: b.client_result(run.client, seconds[label] + slack + 30), stop=False)
            b.latency_sample(f"latency {system:7} {label:>4}/s", r, err, runs, errors, system, label)
    finally:
        b.stop_all()


def measure(b):
    seconds = plan(b.quick)
    slack = 20 if b.quick else 60
    systems = b.systems(LATENCY_SYSTEMS)
    runs, errors = {}, {}
    for rep in range(b.repeats()):
        slow_rates(b, systems, seconds, slack, runs, errors)
    for rep in range(b.repeats()):
        for system in systems:  # 1000 records/s: one system at a time
            pbx_args, client_args = b.stamp_arguments(1000, seconds["1000"], WARMUPS["1000"], slack)
            r, err = b.attempt(f"latency {system} 1000/s", lambda: b.relay_run(
                system, CLIENTS, "stamp", pbx_args, client_args, seconds["1000"] + slack + 30, gated=False))
            b.latency_sample(f"latency {system:7} 1000/s", r, err, runs, errors, system, "1000")
    b.results["latency"] = {"clients": CLIENTS, "labels": list(seconds), "seconds": seconds, "warmup": WARMUPS,
                            "runs": runs, "errors": errors}


def medians(lat, system, label):
    """(p50, p99) medians of a system's runs at a rate, None where no run gave one."""
    runs = lat["runs"].get(system, {}).get(label, [])
    return med([r[0] if r else None for r in runs]), med([r[1] if r else None for r in runs])


def best_reference(lat, label):
    """The lower p50 of the two broadcasters at a rate: (system, p50) or (None, None)."""
    found = [(medians(lat, s, label)[0], s) for s in ("batch", "limit") if lat["runs"].get(s, {}).get(label)]
    found = [f for f in found if f[0] is not None]
    return (min(found)[1], min(found)[0]) if found else (None, None)


def median_table(L, lat, systems, before):
    L += header_row("records: p50 / p99 ms", systems=systems, extra=("tarvex p50 / the limit's",))
    for label in lat["labels"]:
        cells = []
        for s in systems:
            p50, p99 = medians(lat, s, label)
            cells.append("—" if not lat["runs"].get(s, {}).get(label) else
                         "failed" if p50 is None else f"{p50:.2f} / {p99:.2f}")
        b = before.get("latency", "runs", "tarvex", label)
        bc = f"{med([r[0] for r in b]):.2f} / {med([r[1] for r in b]):.2f}" if b else "—"
        _, ref = best_reference(lat, label)
        L.append(f"| {LATENCY_LABELS.get(label, label + '/s')} | {bc} | " + " | ".join(cells)
                 + f" | {ratio(medians(lat, 'tarvex', label)[0], ref)} |")
    L.append("")


def runs_table(L, lat, systems):
    L.append("Each run (p50 / p99 / max ms):\n")
    L += header_row("records", before=False, systems=systems)
    for label in lat["labels"]:
        cells = [", ".join("failed" if r is None else f"{r[0]:.2f} / {r[1]:.2f} / {r[2]:.1f}"
                           for r in lat["runs"].get(s, {}).get(label, [])) or "—" for s in systems]
        L.append(f"| {LATENCY_LABELS.get(label, label + '/s')} | " + " | ".join(cells) + " |")
    L.append("")


def report(L, res, before, repeats):
    lat = res["latency"]
    systems = [s for s in LATENCY_SYSTEMS if s in lat["runs"]]
    L.append("## Record latency\n")
    L.append(f"`tarvex-pbxsim --stamp` to {lat['clients']} clients; the delay from the simulator's send "
             "to each client's receipt (same steady clock), over every record each client got. At 0.2 "
             "records/s every record comes after 5 s of silence. The slower rates ran for all systems side "
             "by side (each with its own simulator and receivers), 1000 records/s one system at a time. "
             "The last column divides Tarvex's p50 by the lower of the two broadcasters' (the batching and "
             "the one-thread limit). Cells: p50 / p99 in ms. Length of each run, and the records left out at "
             "its start:\n")
    for k, v in lat["seconds"].items():
        w = lat.get("warmup", {}).get(k, 1)
        L.append(f"- {LATENCY_LABELS.get(k, k + '/s')}: {v} s, "
                 + (f"the first {w} s left out" if w else "the first record left out"))
    L.append("")
    median_table(L, lat, systems, before)
    if repeats > 1:
        runs_table(L, lat, systems)
    failures(L, lat.get("errors", {}), lambda k: f"{k[0]} {LATENCY_LABELS.get(k[1], k[1])}")
