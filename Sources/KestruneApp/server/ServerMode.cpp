#include "server/ServerMode.hpp"

#include "KestruneCommon/WireContract.hpp"
#include "desktop/DesktopSession.hpp"
#include "desktop/ShowRequest.hpp"
#include "server/InstanceLock.hpp"
#include "server/Preferences.hpp"
#include "server/PrivateFiles.hpp"
#include "server/Profiles.hpp"
#include "server/ServerSwitch.hpp"
#include "speech/SpeechService.hpp"
#include "speech/Synthesizer.hpp"

#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <cstdio>
#include <string>

namespace kestrune::app {
namespace {

/// Sent by a second start with --window to the running server.
constexpr int showMainSignal = SIGUSR1;

void say(const std::string& line) { std::fprintf(stderr, "Kestrune: %s\n", line.c_str()); }

}  // namespace

int runServer(const std::vector<std::string_view>& arguments) {
  // --window: the desktop entry's start, which shows the main window.
  const bool showMain = arguments.size() == 1 && arguments.front() == "--window";
  if (!arguments.empty() && !showMain) {
    say("unknown option " + std::string(arguments.front()) +
        "; run without options to serve speech, with --window to show the main window as well, or with "
        "--render-audiobook <book> <output>");
    return 2;
  }
  // The signals end the server through sigwait below; every thread started
  // from here on inherits the mask. A client that hangs up must not kill us.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, showMainSignal);  // not a stop: shows the main window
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
  if (const auto voice = savedDefaultVoice(folder)) {
    if (!speech.setDefaultVoice(*voice)) say("the saved default voice " + *voice + " is gone; using " + speech.defaultVoice());
  }
  // Declared before the server, whose /v1/read handlers call it until the server is off.
  DesktopSession desktop(speech, profiles, folder);
  ServerSwitch server(speech, profiles, folder, [&desktop](const Utterance& u) { return desktop.openReader(u); });
  const auto port = server.on();
  if (!port) {
    // A second start from the desktop asks the running server to show its
    // window instead, on this start's display.
    if (const auto running = InstanceLock::holder(folder); showMain && running && *running > 1) {
      if (auto written = writeShowRequest(folder, showRequestFromEnvironment()); !written) {
        say("Kestrune already runs (process " + std::to_string(*running) +
            "), but its main window cannot be asked for: " + written.reason());
        return 1;
      }
      if (::kill(*running, showMainSignal) == 0) {
        say("Kestrune already runs (process " + std::to_string(*running) + "); it shows its main window");
        return 0;
      }
    }
    say(port.reason());
    return 1;
  }
  say("Local speech server on 127.0.0.1:" + std::to_string(*port) + " (" + server.discoveryPath() + ")");
  // After the server is ready: windows never delay speech.
  desktop.start(server, showMain);

  int received = 0;
  for (;;) {
    if (sigwait(&stopSignals, &received) != 0) continue;
    if (received != showMainSignal) break;
    // A signal without a request (sent by hand) shows the window where the server is.
    desktop.showMain(takeShowRequest(folder).value_or(showRequestFromEnvironment()));
  }
  // The windows go first: they drive the server switch, which is ours again
  // after this. Then clients stop finding us, then speech ends (a waiting
  // speak is answered as interrupted), then the requests drain.
  desktop.stop();
  server.close();
  speech.shutdown();
  server.off();
  say("stopped");
  return 0;
}

}  // namespace kestrune::app
