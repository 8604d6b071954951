#include "ServerChannel.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kestrune::windows {

ServerChannel::ServerChannel(int fd, std::function<void(Incoming)> onMessage, std::function<void()> onClosed)
    : fd_(fd), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)), writer_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  watch_ = Glib::signal_io().connect(sigc::mem_fun(*this, &ServerChannel::readable), fd_,
                                     Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP |
                                         Glib::IOCondition::IO_ERR);
}

void ServerChannel::send(const char* name, const nlohmann::json& value) {
  if (!closed_) writer_.send(encodeMessage(name, value));
}

bool ServerChannel::readable(Glib::IOCondition) {
  // Reads until the socket is drained; a burst of positions is handled in one
  // wake-up and the newest wins on screen.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      splitter_.feed({buffer, static_cast<std::size_t>(n)}, [this](std::string_view line) { handleLine(line); });
      if (closed_) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close();  // EOF or a socket error: the server is gone
    return false;
  }
  if (splitter_.dropped() != droppedSeen_) {
    droppedSeen_ = splitter_.dropped();
    std::fprintf(stderr, "kestrune-windows: skipped a message longer than %zu bytes\n", maxLine);
  }
  return true;
}

void ServerChannel::handleLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto messages = decodeLine(line);
  if (!messages) {
    std::fprintf(stderr, "kestrune-windows: skipped a malformed message (%s)\n", messages.error().c_str());
    return;
  }
  for (Incoming& message : *messages) onMessage_(std::move(message));
}

void ServerChannel::close() {
  if (closed_) return;
  closed_ = true;  // the watch ends as readable() returns false
  onClosed_();
}

}  // namespace kestrune::windows
