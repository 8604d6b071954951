#include "speech/SpeechService.hpp"

#include "KestruneCommon/Utf8.hpp"

#include <algorithm>

namespace kestrune::app {
namespace {

/// How far synthesis runs ahead of the device, in samples (3 s): enough to
/// bridge a slow sentence, little enough that a long text costs no memory.
constexpr std::uint64_t aheadLimit = 3 * Synthesizer::sampleRate;

const std::string shuttingDown = "The speech server is shutting down.";

}  // namespace

struct SpeechService::PlayJob {
  Utterance utterance;  ///< its voice and speed; the text is `text`'s
  std::shared_ptr<const SpokenText> text;
  std::size_t first = 0;                 ///< the piece it starts at
  std::size_t next = 0;                  ///< the next piece to synthesize
  std::optional<std::uint64_t> endMark;  ///< Player::written() after the last sentence
  std::uint64_t epoch = 0;
  std::shared_ptr<Completion<PlaybackEnd>> ended = std::make_shared<Completion<PlaybackEnd>>();
  ReadProgress progress;  ///< empty unless a read
  /// For a read: positions made and not yet reported, with the Player::written() at which each begins.
  std::deque<std::pair<ReadPosition, std::uint64_t>> starts;
};

struct SpeechService::RenderJob {
  Utterance utterance;
  std::vector<SpeechPiece> pieces;
  std::size_t next = 0;  ///< the next piece to synthesize
  AudioSink sink;
  std::stop_token stop;
  std::promise<RenderResult> done;
};

SpeechService::SpeechService(std::unique_ptr<Synthesizer> synthesizer, PlayerOpener openPlayer)
    : synthesizer_(std::move(synthesizer)), openPlayer_(std::move(openPlayer)),
      defaultVoice_(synthesizer_->defaultVoice()) {
  worker_ = std::thread([this] { run(); });
}

SpeechService::~SpeechService() { shutdown(); }

void SpeechService::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    interruptLocked();
    // The render whose sentence is being made is answered by the worker, so
    // that its sink is not called after its caller has gone.
    for (auto& job : renders_) {
      if (job != rendering_) job->done.set_value(Failure{shuttingDown});
    }
    renders_.clear();
    quit_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // After the worker, which writes to the player without the lock; the
  // player's own thread may still call wake(), which takes only the lock.
  std::unique_ptr<Player> player;
  {
    std::lock_guard lock(mutex_);
    player = std::move(player_);
  }
}

bool SpeechService::ensurePlayerLocked() {
  if (player_ == nullptr && openPlayer_) {
    if (auto opened = openPlayer_([this] { wake(); })) player_ = std::move(*opened);
  }
  return player_ != nullptr;
}

void SpeechService::interruptLocked() {
  for (auto& job : playing_) job->ended->set(false);
  playing_.clear();
  held_ = false;
  if (player_ != nullptr) {
    player_->setHeld(false);
    player_->clear();
  }
}

