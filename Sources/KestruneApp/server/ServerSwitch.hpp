// ServerSwitch: the Local speech server as the app switches it on and off,
// at start and end of the server mode or at run time from a settings page.
#pragma once

#include "server/Discovery.hpp"
#include "server/InstanceLock.hpp"
#include "server/LocalServer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::app {

/// Holds, while on, the account's instance lock, a LocalServer with a token
/// of its own and the discovery file that names them, taken in that order
/// and given back in the reverse one: whenever the file can be found, its
/// server holds the lock and answers, and no other server can be started
/// to overwrite the file or remove it. Not thread-safe: one owner drives it.
class ServerSwitch {
 public:
  /// `folder` is the app's private data folder (discovery file, lock, audio being made).
  /// `openReader` shows /v1/read texts in a Reader window (see LocalServer).
  ServerSwitch(SpeechService& speech, ProfileStore& profiles, std::string folder,
               LocalServer::ReaderOpener openReader = {});
  /// off()
  ~ServerSwitch();
  ServerSwitch(const ServerSwitch&) = delete;
  ServerSwitch& operator=(const ServerSwitch&) = delete;

  /// Switches on, with a fresh token each time; returns the port (that of
  /// the running server when on already). Fails, leaving everything off,
  /// when another server holds the account, or when the folder, the
  /// listener or the discovery file cannot be had.
  Outcome<int> on();
  /// The first half of off(): clients stop finding the server and its speech
  /// requests get 503, while those in progress go on. Idempotent.
  void close();
  /// close(), then the requests in progress get `grace` to be answered,
  /// every connection closes and the lock is given back. Idempotent.
  void off(std::chrono::milliseconds grace = std::chrono::seconds(2));

  bool isOn() const { return server_ != nullptr; }
  /// While on: where the discovery file is.
  std::string discoveryPath() const { return DiscoveryFile::pathIn(folder_); }

 private:
  SpeechService& speech_;
  ProfileStore& profiles_;
  const std::string folder_;
  const LocalServer::ReaderOpener openReader_;
  std::optional<InstanceLock> lock_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<DiscoveryFile> discovery_;
  int port_ = 0;
};

}  // namespace kestrune::app
