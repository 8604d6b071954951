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

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
APP_NAME = os.path.basename(BINARY)
# The no-display exit status, read from the protocol header so the two cannot drift apart.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Sources", "KestruneApp", "desktop",
                       "DesktopProtocol.hpp")) as header:
    NO_DISPLAY_STATUS = int(re.search(r"noDisplayStatus = (\d+);", header.read()).group(1))
failures = []
T0 = time.monotonic()


def check(ok, what):
    print(f"{time.monotonic() - T0:6.2f} " + ("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(fn, timeout=10.0, every=0.02):
    """fn() until it gives a truthy value or the deadline passes; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(every)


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

def find_app(pid):
    """The application of process `pid` once it shows a window."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == APP_NAME and a.get_process_id() == pid and a.get_child_count() > 0:
            return a
    return None


def descendants(node):
    """The subtree under `node`; parts that go away while it is walked
    (rows rebuilt, popovers closed) are left out, and the caller's wait
    retries."""
    out = [node]
    try:
        for i in range(node.get_child_count()):
            c = node.get_child_at_index(i)
            if c is not None:
                out += descendants(c)
    except GLib.Error:
        pass
    return out


def role_and_name(node):
    try:
        return node.get_role(), node.get_name()
    except GLib.Error:
        return None, None


def window(app, title):
    for i in range(app.get_child_count()):
        w = app.get_child_at_index(i)
        if w is not None and w.get_name() == title:
            return w
    return None


def showing(node):
    return node is not None and node.get_state_set().contains(Atspi.StateType.SHOWING)


def nodes(root, role, name=None):
    return [n for n in descendants(root)
            if (rn := role_and_name(n))[0] == role and (name is None or rn[1] == name)]


def one(root, role, name, timeout=10.0):
    found = wait_for(lambda: nodes(root, role, name), timeout)
    if not check(len(found) == 1, f"one {role.value_nick} named {name!r}"):
        raise SystemExit(1)
    return found[0]


def label_texts(root):
    return [role_and_name(n)[1] for n in nodes(root, Atspi.Role.LABEL)]


def press(button):
    Atspi.Action.do_action(button, 0)


def highlight(view):
    """(sentence run, word run) read from the text's attribute runs in one walk:
    the sentence is where a background is set, the word is the bold run."""
    count = Atspi.Text.get_character_count(view)
    runs, offset = [], 0
    while offset < count:
        attrs, start, end = Atspi.Text.get_attribute_run(view, offset, False)
        if attrs:
            runs.append((start, end, dict(attrs)))
        if end <= offset:
            break
        offset = end
    background = [(s, e) for s, e, a in runs if "bg-color" in a]
    bold = [(s, e) for s, e, a in runs if a.get("weight") == "700"]
    # Adjacent runs (sentence, word, sentence) make one highlighted region.
    regions = []
    for s, e in background:
        if regions and regions[-1][1] == s:
            regions[-1] = (regions[-1][0], e)
        else:
            regions.append((s, e))
    return regions, bold


# ---------------------------------------------------------------- X helpers

def window_origin(title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$", "getwindowgeometry", "--shell"],
                         check=True, capture_output=True, text=True).stdout
    geometry = dict(line.split("=") for line in out.split())
    return int(geometry["X"]), int(geometry["Y"]), int(geometry["WINDOW"])


def screenshot(title, name):
    _, _, wid = window_origin(title)
    path = os.path.join(SHOTS, name)
    subprocess.run(["import", "-window", str(wid), path], check=True)
    return path


class XClient:
    """The window manager's part in closing a window: a WM_DELETE_WINDOW message.
    Bare Xvfb has no window manager to send it."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)

    def close_window(self, wid):
        event = XClient.ClientMessage()
        event.type = 33  # ClientMessage
        event.display = self.display
        event.window = wid
        event.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", False)
        event.format = 32
        event.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", False)
        padded = (ctypes.c_long * 24)()
        ctypes.memmove(padded, ctypes.byref(event), ctypes.sizeof(event))
        self.x.XSendEvent(self.display, wid, False, 0, padded)
        self.x.XFlush(self.display)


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


def start_display():
    """An Xvfb of our own on a display number picked at random among high ones
    (shared machines often have :0 or :99 in use), ready once it has written
    its number and a client gets through."""
    rng = random.Random()
    for _ in range(8):
        display = f":{rng.randint(200, 4000)}"
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets when its last client leaves,
        # and refuses connections meanwhile (the check below is such a client).
        xvfb = subprocess.Popen(["Xvfb", display, "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(SHOTS, "xvfb.log"), "w"))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([read_end], [], [], max(0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break  # Xvfb ended: the display is taken
            number += chunk
        os.close(read_end)
        env = dict(os.environ, DISPLAY=display)
        if number.strip() and subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                             capture_output=True).returncode == 0:
            os.environ["DISPLAY"] = display
            return xvfb
        xvfb.terminate()
        xvfb.wait()
    raise SystemExit("no X server could be started")


def start_registry():
    """The accessibility bus, up before any application, or the application is never listed."""
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def has_owner():
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                              Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    if not wait_for(has_owner, timeout=20):
        raise SystemExit("the accessibility bus did not start")
    return launcher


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
    screenshot("Reader", "reader.png")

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
    screenshot("Kestrune", "main.png")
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
    screenshot("Settings", "settings.png")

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
    xvfb = start_display()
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
        launcher.terminate()
        launcher.wait()
        xvfb.terminate()
        xvfb.wait()
    print(f"screenshots in {SHOTS}")


def finish():
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        main()
    except SystemExit as stop:
        if stop.code not in (None, 0, 1):
            check(False, str(stop.code))
    sys.exit(finish())
