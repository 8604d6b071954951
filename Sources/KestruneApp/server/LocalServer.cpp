#include "server/LocalServer.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "server/SpeechRequest.hpp"
#include "audio/Wav.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace kestrune::app {
namespace {

using nlohmann::json;

struct Route {
  std::string_view path;
  std::string_view method;
};

constexpr std::array routes = {
    Route{wire::speakPath, "POST"}, Route{wire::stopPath, "POST"},        Route{wire::readPath, "POST"},
    Route{wire::queuePath, "POST"}, Route{wire::audioSpeechPath, "POST"}, Route{wire::profilesPath, "GET"},
    Route{wire::voicesPath, "GET"},
};

/// Large enough for a whole book read aloud; a bound on what one request may hold in memory.
constexpr std::size_t maximumBody = 64u << 20;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, {{wire::errorMember, message}});
}

const std::string closing = "Kestrune is shutting down.";

}  // namespace

LocalServer::LocalServer(SpeechService& speech, ProfileStore& profiles, std::string token)
    : speech_(speech), profiles_(profiles), expectedAuthorization_("Bearer " + token),
      server_(std::make_unique<httplib::Server>()) {
  installRoutes();
}

LocalServer::~LocalServer() { stop(); }

bool LocalServer::authorized(const std::string& header) const {
  // Constant time in the header's content, so that timing tells nothing of the token.
  const std::string& want = expectedAuthorization_;
  unsigned difference = header.size() == want.size() ? 0u : 1u;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const unsigned char got = i < header.size() ? static_cast<unsigned char>(header[i]) : 0u;
    difference |= got ^ static_cast<unsigned char>(want[i]);
  }
  return difference == 0;
}

std::optional<int> LocalServer::start() {
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::nullopt;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loopEnded_ = true;
  });
  // httplib's stop() does nothing until its loop runs, and it offers no
  // signal for that; the loop starts at once, so this wait is short.
  while (!server_->is_running() && !loopEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void LocalServer::stop() {
  closing_ = true;
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void LocalServer::installRoutes() {
  httplib::Server& s = *server_;
  s.set_payload_max_length(maximumBody);

  // Authorisation, then unknown paths and methods, before any body is read.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) {
      fail(res, 401, "Missing or wrong access token.");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    for (const Route& route : routes) {
      if (req.path != route.path) continue;
      if (req.method == route.method) return httplib::Server::HandlerResponse::Unhandled;
      fail(res, 405, req.method + " is not allowed on " + req.path + "; use " + std::string(route.method) + ".");
      res.set_header("Allow", std::string(route.method));
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    fail(res, 404, "No such path: " + req.path);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  auto utterance = [this](const httplib::Request& req, httplib::Response& res,
                          bool acceptsFormat) -> std::optional<Utterance> {
    auto read = readSpeechRequest(req.body, speech_.synthesizer(), profiles_, std::chrono::system_clock::now(),
                                  acceptsFormat);
    if (!read) {
      fail(res, 400, read.reason());
      return std::nullopt;
    }
    return std::move(*read);
  };

  s.Post(std::string(wire::speakPath), [this, utterance](const httplib::Request& req, httplib::Response& res) {
    if (closing_) return fail(res, 503, closing);
    auto u = utterance(req, res, false);
    if (!u) return;
    auto ended = speech_.speak(std::move(*u));
    if (!ended) return fail(res, 500, ended.reason());
    const PlaybackEnd end = ended->get();
    if (!end) return fail(res, 500, end.reason());
    reply(res, 200, {{wire::completedMember, *end}});
  });

  s.Post(std::string(wire::readPath), [this, utterance](const httplib::Request& req, httplib::Response& res) {
    if (closing_) return fail(res, 503, closing);
    auto u = utterance(req, res, false);
    if (!u) return;
    if (auto started = speech_.speak(std::move(*u)); !started) return fail(res, 500, started.reason());
    reply(res, 200, json::object());
  });

  s.Post(std::string(wire::queuePath), [this, utterance](const httplib::Request& req, httplib::Response& res) {
    if (closing_) return fail(res, 503, closing);
    auto u = utterance(req, res, false);
    if (!u) return;
    const auto position = speech_.enqueue(std::move(*u));
    if (!position) return fail(res, 500, position.reason());
    reply(res, 200, {{wire::positionMember, *position}});
  });

  s.Post(std::string(wire::stopPath), [this](const httplib::Request&, httplib::Response& res) {
    speech_.stop();
    reply(res, 200, json::object());
  });

  s.Post(std::string(wire::audioSpeechPath), [this, utterance](const httplib::Request& req, httplib::Response& res) {
    if (closing_) return fail(res, 503, closing);
    auto u = utterance(req, res, true);
    if (!u) return;
    const RenderResult rendered = speech_.render(std::move(*u));
    if (!rendered) return fail(res, 500, rendered.reason());
    res.status = 200;
    res.set_content(wavFile(*rendered, Synthesizer::sampleRate), "audio/wav");
  });

  s.Get(std::string(wire::profilesPath), [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const Profile& p : profiles_.all()) {
      json entry = {{"name", p.name}, {"lastUsed", iso8601(p.lastUsed)}};
      if (p.voice) entry["voice"] = *p.voice;
      if (p.speed) entry["speed"] = *p.speed;
      list.push_back(std::move(entry));
    }
    reply(res, 200, {{wire::profilesMember, std::move(list)}});
  });

  s.Get(std::string(wire::voicesPath), [this](const httplib::Request&, httplib::Response& res) {
    const Synthesizer& synthesizer = speech_.synthesizer();
    json list = json::array();
    for (const Voice& v : synthesizer.voices()) {
      list.push_back({{"id", v.id}, {"name", v.name}, {"provider", v.provider}, {"language", v.language}});
    }
    reply(res, 200, {{wire::voicesMember, std::move(list)}, {wire::defaultVoiceMember, synthesizer.defaultVoice()}});
  });
}

}  // namespace kestrune::app
