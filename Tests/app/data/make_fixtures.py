#!/usr/bin/env python3
"""Writes the small fixture books (one of each supported type) that the
renderer's tests read. Run it from anywhere; it writes beside itself.
Standard library only; the output is the same on every run."""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = (2024, 1, 1, 0, 0, 0)

STORM = ("The wind rose over the harbour before dusk. Mara climbed the lighthouse stairs "
         "and lit the lamp. \u201cHold fast,\u201d she told the dark water.")
SHIP = ("At midnight a schooner drifted toward the rocks. Mara swung the beam across "
        "its sails. \u201cTurn north!\u201d she shouted, though no one could hear.")
MORNING = ("By morning the sea was calm and silver. The schooner lay at anchor in the bay, "
           "and its captain rowed ashore to thank her.")


def write(name, data):
    path = os.path.join(HERE, name)
    mode = "wb" if isinstance(data, bytes) else "w"
    kwargs = {} if isinstance(data, bytes) else {"encoding": "utf-8", "newline": "\n"}
    with open(path, mode, **kwargs) as out:
        out.write(data)


def write_zip(name, members):
    """members: list of (name, text, stored)."""
    path = os.path.join(HERE, name)
    with zipfile.ZipFile(path, "w") as archive:
        for member, text, stored in members:
            info = zipfile.ZipInfo(member, date_time=STAMP)
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, text.encode("utf-8"))


def txt():
    write("lighthouse.txt",
          "The Lighthouse Keeper\n\n"
          "Chapter 1: The Storm\n\n" + STORM + "\n\n"
          "Chapter 2: The Ship\n\n" + SHIP + "\n\n"
          "Chapter 3: The Morning\n\n" + MORNING + "\n")


def text():
    # Upper-case labels with the chapter name on a line of its own, hard
    # wrapped paragraphs and Windows line ends.
    body = ("CHAPTER ONE\r\n\r\nThe Storm\r\n\r\nThe wind rose over the harbour\r\nbefore dusk, "
            "and the keeper lit the lamp.\r\n\r\n"
            "CHAPTER TWO\r\n\r\nThe Ship\r\n\r\nA schooner drifted toward the\r\nrocks at midnight.\r\n")
    write("harbour.text", body.encode("utf-8"))


def md():
    write("lighthouse.md",
          "# The Lighthouse Keeper\n\n"
          "## The Storm\n\n" + STORM + "\n\n"
          "```\nnot read aloud\n```\n\n"
          "## The Ship\n\n" + SHIP + "\n\n"
          "## The Morning\n\n- " + MORNING + "\n")


def markdown():
    write("keeper.markdown",
          "---\ntitle: The Keeper\n---\n\n"
          "# Chapter One\n\nThe *wind* rose over the [harbour](http://127.0.0.1/) before dusk.\n\n"
          "Chapter Two\n===========\n\nA schooner drifted toward the rocks at midnight.\n")


def rtf():
    def para(s):
        out = ""
        for ch in s:
            code = ord(ch)
            if ch in "\\{}":
                out += "\\" + ch
            elif code < 128:
                out += ch
            else:
                out += "\\u%d?" % (code if code < 32768 else code - 65536)
        return out + "\\par\n"
    body = ("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Times New Roman;}}"
            "{\\colortbl;\\red0\\green0\\blue0;}{\\*\\generator fixture}\n"
            "{\\info{\\title The Lighthouse Keeper}}\n"
            "\\pard\\b " + para("Chapter 1: The Storm") + "\\b0 " + para(STORM) +
            "\\pard\\b " + para("Chapter 2: The Ship") + "\\b0 " + para(SHIP) + "}\n")
    write("lighthouse.rtf", body.encode("ascii"))


def docx():
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

    def p(text, style=None):
        props = '<w:pPr><w:pStyle w:val="%s"/></w:pPr>' % style if style else ""
        return '<w:p>%s<w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % (props, text)

    body = (p("The Lighthouse Keeper", "Title") +
            p("Chapter 1: The Storm", "Heading1") + p(STORM) +
            p("Chapter 2: The Ship", "Heading1") + p(SHIP) +
            p("Chapter 3: The Morning", "Heading1") + p(MORNING))
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<w:document xmlns:w="%s"><w:body>%s<w:sectPr/></w:body></w:document>' % (w, body))
    styles = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="%s">'
              '<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/></w:style>'
              '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>'
              '</w:styles>' % w)
    types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             '<Override PartName="/word/document.xml" ContentType="application/'
             'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
             '<Override PartName="/word/styles.xml" ContentType="application/'
             'vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>')
    rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    doc_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                'relationships/styles" Target="styles.xml"/></Relationships>')
    write_zip("lighthouse.docx", [("[Content_Types].xml", types, False), ("_rels/.rels", rels, False),
                                  ("word/document.xml", document, False), ("word/styles.xml", styles, False),
                                  ("word/_rels/document.xml.rels", doc_rels, False)])


