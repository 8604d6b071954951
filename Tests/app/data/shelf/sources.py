#!/usr/bin/env python3
"""Writes the sources of the shelf fixtures into the folder given: the text
of each book as the third-party writers take it in (LaTeX, HTML, flat ODT,
groff ms, DocBook). The words are this project's own; the books are the
writers'. Body text has no digits, so that a digit in what is read is a page
number, a label or an entry's."""
import os
import sys

OUT = sys.argv[1]

HARBOUR = ("The harbour woke before the gulls did, and the keeper walked the quay with her lantern while the "
           "fishing boats knocked together in the swell. ")
LAMP = ("She trimmed the wick and wound the clockwork that turned the great lens, and the beam swept the "
        "water from the point to the far reef. ")
STORM = ("The storm came in from the west at dusk and the rain drummed on the glass of the lantern room "
         "until the whole tower hummed with it. ")
RETURN = ("In the morning the sea lay calm and silver, and the schooner rowed a boat ashore to thank the "
          "keeper for the light. ")


def write(name, text):
    with open(os.path.join(OUT, name), "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


def para(sentence, times):
    return sentence * times


# pdfLaTeX: a manual in parts (the first one most of the book), a title page
# whose title the metadata does not repeat, a letter-spaced word, and a
# two-column index in the outline.
INDEX_WORDS = ["anchor", "beacon", "bell", "buoy", "cable", "compass", "current", "dock", "fathom", "fog",
               "gale", "gull", "harbour", "hull", "jetty", "keel", "knot", "lamp", "lantern", "lens", "mast",
               "mooring", "oar", "pier", "quay", "reef", "rigging", "rope", "rudder", "sail", "schooner",
               "shoal", "skiff", "storm", "swell", "tide", "tiller", "tower", "wave", "wick", "wind", "wreck"]


def manual_tex():
    body = []
    chapters = [("Keeping the Light", ["The Lamp", "The Lens", "The Clockwork", "The Log"]),
                ("Leaving the Light", ["The Relief Keeper"])]
    n = 0
    for part, titles in chapters:
        body.append("\\part{%s}\n" % part)
        for title in titles:
            body.append("\\chapter{%s}\n" % title)
            long = part == "Keeping the Light"
            for section in (["Before Dusk", "At Night", "Before Dawn"] if long else ["The Handover"]):
                body.append("\\section{%s}\n" % section)
                for k in range(2):
                    words = " ".join("%s\\index{%s}" % (w, w) for w in INDEX_WORDS[n % len(INDEX_WORDS):][:3])
                    n += 3
                    body.append(para(HARBOUR + LAMP, 1) + words + ".\n\n")
    return r"""\documentclass[a5paper]{book}
\usepackage[T1]{fontenc}
\usepackage{lmodern}
\usepackage{microtype}
\usepackage{imakeidx}
\makeindex[columns=3]
\usepackage{hyperref}
\usepackage{bookmark}
\title{The Lamp Manual}
\author{Ada Quill}
\date{}
\begin{document}
\frontmatter
\maketitle
\chapter*{Preface}
\addcontentsline{toc}{chapter}{Preface}
""" + para(RETURN, 3) + r"""

\textls[800]{NOTE} that the keeper's words are her own.

\mainmatter
""" + "".join(body) + r"""
\bookmarksetup{startatroot}
\appendix
\chapter{Signals}
""" + para(STORM, 4) + r"""

\chapter{Charts}
""" + para(STORM, 4) + r"""

\backmatter
\cleardoublepage
\phantomsection
\addcontentsline{toc}{chapter}{Index}
\printindex
\end{document}
"""


# HTML pages with navigation on each page and a contents list at the top of
# each chapter, for calibre to follow from the index page.
def web_pages():
    chapters = [("harbour", "The Harbour", HARBOUR), ("storm", "The Storm", STORM), ("return", "The Return", RETURN)]
    nav_links = lambda prev, nxt: (
        '<div class="navheader"><a href="index.html">Download the ebook</a> '
        + (f'<a href="{prev}.html">Prev</a> ' if prev else "")
        + (f'<a href="{nxt}.html">Next</a>' if nxt else "") + "</div>\n")
    items = "".join(f'<li><a href="{slug}.html">{title}</a></li>\n' for slug, title, _ in chapters)
    write("index.html", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>The Tide Clock</title></head><body>\n"
          "<h1>The Tide Clock</h1>\n<p>A short book of the harbour light.</p>\n<ul>\n" + items + "</ul>\n</body></html>\n")
    for i, (slug, title, sentence) in enumerate(chapters):
        prev = chapters[i - 1][0] if i > 0 else None
        nxt = chapters[i + 1][0] if i + 1 < len(chapters) else None
        sections = ["Before Dusk", "At Night", "Before Dawn"]
        toc = "".join(f'<li><a href="#s{k}">{title}: {name}</a></li>\n' for k, name in enumerate(sections))
        text = ""
        for k, name in enumerate(sections):
            cite = ' <a href="#note" role="doc-noteref">*</a>' if slug == "harbour" and k < 2 else ""
            text += f'<h2 id="s{k}">{title}: {name}</h2>\n<p>{para(sentence, 3)}{cite}</p>\n'
        note = ('<aside id="note" role="doc-footnote"><p>The gulls were late that whole year.</p></aside>\n'
                if slug == "harbour" else "")
        write(f"{slug}.html", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
              "</title></head><body>\n" + nav_links(prev, nxt) + f"<h1>{title}</h1>\n"
              "<div class=\"toc\"><p><strong>Table of Contents</strong></p>\n<ul>\n" + toc + "</ul></div>\n" + text +
              note + nav_links(prev, nxt) + "</body></html>\n")


# One HTML page whose contents list is links to its headings, as the writers
# of office documents take it in: a book title heading first.
def contents_page():
    chapters = [("harbour", "The Harbour", HARBOUR), ("storm", "The Storm", STORM),
                ("keeper", "The Keeper", LAMP), ("return", "The Return", RETURN)]
    links = "".join(f'<p><a href="#{slug}">{title}</a></p>\n' for slug, title, _ in chapters)
    text = "".join(f'<h1 id="{slug}">{title}</h1>\n<p>{para(sentence, 4)}</p>\n<p>{para(sentence, 2)}</p>\n'
                   for slug, title, sentence in chapters)
    write("ledger.html", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title></title></head><body>\n"
          "<h1>The Lamp Ledger</h1>\n<p>Table of Contents</p>\n" + links + text + "</body></html>\n")
    # The same book with a title page before a "Table of Contents" heading.
    write("ledger-front.html", "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title></title></head><body>\n"
          "<p><b>The Lamp Ledger</b></p>\n<p>by Ada Quill</p>\n<p>Printed for the keepers of the point light.</p>\n"
          "<h1>Table of Contents</h1>\n" + links + text + "</body></html>\n")


# A README as a project's web page has it, for pandoc to write as GitHub
# Markdown: a centred tagline (raw HTML), badges, a contents list of links
# to its headings, an alert.
def readme_html():
    write("readme.html", """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>tideclock</title></head><body>
<h1>tideclock</h1>
<div align="center"><p>Tells the tide by the harbour lamp.</p></div>
<p><a href="https://ci.example.org/tideclock"><img src="https://ci.example.org/badge.svg" alt="Build Status"></a>
<a href="https://registry.example.org/tideclock"><img src="https://registry.example.org/v.svg" alt="NPM Version"></a></p>
<h2>Table of Contents</h2>
<ul>
<li><a href="#installing">Installing</a></li>
<li><a href="#usage">Usage</a><ul><li><a href="#options">Options</a></li></ul></li>
<li><a href="#licence">Licence</a></li>
</ul>
<h2 id="installing">Installing</h2>
<p>""" + HARBOUR + """</p>
<blockquote><p>[!IMPORTANT]
Light the lamp before dusk.</p></blockquote>
<h2 id="usage">Usage</h2>
<p>""" + LAMP + """</p>
<h3 id="options">Options</h3>
<p>""" + STORM + """</p>
<h2 id="licence">Licence</h2>
<p>""" + RETURN + """</p>
</body></html>
""")


# groff ms: numbered sections over several pages (nroff prints "- N -"
# page numbers), bold and italic words.
def tide_ms():
    out = [".TL\nThe Tide Clock\n.AU\nAda Quill\n.AB no\n.AE\n"]
    for title, sentence in [("The Harbour", HARBOUR), ("The Lamp", LAMP), ("The Storm", STORM), ("The Return", RETURN)]:
        out.append(".NH 1\n%s\n.PP\n" % title)
        out.append("The \\fBlamp\\fP and the \\fIlens\\fP. " + para(sentence, 4) + "\n")
        for sub in ["Before Dusk", "At Night"]:
            out.append(".NH 2\n%s\n.PP\n%s\n.PP\n%s\n" % (sub, para(sentence, 5), para(LAMP, 5)))
    write("tide.ms", "".join(out))


# DocBook, for the DocBook XSL stylesheets and a text browser's dump: a
# contents list for the book and one at the start of each chapter.
def tide_docbook():
    chapters = ""
    for cid, title, sentence in [("harbour", "The Harbour", HARBOUR), ("storm", "The Storm", STORM),
                                 ("return", "The Return", RETURN)]:
        sections = "".join(f"<section><title>{title}: {name}</title><para>{para(sentence, 3)}</para></section>\n"
                           for name in ["Before Dusk", "At Night", "Before Dawn"])
        chapters += f'<chapter id="{cid}"><title>{title}</title><para>{para(sentence, 2)}</para>\n{sections}</chapter>\n'
    write("tide.xml", '<?xml version="1.0" encoding="UTF-8"?>\n'
          '<!DOCTYPE book PUBLIC "-//OASIS//DTD DocBook XML V4.5//EN" "http://www.oasis-open.org/docbook/xml/4.5/docbookx.dtd">\n'
          "<book><bookinfo><title>The Tide Clock</title><author><firstname>Ada</firstname><surname>Quill</surname></author>"
          "</bookinfo>\n" + chapters + "</book>\n")


# A flat ODT for LibreOffice's PDF export: a title page with the contents
# (leaders) and the licence under them; a footer with a date.
def ledger_fodt():
    def p(style, text):
        return f'<text:p text:style-name="{style}">{text}</text:p>'
    chapters = [("The Harbour", HARBOUR), ("The Lamp", LAMP), ("The Storm", STORM), ("The Wreck", STORM),
                ("The Rescue", RETURN), ("The Return", RETURN)]
    toc = "".join(p("Contents_20_1", f"{title}<text:tab/>{n}") for n, (title, _) in zip(range(2, 8), chapters))
    body = "".join(f'<text:h text:style-name="Heading_20_1" text:outline-level="1">{title}</text:h>' +
                   "".join(p("Text_20_body", para(sentence, 3)) for _ in range(5)) for title, sentence in chapters)
    write("ledger.fodt", """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:meta><dc:title>The Lamp Ledger</dc:title><dc:creator>Ada Quill</dc:creator></office:meta>
 <office:styles>
  <style:style style:name="Standard" style:family="paragraph">
   <style:text-properties style:font-name="Liberation Serif" fo:font-family="'Liberation Serif'" fo:font-size="12pt"/>
  </style:style>
  <style:style style:name="Text_20_body" style:display-name="Text body" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="0.25cm" fo:text-align="justify"/>
  </style:style>
  <style:style style:name="Title" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties fo:text-align="center" fo:margin-bottom="0.6cm"/>
   <style:text-properties fo:font-size="24pt" fo:font-weight="bold"/>
  </style:style>
  <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:parent-style-name="Standard" style:default-outline-level="1">
   <style:paragraph-properties fo:margin-top="0.4cm" fo:margin-bottom="0.4cm" fo:break-before="page"/>
   <style:text-properties fo:font-size="18pt" fo:font-weight="bold"/>
  </style:style>
  <style:style style:name="Contents_20_Heading" style:display-name="Contents Heading" style:family="paragraph" style:parent-style-name="Standard">
   <style:text-properties fo:font-size="16pt" fo:font-weight="bold"/>
  </style:style>
  <style:style style:name="Contents_20_1" style:display-name="Contents 1" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties>
    <style:tab-stops><style:tab-stop style:position="10.8cm" style:type="right" style:leader-style="dotted" style:leader-text="."/></style:tab-stops>
   </style:paragraph-properties>
  </style:style>
  <style:style style:name="Footer" style:family="paragraph" style:parent-style-name="Standard">
   <style:paragraph-properties fo:text-align="center"/>
   <style:text-properties fo:font-size="9pt"/>
  </style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="pm1">
   <style:page-layout-properties fo:page-width="14.8cm" fo:page-height="21cm" fo:margin-top="1.5cm" fo:margin-bottom="1.2cm" fo:margin-left="2cm" fo:margin-right="2cm"/>
   <style:footer-style><style:header-footer-properties fo:min-height="0cm" fo:margin-top="0.4cm"/></style:footer-style>
  </style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:footer><text:p text:style-name="Footer">The Lamp Ledger, printed <text:date style:data-style-name="N37" text:date-value="2024-03-09" text:fixed="true">09/03/2024</text:date><text:tab/>Page <text:page-number text:select-page="current"/></text:p></style:footer>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:text>
   """ + p("Title", "The Lamp Ledger") + """
   <text:table-of-content text:name="Table of Contents1">
    <text:table-of-content-source text:outline-level="1">
     <text:index-title-template text:style-name="Contents_20_Heading">Contents</text:index-title-template>
    </text:table-of-content-source>
    <text:index-body>
     <text:index-title text:name="Table of Contents1_Head">""" + p("Contents_20_Heading", "Contents") + """</text:index-title>
     """ + toc + """
    </text:index-body>
   </text:table-of-content>
   """ + p("Text_20_body", "Version one of the ledger, kept at the point light.") + """
   """ + p("Text_20_body", "Copyright the keepers of the point light. You may copy this ledger and give it away, "
                           "so long as this notice goes with it.") + """
   """ + body + """
  </office:text>
 </office:body>
</office:document>
""")


# SiSU markup, for SiSU's EPUB: a contents page of heading links, a
# title-page heading, and a page of the document's metadata at the end.
def tide_sisu():
    text = ("% SiSU 2.0\n\n@title: The Tide Clock\n\n@creator:\n :author: Quill, Ada\n\n"
            "@rights:\n :copyright: Copyright the keepers of the point light\n\n:A~ @title @author\n\n")
    for slug, title, sentence in [("harbour", "The Harbour", HARBOUR), ("lamp", "The Lamp", LAMP),
                                  ("storm", "The Storm", STORM), ("return", "The Return", RETURN)]:
        text += f"1~{slug} {title}\n\n{para(sentence, 3)}\n\n{para(sentence, 2)}\n\n"
    write("tide.sst", text)


manual_tex_text = manual_tex()
write("manual.tex", manual_tex_text)
web_pages()
contents_page()
readme_html()
tide_ms()
tide_docbook()
ledger_fodt()
tide_sisu()
