"""What the desktop tests share: checks printed one per line, waits on
deadlines, an X server and accessibility bus of their own, and the window
program read through the accessibility tree (GTK 4.8 over AT-SPI).

Use /usr/bin/python3 (Debian's, which has gi), under dbus-run-session."""
import ctypes
import os
import random
import select
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# The application as the accessibility tree names it: its id, not the program file.
APP_NAME = "org.kestrune.Kestrune"
T0 = time.monotonic()
failures = []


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


def finish():
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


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
    """Does a button's action; a widget without one (a menu button) has it on a
    button inside."""
    for node in descendants(button):
        try:
            if Atspi.Action.get_n_actions(node) > 0:
                Atspi.Action.do_action(node, 0)
                return
        except GLib.Error:
            continue
    raise SystemExit(f"{role_and_name(button)} has no action")


def attribute_runs(view):
    """Every run of the text that has attributes: (start, end, attributes)."""
    count = Atspi.Text.get_character_count(view)
    runs, offset = [], 0
    while offset < count:
        attrs, start, end = Atspi.Text.get_attribute_run(view, offset, False)
        if attrs:
            runs.append((start, end, dict(attrs)))
        if end <= offset:
            break
        offset = end
    return runs


def highlight(view):
    """(highlighted regions, word runs) read from the text's attribute runs in
    one walk. The sentence is where a background is set. GTK 4.8 tells every
    tag's background as "0,0,0", but a tag on a word splits the sentence's
    run: the word is the middle of three runs, or the shorter of two (at the
    sentence's start or end). Its colour is checked on screen."""
    background = [(s, e) for s, e, a in attribute_runs(view) if "bg-color" in a]
    regions, pieces = [], []
    for s, e in background:
        if regions and regions[-1][1] == s:
            regions[-1] = (regions[-1][0], e)
            pieces[-1].append((s, e))
        else:
            regions.append((s, e))
            pieces.append([(s, e)])
    words = []
    for runs in pieces:
        if len(runs) == 3:
            words.append(runs[1])
        elif len(runs) == 2:
            words.append(min(runs, key=lambda r: r[1] - r[0]))
    return regions, words


def window_origin(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$", "getwindowgeometry", "--shell"],
                         check=True, capture_output=True, text=True).stdout
    geometry = dict(line.split("=") for line in out.split())
    return int(geometry["X"]), int(geometry["Y"]), int(geometry["WINDOW"])


def listen(event_type):
    """(listener, events seen): every `event_type` event from now on, as
    (type, detail1, source name), collected while pump() runs."""
    seen = []

    def heard(event):
        seen.append((event.type, event.detail1, role_and_name(event.source)[1]))

    listener = Atspi.EventListener.new(heard)
    listener.register(event_type)
    return listener, seen


def pump():
    """Delivers the events that arrived; true, for use inside wait_for."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass
    return True


def focus(title):
    """Gives the window titled `title` the keyboard (bare Xvfb has no window manager to)."""
    _, _, wid = window_origin(title)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True)


def keys(title, *names):
    """Types `names` (xdotool key names) into the window titled `title`."""
    focus(title)
    subprocess.run(["xdotool", "key", "--delay", "30", *names], check=True)


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def pixels(title, x, y, width, height):
    """The window's pixels in a rectangle of window coordinates, as (r, g, b)."""
    _, _, wid = window_origin(title)
    raw = subprocess.run(["import", "-window", str(wid), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)]


def text_contrast(title, view, start, end):
    """(background, text colour, contrast) of the characters [start, end) of
    `view` as drawn on screen, those on the first one's line: the background is the colour
    most pixels have, the text the pixel farthest from it (a glyph's core)."""
    boxes = [Atspi.Text.get_character_extents(view, i, Atspi.CoordType.WINDOW) for i in range(start, end)]
    boxes = [b for b in boxes if b.y == boxes[0].y and b.width > 0]  # the first line's
    x0, y0 = min(b.x for b in boxes), min(b.y for b in boxes)
    x1, y1 = max(b.x + b.width for b in boxes), max(b.y + b.height for b in boxes)
    seen = pixels(title, x0, y0, x1 - x0, y1 - y0)
    counts = {}
    for p in seen:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    text = max(seen, key=lambda p: contrast(p, background))
    return background, text, contrast(background, text)


def screenshot(title, path):
    """A picture of the window titled `title`, saved at `path`."""
    _, _, wid = window_origin(title)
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


def start_display(log_folder):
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
                                stderr=open(os.path.join(log_folder, "xvfb.log"), "w"))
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


def stop_display(launcher, xvfb):
    """Ends what start_registry and start_display started."""
    launcher.terminate()
    launcher.wait()
    xvfb.terminate()
    xvfb.wait()


def run(main):
    """Runs a test's `main`, an unexpected stop counted as a failure; the exit status."""
    try:
        main()
    except SystemExit as stop:
        if stop.code not in (None, 0, 1):
            check(False, str(stop.code))
    return finish()
