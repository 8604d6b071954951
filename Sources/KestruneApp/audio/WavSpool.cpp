/*
 * Spools speech to disk as a WAV file. open reserves 44 zero bytes where the header goes. append
 * buffers little-endian samples and writes them out about every 64 KiB. finish writes the rest,
 * then puts the real header over the placeholder at offset 0, and read serves the finished bytes
 * by offset. failure_ holds the first error found, and append refuses all samples after it.
 */
#include "audio/WavSpool.hpp"

#include "audio/Wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrune::app {
namespace {

/// Samples are written in pieces of this size: few system calls, little memory.
constexpr std::size_t bufferBytes = 64 * 1024;

std::string systemReason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Tries an O_TMPFILE file first. Only the two errors that mean the kernel or file system has no
// unnamed files lead to mkostemp, whose name is unlinked at once. Any other error returns the
// empty descriptor with errno left for open's message.
UniqueFd unnamedFile(const std::string& folder) {
  UniqueFd fd(retryOnInterrupt([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = folder + "/.audio-XXXXXX";
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) ::unlink(name.c_str());
  return fd;
}

}  // namespace

WavSpool::WavSpool(UniqueFd fd, int sampleRate) : fd_(std::move(fd)), sampleRate_(sampleRate) {}

Outcome<WavSpool> WavSpool::open(const std::string& folder, int sampleRate) {
  UniqueFd fd = unnamedFile(folder);
  if (!fd) return Failure{"Could not make a temporary file for the audio in " + folder + ": " + std::strerror(errno)};
  // The header's place; its sizes are known only at the end.
  if (const int error = writeAll(fd.get(), std::string(44, '\0')); error != 0) {
    return Failure{"Could not write the audio: " + std::string(std::strerror(error))};
  }
  WavSpool spool(std::move(fd), sampleRate);
  spool.buffer_.reserve(bufferBytes);
  return spool;
}

bool WavSpool::append(std::span<const std::int16_t> samples) {
  if (!failure_.empty()) return false;
  // Checked before counting, so dataBytes_ never passes maximumWavDataBytes and fits the header's
  // 32-bit size in finish.
  if (dataBytes_ + 2 * samples.size() > maximumWavDataBytes) {
    failure_ = "The audio would be longer than a WAV file can hold (4 GiB, about 27 hours at this rate).";
    return false;
  }
  dataBytes_ += 2 * samples.size();
  appendSamples(buffer_, samples);
  // A single large append can push the buffer well past 64 KiB; it is still written whole in one
  // flush.
  return buffer_.size() < bufferBytes || flush();
}

bool WavSpool::flush() {
  if (const int error = writeAll(fd_.get(), buffer_); error != 0) {
    failure_ = "Could not write the audio: " + std::string(std::strerror(error));
    return false;
  }
  buffer_.clear();
  return true;
}

Outcome<> WavSpool::finish() {
  if (failure_.empty() && flush()) {
    const std::string header = wavHeader(static_cast<std::uint32_t>(dataBytes_), sampleRate_);
    // A short pwrite counts as a failure, just as a negative return does.
    if (retryOnInterrupt([&] { return ::pwrite(fd_.get(), header.data(), header.size(), 0); }) ==
        static_cast<ssize_t>(header.size())) {
      return Ok{};
    }
    failure_ = systemReason("Could not write the audio");
  }
  return Failure{failure_};
}

// pread leaves the file offset alone, so reads at any offsets do not disturb one another; an
// offset at or past the end gives 0.
Outcome<std::size_t> WavSpool::read(std::uint64_t offset, std::span<char> buffer) const {
  const ssize_t got = retryOnInterrupt(
      [&] { return ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (got < 0) return Failure{systemReason("Could not read the audio back")};
  return static_cast<std::size_t>(got);
}

}  // namespace kestrune::app
