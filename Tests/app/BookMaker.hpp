// Small EPUB and DOCX books made at test time (libzip writes the archive),
// for fixtures that exist to show one fault: a bomb built from a few lines.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

using Members = std::vector<std::pair<std::string, std::string>>;  // (name, bytes)

/// Writes a zip file of `members`, deflated.
inline void writeZip(const std::string& path, const Members& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "cannot create " << path;
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << name;
    // The fastest level: bombs of a hundred megabytes are made in a moment.
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1), 0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

inline const std::string wordNamespace = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

/// A Word document whose body is `body` (w:p elements and the like), after
/// `doctype` (an internal subset, or "").
inline void writeDocx(const std::string& path, const std::string& body, const std::string& doctype = "") {
  writeZip(path, {{"[Content_Types].xml",
                   R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                   R"(<Default Extension="xml" ContentType="application/xml"/></Types>)"},
                  {"word/document.xml", R"(<?xml version="1.0"?>)" + doctype + "<w:document " + wordNamespace +
                                            "><w:body>" + body + "</w:body></w:document>"}});
}

/// One Word paragraph of `text`.
inline std::string wordParagraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

/// The parts of an EPUB 2 book; what a test leaves alone is a valid book
/// of one part, OEBPS/c1.xhtml.
struct EpubParts {
  std::string title = "Small";
  std::string opfDoctype;                                // before the package element
  std::string spine = R"(<itemref idref="c1"/>)";       // the spine's content
  std::string extraItems;                                // more manifest items
  std::string ncxDoctype;                                // before the ncx element
  std::string ncxLabel = "One";                          // the table of contents' one entry
  Members parts = {{"c1.xhtml", "<h1>One</h1><p>Text.</p>"}};  // body contents, in OEBPS/
};

inline std::string xhtml(const std::string& body) {
  return R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body>)" + body + "</body></html>";
}

inline void writeEpub(const std::string& path, const EpubParts& book) {
  Members members = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
       R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
       R"(</rootfiles></container>)"},
      {"OEBPS/content.opf",
       R"(<?xml version="1.0"?>)" + book.opfDoctype +
           R"(<package xmlns="http://www.idpf.org/2007/opf" version="2.0">)"
           R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)" +
           book.title +
           R"(</dc:title></metadata><manifest>)"
           R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)" +
           book.extraItems +
           R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest>)"
           R"(<spine toc="ncx">)" +
           book.spine + "</spine></package>"},
      {"OEBPS/toc.ncx", R"(<?xml version="1.0"?>)" + book.ncxDoctype +
                            R"(<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>)"
                            R"(<navPoint id="p1"><navLabel><text>)" +
                            book.ncxLabel + R"(</text></navLabel><content src="c1.xhtml"/></navPoint></navMap></ncx>)"},
  };
  for (const auto& [name, body] : book.parts) members.emplace_back("OEBPS/" + name, xhtml(body));
  writeZip(path, members);
}

/// `text` `count` times.
inline std::string repeated(const std::string& text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

}  // namespace kestrune::test
