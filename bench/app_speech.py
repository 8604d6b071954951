#!/usr/bin/env python3
"""Measures the Kestrune speech server per engine: synthesis speed and the
time from a play request to the first audible sample.

Usage (from the repository root):
    python3 bench/app_speech.py [--binary build/release/Kestrune] [--chars 20000]
                                [--rounds 3] [--json out.json]

Starts the server with HOME and XDG_DATA_HOME in a temporary folder and SDL's
disk audio driver (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=<temp>/audio.raw),
reads its discovery file and, for each engine's US English voice:

- synthesis speed: POST /v1/audio/speech with a text of about --chars
  characters; the server's CPU time (utime + stime from /proc/<pid>/stat)
  before and after gives characters per CPU second;
- time to first audio: POST /v1/read (which replies at once) of a short text,
  then polls the recording for the first sample of the speech written after
  the request (silence is exact zeros; a voice's own leading pause, 180 ms for
  flite, is not counted since its first samples are not zero). The disk driver writes at playback pace through a buffered file,
  so the figure includes up to one device period (46 ms) and one file buffer
  (4 KiB, 93 ms) beyond what a real device would show: an upper bound.

Medians of --rounds rounds. Standard library only; nothing leaves 127.0.0.1.
"""
import argparse
import array
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

VOICES = [("flite", "flite:slt"), ("espeak-ng", "espeak:gmw/en-US")]
SENTENCES = [
    "The keeper climbed the narrow stairs of the lighthouse as the light began to fail.",
    "Below her the harbour filled with boats running ahead of the weather.",
    "Somewhere beyond the rocks a bell rang twice and then fell silent.",
    "By morning the sea lay calm and silver, as if nothing had happened at all.",
]
SHORT = "Hello, this is the first sentence you hear."


def long_text(chars):
    out, i = [], 0
    while sum(len(s) + 1 for s in out) < chars:
        out.append(SENTENCES[i % len(SENTENCES)])
        i += 1
    return " ".join(out)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, binary, folder):
        self.folder = folder
        self.audio = os.path.join(folder, "audio.raw")
        env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
                   SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=self.audio)
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        discovery = os.path.join(folder, "data", "Kestrune", "speech-server.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(discovery):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("the server did not start")
            time.sleep(0.01)
        with open(discovery) as f:
            found = json.load(f)
        self.port, self.token = found["port"], found["token"]

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        data = json.dumps(body).encode() if body is not None else b""
        connection.request(method, path, body=data, headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json",
            "Content-Length": str(len(data))})
        reply = connection.getresponse()
        content = reply.read()
        connection.close()
        if reply.status != 200:
            raise SystemExit("%s %s: %d %s" % (method, path, reply.status, content[:200]))
        return content

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def synthesis_speed(server, voice, text):
    before = cpu_seconds(server.process.pid)
    wav = server.request("POST", "/v1/audio/speech", {"input": text, "voice": voice})
    used = cpu_seconds(server.process.pid) - before
    audio_seconds = (len(wav) - 44) / 2 / 22050
    return len(text) / max(used, 1e-9), audio_seconds / max(used, 1e-9)


def first_audio(server, voice):
    server.request("POST", "/v1/stop")
    start_offset = os.path.getsize(server.audio) if os.path.exists(server.audio) else 0
    start_offset -= start_offset % 2
    started = time.monotonic()
    server.request("POST", "/v1/read", {"input": SHORT, "voice": voice})
    while time.monotonic() - started < 30:
        if os.path.exists(server.audio):
            with open(server.audio, "rb") as f:
                f.seek(start_offset)
                data = f.read()
            samples = array.array("h", data[: len(data) - len(data) % 2])
            if any(samples):
                elapsed = time.monotonic() - started
                server.request("POST", "/v1/stop")
                return elapsed
        time.sleep(0.002)
    raise SystemExit("no audio within 30 s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--chars", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()

    text = long_text(args.chars)
    report = {}
    with tempfile.TemporaryDirectory() as folder:
        server = Server(os.path.abspath(args.binary), folder)
        try:
            first_audio(server, VOICES[0][1])  # opens the device once, outside the figures
            for engine, voice in VOICES:
                speeds, realtimes, latencies = [], [], []
                for _ in range(args.rounds):
                    chars_per_cpu, realtime = synthesis_speed(server, voice, text)
                    speeds.append(chars_per_cpu)
                    realtimes.append(realtime)
                    latencies.append(first_audio(server, voice))
                report[engine] = {
                    "voice": voice,
                    "characters": len(text),
                    "characters_per_cpu_second": round(statistics.median(speeds)),
                    "audio_seconds_per_cpu_second": round(statistics.median(realtimes), 1),
                    "first_audio_ms": round(statistics.median(latencies) * 1000, 1),
                }
        finally:
            server.stop()

    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-10s %-18s %14s %14s %16s" % ("engine", "voice", "chars/CPU s", "audio s/CPU s", "first audio ms"))
    for engine, r in report.items():
        print("%-10s %-18s %14d %14.1f %16.1f" % (engine, r["voice"], r["characters_per_cpu_second"],
                                                  r["audio_seconds_per_cpu_second"], r["first_audio_ms"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
