/*
 * Turns a handler's answer into bytes on its ResponseChannel, moving through Fresh, Streaming and
 * Done so each request gets one head and one end. send pushes a whole response, while start, write
 * and end stream it with Content-Length or chunked framing. complete lets the server close
 * whatever the handler left open.
 */
#include "server/ResponseWriter.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrune::app {
namespace {

/// Largest piece of body in one buffered segment: small enough that a
/// producer is held after a few of them, large enough to keep system calls few.
constexpr std::size_t pieceBytes = 16 * 1024;

// Chunk framing is the size in hex, CRLF, the data, CRLF: 26 bytes become "1a\r\n", the bytes,
// then "\r\n".
std::string chunk(std::string_view data) {
  char size[24];
  const int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(length) + data.size() + 2);
  out.append(size, static_cast<std::size_t>(length));
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

ResponseWriter::ResponseWriter(std::shared_ptr<ResponseChannel> channel, const RequestHead& head)
    : channel_(std::move(channel)), close_(!head.keepAlive), bodyless_(head.method == "HEAD"),
      http10_(head.minorVersion == 0) {}

bool ResponseWriter::send(HttpResponse response) {
  if (stage_ != Stage::Fresh) return false;
  stage_ = Stage::Done;
  // A HEAD answer still declares the body's length in its head, but no body bytes are pushed.
  const BodyFraming framing{response.body.size(), false};
  bool ok = channel_->pushWhole(responseHead(response.status, response.contentType, response.headers, framing, close_));
  if (ok && !bodyless_) ok = channel_->pushWhole(std::move(response.body));
  channel_->finish(close_);
  return ok && connected();
}

bool ResponseWriter::start(int status, std::string_view contentType, const HeaderList& headers,
                           std::optional<std::uint64_t> contentLength) {
  if (stage_ != Stage::Fresh) return false;
  stage_ = Stage::Streaming;
  remaining_ = contentLength;
  // Chunks are used only for HTTP/1.1 without a length, as HTTP/1.0 has no chunked encoding.
  chunked_ = !contentLength && !http10_;
  // Without a length and without chunks, only the close can end the body.
  if (!contentLength && http10_) close_ = true;
  return channel_->pushWhole(responseHead(status, contentType, headers, BodyFraming{contentLength, chunked_}, close_));
}

bool ResponseWriter::write(std::string_view data) {
  if (stage_ != Stage::Streaming) return false;
  if (bodyless_) return connected();
  bool ok = true;
  // Bytes past the declared length are dropped and the connection is marked to close: with 100
  // declared and 60 written, writing 50 more sends 40 and returns false.
  if (remaining_ && data.size() > *remaining_) {
    data = data.substr(0, *remaining_);
    close_ = true;
    ok = false;
  }
  while (!data.empty()) {
    // The body is cut into pieceBytes slices, so each pushBounded waits for room one slice at a
    // time.
    const std::string_view piece = data.substr(0, pieceBytes);
    data.remove_prefix(piece.size());
    if (!channel_->pushBounded(chunked_ ? chunk(piece) : std::string(piece))) return false;
    if (remaining_) *remaining_ -= piece.size();
  }
  return ok && connected();
}

bool ResponseWriter::end() {
  if (stage_ != Stage::Streaming) return false;
  stage_ = Stage::Done;
  // A body short of its declared length closes the connection: with 100 declared and 60 written,
  // the client sees the cut.
  if (remaining_ && *remaining_ > 0 && !bodyless_) close_ = true;
  bool ok = true;
  if (chunked_ && !bodyless_) ok = channel_->pushWhole("0\r\n\r\n");
  channel_->finish(close_);
  return ok && connected();
}

void ResponseWriter::complete(bool failed) {
  if (stage_ == Stage::Fresh) {
    send(HttpResponse::error(500, failed ? "The request failed." : "The request was not answered."));
  } else if (stage_ == Stage::Streaming && !failed) {
    end();
  } else if (stage_ == Stage::Streaming) {
    stage_ = Stage::Done;
    channel_->finish(true);  // without the last chunk, so the client sees the body cut
  }
}

}  // namespace kestrune::app