void SpeechService::wake() {
  // The lock orders the notification after the worker's check of the player.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

Outcome<std::shared_ptr<Completion<PlaybackEnd>>> SpeechService::speak(Utterance utterance) {
  auto job = std::make_shared<PlayJob>();
  job->text = prepared(std::move(utterance.text), utterance.voice);
  job->utterance = std::move(utterance);
  std::lock_guard lock(mutex_);
  return startLocked(std::move(job));
}

std::shared_ptr<const SpokenText> SpeechService::prepared(std::string text, const std::string& voice) const {
  auto spoken = std::make_shared<SpokenText>();
  spoken->pieces = synthesizer_->prepare(text, voice);
  spoken->source = std::move(text);
  return spoken;
}

Outcome<std::shared_ptr<Completion<PlaybackEnd>>> SpeechService::read(std::shared_ptr<const SpokenText> text,
                                                                      std::size_t first, std::string voice,
                                                                      double speed, ReadProgress progress) {
  auto job = std::make_shared<PlayJob>();
  job->text = std::move(text);
  job->first = job->next = std::min(first, job->text->pieces.size());
  job->utterance.voice = std::move(voice);
  job->utterance.speed = speed;
  job->progress = std::move(progress);
  std::lock_guard lock(mutex_);
  return startLocked(std::move(job));
}

Outcome<std::shared_ptr<Completion<PlaybackEnd>>> SpeechService::startLocked(std::shared_ptr<PlayJob> job) {
  if (quit_) {
    auto interrupted = std::make_shared<Completion<PlaybackEnd>>();
    interrupted->set(false);
    return interrupted;
  }
  if (!ensurePlayerLocked()) return Failure{noAudioDevice};
  interruptLocked();
  job->epoch = player_->epoch();
  auto ended = job->ended;
  playing_.push_back(std::move(job));
  changed_.notify_all();
  return ended;
}

Outcome<std::size_t> SpeechService::enqueue(Utterance utterance) {
  std::lock_guard lock(mutex_);
  if (quit_ || !ensurePlayerLocked()) return Failure{noAudioDevice};
  auto job = std::make_shared<PlayJob>();
  job->text = prepared(std::move(utterance.text), utterance.voice);
  job->utterance = std::move(utterance);
  job->epoch = player_->epoch();
  playing_.push_back(std::move(job));
  changed_.notify_all();
  return playing_.size();
}

void SpeechService::stop() {
  std::lock_guard lock(mutex_);
  interruptLocked();
  changed_.notify_all();
}

void SpeechService::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
  if (player_ != nullptr) player_->setHeld(held);
  changed_.notify_all();
}

SpeechService::Activity SpeechService::activity() const {
  std::lock_guard lock(mutex_);
  Activity activity;
  if (playing_.empty()) return activity;
  const PlayJob& front = *playing_.front();
  // The piece made last is at most a few seconds ahead of the device.
  const std::vector<SpeechPiece>& pieces = front.text->pieces;
  if (front.first < pieces.size()) {
    const SpeechPiece& piece = pieces[std::max(front.next, front.first + 1) - 1];
    activity.now = front.text->source.substr(piece.sourceBegin, piece.sourceEnd - piece.sourceBegin);
  }
  activity.waiting = playing_.size() - 1;
  return activity;
}

std::string SpeechService::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

Outcome<> SpeechService::setDefaultVoice(const std::string& voice) {
  if (synthesizer_->find(voice) == nullptr) return Failure{"Unknown voice: " + voice};
  std::lock_guard lock(mutex_);
  defaultVoice_ = voice;
  return Ok{};
}

std::optional<std::pair<ReadProgress, ReadPosition>> SpeechService::progressLocked() {
  if (playing_.empty() || !playing_.front()->progress || player_ == nullptr) return std::nullopt;
  PlayJob& job = *playing_.front();
  const std::uint64_t played = player_->played();
  std::optional<ReadPosition> last;
  while (!job.starts.empty() && job.starts.front().second <= played) {
    last = job.starts.front().first;
    job.starts.pop_front();
  }
  if (!last) return std::nullopt;
  return std::make_pair(job.progress, *last);
}

RenderResult SpeechService::render(Utterance utterance, AudioSink sink, std::stop_token stop) {
  auto job = std::make_shared<RenderJob>();
  job->pieces = synthesizer_->prepare(utterance.text, utterance.voice);
  job->utterance = std::move(utterance);
  job->sink = std::move(sink);
  job->stop = std::move(stop);
  auto done = job->done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (quit_) return Failure{shuttingDown};
    renders_.push_back(std::move(job));
  }
  changed_.notify_all();
  return done.get();
}

