/*
 * Switches the Local speech server on and off. on() takes the private folder, the instance lock
 * and a fresh random token, then starts a listening LocalServer and publishes a discovery file; it
 * stores them in members only after every step succeeds. close() withdraws the file and lets the
 * server start refusing. off() then stops the server and gives the lock back last.
 */
#include "server/ServerSwitch.hpp"

#include "KestruneCommon/PosixIO.hpp"
#include "server/PrivateFiles.hpp"

#include <sys/random.h>

namespace kestrune::app {
namespace {

/// 32 hex digits from the kernel's random source.
Outcome<std::string> freshToken() {
  // getrandom may return fewer bytes than asked, so the loop keeps filling from offset `got` until
  // all 16 are in. A negative result that survives the interrupt retry fails the token.
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = retryOnInterrupt([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n < 0) return Failure{"could not make an access token"};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two lower-case hex digits, high nibble first: byte 0xA5 gives "a5", so 16
  // bytes give 32 characters.
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 0xF];
  }
  return token;
}

}  // namespace

ServerSwitch::ServerSwitch(SpeechService& speech, ProfileStore& profiles, std::string folder,
                           LocalServer::ReaderOpener openReader)
    : speech_(speech), profiles_(profiles), folder_(std::move(folder)), openReader_(std::move(openReader)) {}

ServerSwitch::~ServerSwitch() { off(std::chrono::milliseconds::zero()); }

Outcome<int> ServerSwitch::on() {
  // When already on, the running server's port is returned and no new token is made.
  if (server_) return port_;
  if (auto made = createPrivateFolder(folder_); !made) return made.error();
  auto lock = InstanceLock::acquire(folder_);
  if (!lock) return lock.error();
  const auto token = freshToken();
  if (!token) return token.error();
  auto server = std::make_unique<LocalServer>(speech_, profiles_, *token, folder_, openReader_);
  const auto port = server->start();
  if (!port) return Failure{"could not listen on 127.0.0.1: " + port.reason()};
  auto discovery = DiscoveryFile::publish(folder_, wire::Connection{*port, *token});
  if (!discovery) return Failure{"could not write the discovery file: " + discovery.reason()};
  // Nothing is stored before this point, so any earlier failure drops the lock and server held
  // only in locals and leaves the switch off.
  lock_.emplace(std::move(*lock));
  server_ = std::move(server);
  discovery_ = std::move(*discovery);
  port_ = *port;
  return port_;
}

void ServerSwitch::close() {
  discovery_.reset();
  if (server_) server_->beginClosing();
}

void ServerSwitch::off(std::chrono::milliseconds grace) {
  close();
  // stop() runs only when on, so off() on a switch that is already off just resets empty members.
  if (server_) server_->stop(grace);
  server_.reset();
  lock_.reset();  // last: until now no other server may publish
  port_ = 0;
}

}  // namespace kestrune::app
