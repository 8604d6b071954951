// ReaderSession: a text read aloud in the Reader window, sentence by
// sentence, with the window told which sentence plays.
#pragma once

#include "Outcome.hpp"
#include "speech/SpeechService.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {

/// The Reader's text and where its reading stands. It sends the window
/// program the text with its sentences' spans, then the sentence that
/// plays and the reading's state as they change; the window's buttons
/// come back as the calls below. Thread-safe: every member takes mutex_;
/// nothing is called back under it except `send`, which must not wait.
class ReaderSession {
 public:
  using Sender = std::function<void(const nlohmann::json& message)>;

  ReaderSession(SpeechService& speech, Sender send);
  /// Stops following the reading (the speech itself is the caller's to
  /// stop); once it returns, the speech service's news of the reading is
  /// dropped, never delivered to a session that is gone.
  ~ReaderSession();
  ReaderSession(const ReaderSession&) = delete;
  ReaderSession& operator=(const ReaderSession&) = delete;

  /// Shows `utterance`'s text and reads it from its first sentence,
  /// interrupting what plays. Fails when no audio device is available.
  Outcome<> open(const Utterance& utterance);
  /// Reads from sentence `index` on (past the end: stops).
  void readFrom(std::size_t index);
  void pause(bool paused);
  /// From the sentence that plays on, at `speed` (clamped to the bounds).
  void setSpeed(double speed);
  /// Stops reading; the text stays.
  void stop();

 private:
  enum class State { Stopped, Playing, Paused };
  /// What the speech service's progress callbacks hold instead of the session,
  /// which may die while a reading of its goes on.
  struct Link {
    std::mutex mutex;
    ReaderSession* session = nullptr;  ///< guarded by mutex; null once the session is gone
  };

  void readFromLocked(std::size_t index);
  void progressed(std::uint64_t generation, std::size_t first, const ReadPosition& position);
  void readingEnded(std::uint64_t generation, const PlaybackEnd& end);
  void sendStateLocked();
  void sendPositionLocked();
  /// Starts reading the pieces from `index` on; false without a device.
  bool startLocked(std::size_t index);
  /// The follower: waits for each reading's end and tells the window.
  void follow(std::stop_token stop);

  SpeechService& speech_;
  const Sender send_;
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();

  mutable std::mutex mutex_;
  std::shared_ptr<const SpokenText> text_;  ///< guarded by mutex_; the text and its pieces, the sentences shown
  std::vector<std::size_t> starts_;         ///< guarded by mutex_; each piece's first code point in the text
  std::string voice_;                   ///< guarded by mutex_
  double speed_ = 1.0;                  ///< guarded by mutex_
  State state_ = State::Stopped;        ///< guarded by mutex_
  std::size_t current_ = 0;             ///< guarded by mutex_; the sentence playing or last played
  std::optional<std::pair<std::size_t, std::size_t>> word_;  ///< guarded by mutex_; in the text, when told
  bool hasCurrent_ = false;             ///< guarded by mutex_
  /// Guarded by mutex_; counts readings, so that news of an earlier one is ignored.
  std::uint64_t generation_ = 0;

  /// Guarded by mutex_: the latest reading's end, until the follower takes it.
  std::shared_ptr<Completion<PlaybackEnd>> unfollowed_;
  std::uint64_t unfollowedGeneration_ = 0;  ///< guarded by mutex_
  std::condition_variable_any readingStarted_;
  /// Last: it uses the members above. A newer reading interrupts the one it
  /// waits for, so it always moves on to the newest.
  std::jthread follower_;
};

/// The spans of `text`'s pieces in Unicode code points, as the Reader counts: [[begin, end], ...].
nlohmann::json codePointSpans(const SpokenText& text);

}  // namespace kestrune::app
