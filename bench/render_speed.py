#!/usr/bin/env python3
"""The renderer's speed side by side with what a user would otherwise run.

Usage (from the repository root, after building the Release app and
KestruneSynthesisRate, see bench/README.md):
    python3 bench/render_speed.py [--binary build/release/Kestrune]
        [--synthesis build/release/KestruneSynthesisRate] [--chars 200000]
        [--flite-chars 20000] [--rounds 3] [--stops 5] [--json out.json]

One run measures, round after round with the order rotated, on the same text:
  render     Kestrune --render-audiobook of the whole text in espeak-ng's voice
             (espeak:gmw/en-US): wall time, CPU time of the renderer and its
             reaped workers, CPU per core;
  pipeline   what a user would run instead: espeak-ng -v en-us -w book.wav,
             then ffmpeg's AAC encoder (the same fast coder and bitrate as the
             app) on that WAV;
  synthesis  characters per CPU second of the app's own synthesis
             (KestruneSynthesisRate: the renderer's units spoken by the app's
             synthesizer, nothing encoded) against the engines' command lines
             (espeak-ng on the whole text, flite -voice slt on its first
             --flite-chars characters);
  flite      a render of that shorter text in the default voice, flite:slt.
Then --stops renders are stopped with SIGTERM once under way: the time to the
renderer's exit and to the last worker's end, and whether a file was left.

The text is prose from the licence texts every Debian system has in
/usr/share/common-licenses, reflowed into paragraphs, with a "Chapter N"
heading every 20,000 characters: exactly --chars characters in all. The load
average is printed with every measurement: the machine may be shared, and
wall times then mean little; CPU times and their ratios still do.
Standard library only (ffprobe for the audio's length and bitrate).
"""
import argparse
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LICENCES = "/usr/share/common-licenses"
ESPEAK_VOICE = "espeak:gmw/en-US"
FLITE_VOICE = "flite:slt"
# The app's coder settings (Sources/KestruneApp/audio/AacEncoder.cpp).
AAC_OPTIONS = ["-c:a", "aac", "-aac_coder", "fast", "-b:a", "48k"]


def paragraphs():
    seen, found = set(), []
    for name in sorted(os.listdir(LICENCES)):
        with open(os.path.join(LICENCES, name), encoding="utf-8", errors="replace") as f:
            data = f.read()
        digest = hashlib.sha1(data.encode()).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        for block in re.split(r"\n\s*\n", data):
            text = re.sub(r"\s+", " ", block).strip()
            letters = sum(c.isalpha() for c in text)
            if len(text) >= 80 and letters >= 0.7 * len(text) and "http" not in text:
                found.append(text)
    return found


def make_book(path, chars):
    """A plain-text book of exactly `chars` characters: a title line, then
    paragraphs with a chapter heading every ~20,000 characters."""
    source = paragraphs()
    parts, size, in_chapter, chapter, i = ["Licences Read Aloud\n\n"], 0, 0, 0, 0
    size = len(parts[0])
    while True:
        if in_chapter == 0 or in_chapter > 20000:
            chapter += 1
            heading = "Chapter %d\n\n" % chapter
            parts.append(heading)
            size += len(heading)
            in_chapter = 1
        text = source[i % len(source)]
        i += 1
        room = chars - size - 2
        if len(text) >= room:
            cut = text.rfind(". ", 0, room)
            text = text[:cut + 1] if cut > 0 else text[:room]
            text += " " * (chars - size - 1 - len(text))
            parts.append(text + "\n")
            break
        parts.append(text + "\n\n")
        size += len(text) + 2
        in_chapter += len(text)
    book = "".join(parts)
    assert len(book) == chars, (len(book), chars)
    with open(path, "w", encoding="utf-8") as f:
        f.write(book)
    return chapter


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def run(args, stdout=subprocess.DEVNULL):
    """Runs a command to its end: wall seconds, CPU seconds (it and its reaped
    children), and its standard output when asked for."""
    start = time.monotonic()
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
    out = child.stdout.read() if stdout == subprocess.PIPE else b""
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args[:2]), err.decode(errors="replace").strip()[-300:]))
    return wall, usage.ru_utime + usage.ru_stime, out