def epub():
    chapters = [("Chapter 1: The Storm", STORM), ("Chapter 2: The Ship", SHIP),
                ("Chapter 3: The Morning", MORNING)]

    def xhtml(title, body):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n'
                '<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">'
                '<head><title>%s</title><style>p { margin: 0 }</style></head><body>%s</body></html>'
                % (title, body))

    members = [("mimetype", "application/epub+zip", True),
               ("META-INF/container.xml",
                '<?xml version="1.0"?><container version="1.0" '
                'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                '</rootfiles></container>', False)]
    manifest = ['<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>',
                '<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>',
                '<item id="cover" href="text/cover.xhtml" media-type="application/xhtml+xml"/>']
    spine = ['<itemref idref="cover"/>']
    nav_items, ncx_points = [], []
    members.append(("OEBPS/text/cover.xhtml", xhtml("Cover", '<div><img src="../cover.png" alt=""/></div>'), False))
    for i, (title, body) in enumerate(chapters, 1):
        name = "text/ch%d.xhtml" % i
        # Chapter 2's file name has a space, so its links are %-escaped.
        if i == 2:
            name = "text/ch 2.xhtml"
        href = name.replace(" ", "%20")
        members.append(("OEBPS/" + name,
                        xhtml(title, "<section><h1>%s</h1><p>%s</p></section>" % (title, body.replace("\u201c", "&#8220;"))),
                        False))
        manifest.append('<item id="c%d" href="%s" media-type="application/xhtml+xml"/>' % (i, href))
        spine.append('<itemref idref="c%d"/>' % i)
        nav_items.append('<li><a href="%s#top">%s</a></li>' % (href, title))
        ncx_points.append('<navPoint id="n%d" playOrder="%d"><navLabel><text>%s</text></navLabel>'
                          '<content src="%s"/></navPoint>' % (i, i, title, href))
    nav = xhtml("Contents", '<nav epub:type="landmarks"><ol><li><a href="text/cover.xhtml">Cover</a></li></ol></nav>'
                '<nav epub:type="toc"><h1>Contents</h1><ol>%s</ol></nav>' % "".join(nav_items))
    ncx = ('<?xml version="1.0" encoding="UTF-8"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">'
           '<head/><docTitle><text>The Lighthouse Keeper</text></docTitle><navMap>%s</navMap></ncx>'
           % "".join(ncx_points))
    opf = ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" '
           'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
           '<dc:identifier id="id">urn:uuid:00000000-0000-4000-8000-000000000001</dc:identifier>'
           '<dc:title>The Lighthouse Keeper</dc:title><dc:language>en</dc:language></metadata>'
           '<manifest>%s</manifest><spine toc="ncx">%s</spine></package>' % ("".join(manifest), "".join(spine)))
    members += [("OEBPS/nav.xhtml", nav, False), ("OEBPS/toc.ncx", ncx, False), ("OEBPS/content.opf", opf, False)]
    write_zip("lighthouse.epub", members)


def pdf():
    pages = [("Chapter 1: The Storm", STORM), ("Chapter 2: The Ship", SHIP), ("Chapter 3: The Morning", MORNING)]

    def pdf_string(s):
        # Curly quotes become straight ones: the standard font's encoding is
        # kept to ASCII here.
        s = s.replace("\u201c", '"').replace("\u201d", '"')
        return "(" + s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"

    def wrap(s, width=70):
        lines, line = [], ""
        for word in s.split():
            if line and len(line) + 1 + len(word) > width:
                lines.append(line)
                line = word
            else:
                line = (line + " " + word).strip()
        return lines + [line]

    objects = {}
    page_ids = [10 + 3 * i for i in range(len(pages))]
    outline_ids = [50 + i for i in range(len(pages))]
    objects[1] = "<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /PageMode /UseOutlines >>"
    objects[2] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % p for p in page_ids), len(pages))
    objects[3] = "<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>" % (outline_ids[0], outline_ids[-1], len(pages))
    objects[4] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    objects[5] = "<< /Title (The Lighthouse Keeper) >>"
    for i, (title, body) in enumerate(pages):
        pid = page_ids[i]
        ops = ["BT", "/F1 18 Tf", "72 720 Td", pdf_string(title) + " Tj", "ET", "BT", "/F1 12 Tf", "72 680 Td"]
        for line in wrap(body):
            ops += [pdf_string(line) + " Tj", "0 -16 Td"]
        ops.append("ET")
        stream = "\n".join(ops)
        objects[pid] = ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                        "/Resources << /Font << /F1 4 0 R >> >> >>" % (pid + 1))
        objects[pid + 1] = "<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)
        links = "/Parent 3 0 R"
        if i > 0:
            links += " /Prev %d 0 R" % outline_ids[i - 1]
        if i + 1 < len(pages):
            links += " /Next %d 0 R" % outline_ids[i + 1]
        objects[outline_ids[i]] = "<< /Title %s %s /Dest [%d 0 R /Fit] >>" % (pdf_string(title), links, pid)
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += ("%d 0 obj\n%s\nendobj\n" % (number, objects[number])).encode("latin-1")
    size = max(objects) + 1
    xref = len(out)
    out += ("xref\n0 %d\n" % size).encode()
    out += b"0000000000 65535 f \n"
    for number in range(1, size):
        if number in offsets:
            out += ("%010d 00000 n \n" % offsets[number]).encode()
        else:
            out += b"0000000000 65535 f \n"
    out += ("trailer\n<< /Size %d /Root 1 0 R /Info 5 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)).encode()
    write("lighthouse.pdf", out)


if __name__ == "__main__":
    for make in (txt, text, md, markdown, rtf, docx, epub, pdf):
        make()
