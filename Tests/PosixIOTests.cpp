// Descriptors and whole reads and writes, over real pipes and sockets.
#include "KestruneCommon/PosixIO.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

TEST(PosixIO, UniqueFdClosesWhatItOwnsOnce) {
  Pipe pipe;
  const int fd = pipe.read.get();
  UniqueFd moved = std::move(pipe.read);
  EXPECT_FALSE(pipe.read.valid());
  EXPECT_EQ(moved.get(), fd);
  moved.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
  EXPECT_EQ(errno, EBADF);
}

TEST(PosixIO, WriteAllDeliversEveryPartInOrderThroughPartialWrites) {
  // Parts far larger than a pipe's buffer, so the writes come back short.
  std::vector<std::string> texts;
  for (char c : std::string("abcdefghijklmnopqrstu")) texts.emplace_back(40000 + c, c);
  texts.insert(texts.begin() + 3, "");  // empty parts are skipped
  const std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string want;
  for (const auto& text : texts) want += text;

  Pipe pipe;
  std::string got;
  std::thread reader([&] {
    auto all = readAll(pipe.read.get());
    if (all) got = std::move(*all);
  });
  EXPECT_EQ(writeAll(pipe.write.get(), parts), 0);
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(PosixIO, ReadAllStopsAtItsLimit) {
  Pipe pipe;
  ASSERT_EQ(writeAll(pipe.write.get(), std::string(5000, 'x')), 0);
  pipe.write.reset();
  const auto read = readAll(pipe.read.get(), 4999);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), EFBIG);
}

TEST(PosixIO, SendAllToAPeerThatLeftIsEpipeNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]);
  ::close(ends[1]);
  // The default disposition would end this test process.
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  EXPECT_EQ(sendAll(ours.get(), "hello"), EPIPE);
}

}  // namespace
}  // namespace kestrune::test
