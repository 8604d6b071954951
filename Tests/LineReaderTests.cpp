/*
 * Checks LineReader over a real pipe. A writer thread feeds the input and closes its end, while
 * next() is called until it returns nothing. The cases cover splitting at LF, removing one CR
 * before LF, a last line without LF, NUL bytes kept, and invalid UTF-8 replaced, plus a 10 MiB
 * line followed by 100000 short ones.
 */
#include "LineReader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// LineReader over a pipe fed by a writer thread.
std::vector<std::string> readLines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer has its own thread because the pipe buffer holds far less than the 10 MiB input, so
  // writing on the reading thread would block before any read.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // Writes of at most 7000 bytes make one line span many reads. The loop also handles short
      // writes by advancing done by what was actually written.
      ssize_t n = ::write(fds[1], input.data() + done, std::min<std::size_t>(input.size() - done, 7000));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReaderTests, SplitsStripsAndRepairs) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
    const char* why;
  };
  const Case cases[] = {
      {"", {}, "nothing at all"},
      {"a\nb\n", {"a", "b"}, "two lines"},
      {"a\r\nb\r\n", {"a", "b"}, "CRLF like LF"},
      {"last", {"last"}, "a last line without LF"},
      {"a\n\nb", {"a", "", "b"}, "an empty line is a line"},
      {"a\r\r\n", {"a\r"}, "only one CR goes"},
      {"a\rb\n", {"a\rb"}, "a CR inside stays"},
      {"x\xff\n", {"x\xef\xbf\xbd"}, "invalid UTF-8 repaired"},
      {std::string("n\0l\n", 4), {std::string("n\0l", 3)}, "NUL kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(readLines(c.input), c.want);
  }
}

TEST(LineReaderTests, HandlesHugeLinesAndManySmallOnes) {
  std::string huge(10 * 1024 * 1024, 'x');
  std::string input = huge + "\n";
  for (int i = 0; i < 100000; ++i) input += "l\n";
  input += "end";
  auto start = Clock::now();
  auto lines = readLines(input);
  EXPECT_LT(Clock::now() - start, 60s);
  // 100002 lines are the huge line, 100000 "l" lines and the unterminated "end".
  ASSERT_EQ(lines.size(), 100002u);
  EXPECT_EQ(lines[0], huge);
  EXPECT_EQ(lines[1], "l");
  EXPECT_EQ(lines.back(), "end");
}

}  // namespace
}  // namespace kestrune::test
