// ResponseWriter: how a handler answers its request, whole or streamed, and
// learns that its client has gone.
#pragma once

#include "server/HttpMessage.hpp"
#include "server/ResponseChannel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kestrune::app {

/// One per request, used by the handler's thread only. Every call returns
/// false once the client has gone (or the server stops): the handler should
/// then stop producing and return. A handler that returns without answering
/// gets a 500 sent for it; one that returns mid-stream has its stream ended.
class ResponseWriter {
 public:
  /// The server makes writers; `head` is the request's.
  ResponseWriter(std::shared_ptr<ResponseChannel> channel, const RequestHead& head);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  /// False from the moment the event loop sees the client hang up (or the
  /// server stops), also while the handler has written nothing yet.
  bool connected() const { return !channel_->hungUp(); }
  /// Requested at that same moment, for handlers that wait on something
  /// else (std::condition_variable_any, std::stop_callback). Callbacks run on
  /// the event loop's thread: quick ones only, and none that waits for the
  /// handler.
  std::stop_token stopToken() const { return channel_->stopToken(); }

  /// The whole response at once.
  bool send(HttpResponse response);
  /// Starts a streamed response: with Content-Length when the length is
  /// known, else chunked (for an HTTP/1.0 client: up to the close).
  bool start(int status, std::string_view contentType, const HeaderList& headers = {},
             std::optional<std::uint64_t> contentLength = std::nullopt);
  /// Appends to the streamed body; waits while the connection's buffer is
  /// full, so the producer runs no faster than the client reads. Writing
  /// past a declared length is refused and closes the connection.
  bool write(std::string_view data);
  /// Ends the streamed body. A body shorter than its declared length closes
  /// the connection, so the client sees it was cut.
  bool end();

  /// For the server, after the handler returned (or threw, `failed`):
  /// answers 500 if nothing was sent, else ends the stream (or, after a
  /// throw, cuts it by closing the connection).
  void complete(bool failed);

 private:
  enum class Stage { Fresh, Streaming, Done };

  std::shared_ptr<ResponseChannel> channel_;
  Stage stage_ = Stage::Fresh;
  bool close_;      ///< the connection ends after this response
  bool bodyless_;   ///< a HEAD request: heads only
  bool http10_;
  bool chunked_ = false;
  std::optional<std::uint64_t> remaining_;  ///< of a declared length
};

}  // namespace kestrune::app
