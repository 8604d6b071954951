// Plain-text books: the input is the file.
#include "FuzzBook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = kestrune::fuzz::scratchBook("txt");
  kestrune::fuzz::writeBytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  kestrune::fuzz::readAndCheck(path);
  return 0;
}
