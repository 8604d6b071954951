// Speech from worker processes, so that a render uses every core: the
// engines keep global state and cannot share a process between threads.
//
// Each worker is forked from the renderer (inheriting its loaded engines
// and the book), speaks and encodes the units it is sent, one after
// another, and streams their packets back over its own socket. Units are
// handed out in order to whichever worker has least to do, a bounded number
// ahead of the one being taken, so the audio held here stays bounded
// whatever the book's length.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Outcome.hpp"
#include "render/SpeechSupply.hpp"

namespace kestrune::app {

class SpeechWorkers final : public SpeechSupply {
 public:
  /// Forks `count` workers (at least one) for `units` units, each encoding
  /// with `encoder` in its own process. Call it while no other thread of
  /// the process can hold a lock the workers need (libc's, libav's). Fails
  /// when no socket or process can be made.
  static Outcome<std::unique_ptr<SpeechWorkers>> start(std::size_t count, std::size_t units, UnitEncoder encoder);

  /// Kills and reaps every worker.
  ~SpeechWorkers() override;
  SpeechWorkers(const SpeechWorkers&) = delete;
  SpeechWorkers& operator=(const SpeechWorkers&) = delete;

  Outcome<bool> take(std::size_t index, const PacketSink& sink, const std::function<bool()>& stopRequested) override;

  /// The workers' process ids, while they run.
  std::vector<pid_t> processes() const;

 private:
  struct Worker {
    pid_t pid = -1;
    int socket = -1;               // our end of the worker's socket pair; -1 once it is gone
    std::string inbox;             // bytes received, not yet a whole message
    std::deque<std::size_t> sent;  // units sent and not yet finished, in order
  };
  /// A unit's packets received and not yet delivered (as the worker sent
  /// them, see SpeechWorkers.cpp), and how it ended.
  struct UnitAudio {
    std::string packets;
    bool done = false;
    std::optional<std::string> failure;
  };

  SpeechWorkers(std::size_t units, std::vector<Worker> workers);
  void handOut();
  /// Waits up to `timeoutMs` for news from the workers and files it.
  Outcome<> receive(int timeoutMs);
  void readFrom(Worker& worker);
  void lose(Worker& worker);

  const std::size_t units_;
  std::vector<Worker> workers_;
  std::size_t nextToSend_ = 0;
  std::size_t nextToTake_ = 0;
  std::map<std::size_t, UnitAudio> audio_;
};

/// How many workers a render should use: the processors this process may
/// run on, at most eight.
std::size_t renderWorkerCount();

}  // namespace kestrune::app
