// The common line splitter: the same lines however the bytes arrive, the
// cap on a line's length, and the unterminated rest at the end of a stream.
#include "KestruneCommon/LineSplitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::test {
namespace {

// Every chunk size from 1 byte to the whole stream is tried, so every seam is crossed, including
// one between CR and LF. The CR stays in the third line because this splitter cuts only at LF and
// strips nothing.
TEST(LineSplitter, GivesTheSameLinesHoweverTheBytesArrive) {
  const std::string stream = "{\"a\":1}\n\n{\"b\":\"long line here\"}\r\nlast\n";
  const std::vector<std::string> want{"{\"a\":1}", "", "{\"b\":\"long line here\"}\r", "last"};
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    LineSplitter splitter(64);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      splitter.feed(std::string_view(stream).substr(at, chunk), [&](std::string_view l) { got.emplace_back(l); });
    splitter.finish([&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(splitter.dropped(), 0u);
  }
}

// With a cap of 8, "12345678" passes. The 15-byte line and the 20 x's are each dropped whole and
// counted, giving dropped() == 2. The line after each dropped one still comes out intact, so the
// splitter resumes at the next LF.
TEST(LineSplitter, DropsAnOversizedLineAndKeepsInStep) {
  for (std::size_t chunk : {1u, 3u, 100u}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    LineSplitter splitter(8);
    const std::string stream = "12345678\n123456789abcdef\nok\n" + std::string(20, 'x') + "\nend\n";
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      splitter.feed(std::string_view(stream).substr(at, chunk), [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, (std::vector<std::string>{"12345678", "ok", "end"})) << "a line of exactly the cap passes";
    EXPECT_EQ(splitter.dropped(), 2u);
  }
}

TEST(LineSplitter, GivesTheUnterminatedRestAtTheEnd) {
  struct Case {
    std::string stream;
    std::size_t cap;
    std::vector<std::string> want;
    const char* why;
  };
  // In the last case the rest "0123456789" is 10 bytes against a cap of 8, so finish drops it, as
  // it would a terminated line of that length.
  const Case cases[] = {
      {"a\nrest", 64, {"a", "rest"}, "the rest after the last LF is one more line"},
      {"a\n", 64, {"a"}, "no rest, no extra line"},
      {"", 64, {}, "an empty stream has no line"},
      {"ok\n0123456789", 8, {"ok"}, "an oversized rest is dropped like an oversized line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LineSplitter splitter(c.cap);
    std::vector<std::string> got;
    const auto collect = [&](std::string_view l) { got.emplace_back(l); };
    splitter.feed(c.stream, collect);
    splitter.finish(collect);
    // finish consumes the rest, so a repeated call adds no line, and each expected list is matched
    // exactly once.
    splitter.finish(collect);  // a second finish finds nothing left
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
