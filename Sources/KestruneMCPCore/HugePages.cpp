/*
 * Advises huge pages for the whole 2 MiB pages inside a buffer, ignoring what madvise returns.
 */
#include "HugePages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kestrune {

void preferHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down: begin 1 MiB with size 4 MiB gives the range [2 MiB, 4
  // MiB).
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + size) & ~(huge - 1);
  if (first >= last) return;
  static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

}  // namespace kestrune
