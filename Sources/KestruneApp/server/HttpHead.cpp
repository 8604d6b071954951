/*
 * Parses and bounds HTTP/1.x request heads in two stages. HeadScanner is handed the same growing
 * buffer again and again and resumes at scanned_, checking each byte once for CRLF line endings,
 * NUL bytes and the request-line, header-section and field-count limits, until it reports Complete
 * with headSize(). parseRequestHead then splits exactly those bytes into lines, reads the request
 * line and each field, and fills a RequestHead with method, target, path, query, version,
 * keep-alive, framing fields and all headers. Every refusal is an HttpError carrying the status
 * and message for the client.
 */
#include "server/HttpHead.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case onto lower, so one range test covers both; '@' becomes '`'
  // and '[' becomes '{', both outside 'a'..'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Field values may hold any byte but controls (tab aside) and DEL.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Whether char is signed or not, space, controls, DEL and every byte above 0x7e fail this test.
bool isTargetChar(char c) { return c > 0x20 && c < 0x7f; }

HttpError bad(std::string message) { return HttpError{400, "Malformed request: " + std::move(message) + "."}; }

/// Calls `each` with every comma-separated element of a list field, trimmed.
template <class Each>
void forEachListElement(std::string_view value, Each each) {
  // For "close , keep-alive" this yields "close" and "keep-alive"; ",a" yields an empty element
  // first, while a trailing comma ends the loop without one.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    each(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

/// The request line: method SP target SP HTTP/1.x.
std::optional<HttpError> parseRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t firstSpace = line.find(' ');
  // With no first space, secondSpace stays npos, so one check rejects both cases; two spaces in a
  // row give an empty target, refused below.
  const std::size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return bad("the request line is not 'METHOD /path HTTP/1.1'");
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method)) return bad("the method is not a token");
  if (target.empty() || target.front() != '/' || !std::all_of(target.begin(), target.end(), isTargetChar)) {
    return bad("the target is not a path");
  }
  // The version must be exactly the 8 bytes "HTTP/d.d", so trailing words fail here; a well-formed
  // "HTTP/2.0" gets 505 rather than 400.
  const bool httpShape = version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
                         version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9';
  if (!httpShape) return bad("the version is not HTTP/1.x");
  if (version[5] != '1') return HttpError{505, "Only HTTP/1.0 and HTTP/1.1 are served."};

  head.method = method;
  head.target = target;
  const std::size_t question = target.find('?');
  head.path = target.substr(0, question);
  if (question != std::string_view::npos) head.query = target.substr(question + 1);
  // Any minor digit other than 0 counts as 1, so "HTTP/1.5" is treated as 1.1.
  head.minorVersion = version[7] == '0' ? 0 : 1;
  // HTTP/1.1 defaults to keep-alive and 1.0 to close; the request line is parsed before any field,
  // so Connection fields can adjust this.
  head.keepAlive = head.minorVersion == 1;
  return std::nullopt;
}

