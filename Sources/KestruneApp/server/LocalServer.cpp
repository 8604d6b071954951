/*
 * Serves the speech API over HttpServer. routes maps each wire path to a member handler. authorize
 * refuses heads that lack the expected bearer token or that name a Host other than loopback. The
 * POST handlers decode the body through readSpeechRequest and then call SpeechService. stop sets
 * closing_ before it stops the server, so speaking handlers that run during a grace answer 503.
 * audioSpeech renders into a WavSpool file, under a cap on how many renders run at once, and
 * streams the file back once it is finished.
 */
#include "server/LocalServer.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "audio/WavSpool.hpp"
#include "server/SpeechRequest.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace kestrune::app {
namespace {

using nlohmann::json;

void reply(ResponseWriter& writer, int status, const json& body) {
  // dump(-1) gives compact JSON, and the replace handler substitutes U+FFFD for invalid UTF-8
  // instead of throwing.
  writer.send(HttpResponse::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace)));
}

HttpResponse failure(int status, const std::string& message) {
  return HttpResponse::json(status, json{{wire::errorMember, message}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void fail(ResponseWriter& writer, int status, const std::string& message) { writer.send(failure(status, message)); }

const std::string closing = "Kestrune is shutting down.";

/// Whether a Host field names the loopback ("127.0.0.1" or "localhost",
/// with any port), as every local client's does; a page whose name was
/// rebound to 127.0.0.1 sends its own name. No field (HTTP/1.0) passes.
bool addressedToLoopback(const RequestHead& head) {
  const auto host = head.header("Host");
  if (!host) return true;
  std::string_view name = *host;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  // Only "localhost" is matched without case: "LOCALHOST:80" passes, but "127.0.0.1." does not.
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

/// Sends a finished spool as the reply, piece by piece as the client reads.
void sendSpool(const WavSpool& spool, ResponseWriter& writer) {
  // The Content-Length is fixed up front from the spool's size; when start fails, nothing else is
  // written.
  if (!writer.start(200, "audio/wav", {}, spool.size())) return;
  // Reads go in 64 KiB pieces, so a 200 KiB spool takes four reads: three of 64 KiB and one of 8
  // KiB.
  std::vector<char> piece(64 * 1024);
  for (std::uint64_t offset = 0; offset < spool.size();) {
    const auto got = spool.read(offset, piece);
    // Ending short closes the connection, so the client sees the file cut.
    if (!got || *got == 0) return;
    if (!writer.write(std::string_view(piece.data(), *got))) return;
    offset += *got;
  }
  writer.end();
}

}  // namespace

LocalServer::LocalServer(SpeechService& speech, ProfileStore& profiles, std::string token, std::string scratchFolder,
                         ReaderOpener openReader)
    : speech_(speech), profiles_(profiles), expectedAuthorization_("Bearer " + token),
      scratchFolder_(std::move(scratchFolder)), openReader_(std::move(openReader)),
      server_(routes(), [this](const RequestHead& head) { return authorize(head); },
              HttpLimits{.bodyBytes = bodyBytes}) {}

LocalServer::~LocalServer() { stop(); }

Outcome<int> LocalServer::start() { return server_.start(); }

void LocalServer::stop(std::chrono::milliseconds grace) {
  // The flag is set before the server stops, so a speaking handler that starts during the grace
  // answers 503 instead of starting speech.
  closing_ = true;
  server_.stop(grace);
}

std::vector<HttpRoute> LocalServer::routes() {
  // with turns a member-function pointer into an HttpHandler bound to this object.
  const auto with = [this](void (LocalServer::*handler)(const HttpRequest&, ResponseWriter&)) {
    return [this, handler](const HttpRequest& request, ResponseWriter& writer) { (this->*handler)(request, writer); };
  };
  return {
      {"POST", std::string(wire::speakPath), with(&LocalServer::speak)},
      {"POST", std::string(wire::stopPath), [this](const HttpRequest&, ResponseWriter& w) { stopSpeech(w); }},
      {"POST", std::string(wire::readPath), with(&LocalServer::read)},
      {"POST", std::string(wire::queuePath), with(&LocalServer::queue)},
      {"POST", std::string(wire::audioSpeechPath), with(&LocalServer::audioSpeech)},
      {"GET", std::string(wire::profilesPath), [this](const HttpRequest&, ResponseWriter& w) { listProfiles(w); }},
      {"GET", std::string(wire::voicesPath), [this](const HttpRequest&, ResponseWriter& w) { listVoices(w); }},
  };
}

std::optional<HttpResponse> LocalServer::authorize(const RequestHead& head) const {
  // An absent header compares as "", which never matches, because the expected value always starts
  // with "Bearer ".
  if (!authorized(head.header("Authorization").value_or(""))) return failure(401, "Missing or wrong access token.");
  if (!addressedToLoopback(head)) return failure(403, "Requests must be addressed to 127.0.0.1.");
  return std::nullopt;
}

bool LocalServer::authorized(std::string_view header) const {
  // Constant time in the header's content, so that timing tells nothing of the token.
  const std::string& want = expectedAuthorization_;
  // A length mismatch sets the result to unequal up front. The loop still runs over the full
  // expected length, reading 0 where the header is shorter, so the work done does not depend on
  // where the bytes first differ.
  unsigned difference = header.size() == want.size() ? 0u : 1u;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const unsigned char got = i < header.size() ? static_cast<unsigned char>(header[i]) : 0u;
    difference |= got ^ static_cast<unsigned char>(want[i]);
  }
  return difference == 0;
}

std::optional<Utterance> LocalServer::utterance(const HttpRequest& request, ResponseWriter& writer,
                                                bool acceptsFormat) {
  // Only audioSpeech passes acceptsFormat as true.
  auto read = readSpeechRequest(request.body, speech_.synthesizer(), speech_.defaultVoice(), profiles_,
                                std::chrono::system_clock::now(), acceptsFormat);
  if (!read) {
    fail(writer, 400, read.reason());
    return std::nullopt;
  }
  return std::move(*read);
}

void LocalServer::speak(const HttpRequest& request, ResponseWriter& writer) {
  if (closing_) return fail(writer, 503, closing);
  auto u = utterance(request, writer, false);
  if (!u) return;
  auto ended = speech_.speak(std::move(*u));
  if (!ended) return fail(writer, 500, ended.reason());
  // A client that leaves stops the wait only: one that means to stop the
  // speech says so with /v1/stop.
  const auto end = (*ended)->wait(writer.stopToken());
  if (!end) return;
  if (!*end) return fail(writer, 500, end->reason());
  reply(writer, 200, {{wire::completedMember, **end}});
}

void LocalServer::read(const HttpRequest& request, ResponseWriter& writer) {
  if (closing_) return fail(writer, 503, closing);
  auto u = utterance(request, writer, false);
  if (!u) return;
  // openReader_ may be empty. When it returns true the request is shown in the reader and
  // answered, and nothing is spoken; when it returns false, the request falls through to speaking.
  if (openReader_) {
    const auto shown = openReader_(*u);
    if (!shown) return fail(writer, 500, shown.reason());
    if (*shown) return reply(writer, 200, json::object());
  }
  // Unlike speak, this answers as soon as speech has started, without waiting for it to end.
  if (auto started = speech_.speak(std::move(*u)); !started) return fail(writer, 500, started.reason());
  reply(writer, 200, json::object());
}

void LocalServer::queue(const HttpRequest& request, ResponseWriter& writer) {
  if (closing_) return fail(writer, 503, closing);
  auto u = utterance(request, writer, false);
  if (!u) return;
  const auto position = speech_.enqueue(std::move(*u));
  if (!position) return fail(writer, 500, position.reason());
  reply(writer, 200, {{wire::positionMember, *position}});
}

void LocalServer::stopSpeech(ResponseWriter& writer) {
  speech_.stop();
  reply(writer, 200, json::object());
}

void LocalServer::audioSpeech(const HttpRequest& request, ResponseWriter& writer) {
  if (closing_) return fail(writer, 503, closing);
  auto u = utterance(request, writer, true);
  if (!u) return;
  // fetch_add returns the count before this call: with maximumRenders at 2, the third concurrent
  // caller sees 2, takes its increment back and gets 503.
  if (renders_.fetch_add(1) >= maximumRenders) {
    renders_.fetch_sub(1);
    return fail(writer, 503, "Kestrune is making " + std::to_string(maximumRenders) +
                                 " audio files already; try again when one is done.");
  }
  // The slot is given back on every return after this point, and also when a later call throws.
  struct Release {
    std::atomic<std::size_t>& count;
    ~Release() { count.fetch_sub(1); }
  } release{renders_};

  auto spool = WavSpool::open(scratchFolder_, Synthesizer::sampleRate);
  if (!spool) return fail(writer, 500, spool.reason());
  const RenderResult rendered = speech_.render(
      std::move(*u), [&](std::span<const std::int16_t> samples) { return spool->append(samples); },
      writer.stopToken());
  // Connection is checked before the render's result, so that a render stopped because the client
  // left is not answered as a 500.
  if (!writer.connected()) return;  // the client left, and the render stopped with it
  if (!rendered) return fail(writer, 500, rendered.reason());
  // A render the spool refused (too long, disk full) fails here with the spool's reason.
  if (auto finished = spool->finish(); !finished) return fail(writer, 500, finished.reason());
  sendSpool(*spool, writer);
}

void LocalServer::listProfiles(ResponseWriter& writer) {
  json list = json::array();
  for (const Profile& p : profiles_.all()) {
    // voice and speed are set only when the profile has them.
    json entry = {{"name", p.name}, {"lastUsed", iso8601(p.lastUsed)}};
    if (p.voice) entry["voice"] = *p.voice;
    if (p.speed) entry["speed"] = *p.speed;
    list.push_back(std::move(entry));
  }
  reply(writer, 200, {{wire::profilesMember, std::move(list)}});
}

void LocalServer::listVoices(ResponseWriter& writer) {
  const Synthesizer& synthesizer = speech_.synthesizer();
  json list = json::array();
  for (const Voice& v : synthesizer.voices()) {
    list.push_back({{"id", v.id}, {"name", v.name}, {"provider", v.provider}, {"language", v.language}});
  }
  reply(writer, 200, {{wire::voicesMember, std::move(list)}, {wire::defaultVoiceMember, speech_.defaultVoice()}});
}

}  // namespace kestrune::app
