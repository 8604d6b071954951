#include "ServerMode.hpp"

#include "AppFiles.hpp"
#include "Discovery.hpp"
#include "LocalServer.hpp"
#include "Profiles.hpp"
#include "SpeechService.hpp"
#include "Synthesizer.hpp"

#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace kestrune::app {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "Kestrune: %s\n", line.c_str()); }

/// 32 hex digits from the kernel's random source, fresh for every start.
std::optional<std::string> freshToken() {
  // The 16 random bytes become 32 hex digits, two per byte with the high nibble first, so the byte
  // 0xA7 gives "a7".
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may fill fewer bytes than asked or be interrupted. The loop retries on EINTR and
    // continues until all 16 bytes are filled; any other error gives no token.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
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

  std::string failure;
  auto synthesizer = Synthesizer::make(&failure);
  if (!synthesizer) {
    say(failure);
    return 1;
  }
  const auto token = freshToken();
  if (!token) {
    say("could not make an access token");
    return 1;
  }
  const std::string folder = appDataFolder();
  if (auto reason = makePrivateFolder(folder)) {
    say(*reason);
    return 1;
  }
  ProfileStore profiles(folder + "/profiles.json");
  if (profiles.setAside()) say("the voice profiles could not be read; the file was moved to " + *profiles.setAside());

  SpeechService speech(std::move(synthesizer));
  LocalServer server(speech, profiles, *token);
  const auto port = server.start();
  if (!port) {
    say("could not listen on 127.0.0.1");
    return 1;
  }
  auto discovery = DiscoveryFile::publish(folder, *port, *token, &failure);
  if (!discovery) {
    say("could not write the discovery file: " + failure);
    // The server is already listening at this point, so it is stopped before the early return.
    server.stop();
    return 1;
  }
  say("Local speech server on 127.0.0.1:" + std::to_string(*port) + " (" + discovery->path() + ")");

  int received = 0;
  // sigwait returns nonzero only on error, so the loop retries until one of the blocked stop
  // signals is actually taken.
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // Clients stop finding us first, then speech ends, then the requests drain.
  discovery.reset();
  server.beginClosing();
  speech.shutdown();
  server.stop();
  say("stopped");
  return 0;
}

}  // namespace kestrune::app
