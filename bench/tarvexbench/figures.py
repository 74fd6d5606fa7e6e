"""Every figure's module, in the report's order: each has measure(bench) and report(L, results,
before, repeats)."""

from . import (fig_catchup, fig_held, fig_idle, fig_latency, fig_push, fig_rates, fig_serial, fig_startstop,
               fig_stuck, fig_throughput, fig_tls, fig_window, fig_windowed)
from .common import FIGURES

FIGURE_MODULES = {name: globals()["fig_" + name] for name in FIGURES}
