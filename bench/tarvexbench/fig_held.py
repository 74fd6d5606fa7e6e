"""The most clients that each receive a whole burst."""

from .common import HELD_SYSTEMS, LABELS, SYSTEMS, log
from .harness import failure_text
from .tables import header_row


def measure(b):
    size = 1_000_000 if b.quick else 10_000_000
    top = 400 if b.quick else 2000
    step = 50
    timeout = 60 if b.quick else 240
    out = {}
    for system in b.systems(HELD_SYSTEMS):
        attempts = []

        def passes(n):
            for rep in range(b.repeats()):
                r, err = b.attempt(f"held {system} {n} clients", lambda: b.relay_run(
                    system, n, "burst", ["--burst", str(size)],
                    ["--bytes", str(size), "--timeout", str(timeout), "--stall", "20"], timeout + 60))
                ok = r is not None and r.get("ok") == "1"
                attempts.append((n, ok))
                log(f"held {system:7} {n:4} clients, repeat {rep + 1}: "
                    + ("all bytes" if ok else f"failed ({err or failure_text(r)})"))
                if not ok:
                    return False
            return True

        # The most clients (a multiple of `step`, up to `top`) at which every run in a row
        # delivers the whole burst to every client.
        if passes(top):
            best = top
        else:
            lo, hi = 0, top // step
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if passes(mid * step):
                    lo = mid
                else:
                    hi = mid
            best = lo * step
        out[system] = {"best": best, "attempts": attempts}
    b.results["held"] = {"size": size, "top": top, "step": step, "runs": out}


def report(L, res, before, repeats):
    held = res["held"]
    L.append("## Clients held\n")
    L.append(f"The most clients (a multiple of {held['step']}, at most {held['top']}) at which every run in "
             f"a row delivers every byte of a {held['size'] / 1e6:.0f} MB burst to every client, none lost. "
             "The one-to-one copy is left out: it has no fan-out of its own (one process and one simulator "
             "connection per client).\n")
    L += header_row("")
    b = before.get("held", "runs", "tarvex", "best")
    L.append(f"| clients held | {b if b is not None else '—'} | "
             + " | ".join(str(held["runs"][s]["best"]) if s in held["runs"] else "—" for s in SYSTEMS) + " |")
    L.append("")
    for s in SYSTEMS:
        if s in held["runs"]:
            att = ", ".join(f"{n}: {'yes' if ok else 'no'}" for n, ok in held["runs"][s]["attempts"])
            L.append(f"- {LABELS[s]} attempts (clients: passed): {att}")
    L.append("")