void SpeechService::renderSentence(std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<RenderJob> job = renders_.front();
  const auto end = [&](RenderResult result) {
    renders_.pop_front();
    job->done.set_value(std::move(result));
  };
  if (job->stop.stop_requested()) return end(false);
  if (job->next == job->pieces.size()) return end(true);
  const SpeechPiece& piece = job->pieces[job->next++];  // the job and its pieces stay while it is at the front
  bool refused = false;
  rendering_ = job;
  lock.unlock();
  auto spoken = synthesizer_->speakPiece(piece, job->utterance.voice, job->utterance.speed, Synthesizer::sampleRate,
                                         [&](std::span<const std::int16_t> samples) {
                                           refused = job->stop.stop_requested() || !job->sink(samples);
                                           return !refused;
                                         },
                                         {});
  lock.lock();
  rendering_.reset();
  // The job stays at the front while the lock is released; only shutdown
  // empties renders_, and leaves this job to be answered here.
  if (quit_) return job->done.set_value(Failure{shuttingDown});
  if (!spoken) return end(spoken.error());
  if (refused) return end(false);
  // The next sentence of every other render comes first.
  renders_.pop_front();
  renders_.push_back(job);
}

void SpeechService::run() {
  std::unique_lock lock(mutex_);
  while (workOnce(lock)) {
  }
}

bool SpeechService::workOnce(std::unique_lock<std::mutex>& lock) {
  if (quit_) return false;
  Player* const player = player_.get();

  // A read hears of its sentences and words as they start, with the lock let go.
  if (auto progress = progressLocked()) {
    lock.unlock();
    progress->first(progress->second);
    lock.lock();
    return true;
  }

  // Utterances whose last sample has reached the device are done.
  while (!playing_.empty() && playing_.front()->endMark && player->played() >= *playing_.front()->endMark) {
    playing_.front()->ended->set(true);
    playing_.pop_front();
  }

  // Playback first, while the device's buffer is short.
  const auto open = std::find_if(playing_.begin(), playing_.end(), [](const auto& job) { return !job->endMark; });
  if (open != playing_.end() && player->written() - player->played() < aheadLimit) {
    const std::shared_ptr<PlayJob> job = *open;
    if (job->next == job->text->pieces.size()) {
      job->endMark = player->written();
      return true;
    }
    const std::size_t index = job->next++ - job->first;
    const SpeechPiece& piece = job->text->pieces[job->first + index];  // immutable once queued, like the utterance
    const std::string_view source = job->text->source;
    const Utterance& u = job->utterance;
    const std::uint64_t start = player->written();
    if (job->progress) job->starts.push_back({ReadPosition{index, std::nullopt}, start});
    std::vector<std::pair<ReadPosition, std::uint64_t>> words;
    const WordSink markWords = [&](const WordMark& w) {
      // Code points of the piece's source text.
      const std::size_t from = std::clamp(w.begin, piece.sourceBegin, piece.sourceEnd);
      const std::size_t to = std::clamp(w.end, from, piece.sourceEnd);
      const std::size_t begin = codePointCount(source.substr(piece.sourceBegin, from - piece.sourceBegin));
      const std::size_t end = begin + codePointCount(source.substr(from, to - from));
      words.push_back({ReadPosition{index, std::make_pair(begin, end)}, start + w.sample});
    };
    lock.unlock();
    auto spoken = synthesizer_->speakPiece(
        piece, u.voice, u.speed, Synthesizer::sampleRate,
        [&](std::span<const std::int16_t> s) { return player->write(s, job->epoch); },
        job->progress ? markWords : WordSink{});
    lock.lock();
    job->starts.insert(job->starts.end(), words.begin(), words.end());
    if (!spoken) {
      const auto still = std::find(playing_.begin(), playing_.end(), job);
      if (still != playing_.end()) {
        job->ended->set(spoken.error());
        playing_.erase(still);
      }
    }
    return true;
  }

  // Then files, one sentence at a time so that a speak never waits long.
  if (!renders_.empty()) {
    renderSentence(lock);
    return true;
  }

  if (playing_.empty() && player != nullptr && !player->paused()) {
    // Never under mutex_: pausing takes SDL's device lock, which the audio
    // thread holds while its callback wakes this worker through mutex_.
    lock.unlock();
    player->setPaused(true);
    lock.lock();
    return true;  // work may have come meanwhile: look again before waiting
  }
  changed_.wait(lock);
  return true;
}

}  // namespace kestrune::app
