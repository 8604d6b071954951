// The reply reader. It judges malformed replies the way the HTTP library the
// helper used before did, so that every failure keeps its message: a reply
// that does not start like HTTP or has a bad status line is an unsupported
// protocol, a bad header line a weird server reply, a reply cut short or a
// broken chunk a lost connection.
#include "HTTPResponseParser.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace kestrune {
namespace {

constexpr std::string_view httpPrefix = "HTTP/";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

TransportError unsupportedProtocol() { return TransportError::other("Unsupported protocol"); }
TransportError weirdReply() { return TransportError::other("Weird server reply"); }
TransportError lostConnection() { return TransportError::connectionRefused(); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = lower(c);
  return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

/// A chunk-size line: hex digits, then anything (extensions) up to the end.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (char c : line) {
    const int value = hexValue(c);
    if (value < 0) break;
    if (size > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 4)) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(value);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return size;
}

}  // namespace

HTTPResponseParser::HTTPResponseParser(bool bodiless, HTTPHeadLimits limits) : bodiless_(bodiless), limits_(limits) {}

std::optional<TransportError> HTTPResponseParser::feed(std::string_view bytes) {
  if (!bytes.empty()) anyBytes_ = true;
  while (!bytes.empty() && stage_ != Stage::done) {
    std::optional<TransportError> failure;
    switch (stage_) {
      case Stage::statusLine:
      case Stage::headers:
        failure = feedHead(bytes);
        break;
      case Stage::lengthBody: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        failure = append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) stage_ = Stage::done;
        break;
      }
      case Stage::untilClose:
        failure = append(bytes);
        bytes = {};
        break;
      default:
        failure = feedChunked(bytes);
        break;
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

Expected<HTTPResponse, TransportError> HTTPResponseParser::finishAtClose() {
  if (stage_ == Stage::untilClose) stage_ = Stage::done;
  if (stage_ != Stage::done) return lostConnection();
  return take();
}

std::optional<TransportError> HTTPResponseParser::feedHead(std::string_view& bytes) {
  const std::size_t end = bytes.find('\n');
  const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
  // What does not start like a status line is refused as soon as its first
  // bytes show it, whatever its length.
  if (stage_ == Stage::statusLine && line_.size() < httpPrefix.size()) {
    const std::size_t added = std::min(taken, httpPrefix.size() - line_.size());
    const std::string start = line_ + std::string(bytes.substr(0, added));
    if (!equalsIgnoringASCIICase(start, httpPrefix.substr(0, start.size()))) return unsupportedProtocol();
  }
  if (line_.size() + taken >= limits_.lineBytes) return TransportError::other("Out of memory");
  line_.append(bytes.substr(0, taken));
  bytes.remove_prefix(taken);
  if (end == std::string_view::npos) return std::nullopt;

  headBytes_ += line_.size();
  if (headBytes_ > limits_.totalBytes) return lostConnection();
  std::string_view line(line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::optional<TransportError> failure = headLine(line);
  line_.clear();
  return failure;
}

std::optional<TransportError> HTTPResponseParser::headLine(std::string_view line) {
  if (stage_ == Stage::statusLine) return statusLine(line);
  if (line.empty()) return endOfHead();
  return headerField(line);
}

/// "HTTP/1.x NNN reason": version 1.0 or 1.1 (or a bare 2), one space,
/// three digits from 100, no fourth.
std::optional<TransportError> HTTPResponseParser::statusLine(std::string_view line) {
  std::string_view rest = line.substr(httpPrefix.size());
  if (rest.substr(0, 3) == "1.0" || rest.substr(0, 3) == "1.1") {
    rest.remove_prefix(3);
  } else if (rest.substr(0, 2) == "2 ") {
    rest.remove_prefix(1);
  } else {
    return unsupportedProtocol();
  }
  if (rest.size() < 4 || rest[0] != ' ' || !isDigit(rest[1]) || !isDigit(rest[2]) || !isDigit(rest[3])) {
    return unsupportedProtocol();
  }
  if (rest.size() > 4 && isDigit(rest[4])) return unsupportedProtocol();
  status_ = (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  if (status_ < 100) return unsupportedProtocol();
  stage_ = Stage::headers;
  return std::nullopt;
}

std::optional<TransportError> HTTPResponseParser::headerField(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // a folded continuation
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return weirdReply();
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));

  if (equalsIgnoringASCIICase(name, "Content-Length")) {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !isDigit(digits.front())) return weirdReply();
    std::uint64_t length = 0;
    for (char c : digits) {
      if (!isDigit(c)) break;  // what follows the number is ignored
      if (length > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 9) / 10) {
        contentLength_.reset();  // too large to be true: the body runs to the close
        return std::nullopt;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    contentLength_ = length;  // the last one counts
  } else if (equalsIgnoringASCIICase(name, "Transfer-Encoding")) {
    bool unknown = false;
    std::string_view list = value;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = trimmed(list.substr(0, comma));
      if (equalsIgnoringASCIICase(coding, "chunked")) {
        chunked_ = true;
      } else if (!coding.empty() && !equalsIgnoringASCIICase(coding, "identity")) {
        unknown = true;
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (unknown && !chunked_) return TransportError::other("Unrecognized or bad HTTP Content or Transfer-Encoding");
  }
  return std::nullopt;
}

std::optional<TransportError> HTTPResponseParser::endOfHead() {
  // An interim reply (other than a switch of protocols) is followed by the real one.
  if (status_ >= 100 && status_ <= 199 && status_ != 101) {
    stage_ = Stage::statusLine;
    contentLength_.reset();
    chunked_ = false;
    return std::nullopt;
  }
  if (bodiless_ || status_ == 204 || status_ == 304) {
    stage_ = Stage::done;
  } else if (chunked_) {
    stage_ = Stage::chunkSize;
  } else if (contentLength_) {
    remaining_ = *contentLength_;
    stage_ = remaining_ == 0 ? Stage::done : Stage::lengthBody;
    // Reserved up front: a body grown by doubling needs up to three times
    // its size at the moment it moves, and audio can be hundreds of
    // megabytes. Larger announcements are not trusted with a reservation.
    if (remaining_ <= (std::uint64_t{1} << 30)) {
      try {
        body_.reserve(static_cast<std::size_t>(remaining_));
      } catch (const std::bad_alloc&) {
        // Not fatal: the body may still fit as it grows.
      }
    }
  } else {
    stage_ = Stage::untilClose;
  }
  return std::nullopt;
}

/// Chunks: a hex size line, that many bytes, a line ending; after the last
/// (size 0) trailer lines up to an empty one.
std::optional<TransportError> HTTPResponseParser::feedChunked(std::string_view& bytes) {
  if (stage_ == Stage::chunkData) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    if (auto failure = append(bytes.substr(0, take))) return failure;
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) stage_ = Stage::chunkEnd;
    return std::nullopt;
  }
  if (stage_ == Stage::chunkEnd) {
    // Carriage returns, then the line feed.
    while (!bytes.empty()) {
      const char c = bytes.front();
      bytes.remove_prefix(1);
      if (c == '\n') {
        stage_ = Stage::chunkSize;
        return std::nullopt;
      }
      if (c != '\r') return lostConnection();
    }
    return std::nullopt;
  }
  // chunkSize and trailers: whole lines.
  const std::size_t end = bytes.find('\n');
  const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
  if (line_.size() + taken >= limits_.lineBytes) return lostConnection();
  line_.append(bytes.substr(0, taken));
  bytes.remove_prefix(taken);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line(line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (stage_ == Stage::trailers) {
    if (line.empty()) stage_ = Stage::done;
  } else {
    const std::optional<std::uint64_t> size = chunkSize(line);
    if (!size) {
      line_.clear();
      return lostConnection();
    }
    remaining_ = *size;
    stage_ = remaining_ == 0 ? Stage::trailers : Stage::chunkData;
  }
  line_.clear();
  return std::nullopt;
}

std::optional<TransportError> HTTPResponseParser::append(std::string_view bytes) {
  try {
    body_.append(bytes);
  } catch (const std::bad_alloc&) {
    return TransportError::other("Failed writing received data to disk/application");
  }
  return std::nullopt;
}

}  // namespace kestrune
