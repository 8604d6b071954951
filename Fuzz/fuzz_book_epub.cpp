// EPUB books: a zip file as it is, or the parts of a book split at NUL bytes
// (container, package document, NCX, nav document, two chapters).
#include "FuzzBook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string path = kestrune::fuzz::scratchBook("epub");
  if (bytes.starts_with("PK")) {
    kestrune::fuzz::writeBytes(path, bytes);
  } else {
    kestrune::fuzz::writeZip(path, bytes,
                             {"META-INF/container.xml", "OEBPS/content.opf", "OEBPS/toc.ncx", "OEBPS/nav.xhtml",
                              "OEBPS/c1.xhtml", "OEBPS/c2.xhtml"});
  }
  kestrune::fuzz::readAndCheck(path);
  return 0;
}
