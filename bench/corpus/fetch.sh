#!/usr/bin/env bash
# Fetches the book corpus into bench/corpus/cache/ (git-ignored): real
# documents shipped in Debian packages, and real texts converted by real
# third-party writers (pandoc, LaTeX, LibreOffice, calibre) where a format is
# not shipped. Writes cache/corpus.tsv: one line per document with its file,
# format, size, writer and origin (package and path, or the conversion).
#
# Idempotent: packages already downloaded and documents already made are
# skipped. Only the Debian archive is reached (apt-get download).
# Environment: CORPUS_CACHE (another cache folder), CORPUS_SKIP_SETUP=1 (do not
# run setup.sh, which installs the tools with apt-get).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cache="${CORPUS_CACHE:-$here/cache}"
debs="$cache/debs"
pkgs="$cache/pkgs"
work="$cache/work"
docs="$cache/docs"
mkdir -p "$debs" "$pkgs" "$work/out" "$work/logs" "$docs"

if [ "${CORPUS_SKIP_SETUP:-0}" != 1 ]; then
  bash "$here/setup.sh" || echo "warning: setup.sh failed; conversions that need a missing tool will fail" >&2
fi

manifest="$cache/corpus.tsv"
printf 'file\tformat\tbytes\twriter\torigin\n' >"$manifest.part"
made=0
cached=0
failed=()

# The .deb of package $1 (downloaded once into $debs).
debOf() {
  local deb
  deb=$(ls "$debs/$1"_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    (cd "$debs" && apt-get download "$1") >"$work/logs/apt-$1.log" 2>&1 || return 1
    deb=$(ls "$debs/$1"_*.deb 2>/dev/null | head -n 1)
  fi
  [ -n "$deb" ] && echo "$deb"
}

# The folder where package $1's files are unpacked (done once).
pkg() {
  local dir="$pkgs/$1" deb
  if [ ! -f "$dir/.unpacked" ]; then
    deb=$(debOf "$1") || return 1
    rm -rf "$dir" && mkdir -p "$dir" && dpkg-deb -x "$deb" "$dir" || return 1
    dpkg-deb -f "$deb" Version >"$dir/.unpacked"
  fi
  echo "$dir"
}

# "package version"
pkgLabel() { echo "$1 $(cat "$pkgs/$1/.unpacked" 2>/dev/null)"; }

# Copies file $2 of package $1 to $out, gunzipping a .gz.
fromPkg() {
  local dir
  dir=$(pkg "$1") || return 1
  case "$2" in
    *.gz) gzip -dc "$dir$2" >"$out" ;;
    *) cp "$dir$2" "$out" ;;
  esac
}

# The path of an already made corpus document (a source for a conversion).
docPath() {
  [ -s "$docs/$1" ] || { echo "missing source document $1" >&2; return 1; }
  echo "$docs/$1"
}

# LibreOffice headless: converts $1 with filter $2 ("docx:MS Word 2007 XML",
# "rtf", "pdf:writer_pdf_Export") into $out. Its own profile in the cache, so a
# running office elsewhere is not disturbed.
lo() {
  local target="$work/lo-out" base
  rm -rf "$target" && mkdir -p "$target"
  soffice --headless --norestore "-env:UserInstallation=file://$work/lo-profile" \
    --convert-to "$2" --outdir "$target" "$1" || return 1
  base=$(basename "${1%.*}")
  mv "$target/$base.${out##*.}" "$out"
}

# The reST sources of a Sphinx manual in the order of its index's toctrees.
sphinxSources() {
  local folder=$1
  awk '/^\.\. toctree::/ {t = 1; next} t && /^[^ \t]/ {t = 0} t && /^   [A-Za-z0-9_-]+$/ {print $1}' \
    "$folder/index.rst.txt" | while read -r name; do echo "$folder/$name.rst.txt"; done
}

