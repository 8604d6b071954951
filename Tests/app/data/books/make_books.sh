#!/usr/bin/env bash
# Makes the book fixtures from their sources with real third-party writers
# (pandoc, calibre, LibreOffice). The books are committed (making them takes
# about a minute, most of it calibre and LibreOffice starting); run this
# after changing a source. Installs the writers when they are missing.
set -euo pipefail
cd "$(dirname "$0")"

packages=(pandoc calibre libreoffice-writer-nogui)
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
cp tide.md tide-calibre.html "$work"
cd "$work"

# A cover picture: 8 by 8 pixels of one colour.
python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
raw = b''.join(b'\x00' + b'\x20\x60\xa0' * 8 for _ in range(8))
open('cover.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 8, 8, 8, 2, 0, 0, 0))
                               + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
PY

# pandoc: an EPUB 3 (nav document, one file per part, chapters at
# fragments, notes, creator, cover), a DOCX with a contents field and
# footnotes, and the text as reStructuredText (underlined headings).
pandoc tide.md -o tide.epub --epub-cover-image=cover.png --epub-chapter-level=1 --toc
pandoc tide.md -o tide.docx --toc
pandoc tide.md -s -t rst -o tide.txt

# LibreOffice: the DOCX as RTF (outline levels, \footnote, \info).
soffice --headless --convert-to rtf tide.docx >/dev/null 2>&1

# calibre: one HTML file whose chapters are all fragments of it, with an
# inline contents page and a navigation block.
ebook-convert tide-calibre.html tide-calibre.epub --level1-toc '//h:h2' --epub-inline-toc \
  --dont-split-on-page-breaks --flow-size 0 --title 'The Tide Clock' --authors 'Ada Quill' \
  --no-default-epub-cover >/dev/null

cd - >/dev/null
cp "$work"/{tide.epub,tide.docx,tide.txt,tide.rtf,tide-calibre.epub} .
ls -l tide.epub tide.docx tide.txt tide.rtf tide-calibre.epub
