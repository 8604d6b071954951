#!/usr/bin/env python3
"""Writes hostile books into a folder and measures the renderer (or --book-text) on each.

Usage (from the repository root):
    python3 bench/hostile_books.py [--binary build/release/Kestrune] [--mode render|text]
                                   [--limit-mb 6000] [--timeout 120] [--only NAME,...] [--keep DIR]
                                   [--sigterm-after SECONDS]

Each case is a small generated file (entity bombs, a spine that lists one huge member many
times, deep Markdown and XHTML/DOCX nesting, very long lines). Every run is measured with
wait4: wall time, peak resident memory of the process (ru_maxrss), exit status, the first
stderr line, and whether a file was left in the output folder. Runs are capped by an address
space limit (--limit-mb) so a runaway case ends in bad_alloc instead of swapping the machine.
Standard library only.
"""
import argparse
import io
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile


def zip_bytes(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data, stored in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            archive.writestr(info, data if isinstance(data, bytes) else data.encode())
    return out.getvalue()


def entity_subset(root):
    """A DOCTYPE declaring one entity of 100,000 characters: each reference to it costs that much
    wherever references are expanded, while the file stays small."""
    return '<!DOCTYPE %s [<!ENTITY e5 "%s">]>' % (root, "x" * 99999 + " ")


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
CONTENT_TYPES = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                 '<Default Extension="xml" ContentType="application/xml"/></Types>')


def docx(document_xml):
    return zip_bytes([("[Content_Types].xml", CONTENT_TYPES, False), ("word/document.xml", document_xml, False)])


def docx_entity_bomb():
    body = "<w:p><w:r><w:t>" + "&e5;" * 20000 + "</w:t></w:r></w:p>"
    return docx('<?xml version="1.0"?>' + entity_subset("w:document") +
                "<w:document %s><w:body>%s</w:body></w:document>" % (W, body))


def docx_deep(depth):
    inner = "<w:p><w:r><w:t>Deep text.</w:t></w:r></w:p>"
    return docx('<?xml version="1.0"?><w:document %s><w:body>%s%s%s</w:body></w:document>' %
                (W, "<w:sdt><w:sdtContent>" * depth, inner, "</w:sdtContent></w:sdt>" * depth))


CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')


def opf(title, spine_refs, items, doctype=""):
    return ('<?xml version="1.0"?>%s<package xmlns="http://www.idpf.org/2007/opf" version="2.0">'
            '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>%s</dc:title></metadata>'
            '<manifest>%s<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest>'
            '<spine toc="ncx">%s</spine></package>' % (doctype, title, items, spine_refs))


def xhtml(body):
    return '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body>%s</body></html>' % body


def epub(opf_xml, members, ncx=None):
    ncx = ncx or ('<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>'
                  '<navPoint id="p1"><navLabel><text>One</text></navLabel><content src="c1.xhtml"/></navPoint>'
                  '</navMap></ncx>')
    return zip_bytes([("mimetype", "application/epub+zip", True), ("META-INF/container.xml", CONTAINER, False),
                      ("OEBPS/content.opf", opf_xml, False), ("OEBPS/toc.ncx", ncx, False)] +
                     [("OEBPS/" + name, data, False) for name, data in members])


ONE_ITEM = '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>'
ONE_REF = '<itemref idref="c1"/>'


def epub_ncx_bomb():
    ncx = ('<?xml version="1.0"?>' + entity_subset("ncx") +
           '<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap><navPoint id="p1"><navLabel><text>' +
           "&e5;" * 20000 + '</text></navLabel><content src="c1.xhtml"/></navPoint></navMap></ncx>')
    return epub(opf("Bomb", ONE_REF, ONE_ITEM), [("c1.xhtml", xhtml("<h1>One</h1><p>Text.</p>"))], ncx)


def epub_opf_bomb():
    return epub(opf("&e5;" * 20000, ONE_REF, ONE_ITEM, entity_subset("package")),
                [("c1.xhtml", xhtml("<h1>One</h1><p>Text.</p>"))])