def probe(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-of", "json", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return {}
    fmt = json.loads(result.stdout)["format"]
    return {"audio_seconds": float(fmt["duration"]), "kbps": int(fmt.get("bit_rate", 0)) / 1000.0,
            "mib": os.path.getsize(path) / 1048576.0}


def cpu_of(pid):
    """CPU seconds (user + system) of a live process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def render(binary, book, voice, folder):
    """A render: wall and CPU time (the renderer and its reaped workers), and
    each worker's CPU, sampled from /proc every 0.1 s (it misses at most a
    worker's last 0.1 s). The busiest process's CPU is what the wall time
    would be on processors the render had to itself."""
    output = os.path.join(folder, "out.m4b")
    before = load()
    reaped = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    child = subprocess.Popen([binary, "--render-audiobook", book, output, "--voice", voice],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    workers = {}
    while child.poll() is None:
        for pid in children_of(child.pid):
            used = cpu_of(pid)
            if used is not None:
                workers[pid] = used
        time.sleep(0.1)
    wall = time.monotonic() - start
    if child.returncode != 0:
        raise RuntimeError("the render failed with status %d" % child.returncode)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime - reaped.ru_utime - reaped.ru_stime
    own = cpu - sum(workers.values())
    sample = {"wall": wall, "cpu": cpu, "renderer_cpu": own, "worker_cpu": sorted(workers.values()),
              "busiest_cpu": max([own] + list(workers.values())), "load_before": before, "load_after": load()}
    sample.update(probe(output))
    os.remove(output)
    return sample


def pipeline(book, folder):
    wav, m4a = os.path.join(folder, "cli.wav"), os.path.join(folder, "cli.m4a")
    before = load()
    speak_wall, speak_cpu, _ = run(["espeak-ng", "-v", "en-us", "-w", wav, "-f", book])
    encode_wall, encode_cpu, _ = run(["ffmpeg", "-v", "error", "-y", "-i", wav] + AAC_OPTIONS + [m4a])
    sample = {"speak_wall": speak_wall, "speak_cpu": speak_cpu, "encode_wall": encode_wall,
              "encode_cpu": encode_cpu, "wall": speak_wall + encode_wall, "cpu": speak_cpu + encode_cpu,
              "load_before": before, "load_after": load()}
    sample.update(probe(m4a))
    os.remove(wav)
    os.remove(m4a)
    return sample


def app_synthesis(binary, book, voice):
    before = load()
    _, _, out = run([binary, book, voice], stdout=subprocess.PIPE)
    sample = json.loads(out)
    sample.update({"load_before": before, "load_after": load()})
    return sample


def flite_cli(book, folder):
    wav = os.path.join(folder, "flite.wav")
    before = load()
    wall, cpu, _ = run(["flite", "-voice", "slt", "-f", book, "-o", wav])
    os.remove(wav)
    return {"wall": wall, "cpu": cpu, "load_before": before, "load_after": load()}


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop_once(binary, book, folder):
    """Starts a render, stops it with SIGTERM once its first chapter is under
    way: seconds to the renderer's exit and to its last worker's end."""
    out = os.path.join(folder, "stop")
    os.mkdir(out)
    child = subprocess.Popen([binary, "--render-audiobook", book, os.path.join(out, "book.m4b"),
                              "--voice", ESPEAK_VOICE],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in child.stderr:
        if b" 0%" not in line:
            break
    workers = children_of(child.pid)
    sent = time.monotonic()
    child.send_signal(signal.SIGTERM)
    child.wait()
    exited = time.monotonic() - sent
    while not all(ended(w) for w in workers) and time.monotonic() - sent < 10:
        time.sleep(0.001)
    gone = time.monotonic() - sent
    left = os.listdir(out)
    shutil.rmtree(out)
    return {"exit": exited, "workers_gone": gone, "workers": len(workers), "files_left": len(left),
            "status": child.returncode}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--synthesis", default="build/release/KestruneSynthesisRate")
    parser.add_argument("--chars", type=int, default=200000)
    parser.add_argument("--flite-chars", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stops", type=int, default=5)
    parser.add_argument("--json", default="")
    options = parser.parse_args()
    for path in (options.binary, options.synthesis):
        if not os.access(path, os.X_OK):
            print("no executable at %s (build it first, see bench/README.md)" % path, file=sys.stderr)
            return 2
    for tool in ("espeak-ng", "flite", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            print("%s is not installed (bench/README.md names the packages)" % tool, file=sys.stderr)
            return 2

    cores = len(os.sched_getaffinity(0))
    folder = tempfile.mkdtemp(prefix="kestrune-speed-")
    try:
        book = os.path.join(folder, "book.txt")
        short = os.path.join(folder, "short.txt")
        chapters = make_book(book, options.chars)
        make_book(short, options.flite_chars)
        steps = [
            ("render", lambda: render(options.binary, book, ESPEAK_VOICE, folder)),
            ("pipeline", lambda: pipeline(book, folder)),
            ("synthesis_espeak", lambda: app_synthesis(options.synthesis, book, ESPEAK_VOICE)),
            ("synthesis_flite", lambda: app_synthesis(options.synthesis, short, FLITE_VOICE)),
            ("flite_cli", lambda: flite_cli(short, folder)),
            ("render_flite", lambda: render(options.binary, short, FLITE_VOICE, folder)),
        ]
        samples = {name: [] for name, _ in steps}
        for r in range(options.rounds):
            order = steps[r % len(steps):] + steps[:r % len(steps)]
            for name, step in order:
                try:
                    sample = step()
                except RuntimeError as error:
                    print("round %d, %s: %s" % (r + 1, name, error), file=sys.stderr)
                    return 1
                samples[name].append(sample)
                print("round %d %-16s %s" % (r + 1, name, json.dumps(sample)), file=sys.stderr)
        stops = [stop_once(options.binary, book, folder) for _ in range(options.stops)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def med(name, key):
        return statistics.median(s[key] for s in samples[name])

    render_wall, render_cpu = med("render", "wall"), med("render", "cpu")
    pipe_wall, pipe_cpu = med("pipeline", "wall"), med("pipeline", "cpu")
    fl_wall, fl_cpu = med("render_flite", "wall"), med("render_flite", "cpu")
    chars, short_chars = options.chars, options.flite_chars
    espeak_cli_rate = chars / med("pipeline", "speak_cpu")
    espeak_app_rate = chars / med("synthesis_espeak", "cpu_seconds")
    flite_cli_rate = short_chars / med("flite_cli", "cpu")
    flite_app_rate = short_chars / med("synthesis_flite", "cpu_seconds")
    print("Kestrune %s on %d processors; %d rounds, medians; load average (1, 5, 15 min) from %s to %s"
          % (options.binary, cores, options.rounds, samples["render"][0]["load_before"], load()))
    print("text: %d characters in %d chapters (flite: its first %d characters)" % (chars, chapters, short_chars))
    print()
    print("| what | wall | CPU | CPU per core (CPU / wall) | audio | bitrate | file |")
    print("|---|---|---|---|---|---|---|")
    for label, name, wall, cpu in (("app render, espeak-ng voice", "render", render_wall, render_cpu),
                                   ("espeak-ng -w, then ffmpeg AAC", "pipeline", pipe_wall, pipe_cpu),
                                   ("app render, flite:slt, shorter text", "render_flite", fl_wall, fl_cpu)):
        print("| %s | %.1f s | %.1f s | %.2f | %.0f min | %.1f kb/s | %.1f MiB |"
              % (label, wall, cpu, cpu / wall, med(name, "audio_seconds") / 60, med(name, "kbps"), med(name, "mib")))
    print("| (pipeline: espeak-ng alone / ffmpeg alone) | %.1f / %.1f s | %.1f / %.1f s | | | | |"
          % (med("pipeline", "speak_wall"), med("pipeline", "encode_wall"), med("pipeline", "speak_cpu"),
             med("pipeline", "encode_cpu")))
    for label, name in (("espeak-ng", "render"), ("flite:slt", "render_flite")):
        print("render, %s: renderer's own CPU %.1f s, workers %s s; the busiest process %.1f s "
              "(= %.2f x CPU / cores), the wall time the render would take on processors of its own"
              % (label, med(name, "renderer_cpu"),
                 " / ".join("%.1f" % statistics.median(s["worker_cpu"][i] for s in samples[name])
                            for i in range(min(len(s["worker_cpu"]) for s in samples[name]))),
                 med(name, "busiest_cpu"), med(name, "busiest_cpu") / (med(name, "cpu") / cores)))
    print()
    print("| synthesis | command line | app | app / command line |")
    print("|---|---|---|---|")
    print("| espeak-ng, characters per CPU second | %.0f | %.0f | %.0f %% |"
          % (espeak_cli_rate, espeak_app_rate, 100 * espeak_app_rate / espeak_cli_rate))
    print("| flite slt, characters per CPU second | %.0f | %.0f | %.0f %% |"
          % (flite_cli_rate, flite_app_rate, 100 * flite_app_rate / flite_cli_rate))
    print()
    if stops:
        print("stops (%d): renderer gone after %.3f s (median, longest %.3f s), its %d workers after %.3f s "
              "(longest %.3f s); files left: %d; exit statuses %s"
              % (len(stops), statistics.median(s["exit"] for s in stops), max(s["exit"] for s in stops),
                 stops[0]["workers"], statistics.median(s["workers_gone"] for s in stops),
                 max(s["workers_gone"] for s in stops), sum(s["files_left"] for s in stops),
                 sorted(set(s["status"] for s in stops))))
    targets = [
        ("render wall <= 1.15 x CPU / cores (%.1f s <= %.1f s)" % (render_wall, 1.15 * render_cpu / cores),
         render_wall <= 1.15 * render_cpu / cores),
        ("render wall <= 25 s (%.1f s)" % render_wall, render_wall <= 25),
        ("without other load: busiest process <= 1.15 x CPU / cores (%.1f s <= %.1f s)"
         % (med("render", "busiest_cpu"), 1.15 * render_cpu / cores),
         med("render", "busiest_cpu") <= 1.15 * render_cpu / cores),
        ("without other load: busiest process <= 25 s (%.1f s)" % med("render", "busiest_cpu"),
         med("render", "busiest_cpu") <= 25),
        ("espeak-ng synthesis >= 85 %% of the command line (%.0f %%)" % (100 * espeak_app_rate / espeak_cli_rate),
         espeak_app_rate >= 0.85 * espeak_cli_rate),
        ("flite synthesis >= 85 %% of the command line (%.0f %%)" % (100 * flite_app_rate / flite_cli_rate),
         flite_app_rate >= 0.85 * flite_cli_rate),
        ("a stop ends the render and its workers within 0.1 s, no file left",
         all(s["workers_gone"] <= 0.1 and s["files_left"] == 0 for s in stops)),
    ]
    for text, met in targets:
        print("%s %s" % ("met   " if met else "MISSED", text))
    if options.json:
        with open(options.json, "w") as f:
            json.dump({"samples": samples, "stops": stops, "cores": cores}, f, indent=2)
    return 0 if all(met for _, met in targets) else 1


if __name__ == "__main__":
    sys.exit(main())
