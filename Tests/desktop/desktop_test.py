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
import shutil
import signal
import socket
import subprocess
import sys
import time

from desktop_support import (Atspi, Gio, GLib, XClient, attribute_runs, check, contrast, failures, find_app,
                             highlight, keys, label_texts, listen, luminance, nodes, one, press, pump, run, screenshot,
                             showing,
                             start_display, start_registry, stop_display, text_contrast, wait_for, window,
                             window_origin)

BINARY = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
# The no-display exit status, read from the protocol header so the two cannot drift apart.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Sources", "KestruneCommon",
                       "DesktopContract.hpp")) as header:
    contract = header.read()
    NO_DISPLAY_STATUS = int(re.search(r"noDisplayStatus = (\d+);", contract).group(1))
    ANOTHER_STATUS = int(re.search(r"anotherWindowsStatus = (\d+);", contract).group(1))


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


def line_lengths(view, count):
    """The lengths of the text's first lines as laid out, up to `count` characters in."""
    lengths, offset = [], 0
    while offset < count:
        line = Atspi.Text.get_string_at_offset(view, offset, Atspi.TextGranularity.LINE)
        if line.end_offset <= offset:
            break
        lengths.append(len(line.content.rstrip("\n")))
        offset = line.end_offset
    return lengths


def visible(view, offset):
    """Whether the character at `offset` is inside the view's visible part."""
    c = Atspi.Text.get_character_extents(view, offset, Atspi.CoordType.WINDOW)
    v = Atspi.Component.get_extents(view, Atspi.CoordType.WINDOW)
    return c.height > 0 and v.y <= c.y and c.y + c.height <= v.y + v.height


def drawn(node):
    """Whether a widget is visible (GTK 4.8 tells showing for windows only)."""
    try:
        return node.get_state_set().contains(Atspi.StateType.VISIBLE)
    except GLib.Error:
        return False


def inside_window(node, title):
    """Whether `node` is shown and drawn wholly inside the window titled `title`."""
    _, _, wid = window_origin(title)
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(wid)], check=True, capture_output=True,
                         text=True).stdout
    geometry = dict(line.split("=") for line in out.split())
    e = Atspi.Component.get_extents(node, Atspi.CoordType.WINDOW)
    return e.x >= 0 and e.x + e.width <= int(geometry["WIDTH"]) and e.width > 0


def resize(title, width, height):
    _, _, wid = window_origin(title)
    subprocess.run(["xdotool", "windowsize", "--sync", str(wid), str(width), str(height)], check=True)


CONTROLS = ("Previous paragraph", "Previous sentence", "Play", "Stop", "Next sentence", "Next paragraph")


def check_highlight_contrast(reader_title, view, spans, sentence, style):
    """The spoken sentence and its word, as drawn, keep 4.5:1 between text and background."""
    start, end = spans[sentence]
    word = (start + 3, start + 8)
    bg, fg, ratio = text_contrast(reader_title, view, word[1] + 1, min(word[1] + 12, end))
    check(ratio >= 4.5, f"{style}: the highlighted sentence's text has {ratio:.2f}:1 contrast ({fg} on {bg})")
    page_bg, _, _ = text_contrast(reader_title, view, spans[sentence + 2][0], spans[sentence + 2][0] + 8)
    check(contrast(bg, page_bg) > 1.1, f"{style}: the sentence stands out from the page ({bg} on {page_bg})")
    wbg, wfg, wratio = text_contrast(reader_title, view, *word)
    check(wratio >= 4.5, f"{style}: the highlighted word's text has {wratio:.2f}:1 contrast ({wfg} on {wbg})")
    check(contrast(wbg, bg) >= 1.4, f"{style}: the word stands out from its sentence ({wbg} in {bg})")
    return page_bg, ratio, wratio