def epub_spine_repeat(megabytes=200):
    paragraph = "<p>" + "The keeper counted the steps again. " * 20 + "</p>\n"
    big = xhtml("<h1>Big</h1>" + paragraph * (megabytes * 1024 * 1024 // len(paragraph)))
    return epub(opf("Repeat", ONE_REF * 40, ONE_ITEM), [("c1.xhtml", big)])


def epub_deep(depth):
    return epub(opf("Deep", ONE_REF, ONE_ITEM),
                [("c1.xhtml", xhtml("<div>" * depth + "<p>Deep text.</p>" + "</div>" * depth))])


def long_line(size, spaces):
    word = "keeper " if spaces else "keeperx"
    return (word * (size // len(word))).encode()


def md_images(depth):
    return ("![" * depth + "x" + "](u)" * depth + "\n").encode()


def md_emphasis(depth):
    return ("*a " * depth + "x" + " a*" * depth + "\n").encode()


CASES = {
    "docx-entity-bomb.docx": docx_entity_bomb,
    "epub-ncx-entity-bomb.epub": epub_ncx_bomb,
    "epub-opf-entity-bomb.epub": epub_opf_bomb,
    "epub-spine-repeat.epub": epub_spine_repeat,
    "epub-spine-repeat-2mb.epub": lambda: epub_spine_repeat(2),
    "md-blockquotes-44000.md": lambda: (">" * 44000 + " deep\n").encode(),
    "md-lists-22000.md": lambda: ("- " * 22000 + "deep\n").encode(),
    "md-images-90000.md": lambda: md_images(90000),
    "md-emphasis-90000.md": lambda: md_emphasis(90000),
    "md-flat-emphasis-10mb.md": lambda: b"*a* " * 2500000,
    "epub-xhtml-deep-100000.epub": lambda: epub_deep(100000),
    "docx-deep-100000.docx": lambda: docx_deep(100000),
    "pdf-object-10000004.pdf": lambda: (b"%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                                        b"2 0 obj <</Type /Pages /Kids [] /Count 0>> endobj\n"
                                        b"10000004 0 obj <<>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n"),
    "text-50mb-one-line.txt": lambda: long_line(50 * 1000 * 1000, True),
    "text-50mb-no-spaces.txt": lambda: long_line(50 * 1000 * 1000, False),
}


def run(binary, mode, book, out_dir, limit_mb, timeout, stop_after=None):
    argv = [binary, "--render-audiobook", book, os.path.join(out_dir, "out.m4b")] if mode == "render" \
        else [binary, "--book-text", book]

    def limit():
        limit_bytes = limit_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    start = time.monotonic()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                preexec_fn=limit)
        status = None
        stop_took = None
        while status is None:
            pid, raw, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                status = raw
                break
            if stop_after is not None and time.monotonic() - start > stop_after:
                # From the signal to the process's end, waited for without polling.
                sent = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                _, raw, usage = os.wait4(proc.pid, 0)
                stop_took = time.monotonic() - sent
                status = raw
                break
            if time.monotonic() - start > timeout:
                proc.kill()
                _, raw, usage = os.wait4(proc.pid, 0)
                status = "timeout"
                break
            time.sleep(0.02)
        wall = time.monotonic() - start
        err.seek(0)
        lines = err.read().decode("utf-8", "replace").splitlines()
    if status != "timeout":
        status = os.waitstatus_to_exitcode(status)
    left = sorted(os.listdir(out_dir))
    first = lines[0] if lines else ""
    return wall, usage.ru_maxrss / 1024, status, first, left, stop_took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/Kestrune")
    parser.add_argument("--mode", choices=["render", "text"], default="render")
    parser.add_argument("--limit-mb", type=int, default=6000)
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="")
    parser.add_argument("--sigterm-after", type=float, default=None,
                        help="send SIGTERM this many seconds after the start and report how long the end took")
    args = parser.parse_args()
    names = [n for n in CASES if not args.only or n in args.only.split(",")]
    books = args.keep or tempfile.mkdtemp()
    os.makedirs(books, exist_ok=True)
    print("%-30s %9s %10s %8s  %-6s %s" % ("case", "time s", "peak MB", "status", "left", "first stderr line"))
    for name in names:
        path = os.path.join(books, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(CASES[name]())
        out_dir = tempfile.mkdtemp()
        wall, peak, status, first, left, stop_took = run(args.binary, args.mode, path, out_dir, args.limit_mb,
                                                         args.timeout, args.sigterm_after)
        if stop_took is not None:
            first = "[ended %.3f s after SIGTERM] %s" % (stop_took, first)
        print("%-30s %9.2f %10.1f %8s  %-6s %s" % (name, wall, peak, status, len(left), first[:110]))
        sys.stdout.flush()
        shutil.rmtree(out_dir)
    if not args.keep:
        shutil.rmtree(books)


if __name__ == "__main__":
    main()
