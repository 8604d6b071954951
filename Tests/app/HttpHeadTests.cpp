// The request-head scanner and parser of the HTTP server, without sockets:
// every limit and syntax rule on a table of heads, fed whole and byte by byte.
#include "server/HttpHead.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::test {
namespace {

using app::HeadScanner;
using app::HttpLimits;

// Shrinks the limits so the table's heads cross them within a few dozen bytes: a 64-byte request
// line, a 128-byte header section and 4 fields.
HttpLimits smallLimits() {
  HttpLimits limits;
  limits.requestLineBytes = 64;
  limits.headerSectionBytes = 128;
  limits.headerFields = 4;
  return limits;
}

/// The status a head ends with: 0 when scanned and parsed, else the error's;
/// -1 while the scanner still wants bytes.
struct Verdict {
  int status = -1;
  // Stays 0 while the scanner wants more bytes or has failed. It holds the scanner's head size
  // once the head is complete, even if parsing then fails.
  std::size_t headSize = 0;
  // The defaulted equality lets one EXPECT compare both the status and the head size of the two
  // feeding modes.
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// Builds the verdict for one input. Byte by byte, each call hands the scanner the whole prefix of
// n bytes rather than only the new byte, and the loop ends at the first state other than NeedMore.
Verdict judge(const std::string& input, bool byteByByte) {
  HeadScanner scanner(smallLimits());
  HeadScanner::State state = HeadScanner::State::NeedMore;
  if (byteByByte) {
    for (std::size_t n = 1; n <= input.size() && state == HeadScanner::State::NeedMore; ++n) {
      state = scanner.scan(std::string_view(input).substr(0, n));
    }
  } else {
    state = scanner.scan(input);
  }
  // An unfinished head gives the default {-1, 0}.
  if (state == HeadScanner::State::NeedMore) return {};
  // A scanner failure carries its own HTTP status, and no head size.
  if (state == HeadScanner::State::Failed) return {scanner.error().status, 0};
  // Only the scanned head goes to the parser, so bytes after the blank line (the "BODY" case) are
  // never parsed as fields.
  const auto head = app::parseRequestHead(std::string_view(input).substr(0, scanner.headSize()));
  return {head ? 0 : head.error().status, scanner.headSize()};
}

TEST(HttpHead, LimitsAndSyntaxOnATableOfHeads) {
  const std::string ok = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string input;
    int want;
    const char* why;
  };
  // -1 means still incomplete. The request-line limit counts the CRLF: "GET /" (5) + 48 + "
  // HTTP/1.1" (9) + CRLF (2) is exactly 64, and 49 letters make 65. The header section "A: " + 124
  // + CRLF is 129 bytes, one over 128.
  const Case cases[] = {
      {ok, 0, "a plain head"},
      {ok + "BODY", 0, "bytes after the blank line are not the head's"},
      {"\r\n\r\n" + ok, 0, "empty lines before the request line are ignored"},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", -1, "no blank line yet"},
      {"GET /a HTTP/1.1\r\nHost: x\n\r\n", 400, "a bare LF"},
      {"GET /a HTTP/1.1\rHost: x\r\n\r\n", 400, "a CR without LF"},
      {std::string("GET /a HTTP/1.1\r\nHost: \0\r\n\r\n", 28), 400, "a NUL byte"},
      {"GET /" + std::string(48, 'a') + " HTTP/1.1\r\n\r\n", 0, "a request line of exactly 64 bytes"},
      {"GET /" + std::string(49, 'a') + " HTTP/1.1\r\n\r\n", 414, "a request line of 65 bytes"},
      {"GET /" + std::string(500, 'a'), 414, "refused before the line ends"},
      {"GET / HTTP/1.1\r\nA: " + std::string(124, 'v') + "\r\n", 431, "a header section over 128 bytes"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 0, "four fields"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", 431, "a fifth field"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400, "an obsolete folded line"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, "a field without a colon"},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, "white space before the colon"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400, "a control character in a value"},
      {"GET / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400, "a length that is no number"},
      {"GET / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, "a length list"},
      {"GET / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400, "a length that could overflow"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, "two lengths"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 0, "the same length twice"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "another major version"},
      {"GET / HTTP/1.2\r\n\r\n", 0, "a later minor version is served as 1.1"},
      {"GET / HTTP/1.10\r\n\r\n", 400, "not a version"},
      {"GET / http/1.1\r\n\r\n", 400, "the version's name is case-sensitive"},
      {"GET * HTTP/1.1\r\n\r\n", 400, "the asterisk form"},
      {"GET http://h/a HTTP/1.1\r\n\r\n", 400, "the absolute form"},
      {"GET  /a HTTP/1.1\r\n\r\n", 400, "two spaces"},
      {"GET /a b HTTP/1.1\r\n\r\n", 400, "a space in the target"},
      {"G(T /a HTTP/1.1\r\n\r\n", 400, "a method that is not a token"},
      {"GET /a\r\n\r\n", 400, "no version"},
  };
  // Every case runs both ways, and the outcome must not depend on how the bytes arrive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Verdict whole = judge(c.input, false);
    EXPECT_EQ(whole.status, c.want);
    // The whole Verdict is compared, so the head size must also agree between the two modes.
    EXPECT_EQ(judge(c.input, true), whole) << "fed byte by byte";
  }
  // The head ends at the blank line: 28 bytes for ok, with "BODY" left over.
  EXPECT_EQ(judge(ok + "BODY", false).headSize, ok.size());
}

TEST(HttpHead, FieldsThatFrameTheRequest) {
  struct Case {
    std::string head;
    bool keepAlive;
    bool expectContinue;
    bool transferEncoding;
    std::uint64_t length;
    const char* why;
  };
  // 1.1 keeps the connection and 1.0 closes it by default. Connection tokens match
  // case-insensitively and within a list. The Content-Length value "  42 " is trimmed to 42.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false, false, 0, "1.1 keeps the connection"},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false, 0, "1.0 closes it"},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false, 0, "unless asked to keep it"},
      {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false, false, false, 0, "close in a list"},
      {"POST / HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length:  42 \r\n\r\n", true, true, false, 42,
       "any case, trimmed values"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, true, 0, "a chunked body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto head = app::parseRequestHead(c.head);
    // ASSERT ends the case before a failed parse is dereferenced.
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->keepAlive, c.keepAlive);
    EXPECT_EQ(head->expectContinue, c.expectContinue);
    EXPECT_EQ(head->transferEncoding, c.transferEncoding);
    EXPECT_EQ(head->contentLength, c.length);
  }
}

TEST(HttpHead, PathQueryAndHeaderLookup) {
  const auto head = app::parseRequestHead("POST /v1/speak?x=1&y HTTP/1.1\r\nAuthorization: Bearer t\r\nX-A:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/v1/speak?x=1&y");
  // path is the target up to '?', and query is what follows it, without the '?'.
  EXPECT_EQ(head->path, "/v1/speak");
  EXPECT_EQ(head->query, "x=1&y");
  EXPECT_EQ(head->minorVersion, 1);
  // Header names are looked up case-insensitively.
  EXPECT_EQ(head->header("authorization"), "Bearer t");
  // A field with an empty value gives "", which differs from nullopt for a field that is absent.
  EXPECT_EQ(head->header("x-a"), "");
  EXPECT_EQ(head->header("Host"), std::nullopt);
}

TEST(HttpHead, ClippedEchoes) {
  EXPECT_EQ(app::clipForMessage("/v1/speak"), "/v1/speak");
  // With a limit of 8, the first 8 bytes are kept and "..." is appended.
  EXPECT_EQ(app::clipForMessage(std::string(1000, 'a'), 8), "aaaaaaaa...");
  // CR, LF and the 0xff byte each become '?' while the quote is kept. The 5 input bytes fit within
  // 8, so no "..." is added.
  EXPECT_EQ(app::clipForMessage("a\r\n\"\xff", 8), "a??\"?");
}

}  // namespace
}  // namespace kestrune::test
