// The input as the speech app's reply, arriving in pieces: however the bytes
// are cut, HTTPResponseParser must end the same way as when they come in one
// piece, and a reply it accepts must be one it could have read: a status from
// 100 to 999 and a body no longer than the input.
#include "FuzzCheck.hpp"

#include "HTTPResponseParser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kestrune;

namespace {

/// Piece sizes from a generator seeded with the input itself, so that a
/// saved crash replays with the same cuts.
class Cuts {
 public:
  explicit Cuts(std::string_view bytes) {
    for (unsigned char c : bytes) state_ = (state_ ^ c) * 0x100000001b3ULL;  // FNV-1a
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<std::size_t>(state_ >> 8) % ((state_ & 3) == 0 ? 512 : 8);
  }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

/// The outcome as text: "status [body]" or the failure's text form.
std::string read(std::string_view bytes, bool bodiless, const HTTPHeadLimits& limits, Cuts* cuts) {
  const std::size_t total = bytes.size();
  HTTPResponseParser parser(bodiless, limits);
  while (!bytes.empty() && !parser.complete()) {
    const std::size_t piece = cuts ? std::min(cuts->next(), bytes.size()) : bytes.size();
    if (auto failure = parser.feed(bytes.substr(0, piece))) return failure->describe();
    bytes.remove_prefix(piece);
  }
  Expected<HTTPResponse, TransportError> reply = parser.complete() ? parser.take() : parser.finishAtClose();
  if (!reply) return reply.error().describe();
  fuzz::require(reply->status >= 100 && reply->status <= 999, "a status out of range");
  fuzz::require(reply->body.size() <= total, "a body longer than the reply", reply->body);
  return std::to_string(reply->status) + " [" + reply->body + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a HEAD request and small limits, so that both are reached.
  const bool bodiless = (data[0] & 1) != 0;
  const HTTPHeadLimits limits = (data[0] & 2) != 0 ? HTTPHeadLimits{.lineBytes = 40, .totalBytes = 120} : HTTPHeadLimits{};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  Cuts cuts(bytes);
  const std::string whole = read(bytes, bodiless, limits, nullptr);
  const std::string pieces = read(bytes, bodiless, limits, &cuts);
  fuzz::require(pieces == whole, "cutting the reply changed its outcome", whole + " / " + pieces);
  return 0;
}
