/*
 * Connects the speech service to a separate window program. start makes the ReaderSession, whose
 * outgoing messages go through send, and launches the window program when a display exists.
 * Messages from the windows arrive at handle, which passes reading controls to the Reader and
 * everything else to handleSettings. A watcher thread polls speech activity, renders under way and
 * settings every 500 ms and sends only what changed. mutex_ guards windows_, reader_ and
 * settingsSent_, and switchMutex_ guards the server switch; anything taken out from under mutex_
 * is destroyed after the lock is released, because its threads may be waiting for that lock.
 */
#include "desktop/DesktopSession.hpp"

#include "KestruneCommon/DesktopContract.hpp"
#include "render/RenderStatus.hpp"
#include "server/Preferences.hpp"
#include "server/ServerSwitch.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

// Read by showMain to copy the server's own environment as the base for new windows.
extern char** environ;

namespace kestrune::app {
namespace {

using nlohmann::json;

void say(const std::string& line) { std::fprintf(stderr, "Kestrune: %s\n", line.c_str()); }

const char* const voiceSample = "This is how this voice sounds.";

/// A profile as the Settings page sends it; nothing when it is malformed.
std::optional<Profile> profileFrom(const json& entry) {
  // Only the name is required; a voice or speed of the wrong JSON type is ignored rather than
  // failing the whole profile.
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find(desktop::nameMember);
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  Profile profile;
  profile.name = name->get<std::string>();
  if (const auto voice = entry.find(desktop::voiceMember); voice != entry.end() && voice->is_string()) {
    profile.voice = voice->get<std::string>();
  }
  if (const auto speed = entry.find(desktop::speedMember); speed != entry.end() && speed->is_number()) {
    profile.speed = speed->get<double>();
  }
  return profile;
}

}  // namespace

bool displayAvailable() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as absent; either a Wayland or an X11 display is
    // enough.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

DesktopSession::DesktopSession(SpeechService& speech, ProfileStore& profiles, std::string folder)
    : speech_(speech), profiles_(profiles), folder_(std::move(folder)) {}

DesktopSession::~DesktopSession() { stop(); }

void DesktopSession::start(ServerSwitch& server, bool showMain) {
  server_ = &server;
  {
    std::lock_guard lock(mutex_);
    // The Reader's messages reach the windows through send, so they are dropped while no windows
    // exist.
    reader_ = std::make_shared<ReaderSession>(speech_, [this](const json& message) { send(message); });
  }
  // Without a display the windows wait for a start from the menu (showMain).
  if (displayAvailable()) startWindows(std::nullopt, showMain);
}

// On any failure windows_ is left as it was and the reason goes to stderr only.
void DesktopSession::startWindows(std::optional<std::vector<std::string>> environment, bool showMain) {
  const auto program = findWindowProgram();
  if (!program) {
    say("the window program is not installed beside Kestrune; speech goes on without windows");
    return;
  }
  std::vector<std::string> arguments;
  if (showMain) arguments.emplace_back("--show-main");
  auto windows = WindowsProcess::start(
      *program, arguments, std::move(environment), [this](const json& message) { handle(message); },
      [this](int status) { ended(status); });
  if (!windows) {
    say(windows.reason() + "; speech goes on without windows");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    windows_ = std::move(*windows);
  }
  // Incremented after windows_ is set, so the watcher's next round resets what it has shown and
  // tells the new windows everything.
  ++windowsStarted_;
  sendSettings(true);
  // The watcher is started once; windows started later by showMain reuse it.
  if (!activityWatcher_.joinable())
    activityWatcher_ = std::jthread([this](std::stop_token stop) { watchActivity(stop); });
}

void DesktopSession::stop() {
  // The watcher stops first, so no polling round runs while the windows and the Reader are being
  // ended.
  activityWatcher_ = {};  // asks it to stop and joins it
  std::unique_ptr<WindowsProcess> windows;
  std::shared_ptr<ReaderSession> reader;
  {
    std::lock_guard lock(mutex_);
    windows = std::move(windows_);
    reader = std::move(reader_);
  }
  // Outside mutex_: the windows' reading thread, and the Reader's, may be waiting for it.
  windows.reset();
  reader.reset();
}

Outcome<bool> DesktopSession::openReader(const Utterance& utterance) {
  std::shared_ptr<ReaderSession> reader;
  {
    std::lock_guard lock(mutex_);
    // With no running windows the caller falls back to plain speech; a null reader_ means stop()
    // has already run.
    if (!windows_ || !windows_->running()) return false;
    reader = reader_;
  }
  if (!reader) return false;
  if (auto opened = reader->open(utterance); !opened) return opened.error();
  return true;
}

void DesktopSession::showMain(const ShowRequest& request) {
  std::unique_ptr<WindowsProcess> gone;
  {
    std::lock_guard lock(mutex_);
    if (windows_ && windows_->running()) {
      json show = json::object();
      if (const auto token = request.token()) show[desktop::tokenMember] = *token;
      windows_->send({{desktop::showMessage, std::move(show)}});
      return;
    }
    // Ended windows are taken out here so that their destruction happens after the lock is
    // released.
    gone = std::move(windows_);
  }
  gone.reset();  // outside mutex_, as in stop()
  if (!request.hasDisplay()) {
    say("the main window was asked for without a display to show it on");
    return;
  }
  // Started headless, or the windows ended: new ones, on the asker's display.
  std::vector<std::string> base;
  for (char** entry = environ; *entry != nullptr; ++entry) base.emplace_back(*entry);
  // The copy of the server's environment is adapted by environmentFor to the request before the
  // program starts.
  startWindows(environmentFor(base, request), true);
}

void DesktopSession::send(const json& message) {
  std::lock_guard lock(mutex_);
  if (windows_) windows_->send(message);
}

void DesktopSession::ended(int status) {
  // Quit from the windows is a clean end; a window program without a display,
  // or with another one holding the application's name, has said why itself.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == desktop::noDisplayStatus ||
                            WEXITSTATUS(status) == desktop::anotherWindowsStatus))
    return;
  const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "status " + std::to_string(WEXITSTATUS(status));
  say("the windows closed unexpectedly (" + how + "); speech goes on without them");
}

