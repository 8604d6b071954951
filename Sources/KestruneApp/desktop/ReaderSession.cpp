/*
 * Turns a text into spoken pieces and reports them to the Reader window as code-point spans, then
 * follows the reading. Each reading started by startLocked gets a new generation. Its progress
 * callback goes through the shared Link, and its end goes through the follower thread. progressed
 * and readingEnded drop news whose generation is not the latest. Every state change under mutex_
 * ends in sendPositionLocked and/or sendStateLocked, which report the sentence, the word and the
 * state.
 */
#include "desktop/ReaderSession.hpp"

#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/DesktopContract.hpp"
#include "speech/Synthesizer.hpp"

#include <algorithm>

namespace kestrune::app {

using nlohmann::json;

// Pieces hold byte offsets into text.source, so code points are counted incrementally from the
// previous offset. For "héllo world" with pieces [0,6) and [7,12), the spans are [[0,5],[6,11]].
json codePointSpans(const SpokenText& text) {
  json spans = json::array();
  const std::string_view source = text.source;
  std::size_t byte = 0;
  std::size_t point = 0;
  const auto advanceTo = [&](std::size_t target) {
    // Counting restarts from the text's start here, so an out-of-order offset still gets a correct
    // count.
    if (target < byte) {  // never: pieces are in order
      byte = point = 0;
    }
    point += codePointCount(source.substr(byte, target - byte));
    byte = target;
  };
  for (const SpeechPiece& piece : text.pieces) {
    advanceTo(piece.sourceBegin);
    const std::size_t begin = point;
    advanceTo(piece.sourceEnd);
    spans.push_back(json::array({begin, point}));
  }
  return spans;
}

ReaderSession::ReaderSession(SpeechService& speech, Sender send)
    : speech_(speech), send_(std::move(send)), follower_([this](std::stop_token stop) { follow(stop); }) {
  // The link is set only after construction, before any reading exists that could call back
  // through it.
  link_->session = this;
}

ReaderSession::~ReaderSession() {
  {
    // Waits for a callback under way; later ones find no session.
    std::lock_guard lock(link_->mutex);
    // Clearing this under link_->mutex makes any later progress callback a no-op.
    link_->session = nullptr;
  }
  // Stopping wakes both of follow's waits: the condition variable and the completion.
  follower_.request_stop();
  follower_.join();
}

Outcome<> ReaderSession::open(const Utterance& utterance) {
  // The sentences shown are the pieces spoken.
  auto text = std::make_shared<SpokenText>();
  text->source = utterance.text;
  text->pieces = speech_.synthesizer().prepare(utterance.text, utterance.voice);
  // Spans are built before mutex_ is taken. starts_ keeps each piece's first code point, so word
  // offsets can be made absolute.
  json spans = codePointSpans(*text);
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  starts_.clear();
  for (const json& span : spans) starts_.push_back(span[0].get<std::size_t>());
  voice_ = utterance.voice;
  speed_ = std::clamp(utterance.speed, Synthesizer::minimumSpeed, Synthesizer::maximumSpeed);
  // Stopped is set first, so startLocked does not keep a previous Paused state and the new text
  // starts playing.
  state_ = State::Stopped;
  hasCurrent_ = false;
  // The text goes out before startLocked sends a position that refers to its sentences.
  send_({{desktop::readerMessage, {{desktop::textMember, utterance.text}, {desktop::sentencesMember, std::move(spans)}}}});
  // Here a false result can only come from speech_.read, because index 0 past the end stops and
  // returns true.
  if (!startLocked(0)) return Failure{noAudioDevice};
  return Ok{};
}

void ReaderSession::readFrom(std::size_t index) {
  std::lock_guard lock(mutex_);
  startLocked(index);
}

void ReaderSession::pause(bool paused) {
  std::lock_guard lock(mutex_);
  if (paused && state_ == State::Playing) {
    speech_.hold(true);
    state_ = State::Paused;
  } else if (!paused && state_ == State::Paused) {
    speech_.hold(false);
    state_ = State::Playing;
  } else if (!paused && state_ == State::Stopped && text_ != nullptr && !text_->pieces.empty()) {
    // Resume after a stop: from the sentence it stopped at.
    startLocked(hasCurrent_ ? current_ : 0);
    return;
  }
  // The state is resent even when nothing changed, for example pause(true) while stopped.
  sendStateLocked();
}

void ReaderSession::setSpeed(double speed) {
  std::lock_guard lock(mutex_);
  speed_ = std::clamp(speed, Synthesizer::minimumSpeed, Synthesizer::maximumSpeed);
  if (state_ != State::Stopped && hasCurrent_) {
    // The current sentence restarts at the new speed. A paused session stays paused there.
    startLocked(current_);
  } else {
    // When stopped, the speed is only stored for the next start and reported.
    sendStateLocked();
  }
}

void ReaderSession::stop() {
  std::lock_guard lock(mutex_);
  // Bumping the generation makes news from the running reading stale, which is why stop reports
  // the position and state itself. hasCurrent_ stays set so that pause(false) resumes at current_.
  ++generation_;
  if (state_ != State::Stopped) speech_.stop();
  state_ = State::Stopped;
  sendPositionLocked();
  sendStateLocked();
}

bool ReaderSession::startLocked(std::size_t index) {
  // The generation goes up even on the past-end path, so any earlier reading's news is dropped.
  ++generation_;
  const std::uint64_t generation = generation_;
  if (text_ == nullptr || index >= text_->pieces.size()) {
    if (state_ != State::Stopped) speech_.stop();
    state_ = State::Stopped;
    hasCurrent_ = false;
    sendPositionLocked();
    sendStateLocked();
    return true;
  }
  // The callback holds the Link, never this. index is captured because positions count sentences
  // from the start of this reading.
  auto started = speech_.read(text_, index, voice_, speed_, [link = link_, generation, index](const ReadPosition& p) {
    std::lock_guard lock(link->mutex);
    if (link->session != nullptr) link->session->progressed(generation, index, p);
  });
  if (!started) {
    state_ = State::Stopped;
    sendStateLocked();
    return false;
  }
  // A paused Reader stays paused where the user moved it to.
  if (state_ == State::Paused) {
    speech_.hold(true);
  } else {
    state_ = State::Playing;
  }
  current_ = index;
  word_.reset();
  hasCurrent_ = true;
  sendPositionLocked();
  sendStateLocked();
  // This replaces any completion the follower has not yet taken. Only the newest reading's end is
  // followed.
  unfollowed_ = *started;
  unfollowedGeneration_ = generation;
  readingStarted_.notify_all();
  return true;
}

void ReaderSession::progressed(std::uint64_t generation, std::size_t first, const ReadPosition& position) {
  std::lock_guard lock(mutex_);
  // The sentence index is relative to the reading's start: a reading started at 4 that reports
  // sentence 2 is at 6.
  const std::size_t index = first + position.sentence;
  if (generation != generation_ || text_ == nullptr || index >= text_->pieces.size()) return;
  current_ = index;
  word_.reset();
  // Word offsets within the piece become offsets in the whole text. With starts_[6] = 120 and a
  // word {3,8}, the result is [123,128].
  if (position.word) word_ = std::make_pair(starts_[index] + position.word->first, starts_[index] + position.word->second);
  hasCurrent_ = true;
  sendPositionLocked();
}

void ReaderSession::readingEnded(std::uint64_t generation, const PlaybackEnd& end) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // a newer reading took over
  // To the end, or interrupted by other speech: either way the Reader is
  // no longer read; a failure is the same to the window.
  (void)end;
  state_ = State::Stopped;
  // When end tests true and holds true, the sentence is forgotten, so a later resume starts at
  // sentence 0. Otherwise it resumes at current_.
  if (end && *end) hasCurrent_ = false;
  sendPositionLocked();
  sendStateLocked();
}

