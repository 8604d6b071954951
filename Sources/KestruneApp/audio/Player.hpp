#pragma once

#include <SDL2/SDL.h>

#include "Outcome.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kestrune::app {

/// The audio output: SDL2's default device at `speechSampleRate`, mono
/// 16-bit. Samples written here wait in our own buffer, which SDL's audio
/// thread drains through a callback; `clear` drops what has not reached the
/// device, so playback stops within one device period (about 46 ms).
///
/// Positions count samples since the device opened: `written` grows with
/// every accepted write, `played` with every sample handed to the device (a
/// clear counts the dropped samples as played). A write is tied to an epoch;
/// `clear` starts a new one, so audio made for the cleared epoch that arrives
/// afterwards is refused instead of played.
class Player {
 public:
  /// Opens the device (initialising SDL's audio with its signal handlers off).
  /// `onProgress` runs on SDL's audio thread after each device period, with
  /// no lock of the player held. Fails with SDL's reason when no device opens.
  static Outcome<std::unique_ptr<Player>> open(std::function<void()> onProgress);

  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  /// The current epoch, to pass to write().
  std::uint64_t epoch() const;
  /// Appends samples unless `epoch` is stale; returns whether they were taken.
  /// Resumes a paused device. write and setPaused are called from one thread
  /// only (the synthesis worker).
  bool write(std::span<const std::int16_t> samples, std::uint64_t epoch);
  /// Drops every sample not yet handed to the device and starts a new epoch.
  void clear();
  /// Pauses or resumes the device; an idle device costs no wake-ups. Never
  /// call it holding a lock that onProgress takes: SDL holds its device lock
  /// around the callback.
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  /// While held, the device plays silence and nothing written moves on, so
  /// that releasing it resumes where it held. Takes no lock.
  void setHeld(bool held) { held_ = held; }

  std::uint64_t written() const;
  std::uint64_t played() const;

 private:
  Player() = default;
  static void fill(void* self, Uint8* stream, int length);

  SDL_AudioDeviceID device_ = 0;
  std::function<void()> onProgress_;
  std::atomic<bool> paused_{true};
  std::atomic<bool> held_{false};

  mutable std::mutex mutex_;
  std::deque<std::int16_t> pending_;  ///< guarded by mutex_
  std::uint64_t written_ = 0;         ///< guarded by mutex_
  std::uint64_t played_ = 0;          ///< guarded by mutex_
  std::uint64_t epoch_ = 0;           ///< guarded by mutex_
};

}  // namespace kestrune::app
