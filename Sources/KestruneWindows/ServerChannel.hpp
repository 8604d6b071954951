// The socket to the speech server, as the main loop sees it: lines in are
// decoded and handed on; lines out go through a buffered writer. The end of
// the socket (EOF or an error) is reported once.
#pragma once

#include <functional>
#include <string>

#include <glibmm.h>

#include "KestruneCommon/LineSplitter.hpp"
#include "MessageWriter.hpp"
#include "Messages.hpp"

namespace kestrune::windows {

class ServerChannel {
 public:
  /// The longest line taken: a Reader text of half a million characters,
  /// escaped, with its sentence list, stays far below it.
  static constexpr std::size_t maxLine = 64u << 20;

  /// `fd` is made non-blocking; it stays open until the program ends.
  ServerChannel(int fd, std::function<void(Incoming)> onMessage, std::function<void()> onClosed);
  ~ServerChannel() { watch_.disconnect(); }
  ServerChannel(const ServerChannel&) = delete;
  ServerChannel& operator=(const ServerChannel&) = delete;

  /// Sends {"<name>": value}.
  void send(const char* name, const nlohmann::json& value);
  /// Sends what waits before the program ends (a second at most).
  void flush() { writer_.finish(1000); }

 private:
  bool readable(Glib::IOCondition condition);
  void handleLine(std::string_view line);
  void close();

  int fd_;
  std::function<void(Incoming)> onMessage_;
  std::function<void()> onClosed_;
  LineSplitter splitter_{maxLine};
  std::size_t droppedSeen_ = 0;
  MessageWriter writer_;
  sigc::connection watch_;
  bool closed_ = false;
};

}  // namespace kestrune::windows
