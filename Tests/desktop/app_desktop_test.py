#!/usr/bin/python3
"""End-to-end test of the desktop as a user meets it: the real speech server
(Kestrune) on its own X server, which starts its window program, driven by
the real helper (kestrune-mcp) and by clicks, and read through the
accessibility tree. SDL's disk audio driver plays at a real device's pace.

usage: dbus-run-session -- /usr/bin/python3 app_desktop_test.py <build folder> <folder for screenshots>

Checks: read_in_reader opens the Reader with the text, the highlighted
sentence (and word, in espeak-ng's voice) advances while the audio plays,
Pause holds it, Stop ends it and Play reads on from there, Space and Escape
do the same, Read from Here reads from a sentence, closing the window stops
speech; the server switched off in the Preferences makes the helper's speech
tools answer "not running" and on again makes them work; a profile edited
there is what list_profiles returns; the main window lists what speaks; a
window program that dies or cannot open leaves speech working, said once on
stderr; the menu entry brings the windows up on a server started headless,
and again after they were killed or quit.
Prints one line per check; exit status 0 when all passed."""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from desktop_support import (Atspi, XClient, check, find_app, highlight, keys, label_texts, nodes, one, press, run,
                             screenshot, showing, start_display, start_registry, stop_display, wait_for, window,
                             window_origin)

BUILD = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
VOICE = "espeak:gmw/en-US"  # tells its words
NOT_RUNNING = "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General."


