#!/usr/bin/env python3
"""Measures what `Kestrune --book-text` would speak for every document of the
book corpus (bench/corpus/cache/, made by fetch.sh) against reference
extractions by third-party tools, and prints a Markdown table.

Usage: report.py KESTRUNE [--corpus DIR] [--book NAME|PATH] [--json FILE]
                 [--epub-ref pandoc|calibre] [--jobs N] [--details] [--list] [--fresh]

Standard library only; the references come from poppler-utils (pdftotext,
pdftohtml), pandoc, LibreOffice (RTF) and, on request, calibre's
ebook-convert (EPUB).
"""

import argparse
import collections
import concurrent.futures
import html
import html.parser
import json
import os
import posixpath
import re
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_TIMEOUT = 600  # seconds; a 300-page PDF takes a few seconds

# A word: a maximal run of Unicode letters and digits (no underscore) after
# NFKC normalisation and case folding. Punctuation, apostrophes and hyphens
# split words, on both sides alike.
WORD = re.compile(r"[^\W_]+")
# The same, plus dot leaders ("....", ". . . .", "……") as one token "…".
TOKEN = re.compile(r"[^\W_]+|(?:\.[ \t]?){4,}|…{2,}|(?:·[ \t]?){4,}")
LEADER = "…"
# Rules: three or more of one of * = - _ ~ # + in a row, or spaced by single
# spaces ("* * *"), or three box-drawing / dash characters.
RULE = re.compile(r"([*=\-_~#+])\1{2,}|([*=\-_~#+])(?: \2){2,}|[─━═―—–]{3,}")
ROMAN = re.compile(r"^(?=[mdclxvi])m{0,3}(cm|cd|d?c{0,3})(xc|xl|l?x{0,3})(ix|iv|v?i{0,3})$")
LONG_PARAGRAPH = 25  # words; a repeated paragraph at least this long is junk


def normalize(text):
    return unicodedata.normalize("NFKC", text).casefold()


def words(text):
    return WORD.findall(normalize(text))


def padded(word_list):
    """Words joined for counting word sequences with str.count(" a b ")."""
    return " " + " ".join(word_list) + " "


def run(args, timeout=TOOL_TIMEOUT, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)


OVERSTRIKE = re.compile("[^\n\x08]\x08")
DASHED_PAGE_NUMBER = re.compile(r"^[ \t]*-[ \t]*\d+[ \t]*-[ \t]*$", re.M)


def plain_body(text):
    """A plain-text file as a reader sees it on paper: line-printer
    overstrikes undone ("M\bM" bold, "_\bM" underlined are "M"), and nroff's
    page furniture gone: "- 2 -" page numbers and running heads (a line of
    words and a page number set apart by wide space, on three pages or
    more)."""
    text = OVERSTRIKE.sub("", text)
    text = DASHED_PAGE_NUMBER.sub("", text)
    heads = collections.Counter()
    pattern = re.compile(r"^[ \t]*(\S.*?\S)[ \t]{3,}\d+[ \t]*$|^[ \t]*\d+[ \t]{3,}(\S.*?\S)[ \t]*$", re.M)
    for m in pattern.finditer(text):
        heads[m.group(1) or m.group(2)] += 1
    return pattern.sub(lambda m: "" if heads[m.group(1) or m.group(2)] >= 3 else m.group(0), text)


def decode_plain(data):
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8", "replace")
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return data.decode("utf-16", "replace")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", "replace")


###############################################################################
# Reference texts


PANDOC_READER = {"docx": "docx", "epub": "epub", "rtf": "rtf", "md": "markdown", "markdown": "markdown"}


