"""The windowed program under a private X server, with its "Call log" page in front."""

import os
import random
import shutil
import signal
import subprocess
import threading
import time

from .common import BenchError, deadline_wait, listening, free_port, log
from .procs import Proc, pinned


class XWindow:
    """Starts the windowed Tarvex for the Bench it is mixed into (which gives start, procs, work,
    cores, tarvex_config and args)."""


    def start_windowed(self, pbx_port, clients_extra=""):
        # Other programs on the machine may start X servers too: a display lost in a race is
        # tried again on a fresh server.
        for attempt in range(5):
            try:
                return self._start_windowed(pbx_port, clients_extra)
            except BenchError as e:
                log(f"windowed start failed ({str(e).splitlines()[0]}); trying again")
                for p in [p for p in self.procs if p.name in ("Xvfb", "tarvex-windowed")]:
                    p.stop(signal.SIGKILL)
                    self.procs.remove(p)
                time.sleep(1 + 2 * attempt)
        raise BenchError("the windowed Tarvex did not start")

    def _start_windowed(self, pbx_port, clients_extra):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise BenchError("Xvfb is missing")
        # A display number of our own choosing, well above the ones other programs pick first;
        # the server writes it to the pipe once it accepts connections.
        number = random.randrange(100, 1000)
        r, w = os.pipe()
        # The server may write its number to the pipe more than once and gives up when nobody
        # reads it any more, so the reading end stays open as long as the server runs.
        x = subprocess.Popen(pinned(self.cores, [xvfb, f":{number}", "-displayfd", str(w), "-noreset", "-screen", "0",
                              "1280x1024x24", "-nolisten", "tcp"]), pass_fds=(w,), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.work, f"Xvfb-{number}.log"), "w"), start_new_session=True)
        os.close(w)
        ready = os.read(r, 64).decode().strip()
        display = f":{number}"
        xp = Proc.__new__(Proc)  # wrap the server so stop_all ends it last
        xp.name, xp.p, xp.pid, xp.readers, xp.lines = "Xvfb", x, x.pid, [], []
        xp.p.stdin = os.fdopen(r, "rb")  # closed by Proc.stop, after the server has ended
        xp.cond = threading.Condition()
        self.procs.append(xp)
        if ready != str(number):
            raise BenchError(f"X server on {display} did not start (status {x.poll()})")
        port = free_port()
        cfg, env = self.tarvex_config(pbx_port, port, clients_extra)
        env["DISPLAY"] = display
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        t = self.start([self.tarvex, "--config", cfg], "tarvex-windowed", env=env, merge_stderr=True)
        t.display = display

        def up():
            if not t.alive() or x.poll() is not None:
                raise BenchError(f"X server (status {x.poll()}) or Tarvex (status {t.p.poll()}) ended "
                                 f"on {display}: {t.tail(3)}")
            return listening(port)

        deadline_wait(up, 30, "the windowed Tarvex listening")
        self.show_call_log(display)
        return t, port

    def show_call_log(self, display):
        """Clicks the "Call log" page of the main window, so the relayed text is drawn."""
        if not shutil.which("xdotool"):
            self.notes.append("xdotool missing: the windowed figure ran with the system log page in front.")
            return
        env = dict(os.environ, DISPLAY=display)

        def window():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tarvex"], env=env,
                                 capture_output=True, text=True).stdout.split()
            return out[0] if out else None

        wid = deadline_wait(window, 20, "the main window", step=0.1)
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                             text=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        # Under a bare X server the window sits where it asked to be; the page tabs are right
        # under the menu bar, "Sytem log" first, "Call log" second.
        x, y = int(g["X"]), int(g["Y"])
        subprocess.run(["xdotool", "mousemove", str(x + 105), str(y + 38), "click", "1"], env=env, check=True)
        if self.args.shot:
            subprocess.run(f"xwd -root -display {display} | xwdtopnm 2>/dev/null | pnmtopng > {self.args.shot}",
                           shell=True)

    # ----- figures ---------------------------------------------------------------------

    # ----- figures ---------------------------------------------------------------------
