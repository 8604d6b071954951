#!/usr/bin/env python3
"""Times the Kestrune renderer on a generated book and reports its peak memory.

Usage (from the repository root):
    python3 bench/app_render.py [--binary build/release/Kestrune] [--chars 100000]
                                [--voice ID] [--dramatize] [--rounds 3] [--json out.json]

Each round writes a fresh plain-text book of about --chars characters in
chapters of about 10,000 characters, renders it to an .m4b in a temporary
folder and measures it: wall time, CPU time (os.wait4: the renderer and
its reaped speech workers), the renderer's own peak resident memory
(ru_maxrss), and the peak of the summed proportional set size of the
renderer and its workers, sampled every 50 ms. The audio length and
chapter count come from ffprobe when it is installed. Standard library only.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SENTENCES = [
    "The keeper climbed the narrow stairs of the lighthouse as the light began to fail.",
    "Below her the harbour filled with boats running ahead of the weather.",
    "\u201cHold fast,\u201d she told the dark water, and lit the great lamp.",
    "Somewhere beyond the rocks a bell rang twice and then fell silent.",
    "By morning the sea lay calm and silver, as if nothing had happened at all.",
]


def make_book(path, chars):
    chapter_size = 10000
    out, total, chapter = [], 0, 0
    while total < chars:
        chapter += 1
        heading = "Chapter %d: Night %d\n\n" % (chapter, chapter)
        out.append(heading)
        total += len(heading)
        in_chapter = 0
        while in_chapter < chapter_size and total < chars:
            paragraph = " ".join(SENTENCES[(in_chapter + i) % len(SENTENCES)] for i in range(4)) + "\n\n"
            out.append(paragraph)
            in_chapter += len(paragraph)
            total += len(paragraph)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))
    return total, chapter


def probe(path):
    if not shutil.which("ffprobe"):
        return None
    result = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-show_format", "-of", "json", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None
    info = json.loads(result.stdout)
    return {"audio_seconds": float(info["format"]["duration"]), "chapters": len(info.get("chapters", []))}


def proportional_kib(pid):
    """The process's proportional set size (shared pages split among their users), in KiB."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class TreeMemory(threading.Thread):
    """Samples the summed PSS of the renderer and its speech workers every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_kib, self.most_workers = pid, 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.05):
            workers = children_of(self.pid)
            self.most_workers = max(self.most_workers, len(workers))
            total = proportional_kib(self.pid) + sum(proportional_kib(p) for p in workers)
            self.peak_kib = max(self.peak_kib, total)


def one_round(binary, chars, voice, dramatize):
    folder = tempfile.mkdtemp(prefix="kestrune-bench-")
    try:
        book = os.path.join(folder, "book.txt")
        output = os.path.join(folder, "book.m4b")
        written, chapters = make_book(book, chars)
        args = [binary, "--render-audiobook", book, output]
        if voice:
            args += ["--voice", voice]
        if dramatize:
            args.append("--dramatize")
        start = time.monotonic()
        child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        memory = TreeMemory(child.pid)
        memory.start()
        last_line = b""
        for line in child.stderr:
            last_line = line
        memory.done.set()
        memory.join()
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise RuntimeError("render failed (exit %d): %s" % (child.returncode, last_line.decode(errors="replace").strip()))
        sample = {"characters": written, "chapters_written": chapters, "wall_seconds": wall,
                  "cpu_seconds": usage.ru_utime + usage.ru_stime, "peak_rss_mib": usage.ru_maxrss / 1024.0,
                  "peak_tree_pss_mib": memory.peak_kib / 1024.0, "workers": memory.most_workers,
                  "output_mib": os.path.getsize(output) / 1048576.0}
        sample.update(probe(output) or {})
        return sample
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--chars", type=int, default=100000)
    parser.add_argument("--voice", default="")
    parser.add_argument("--dramatize", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", default="")
    options = parser.parse_args()
    if not os.access(options.binary, os.X_OK):
        print("no executable at %s (build it first, see bench/README.md)" % options.binary, file=sys.stderr)
        return 2
    samples = []
    for i in range(options.rounds):
        try:
            sample = one_round(options.binary, options.chars, options.voice, options.dramatize)
        except RuntimeError as error:
            print("round %d: %s" % (i + 1, error), file=sys.stderr)
            return 1
        samples.append(sample)
        print("round %d: %.1f s wall, %.1f s CPU, %.0f MiB peak of the renderer, %.0f MiB with its %d workers" %
              (i + 1, sample["wall_seconds"], sample["cpu_seconds"], sample["peak_rss_mib"],
               sample["peak_tree_pss_mib"], sample["workers"]), file=sys.stderr)

    def median(key):
        return statistics.median(s[key] for s in samples if key in s)

    print("renderer: %s, voice %s%s" % (options.binary, options.voice or "(default)",
                                        ", dramatised" if options.dramatize else ""))
    print("book: %d characters in %d chapters; %d rounds, medians:" %
          (samples[0]["characters"], samples[0]["chapters_written"], len(samples)))
    print("  render time     %8.1f s wall, %.1f s CPU" % (median("wall_seconds"), median("cpu_seconds")))
    print("  throughput      %8.0f characters per wall second" % (samples[0]["characters"] / median("wall_seconds")))
    print("  peak memory     %8.1f MiB (VmHWM of the renderer process)" % median("peak_rss_mib"))
    print("                  %8.1f MiB (renderer and its %d speech workers: summed PSS, sampled every 50 ms)" %
          (median("peak_tree_pss_mib"), samples[0]["workers"]))
    if "audio_seconds" in samples[0]:
        print("  audio           %8.1f min in %d chapters, %.1f MiB .m4b, %.0fx real time" %
              (median("audio_seconds") / 60, samples[0]["chapters"], median("output_mib"),
               median("audio_seconds") / median("wall_seconds")))
    if options.json:
        with open(options.json, "w") as f:
            json.dump(samples, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
