"""The results of a run on disk and back, the machine it ran on, and the "tarvex before" figures."""

import datetime
import json
import os
import platform


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return {"cores": os.cpu_count(), "model": model, "memory": f"{mem} MiB",
            "kernel": platform.release(), "load": os.getloadavg()}




def normalize(results):
    """Results of any earlier version of this script in the shape the report takes now."""
    lat = results.get("latency")
    if lat and "rate" in lat:  # one rate only, runs by system
        label = f"{lat['rate']:g}"
        results["latency"] = {"clients": lat["clients"], "labels": [label], "seconds": {label: lat["seconds"]},
                              "runs": {s: {label: runs} for s, runs in lat["runs"].items()}, "errors": {}}
    for fig in ("throughput", "idle", "startstop", "windowed", "window", "latency", "stuck", "serial", "push"):
        if fig in results:
            results[fig].setdefault("errors", {})
    return results




def system_in(value, system):
    """Whether a figure's results hold runs of `system` (keyed by it or by (it, n))."""
    if not isinstance(value, dict):
        return False
    for k, v in value.items():
        if k == system or (isinstance(k, tuple) and k[0] == system) or system_in(v, system):
            return True
    return False


def as_tarvex(value):
    """The results with the runs of "before" filed as Tarvex's (and this build's left out), so the
    report reads the same-run column as it reads an earlier run's results."""
    if not isinstance(value, dict):
        return value
    out = {}
    for k, v in value.items():
        if k == "tarvex" or (isinstance(k, tuple) and k[0] == "tarvex"):
            continue
        if k == "before":
            k = "tarvex"
        elif isinstance(k, tuple) and k[0] == "before":
            k = ("tarvex", *k[1:])
        out[k] = as_tarvex(v)
    return out


class Before:
    """The figures of the "tarvex before" column: another build's Tarvex measured in this same run
    (the system "before", --before-build), or else the previous full run's results file
    (bench/results-before.json, --before)."""

    def __init__(self, path, same_run=None):
        self.path, self.results, self.when, self.same_run = path, {}, None, False
        if same_run and any(system_in(fig, "before") for fig in same_run.values()):
            # Only the figures that ran the other build: the rest have no "before" figures.
            self.results = {name: as_tarvex(fig) for name, fig in same_run.items() if system_in(fig, "before")}
            self.same_run = True
        elif path and os.path.exists(path):
            data, keys_in = load_results(path)
            self.results = normalize(keys_in(data["results"]))
            self.when = data.get("started", "")[:10]

    def source(self):
        """Where the column's figures come from, for the report's first lines."""
        if self.same_run:
            return "another build of Tarvex measured in this same run, side by side (`--before-build`)"
        if self.when:
            return f"the previous full run ({self.when}, `bench/results-before.json`)"
        return "the previous full run"

    def get(self, fig, *keys):
        value = self.results.get(fig)
        for k in keys:
            if not isinstance(value, dict) or k not in value:
                return None
            value = value[k]
        return value



def save_results(path, bench, started, ended, m1):
    """Everything the report needs, so that --report-only can write it again."""

    def keys_out(value):
        if isinstance(value, dict):
            return {("|".join(map(str, k)) if isinstance(k, tuple) else k): keys_out(v) for k, v in value.items()}
        return value

    with open(path, "w") as f:
        json.dump({"results": keys_out(bench.results), "machine_start": bench.machine_start, "machine_end": m1,
                   "started": started.isoformat(), "ended": ended.isoformat(), "quick": bench.quick,
                   "notes": bench.notes, "shared_note": bench.args.shared_note, "versions": bench.versions,
                   "ser2net_options": bench.ser2net_options, "cores": bench.cores,
                   "before_build": bench.args.before_build or ""},
                  f, indent=1)


def load_results(path):
    def keys_in(value):
        if isinstance(value, dict):
            out = {}
            for k, v in value.items():
                if "|" in k:
                    a, b = k.split("|", 1)
                    k = (a, int(b) if b.isdigit() else b)
                out[k] = keys_in(v)
            return out
        return value

    with open(path) as f:
        return json.load(f), keys_in


class SavedRun:
    """A finished run read back from its results file, in the shape write_report takes."""

    def __init__(self, path, args):
        data, keys_in = load_results(path)
        self.results = normalize(keys_in(data["results"]))
        self.machine_start, self.machine_end = data["machine_start"], data["machine_end"]
        self.started = datetime.datetime.fromisoformat(data["started"])
        self.ended = datetime.datetime.fromisoformat(data["ended"])
        self.quick, self.notes = data["quick"], data["notes"]
        self.versions = data.get("versions", {})
        self.ser2net_options = data.get("ser2net_options", [])
        self.cores = data.get("cores", [])  # an older run was not pinned by the harness
        self.before_build = data.get("before_build", "")
        self.args = args
        if not args.shared_note:
            args.shared_note = data.get("shared_note", "")


