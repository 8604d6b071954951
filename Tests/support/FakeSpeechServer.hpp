// A scriptable stand-in for the app's Local speech server on 127.0.0.1, with
// an ephemeral port, a discovery file and a record of what it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
};

class FakeSpeechServer {
 public:
  /// Listens on 127.0.0.1:0 and writes <dataHome>/Kestrune/speech-server.json
  /// with the port and `token`.
  FakeSpeechServer(std::string dataHome, std::string token = "test-token");
  ~FakeSpeechServer();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string discoveryPath() const;
  /// Rewrites the discovery file (e.g. after changing the token).
  void writeDiscovery(int port, const std::string& token);
  /// Requests with another bearer token get 401 from now on.
  void setToken(const std::string& token);

  /// The reply for the next request to `method path`; queued replies are used
  /// in order, then the default reply for that route, then 404.
  void enqueue(const std::string& method, const std::string& path, ScriptedReply reply);
  void setDefault(const std::string& method, const std::string& path, ScriptedReply reply);
  /// Computes a reply from the request (used instead of queued/default ones).
  void setHandler(const std::string& method, const std::string& path,
                  std::function<ScriptedReply(const ReceivedRequest&)> handler);

  std::vector<ReceivedRequest> received() const;
  /// Waits until at least `count` requests were received.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  // implementation detail of the helper that writes it
  struct Impl;
  Impl* impl_;
  int port_ = 0;
  std::string token_;
  std::string dataHome_;
};

}  // namespace kestrune::test
