#!/usr/bin/env python3
"""The desktop as a person starts it: `Kestrune --window` on an Xvfb of its
own, timed from the spawn to the main window mapped on screen, and the window
program's memory once it shows (resident set and proportional set size,
after one settled second).

Usage (from the repository root, after building Kestrune and kestrune-windows):
    python3 bench/desktop_window.py [--binary build/plain/Kestrune ...] [--rounds 10]

With several --binary, rounds alternate between them, so that a busy machine
weighs on each alike.

Each round starts the server with HOME and XDG_DATA_HOME in a fresh temporary
folder, SDL's disk audio driver and GSK_RENDERER=cairo, polls
`xdotool search --onlyvisible --name '^Kestrune$'` every 5 ms, then stops the
server with SIGTERM and waits for it. Needs Xvfb, xdotool and, for the window
program's D-Bus name, dbus-daemon (each round gets a session bus of its own
through dbus-run-session). Prints the median and range. Standard library only.
"""
import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time

from desktop_start import start_xvfb  # the same Xvfb of the script's own


def descendants(pid):
    out = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            for child in f.read().split():
                out += [int(child)] + descendants(int(child))
    except OSError:
        pass
    return out


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def memory(pid):
    """(VmRSS, Pss) in MB."""
    rss = pss = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1]) / 1024
    return rss, pss


def one_start(binary, display):
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=os.path.join(home, "audio.raw"), GSK_RENDERER="cairo", DISPLAY=display)
        begun = time.monotonic()
        session = subprocess.Popen(["dbus-run-session", "--", binary, "--window"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = None
        deadline = begun + 30
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"], env=env,
                                   capture_output=True).stdout.strip()
            if found:
                shown = time.monotonic() - begun
                break
            time.sleep(0.005)
        used = (None, None)
        if shown is not None:
            time.sleep(1.0)  # settled: the first frames drawn, the accessibility bridge up
            windows = [p for p in descendants(session.pid) if command_of(p).endswith("kestrune-windows")]
            if windows:
                used = memory(windows[0])
        server = [p for p in descendants(session.pid) if command_of(p).endswith("Kestrune")]
        for p in server:
            os.kill(p, signal.SIGTERM)
        session.wait(timeout=30)
        return shown, used


def summary(values, unit="ms", scale=1000):
    values = [v * scale for v in values if v is not None]
    if not values:
        return "no value"
    return f"{statistics.median(values):.1f} {unit} (min {min(values):.1f}, max {max(values):.1f}, n={len(values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or ["build/plain/Kestrune"])]
    xvfb, display = start_xvfb()
    results = {b: ([], [], []) for b in binaries}
    try:
        for _ in range(args.rounds):
            for binary in binaries:
                shown, (r, p) = one_start(binary, display)
                for values, value in zip(results[binary], (shown, r, p)):
                    values.append(value)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"load average {open('/proc/loadavg').read().split()[:3]}")
    for binary, (times, rss, pss) in results.items():
        print(binary)
        print(f"  spawn to the main window on screen:  {summary(times)}")
        print(f"  window program's resident set:       {summary(rss, 'MB', 1)}")
        print(f"  window program's proportional set:   {summary(pss, 'MB', 1)}")


if __name__ == "__main__":
    main()
