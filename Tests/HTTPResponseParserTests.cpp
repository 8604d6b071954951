// The reply reader: framings, malformed replies and head limits, each fed
// whole and one byte at a time.
#include "HTTPResponseParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kestrune::test {
namespace {

// The two parts of a finished reply that the tests compare: the status code and the body bytes.
struct Reply {
  long status;
  std::string body;
};
using Outcome = std::variant<Reply, TransportError>;

// Turns either outcome into text so EXPECT_EQ can compare replies and errors alike and print a
// readable difference; errors use TransportError's own describe.
std::string describe(const Outcome& outcome) {
  if (const auto* reply = std::get_if<Reply>(&outcome)) {
    return std::to_string(reply->status) + " [" + reply->body + "]";
  }
  return std::get<TransportError>(outcome).describe();
}

/// Feeds `raw` in pieces of `piece` bytes, then closes the connection if the
/// reply is not complete by then.
Outcome read(const std::string& raw, std::size_t piece, bool bodiless = false, HTTPHeadLimits limits = {}) {
  HTTPResponseParser parser(bodiless, limits);
  // Feeding stops once the reply is complete. Fed a byte at a time, bytes past the end never reach
  // the parser; fed whole, they arrive in the same piece and the parser has to ignore them itself.
  for (std::size_t at = 0; at < raw.size() && !parser.complete(); at += piece) {
    // A failure from feed ends the read at once, and finishAtClose is never consulted.
    if (auto failure = parser.feed(std::string_view(raw).substr(at, piece))) return *failure;
  }
  if (parser.complete()) {
    HTTPResponse response = parser.take();
    return Reply{response.status, response.body};
  }
  // Reaching this point means the input ran out first. finishAtClose then decides whether the
  // close ends a body framed by the connection or cuts the reply short.
  auto closed = parser.finishAtClose();
  if (!closed) return closed.error();
  return Reply{closed->status, closed->body};
}

struct Case {
  std::string raw;
  Outcome want;
  const char* why;
};

// A piece of raw.size()+1 bytes feeds everything in one call, and nothing at all for an empty raw.
// A piece of 1 checks that every split point in the framing gives the same result.
void expectEveryway(const Case& c, bool bodiless = false, HTTPHeadLimits limits = {}) {
  SCOPED_TRACE(c.why);
  EXPECT_EQ(describe(read(c.raw, c.raw.size() + 1, bodiless, limits)), describe(c.want)) << "fed whole";
  EXPECT_EQ(describe(read(c.raw, 1, bodiless, limits)), describe(c.want)) << "fed a byte at a time";
}

// Error values shared by the tables; every case in which the connection closes too early expects
// connectionRefused.
const TransportError lost = TransportError::connectionRefused();
const TransportError unsupported = TransportError::other("Unsupported protocol");
const TransportError weird = TransportError::other("Weird server reply");

TEST(HTTPResponseParserTest, BodiesAreFramedByLengthChunksOrTheClose) {
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", Reply{200, "hi"}, "Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", Reply{200, "he"}, "bytes past the length are ignored"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", Reply{200, "until close"}, "no length: the body runs to the close"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n\r\nx", Reply{404, "x"}, "HTTP/1.0, a client error"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", Reply{200, "hi"}, "bare line feeds end lines too"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3;x=y\r\n!!!\r\n0\r\n\r\n", Reply{200, "hi!!!"},
       "chunks, one with an extension"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nTrailer: x\r\n\r\n", Reply{200, "hi"},
       "a trailer after the last chunk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       Reply{200, "hi"}, "chunked wins over a length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", lost, "the last length counts"},
      {"HTTP/1.1 200 OK\r\ncontent-length:+2\r\n\r\nhi", Reply{200, "hi"}, "field names in any case; a plus sign"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nab", Reply{200, "ab"},
       "an impossible length: the body runs to the close"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", Reply{204, ""}, "204 never has a body"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", Reply{304, ""}, "nor has 304"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", Reply{200, "hi"},
       "an interim reply is skipped"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n folded\r\nContent-Length: 2\r\n\r\nhi", Reply{200, "hi"}, "a folded field"},
      {"http/1.1 200OK\r\n\r\nx", Reply{200, "x"}, "the prefix in any case; a reason run on"},
      {"HTTP/2 200\r\n\r\n", Reply{200, ""}, "a bare major version 2"},
  };
  for (const Case& c : cases) expectEveryway(c);
  // The true flag marks a reply that has no body, as for a HEAD request, so the announced length
  // is ignored and the reply ends with its head.
  expectEveryway({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", Reply{200, ""}, "no body for a HEAD"}, true);
}

TEST(HTTPResponseParserTest, BrokenRepliesFailAsTheyAlwaysHave) {
  // Early closes expect lost, a bad status line expects unsupported, and a bad header field
  // expects weird. A chunk size of eighteen hex F digits needs 72 bits, so it must fail rather
  // than wrap around.
  const Case cases[] = {
      {"", lost, "closed without a byte"},
      {"HTT", lost, "closed inside the status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", lost, "closed inside the head"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", lost, "closed before the announced body was complete"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", lost, "closed inside a chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", lost, "closed before the last chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", lost, "a chunk size that is not hex"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXX0\r\n\r\n", lost, "a chunk longer than its size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nhi", lost, "a chunk size past 63 bits"},
      {"hello there\r\n\r\n", unsupported, "not HTTP at all"},
      {" HTTP/1.1 200 OK\r\n\r\n", unsupported, "space before the version"},
      {"HTTP/1.9 200 OK\r\n\r\n", unsupported, "an unknown version"},
      {"HTTP/1.1 abc\r\n\r\n", unsupported, "no status code"},
      {"HTTP/1.1 2000 OK\r\n\r\n", unsupported, "four digits"},
      {"HTTP/1.1 099 x\r\n\r\n", unsupported, "a status below 100"},
      {"HTTP/1.1 200 OK\r\nBogus\r\nContent-Length: 2\r\n\r\nhi", weird, "a field without a colon"},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhi", weird, "a length that is no number"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhi", weird, "a negative length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhi",
       TransportError::other("Unrecognized or bad HTTP Content or Transfer-Encoding"), "a coding the helper cannot undo"},
  };
  for (const Case& c : cases) expectEveryway(c);
}

TEST(HTTPResponseParserTest, TheHeadIsBounded) {
  // The limits are small so cases can cross them: 64 bytes for any single head line and 128 bytes
  // for the whole head.
  const HTTPHeadLimits limits{.lineBytes = 64, .totalBytes = 128};
  const std::string field40 = "X-Field: " + std::string(29, 'v') + "\r\n";  // 40 bytes
  const std::string end = "Content-Length: 2\r\n\r\nhi";
  // The totals work out as follows: the status line is 17 bytes, two fields are 80 and the length
  // line plus the blank line are 21, so 118 stays within 128, while a third field makes 158. The
  // X-Big line is 7+60+2 = 69 bytes, over the 64-byte line limit.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n" + field40 + field40 + end, Reply{200, "hi"}, "within both limits"},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(60, 'v') + "\r\n" + end, TransportError::other("Out of memory"),
       "one line too long"},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(60, 'v'), TransportError::other("Out of memory"),
       "a line too long before its end arrives"},
      {"HTTP/1.1 200 OK\r\n" + field40 + field40 + field40 + end, lost, "too many head bytes in all"},
      {"XTTP/1.1 200 OK" + std::string(60, 'v'), unsupported, "not HTTP, however long its first line"},
      {"HTTP/1.1 100 Continue\r\n" + field40 + "\r\nHTTP/1.1 200 OK\r\n" + field40 + end, lost,
       "interim replies count towards the total"},
  };
  // In the interim case the 100 reply's head is 23+40+2 bytes and the final head is 17+40+21, 143
  // bytes in all, which is over 128 only when both heads count together.
  for (const Case& c : cases) expectEveryway(c, false, limits);
}

}  // namespace
}  // namespace kestrune::test
