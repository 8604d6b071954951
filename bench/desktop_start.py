#!/usr/bin/env python3
"""Start-up of the Kestrune speech server with and without a display: the
time from spawning the server to its discovery file, and, with a display,
to the window program's process.

Usage (from the repository root, after building Kestrune and kestrune-windows):
    python3 bench/desktop_start.py [--binary build/release/Kestrune] [--rounds 10]

Each round starts the server with HOME and XDG_DATA_HOME in a fresh temporary
folder and SDL's disk audio driver, polls for the discovery file every
millisecond, then stops it with SIGTERM and waits for it. Headless rounds run
without DISPLAY and WAYLAND_DISPLAY; display rounds run with DISPLAY set to an
Xvfb started once by this script (GSK_RENDERER=cairo). Rounds alternate.
Prints the median and range of each. Standard library only.
"""
import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def one_start(binary, display):
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=os.path.join(home, "audio.raw"), GSK_RENDERER="cairo")
        if display:
            env["DISPLAY"] = display
        discovery = os.path.join(home, "data", "Kestrune", "speech-server.json")
        begun = time.monotonic()
        server = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        ready = windows = None
        deadline = begun + 30
        while time.monotonic() < deadline and (ready is None or (display and windows is None)):
            now = time.monotonic()
            if ready is None and os.path.exists(discovery):
                ready = now - begun
            if display and windows is None and children(server.pid):
                windows = now - begun
            time.sleep(0.001)
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        return ready, windows


def summary(values):
    values = [v * 1000 for v in values if v is not None]
    if not values:
        return "no value"
    return f"{statistics.median(values):.1f} ms (min {min(values):.1f}, max {max(values):.1f}, n={len(values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    xvfb, display = start_xvfb()
    try:
        headless, shown, spawned = [], [], []
        for _ in range(args.rounds):
            headless.append(one_start(binary, None)[0])
            ready, windows = one_start(binary, display)
            shown.append(ready)
            spawned.append(windows)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"load average {open('/proc/loadavg').read().split()[:3]}")
    print(f"spawn to discovery file, headless:            {summary(headless)}")
    print(f"spawn to discovery file, with a display:      {summary(shown)}")
    print(f"spawn to the window program's process:        {summary(spawned)}")


if __name__ == "__main__":
    main()
