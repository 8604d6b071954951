#include "audio/Player.hpp"

#include "audio/Samples.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::app {

Outcome<std::unique_ptr<Player>> Player::open(std::function<void()> onProgress) {
  // SDL must not take over SIGINT/SIGTERM: the server waits for them itself.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return Failure{SDL_GetError()};
  std::unique_ptr<Player> player(new Player());
  player->onProgress_ = std::move(onProgress);
  SDL_AudioSpec want{};
  want.freq = speechSampleRate;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 1024;  // about 46 ms: the delay of a stop
  want.callback = &Player::fill;
  want.userdata = player.get();
  SDL_AudioSpec have{};
  player->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (player->device_ == 0) {
    Failure failure{SDL_GetError()};
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return failure;
  }
  return player;
}

Player::~Player() {
  SDL_CloseAudioDevice(device_);  // waits for the audio thread
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  // The last user also frees what SDL keeps beyond its subsystems (hints, its
  // own bookkeeping); the next open sets the hint again.
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

void Player::fill(void* self, Uint8* stream, int length) {
  auto* player = static_cast<Player*>(self);
  auto* out = reinterpret_cast<std::int16_t*>(stream);
  const std::size_t wanted = static_cast<std::size_t>(length) / sizeof(std::int16_t);
  std::size_t taken = 0;
  if (!player->held_) {
    std::lock_guard lock(player->mutex_);
    taken = std::min(wanted, player->pending_.size());
    std::copy_n(player->pending_.begin(), taken, out);
    player->pending_.erase(player->pending_.begin(), player->pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    player->played_ += taken;
  }
  std::fill(out + taken, out + wanted, std::int16_t{0});
  if (player->onProgress_) player->onProgress_();
}

std::uint64_t Player::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool Player::write(std::span<const std::int16_t> samples, std::uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return false;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    written_ += samples.size();
  }
  setPaused(false);
  return true;
}

void Player::clear() {
  std::lock_guard lock(mutex_);
  played_ += pending_.size();
  pending_.clear();
  ++epoch_;
}

void Player::setPaused(bool paused) {
  // Never under mutex_: SDL takes the device lock, which the callback holds while it waits for mutex_.
  if (paused_.exchange(paused) != paused) SDL_PauseAudioDevice(device_, paused ? 1 : 0);
}

std::uint64_t Player::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::uint64_t Player::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

}  // namespace kestrune::app

// Leak-checking builds only: SDL keeps a few small allocations of its device
// detection for the life of the process, with no call that frees them. Read by
// LeakSanitizer at start-up in every program that plays audio; unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }
