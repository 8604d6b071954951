// WavSpool: a WAV file made in an unnamed temporary file. A WAV's header
// states its length, so the file cannot be sent before its last sample;
// spooling it on disk lets speech of any length cost no memory, and the
// file is then sent whole with its exact length and a correct header.
#pragma once

#include "KestruneCommon/PosixIO.hpp"
#include "Outcome.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::app {

class WavSpool {
 public:
  /// An unnamed file in `folder` (O_TMPFILE, or a name removed at once where
  /// the file system has no unnamed files): nothing is left behind, whatever
  /// becomes of the process. The data stays as private as the folder.
  static Outcome<WavSpool> open(const std::string& folder, int sampleRate);

  /// Appends samples after those before. False once a write has failed or
  /// the audio would pass the largest WAV file (maximumWavDataBytes); then
  /// failure() tells why and nothing more is taken.
  bool append(std::span<const std::int16_t> samples);
  /// Writes what is buffered and the header; the file is then whole and
  /// size() bytes long. Fails as append does.
  Outcome<> finish();

  /// Header and data, once finished.
  std::uint64_t size() const { return 44 + dataBytes_; }
  /// Up to `buffer.size()` bytes of the finished file from `offset`; 0 at its end.
  Outcome<std::size_t> read(std::uint64_t offset, std::span<char> buffer) const;
  /// Why append or finish failed; empty while they have not.
  const std::string& failure() const { return failure_; }

 private:
  WavSpool(UniqueFd fd, int sampleRate);
  bool flush();

  UniqueFd fd_;
  int sampleRate_;
  std::uint64_t dataBytes_ = 0;  ///< samples taken so far, in bytes, buffered ones included
  std::string buffer_;           ///< samples not yet written, little-endian
  std::string failure_;
};

}  // namespace kestrune::app
