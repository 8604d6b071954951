#!/usr/bin/env python3
"""Listening report: what a listener hears of real books and AI answers,
before and after the speech front end, per 10,000 words of text.

  python3 bench/listening.py [--binary build/release/Kestrune]
                             [--listening build/release/KestruneListening]
                             [--corpus bench/corpus/cache/docs] [--answers bench/answers]
                             [--json out.json]

Figures, for the corpus (every document of bench/corpus, as `Kestrune
--book-text` gives its chapters) and for the answers (bench/answers/*.md, as a
client sends them), each for the default voice (flite:slt) and espeak-ng's
US English voice:

- cuts after abbreviations: pieces that end after "Mr.", "Dr.", "St.", "No.",
  "p.", "e.g." and their kin, with more text after them;
- pauses at sentence ends: the share of joins after a sentence with a silence
  of at least 0.2 s, measured in the audio (KestruneListening pauses) on a
  sample of each group;
- symbol names spoken: characters engines read by name (* _ # | = ~ ^ \\ < >
  [ ] { } ` @, box drawing for espeak-ng) and a dash glued to a full stop,
  "!" or "?" (espeak-ng names the mark), in the text each engine is given;
- spelled letter runs: what an engine spells out: Roman numerals of two
  letters or more left as letters ("XVIII"), addresses, and for flite words
  with letters past ASCII (which it drops or spells);
- seconds of URLs and of listings: every address (and every fenced listing of
  the answers) spoken on its own, as the engine was given it before and as the
  front end gives it now (KestruneListening seconds).

"Before" is the app without the front end: every ".", "!", "?" or ellipsis
before white space and every line break ends a piece, and each piece goes to
the engine as it is.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
VOICES = ["flite:slt", "espeak:gmw/en-US"]
ABBREVIATION = re.compile(
    r"(^|[^A-Za-z])(Mr|Mrs|Ms|Dr|St|Prof|Rev|Gen|Col|Capt|Lt|Sgt|Hon|Mt|No|Nos|Fig|Figs|p|pp|ch|Ch|vol|Vol|vols"
    r"|e\.g|i\.e|cf|vs|viz|approx)\.$")
ASCII_SYMBOLS = set("*_#|=~^\\<>[]{}`@")
GLUED_DASH = re.compile(r"[.!?](?:-{1,3}|\u2014|\u2013)|-{2,}")
URL = re.compile(r"(?:https?://|ftp://|www\.)[^\s<>\"\]\)]+", re.I)
FENCE = re.compile(r"^[ \t]{0,3}(```|~~~).*?^[ \t]{0,3}\1[^\n]*$", re.M | re.S)
ROMAN = re.compile(r"^M{0,3}(CM|CD|D?C{0,3})(XC|XL|L?X{0,3})(IX|IV|V?I{0,3})$")
WORD = re.compile(r"[^\W_]+")


def old_pieces(text):
    """The cut before the front end: (begin, end) of each piece, in characters."""
    pieces = []

    def add(begin, end):
        while begin < end and text[begin].isspace():
            begin += 1
        while end > begin and text[end - 1].isspace():
            end -= 1
        while begin < end:
            stop = min(end, begin + 400)
            if stop < end:
                space = max(text.rfind(" ", begin, stop + 1), text.rfind("\t", begin, stop + 1))
                if space > begin:
                    stop = space
            pieces.append((begin, stop))
            begin = stop
            while begin < end and text[begin].isspace():
                begin += 1

    start = i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\n\r":
            add(start, i)
            i += 1
            start = i
            continue
        if c not in ".!?\u2026":
            i += 1
            continue
        j = i + 1
        while j < n and text[j] in ".!?\"')]}\u201d\u2019\u2026":
            j += 1
        if j == n or text[j].isspace():
            add(start, j)
            start = j
        i = j
    add(start, n)
    return pieces


def after_pieces(binary, text, voice):
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run([binary, "--speech-text", "--voice", voice, path], capture_output=True, text=True,
                             check=True).stdout
    finally:
        os.unlink(path)
    return [json.loads(line) for line in out.splitlines()]


def symbol_names(text, espeak):
    count = sum(1 for c in text if c in ASCII_SYMBOLS or (espeak and "\u2500" <= c <= "\u257f"))
    return count + len(GLUED_DASH.findall(text))


def spelled(text, flite):
    """Runs of letters an engine spells: Roman numerals of two letters or
    more left as letters, addresses (read piece by piece), and for flite
    words with letters past ASCII (it drops them and spells what is left)."""
    count = sum(1 for token in re.findall(r"[A-Za-z]+", text) if len(token) >= 2 and ROMAN.match(token))
    count += len(URL.findall(text))
    if flite:
        count += sum(1 for w in re.findall(r"\w+", text) if any(ord(c) > 127 for c in w))
    return count


def text_figures(source, pieces_before, pieces_after, voice):
    flite = voice.startswith("flite")
    figures = {}
    for name, pieces in (("before", pieces_before), ("after", pieces_after)):
        cuts = sum(1 for (b, e, _) in pieces[:-1] if ABBREVIATION.search(source[b:e]))
        symbols = sum(symbol_names(t, not flite) for (_, _, t) in pieces)
        letters = sum(spelled(t, flite) for (_, _, t) in pieces)
        figures[name] = {"cuts": cuts, "symbols": symbols, "spelled": letters}
    return figures


def book_text(binary, path):
    run = subprocess.run([binary, "--book-text", path], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    book = json.loads(run.stdout)
    return "\n\n".join(c["title"] + "\n\n" + c["text"] for c in book["chapters"])


def listening(tool, mode, text, voice, when):
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run([tool, mode, path, voice, when], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(path)
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--listening", default="build/release/KestruneListening")
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus", "cache", "docs"))
    parser.add_argument("--answers", default=os.path.join(HERE, "answers"))
    parser.add_argument("--sample", type=int, default=6000, help="characters of each prose source in the pause sample")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--json")
    args = parser.parse_args()

    groups = {"corpus": [], "answers": []}
    docs = sorted(os.listdir(args.corpus)) if os.path.isdir(args.corpus) else []
    with ThreadPoolExecutor(args.jobs) as pool:
        for name, text in zip(docs, pool.map(lambda d: book_text(args.binary, os.path.join(args.corpus, d)), docs)):
            if text:
                groups["corpus"].append((name, text))
    for name in sorted(os.listdir(args.answers)):
        if name.endswith(".md") and name != "README.md":
            with open(os.path.join(args.answers, name), encoding="utf-8") as f:
                groups["answers"].append((name, f.read()))
    if not groups["corpus"]:
        print("warning: no corpus documents (run bench/corpus/fetch.sh)", file=sys.stderr)

    # The pause sample: the start of the prose books, and every answer.
    prose = ("tom-sawyer.txt", "sherlock-holmes.txt", "opticks.txt", "policy.epub", "debian-faq.text")
    def excerpt(text):
        # Whole paragraphs from a third of the way in, without listings
        # (a cut through one would leave a stray fence).
        text = FENCE.sub("", text)
        start = text.find("\n\n", len(text) // 3) + 2
        end = text.rfind("\n\n", start, start + args.sample)
        return "\n".join(l for l in text[start:end if end > start else start + args.sample].split("\n")
                         if not l.lstrip().startswith(("```", "~~~")))

    samples = {
        "corpus": "\n\n".join(excerpt(t) for n, t in groups["corpus"] if n in prose),
        "answers": "\n\n".join(t for _, t in groups["answers"]),
    }

    report = {}
    for group, sources in groups.items():
        words = sum(len(WORD.findall(t)) for _, t in sources)
        # Each address with whether it is a Markdown link's (not spoken after).
        urls = [(m.group(0), t[max(0, m.start() - 2):m.start()] == "](") for _, t in sources for m in URL.finditer(t)]
        listings = [m.group(0) for _, t in sources for m in FENCE.finditer(t)]
        for voice in VOICES:
            totals = {"before": {"cuts": 0, "symbols": 0, "spelled": 0}, "after": {"cuts": 0, "symbols": 0, "spelled": 0}}

            def one(source):
                before = [(b, e, source[b:e]) for b, e in old_pieces(source)]
                after = [(p["source"][0], p["source"][1], p["text"]) for p in after_pieces(args.binary, source, voice)]
                return text_figures(source, before, after, voice)

            with ThreadPoolExecutor(args.jobs) as pool:
                for figures in pool.map(one, [t for _, t in sources]):
                    for when in totals:
                        for key in totals[when]:
                            totals[when][key] += figures[when][key]
            entry = {"words": words, "urls": len(urls), "listings": len(listings)}
            for when in ("before", "after"):
                pauses = listening(args.listening, "pauses", samples[group], voice, when) if samples[group] else None
                said = [u for u, linked in urls if when == "before" or not linked]
                url_seconds = listening(args.listening, "seconds", "\n\n".join(said), voice, when)["seconds"] if said else 0
                listing_blocks = listings if when == "after" else [re.sub(r"^.*\n|\n.*$", "", l) for l in listings]
                listing_seconds = (listening(args.listening, "seconds", "\n\n".join(b.replace("\n\n", "\n") for b in listing_blocks),
                                             voice, when)["seconds"] if listings else 0)
                per = 10000 / words if words else 0
                entry[when] = {
                    "cuts_per_10k": totals[when]["cuts"] * per,
                    "symbols_per_10k": totals[when]["symbols"] * per,
                    "spelled_per_10k": totals[when]["spelled"] * per,
                    "url_seconds_per_10k": url_seconds * per,
                    "listing_seconds_per_10k": listing_seconds * per,
                    "pause_share": (pauses["paused"] / (pauses["sentence_ends"] + pauses["inside"])
                                    if pauses and pauses["sentence_ends"] + pauses["inside"] else None),
                    "sentence_ends": pauses["sentence_ends"] + pauses["inside"] if pauses else 0,
                    "counts": totals[when],
                    "url_seconds": url_seconds,
                    "listing_seconds": listing_seconds,
                }
            report[f"{group} {voice}"] = entry
            print(f"measured {group} with {voice}", file=sys.stderr)

    print("| text, voice | words | cuts after abbreviations | pauses at sentence ends | symbol names | spelled letter runs | URL seconds | listing seconds |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|")
    for key, e in report.items():
        b, a = e["before"], e["after"]

        def share(x):
            return "–" if x["pause_share"] is None else f"{100 * x['pause_share']:.0f} % of {x['sentence_ends']}"

        print(f"| {key} | {e['words']:,} | {b['cuts_per_10k']:.1f} → {a['cuts_per_10k']:.1f} | {share(b)} → {share(a)} | "
              f"{b['symbols_per_10k']:.1f} → {a['symbols_per_10k']:.1f} | {b['spelled_per_10k']:.1f} → {a['spelled_per_10k']:.1f} | "
              f"{b['url_seconds_per_10k']:.1f} → {a['url_seconds_per_10k']:.1f} | "
              f"{b['listing_seconds_per_10k']:.1f} → {a['listing_seconds_per_10k']:.1f} |")
    print("\nFigures per 10,000 words of text, before → after; pauses as the share of sentence ends in the sample.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
