/*
 * Opens a zip file read-only through libzip and hands out whole members as strings, each charged
 * to a BookBudget while it decompresses. The handle is owned by a unique_ptr whose Closer discards
 * the archive, so nothing is ever written back. read records every name it is asked for, so a
 * member can be read only once per archive.
 */
#include "books/ZipArchive.hpp"

#include <zip.h>

namespace kestrune::app {

void ZipArchive::Closer::operator()(struct zip* archive) const { zip_discard(archive); }

Outcome<ZipArchive> ZipArchive::open(const std::string& path) {
  int error = 0;
  struct zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) {
    zip_error_t details;
    // zip_open reports only an integer code, so it is wrapped in a zip_error_t to get its message
    // text, which zip_error_fini then releases.
    zip_error_init_with_code(&details, error);
    std::string reason = "not a readable zip file (" + std::string(zip_error_strerror(&details)) + ")";
    zip_error_fini(&details);
    return Failure{reason};
  }
  return ZipArchive(archive);
}

Outcome<std::string> ZipArchive::read(const std::string& name, BookBudget& budget) {
  // The name is recorded before any check, so even a missing or damaged member counts as read, and
  // asking for it again fails as "read twice".
  if (!read_.insert(name).second) return Failure{name + " is read twice"};
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive_.get(), name.c_str(), 0, &stat) != 0) return Failure{"missing " + name};
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(archive_.get(), name.c_str(), 0), zip_fclose);
  if (!file) return Failure{"cannot open " + name + " (" + zip_strerror(archive_.get()) + ")"};
  std::string bytes;
  if (stat.valid & ZIP_STAT_SIZE) {
    // The stated size, when it is within the budget, saves the string's
    // regrowth; beyond it the book is refused before anything decompresses.
    if (stat.size > budget.limits().dataBytes - budget.dataUsed()) return budget.refuse(budget.dataTooLarge(name));
    bytes.reserve(static_cast<std::size_t>(stat.size));
  }
  char buffer[65536];
  for (;;) {
    const zip_int64_t count = zip_fread(file.get(), buffer, sizeof buffer);
    // A negative count is a read error on the member, reported with libzip's message for that
    // file.
    if (count < 0) return Failure{"damaged " + name + " (" + zip_file_strerror(file.get()) + ")"};
    if (count == 0) break;
    // Charged as it decompresses: the size the archive states may lie.
    if (auto charged = budget.chargeData(static_cast<std::size_t>(count), name); !charged) {
      return Failure{charged.reason()};
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

}  // namespace kestrune::app
