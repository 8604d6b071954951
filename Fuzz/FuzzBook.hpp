// The book readers under the fuzzer: the input becomes a book file in the
// scratch folder and goes through readBook, as a render's book would. For
// the zip-based types an input that is no zip file is split at NUL bytes
// into the book's parts (named by the target), so that mutations reach the
// XML and HTML inside instead of breaking the archive. Whatever the input,
// reading ends in a reason or in a book that keeps readBook's promises,
// within budgets smaller than a real book's so that each run stays short.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.hpp"
#include "KestruneCommon/Utf8.hpp"
#include "books/BookText.hpp"
#include "books/TextCleanup.hpp"

namespace kestrune::fuzz {

inline void writeBytes(const std::string& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("cannot write the scratch book", path);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) fail("short write", path);
  std::fclose(file);
}

/// Writes `parts` (split from `bytes` at NUL bytes) as the zip members
/// `names`, stored; parts beyond the names are dropped.
inline void writeZip(const std::string& path, std::string_view bytes, std::initializer_list<const char*> names) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < names.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    parts.push_back(bytes.substr(start, end - start));
    if (end == bytes.size()) break;
    start = end + 1;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fail("cannot create the scratch zip", path);
  auto name = names.begin();
  for (std::string_view part : parts) {
    zip_source_t* source = zip_source_buffer(archive, part.data(), part.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, *name++, source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) fail("cannot add a zip member", zip_strerror(archive));
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // A fixed time stamp: the same input makes the same bytes at any hour.
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 946684800, 0);
  }
  if (zip_close(archive) != 0) fail("cannot write the scratch zip", zip_strerror(archive));
}

/// Reads the book at `path` and checks what readBook promises.
inline void readAndCheck(const std::string& path) {
  app::BookLimits limits;
  limits.dataBytes = 8u << 20;
  limits.textBytes = 4u << 20;
  limits.markupNodes = 200000;
  const auto book = app::readBook(path, limits);
  if (!book) {
    const std::string& reason = book.reason();
    require(reason.starts_with("cannot read " + path + ": ") || reason == "no text to read in " + path ||
                reason == path + " has no text to read (a scanned PDF needs text recognition first)",
            "a failure that does not say what could not be read", reason);
    return;
  }
  require(!book->chapters.empty(), "a book without chapters");
  require(!book->title.empty(), "a book without a title");
  std::size_t text = book->title.size();
  for (const app::Chapter& chapter : book->chapters) {
    require(!chapter.title.empty(), "a chapter without a title");
    require(app::hasText(chapter.text), "a chapter without text", chapter.title);
    require(isValidUTF8(chapter.title), "a chapter title that is not UTF-8", chapter.title);
    require(isValidUTF8(chapter.text), "chapter text that is not UTF-8", chapter.text);
    text += chapter.title.size() + chapter.text.size();
  }
  require(text <= limits.textBytes, "a book past the text budget");
}

/// The scratch book's path for files of `extension`.
inline std::string scratchBook(const char* extension) { return scratchFolder() + "/book." + extension; }

}  // namespace kestrune::fuzz
