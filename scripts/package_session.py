#!/usr/bin/env python3
"""One user session against installed programs, as scripts/package_test.sh
runs it after installing the package.

Usage: package_session.py <bindir> <version> <work folder>

Starts <bindir>/Kestrune headless (no display variables; SDL's disk audio
driver records what plays) with HOME and the XDG folders inside the work
folder, checks that a second server refuses to start, then drives
<bindir>/kestrune-mcp over its standard input and output as an MCP client
would: initialize, tools/list, list_voices, save_audio, speak and an
audiobook render. Ends the server with SIGTERM. Prints one line per check
and exits with status 1 at the first failure; every process it started is
ended before it returns.
"""
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time

TOOLS = {"speak", "stop_speaking", "read_in_reader", "queue_speech", "list_profiles", "list_voices",
         "save_audio", "create_audiobook", "audiobook_status", "cancel_audiobook"}
SAMPLE_RATE = 22050  # the app's playback rate, and so the disk driver's
TEXT = "Hello from the installed speech server. This is what you hear."
VOICE = "espeak:gmw/en-US"  # espeak-ng speaks a text the same way every time
BOOK = "Chapter 1\n\nThe fox ran across the field.\n\nChapter 2\n\nThe fox slept under the old oak tree.\n"


class Failed(Exception):
    pass


def check(condition, what, detail=""):
    if not condition:
        raise Failed(what + (": " + detail if detail else ""))
    print("ok " + what, flush=True)


def wait_until(condition, seconds):
    """Polls `condition` until it holds or `seconds` pass; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.02)


def audible_seconds(samples, floor=64):
    loud = [i for i, s in enumerate(samples) if abs(s) > floor]
    return (loud[-1] + 1 - loud[0]) / SAMPLE_RATE if loud else 0.0


def samples_of(data):
    return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])


def probe(path):
    """ffprobe's view of a file: its first audio stream and its chapters."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_chapters", "-show_format",
                          "-of", "json", path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise Failed("ffprobe cannot read %s: %s" % (path, out.stderr.strip()))
    return json.loads(out.stdout)


class Helper:
    """The helper on pipes: one JSON object per line each way."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.pending = b""
        self.next_id = 0

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def read_line(self, seconds):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise Failed("no reply from the helper within %d s" % seconds)
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise Failed("the helper closed its output (status %s)" % self.process.poll())
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def request(self, method, params, seconds=120):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        reply = self.read_line(seconds)
        if reply.get("id") != self.next_id or "result" not in reply:
            raise Failed("%s: unexpected reply %s" % (method, json.dumps(reply)))
        return reply["result"]

    def call(self, tool, arguments, seconds=120):
        """The tool's text and whether it is an error."""
        result = self.request("tools/call", {"name": tool, "arguments": arguments}, seconds)
        return result["content"][0]["text"], result["isError"]

    def close(self, seconds=30):
        self.process.stdin.close()
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def final_status(helper, job):
    """audiobook_status's text once the job has ended, else None."""
    text, _ = helper.call("audiobook_status", {"job_id": job})
    return None if text.startswith("running: ") else text