/// One field line; the fields that frame the request are interpreted.
std::optional<HttpError> parseField(std::string_view line, RequestHead& head, bool& sawLength) {
  // front() cannot see an empty line, because parseRequestHead refuses empty lines before calling
  // this.
  if (line.front() == ' ' || line.front() == '\t') return bad("a folded header line");
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bad("a header line without a colon");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (!isToken(name)) return bad("a header name is not a token");
  if (!isFieldValue(value)) return bad("a header value holds a control character");

  if (equalsIgnoringCase(name, "Content-Length")) {
    // Digits only, short enough not to overflow; a repeat must agree.
    constexpr std::size_t maximumDigits = 18;
    if (value.empty() || value.size() > maximumDigits ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("Content-Length is not a number");
    }
    std::uint64_t length = 0;
    for (char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    // Repeats are compared as numbers, so "5" and "05" agree.
    if (sawLength && length != head.contentLength) return bad("two different Content-Length values");
    head.contentLength = length;
    sawLength = true;
  } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    // Any Transfer-Encoding field sets this, whatever its value.
    head.transferEncoding = true;
  } else if (equalsIgnoringCase(name, "Connection")) {
    forEachListElement(value, [&](std::string_view option) {
      if (equalsIgnoringCase(option, "close")) head.keepAlive = false;
      if (equalsIgnoringCase(option, "keep-alive") && head.minorVersion == 0) head.keepAlive = true;
    });
  } else if (equalsIgnoringCase(name, "Expect")) {
    // The last Expect field wins; any other value clears an earlier 100-continue.
    head.expectContinue = equalsIgnoringCase(value, "100-continue");
  }
  // Every field is kept in arrival order, framing fields included, so header() returns the first
  // one of a name.
  head.headers.emplace_back(name, value);
  return std::nullopt;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HeadScanner::HeadScanner(const HttpLimits& limits)
    : requestLineBytes_(limits.requestLineBytes), headerSectionBytes_(limits.headerSectionBytes),
      headerFields_(limits.headerFields) {}

HeadScanner::State HeadScanner::fail(int status, std::string message) {
  error_ = HttpError{status, std::move(message)};
  state_ = State::Failed;
  return state_;
}

void HeadScanner::endLine(std::size_t lfAt) {
  // lfAt is one past lineStart_ only when the line held nothing but its CR.
  const bool empty = lfAt == lineStart_ + 1;  // only the CR before the LF
  if (requestLineEnd_ == 0) {
    // Empty lines before the request line are ignored (but count toward it).
    if (!empty) requestLineEnd_ = lfAt + 1;
  } else if (empty) {
    state_ = State::Complete;
    headSize_ = lfAt + 1;
  } else {
    ++fields_;
  }
  lineStart_ = lfAt + 1;
}

HeadScanner::State HeadScanner::scan(std::string_view buffer) {
  // scanned_ survives between calls, so the buffer must keep its earlier bytes unchanged when more
  // are appended.
  for (; state_ == State::NeedMore && scanned_ < buffer.size(); ++scanned_) {
    const std::size_t at = scanned_;
    // Until the request line ends, bytes count from the buffer start, leading empty lines
    // included: with a limit of 8, the byte at index 8 fails.
    if (requestLineEnd_ == 0 && at + 1 > requestLineBytes_) {
      return fail(414, "The request line is longer than " + std::to_string(requestLineBytes_) + " bytes.");
    }
    // This is the header-section length through the current byte, counted from just past the
    // request line and including the final empty line.
    if (requestLineEnd_ != 0 && at + 1 - requestLineEnd_ > headerSectionBytes_) {
      return fail(431, "The header section is longer than " + std::to_string(headerSectionBytes_) + " bytes.");
    }
    const char c = buffer[at];
    if (carriageReturn_) {
      if (c != '\n') return fail(400, "Malformed request: a CR not followed by LF.");
      carriageReturn_ = false;
      endLine(at);
      // Checked once per finished line: with headerFields_ of 2, the third field line fails when
      // its LF arrives.
      if (fields_ > headerFields_) {
        return fail(431, "The request has more than " + std::to_string(headerFields_) + " header fields.");
      }
    } else if (c == '\r') {
      carriageReturn_ = true;
    } else if (c == '\n') {
      return fail(400, "Malformed request: a line ends with a bare LF.");
    } else if (c == '\0') {
      return fail(400, "Malformed request: a NUL byte.");
    }
  }
  return state_;
}

Expected<RequestHead, HttpError> parseRequestHead(std::string_view head) {
  // Dropping only the last CRLF leaves every line, the last field included, ending in CRLF for the
  // split below.
  if (!head.ends_with("\r\n\r\n")) return bad("the head does not end with an empty line");
  head.remove_suffix(2);  // each line below keeps ending with CRLF
  while (head.starts_with("\r\n")) head.remove_prefix(2);

  RequestHead result;
  bool requestLine = true;
  bool sawLength = false;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return bad("a line without CRLF");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // An empty line here would have ended the head in the scanner, but this function does not rely
    // on having been fed by it.
    if (line.empty()) return bad("an empty line inside the head");
    const auto failure = requestLine ? parseRequestLine(line, result) : parseField(line, result, sawLength);
    if (failure) return *failure;
    requestLine = false;
  }
  // A head made only of CRLFs is stripped to nothing and lands here.
  if (requestLine) return bad("no request line");
  return result;
}

// For "ab\ncd" with a limit of 3 this returns "ab?...".
std::string clipForMessage(std::string_view text, std::size_t limit) {
  std::string shown;
  shown.reserve(std::min(text.size(), limit) + 3);
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shown.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

}  // namespace kestrune::app
