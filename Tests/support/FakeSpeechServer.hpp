// A scriptable stand-in for the app's Local speech server on 127.0.0.1, with
// an ephemeral port, a discovery file and a record of what it received.
//
// Plain sockets, one thread accepting and one thread per connection, so that
// tests control every byte and every fault (silence, stalls, short bodies,
// dropped connections). Each connection carries one request; the reply ends
// with the connection being closed.
#pragma once

#include "Transport.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  std::chrono::milliseconds delay{0};  // before the reply is written
  bool dropConnection = false;         // close without replying
  bool neverAnswer = false;            // keep the connection open, silent, until the server stops

  // Fault options.
  /// Content-Length to announce instead of the body's size; announcing more
  /// than is sent, then closing, gives the client a short body.
  std::optional<std::size_t> announcedLength = std::nullopt;
  /// Send the status line and headers, then fall silent until the client
  /// hangs up or the server stops.
  bool stallAfterHeaders = false;
  /// When non-zero, the body goes out one byte at a time with this pause
  /// before each byte (a server that keeps sending, slowly).
  std::chrono::milliseconds trickleInterval{0};
  /// When set, these bytes are written verbatim instead of a formatted reply.
  std::optional<std::string> raw = std::nullopt;
  /// When non-zero, the status line and headers go out one byte at a time
  /// with this pause before each byte (the body follows at full speed).
  std::chrono::milliseconds headerTrickleInterval{0};
  /// Send only this many bytes of the body, then fall silent until the
  /// client hangs up or the server stops.
  std::optional<std::size_t> stallAfterBodyBytes = std::nullopt;
  /// Send only this many bytes of the body, then reset the connection (RST,
  /// not an orderly close).
  std::optional<std::size_t> resetAfterBodyBytes = std::nullopt;
  /// When set, the body is `generatedLength` bytes made chunk by chunk on
  /// the fly (`body` is ignored), so that a very large reply never has to be
  /// held in memory. Called with each chunk's offset in the body.
  std::function<void(std::size_t offset, char* chunk, std::size_t size)> generateBody = nullptr;
  std::size_t generatedLength = 0;
};

class FakeSpeechServer {
 public:
  /// Listens on 127.0.0.1:0 and writes <dataHome>/Kestrune/speech-server.json
  /// with the port and `token`, creating the folders.
  explicit FakeSpeechServer(std::string dataHome, std::string token = "test-token");
  /// Stops accepting, wakes every waiting connection (also neverAnswer ones),
  /// shuts the sockets down and joins every thread. Never hangs on a client.
  ~FakeSpeechServer();
  FakeSpeechServer(const FakeSpeechServer&) = delete;
  FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

  int port() const { return port_; }
  /// The token the server accepts (as last set on this thread with setToken).
  const std::string& token() const { return token_; }
  std::string discoveryPath() const;
  /// A request to this server at `path`, carrying its token.
  HTTPRequest authorizedRequest(const std::string& method, const std::string& path,
                                std::chrono::milliseconds timeout) const;
  /// Rewrites the discovery file (e.g. after changing the token).
  void writeDiscovery(int port, const std::string& token);
  /// Requests with another bearer token get 401 {"error":"unauthorized"} from
  /// now on. The discovery file is not touched.
  void setToken(const std::string& token);

  /// The reply for the next request to `method path`; queued replies are used
  /// in order, then the default reply for that route, then 404. A request with
  /// a wrong token gets 401 before any of these and consumes nothing.
  void enqueue(const std::string& method, const std::string& path, ScriptedReply reply);
  void setDefault(const std::string& method, const std::string& path, ScriptedReply reply);
  /// Computes a reply from the request (used instead of queued/default ones).
  /// Runs on the connection's thread, outside the server's lock.
  void setHandler(const std::string& method, const std::string& path,
                  std::function<ScriptedReply(const ReceivedRequest&)> handler);

  /// Every request read completely so far, in arrival order (also those that
  /// got 401).
  std::vector<ReceivedRequest> received() const;
  /// Waits until at least `count` requests were received.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Connections accepted so far, whether or not a request was read from them.
  std::size_t acceptedConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string token_;
  std::string dataHome_;
};

/// A loopback port on which nothing listens (bound once, then released), for
/// "connection refused" cases.
int unusedLoopbackPort();

}  // namespace kestrune::test