class Helper:
    """kestrune-mcp on pipes, one JSON object per line each way."""

    def __init__(self, env):
        self.process = subprocess.Popen([os.path.join(BUILD, "kestrune-mcp")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        self.pending = b""
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "desktop-test", "version": "1"}})
        self.process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.process.stdin.flush()

    def request(self, method, params, seconds=60):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise SystemExit(f"no reply to {method} within {seconds} s")
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise SystemExit("the helper ended")
            self.pending += chunk
        reply, self.pending = self.pending.split(b"\n", 1)
        return json.loads(reply)["result"]

    def call(self, tool, arguments):
        """The tool's text and whether it is an error."""
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        return result["content"][0]["text"], result["isError"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def make_text():
    sentences = [f"Sentence number {n} of the test is read aloud now." for n in range(1, 61)]
    paragraphs = [" ".join(sentences[i:i + 5]) for i in range(0, len(sentences), 5)]
    text = "\n\n".join(paragraphs)
    spans, at = [], 0
    for s in sentences:
        at = text.index(s, at)
        spans.append((at, at + len(s)))
        at += len(s)
    return text, spans


def sentence_index(spans, run):
    return spans.index(run) if run in spans else None


def check_reader(app, helper, env):
    text, spans = make_text()
    said, error = helper.call("read_in_reader", {"text": text, "voice": VOICE})
    check(not error and said == "Reading started in the Kestrune Reader.", f"read_in_reader answers {said!r}")
    reader = wait_for(lambda: (w := window(app, "Reader")) is not None and showing(w) and w, timeout=20)
    if not check(bool(reader), "the Reader window opens"):
        return
    view = one(reader, Atspi.Role.TEXT, "Text being read")
    check(wait_for(lambda: Atspi.Text.get_text(view, 0, -1) == text, timeout=10), "the Reader shows the whole text")

    def playing_sentence():
        regions, _ = highlight(view)
        return sentence_index(spans, regions[0]) if len(regions) == 1 else None

    first = wait_for(playing_sentence, timeout=20)
    check(first is not None, f"exactly one sentence of the text is highlighted: {highlight(view)}")
    later = wait_for(lambda: (n := playing_sentence()) is not None and n > (first or 0) and n, timeout=30)
    check(bool(later), f"the highlight advances as the audio plays (sentence {first} to {later})")
    word = wait_for(lambda: (h := highlight(view))[1] and h, timeout=10)
    if check(bool(word), "the word being spoken is highlighted"):
        (sentence,), (w,) = word
        check(sentence[0] <= w[0] < w[1] <= sentence[1] and text[w[0]:w[1]].strip(". ").isalnum(),
              f"the bold run is a word inside the sentence: {text[w[0]:w[1]]!r}")
    screenshot("Reader", os.path.join(SHOTS, "app-reader.png"))

    pause = one(reader, Atspi.Role.PUSH_BUTTON, "Pause")
    press(pause)
    check(wait_for(lambda: pause.get_name() == "Play", timeout=10), "Pause: the button becomes Play")
    held = playing_sentence()
    moved = wait_for(lambda: playing_sentence() not in (held, held + 1 if held is not None else None), timeout=3)
    check(not moved and held is not None, f"while paused the highlight holds at sentence {held}")
    press(pause)
    check(wait_for(lambda: (n := playing_sentence()) is not None and held is not None and n > held, timeout=30),
          "Resume: the highlight goes on")

    stopped_at = playing_sentence()
    press(one(reader, Atspi.Role.PUSH_BUTTON, "Stop"))
    check(wait_for(lambda: highlight(view) == ([], []) and "Stopped" in label_texts(reader), timeout=10),
          "Stop: nothing is highlighted and the status reads Stopped")
    main = window(app, "Kestrune")
    check(wait_for(lambda: "Nothing is speaking" in label_texts(main), timeout=10), "Stop: nothing is speaking")
    # Play after Stop reads on from the sentence it stopped at.
    press(one(reader, Atspi.Role.PUSH_BUTTON, "Play"))
    resumed = wait_for(playing_sentence, timeout=20)
    check(stopped_at is not None and resumed is not None and stopped_at <= resumed <= stopped_at + 1,
          f"Play after Stop reads on from sentence {stopped_at}: {resumed}")
    keys("Reader", "space")
    check(wait_for(lambda: "Play" in [n.get_name() for n in nodes(reader, Atspi.Role.PUSH_BUTTON)], timeout=10),
          "Space pauses it")
    keys("Reader", "Escape")
    check(wait_for(lambda: highlight(view) == ([], []), timeout=10), "Escape stops it")

    # A plain click only focuses; Read from Here in the text's menu reads from there.
    wx, wy, _ = window_origin("Reader")
    target = spans[3]
    e = Atspi.Text.get_character_extents(view, target[0] + 3, Atspi.CoordType.WINDOW)
    at = [str(wx + e.x + max(1, e.width // 2)), str(wy + e.y + e.height // 2)]
    subprocess.run(["xdotool", "mousemove", *at, "click", "1", "click", "3"], check=True, env=env)
    item = wait_for(lambda: nodes(reader, Atspi.Role.MENU_ITEM, "Read from Here"), timeout=10)
    if check(bool(item), "a right click on the text offers Read from Here"):
        press(item[0])
    check(wait_for(lambda: playing_sentence() in (3, 4), timeout=20),
          f"Read from Here on sentence 3 reads from there: {playing_sentence()}")

    XClient().close_window(window_origin("Reader")[2])
    check(wait_for(lambda: not showing(window(app, "Reader")), timeout=10), "the closed Reader is hidden")
    check(wait_for(lambda: "Nothing is speaking" in label_texts(main), timeout=10),
          "closing the Reader stops the speech")


def check_settings(app, helper, env):
    said, error = helper.call("speak", {"text": "A profile is made.", "voice": "profile:Narrator", "wait": True})
    check(not error, f"speaking with a new profile works: {said}")
    main = window(app, "Kestrune")
    if not showing(main):
        return check(False, "the main window shows")
    keys("Kestrune", "ctrl+comma")
    settings = wait_for(lambda: (w := window(app, "Preferences")) is not None and showing(w) and w, timeout=10)
    if not check(bool(settings), "Ctrl+comma opens the Preferences from the main window"):
        return
    switch = one(settings, Atspi.Role.CHECK_BOX, "Local speech server")
    check(switch.get_state_set().contains(Atspi.StateType.CHECKED), "the server switch is on")
    check(wait_for(lambda: nodes(settings, Atspi.Role.SPIN_BUTTON, "Speed of profile Narrator"), timeout=10),
          "the profile made by a client is listed in Settings")
    screenshot("Preferences", os.path.join(SHOTS, "app-preferences.png"))

    sx, sy, _ = window_origin("Preferences")

    def click(node):
        e = Atspi.Component.get_extents(node, Atspi.CoordType.WINDOW)
        subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 2), str(sy + e.y + e.height // 2),
                        "click", "1"], check=True, env=env)

    click(switch)
    check(wait_for(lambda: not switch.get_state_set().contains(Atspi.StateType.CHECKED), timeout=10),
          "the switch turns off")
    said, error = wait_for(lambda: (r := helper.call("speak", {"text": "Hello."}))[1] and r, timeout=10) or ("", False)
    check(error and said == NOT_RUNNING, f"with the server off, speak answers {said!r}")
    click(switch)
    check(wait_for(lambda: switch.get_state_set().contains(Atspi.StateType.CHECKED), timeout=10),
          "the switch turns on")
    said, error = wait_for(lambda: not (r := helper.call("speak", {"text": "Hello again.", "wait": True}))[1] and r,
                           timeout=20) or ("", True)
    check(not error, f"with the server on again, speak works: {said!r}")

    spin = one(settings, Atspi.Role.SPIN_BUTTON, "Speed of profile Narrator")
    e = Atspi.Component.get_extents(spin, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 4), str(sy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "1.5"], check=True, env=env)
    subprocess.run(["xdotool", "key", "Return"], check=True, env=env)
    listed = wait_for(lambda: "speed 1.5" in (t := helper.call("list_profiles", {})[0]) and t, timeout=10)
    check(bool(listed), f"the speed set in Settings is what list_profiles returns: {helper.call('list_profiles', {})[0]!r}")


def check_menu_entry(env, log_path):
    """The menu entry always ends with a window on screen: a server started
    headless starts its windows on the display of the start that asked, and
    does again once they were killed or quit."""
    home = tempfile.mkdtemp(prefix="kestrune-desktop-")
    headless = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    headless.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
                    SDL_DISKAUDIOFILE=os.path.join(home, "audio.raw"))
    with open(log_path, "w") as log:
        server = subprocess.Popen([os.path.join(BUILD, "Kestrune")], env=headless, stdin=subprocess.DEVNULL, stderr=log)
    try:
        discovery = os.path.join(home, "data", "Kestrune", "speech-server.json")
        check(wait_for(lambda: os.path.exists(discovery), timeout=30) and not children(server.pid),
              "a server started without a display runs without windows")
        menu_env = dict(headless, DISPLAY=env["DISPLAY"], DESKTOP_STARTUP_ID="kestrune-menu-1_TIME0")
        before = None
        for why in ("the server started headless", "the window program was killed", "the windows were quit"):
            menu = subprocess.run([os.path.join(BUILD, "Kestrune"), "--window"], env=menu_env, capture_output=True,
                                  text=True, timeout=60)
            check(menu.returncode == 0 and "it shows its main window" in menu.stderr,
                  f"{why}: the menu entry asks the running server and ends well ({menu.returncode}, {menu.stderr!r})")
            windows = wait_for(lambda: children(server.pid), timeout=20)
            app = wait_for(lambda: windows and find_app(windows[0]), timeout=30)
            shown = app and wait_for(lambda: showing(window(app, "Kestrune")), timeout=20)
            check(bool(shown) and windows[0] != before,
                  f"{why}: the menu entry ends with the main window of a new window program on screen")
            if not windows:
                break
            before = windows[0]
            if why == "the server started headless":
                os.kill(windows[0], signal.SIGKILL)
            elif why == "the window program was killed":
                keys("Kestrune", "ctrl+q")
            else:
                break
            check(wait_for(lambda: not children(server.pid), timeout=15), f"{why}: the windows end")
        check(server.poll() is None, "the server served on throughout")
    finally:
        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=30) == 0, "the server ends cleanly")


