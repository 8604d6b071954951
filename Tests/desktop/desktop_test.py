#!/usr/bin/python3
"""End-to-end test of kestrune-windows: the real program on its own X server,
driven and read through the accessibility tree, with this script playing the
speech server on the socket the program finds on descriptor 3.

usage: dbus-run-session -- /usr/bin/python3 desktop_test.py <kestrune-windows> <folder for screenshots>

Every wait is on a deadline. Prints one line per check; exit status 0 when all
passed."""
import ctypes
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import time

from desktop_support import (Atspi, XClient, check, failures, find_app, highlight, label_texts, nodes,
                             one, press, run, screenshot, showing, start_display, start_registry, stop_display,
                             wait_for, window, window_origin)

BINARY = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
# The no-display exit status, read from the protocol header so the two cannot drift apart.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Sources", "KestruneApp", "desktop",
                       "DesktopProtocol.hpp")) as header:
    NO_DISPLAY_STATUS = int(re.search(r"noDisplayStatus = (\d+);", header.read()).group(1))


# ---------------------------------------------------------------- the fake server

class FakeServer:
    """Our end of the socketpair: sends messages, collects what the windows send."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, name, value):
        self.sock.sendall((json.dumps({name: value}) + "\n").encode())

    def send_raw(self, data):
        self.sock.sendall(data)

    def receive(self, count, timeout=10.0):
        """The next `count` messages, each as a parsed object, or fewer at the deadline."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            while b"\n" in self.pending and len(out) < count:
                line, self.pending = self.pending.split(b"\n", 1)
                out.append(json.loads(line))
            if len(out) == count:
                break
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                break
            data = self.sock.recv(1 << 16)
            if not data:
                break
            self.pending += data
        return out


