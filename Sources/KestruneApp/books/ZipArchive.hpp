// Read access to the members of a zip file (EPUB and DOCX are zip files).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "Outcome.hpp"
#include "books/BookBudget.hpp"

struct zip;

namespace kestrune::app {

class ZipArchive {
 public:
  /// Opens `path` read-only; fails when it is not a readable zip file.
  static Outcome<ZipArchive> open(const std::string& path);

  /// The whole uncompressed member `name` (a path inside the archive), its
  /// bytes charged to `budget` as they decompress; fails when it is missing
  /// or damaged, when it passes the budget, and when it was read before:
  /// each member is read once, however often a book names it.
  Outcome<std::string> read(const std::string& name, BookBudget& budget);

 private:
  struct Closer {
    void operator()(struct zip* archive) const;
  };
  explicit ZipArchive(struct zip* archive) : archive_(archive) {}
  std::unique_ptr<struct zip, Closer> archive_;
  std::set<std::string> read_;  // members read so far
};

}  // namespace kestrune::app
