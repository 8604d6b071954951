// The input as the bytes of a request head arriving at the app's HTTP
// server, cut into pieces as a socket might deliver them. The scanner ends
// the same way however the bytes are cut, never wants more than the limits,
// and refuses with a short message; a complete head parses into fields that
// stay within it.
#include "FuzzCheck.hpp"

#include "server/HttpHead.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kestrune;

namespace {

/// Longest message a refusal may carry: it never echoes the input.
constexpr std::size_t messageLimit = 120;

struct End {
  app::HeadScanner::State state;
  std::size_t headSize;
  int status;
};

End scanWhole(std::string_view input, const app::HttpLimits& limits) {
  app::HeadScanner scanner(limits);
  const auto state = scanner.scan(input);
  return {state, scanner.headSize(), state == app::HeadScanner::State::Failed ? scanner.error().status : 0};
}

/// The same bytes in pieces whose sizes come from `cuts`.
End scanInPieces(std::string_view input, std::string_view cuts, const app::HttpLimits& limits) {
  app::HeadScanner scanner(limits);
  auto state = app::HeadScanner::State::NeedMore;
  std::size_t have = 0;
  std::size_t next = 0;
  while (state == app::HeadScanner::State::NeedMore && have < input.size()) {
    const std::size_t piece = cuts.empty() ? 1 : 1 + static_cast<unsigned char>(cuts[next++ % cuts.size()]) % 16;
    have = std::min(input.size(), have + piece);
    state = scanner.scan(input.substr(0, have));
  }
  return {state, scanner.headSize(), state == app::HeadScanner::State::Failed ? scanner.error().status : 0};
}

/// `scanned`: the scanner found `head` within `limits`.
void checkParsed(std::string_view head, const app::HttpLimits& limits, bool scanned) {
  const auto parsed = app::parseRequestHead(head);
  if (!parsed) {
    const int status = parsed.error().status;
    fuzz::require(status == 400 || status == 505, "unexpected parse status", std::to_string(status));
    fuzz::require(parsed.error().message.size() <= messageLimit, "long parse message", parsed.error().message);
    return;
  }
  fuzz::require(!parsed->method.empty() && parsed->path.starts_with("/"), "no method or path", head);
  const std::string rebuilt = parsed->query.empty() && parsed->target.find('?') == std::string::npos
                                  ? parsed->path
                                  : parsed->path + "?" + parsed->query;
  fuzz::require(rebuilt == parsed->target, "path and query do not make the target", parsed->target);
  if (scanned) fuzz::require(parsed->headers.size() <= limits.headerFields, "more fields than the limit", head);
  std::size_t bytes = parsed->target.size() + parsed->method.size();
  for (const auto& [name, value] : parsed->headers) {
    fuzz::require(name.find_first_of("\r\n: ") == std::string::npos, "a field name with a separator", name);
    fuzz::require(value.find_first_of("\r\n") == std::string::npos, "a field value with a line break", value);
    bytes += name.size() + value.size();
  }
  fuzz::require(bytes <= head.size(), "parsed fields larger than the head", head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks small or default limits and where the cut pattern ends.
  app::HttpLimits limits;
  if ((data[0] & 1) != 0) {
    limits.requestLineBytes = 40;
    limits.headerSectionBytes = 80;
    limits.headerFields = 3;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cutBytes = std::min<std::size_t>(rest.size(), data[0] >> 4);
  const std::string_view cuts = rest.substr(0, cutBytes);
  const std::string_view input = rest.substr(cutBytes);

  const End whole = scanWhole(input, limits);
  const End pieces = scanInPieces(input, cuts, limits);
  fuzz::require(whole.state == pieces.state && whole.headSize == pieces.headSize && whole.status == pieces.status,
                "the scan depends on how the bytes were cut", std::string(input));

  app::HeadScanner scanner(limits);
  switch (scanner.scan(input)) {
    case app::HeadScanner::State::NeedMore:
      fuzz::require(input.size() <= scanner.maximumHead(), "wants more than the limits allow", std::string(input));
      break;
    case app::HeadScanner::State::Failed: {
      const int status = scanner.error().status;
      fuzz::require(status == 400 || status == 414 || status == 431, "unexpected scan status", std::to_string(status));
      fuzz::require(scanner.error().message.size() <= messageLimit, "long scan message", scanner.error().message);
      break;
    }
    case app::HeadScanner::State::Complete: {
      const std::string_view head = input.substr(0, scanner.headSize());
      fuzz::require(head.size() <= scanner.maximumHead() && head.ends_with("\r\n\r\n"), "a head beyond limits",
                    std::string(head));
      checkParsed(head, limits, true);
      break;
    }
  }
  // Whatever the input, the parser itself must not misbehave.
  checkParsed(input, limits, false);
  const std::string clipped = app::clipForMessage(input, 16);
  fuzz::require(clipped.size() <= 19 && std::all_of(clipped.begin(), clipped.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
                "clipped text too long or not printable", clipped);
  return 0;
}
