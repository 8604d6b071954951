// DesktopSession: the speech server's side of its windows: the Reader, the
// main window and Settings, all shown by the window program.
#pragma once

#include "Outcome.hpp"
#include "desktop/ReaderSession.hpp"
#include "desktop/ShowRequest.hpp"
#include "desktop/WindowsProcess.hpp"
#include "server/Profiles.hpp"
#include "speech/SpeechService.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::app {

class ServerSwitch;

/// Whether a desktop session is there to show windows on.
bool displayAvailable();

/// Starts the window program when there is a display and answers what its
/// windows ask: reading controls, stopping speech, and the settings (the
/// Local speech server switch, the default voice, the voice profiles).
/// Without windows every member is harmless and /v1/read stays a speak.
/// Thread-safe.
class DesktopSession {
 public:
  /// `folder` is the app's private folder, where the default voice is kept.
  DesktopSession(SpeechService& speech, ProfileStore& profiles, std::string folder);
  /// stop()
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  /// Starts the windows when a display is set, with the main window shown
  /// when `showMain`. From now until stop() the windows' Settings drive
  /// `server`, which nothing else may drive meanwhile. Says once on stderr
  /// why there are no windows, when there is a display but none can open.
  void start(ServerSwitch& server, bool showMain);
  /// Ends the windows and waits for them; speech goes on without them.
  void stop();

  /// For a /v1/read: true when the Reader shows and reads `utterance`; false
  /// without windows (the caller then just speaks it); fails without an
  /// audio device.
  Outcome<bool> openReader(const Utterance& utterance);
  /// Brings up the main window for a start from the menu: raised with the
  /// request's token when the windows run, else new windows started on the
  /// request's display (the server started headless, or its windows ended).
  /// Called from one thread, the one that calls start() and stop().
  void showMain(const ShowRequest& request);

 private:
  /// Starts the window program with `environment` (nothing: the server's own).
  void startWindows(std::optional<std::vector<std::string>> environment, bool showMain);
  void handle(const nlohmann::json& message);
  void handleSettings(const std::string& name, const nlohmann::json& value);
  void ended(int waitStatus);
  void send(const nlohmann::json& message);
  nlohmann::json settings() const;
  /// Sends the settings; unless `always`, only when they differ from those last sent.
  void sendSettings(bool always);
  /// Tells the windows what plays, the renders and settings changed by
  /// clients (a profile made by a request, the server switched), twice a
  /// second while they change.
  void watchActivity(std::stop_token stop);

  SpeechService& speech_;
  ProfileStore& profiles_;
  const std::string folder_;
  ServerSwitch* server_ = nullptr;  ///< set by start, before the windows run; used under switchMutex_
  /// Taken around every use of *server_, which is not thread-safe: the
  /// windows' messages switch it, the watcher reads whether it is on.
  mutable std::mutex switchMutex_;

  mutable std::mutex mutex_;
  std::unique_ptr<WindowsProcess> windows_;  ///< guarded by mutex_ for (re)assignment
  nlohmann::json settingsSent_;              ///< guarded by mutex_
  /// Made by start, before the windows run; guarded by mutex_ for (re)assignment:
  /// a request may be opening the Reader while stop() ends it.
  std::shared_ptr<ReaderSession> reader_;
  /// Counts window programs started, so that the watcher tells new ones everything.
  std::atomic<std::uint64_t> windowsStarted_ = 0;
  std::condition_variable_any stopping_;
  std::jthread activityWatcher_;
};

}  // namespace kestrune::app