void ReaderSession::follow(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Completion<PlaybackEnd>> ended;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      readingStarted_.wait(lock, stop, [this] { return unfollowed_ != nullptr; });
      if (stop.stop_requested()) return;
      ended = std::exchange(unfollowed_, nullptr);
      generation = unfollowedGeneration_;
    }
    // The wait happens outside mutex_ so the window's calls are not blocked. readingEnded checks
    // the generation again because a newer reading may have started meanwhile.
    const auto end = ended->wait(stop);
    if (!end) return;
    readingEnded(generation, *end);
  }
}

void ReaderSession::sendStateLocked() {
  const char* state = state_ == State::Playing  ? desktop::playingState
                      : state_ == State::Paused ? desktop::pausedState
                                                : desktop::stoppedState;
  send_({{desktop::readingMessage, {{desktop::stateMember, state}, {desktop::speedMember, speed_}}}});
}

void ReaderSession::sendPositionLocked() {
  const bool showing = state_ != State::Stopped && hasCurrent_;
  // -1 means no sentence: the session is stopped or has no current sentence.
  json sentence = showing ? json(current_) : json(-1);
  // The word is sent as null when there is none or when no sentence is shown.
  json word = showing && word_ ? json::array({word_->first, word_->second}) : json(nullptr);
  send_({{desktop::positionMessage, {{desktop::sentenceMember, std::move(sentence)}, {desktop::wordMember, std::move(word)}}}});
}

}  // namespace kestrune::app
