#pragma once

#include "audio/Player.hpp"
#include "speech/Completion.hpp"
#include "speech/Synthesizer.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {

/// What to say and how; the voice is one of the synthesizer's.
struct Utterance {
  std::string text;
  std::string voice;
  double speed = 1.0;
};

/// How one played utterance ended: true when played to the end, false when
/// interrupted (stop, a new speak, shutdown), or the reason it failed.
using PlaybackEnd = Outcome<bool>;

/// How one utterance played into its own sink: true when every sentence
/// went to the sink, false when it was stopped (the sink refused more, or
/// the stop was requested), or the reason synthesis failed.
using RenderResult = Outcome<bool>;

/// Where a read stands: the piece that plays (counted from the read's
/// first) and, where the voice tells, the word, as code points [first,
/// second) of that piece's source text.
struct ReadPosition {
  std::size_t sentence = 0;
  std::optional<std::pair<std::size_t, std::size_t>> word;
  bool operator==(const ReadPosition&) const = default;
};
/// Told, on the speech worker's thread and with no lock held, each new
/// position of a read as its first sample reaches the device. It must not
/// wait long, nor call back into the service.
using ReadProgress = std::function<void(const ReadPosition& position)>;

/// Why a speak or a queue found no device.
inline const std::string noAudioDevice = "No audio output device is available.";

/// Speech for the Local speech server. One worker thread owns the synthesizer
/// (its engines are not thread-safe, and espeak-ng keeps global state, so a
/// second synthesizer in the process is no option) and makes audio sentence
/// by sentence: for the utterances that play, in order, a few seconds ahead
/// of the device; between those, for renders that go to a file, one
/// sentence of each render in turn, so that neither a speak nor a short
/// render waits behind a long render. A stop or a new speak clears the
/// device's buffer at once and the worker drops the sentence it is on.
///
/// Thread-safe; every public member may be called from any thread.
class SpeechService {
 public:
  using PlayerOpener = std::function<Outcome<std::unique_ptr<Player>>(std::function<void()> onProgress)>;

  /// `openPlayer` is tried on the first play request and again on later ones
  /// while no device could be opened.
  SpeechService(std::unique_ptr<Synthesizer> synthesizer, PlayerOpener openPlayer = &Player::open);
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  const Synthesizer& synthesizer() const { return *synthesizer_; }

  /// Interrupts what plays or waits and plays `utterance`; the completion
  /// tells how it ended. Fails with noAudioDevice when no audio device is
  /// available.
  Outcome<std::shared_ptr<Completion<PlaybackEnd>>> speak(Utterance utterance);
  /// Appends `utterance` to what plays; its position counts what plays or
  /// waits, itself included (1 when nothing else does). Fails with
  /// noAudioDevice without a device.
  Outcome<std::size_t> enqueue(Utterance utterance);
  /// Like speak, for a text prepared already (a Reader's, which shows
  /// where each piece is), from its piece `first` on: `progress` is told as
  /// each piece and word starts playing, the piece counted from `first`.
  Outcome<std::shared_ptr<Completion<PlaybackEnd>>> read(std::shared_ptr<const SpokenText> text, std::size_t first,
                                                         std::string voice, double speed, ReadProgress progress);
  /// Stops at once and forgets what waits.
  void stop();
  /// Holds playback where it is (true) or lets it go on (false); what plays
  /// keeps its place, and synthesis stops once it is a few seconds ahead.
  /// Stop, speak and read let go of a hold.
  void hold(bool held);

  /// What is heard now and what waits, for a window to show.
  struct Activity {
    std::optional<std::string> now;  ///< the sentence playing, or nothing when silent
    std::size_t waiting = 0;         ///< utterances queued behind it
    bool operator==(const Activity&) const = default;
  };
  Activity activity() const;

  /// The voice of requests that name none: the synthesizer's own default
  /// until set to another of its voices.
  std::string defaultVoice() const;
  /// Fails, changing nothing, for a voice the synthesizer does not have.
  Outcome<> setDefaultVoice(const std::string& voice);
  /// Synthesizes `utterance` into `sink` without playing it and returns when
  /// the worker is done with it (the sink is never called after that). The
  /// sink runs on the worker's thread, between the sentences of what plays,
  /// so it must not wait long: a file write, not a client. It stops the
  /// render by returning false; a stop requested on `stop` does the same
  /// within one piece of audio.
  RenderResult render(Utterance utterance, AudioSink sink, std::stop_token stop = {});
  /// Ends every utterance as interrupted, fails pending renders, joins the
  /// worker and closes the device. Later speaks end at once as interrupted;
  /// later queues and renders fail. Idempotent.
  void shutdown();

 private:
  struct PlayJob;
  struct RenderJob;

  /// `text` with the front end's pieces of it for `voice`.
  std::shared_ptr<const SpokenText> prepared(std::string text, const std::string& voice) const;
  bool ensurePlayerLocked();
  Outcome<std::shared_ptr<Completion<PlaybackEnd>>> startLocked(std::shared_ptr<PlayJob> job);
  /// The latest position of the front utterance that has started playing since the previous call.
  std::optional<std::pair<ReadProgress, ReadPosition>> progressLocked();
  void interruptLocked();
  void run();
  /// Picks and does one sentence of work; called with `lock` held, releases it while synthesizing.
  bool workOnce(std::unique_lock<std::mutex>& lock);
  /// One piece of the render at the front of renders_, which then goes to the back.
  void renderSentence(std::unique_lock<std::mutex>& lock);
  void wake();

  std::unique_ptr<Synthesizer> synthesizer_;  ///< used by the worker only
  PlayerOpener openPlayer_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Player> player_;                ///< guarded by mutex_ for (re)assignment
  std::deque<std::shared_ptr<PlayJob>> playing_;  ///< guarded by mutex_; front plays
  std::deque<std::shared_ptr<RenderJob>> renders_;  ///< guarded by mutex_; the front is worked on next
  std::shared_ptr<RenderJob> rendering_;            ///< guarded by mutex_; its sentence is being made
  bool quit_ = false;                              ///< guarded by mutex_
  bool held_ = false;                              ///< guarded by mutex_
  std::string defaultVoice_;                       ///< guarded by mutex_
  std::thread worker_;
};

}  // namespace kestrune::app