void DesktopSession::handle(const json& message) {
  std::shared_ptr<ReaderSession> reader;
  {
    std::lock_guard lock(mutex_);
    // The reader is copied under the lock and used outside it, so long Reader calls never hold
    // mutex_.
    reader = reader_;
  }
  if (!reader) return;  // stopping
  // Each member of the message is acted on in turn, so one message can carry several commands.
  for (const auto& [name, value] : message.items()) {
    // Only a non-negative integer is accepted as a position; anything else falls through to
    // handleSettings, which ignores it.
    if (name == desktop::readFromMessage && value.is_number_unsigned()) {
      reader->readFrom(value.get<std::size_t>());
    } else if (name == desktop::pauseMessage && value.is_boolean()) {
      reader->pause(value.get<bool>());
    } else if (name == desktop::speedMessage && value.is_number()) {
      reader->setSpeed(value.get<double>());
    } else if (name == desktop::stopMessage || name == desktop::readerClosedMessage) {
      reader->stop();
    } else if (name == desktop::stopSpeechMessage) {
      speech_.stop();
    } else {
      handleSettings(name, value);
    }
  }
}

void DesktopSession::handleSettings(const std::string& name, const json& value) {
  std::optional<std::string> problem;
  if (name == desktop::setServerMessage && value.is_boolean()) {
    // Held across the switch because the watcher reads isOn on its own thread.
    std::lock_guard lock(switchMutex_);
    if (value.get<bool>()) {
      if (auto on = server_->on(); !on) problem = "The Local speech server could not start: " + on.reason();
    } else {
      server_->off();
    }
  } else if (name == desktop::setDefaultVoiceMessage && value.is_string()) {
    const auto voice = value.get<std::string>();
    if (auto set = speech_.setDefaultVoice(voice); !set) {
      problem = set.reason();
    } else if (auto saved = saveDefaultVoice(folder_, voice); !saved) {
      problem = "The default voice could not be saved: " + saved.reason();
    }
  } else if (name == desktop::testVoiceMessage && value.is_string()) {
    const auto voice = value.get<std::string>();
    if (speech_.synthesizer().find(voice) == nullptr) {
      problem = "Unknown voice: " + voice;
    } else if (auto spoken = speech_.speak(Utterance{voiceSample, voice, 1.0}); !spoken) {
      problem = spoken.reason();
    }
    // A successful test changes no setting, so neither a notice nor fresh settings are sent.
    if (!problem) return;  // nothing in the settings changed
  } else if (name == desktop::setProfilesMessage && value.is_array()) {
    std::vector<Profile> profiles;
    for (const auto& entry : value) {
      auto profile = profileFrom(entry);
      if (!profile) continue;
      // A profile that names an unknown voice is kept but loses the voice; entries that are not
      // valid profiles are skipped.
      if (profile->voice && speech_.synthesizer().find(*profile->voice) == nullptr) profile->voice.reset();
      profiles.push_back(std::move(*profile));
    }
    if (auto replaced = profiles_.replaceAll(std::move(profiles), std::chrono::system_clock::now()); !replaced) {
      problem = replaced.reason();
    }
  } else {
    return;  // not ours: a newer window program's, or malformed
  }
  if (problem) send({{desktop::noticeMessage, *problem}});
  // Always: a change the windows made and the server refused must be undone there.
  sendSettings(true);
}

void DesktopSession::sendSettings(bool always) {
  // Built before mutex_ is taken, so mutex_ is never held while settings() takes switchMutex_.
  json now = settings();
  std::lock_guard lock(mutex_);
  // A forced send still records what was sent, so the watcher's next comparison starts from it.
  if (!always && now == settingsSent_) return;
  settingsSent_ = now;
  if (windows_) windows_->send({{desktop::settingsMessage, std::move(now)}});
}

json DesktopSession::settings() const {
  json voices = json::array();
  for (const Voice& v : speech_.synthesizer().voices()) {
    voices.push_back({{desktop::idMember, v.id}, {desktop::nameMember, v.name}});
  }
  json profiles = json::array();
  for (const Profile& p : profiles_.all()) {
    json entry = {{desktop::nameMember, p.name}};
    if (p.voice) entry[desktop::voiceMember] = *p.voice;
    if (p.speed) entry[desktop::speedMember] = *p.speed;
    profiles.push_back(std::move(entry));
  }
  bool on = false;
  {
    std::lock_guard lock(switchMutex_);
    on = server_ != nullptr && server_->isOn();
  }
  return {{desktop::serverMember, on},
          {desktop::voicesMember, std::move(voices)},
          {desktop::defaultVoiceMember, speech_.defaultVoice()},
          {desktop::profilesMember, std::move(profiles)}};
}

void DesktopSession::watchActivity(std::stop_token stop) {
  std::optional<SpeechService::Activity> shown;
  std::optional<std::vector<RenderUnderWay>> rendersShown;
  std::uint64_t windowsShown = 0;
  // The local mutex exists only because condition_variable_any needs a lock to wait on; nothing
  // else shares it.
  std::mutex waitMutex;
  std::unique_lock lock(waitMutex);
  while (!stop.stop_requested()) {
    // A change in this count means a new window program, which has seen none of the state sent so
    // far.
    if (const std::uint64_t started = windowsStarted_; started != windowsShown) {
      // New windows know nothing yet.
      windowsShown = started;
      shown.reset();
      rendersShown.reset();
    }
    const auto now = speech_.activity();
    if (now != shown) {
      shown = now;
      // "now" is null when nothing is speaking; "queued" carries the count of utterances waiting.
      send({{desktop::speechMessage,
             {{desktop::nowMember, now.now ? json(*now.now) : json(nullptr)}, {desktop::queuedMember, now.waiting}}}});
    }
    // Renders are read from the folder on every round and compared as a whole list.
    auto renders = rendersUnderWay(folder_);
    if (renders != rendersShown) {
      json list = json::array();
      for (const RenderUnderWay& r : renders) {
        list.push_back({{desktop::bookMember, r.book}, {desktop::outputMember, r.output}, {desktop::progressMember, r.progress}});
      }
      send({{desktop::rendersMessage, std::move(list)}});
      rendersShown = std::move(renders);
    }
    sendSettings(false);
    // The predicate is always false, so the wait ends only after 500 ms or when stop is requested.
    stopping_.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
  }
}

}  // namespace kestrune::app