# doc FILE WRITER ORIGIN COMMAND...: makes cache/docs/FILE with COMMAND (which
# writes "$out") unless it is there, and records it in the manifest.
doc() {
  local file=$1 writer=$2 origin=$3
  shift 3
  if [ -s "$docs/$file" ]; then
    cached=$((cached + 1))
  else
    out="$work/out/$file"
    rm -f "$out"
    if ("$@") >"$work/logs/$file.log" 2>&1 && [ -s "$out" ]; then
      mv "$out" "$docs/$file"
      made=$((made + 1))
      echo "made   $file"
    else
      rm -f "$out"
      failed+=("$file: $* (log: $work/logs/$file.log)")
      echo "FAILED $file (log: $work/logs/$file.log)" >&2
      return 0
    fi
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$file" "${file##*.}" "$(stat -c %s "$docs/$file")" "$writer" "$origin" >>"$manifest.part"
}

# Origin text of a packaged file: "package version: path".
shipped() {
  pkg "$1" >/dev/null 2>&1
  echo "$(pkgLabel "$1"): $2"
}

###############################################################################
# Documents shipped as they are.

P=/usr/share/doc/bash/bashref.pdf
doc bashref.pdf "Texinfo (pdfTeX 1.40.24)" "$(shipped bash-doc $P)" fromPkg bash-doc $P
P=/usr/share/doc/bash/bash.pdf
doc bash-manpage.pdf "groff 1.22.4 + Ghostscript 10.00 (no outline)" "$(shipped bash-doc $P)" fromPkg bash-doc $P
P=/usr/share/R/doc/manual/R-intro.pdf
doc r-intro.pdf "Texinfo (pdfTeX 1.40.24)" "$(shipped r-doc-pdf $P)" fromPkg r-doc-pdf $P
P=/usr/share/debian-reference/debian-reference.en.pdf
doc debian-reference.pdf "DocBook via dblatex 0.3.12 + xdvipdfmx" "$(shipped debian-reference-en $P)" fromPkg debian-reference-en $P
P=/usr/share/doc/maint-guide/maint-guide.en.pdf
doc maint-guide.pdf "DocBook via dblatex 0.3.12 + xdvipdfmx" "$(shipped maint-guide $P)" fromPkg maint-guide $P
P=/usr/share/doc/debian/FAQ/debian-faq.en.pdf.gz
doc debian-faq.pdf "DocBook via dblatex 0.3.12 + xdvipdfmx" "$(shipped debian-faq $P)" fromPkg debian-faq $P
P=/usr/share/developers-reference/developers-reference.pdf
doc developers-reference.pdf "Sphinx LaTeX builder (pdfTeX 1.40.24)" "$(shipped developers-reference $P)" fromPkg developers-reference $P
P=/usr/share/doc/ubuntu-packaging-guide-pdf/ubuntu-packaging-guide.pdf.gz
doc ubuntu-packaging-guide.pdf "Sphinx LaTeX builder (pdfTeX 1.40.22)" "$(shipped ubuntu-packaging-guide-pdf $P)" fromPkg ubuntu-packaging-guide-pdf $P
# Not taken: live-manual-pdf's PDFs, whose body pages are blank in Debian's
# build (only the contents pages carry text).
P=/usr/share/doc/debian-policy/fhs/fhs-3.0.pdf.gz
doc fhs.pdf "DocBook via Apache FOP 1.1 (no outline)" "$(shipped debian-policy $P)" fromPkg debian-policy $P

P=/usr/share/doc/debian-policy/policy.epub
doc policy.epub "Sphinx EPUB builder" "$(shipped debian-policy $P)" fromPkg debian-policy $P
P=/usr/share/developers-reference/developers-reference.epub
doc developers-reference.epub "Sphinx EPUB builder" "$(shipped developers-reference $P)" fromPkg developers-reference $P
P=/usr/share/doc/ubuntu-packaging-guide-epub/ubuntu-packaging-guide.epub
doc ubuntu-packaging-guide.epub "Sphinx EPUB builder (several languages in one book)" "$(shipped ubuntu-packaging-guide-epub $P)" fromPkg ubuntu-packaging-guide-epub $P
P=/usr/share/doc/live-manual/epub/live-manual.en.epub
doc live-manual.epub "SiSU EPUB 2 (TOC entries at fragments)" "$(shipped live-manual-epub $P)" fromPkg live-manual-epub $P
P=/usr/share/calibre/quick_start/eng.epub
doc calibre-quick-start.epub "calibre" "$(shipped calibre $P)" fromPkg calibre $P

G=/usr/share/go-1.19/src
P=$G/cmd/compile/abi-internal.md
doc go-abi-internal.md "hand-written Markdown (tables)" "$(shipped golang-1.19-src $P)" fromPkg golang-1.19-src $P
P=$G/runtime/HACKING.md
doc go-runtime-hacking.md "hand-written Markdown" "$(shipped golang-1.19-src $P)" fromPkg golang-1.19-src $P
P=/usr/share/doc/bash/examples/shellmath/README.md
doc bash-shellmath.md "hand-written Markdown" "$(shipped bash-doc $P)" fromPkg bash-doc $P
P=/usr/share/doc/libsodium23/README.markdown
doc libsodium-readme.markdown "hand-written Markdown (setext title)" "$(shipped libsodium23 $P)" fromPkg libsodium23 $P

L=/usr/share/gocode/src/github.com/pierrec/lz4/testdata
P=$L/Mark.Twain-Tom.Sawyer.txt
doc tom-sawyer.txt "Project Gutenberg plain text (public domain)" "$(shipped golang-github-pierrec-lz4-dev $P)" fromPkg golang-github-pierrec-lz4-dev $P
P=$L/pg1661.txt
doc sherlock-holmes.txt "Project Gutenberg plain text, BOM + CRLF (public domain)" "$(shipped golang-github-pierrec-lz4-dev $P)" fromPkg golang-github-pierrec-lz4-dev $P
P=$G/testdata/Isaac.Newton-Opticks.txt
doc opticks.txt "Project Gutenberg plain text, books and parts (public domain)" "$(shipped golang-1.19-src $P)" fromPkg golang-1.19-src $P
P=/usr/share/developers-reference/developers-reference.txt.gz
doc developers-reference.txt "Sphinx text builder (reST underlined headings)" "$(shipped developers-reference $P)" fromPkg developers-reference $P
P=/usr/share/debian-reference/debian-reference.en.txt.gz
doc debian-reference.txt "DocBook HTML dumped as text (numbered headings, contents list)" "$(shipped debian-reference-en $P)" fromPkg debian-reference-en $P
P=/usr/share/doc/live-manual/txt/live-manual.en.txt.gz
doc live-manual.txt "SiSU plain text (underlined headings, paragraph numbers)" "$(shipped live-manual-txt $P)" fromPkg live-manual-txt $P
# No package ships a book as .text: these are shipped .txt files kept byte
# for byte under the other extension.
P=/usr/share/doc/debian/FAQ/debian-faq.en.txt.gz
doc debian-faq.text "DocBook HTML dumped as text (copied as .text)" "$(shipped debian-faq $P)" fromPkg debian-faq $P
P=/usr/share/doc/maint-guide/maint-guide.en.txt.gz
doc maint-guide.text "DocBook HTML dumped as text (copied as .text)" "$(shipped maint-guide $P)" fromPkg maint-guide $P
P=/usr/share/doc/debian-policy/fhs/fhs-3.0.txt.gz
doc fhs.text "DocBook dumped as text (copied as .text)" "$(shipped debian-policy $P)" fromPkg debian-policy $P

###############################################################################
# Conversions by third-party writers, from the documents and sources above.

calibreTom() {
  ebook-convert "$(docPath tom-sawyer.txt)" "$out" --formatting-type=heuristic \
    --title "The Adventures of Tom Sawyer" --authors "Mark Twain"
}
doc tom-sawyer.epub "calibre 6.13 ebook-convert (one file per chapter)" \
  "ebook-convert tom-sawyer.txt tom-sawyer.epub --formatting-type=heuristic --title 'The Adventures of Tom Sawyer' --authors 'Mark Twain'" \
  calibreTom

sherlockHeading="//h:p[re:test(., '^(ADVENTURE [IVX]+\\. |[IVX]+\\. THE ADVENTURE )')]"
calibreSherlock() {
  ebook-convert "$(docPath sherlock-holmes.txt)" "$out" --formatting-type=heuristic \
    --dont-split-on-page-breaks --flow-size 0 --chapter-mark none \
    --title "The Adventures of Sherlock Holmes" --authors "Arthur Conan Doyle" \
    --chapter "$sherlockHeading" --level1-toc "$sherlockHeading"
}
doc sherlock-holmes.epub "calibre 6.13 ebook-convert (one file, TOC at fragments)" \
  "ebook-convert sherlock-holmes.txt sherlock-holmes.epub --formatting-type=heuristic --dont-split-on-page-breaks --flow-size 0 --chapter-mark none --chapter/--level1-toc \"$sherlockHeading\"" \
  calibreSherlock

calibreFrom() { ebook-convert "$(docPath "$1")" "$out"; }
doc tom-sawyer.docx "calibre 6.13 ebook-convert (DOCX output)" "ebook-convert tom-sawyer.epub tom-sawyer.docx" \
  calibreFrom tom-sawyer.epub
doc sherlock-holmes.rtf "calibre 6.13 ebook-convert (RTF output)" "ebook-convert sherlock-holmes.epub sherlock-holmes.rtf" \
  calibreFrom sherlock-holmes.epub

latexTom() {
  pandoc "$(docPath tom-sawyer.epub)" -o "$out" --pdf-engine=pdflatex \
    -V documentclass=book --top-level-division=chapter --toc
}
doc tom-sawyer-latex.pdf "pandoc 2.17 + pdfLaTeX, book class (running heads, contents)" \
  "pandoc tom-sawyer.epub -o tom-sawyer-latex.pdf --pdf-engine=pdflatex -V documentclass=book --top-level-division=chapter --toc" \
  latexTom
doc tom-sawyer-office.pdf "LibreOffice 7.4 Writer PDF export" \
  "soffice --headless --convert-to pdf tom-sawyer.docx" \
  lo "$docs/tom-sawyer.docx" "pdf:writer_pdf_Export"

liveOdt() { pkg live-manual-odf >/dev/null && echo "$pkgs/live-manual-odf/usr/share/doc/live-manual/odt/live-manual.en.odt"; }
loLive() { lo "$(liveOdt)" "$1"; }
pkg live-manual-odf >/dev/null 2>&1
O="$(pkgLabel live-manual-odf): /usr/share/doc/live-manual/odt/live-manual.en.odt"
doc live-manual.docx "LibreOffice 7.4 Writer (from SiSU ODT)" "soffice --headless --convert-to docx $O" \
  loLive "docx:MS Word 2007 XML"
doc live-manual.rtf "LibreOffice 7.4 Writer (from SiSU ODT)" "soffice --headless --convert-to rtf $O" \
  loLive "rtf"
doc live-manual-office.pdf "LibreOffice 7.4 Writer PDF export (from SiSU ODT)" "soffice --headless --convert-to pdf $O" \
  loLive "pdf:writer_pdf_Export"

policySrc=/usr/share/doc/debian-policy/policy.html/_sources
devrefSrc=/usr/share/developers-reference/_sources
pandocRst() {  # pandocRst PACKAGE SOURCES TITLE FORMAT [options]
  local dir
  dir=$(pkg "$1") || return 1
  local sources
  mapfile -t sources < <(sphinxSources "$dir$2")
  [ ${#sources[@]} -gt 0 ] || return 1
  pandoc -f rst -t "$4" -s --metadata title="$3" "${@:5}" -o "$out" "${sources[@]}"
}
pkg debian-policy >/dev/null 2>&1
pkg developers-reference >/dev/null 2>&1
PO="reST sources $(pkgLabel debian-policy): $policySrc/*.rst.txt in toctree order"
DO="reST sources $(pkgLabel developers-reference): $devrefSrc/*.rst.txt in toctree order"
doc policy.docx "pandoc 2.17 (DOCX: Heading styles, footnotes)" "pandoc -f rst -t docx, $PO" \
  pandocRst debian-policy $policySrc "Debian Policy Manual" docx
doc policy.rtf "LibreOffice 7.4 Writer (RTF with footnotes)" "soffice --headless --convert-to rtf policy.docx" \
  lo "$docs/policy.docx" "rtf"
doc developers-reference-pandoc.epub "pandoc 2.17 (EPUB 3, footnotes)" "pandoc -f rst -t epub3, $DO" \
  pandocRst developers-reference $devrefSrc "Debian Developer's Reference" epub3
doc developers-reference.docx "pandoc 2.17 (DOCX: Heading styles, footnotes)" "pandoc -f rst -t docx, $DO" \
  pandocRst developers-reference $devrefSrc "Debian Developer's Reference" docx
doc developers-reference.rtf "pandoc 2.17 (RTF writer)" "pandoc -f rst -t rtf -s, $DO" \
  pandocRst developers-reference $devrefSrc "Debian Developer's Reference" rtf
doc developers-reference.markdown "pandoc 2.17 (Pandoc Markdown: footnotes, tables)" "pandoc -f rst -t markdown -s, $DO" \
  pandocRst developers-reference $devrefSrc "Debian Developer's Reference" markdown

debrefHtml() {
  local dir
  dir=$(pkg debian-reference-en) || return 1
  local d=$dir/usr/share/debian-reference
  pandoc -f html-native_divs-native_spans -t gfm-raw_html -o "$out" "$d/pr01.en.html" "$d"/ch??.en.html "$d/apa.en.html"
}
pkg debian-reference-en >/dev/null 2>&1
doc debian-reference.md "pandoc 2.17 (GitHub Markdown: pipe tables)" \
  "pandoc -f html-native_divs-native_spans -t gfm-raw_html pr01 ch01..ch12 apa .en.html of $(pkgLabel debian-reference-en): /usr/share/debian-reference/" \
  debrefHtml

###############################################################################
# Writers and packages added later, so that a rule fitted to the documents
# above shows: READMEs as npm projects write them, nroff and Texinfo text
# manuals, groff's mom, XeTeX, AbiWord, and EPUB, RTF and DOCX
# made from web pages by calibre, pandoc and LibreOffice.

for n in chalk:readme.md commander:Readme.md ws:README.md yargs:README.md express:Readme.md; do
  name=${n%%:*}
  P=/usr/share/doc/node-$name/${n#*:}.gz
  doc "$name-readme.md" "hand-written Markdown of an npm project (badges, raw HTML)" "$(shipped node-$name $P)" fromPkg node-$name $P
done

P=/usr/share/doc/groff-base/meintro.txt.gz
doc groff-meintro.txt "groff 1.22.4 nroff output of -me (overstrike, page numbers)" "$(shipped groff $P)" fromPkg groff $P
P=/usr/share/doc/groff-base/pic.txt.gz
doc groff-pic.txt "groff 1.22.4 nroff output of -ms (overstrike, numbered sections)" "$(shipped groff $P)" fromPkg groff $P
P=/usr/share/doc/groff-base/examples/mom/mom-pdf.pdf.gz
doc groff-mom-pdf.pdf "groff 1.22.4 mom macros (pdfmom)" "$(shipped groff $P)" fromPkg groff $P

# Texinfo manuals of GNU packages as plain text: the Info files rendered
# whole by the standalone info reader.
infoText() {  # infoText PACKAGE FILE
  local dir
  dir=$(pkg "$1") || return 1
  info --subnodes -f "$dir$2" -o "$out"
}
P=/usr/share/info/sed.info.gz
doc sed-manual.txt "Texinfo (makeinfo 6.8) Info, written out by info --subnodes" "info --subnodes of $(shipped sed $P)" infoText sed $P
P=/usr/share/info/grep.info.gz
doc grep-manual.text "Texinfo (makeinfo 6.8) Info, written out by info --subnodes" "info --subnodes of $(shipped grep $P)" infoText grep $P

gitHtml() { pkg git-doc >/dev/null && echo "$pkgs/git-doc/usr/share/doc/git-doc/$1"; }
pkg git-doc >/dev/null 2>&1
GO="$(pkgLabel git-doc): /usr/share/doc/git-doc/user-manual.html"
loGit() { lo "$(gitHtml user-manual.html)" "$1"; }
doc git-user-manual.rtf "LibreOffice 7.4 Writer (RTF from HTML: contents as links to bookmarks)" \
  "soffice --headless --convert-to rtf $GO" loGit "rtf:Rich Text Format"
doc git-user-manual-office.docx "LibreOffice 7.4 Writer (DOCX from HTML)" \
  "soffice --headless --convert-to docx $GO" loGit "docx:MS Word 2007 XML"
calibreGit() { QT_QPA_PLATFORM=offscreen ebook-convert "$(gitHtml user-manual.html)" "$out" --max-levels 0; }
doc git-user-manual.epub "calibre 6.13 ebook-convert from one HTML page" "ebook-convert --max-levels 0 $GO" calibreGit
pandocGit() { pandoc -f html -t epub3 -o "$out" "$(gitHtml user-manual.html)"; }
doc git-user-manual-pandoc.epub "pandoc 2.17 EPUB 3 from HTML" "pandoc -f html -t epub3 $GO" pandocGit
abiwordGit() {
  local target="$work/abiword-out"
  rm -rf "$target" && mkdir -p "$target"
  cp "$(gitHtml gittutorial.html)" "$target/gittutorial.html"
  (cd "$target" && abiword --to=docx gittutorial.html) && mv "$target/gittutorial.docx" "$out"
}
doc git-tutorial-abiword.docx "AbiWord 3.0 DOCX export (no docProps)" \
  "abiword --to=docx $(pkgLabel git-doc): /usr/share/doc/git-doc/gittutorial.html" abiwordGit

# Web pages with their navigation (Prev, Next, Home) and each chapter's own
# contents list, followed from the index page by calibre.
calibreDebref() {
  local dir
  dir=$(pkg debian-reference-en) || return 1
  QT_QPA_PLATFORM=offscreen ebook-convert "$dir/usr/share/debian-reference/index.en.html" "$out" \
    --max-levels 1 --title "Debian Reference"
}
doc debian-reference-web.epub "calibre 6.13 ebook-convert from linked web pages (navigation, chapter contents)" \
  "ebook-convert index.en.html --max-levels 1 of $(pkgLabel debian-reference-en): /usr/share/debian-reference/" calibreDebref

xelatexSherlock() {
  pandoc "$(docPath sherlock-holmes.epub)" -o "$out" --pdf-engine=xelatex -V documentclass=report \
    --top-level-division=chapter
}
doc sherlock-holmes-xelatex.pdf "pandoc 2.17 + XeLaTeX (xdvipdfmx), report class" \
  "pandoc sherlock-holmes.epub -o sherlock-holmes-xelatex.pdf --pdf-engine=xelatex -V documentclass=report --top-level-division=chapter" \
  xelatexSherlock
xelatexDevref() {  # without its front matter's title: the PDF's Info title is empty
  sed '1,/^---$/{/^title:/d}' "$(docPath developers-reference.markdown)" >"$work/devref-untitled.markdown"
  pandoc "$work/devref-untitled.markdown" -f markdown -o "$out" --pdf-engine=xelatex --toc
}
doc developers-reference-xelatex.pdf "pandoc 2.17 + XeLaTeX (empty Info title, contents)" \
  "pandoc developers-reference.markdown (its title: line removed) -o developers-reference-xelatex.pdf --pdf-engine=xelatex --toc" \
  xelatexDevref

###############################################################################

mv "$manifest.part" "$manifest"
total=$(($(wc -l <"$manifest") - 1))
echo
echo "corpus: $total documents in $docs ($made made now, $cached already cached)"
echo "manifest: $manifest"
if [ ${#failed[@]} -gt 0 ]; then
  echo "could not get ${#failed[@]} document(s):" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