def check_window_failures(env, log_path):
    """Speech goes on when the window program dies, or cannot open a display."""
    for what, display in (("the window program is killed", env["DISPLAY"]), ("no display can be opened", ":65529")):
        home = tempfile.mkdtemp(prefix="kestrune-desktop-")
        run_env = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), DISPLAY=display,
                       SDL_DISKAUDIOFILE=os.path.join(home, "audio.raw"))
        with open(log_path, "w") as log:
            server = subprocess.Popen([os.path.join(BUILD, "Kestrune")], env=run_env, stdin=subprocess.DEVNULL,
                                      stderr=log)
        try:
            discovery = os.path.join(home, "data", "Kestrune", "speech-server.json")
            check(wait_for(lambda: os.path.exists(discovery), timeout=30), f"{what}: the server starts")
            if display == env["DISPLAY"]:
                windows = wait_for(lambda: children(server.pid), timeout=20)
                if windows:
                    os.kill(windows[0], signal.SIGKILL)
                    # The server notices on its own thread; a busy machine may take a moment.
                    wait_for(lambda: "closed unexpectedly" in open(log_path).read(), timeout=20)
            else:
                wait_for(lambda: "kestrune-windows:" in open(log_path).read(), timeout=20)
            helper = Helper(run_env)
            said, error = helper.call("read_in_reader", {"text": "Still here. Speech goes on."})
            check(not error and server.poll() is None, f"{what}: read_in_reader still works ({said!r})")
            helper.close()
            lines = [line for line in open(log_path).read().splitlines() if "SDL disk" not in line and
                     "Writing to file" not in line and not line.startswith("dbus-daemon")]
            check(len(lines) == 2, f"{what}: said once on stderr: {lines}")
        finally:
            server.send_signal(signal.SIGTERM)
            check(server.wait(timeout=30) == 0, f"{what}: the server ends cleanly")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    xvfb = start_display(SHOTS)
    launcher = start_registry()
    home = tempfile.mkdtemp(prefix="kestrune-desktop-")
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SDL_AUDIODRIVER="disk",
               SDL_DISKAUDIOFILE=os.path.join(home, "audio.raw"), GSK_RENDERER="cairo")
    log_path = os.path.join(SHOTS, "app.log")
    server = None
    try:
        with open(log_path, "w") as log:
            server = subprocess.Popen([os.path.join(BUILD, "Kestrune"), "--window"], env=env,
                                      stdin=subprocess.DEVNULL, stderr=log)
        windows = wait_for(lambda: children(server.pid), timeout=30)
        app = wait_for(lambda: windows and find_app(windows[0]), timeout=30)
        if not check(bool(app), f"the server starts its window program, on the accessibility bus ({windows})"):
            return
        check(wait_for(lambda: showing(window(app, "Kestrune")), timeout=20), "--window shows the main window")
        helper = Helper(env)
        try:
            check_reader(app, helper, env)
            check_settings(app, helper, env)
        finally:
            helper.close()
        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=30) == 0, "SIGTERM ends the server and its windows with status 0")
        check(wait_for(lambda: not os.path.exists(f"/proc/{windows[0]}"), timeout=10), "the window program ended too")
        check_window_failures(env, os.path.join(SHOTS, "app-failures.log"))
        check_menu_entry(env, os.path.join(SHOTS, "app-menu.log"))
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        stop_display(launcher, xvfb)
    print(f"screenshots in {SHOTS}")


if __name__ == "__main__":
    sys.exit(run(main))