def session(bindir, version, work, env):
    helper = Helper(os.path.join(bindir, "kestrune-mcp"), env)
    try:
        init = helper.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "package-test", "version": "1"}})
        check(init["protocolVersion"] == "2025-06-18", "initialize answers the version asked for")
        check(init["serverInfo"]["version"] == version, "the helper reports the package's version",
              "%s, package %s" % (init["serverInfo"]["version"], version))
        helper.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

        names = {tool["name"] for tool in helper.request("tools/list", {})["tools"]}
        check(names == TOOLS, "tools/list lists the ten tools", str(sorted(names)))

        voices, error = helper.call("list_voices", {})
        check(not error and "\nflite:slt: " in "\n" + voices and voices.endswith("\nDefault voice: flite:slt"),
              "list_voices lists the engines' voices and the default", voices[-300:])

        saved_path = os.path.join(work, "saved", "hello.wav")
        text, error = helper.call("save_audio", {"text": TEXT, "voice": VOICE, "path": saved_path})
        check(not error and text == saved_path, "save_audio answers with the file it wrote", text)
        stream = probe(saved_path)["streams"][0]
        check((stream["codec_name"], stream["sample_rate"], stream["channels"]) == ("pcm_s16le", "22050", 1),
              "the saved file is 16-bit mono WAV at 22,050 Hz", json.dumps(stream))
        with open(saved_path, "rb") as wav:
            saved_seconds = audible_seconds(samples_of(wav.read()[44:]))
        check(2.0 < saved_seconds < 10.0, "the saved speech lasts as long as the text", "%.2f s" % saved_seconds)

        text, error = helper.call("speak", {"text": TEXT, "voice": VOICE, "wait": True})
        check(not error and text == "Spoken.", "speak with wait reports the text spoken", text)
        # The disk driver writes at playback pace: what played is on disk once
        # it has grown half a second more.
        audio = env["SDL_DISKAUDIOFILE"]
        target = os.path.getsize(audio) + SAMPLE_RATE
        wait_until(lambda: os.path.getsize(audio) >= target, 60)
        with open(audio, "rb") as raw:
            played = audible_seconds(samples_of(raw.read()))
        check(saved_seconds - 0.05 <= played <= saved_seconds + 1.0,
              "all of the speech was played", "played %.2f s, saved %.2f s" % (played, saved_seconds))

        # The helper starts the renderer from its own folder: this is what
        # finds the installed app beside the installed helper.
        book = os.path.join(work, "fox.txt")
        with open(book, "w") as out:
            out.write(BOOK)
        m4b = os.path.join(work, "books", "fox.m4b")
        text, error = helper.call("create_audiobook", {"file": book, "output": m4b})
        check(not error and "Audiobook job " in text, "create_audiobook starts a job", text)
        if "finished: " not in text:  # a tiny book may be done within the start wait
            job = text.split("Audiobook job ", 1)[1].split(" ", 1)[0]
            text = wait_until(lambda: final_status(helper, job), 90)
        check(text and ("finished: " in text or text.startswith("done: ")) and os.path.exists(m4b),
              "the audiobook render finishes", str(text))
        book_probe = probe(m4b)
        check(book_probe["streams"][0]["codec_name"] == "aac" and float(book_probe["format"]["duration"]) > 2.0,
              "the audiobook is AAC audio of the book's length", json.dumps(book_probe["format"]))
        check([c["tags"]["title"] for c in book_probe["chapters"]] == ["Chapter 1", "Chapter 2"],
              "the audiobook has the book's chapters", json.dumps(book_probe["chapters"]))
    finally:
        status = helper.close()
    check(status == 0, "the helper ends with status 0 at end of input", str(status))


def main():
    bindir, version, work = sys.argv[1:4]
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    # A fresh login of a machine without a display.
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_STATE_HOME": os.path.join(home, ".local/state"), "XDG_RUNTIME_DIR": runtime,
           "SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": os.path.join(work, "played.raw")}
    discovery = os.path.join(home, ".local/share/Kestrune/speech-server.json")
    app_log = open(os.path.join(work, "app.log"), "w+")
    app = subprocess.Popen([os.path.join(bindir, "Kestrune")], stdin=subprocess.DEVNULL, stderr=app_log, env=env)
    try:
        ready = wait_until(lambda: os.path.exists(discovery) or app.poll() is not None, 60)
        check(ready and app.poll() is None, "the installed server starts headless and writes its discovery file")

        second = subprocess.run([os.path.join(bindir, "Kestrune")], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, env=env, timeout=60)
        check(second.returncode == 1 and app.poll() is None, "a second server refuses to start",
              "status %d: %s" % (second.returncode, second.stderr.strip()))

        session(bindir, version, work, env)

        app.send_signal(signal.SIGTERM)
        status = app.wait(60)
        check(status == 0 and not os.path.exists(discovery),
              "the server ends on SIGTERM and removes its discovery file", "status %d" % status)
    except (Failed, KeyError, IndexError, ValueError, subprocess.TimeoutExpired) as failure:
        print("FAIL %s" % failure, flush=True)
        app_log.seek(0)
        print("server output:\n" + app_log.read(), flush=True)
        return 1
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
