// What the fuzz targets share: a failed expectation is a finding, so it says
// what broke and aborts (libFuzzer saves the input as a crash); and one
// scratch folder per process for the targets that need the file system.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  // Long values are cut: the saved input shows the rest.
  constexpr std::size_t shown = 2000;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::size_t length = detail.size() < shown ? detail.size() : shown;
    std::fprintf(stderr, "  value: %.*s%s\n", static_cast<int>(length), detail.data(),
                 detail.size() > shown ? "..." : "");
  }
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

/// An empty folder made on first use under $TMPDIR (or /tmp): its name is
/// always the same when it is free (the test command gives every target a
/// fresh $TMPDIR, so paths, and what the readers make of them, do not vary
/// from one run to the next), else a unique one. It is removed at exit when
/// the target has emptied it again.
inline const std::string& scratchFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    const std::string fixed = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/kestrune-fuzz";
    if (::mkdir(fixed.c_str(), 0700) == 0) return fixed;
    std::string pattern = fixed + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder", pattern);
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] { ::rmdir(folder.c_str()); });
    return true;
  }();
  (void)cleanup;
  return folder;
}

}  // namespace kestrune::fuzz
