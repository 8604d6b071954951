// Word documents: a zip file as it is, or document.xml and styles.xml split
// at a NUL byte.
#include "FuzzBook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string path = kestrune::fuzz::scratchBook("docx");
  if (bytes.starts_with("PK")) {
    kestrune::fuzz::writeBytes(path, bytes);
  } else {
    kestrune::fuzz::writeZip(path, bytes, {"word/document.xml", "word/styles.xml"});
  }
  kestrune::fuzz::readAndCheck(path);
  return 0;
}
