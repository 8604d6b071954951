#pragma once

#include "server/HttpServer.hpp"
#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kestrune::app {

/// The Local speech server: HTTP/JSON on 127.0.0.1, every request checked
/// for "Authorization: Bearer <token>" before anything else is read.
///
///   POST /v1/speak         interrupt, play; reply when playback ends {"completed": bool}
///   POST /v1/read          interrupt, play; reply at once {}
///   POST /v1/queue         append; {"position": n}
///   POST /v1/stop          stop and forget the queue; {}
///   POST /v1/audio/speech  the utterance as a WAV file (audio/wav)
///   GET  /v1/profiles      {"profiles": [{"name", "voice"?, "speed"?, "lastUsed"}]}
///   GET  /v1/voices        {"voices": [{"id", "name", "provider", "language"}], "default": id}
///
/// Failures are {"error": "..."}: 401 token, 403 a Host other than the
/// loopback, 400 body, 404 path, 405 method, 413 a body over bodyBytes, 500
/// no audio device or a failed synthesis, 503 while closing or with
/// maximumRenders audio files under way. HttpServer bounds what any client
/// costs; see there.
///
/// A speak whose client leaves stops waiting but not the speech (a client
/// that means to stop sends /v1/stop). An audio file is made sentence by
/// sentence between what plays, spooled to an unnamed file in the scratch
/// folder, and sent with its length once whole; a client that leaves stops
/// it at once.
class LocalServer {
 public:
  /// Shows and reads a /v1/read text in a Reader window: true when it does,
  /// false when there is none (the text is then spoken as a speak is), or
  /// why it cannot be read. Called on a handler thread.
  using ReaderOpener = std::function<Outcome<bool>(const Utterance& utterance)>;

  /// Admits 500,000 characters of up to 8 bytes each as JSON: every text the
  /// helper sends of single code points (4 bytes, or 6 for a control
  /// character escaped as \u001f), flags and emoji with a skin tone; only a
  /// text made mostly of longer clusters (a family emoji, stacked marks) is
  /// refused, which no bound could avoid, as a cluster has no length limit.
  static constexpr std::size_t bodyBytes = 4u << 20;
  /// Audio files being made at once, each holding a handler thread and a
  /// temporary file of up to 4 GiB; so most of the handler threads stay free
  /// for speech and stops.
  static constexpr std::size_t maximumRenders = 4;

  /// `scratchFolder` takes the audio files while they are made (the app's
  /// private folder: the audio is as private as the text).
  LocalServer(SpeechService& speech, ProfileStore& profiles, std::string token, std::string scratchFolder,
              ReaderOpener openReader = {});
  /// Stops serving if it still does.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  /// Binds an ephemeral port on 127.0.0.1 and serves on threads of its own.
  /// Returns the port, listening already. Once per server.
  Outcome<int> start();
  /// From now on speech requests get 503; what already plays is left to the caller to stop.
  void beginClosing() { closing_ = true; }
  /// Takes no new request, gives those in progress `grace` to be answered,
  /// then closes every connection and waits for the handlers. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds::zero());

 private:
  std::vector<HttpRoute> routes();
  std::optional<HttpResponse> authorize(const RequestHead& head) const;
  bool authorized(std::string_view header) const;
  std::optional<Utterance> utterance(const HttpRequest& request, ResponseWriter& writer, bool acceptsFormat);

  void speak(const HttpRequest& request, ResponseWriter& writer);
  void read(const HttpRequest& request, ResponseWriter& writer);
  void queue(const HttpRequest& request, ResponseWriter& writer);
  void stopSpeech(ResponseWriter& writer);
  void audioSpeech(const HttpRequest& request, ResponseWriter& writer);
  void listProfiles(ResponseWriter& writer);
  void listVoices(ResponseWriter& writer);

  SpeechService& speech_;
  ProfileStore& profiles_;
  const std::string expectedAuthorization_;  ///< "Bearer <token>"; never logged
  const std::string scratchFolder_;
  const ReaderOpener openReader_;
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> renders_{0};  ///< audio files being made
  HttpServer server_;                    ///< last: its handlers use the members above
};

}  // namespace kestrune::app
