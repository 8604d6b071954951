// Advice for buffers of several megabytes.
#pragma once

#include <cstddef>

namespace kestrune {

/// Buffers from this size on are worth the advice below.
inline constexpr std::size_t hugeBufferSize = 4 * 1024 * 1024;

/// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
/// with transparent huge pages, so that filling them costs one fault per
/// 2 MiB instead of one per 4 KiB (on a virtual machine each fault is dear).
/// Only advice: where the kernel declines, nothing changes but the speed.
void preferHugePages(void* data, std::size_t size);

}  // namespace kestrune