def reference_text(path, fmt, epub_ref):
    """(text, tool) — the document's text as a third-party tool reads it."""
    if fmt == "pdf":
        out = run(["pdftotext", "-enc", "UTF-8", path, "-"])
        if out.returncode != 0:
            raise RuntimeError("pdftotext: " + out.stderr.decode(errors="replace").strip())
        return out.stdout.decode("utf-8", "replace"), "pdftotext"
    if fmt in ("txt", "text"):
        with open(path, "rb") as f:
            return decode_plain(f.read()), "the file"
    if fmt == "rtf":
        # LibreOffice rather than pandoc: pandoc 2.17 drops the letter after
        # a \u escape with its fallback ("\u8220\'93You" → "“ou").
        with tempfile.TemporaryDirectory() as tmp:
            out = run(["soffice", "--headless", "--norestore", f"-env:UserInstallation=file://{tmp}/profile",
                       "--convert-to", "txt:Text (encoded):UTF8", "--outdir", tmp, path])
            target = os.path.join(tmp, os.path.splitext(os.path.basename(path))[0] + ".txt")
            if out.returncode != 0 or not os.path.exists(target):
                raise RuntimeError("soffice failed: " + out.stderr.decode(errors="replace")[-300:])
            with open(target, "rb") as f:
                return decode_plain(f.read()), "LibreOffice txt"
    if fmt == "epub" and epub_ref == "calibre":
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "book.txt")
            out = run(["ebook-convert", path, target], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
            if out.returncode != 0 or not os.path.exists(target):
                raise RuntimeError("ebook-convert failed: " + out.stderr.decode(errors="replace")[-300:])
            with open(target, "rb") as f:
                return decode_plain(f.read()), "ebook-convert"
    out = run(["pandoc", "-f", PANDOC_READER[fmt], "-t", "plain", "--wrap=none", path])
    if out.returncode != 0:
        if fmt == "epub":  # pandoc refuses some EPUBs (a spine entry with a fragment)
            return reference_text(path, fmt, "calibre")
        raise RuntimeError("pandoc: " + out.stderr.decode(errors="replace").strip()[-300:])
    return out.stdout.decode("utf-8", "replace"), "pandoc -t plain"


###############################################################################
# The document's own structure


class Node:
    def __init__(self, title, target=None, page=None):
        self.title = title
        self.target = target
        self.page = page
        self.children = []


LARGEST_SHARE = 0.4


def page_spans(nodes, pages):
    """{id(node): pages it holds} for a PDF outline: from its page to the next
    entry's at its level or above (or the end)."""
    spans, open_ = {}, []

    def visit(level, depth):
        for n in level:
            while open_ and open_[-1][1] >= depth:
                done = open_.pop()[0]
                spans[id(done)] = max(0, (n.page or 0) - (done.page or 0))
            open_.append((n, depth))
            visit(n.children, depth + 1)

    visit(nodes, 0)
    for n, _ in open_:
        spans[id(n)] = max(0, pages - (n.page or 0))
    return spans


def chapter_level(nodes, pages=0):
    """The entries of a tree (outline, table of contents) taken as chapters:
    the top level, or the level below while the top has fewer than four
    entries (a book title or parts above the chapters) or, in a PDF of
    `pages` pages, one entry with entries below it holds 40 % of the pages or
    more (the parts of a manual)."""
    spans = page_spans(nodes, pages) if pages else {}

    def too_large(level):
        return any(n.children and spans.get(id(n), 0) >= LARGEST_SHARE * pages for n in level)

    level = nodes
    while (len(level) < 4 or (pages and too_large(level))) and any(n.children for n in level):
        level = [c for n in level for c in (n.children or [n])]
    return level


def all_titles(nodes):
    for n in nodes:
        yield n.title
        yield from all_titles(n.children)


def pdf_outline(path):
    out = run(["pdftohtml", "-xml", "-i", "-stdout", "-q", "-f", "1", "-l", "1", path])
    xml_text = out.stdout.decode("utf-8", "replace")
    match = re.search(r"<outline>.*</outline>", xml_text, re.S)
    if not match:
        return []
    root = Node("")
    stack = [root]
    last = root
    for tok in re.finditer(r"<outline>|</outline>|<item[^>]*>(.*?)</item>", match.group(0), re.S):
        t = tok.group(0)
        if t == "<outline>":
            stack.append(last)
        elif t == "</outline>":
            stack.pop()
        else:
            title = html.unescape(re.sub(r"<[^>]+>", "", tok.group(1))).strip()
            page = re.search(r'page="(\d+)"', t)
            last = Node(title, page=int(page.group(1)) - 1 if page else None)
            stack[-1].children.append(last)
    # The first <outline> pushes the root itself.
    return root.children


class NavParser(html.parser.HTMLParser):
    """The tree of an EPUB 3 navigation document's toc nav."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("")
        self.stack = []
        self.in_toc = 0
        self.label = None  # the li whose label text is being read

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "nav":
            if self.in_toc:
                self.in_toc += 1
            elif "toc" in (attrs.get("epub:type") or "").split():
                self.in_toc = 1
                self.stack = [self.root]
            return
        if not self.in_toc:
            return
        if tag == "li":
            node = Node("")
            self.stack[-1].children.append(node)
            self.stack.append(node)
        elif tag in ("a", "span") and len(self.stack) > 1 and not self.stack[-1].title and self.label is None:
            self.label = self.stack[-1]
            if tag == "a":
                self.label.target = attrs.get("href")
        elif tag == "ol":
            self.label = None

    def handle_endtag(self, tag):
        if tag == "nav" and self.in_toc:
            self.in_toc -= 1
        elif not self.in_toc:
            return
        elif tag == "li" and len(self.stack) > 1:
            self.stack.pop()
            self.label = None
        elif tag in ("a", "span"):
            self.label = None

    def handle_data(self, data):
        if self.label is not None:
            self.label.title = (self.label.title + data).strip() if self.label.title else data.strip()


def epub_toc(path):
    """The EPUB's table of contents (nav document, else NCX) with targets
    resolved to archive members; entries whose target is missing are replaced
    by their children."""
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())
        container = ET.fromstring(z.read("META-INF/container.xml"))
        opf_path = container.find(".//{*}rootfile").get("full-path")
        opf = ET.fromstring(z.read(opf_path))
        base = posixpath.dirname(opf_path)
        items = {}
        nav_href = ncx_href = None
        for item in opf.iter("{http://www.idpf.org/2007/opf}item"):
            href = posixpath.normpath(posixpath.join(base, urllib.parse.unquote(item.get("href", ""))))
            items[item.get("id")] = href
            if "nav" in (item.get("properties") or "").split():
                nav_href = href
            if item.get("media-type") == "application/x-dtbncx+xml":
                ncx_href = href
        spine = opf.find("{http://www.idpf.org/2007/opf}spine")
        if ncx_href is None and spine is not None and spine.get("toc") in items:
            ncx_href = items[spine.get("toc")]
        nodes, source = [], ""
        if nav_href and nav_href in names:
            parser = NavParser()
            parser.feed(z.read(nav_href).decode("utf-8", "replace"))
            nodes, source, doc = parser.root.children, "nav", nav_href
        if not nodes and ncx_href and ncx_href in names:
            ncx = ET.fromstring(z.read(ncx_href))

            def walk(point):
                label = point.find("{*}navLabel/{*}text")
                content = point.find("{*}content")
                node = Node((label.text or "").strip() if label is not None else "",
                            content.get("src") if content is not None else None)
                node.children = [walk(p) for p in point.findall("{*}navPoint")]
                return node

            nav_map = ncx.find("{*}navMap")
            nodes = [walk(p) for p in nav_map.findall("{*}navPoint")] if nav_map is not None else []
            source, doc = "ncx", ncx_href

        def resolved(node_list):
            out = []
            for n in node_list:
                n.children = resolved(n.children)
                target = None
                if n.target:
                    member = urllib.parse.unquote(n.target.split("#", 1)[0])
                    target = posixpath.normpath(posixpath.join(posixpath.dirname(doc), member)) if member else doc
                if target in names:
                    out.append(n)
                else:
                    out.extend(n.children)
            return out

        return resolved(nodes), source


def flat_chapters(headings):
    """[(level, title)] in order → the chapter titles: the top level, or the
    next level when the top level is a single title heading the document."""
    headings = [(lvl, t) for lvl, t in headings if t.strip()]
    if not headings:
        return []
    top = min(lvl for lvl, _ in headings)
    tops = [t for lvl, t in headings if lvl == top]
    deeper = [lvl for lvl, _ in headings if lvl > top]
    if len(tops) == 1 and headings[0][0] == top and deeper:
        nxt = min(deeper)
        return [t for lvl, t in headings if lvl == nxt]
    return tops


def docx_headings(path):
    w = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
    with zipfile.ZipFile(path) as z:
        levels = {}
        if "word/styles.xml" in z.namelist():
            for style in ET.fromstring(z.read("word/styles.xml")).iter(w + "style"):
                name = style.find(w + "name")
                label = (name.get(w + "val") if name is not None else "") or ""
                m = re.fullmatch(r"heading (\d)", label.strip().lower())
                if m:
                    levels[style.get(w + "styleId")] = int(m.group(1))
        out = []
        for p in ET.fromstring(z.read("word/document.xml")).iter(w + "p"):
            style = p.find(f"{w}pPr/{w}pStyle")
            sid = style.get(w + "val") if style is not None else None
            level = levels.get(sid)
            if level is None and sid:
                m = re.fullmatch(r"[Hh]eading ?(\d)", sid)
                level = int(m.group(1)) if m else None
            if level is not None:
                out.append((level, "".join(t.text or "" for t in p.iter(w + "t")).strip()))
        return out


def pandoc_headings(path, reader):
    out = run(["pandoc", "-f", reader, "-t", "json", path])
    if out.returncode != 0:
        return []
    doc = json.loads(out.stdout)

    def text(inlines):
        parts = []
        for i in inlines:
            t, c = i.get("t"), i.get("c")
            if t == "Str":
                parts.append(c)
            elif t in ("Space", "SoftBreak", "LineBreak"):
                parts.append(" ")
            elif t in ("Emph", "Strong", "Underline", "SmallCaps", "Strikeout", "Superscript", "Subscript"):
                parts.append(text(c))
            elif t in ("Link", "Span", "Quoted", "Image"):
                parts.append(text(c[1]))
            elif t == "Code":
                parts.append(c[1])
        return "".join(parts)

    return [(b["c"][0], text(b["c"][2])) for b in doc.get("blocks", []) if b.get("t") == "Header"]


REFERENCE_TITLE = re.compile(r"^(table of )?contents$|^(\w+ )*(index|indexes|indices)$")


def is_reference_title(title):
    """A contents page's or an index's title: no chapter a listener hears,
    since neither is read."""
    return bool(REFERENCE_TITLE.match(" ".join(words(title))))


def own_structure(path, fmt):
    """(chapter titles or None, every heading title, source) from the
    document itself; None when it cannot be derived (plain text)."""
    if fmt == "pdf":
        nodes = pdf_outline(path)
        if not nodes:
            return None, [], "no outline"
        info = run(["pdfinfo", path]).stdout.decode("utf-8", "replace")
        m = re.search(r"^Pages:\s*(\d+)", info, re.M)
        pages = int(m.group(1)) if m else 0
        return [n.title for n in chapter_level(nodes, pages)], list(all_titles(nodes)), "outline"
    if fmt == "epub":
        nodes, source = epub_toc(path)
        if not nodes:
            return None, [], "no toc"
        return [n.title for n in chapter_level(nodes)], list(all_titles(nodes)), source
    if fmt == "docx":
        heads = docx_headings(path)
        return (flat_chapters(heads) or None), [t for _, t in heads if t], "Heading styles"
    if fmt in ("md", "markdown", "rtf"):
        heads = pandoc_headings(path, PANDOC_READER[fmt])
        if not heads:
            return None, [], "no headings"
        return flat_chapters(heads), [t for _, t in heads if t], "headings"
    return None, [], "plain text"


def own_metadata(path, fmt, ref_text):
    """(title, author) as the document's metadata states them, "" where it
    states none: PDF Info, EPUB OPF, DOCX core properties, RTF info group,
    Markdown front matter, a Project Gutenberg header in plain text."""
    title = author = ""
    if fmt == "pdf":
        info = run(["pdfinfo", "-enc", "UTF-8", path]).stdout.decode("utf-8", "replace")
        m = re.search(r"^Title:\s*(.*)$", info, re.M)
        title = m.group(1).strip() if m else ""
        m = re.search(r"^Author:\s*(.*)$", info, re.M)
        author = m.group(1).strip() if m else ""
    elif fmt in ("epub", "docx"):
        with zipfile.ZipFile(path) as z:
            if fmt == "epub":
                rootfile = ET.fromstring(z.read("META-INF/container.xml")).find(".//{*}rootfile")
                meta = ET.fromstring(z.read(rootfile.get("full-path")))
            elif "docProps/core.xml" in z.namelist():
                meta = ET.fromstring(z.read("docProps/core.xml"))
            else:
                meta = None
        if meta is not None:
            dc = "{http://purl.org/dc/elements/1.1/}"
            t, a = meta.find(f".//{dc}title"), meta.find(f".//{dc}creator")
            title = (t.text or "").strip() if t is not None else ""
            author = (a.text or "").strip() if a is not None else ""
    elif fmt == "rtf":
        with open(path, "rb") as f:
            head = f.read(200000).decode("latin-1")
        m = re.search(r"\{\\title ([^}]*)\}", head)
        title = m.group(1).strip() if m else ""
        m = re.search(r"\{\\author ([^}]*)\}", head)
        author = m.group(1).strip() if m else ""
    elif fmt in ("md", "markdown"):
        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.match(r"---\n(.*?)\n(?:---|\.\.\.)\n", f.read(), re.S)
        if m:
            t = re.search(r"^title:\s*(.*)$", m.group(1), re.M)
            a = re.search(r"^author:\s*(.*)$", m.group(1), re.M)
            title = t.group(1).strip().strip("'\"") if t else ""
            author = a.group(1).strip().strip("'\"") if a else ""
    else:
        head = "\n".join(ref_text.splitlines()[:80])
        m = re.search(r"^Title:\s*(.+)$", head, re.M)
        title = m.group(1).strip() if m else ""
        m = re.search(r"^Author:\s*(.+)$", head, re.M)
        author = m.group(1).strip() if m else ""
    return title, author


def same_name(expected, got):
    """Whether a stated title or author is what the reader reports: the stated
    words found within the reported ones, or the reported words within the
    stated ones when they are most of them (a subtitle left out)."""
    want, have = words(expected), words(got or "")
    if not have:
        return False
    return padded(want) in padded(have) or (padded(have) in padded(want) and len(have) >= 0.6 * len(want))


###############################################################################
# Junk


def roman_value(s):
    values = {"i": 1, "v": 5, "x": 10, "l": 50, "c": 100, "d": 500, "m": 1000}
    total = 0
    for a, b in zip(s, s[1:] + " "):
        total += -values[a] if values.get(b, 0) > values[a] else values[a]
    return total


def page_value(token):
    """The number a printed page label stands for (arabic or roman), or None."""
    if token.isdigit() and len(token) < 6:
        return int(token)
    if ROMAN.match(token):
        return roman_value(token)
    return None


def edge_lines(page):
    lines = [ln.strip() for ln in page.split("\n") if ln.strip()]
    if len(lines) <= 6:
        return list(range(len(lines))), lines
    return [0, 1, 2, len(lines) - 3, len(lines) - 2, len(lines) - 1], lines


def strip_numbers(ws):
    a, b = 0, len(ws)
    while a < b and ws[a].isdigit():
        a += 1
    while b > a and ws[b - 1].isdigit():
        b -= 1
    return ws[a:b]


def in_runs(pages):
    """Running heads come on runs of pages (every page or every other page of
    a chapter or book); a line that merely happens to open some pages, such as
    a "Tip" box, is spread at random: most of its pages have no other such
    page within two pages."""
    near = sum(1 for p in pages if any(q in pages for q in (p - 2, p - 1, p + 1, p + 2)))
    return near >= 0.6 * len(pages)


def page_furniture(ref_text):
    """From pdftotext's pages: the page labels and the running header/footer
    lines, each with how often it is printed, and the body text without them.
    A label is a number (arabic or roman) at the start or end of a line at the
    top or bottom of its page that follows the page index with an offset
    shared by a fifth of the pages (three for roman numerals); a running line
    is one (its end numbers removed) found at the top or bottom of three pages
    or more, in runs (see in_runs)."""
    pages = ref_text.split("\f")
    if pages and not pages[-1].strip():
        pages.pop()
    offsets = collections.Counter()
    edges = []
    key_pages = collections.defaultdict(set)
    for p, page in enumerate(pages, 1):
        idx, lines = edge_lines(page)
        edges.append((idx, lines))
        for i in idx:
            ws = words(lines[i])
            if not ws:
                continue
            for n in {ws[0], ws[-1]}:
                value = page_value(n)
                if value is not None:
                    offsets[(n.isdigit(), value - p)] += 1
            key = " ".join(strip_numbers(ws))
            if key:
                key_pages[key].add(p)
    # Arabic numbering runs through the book; roman numbering covers only the
    # front matter, so three pages are enough for it.
    good = {off for off, c in offsets.items() if c >= (max(3, len(pages) // 5) if off[0] else 3)}
    keys = {k for k, ps in key_pages.items() if len(ps) >= 3 and in_runs(ps)}
    labels = collections.Counter()
    printed = collections.Counter()
    body_lines = []
    for p, (idx, lines) in enumerate(edges, 1):
        drop, seen = set(), set()
        for i in idx:
            ws = words(lines[i])
            if not ws:
                continue
            key = " ".join(strip_numbers(ws))
            for n in {ws[0], ws[-1]}:
                value = page_value(n)
                if value is not None and (n.isdigit(), value - p) in good:
                    if n not in seen and (n.isdigit() or len(n) >= 2):  # "i", "v" are words too
                        labels[n] += 1
                        seen.add(n)
                    if not key:  # a line of numbers only, such as "12 / 233": all page furniture
                        drop.add(i)
                        labels.update(w for w in set(ws) if w != n)
            if key in keys:
                printed[key] += 1
                drop.add(i)
        body_lines.extend(ln for i, ln in enumerate(lines) if i not in drop)
    return labels, printed, "\n".join(body_lines), len(pages)


def excess(spoken_padded, body_padded, printed):
    """Σ over the phrases of the copies spoken beyond those in the body text,
    at most as many as the pages print; with the largest as examples."""
    total, examples = 0, []
    for phrase, times in printed.items():
        needle = " " + phrase + " "
        extra = min(times, spoken_padded.count(needle) - body_padded.count(needle))
        if extra > 0:
            total += extra
            examples.append((extra, phrase))
    examples.sort(key=lambda e: (-e[0], len(e[1]), e[1]))
    return total, [f"{p!r}×{n}" for n, p in examples[:5]]


def toc_entries(spoken_text, titles, last_page):
    """Table-of-contents (and index) lines spoken: a dot leader followed by a
    page number, or, in a paged document (`last_page` pages), a heading title
    followed by a page number with or without a leader. A page number is 1 to
    `last_page`, or a roman numeral of two letters or more."""
    toks = TOKEN.findall(normalize(spoken_text))
    toks = [LEADER if t[0] in ".…·" else t for t in toks]

    def page_number(t):
        return (t.isdigit() and 1 <= int(t) <= max(last_page, 1)) or (len(t) >= 2 and ROMAN.match(t))

    by_first = collections.defaultdict(set)
    for t in titles if last_page else ():
        ws = tuple(words(t))
        if ws:
            by_first[ws[0]].add(ws)
    count, examples, i = 0, [], 0
    n = len(toks)
    while i < n:
        hit = None
        for ws in sorted(by_first.get(toks[i], ()), key=len, reverse=True):
            j = i + len(ws)
            if tuple(toks[i:j]) != ws:
                continue
            if j < n and toks[j] == LEADER:
                j += 1
            if j < n and page_number(toks[j]):
                hit = (i, j + 1)
                break
        if hit is None and toks[i] == LEADER and i + 1 < n and page_number(toks[i + 1]):
            hit = (max(0, i - 4), i + 2)
        if hit:
            count += 1
            if len(examples) < 5:
                examples.append(" ".join(toks[hit[0]:hit[1]]))
            i = hit[1]
        else:
            i += 1
    return count, examples


FEWEST_LISTED = 4


def listed_headings(spoken_text, titles):
    """Contents lists spoken in a document without pages: runs of at least
    FEWEST_LISTED of its own heading titles in a row, each maybe after its
    number ("5.1", "II"), with no other words between them. Returns the
    titles in such runs and a few runs as examples."""
    toks = words(spoken_text)
    by_first = collections.defaultdict(set)
    for t in titles:
        ws = tuple(title_key(t))
        if ws:
            by_first[ws[0]].add(ws)

    def title_at(i):
        j = i
        while j < len(toks) and j - i < 4 and (toks[j].isdigit() or ROMAN.match(toks[j])):
            j += 1
        if j >= len(toks):
            return None
        for ws in longest_first.get(toks[j], ()):
            if tuple(toks[j:j + len(ws)]) == ws:
                return j + len(ws)
        return None

    longest_first = {k: sorted(v, key=len, reverse=True) for k, v in by_first.items()}
    count, examples, i = 0, [], 0
    while i < len(toks):
        run, j = 0, i
        while (nxt := title_at(j)) is not None:
            run += 1
            j = nxt
        if run >= FEWEST_LISTED:
            count += run
            if len(examples) < 5:
                examples.append(" ".join(toks[i:min(j, i + 12)]) + "…")
            i = j
        else:
            i += 1
    return count, examples


def rules_spoken(spoken_text, spoken_words, ref_words):
    found = [m.group(0) for m in RULE.finditer(spoken_text)]
    said = sum(1 for w in spoken_words if w in ("asterisk", "asterisks"))
    ref = sum(1 for w in ref_words if w in ("asterisk", "asterisks"))
    examples = [s[:20] for s, _ in collections.Counter(found).most_common(5)]
    return len(found) + max(0, said - ref), examples


def repeated_paragraphs(paragraphs, ref_padded):
    """Extra copies of long spoken paragraphs (at least LONG_PARAGRAPH words)
    beyond the copies the reference itself has."""
    counts = collections.Counter()
    for para in paragraphs:
        ws = words(para)
        if len(ws) >= LONG_PARAGRAPH:
            counts[" ".join(ws)] += 1
    total, words_total, examples = 0, 0, []
    for key, c in counts.items():
        if c < 2:
            continue
        extra = c - max(1, ref_padded.count(" " + key + " "))
        if extra > 0:
            total += extra
            words_total += extra * (key.count(" ") + 1)
            examples.append((extra, key[:60]))
    examples.sort(reverse=True)
    return total, words_total, [f"{k!r}… ×{n + 1}" for n, k in examples[:3]]


###############################################################################
# Chapters


NUMBERING = {"chapter", "appendix", "part", "book", "section", "adventure"}


def title_key(title):
    ws = words(title)
    while len(ws) > 1 and (ws[0] in NUMBERING or ws[0].isdigit() or ROMAN.match(ws[0])
                           or (len(ws[0]) == 1 and ws[0].isalpha() and ws[0] != "a")):
        ws = ws[1:]
    return ws


def title_present(expected, spoken_titles):
    want = title_key(expected)
    if not want:
        return True
    w = padded(want)
    for t in spoken_titles:
        have = title_key(t)
        if not have:
            continue
        h = padded(have)
        if w in h or (len(have) * 2 >= len(want) and h in w):
            return True
    return False


def pick_titles(titles):
    if len(titles) <= 3:
        return titles
    return [titles[0], titles[len(titles) // 2], titles[-1]]


###############################################################################


def load_manifest(path):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            cols += [""] * (4 - len(cols))
            name, chapters, titles, note = cols[:4]
            if name == "file":
                continue
            out[name] = {
                "chapters": None if chapters.strip() in ("", "auto") else int(chapters),
                "titles": [t.strip() for t in titles.split("|") if t.strip()],
                "note": note.strip(),
            }
    return out


def load_corpus(cache):
    path = os.path.join(cache, "corpus.tsv")
    docs = []
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            row["path"] = os.path.join(cache, "docs", row["file"])
            docs.append(row)
    return docs


def reference(path, fmt, epub_ref, cache_dir):
    """The reference text and the document's own structure. Both depend only
    on the document, so they are kept in `cache_dir` (when given), keyed by
    the document's size and time."""
    st = os.stat(path)
    key = {"version": 3, "size": st.st_size, "mtime": st.st_mtime_ns, "epub_ref": epub_ref if fmt == "epub" else ""}
    cached = None
    if cache_dir:
        cached = os.path.join(cache_dir, f"{os.path.basename(path)}.{key['epub_ref'] or 'ref'}.json")
        try:
            with open(cached, encoding="utf-8") as f:
                data = json.load(f)
            if data.get("key") == key:
                return data
        except (OSError, ValueError):
            pass
    text, tool = reference_text(path, fmt, epub_ref)
    derived, headings, source = own_structure(path, fmt)
    meta_title, meta_author = own_metadata(path, fmt, text)
    data = {"key": key, "text": text, "tool": tool, "derived": derived, "headings": headings, "source": source,
            "meta_title": meta_title, "meta_author": meta_author}
    if cached:
        os.makedirs(cache_dir, exist_ok=True)
        with open(cached + ".part", "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        os.replace(cached + ".part", cached)
    return data


def measure(kestrune, doc, expect, epub_ref, ref_cache):
    path, fmt = doc["path"], doc["format"]
    res = {"file": doc["file"], "format": fmt, "writer": doc.get("writer", ""), "origin": doc.get("origin", "")}
    started = time.monotonic()
    out = run([kestrune, "--book-text", path])
    res["seconds"] = round(time.monotonic() - started, 2)
    if out.returncode != 0:
        res["error"] = "Kestrune: " + out.stderr.decode(errors="replace").strip()[-200:]
        return res
    book = json.loads(out.stdout)
    chapters = book.get("chapters", [])
    spoken_titles = [c.get("title", "") for c in chapters]
    paragraphs = []
    for c in chapters:
        paragraphs.append(c.get("title", ""))
        paragraphs.extend(re.split(r"\n\s*\n", c.get("text", "")))
    spoken_text = "\n\n".join(paragraphs)
    spoken_words = words(spoken_text)

    try:
        ref = reference(path, fmt, epub_ref, ref_cache)
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
        res["error"] = f"reference: {e}"
        return res
    ref_text, ref_tool = ref["text"], ref["tool"]
    derived, headings, source = ref["derived"], ref["headings"], ref["source"]
    if derived is not None:  # contents pages and indexes are not read: no chapters
        derived = [t for t in derived if not is_reference_title(t)] or None
    # Recall and precision are measured against the text without its page
    # furniture, which is not to be read (PDF page numbers and running
    # lines; plain text's overstrikes, "- 2 -" numbers and running heads).
    furniture = page_furniture(ref_text) if fmt == "pdf" else None
    if furniture:
        ref_text_body = furniture[2]
    elif fmt in ("txt", "text"):
        ref_text = ref_text_body = plain_body(ref_text)
    else:
        ref_text_body = ref_text
    ref_words = words(ref_text_body)
    common = sum((collections.Counter(spoken_words) & collections.Counter(ref_words)).values())
    res.update({
        "title": book.get("title"), "author": book.get("author"), "reference": ref_tool,
        "spoken_words": len(spoken_words), "reference_words": len(ref_words),
        "recall": common / len(ref_words) if ref_words else None,
        "precision": common / len(spoken_words) if spoken_words else None,
        "length_ratio": len(spoken_words) / len(ref_words) if ref_words else None,
    })

    # Chapters against the document's own structure (or the manifest).
    expected_count = expect.get("chapters") if expect else None
    expected_titles = expect.get("titles") if expect else []
    if expected_count is not None:
        source = "manifest"
    elif derived is not None:
        expected_count = len(derived)
    if not expected_titles and derived and source != "manifest":
        expected_titles = pick_titles(derived)
    res.update({"chapters_found": len(chapters), "chapters_expected": expected_count, "structure_source": source,
                "chapter_titles": spoken_titles[:200]})
    if expected_count is not None:
        count_ok = abs(len(chapters) - expected_count) <= max(1, 0.1 * expected_count)
        missing = [t for t in expected_titles if not title_present(t, spoken_titles)]
        res.update({"count_ok": count_ok, "titles_missing": missing, "match": count_ok and not missing})

    # Metadata: what the reader names the book and its author, against what
    # the document states.
    missed = []
    for field, stated in (("title", ref["meta_title"]), ("author", ref["meta_author"])):
        res["stated_" + field] = stated
        if stated and not same_name(stated, book.get(field)):
            missed.append(field)
    res["metadata_missed"] = missed if (ref["meta_title"] or ref["meta_author"]) else None

    # Junk.
    spoken_padded = padded(spoken_words)
    ref_padded = padded(ref_words)
    last_page = 0  # no pages: only dot leaders followed by a number count as contents lines
    if furniture:
        labels, running, body, pages = furniture
        body_padded = padded(words(body))
        res["pages"] = last_page = pages
        res["page_numbers"], res["page_number_examples"] = excess(spoken_padded, body_padded, labels)
        res["running_lines"], res["running_line_examples"] = excess(spoken_padded, body_padded, running)
        res["running_line_kinds"] = len(running)
    res["toc_lines"], res["toc_examples"] = toc_entries(spoken_text, headings, last_page)
    if not last_page:
        listed, listed_examples = listed_headings(spoken_text, headings)
        res["toc_lines"] += listed
        res["toc_examples"] += listed_examples
    res["rules"], res["rule_examples"] = rules_spoken(spoken_text, spoken_words, ref_words)
    res["repeated_paragraphs"], res["repeated_words"], res["repeat_examples"] = \
        repeated_paragraphs(paragraphs, ref_padded)
    return res


###############################################################################
# Output


def pct(x):
    return "–" if x is None else f"{100 * x:.1f}"


def row(r):
    if "error" in r and "recall" not in r:
        return f"| {r['file']} | {r['format']} | ERROR: {r['error'][:80]} |" + " |" * 12
    exp = r.get("chapters_expected")
    src = {"outline": "o", "nav": "n", "ncx": "x", "Heading styles": "h", "headings": "h", "manifest": "m"}.get(
        r.get("structure_source"), "?")
    chapters = f"{r['chapters_found']} / {exp if exp is not None else '?'} {src}"
    if "match" not in r:
        match = "?"
    elif r["match"]:
        match = "yes"
    else:
        match = "no" + (" (titles)" if r["count_ok"] else "")
    cells = [
        r["file"], r["format"], str(r["reference_words"]), pct(r["recall"]), pct(r["precision"]),
        "–" if r["length_ratio"] is None else f"{r['length_ratio']:.2f}", chapters, match,
        str(r["page_numbers"]) if "page_numbers" in r else "–",
        str(r["running_lines"]) if "running_lines" in r else "–",
        str(r["toc_lines"]), str(r["rules"]), str(r["repeated_paragraphs"]),
        "–" if r.get("metadata_missed") is None else (", ".join(r["metadata_missed"]) or "ok"),
        f"{r['seconds']:.1f}",
    ]
    return "| " + " | ".join(cells) + " |"


HEADER = ("| document | fmt | ref words | recall % | precision % | length | chapters found / expected | "
          "structure | page no. | headers | toc | rules | repeats | metadata missed | s |\n"
          "|---|---|--:|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|---|--:|")


def summary(results):
    ok = [r for r in results if "recall" in r]
    judged = [r for r in ok if "match" in r]
    matched = sum(1 for r in judged if r["match"])
    lines = [
        "",
        f"Documents: {len(results)} ({len(results) - len(ok)} failed).",
        f"Chapter structure matches: {matched} of {len(judged)} judged "
        f"({pct(matched / len(judged)) if judged else '–'} %).",
    ]
    if ok:
        rec = sorted(r["recall"] for r in ok if r["recall"] is not None)
        pre = sorted(r["precision"] for r in ok if r["precision"] is not None)
        lines.append(f"Word recall: median {pct(rec[len(rec) // 2])} %, lowest {pct(rec[0])} %. "
                     f"Precision: median {pct(pre[len(pre) // 2])} %, lowest {pct(pre[0])} %.")
        over = [r["file"] for r in ok if r["length_ratio"] and r["length_ratio"] > 1.5]
        for field in ("title", "author"):
            stated = [r for r in ok if r.get("stated_" + field)]
            got = sum(1 for r in stated if field not in (r.get("metadata_missed") or []))
            lines.append(f"Stated {field} reported: {got} of {len(stated)} documents whose metadata states one.")
        lines.append("Junk spoken in total: "
                     f"{sum(r.get('page_numbers', 0) for r in ok)} page numbers, "
                     f"{sum(r.get('running_lines', 0) for r in ok)} running headers/footers, "
                     f"{sum(r['toc_lines'] for r in ok)} table-of-contents lines, "
                     f"{sum(r['rules'] for r in ok)} rules, "
                     f"{sum(r['repeated_paragraphs'] for r in ok)} repeated long paragraphs "
                     f"({sum(r['repeated_words'] for r in ok)} words); "
                     f"spoken length above 1.5× the reference: {', '.join(over) or 'none'}.")
    return "\n".join(lines)


def details(results):
    out = ["", "## Details", ""]
    for r in results:
        if "recall" not in r:
            out.append(f"- **{r['file']}**: {r.get('error')}")
            continue
        parts = [f"title {r['title']!r} (stated {r.get('stated_title') or '–'!r}), "
                 f"author {r['author']!r} (stated {r.get('stated_author') or '–'!r})"]
        if r.get("titles_missing"):
            parts.append("expected titles not found: " + "; ".join(repr(t) for t in r["titles_missing"]))
        for key, label in (("page_number_examples", "page numbers"), ("running_line_examples", "running lines"),
                           ("toc_examples", "toc"), ("rule_examples", "rules"), ("repeat_examples", "repeats")):
            if r.get(key):
                parts.append(f"{label}: " + ", ".join(r[key][:3]))
        out.append(f"- **{r['file']}**: " + "; ".join(parts))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kestrune", help="path to the Kestrune binary")
    ap.add_argument("--corpus", default=os.path.join(HERE, "cache"), help="the cache folder fetch.sh filled")
    ap.add_argument("--manifest", default=os.path.join(HERE, "expected.tsv"))
    ap.add_argument("--book", help="one document: a corpus file name or any path")
    ap.add_argument("--json", metavar="FILE", help="also write every figure and example as JSON")
    ap.add_argument("--epub-ref", choices=("pandoc", "calibre"), default="pandoc",
                    help="reference reader for EPUB (default pandoc)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--details", action="store_true", help="list titles, misses and junk examples")
    ap.add_argument("--list", action="store_true", help="print the corpus list and exit")
    ap.add_argument("--fresh", action="store_true",
                    help="extract the references again instead of using CORPUS/ref/")
    args = ap.parse_args()

    kestrune = os.path.abspath(args.kestrune)
    if not os.access(kestrune, os.X_OK):
        sys.exit(f"error: {args.kestrune} is not an executable")
    manifest = load_manifest(args.manifest)
    ref_cache = None if args.fresh else os.path.join(args.corpus, "ref")
    if args.book and os.path.exists(args.book) and os.path.sep in args.book:
        ref_cache = None
        ext = args.book.rsplit(".", 1)[-1].lower()
        docs = [{"file": os.path.basename(args.book), "format": ext, "path": os.path.abspath(args.book)}]
    else:
        try:
            docs = load_corpus(args.corpus)
        except FileNotFoundError:
            sys.exit(f"error: no corpus in {args.corpus}; run bench/corpus/fetch.sh first")
        if args.book:
            docs = [d for d in docs if d["file"] == os.path.basename(args.book)]
            if not docs:
                sys.exit(f"error: {args.book} is not in the corpus")
    if args.list:
        print("| document | format | bytes | writer | origin |\n|---|---|--:|---|---|")
        for d in docs:
            print(f"| {d['file']} | {d['format']} | {d.get('bytes', '')} | {d.get('writer', '')} | "
                  f"{d.get('origin', '').replace('|', '/')} |")
        return

    def one(doc):
        try:
            return measure(kestrune, doc, manifest.get(doc["file"]), args.epub_ref, ref_cache)
        except Exception as e:  # one broken document must not hide the others
            return {"file": doc["file"], "format": doc["format"], "error": f"{type(e).__name__}: {e}"}

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(one, docs))
    print(HEADER)
    for r in results:
        print(row(r))
    print(summary(results))
    print(f"Measured in {time.monotonic() - started:.0f} s.")
    if args.details:
        print(details(results))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
