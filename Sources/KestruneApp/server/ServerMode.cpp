#include "server/ServerMode.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "server/PrivateFiles.hpp"
#include "server/Profiles.hpp"
#include "server/ServerSwitch.hpp"
#include "speech/SpeechService.hpp"
#include "speech/Synthesizer.hpp"

#include <csignal>
#include <cstdio>
#include <string>

namespace kestrune::app {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "Kestrune: %s\n", line.c_str()); }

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

  const std::string folder = wire::appDataFolder();
  if (auto made = createPrivateFolder(folder); !made) {
    say(made.reason());
    return 1;
  }
  auto synthesizer = Synthesizer::make();
  if (!synthesizer) {
    say(synthesizer.reason());
    return 1;
  }
  ProfileStore profiles(folder + "/profiles.json");
  if (profiles.setAside()) say("the voice profiles could not be read; the file was moved to " + *profiles.setAside());

  SpeechService speech(std::move(*synthesizer));
  ServerSwitch server(speech, profiles, folder);
  const auto port = server.on();
  if (!port) {
    say(port.reason());
    return 1;
  }
  say("Local speech server on 127.0.0.1:" + std::to_string(*port) + " (" + server.discoveryPath() + ")");

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // Clients stop finding us first, then speech ends (a waiting speak is
  // answered as interrupted), then the requests drain.
  server.close();
  speech.shutdown();
  server.off();
  say("stopped");
  return 0;
}

}  // namespace kestrune::app