def start_windows(args=(), env=None):
    """kestrune-windows with one end of a socketpair on descriptor 3."""
    ours, theirs = socket.socketpair()
    fd = theirs.fileno()
    process = subprocess.Popen(
        ["/bin/bash", "-c", f'exec "$0" "$@" 3<&{fd} {fd}<&-', BINARY, *args],  # dash takes one-digit fds only
        pass_fds=(fd,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    theirs.close()
    return process, FakeServer(ours)


# ---------------------------------------------------------------- accessibility tree

# ---------------------------------------------------------------- X helpers

# ---------------------------------------------------------------- the text

def make_book(characters):
    """Prose in paragraphs with non-ASCII letters, one outside the Basic
    Multilingual Plane (so that code points, UTF-16 units and bytes all
    differ), with its sentence spans in code points, as the server sends them."""
    words = ["the", "river", "ran", "quietly", "past", "old", "mills", "and", "café", "gardens", "where",
             "children", "played", "until", "evening", "light", "faded", "over", "naïve", "hills", "Über",
             "größe", "bells", "rang", "softly", "𝄞clef"]
    rng = random.Random(7)
    pieces, spans, length, left_in_paragraph = [], [], 0, rng.randint(3, 7)
    while length < characters:
        sentence = " ".join(rng.choice(words) for _ in range(rng.randint(5, 16)))
        sentence = sentence[0].upper() + sentence[1:] + rng.choice([".", ".", "?", "!"])
        spans.append([length, length + len(sentence)])
        left_in_paragraph -= 1
        gap = " "
        if left_in_paragraph == 0:
            gap, left_in_paragraph = "\n\n", rng.randint(3, 7)
        pieces.append(sentence + gap)
        length += len(sentence) + len(gap)
    return "".join(pieces), spans


def paragraph_starts(text, spans):
    return [i for i in range(len(spans)) if i == 0 or "\n" in text[spans[i - 1][1]:spans[i][0]]]


# ---------------------------------------------------------------- the checks

def check_no_display():
    """No display, or one that cannot be opened: the no-display status and one line on stderr."""
    bare = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
    cases = [(bare, "no display set"),
             (dict(bare, WAYLAND_DISPLAY="kestrune-no-such-compositor", GDK_BACKEND="wayland"),
              "a display that is not there")]
    for env, why in cases:
        process, _server = start_windows(env=env)
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            check(False, f"{why}: the program ends")
            continue
        lines = err.splitlines()
        check(process.returncode == NO_DISPLAY_STATUS and len(lines) == 1 and
              lines[0].startswith("kestrune-windows: no window can be opened: "),
              f"{why}: exit status {process.returncode} (want {NO_DISPLAY_STATUS}), one line on stderr: {lines}")


def check_reader(app, server, text, spans):
    started = time.monotonic()
    server.send("reader", {"text": text, "sentences": spans})
    reader = wait_for(lambda: (w := window(app, "Reader")) is not None and showing(w) and w, timeout=20)
    if not check(bool(reader), "a reader message opens the window Reader"):
        return
    view = one(reader, Atspi.Role.TEXT, "Text being read")
    shown = wait_for(lambda: Atspi.Text.get_character_count(view) == len(text), timeout=20)
    print(f"     the Reader shows {len(text)} characters {1000 * (time.monotonic() - started):.0f} ms after the message")
    check(shown and Atspi.Text.get_text(view, 0, -1) == text, "the Reader shows exactly the text sent")

    # A sentence and its word, then the next: one region highlighted, exactly
    # that sentence, the word bold inside it; the old one cleared.
    paragraphs = paragraph_starts(text, spans)
    current = paragraphs[len(paragraphs) // 2] + 1  # inside a paragraph, far into the text
    for index in (current - 1, current):
        start, end = spans[index]
        word = [start, text.index(" ", start)]
        server.send("position", {"sentence": index, "word": word})
        wanted = ([(start, end)], [tuple(word)])
        got = wait_for(lambda: (h := highlight(view)) == wanted and h, timeout=5) or highlight(view)
        check(got == wanted, f"position {index}: highlighted {got}, want {wanted}")
    # The next word of the same sentence moves only the bold run.
    start, end = spans[current]
    second = text.index(" ", start) + 1
    word = [second, text.index(" ", second)]
    server.send("position", {"sentence": current, "word": word})
    wanted = ([(start, end)], [tuple(word)])
    got = wait_for(lambda: (h := highlight(view)) == wanted and h, timeout=5) or highlight(view)
    check(got == wanted, f"the next word of sentence {current}: highlighted {got}, want {wanted}")
    status = f"Sentence {current + 1} of {len(spans)}"
    check(wait_for(lambda: status in label_texts(reader), timeout=5), f"the status reads {status!r}")
    # In view: the highlighted sentence lies inside the visible part of the text.
    def in_view():
        c = Atspi.Text.get_character_extents(view, spans[current][0], Atspi.CoordType.WINDOW)
        v = Atspi.Component.get_extents(view, Atspi.CoordType.WINDOW)
        return c.height > 0 and v.y <= c.y and c.y + c.height <= v.y + v.height
    check(wait_for(in_view, timeout=5), "the highlighted sentence is scrolled into view")
    screenshot("Reader", os.path.join(SHOTS, "reader.png"))

    # A real click on another sentence on screen reads from there.
    target = next(i for i in range(current + 3, current - 4, -1)
                  if i != current and 0 <= i < len(spans)
                  and (lambda c, v: c.height > 0 and v.y <= c.y and c.y + c.height <= v.y + v.height)(
                      Atspi.Text.get_character_extents(view, spans[i][0] + 2, Atspi.CoordType.WINDOW),
                      Atspi.Component.get_extents(view, Atspi.CoordType.WINDOW)))
    r = Atspi.Text.get_character_extents(view, spans[target][0] + 2, Atspi.CoordType.WINDOW)
    wx, wy, _ = window_origin("Reader")
    subprocess.run(["xdotool", "mousemove", str(wx + r.x + max(1, r.width // 2)), str(wy + r.y + r.height // 2),
                    "click", "1"], check=True)
    got = server.receive(1)
    check(got == [{"readFrom": target}], f"a click on sentence {target} sends {got}")

    # The buttons, in one transcript. Previous paragraph from inside a
    # paragraph goes to the start of the paragraph before.
    p = paragraphs.index(current - 1)
    pause = one(reader, Atspi.Role.PUSH_BUTTON, "Pause")
    for name in ("Previous paragraph", "Previous sentence", "Next sentence", "Next paragraph", "Pause", "Stop"):
        press(one(reader, Atspi.Role.PUSH_BUTTON, name))
    got = server.receive(6)
    wanted = [{"readFrom": paragraphs[p - 1]}, {"readFrom": current - 1}, {"readFrom": current + 1},
              {"readFrom": paragraphs[p + 1]}, {"pause": True}, {"stop": {}}]
    check(got == wanted, f"the reader's buttons send {got}, want {wanted}")
    check(pause.get_name() == "Pause", "Pause reads Pause until the server says paused")
    server.send("reading", {"state": "paused", "speed": 1.5})
    check(wait_for(lambda: pause.get_name() == "Resume", timeout=5), "once the server says paused, the button reads Resume")
    speed = one(reader, Atspi.Role.SPIN_BUTTON, "Speed")
    check(wait_for(lambda: abs(Atspi.Value.get_current_value(speed) - 1.5) < 1e-9, timeout=5),
          "the server's speed shows in the Speed box")
    press(pause)
    got = server.receive(1)
    check(got == [{"pause": False}], f"Resume sends {got} (and the server's speed was not sent back)")
    e = Atspi.Component.get_extents(speed, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(wx + e.x + e.width // 4), str(wy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "2.5"], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    got = server.receive(1)
    check(got == [{"speed": 2.5}], f"a speed typed into the Speed box is sent: {got}")
    server.send("reading", {"state": "stopped"})
    check(wait_for(lambda: highlight(view) == ([], []) and "Stopped" in label_texts(reader), timeout=5),
          "stopped: nothing is highlighted and the status reads Stopped")

    XClient().close_window(window_origin("Reader")[2])
    got = server.receive(1)
    check(got == [{"readerClosed": {}}], f"closing the Reader sends {got}")
    check(wait_for(lambda: not showing(window(app, "Reader")), timeout=5), "the closed Reader is hidden")

    # A new text opens it again, with nothing of the old one left.
    server.send("position", {"sentence": 2, "word": None})
    server.send("reader", {"text": "Short one. Second here.", "sentences": [[0, 10], [11, 23]]})
    check(wait_for(lambda: showing(window(app, "Reader")) and
                   Atspi.Text.get_text(view, 0, -1) == "Short one. Second here.", timeout=10),
          "a new reader message shows the Reader again with the new text")
    server.send("position", {"sentence": 1, "word": None})
    got = wait_for(lambda: (h := highlight(view)) == ([(11, 23)], []) and h, timeout=5) or highlight(view)
    check(got == ([(11, 23)], []), f"its sentences are the new ones: highlighted {got}")
    reader = window(app, "Reader")  # shown again: a new accessible object
    check(wait_for(lambda: "Sentence 2 of 2" in label_texts(reader), timeout=5),
          f"the status counts the new sentences: {label_texts(reader)}")


SETTINGS = {"server": True,
            "voices": [{"id": "en-a", "name": "Alba"}, {"id": "en-b", "name": "Bram"}, {"id": "en-c", "name": "Cora"}],
            "defaultVoice": "en-b",
            "profiles": [{"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow"}]}


def check_main_and_settings(app, server):
    main = window(app, "Kestrune")
    check(showing(main), "--show-main shows the window Kestrune")
    check(wait_for(lambda: "Nothing is speaking" in label_texts(main)), "nothing is speaking at start")
    server.send("speech", {"now": "Good morning, this is the news.", "queued": 2})
    server.send("renders", [{"book": "Moby Dick.epub", "output": "Moby Dick.m4b", "progress": "ch 2/5 40%"}])
    wanted = {"Speaking: Good morning, this is the news.", "Queued: 2", "Moby Dick.epub → Moby Dick.m4b", "ch 2/5 40%"}
    check(wait_for(lambda: wanted <= set(label_texts(main)), timeout=5),
          f"the main window shows speech and renders: {sorted(set(label_texts(main)) & wanted)}")
    bars = nodes(main, Atspi.Role.PROGRESS_BAR)
    check(len(bars) == 1 and abs(Atspi.Value.get_current_value(bars[0]) - 0.4) < 1e-9,
          "the render's progress bar stands at 40%")
    screenshot("Kestrune", os.path.join(SHOTS, "main.png"))
    press(one(main, Atspi.Role.PUSH_BUTTON, "Stop"))
    got = server.receive(1)
    check(got == [{"stopSpeech": {}}], f"Stop in the main window sends {got}")

    server.send("settings", SETTINGS)
    press(one(main, Atspi.Role.PUSH_BUTTON, "Settings"))
    settings = wait_for(lambda: (w := window(app, "Settings")) is not None and showing(w) and w, timeout=10)
    if not check(bool(settings), "the Settings button opens the window Settings"):
        return
    check(wait_for(lambda: nodes(settings, Atspi.Role.PAGE_TAB_LIST) or "General" in label_texts(settings)),
          "Settings has a page General")
    switch = one(settings, Atspi.Role.CHECK_BOX, "Local speech server")
    check(switch.get_state_set().contains(Atspi.StateType.CHECKED), "the server switch is on, as the settings say")
    voice = one(settings, Atspi.Role.COMBO_BOX, "Default voice")
    check("Bram" in label_texts(voice), f"the default voice shows Bram: {label_texts(voice)}")
    # (GTK 4.8 answers an entry's get_text(0, -1) with nothing.)
    names = [Atspi.Text.get_text(n, 0, Atspi.Text.get_character_count(n)) for n in nodes(settings, Atspi.Role.TEXT)
             if n.get_name().startswith("Name of profile")]
    check(names == ["News", "Slow"], f"the profile rows are News and Slow: {names}")
    check("Cora" in label_texts(one(settings, Atspi.Role.COMBO_BOX, "Voice of profile News")) and
          "Default voice" in label_texts(one(settings, Atspi.Role.COMBO_BOX, "Voice of profile Slow")),
          "the profile rows show their voices")
    screenshot("Settings", os.path.join(SHOTS, "settings.png"))

    # Applying the settings sent nothing back: the first message is the Test's.
    press(one(settings, Atspi.Role.PUSH_BUTTON, "Test"))
    got = server.receive(1)
    check(got == [{"testVoice": "en-b"}], f"Test sends {got}, and applying the settings sent nothing before it")

    sx, sy, _ = window_origin("Settings")
    e = Atspi.Component.get_extents(switch, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 2), str(sy + e.y + e.height // 2),
                    "click", "1"], check=True)
    got = server.receive(1)
    check(got == [{"setServer": False}], f"a click on the switch sends {got}")

    # Type a new speed into the Slow profile's box; Tab leaves it.
    spin = one(settings, Atspi.Role.SPIN_BUTTON, "Speed of profile Slow")
    e = Atspi.Component.get_extents(spin, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 4), str(sy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "0.75"], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    got = server.receive(1)
    wanted = [{"setProfiles": [{"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow", "speed": 0.75}]}]
    check(got == wanted, f"editing a profile's speed sends the whole list: {got}")

    # Add, rename (leaving the entry by Tab), delete: each sends the whole list.
    press(one(settings, Atspi.Role.PUSH_BUTTON, "Add profile"))
    entry = one(settings, Atspi.Role.TEXT, "Name of profile Profile 3")
    e = Atspi.Component.get_extents(entry, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 2), str(sy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "Evening"], check=True)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    press(one(settings, Atspi.Role.PUSH_BUTTON, "Delete profile Slow"))
    got = server.receive(3)
    news, slow = {"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow", "speed": 0.75}
    wanted = [{"setProfiles": [news, slow, {"name": "Profile 3"}]},
              {"setProfiles": [news, slow, {"name": "Evening"}]},
              {"setProfiles": [news, {"name": "Evening"}]}]
    check(got == wanted, f"adding, renaming and deleting profiles send {got}, want {wanted}")
    def profile_names():
        return [Atspi.Text.get_text(n, 0, Atspi.Text.get_character_count(n)) for n in nodes(settings, Atspi.Role.TEXT)
                if n.get_name().startswith("Name of profile")]
    check(wait_for(lambda: profile_names() == ["News", "Evening"], timeout=5),
          f"the rows follow: {profile_names()}")

    # The server's answer redraws the page and, again, sends nothing back.
    server.send("settings", dict(SETTINGS, server=False, defaultVoice="en-a", profiles=[{"name": "Night", "voice": "en-a"}]))
    check(wait_for(lambda: profile_names() == ["Night"] and "Alba" in label_texts(voice), timeout=5),
          f"new settings replace the rows and the default voice: {profile_names()}")
    check(not switch.get_state_set().contains(Atspi.StateType.CHECKED), "the switch follows the settings")
    press(one(settings, Atspi.Role.PUSH_BUTTON, "Test"))
    got = server.receive(1)
    check(got == [{"testVoice": "en-a"}], f"Test sends {got}, nothing came before it")

    server.send("notice", "The voice Zed is not installed.")
    check(wait_for(lambda: "The voice Zed is not installed." in label_texts(settings) and
                   "The voice Zed is not installed." in label_texts(main), timeout=5),
          "a notice shows in the main and Settings windows")


def check_parent_death(env):
    """The program ends with the process that started it, though its socket stays open."""
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: the orphan comes to us
    ours, theirs = socket.socketpair()
    fd = theirs.fileno()
    parent = subprocess.Popen(["/bin/bash", "-c", f'"$0" --show-main 3<&{fd} {fd}<&- & echo $!; read -r _', BINARY],
                              pass_fds=(fd,), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    theirs.close()
    pid = int(parent.stdout.readline())
    check(wait_for(lambda: find_app(pid), timeout=30) is not None, "a program started by a parent shell runs")
    parent.stdin.close()
    parent.wait()

    def reaped():
        done, status = os.waitpid(pid, os.WNOHANG)
        return os.waitstatus_to_exitcode(status) if done == pid else None
    status = None
    deadline = time.monotonic() + 15
    while status is None and time.monotonic() < deadline:
        status = reaped()
        time.sleep(0.02)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    check(status == 0, f"when its parent dies, the program ends with status 0 (got {status})")
    ours.close()


def check_robustness(app, server):
    """Malformed and unknown lines are skipped; what follows them still works."""
    server.send_raw(b'{"speech": \n[1,2\n{"speech": {"now": 5}}\n{"future": {"x": 1}}\n\n')
    server.send("speech", {"now": None, "queued": 0})
    main = window(app, "Kestrune")
    check(wait_for(lambda: {"Nothing is speaking", "Queued: 0"} <= set(label_texts(main)), timeout=5),
          "after malformed and unknown lines the next message is still shown")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    check_no_display()
    xvfb = start_display(SHOTS)
    launcher = start_registry()
    process = None
    try:
        env = dict(os.environ, GSK_RENDERER="cairo")
        env.pop("WAYLAND_DISPLAY", None)
        process, server = start_windows(["--show-main"], env=env)
        app = wait_for(lambda: find_app(process.pid), timeout=30)
        if not check(app is not None, "the program appears on the accessibility bus "
                     f"(DISPLAY {os.environ['DISPLAY']}, program status {process.poll()}, "
                     f"X server status {xvfb.poll()})"):
            return
        wait_for(lambda: window(app, "Kestrune") is not None, timeout=10)
        text, spans = make_book(500_000)
        check_main_and_settings(app, server)
        check_robustness(app, server)
        check_reader(app, server, text, spans)

        server.sock.close()  # EOF: the server is gone
        try:
            status = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"EOF on the socket ends the program with status 0 (got {status})")
        # Only our own lines on stderr, one per skipped message; GTK's chatter is kept quiet.
        err = process.stderr.read().splitlines() if status is not None else []
        check(len(err) == 3 and all(line.startswith("kestrune-windows: skipped a malformed message (") for line in err),
              f"stderr holds one line per malformed message and nothing else: {err}")

        check_parent_death(env)

        # SIGTERM quits cleanly as well.
        other, other_server = start_windows(["--show-main"], env=env)
        check(wait_for(lambda: find_app(other.pid), timeout=30) is not None, "a second program starts")
        other.send_signal(signal.SIGTERM)
        try:
            status = other.wait(timeout=15)
        except subprocess.TimeoutExpired:
            other.kill()
            status = None
        check(status == 0, f"SIGTERM ends the program with status 0 (got {status})")
    finally:
        if process is not None:
            if process.poll() is None:
                process.kill()
            process.wait()
            if failures:
                print(f"program status {process.returncode}, stderr:\n" + process.stderr.read())
        stop_display(launcher, xvfb)
    print(f"screenshots in {SHOTS}")


if __name__ == "__main__":
    sys.exit(run(main))