def check_reader(app, server, text, spans, shots):
    started = time.monotonic()
    server.send("reader", {"text": text, "sentences": spans})
    reader = wait_for(lambda: (w := window(app, "Reader")) is not None and showing(w) and w, timeout=20)
    if not check(bool(reader), "a reader message opens the window Reader"):
        return
    view = one(reader, Atspi.Role.TEXT, "Text being read")
    shown = wait_for(lambda: Atspi.Text.get_character_count(view) == len(text), timeout=20)
    check(bool(shown), f"the Reader shows all {len(text)} characters "
                       f"({Atspi.Text.get_character_count(view)}) after {time.monotonic() - started:.2f} s")
    check(Atspi.Text.get_text(view, 0, 200) == text[:200], "the text starts as sent")
    paragraphs = paragraph_starts(text, spans)
    resize("Reader", 1200, 800)
    lengths = wait_for(lambda: (n := line_lengths(view, 3000)) and max(n) < 120 and n, timeout=5) or \
        line_lengths(view, 3000)
    check(60 <= max(lengths) <= 85, f"in a 1200 px wide Reader the lines are kept near 75 characters: "
                                    f"longest {max(lengths)}")

    # Far into the text, so that it must scroll; the word inside the sentence.
    current = paragraphs[len(paragraphs) // 2] + 1
    start, end = spans[current]
    before = Atspi.Text.get_character_extents(view, end - 1, Atspi.CoordType.WINDOW)
    listener, events = listen("object:text-caret-moved")
    server.send("reading", {"state": "playing", "speed": 1.0})
    server.send("position", {"sentence": current, "word": None})
    server.send("position", {"sentence": current, "word": [start + 3, start + 8]})
    got = wait_for(lambda: (h := highlight(view)) == ([(start, end)], [(start + 3, start + 8)]) and h,
                   timeout=10) or highlight(view)
    check(got == ([(start, end)], [(start + 3, start + 8)]),
          f"sentence {current} and its word are highlighted: {got} (runs {[r[:2] for r in attribute_runs(view)]})")
    check(not any("weight" in a or "size" in a or "scale" in a for _, _, a in attribute_runs(view)),
          "the highlight sets colours only, nothing that changes the layout")
    check(wait_for(lambda: Atspi.Text.get_caret_offset(view) == start, timeout=5),
          f"the caret stands at the spoken sentence ({Atspi.Text.get_caret_offset(view)}, want {start})")
    check(wait_for(lambda: pump() and ("object:text-caret-moved", start, "Text being read") in events, timeout=5),
          f"screen readers and magnifiers are told: the caret moved to {start} ({events[-3:]})")
    listener.deregister("object:text-caret-moved")
    check(wait_for(lambda: visible(view, start), timeout=5), "the highlighted sentence is scrolled into view")
    after = Atspi.Text.get_character_extents(view, end - 1, Atspi.CoordType.WINDOW)
    check(wait_for(lambda: visible(view, start), timeout=1) and (before.height, before.width) == (after.height, after.width),
          "the sentence's last character keeps its size with the word highlighted")
    label = wait_for(lambda: f"Sentence {current + 1} of {len(spans)}" in label_texts(reader), timeout=5)
    check(bool(label), f"the header says Sentence {current + 1} of {len(spans)}")
    pause = one(reader, Atspi.Role.PUSH_BUTTON, "Pause")
    check(bool(pause), "while playing, the play button is named Pause")
    check_highlight_contrast("Reader", view, spans, current, "light style")
    screenshot("Reader", os.path.join(shots, "reader-light-wide.png"))

    # A plain click only focuses; the text's menu reads from where it was opened.
    target = next(i for i in range(current + 3, current - 4, -1) if i != current and visible(view, spans[i][0] + 2))
    r = Atspi.Text.get_character_extents(view, spans[target][0] + 2, Atspi.CoordType.WINDOW)
    wx, wy, _ = window_origin("Reader")
    at = [str(wx + r.x + max(1, r.width // 2)), str(wy + r.y + r.height // 2)]
    subprocess.run(["xdotool", "mousemove", *at, "click", "1"], check=True)
    got = server.receive(1, timeout=1.5)
    check(got == [], f"a plain click on the text sends nothing: {got}")
    subprocess.run(["xdotool", "mousemove", *at, "click", "3"], check=True)
    item = wait_for(lambda: [n for n in nodes(reader, Atspi.Role.MENU_ITEM) if "Read from Here" in (n.get_name() or "")
                             and drawn(n)], timeout=10)
    if check(bool(item), "a right click on the text offers Read from Here"):
        press(item[0])
        got = server.receive(1)
        check(got == [{"readFrom": target}], f"Read from Here on sentence {target} sends {got}")

    # The buttons, in one transcript. Previous paragraph from inside a
    # paragraph goes to the start of the paragraph before.
    p = paragraphs.index(current - 1)
    for name in ("Previous paragraph", "Previous sentence", "Next sentence", "Next paragraph", "Pause", "Stop"):
        press(one(reader, Atspi.Role.PUSH_BUTTON, name))
    got = server.receive(6)
    wanted = [{"readFrom": paragraphs[p - 1]}, {"readFrom": current - 1}, {"readFrom": current + 1},
              {"readFrom": paragraphs[p + 1]}, {"pause": True}, {"stop": {}}]
    check(got == wanted, f"the reader's buttons send {got}, want {wanted}")

    # Keyboard only: Space plays or pauses whatever has the focus (here the
    # Next sentence button, which Space would otherwise press), Escape stops,
    # the arrows step by sentence and paragraph.
    keys("Reader", "Tab", "Tab", "space", "Escape", "Left", "Right", "Up", "Down")
    got = server.receive(6)
    wanted = [{"pause": True}, {"stop": {}}, {"readFrom": current - 1}, {"readFrom": current + 1},
              {"readFrom": paragraphs[p - 1]}, {"readFrom": paragraphs[p + 1]}]
    check(got == wanted, f"keys send {got}, want {wanted}")
    # Play after Stop: the server said stopped, and Play asks it to read on.
    server.send("reading", {"state": "stopped", "speed": 1.5})
    check(wait_for(lambda: highlight(view) == ([], []) and "Stopped" in label_texts(reader), timeout=5),
          "stopped: nothing is highlighted and the header reads Stopped")
    play = one(reader, Atspi.Role.PUSH_BUTTON, "Play")
    press(play)
    keys("Reader", "space")
    got = server.receive(2)
    check(got == [{"pause": False}, {"pause": False}], f"after Stop, Play and Space read on: {got}")

    speed_button = nodes(reader, Atspi.Role.PUSH_BUTTON, "Reading speed")
    check(bool(speed_button) and "1.5×" in label_texts(speed_button[0]),
          f"the server's speed shows on the speed button: {[label_texts(b) for b in speed_button]}")
    press(speed_button[0])
    speed = one(reader, Atspi.Role.SPIN_BUTTON, "Speed")
    check(wait_for(lambda: abs(Atspi.Value.get_current_value(speed) - 1.5) < 1e-9, timeout=5),
          "the server's speed shows in the Speed box")
    e = Atspi.Component.get_extents(speed, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(wx + e.x + e.width // 4), str(wy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "2.5"], check=True)
    subprocess.run(["xdotool", "key", "Return", "Escape"], check=True)
    got = server.receive(1)
    check(got == [{"speed": 2.5}], f"a speed typed into the Speed box is sent, and Escape there stops nothing: {got}")
    check(server.receive(1, timeout=1) == [], "nothing else was sent")

    # Scrolling away is kept; Back to Current returns.
    server.send("reading", {"state": "playing", "speed": 2.5})
    server.send("position", {"sentence": current, "word": None})
    wait_for(lambda: visible(view, start), timeout=5)
    vx, vy, _ = window_origin("Reader")
    v = Atspi.Component.get_extents(view, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(vx + v.x + v.width // 2), str(vy + v.y + v.height // 2),
                    "click", "--repeat", "25", "--delay", "10", "5"], check=True)
    back = wait_for(lambda: [n for n in nodes(reader, Atspi.Role.PUSH_BUTTON, "Back to current") if drawn(n)],
                    timeout=10)
    check(bool(back) and not visible(view, start), "scrolled away from the spoken sentence, Back to current shows")
    where = Atspi.Text.get_character_extents(view, start, Atspi.CoordType.WINDOW).y  # off screen
    server.send("position", {"sentence": current + 1, "word": None})
    wait_for(lambda: highlight(view)[0] == [tuple(spans[current + 1])], timeout=5)
    moved = wait_for(lambda: Atspi.Text.get_character_extents(view, start, Atspi.CoordType.WINDOW).y != where, timeout=1)
    check(not moved and not visible(view, spans[current + 1][0]), "the next sentence does not take the view back")
    if back:
        b = Atspi.Component.get_extents(back[0], Atspi.CoordType.WINDOW)
        subprocess.run(["xdotool", "mousemove", str(vx + b.x + b.width // 2), str(vy + b.y + b.height // 2),
                        "click", "1"], check=True)
        # (GTK 4.8 leaves a hidden button's accessible state as it was.)
        if not check(wait_for(lambda: visible(view, spans[current + 1][0]), timeout=5),
                     "Back to current shows the spoken sentence again"):
            screenshot("Reader", os.path.join(shots, "reader-back-failed.png"))

    # Text size: larger, then normal again; the lines stay near 75 characters.
    normal = Atspi.Text.get_character_extents(view, spans[current + 1][0], Atspi.CoordType.WINDOW).height
    keys("Reader", "ctrl+plus", "ctrl+plus")
    check(wait_for(lambda: Atspi.Text.get_character_extents(view, spans[current + 1][0], Atspi.CoordType.WINDOW)
                   .height > normal, timeout=5), "Ctrl+plus makes the text larger")
    check(wait_for(lambda: 60 <= max(line_lengths(view, 3000)) <= 85, timeout=5),
          f"larger text keeps lines near 75 characters: {max(line_lengths(view, 3000))}")
    keys("Reader", "ctrl+0")
    check(wait_for(lambda: Atspi.Text.get_character_extents(view, spans[current + 1][0], Atspi.CoordType.WINDOW)
                   .height == normal, timeout=5), "Ctrl+0 brings the normal size back")

    # Narrow: every control stays on a 360 px wide Reader.
    resize("Reader", 360, 640)
    check(wait_for(lambda: all(inside_window(one(reader, Atspi.Role.PUSH_BUTTON, n), "Reader")
                               for n in ("Previous paragraph", "Previous sentence", "Pause", "Stop", "Next sentence",
                                         "Next paragraph")), timeout=5),
          "at 360 px every reading control is inside the window")
    check(inside_window(nodes(reader, Atspi.Role.PUSH_BUTTON, "Main menu")[-1], "Reader") and
          inside_window(speed_button[0], "Reader"), "and so are the speed and main menu buttons")
    screenshot("Reader", os.path.join(shots, "reader-light-narrow.png"))
    resize("Reader", 720, 640)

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
          f"the header counts the new sentences: {label_texts(reader)}")


SETTINGS = {"server": True,
            "voices": [{"id": "en-a", "name": "Alba"}, {"id": "en-b", "name": "Bram"}, {"id": "en-c", "name": "Cora"}],
            "defaultVoice": "en-b",
            "profiles": [{"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow"}]}


def profile_names(preferences):
    return [Atspi.Text.get_text(n, 0, Atspi.Text.get_character_count(n)) for n in nodes(preferences, Atspi.Role.TEXT)
            if n.get_name().startswith("Name of profile")]


def check_main_and_preferences(app, server, shots):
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
    screenshot("Kestrune", os.path.join(shots, "main-light-wide.png"))
    press(one(main, Atspi.Role.PUSH_BUTTON, "Stop"))
    got = server.receive(1)
    check(got == [{"stopSpeech": {}}], f"Stop in the main window sends {got}")

    # By keyboard: F10 opens the main menu, Return takes its first item.
    server.send("settings", SETTINGS)
    keys("Kestrune", "F10")
    check(wait_for(lambda: [n for n in nodes(main, Atspi.Role.MENU_ITEM, "Preferences")
                            if n.get_state_set().contains(Atspi.StateType.FOCUSED)], timeout=10),
          "F10 opens the main menu with the focus on Preferences")
    items = [n.get_name() for n in nodes(main, Atspi.Role.MENU_ITEM)]
    check(items == ["Preferences", "Keyboard Shortcuts", "About Kestrune", "Quit"], f"the main menu holds {items}")
    subprocess.run(["xdotool", "key", "Return"], check=True)
    preferences = wait_for(lambda: (w := window(app, "Preferences")) is not None and showing(w) and w, timeout=10)
    if not check(bool(preferences), "F10 and Return open the Preferences"):
        return
    keys("Preferences", "Escape")
    check(wait_for(lambda: not showing(window(app, "Preferences")), timeout=5), "Escape closes the Preferences")
    keys("Kestrune", "ctrl+comma")
    preferences = wait_for(lambda: (w := window(app, "Preferences")) is not None and showing(w) and w, timeout=10)
    if not check(bool(preferences), "Ctrl+comma opens the Preferences"):
        return
    switch = one(preferences, Atspi.Role.CHECK_BOX, "Local speech server")
    check(switch.get_state_set().contains(Atspi.StateType.CHECKED), "the server switch is on, as the settings say")
    check(any("127.0.0.1" in (t or "") for t in label_texts(preferences)), "the switch says what the server is for")
    voice = one(preferences, Atspi.Role.COMBO_BOX, "Default voice")
    check("Bram" in label_texts(voice), f"the default voice shows Bram: {label_texts(voice)}")
    # (GTK 4.8 answers an entry's get_text(0, -1) with nothing.)
    check(profile_names(preferences) == ["News", "Slow"], f"the profile rows are News and Slow: {profile_names(preferences)}")
    check("Cora" in label_texts(one(preferences, Atspi.Role.COMBO_BOX, "Voice of profile News")) and
          "Default voice" in label_texts(one(preferences, Atspi.Role.COMBO_BOX, "Voice of profile Slow")),
          "the profile rows show their voices")
    screenshot("Preferences", os.path.join(shots, "preferences-light-wide.png"))

    # Applying the settings sent nothing back: the first message is the Test's.
    press(one(preferences, Atspi.Role.PUSH_BUTTON, "Test"))
    got = server.receive(1)
    check(got == [{"testVoice": "en-b"}], f"Test sends {got}, and applying the settings sent nothing before it")

    sx, sy, _ = window_origin("Preferences")
    e = Atspi.Component.get_extents(switch, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 2), str(sy + e.y + e.height // 2),
                    "click", "1"], check=True)
    got = server.receive(1)
    check(got == [{"setServer": False}], f"a click on the switch sends {got}")

    # Type a new speed into the Slow profile's box.
    spin = one(preferences, Atspi.Role.SPIN_BUTTON, "Speed of profile Slow")
    e = Atspi.Component.get_extents(spin, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 4), str(sy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "0.75"], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    got = server.receive(1)
    wanted = [{"setProfiles": [{"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow", "speed": 0.75}]}]
    check(got == wanted, f"editing a profile's speed sends the whole list: {got}")

    # Add, rename (leaving the entry by Tab), delete, undo: each sends the whole list.
    press(one(preferences, Atspi.Role.PUSH_BUTTON, "Add profile"))
    entry = one(preferences, Atspi.Role.TEXT, "Name of profile Profile 3")
    e = Atspi.Component.get_extents(entry, Atspi.CoordType.WINDOW)
    subprocess.run(["xdotool", "mousemove", str(sx + e.x + e.width // 2), str(sy + e.y + e.height // 2),
                    "click", "1", "key", "ctrl+a", "type", "Evening"], check=True)
    subprocess.run(["xdotool", "key", "Tab"], check=True)
    press(one(preferences, Atspi.Role.PUSH_BUTTON, "Delete profile Slow"))
    got = server.receive(3)
    news, slow = {"name": "News", "voice": "en-c", "speed": 1.25}, {"name": "Slow", "speed": 0.75}
    wanted = [{"setProfiles": [news, slow, {"name": "Profile 3"}]},
              {"setProfiles": [news, slow, {"name": "Evening"}]},
              {"setProfiles": [news, {"name": "Evening"}]}]
    check(got == wanted, f"adding, renaming and deleting profiles send {got}, want {wanted}")
    check(wait_for(lambda: profile_names(preferences) == ["News", "Evening"], timeout=5),
          f"the rows follow: {profile_names(preferences)}")
    undo = wait_for(lambda: [n for n in nodes(preferences, Atspi.Role.PUSH_BUTTON)
                             if (n.get_name() or "").startswith("Undo") and drawn(n)], timeout=5)
    if check(bool(undo) and "Profile “Slow” deleted" in label_texts(preferences),
             "a toast says the profile was deleted and offers Undo"):
        press(undo[0])
        got = server.receive(1)
        check(got == [{"setProfiles": [news, slow, {"name": "Evening"}]}], f"Undo puts it back where it was: {got}")
        check(wait_for(lambda: profile_names(preferences) == ["News", "Slow", "Evening"], timeout=5),
              f"and its row: {profile_names(preferences)}")

    # The server's answer redraws the page and, again, sends nothing back.
    server.send("settings", dict(SETTINGS, server=False, defaultVoice="en-a", profiles=[{"name": "Night", "voice": "en-a"}]))
    check(wait_for(lambda: profile_names(preferences) == ["Night"] and "Alba" in label_texts(voice), timeout=5),
          f"new settings replace the rows and the default voice: {profile_names(preferences)}")
    check(not switch.get_state_set().contains(Atspi.StateType.CHECKED), "the switch follows the settings")
    press(one(preferences, Atspi.Role.PUSH_BUTTON, "Test"))
    got = server.receive(1)
    check(got == [{"testVoice": "en-a"}], f"Test sends {got}, nothing came before it")

    server.send("notice", "The voice Zed is not installed.")
    check(wait_for(lambda: "The voice Zed is not installed." in label_texts(preferences) and
                   "The voice Zed is not installed." in label_texts(main), timeout=5),
          "a notice shows as a toast in the main window and the Preferences")
    resize("Preferences", 360, 560)
    check(wait_for(lambda: inside_window(one(preferences, Atspi.Role.PUSH_BUTTON, "Test"), "Preferences"), timeout=5),
          "at 360 px the Preferences keep their controls inside")
    screenshot("Preferences", os.path.join(shots, "preferences-light-narrow.png"))
    XClient().close_window(window_origin("Preferences")[2])
    check(wait_for(lambda: not showing(window(app, "Preferences")), timeout=5), "the Preferences close")


def check_one_application(app, process, env):
    """Every window is the application org.kestrune.Kestrune; a second program
    finds the first and leaves; the desktop's activation shows the main window."""
    check(app.get_name() == "org.kestrune.Kestrune", f"the application's accessible name is its id: {app.get_name()}")
    titles = [w.get_name() for w in (app.get_child_at_index(i) for i in range(app.get_child_count()))
              if w is not None and showing(w)]
    classed = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^org\\.kestrune\\.Kestrune$"],
                             capture_output=True, text=True).stdout.split()
    by_name = [window_origin(t)[2] for t in titles]
    check({"Kestrune", "Reader"} <= set(titles) and sorted(map(int, classed)) == sorted(by_name),
          f"every window shown ({titles}) has the class org.kestrune.Kestrune")
    ours, theirs = socket.socketpair()
    fd = theirs.fileno()
    second = subprocess.run(["/bin/bash", "-c", f'exec "$0" 3<&{fd} {fd}<&-', BINARY], pass_fds=(fd,), env=env,
                            capture_output=True, text=True, timeout=60)
    theirs.close()
    ours.close()
    lines = second.stderr.splitlines()
    check(second.returncode == ANOTHER_STATUS and len(lines) == 1 and "already run" in lines[0],
          f"a second window program leaves the first one the windows: status {second.returncode}, {lines}")

    XClient().close_window(window_origin("Kestrune")[2])
    check(wait_for(lambda: not showing(window(app, "Kestrune")), timeout=5), "the main window closes")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.kestrune.Kestrune", "/org/kestrune/Kestrune", "org.freedesktop.Application", "Activate",
                  GLib.Variant("(a{sv})", ({"desktop-startup-id": GLib.Variant("s", "kestrune-test_TIME0")},)),
                  None, Gio.DBusCallFlags.NONE, 10000, None)
    check(wait_for(lambda: showing(window(app, "Kestrune")), timeout=10),
          "activating org.kestrune.Kestrune over D-Bus, as the menu does, shows the main window")


def check_dark(env, text, spans, shots):
    """The dark style: the windows follow it, and the highlight keeps its contrast."""
    process, server = start_windows(["--show-main"], env=dict(env, ADW_DEBUG_COLOR_SCHEME="prefer-dark"))
    try:
        app = wait_for(lambda: find_app(process.pid), timeout=30)
        if not check(app is not None, "the program starts in the dark style"):
            return
        wait_for(lambda: showing(window(app, "Kestrune")), timeout=10)
        screenshot("Kestrune", os.path.join(shots, "main-dark-wide.png"))
        resize("Kestrune", 360, 400)
        screenshot("Kestrune", os.path.join(shots, "main-dark-narrow.png"))
        server.send("settings", SETTINGS)
        server.send("reader", {"text": text, "sentences": spans})
        reader = wait_for(lambda: (w := window(app, "Reader")) is not None and showing(w) and w, timeout=20)
        if not check(bool(reader), "the dark Reader opens"):
            return
        view = one(reader, Atspi.Role.TEXT, "Text being read")
        wait_for(lambda: Atspi.Text.get_character_count(view) == len(text), timeout=20)
        start = spans[4][0]
        server.send("reading", {"state": "playing", "speed": 1.0})
        server.send("position", {"sentence": 4, "word": [start + 3, start + 8]})
        wait_for(lambda: highlight(view)[1] == [(start + 3, start + 8)], timeout=10)
        page, _, _ = check_highlight_contrast("Reader", view, spans, 4, "dark style")
        check(luminance(page) < 0.1, f"the page is dark: {page}")
        screenshot("Reader", os.path.join(shots, "reader-dark-wide.png"))
        resize("Reader", 360, 640)
        wait_for(lambda: Atspi.Component.get_extents(view, Atspi.CoordType.WINDOW).width < 360, timeout=5)
        screenshot("Reader", os.path.join(shots, "reader-dark-narrow.png"))
        keys("Reader", "ctrl+comma")
        if wait_for(lambda: showing(window(app, "Preferences")), timeout=10):
            screenshot("Preferences", os.path.join(shots, "preferences-dark-wide.png"))
            resize("Preferences", 360, 560)
            wait_for(lambda: inside_window(one(window(app, "Preferences"), Atspi.Role.PUSH_BUTTON, "Test"),
                                           "Preferences"), timeout=5)
            screenshot("Preferences", os.path.join(shots, "preferences-dark-narrow.png"))
        # Ctrl+Q quits: the Reader's reading stops, the program ends well.
        keys("Reader", "ctrl+q")
        got = [m for m in server.receive(2, timeout=10) if "readerClosed" in m]
        check(got == [{"readerClosed": {}}], f"Ctrl+Q stops the Reader's reading: {got}")
        check(process.wait(timeout=15) == 0, "Ctrl+Q ends the window program with status 0")
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()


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
        env = dict(os.environ, GSK_RENDERER="cairo", XDG_STATE_HOME=os.path.join(SHOTS, "state"))
        env.pop("WAYLAND_DISPLAY", None)
        shutil.rmtree(env["XDG_STATE_HOME"], ignore_errors=True)
        process, server = start_windows(["--show-main"], env=env)
        app = wait_for(lambda: find_app(process.pid), timeout=30)
        if not check(app is not None, "the program appears on the accessibility bus "
                     f"(DISPLAY {os.environ['DISPLAY']}, program status {process.poll()}, "
                     f"X server status {xvfb.poll()})"):
            return
        wait_for(lambda: window(app, "Kestrune") is not None, timeout=10)
        text, spans = make_book(500_000)
        check_main_and_preferences(app, server, SHOTS)
        check_robustness(app, server)
        check_reader(app, server, text, spans, SHOTS)
        keys("Kestrune", "ctrl+shift+slash")  # Ctrl+? on a US keyboard
        check(wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"],
                                              capture_output=True).returncode == 0, timeout=10),
              "Ctrl+? shows the Keyboard Shortcuts")
        screenshot("Keyboard Shortcuts", os.path.join(SHOTS, "shortcuts-light.png"))
        keys("Keyboard Shortcuts", "Escape")
        check_one_application(app, process, env)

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
        state = open(os.path.join(env["XDG_STATE_HOME"], "kestrune", "windows.ini")).read()
        check("[reader]" in state and "width=720" in state, f"the Reader's size is remembered: {state!r}")

        check_dark(env, text[:20_000], [s for s in spans if s[1] <= 20_000], SHOTS)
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
