#!/usr/bin/env bash
# Makes the shelf fixtures: small books by real third-party writers, each
# showing what a real book of its kind brings (see README.md). The sources
# come from sources.py; the books are committed, so that the tests need none
# of the writers. Installs the writers when they are missing; takes about
# two minutes (LaTeX, LibreOffice, calibre, AbiWord starting).
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)

packages=(texlive-latex-base texlive-latex-recommended texlive-latex-extra texlive-fonts-recommended lmodern
          ghostscript libreoffice-writer-nogui calibre abiword pandoc groff docbook-xsl xsltproc w3m sisu)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 sources.py "$work"
cd "$work"
export QT_QPA_PLATFORM=offscreen
office() {  # office FILE FILTER [INFILTER]
  soffice --headless --norestore "-env:UserInstallation=file://$work/profile" ${3:+"--infilter=$3"} \
    --convert-to "$2" "$1" >/dev/null 2>&1
}

# pdfLaTeX: the manual in parts, with its index (three runs and makeindex).
for pass in 1 2 3; do
  pdflatex -interaction=batchmode manual.tex >/dev/null
  if [ "$pass" = 1 ]; then makeindex -q manual.idx; fi
done

# Ghostscript draws a short book's text as shapes (no text layer is left),
# then pdfLaTeX (pdfpages) sets a web address under each page.
cat >pages.tex <<'TEX'
\documentclass[a6paper]{article}
\pagestyle{empty}
\begin{document}
\Large
The keeper lit the lamp at dusk.\newpage
The storm came in from the west.\newpage
The schooner turned for the open sea.\newpage
The sea lay calm and silver.\newpage
The keeper slept beside the cold lamp.
\end{document}
TEX
pdflatex -interaction=batchmode pages.tex >/dev/null
gs -q -dNOPAUSE -dBATCH -dNoOutputFonts -sDEVICE=pdfwrite -o shapes.pdf pages.pdf
cat >addresses.tex <<'TEX'
\documentclass[a6paper]{article}
\usepackage{pdfpages}
\usepackage{url}
\begin{document}
\includepdf[pages=-,pagecommand={\thispagestyle{empty}\vfill\centering\url{https://lamp.example.org/manual}}]{shapes.pdf}
\end{document}
TEX
pdflatex -interaction=batchmode addresses.tex >/dev/null

# calibre follows the index page's links to the chapter pages.
ebook-convert index.html web.epub --title "The Tide Clock" --authors "Ada Quill" --no-default-epub-cover \
  --flow-size 0 --dont-split-on-page-breaks >/dev/null

# AbiWord: the page with a links contents list as DOCX (no docProps).
abiword --to=docx ledger.html >/dev/null 2>&1
mv ledger.docx ledger-abiword.docx
# LibreOffice: the same page as RTF, and the one with a title page as DOCX.
office ledger.html "rtf:Rich Text Format" "HTML (StarWriter)"
office ledger-front.html "docx:MS Word 2007 XML" "HTML (StarWriter)"
# LibreOffice's PDF export: contents and licence on the title page, a dated footer.
office ledger.fodt pdf

# pandoc writes the project page as GitHub Markdown.
pandoc -f html -t gfm readme.html -o readme.md

# nroff (groff's ASCII output, overstrikes instead of escape sequences).
GROFF_NO_SGR=1 groff -ms -Tascii tide.ms >tide-nroff.txt

# DocBook XSL to one HTML page with contents for the book and each chapter,
# dumped as text by w3m.
xsltproc --nonet --novalid --stringparam generate.toc "book toc,title chapter toc,title" \
  --stringparam section.autolabel 1 --stringparam section.label.includes.component.label 1 \
  /usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl tide.xml >tide.html
w3m -dump -cols 72 -T text/html tide.html >tide-docbook.txt

# SiSU's EPUB, written into ./out by a local setting.
mkdir -p _sisu && printf "webserv:\n  path: './out'\n" >_sisu/sisurc.yml
sisu --epub tide.sst >/dev/null 2>&1
cp "$(find out -name tide.epub | head -n 1)" tide-sisu.epub

# Project Gutenberg's header and the opening of its first story, byte for
# byte (a text in the public domain that Debian ships as test data).
apt-get download golang-github-pierrec-lz4-dev >/dev/null 2>&1
dpkg-deb -x golang-github-pierrec-lz4-dev_*.deb lz4
head -n 75 lz4/usr/share/gocode/src/github.com/pierrec/lz4/testdata/pg1661.txt >gutenberg-opening.txt

cd "$here"
cp "$work"/{tide-sisu.epub,gutenberg-opening.txt,manual.pdf,addresses.pdf,web.epub,ledger-abiword.docx,ledger.rtf,ledger-front.docx,ledger.pdf,readme.md,tide-nroff.txt,tide-docbook.txt} .
ls -l ./*.pdf ./*.epub ./*.docx ./*.rtf ./*.md ./*.txt
