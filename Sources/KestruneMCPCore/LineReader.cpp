#include "LineReader.hpp"

#include "HugePages.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrune {

namespace {
constexpr std::size_t chunkSize = 64 * 1024;
}

LineReader::~LineReader() {
  if (buffer_ != nullptr) ::munmap(buffer_, capacity_);
}

std::optional<std::string> LineReader::next() {
  auto line = nextView();
  if (!line) return std::nullopt;
  return std::string(*line);
}

std::string_view LineReader::takeLine(std::size_t end, std::size_t consumed) {
  const std::string_view line(buffer_ + start_, end - start_);
  start_ = scanned_ = consumed;
  // Valid lines, nearly all of them, are handed out in place.
  if (isValidUTF8(line)) return line;
  repaired_ = repairUTF8(line);
  return repaired_;
}

void LineReader::reserveTail(std::size_t count) {
  if (capacity_ - size_ >= count) return;
  // Doubling keeps the growth linear in the length of a huge line.
  const std::size_t capacity = std::max(capacity_ * 2, size_ + count);
  void* grown = buffer_ == nullptr
                    ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(buffer_, capacity_, capacity, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  buffer_ = static_cast<char*>(grown);
  capacity_ = capacity;
  if (capacity_ >= hugeBufferSize) preferHugePages(buffer_, capacity_);
}

std::optional<std::string_view> LineReader::nextView() {
  for (;;) {
    const void* found = size_ > scanned_ ? std::memchr(buffer_ + scanned_, '\n', size_ - scanned_) : nullptr;
    if (found != nullptr) {
      const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_);
      std::size_t end = lf;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      return takeLine(end, lf + 1);
    }
    scanned_ = size_;
    if (ended_) {
      if (start_ >= size_) return std::nullopt;
      // A last line without LF: nothing to strip.
      return takeLine(size_, size_);
    }
    // Drop the lines already handed out, once per read, so that the cost
    // stays linear in the input however the lines fall. The view handed out
    // last is dead by now: the caller asked for the next line.
    if (start_ > 0) {
      std::memmove(buffer_, buffer_ + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    reserveTail(chunkSize);
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd_, buffer_ + size_, capacity_ - size_); });
    if (n > 0)
      size_ += static_cast<std::size_t>(n);
    else
      ended_ = true;  // end of input; a read error counts the same
  }
}

}  // namespace kestrune
