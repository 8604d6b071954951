// Read access to the members of a zip file (EPUB and DOCX are zip files).
#pragma once

#include <memory>
#include <string>

#include "Outcome.hpp"

struct zip;

namespace kestrune::app {

class ZipArchive {
 public:
  /// Opens `path` read-only; fails when it is not a readable zip file.
  static Outcome<ZipArchive> open(const std::string& path);

  /// The whole uncompressed member `name` (a path inside the archive); fails
  /// when it is missing, damaged or larger than `limit` bytes.
  Outcome<std::string> read(const std::string& name, std::size_t limit = 256u << 20) const;

 private:
  struct Closer {
    void operator()(struct zip* archive) const;
  };
  explicit ZipArchive(struct zip* archive) : archive_(archive) {}
  std::unique_ptr<struct zip, Closer> archive_;
};

}  // namespace kestrune::app
