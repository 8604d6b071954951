#pragma once

#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kestrune::app {

/// The Local speech server: HTTP/JSON on 127.0.0.1, every request checked
/// for "Authorization: Bearer <token>".
///
///   POST /v1/speak         interrupt, play; reply when playback ends {"completed": bool}
///   POST /v1/read          interrupt, play; reply at once {}
///   POST /v1/queue         append; {"position": n}
///   POST /v1/stop          stop and forget the queue; {}
///   POST /v1/audio/speech  the utterance as a WAV file (audio/wav)
///   GET  /v1/profiles      {"profiles": [{"name", "voice"?, "speed"?, "lastUsed"}]}
///   GET  /v1/voices        {"voices": [{"id", "name", "provider", "language"}], "default": id}
///
/// Failures are {"error": "..."}: 401 token, 400 body, 404 path, 405 method,
/// 500 no audio device or a failed synthesis, 503 while closing.
class LocalServer {
 public:
  LocalServer(SpeechService& speech, ProfileStore& profiles, std::string token);
  /// Stops serving if it still does.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  /// Binds an ephemeral port on 127.0.0.1 and serves on a thread of its own.
  /// Returns the port, or nothing when it cannot bind.
  std::optional<int> start();
  /// From now on speech requests get 503; what already plays is left to the caller to stop.
  void beginClosing() { closing_ = true; }
  /// Stops listening, waits for the requests in progress and the server thread.
  void stop();

 private:
  void installRoutes();
  bool authorized(const std::string& header) const;

  SpeechService& speech_;
  ProfileStore& profiles_;
  const std::string expectedAuthorization_;  ///< "Bearer <token>"; never logged
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> loopEnded_{false};  ///< set by thread_ when httplib's loop returns
};

}  // namespace kestrune::app
