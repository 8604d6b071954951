#include "server/ServerMode.hpp"

#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "server/Discovery.hpp"
#include "server/LocalServer.hpp"
#include "server/PrivateFiles.hpp"
#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"
#include "speech/Synthesizer.hpp"

#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace kestrune::app {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "Kestrune: %s\n", line.c_str()); }

/// 32 hex digits from the kernel's random source, fresh for every start.
Outcome<std::string> freshToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = retryOnInterrupt([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n < 0) return Failure{"could not make an access token"};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 0xF];
  }
  return token;
}

}  // namespace

int runServer(const std::vector<std::string_view>& arguments) {
  if (!arguments.empty()) {
    say("unknown option " + std::string(arguments.front()) +
        "; run without options to serve speech, or with --render-audiobook <book> <output>");
    return 2;
  }
  // The signals end the server through sigwait below; every thread started
  // from here on inherits the mask. A client that hangs up must not kill us.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto synthesizer = Synthesizer::make();
  if (!synthesizer) {
    say(synthesizer.reason());
    return 1;
  }
  const auto token = freshToken();
  if (!token) {
    say(token.reason());
    return 1;
  }
  const std::string folder = wire::appDataFolder();
  if (auto made = createPrivateFolder(folder); !made) {
    say(made.reason());
    return 1;
  }
  ProfileStore profiles(folder + "/profiles.json");
  if (profiles.setAside()) say("the voice profiles could not be read; the file was moved to " + *profiles.setAside());

  SpeechService speech(std::move(*synthesizer));
  LocalServer server(speech, profiles, *token, folder);
  const auto port = server.start();
  if (!port) {
    say("could not listen on 127.0.0.1: " + port.reason());
    return 1;
  }
  auto discovery = DiscoveryFile::publish(folder, wire::Connection{*port, *token});
  if (!discovery) {
    say("could not write the discovery file: " + discovery.reason());
    server.stop();
    return 1;
  }
  say("Local speech server on 127.0.0.1:" + std::to_string(*port) + " (" + (*discovery)->path() + ")");

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // Clients stop finding us first, then speech ends (a waiting speak is
  // answered as interrupted), then the requests drain.
  discovery->reset();
  server.beginClosing();
  speech.shutdown();
  server.stop(std::chrono::seconds(2));
  say("stopped");
  return 0;
}

}  // namespace kestrune::app
