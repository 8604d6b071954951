#include "render/SpeechWorkers.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"

namespace kestrune::app {
namespace {

/// A worker's message: this header, then `bytes` bytes of payload (packets,
/// or the failure's text). Both ends are the same binary.
struct Header {
  std::uint32_t unit;
  std::uint32_t kind;
  std::uint32_t bytes;
};
enum Kind : std::uint32_t { packetsKind = 1, doneKind = 2, failedKind = 3 };

/// Each packet in a packets message: this, then its `size` bytes.
struct PacketHeader {
  std::uint32_t duration;
  std::uint32_t size;
};

constexpr std::size_t batchBytes = 32768;  // packets are gathered up to this much per message
constexpr std::size_t sentPerWorker = 2;   // so a worker never waits for its next unit
// Units encoded ahead of the one taken, per worker: enough that a worker is
// not held up while the unit being taken is a long one, few enough that the
// packets held stay within some megabytes.
constexpr std::size_t aheadPerWorker = 8;
constexpr int socketBuffer = 1 << 20;

bool receiveAll(int socket, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = retryOnInterrupt([&] { return ::recv(socket, at, size, 0); });
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool sendMessage(int socket, std::uint32_t unit, Kind kind, std::string_view payload) {
  const Header header{unit, kind, static_cast<std::uint32_t>(payload.size())};
  return sendAll(socket, std::string_view(reinterpret_cast<const char*>(&header), sizeof header)) == 0 &&
         sendAll(socket, payload) == 0;
}

void appendPacket(std::string& batch, const AacPacket& packet) {
  const PacketHeader header{static_cast<std::uint32_t>(packet.duration), static_cast<std::uint32_t>(packet.data.size())};
  batch.append(reinterpret_cast<const char*>(&header), sizeof header);
  batch.append(reinterpret_cast<const char*>(packet.data.data()), packet.data.size());
}

/// The first packet in `bytes` and what follows it, or nothing when
/// `bytes` does not begin with a whole one.
std::optional<std::pair<AacPacket, std::string_view>> nextPacket(std::string_view bytes) {
  PacketHeader header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  bytes.remove_prefix(sizeof header);
  if (bytes.size() < header.size) return std::nullopt;
  const AacPacket packet{{reinterpret_cast<const std::uint8_t*>(bytes.data()), header.size}, header.duration};
  return std::pair{packet, bytes.substr(header.size)};
}

/// The worker's life: encode each unit asked for until the renderer hangs
/// up. Never returns into the renderer's code.
[[noreturn]] void serve(int socket, const UnitEncoder& encoder) {
  std::string batch;
  for (;;) {
    std::uint32_t unit = 0;
    if (!receiveAll(socket, &unit, sizeof unit)) ::_exit(0);
    bool heard = true;
    const PacketSink sink = [&](const AacPacket& packet) {
      appendPacket(batch, packet);
      if (batch.size() >= batchBytes) {
        heard = sendMessage(socket, unit, packetsKind, batch);
        batch.clear();
      }
      return heard;
    };
    Outcome<> encoded = Ok{};
    try {
      encoded = encoder(unit, sink);
    } catch (const std::exception& error) {
      encoded = Failure{std::string("unexpected failure: ") + error.what()};
    } catch (...) {
      encoded = Failure{"unexpected failure"};
    }
    if (heard && !batch.empty()) heard = sendMessage(socket, unit, packetsKind, batch);
    batch.clear();
    if (!heard) ::_exit(0);
    const bool told = !encoded ? sendMessage(socket, unit, failedKind, encoded.reason())
                               : sendMessage(socket, unit, doneKind, {});
    if (!told) ::_exit(0);
  }
}

std::string howItEnded(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

int reap(pid_t pid) {
  int status = 0;
  retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

}  // namespace

std::size_t renderWorkerCount() {
  long count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::size_t>(std::clamp(count, 1L, 8L));
}

SpeechWorkers::SpeechWorkers(std::size_t units, std::vector<Worker> workers)
    : units_(units), workers_(std::move(workers)) {}

Outcome<std::unique_ptr<SpeechWorkers>> SpeechWorkers::start(std::size_t count, std::size_t units,
                                                             UnitEncoder encoder) {
  // Owns the workers started so far, so a failure part way stops them.
  std::unique_ptr<SpeechWorkers> supply(new SpeechWorkers(units, {}));
  const pid_t renderer = ::getpid();
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return Failure{"cannot start a speech worker: " + systemErrorText(errno)};
    }
    // Larger buffers let a worker run ahead while the renderer encodes.
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      return Failure{"cannot start a speech worker: " + systemErrorText(error)};
    }
    if (pid == 0) {
      // A worker must not outlive its renderer, even one killed outright.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != renderer) ::_exit(1);
      // Only the renderer may hold the other workers' sockets, or a worker
      // would not see the renderer hang up.
      ::close(ends[0]);
      for (const Worker& other : supply->workers_) ::close(other.socket);
      serve(ends[1], encoder);
    }
    ::close(ends[1]);
    supply->workers_.push_back(Worker{pid, ends[0], {}, {}});
  }
  return supply;
}

SpeechWorkers::~SpeechWorkers() {
  for (Worker& worker : workers_) {
    if (worker.socket >= 0) ::close(worker.socket);
    if (worker.pid > 0) {
      ::kill(worker.pid, SIGKILL);
      reap(worker.pid);
    }
  }
}

std::vector<pid_t> SpeechWorkers::processes() const {
  std::vector<pid_t> pids;
  for (const Worker& worker : workers_) {
    if (worker.pid > 0) pids.push_back(worker.pid);
  }
  return pids;
}

void SpeechWorkers::handOut() {
  const std::size_t ahead = aheadPerWorker * workers_.size();
  while (nextToSend_ < units_ && nextToSend_ < nextToTake_ + ahead) {
    Worker* idlest = nullptr;
    for (Worker& worker : workers_) {
      if (worker.socket < 0 || worker.sent.size() >= sentPerWorker) continue;
      if (idlest == nullptr || worker.sent.size() < idlest->sent.size()) idlest = &worker;
    }
    if (idlest == nullptr) return;
    const auto unit = static_cast<std::uint32_t>(nextToSend_);
    if (sendAll(idlest->socket, std::string_view(reinterpret_cast<const char*>(&unit), sizeof unit)) != 0) {
      lose(*idlest);
      continue;
    }
    idlest->sent.push_back(nextToSend_++);
  }
}

void SpeechWorkers::lose(Worker& worker) {
  ::close(worker.socket);
  worker.socket = -1;
  ::kill(worker.pid, SIGKILL);  // it may only have sent nonsense
  const std::string reason = "a speech worker ended unexpectedly (" + howItEnded(reap(worker.pid)) + ")";
  worker.pid = -1;
  for (std::size_t unit : worker.sent) audio_[unit].failure = reason;
  worker.sent.clear();
}

void SpeechWorkers::readFrom(Worker& worker) {
  char buffer[1 << 16];
  const ssize_t got = retryOnInterrupt([&] { return ::recv(worker.socket, buffer, sizeof buffer, MSG_DONTWAIT); });
  if (got < 0 && errno == EAGAIN) return;
  if (got <= 0) return lose(worker);
  worker.inbox.append(buffer, static_cast<std::size_t>(got));

  std::size_t used = 0;
  while (worker.inbox.size() - used >= sizeof(Header)) {
    Header header;
    std::memcpy(&header, worker.inbox.data() + used, sizeof header);
    if (worker.inbox.size() - used - sizeof header < header.bytes) break;
    const char* payload = worker.inbox.data() + used + sizeof header;
    used += sizeof header + header.bytes;
    if (worker.sent.empty() || header.unit != worker.sent.front()) return lose(worker);
    UnitAudio& audio = audio_[header.unit];
    if (header.kind == packetsKind) {
      // Whole packets only, or the worker is not what it should be.
      std::string_view rest(payload, header.bytes);
      while (!rest.empty()) {
        auto next = nextPacket(rest);
        if (!next) return lose(worker);
        rest = next->second;
      }
      audio.packets.append(payload, header.bytes);
    } else if (header.kind == doneKind || header.kind == failedKind) {
      if (header.kind == failedKind) audio.failure.emplace(payload, header.bytes);
      audio.done = true;
      worker.sent.pop_front();
    } else {
      return lose(worker);
    }
  }
  worker.inbox.erase(0, used);
}

Outcome<> SpeechWorkers::receive(int timeoutMs) {
  std::vector<pollfd> polls;
  std::vector<Worker*> polled;
  for (Worker& worker : workers_) {
    if (worker.socket < 0) continue;
    polls.push_back({worker.socket, POLLIN, 0});
    polled.push_back(&worker);
  }
  if (polls.empty()) return Failure{"no speech worker is left"};
  const int ready = ::poll(polls.data(), polls.size(), timeoutMs);
  if (ready < 0 && errno != EINTR) return Failure{"cannot wait for speech: " + systemErrorText(errno)};
  if (ready < 0) return Ok{};
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (polls[i].revents != 0) readFrom(*polled[i]);
  }
  handOut();
  return Ok{};
}

Outcome<bool> SpeechWorkers::take(std::size_t index, const PacketSink& sink,
                                  const std::function<bool()>& stopRequested) {
  if (index != nextToTake_ || index >= units_) return Failure{"speech was asked for out of order"};
  handOut();
  for (;;) {
    if (auto found = audio_.find(index); found != audio_.end()) {
      UnitAudio& audio = found->second;
      if (!audio.packets.empty()) {
        // Delivered from a buffer of its own: the sink may take its time,
        // and nothing received meanwhile moves it.
        const std::string packets = std::move(audio.packets);
        audio.packets.clear();
        for (std::string_view rest = packets; !rest.empty();) {
          if (stopRequested()) return false;
          const auto next = nextPacket(rest);  // whole: checked on arrival
          if (!sink(next->first)) return false;
          rest = next->second;
        }
        continue;
      }
      if (audio.failure) return Failure{*audio.failure};
      if (audio.done) {
        audio_.erase(found);
        ++nextToTake_;
        handOut();
        return true;
      }
    }
    if (stopRequested()) return false;
    if (auto received = receive(50); !received) return received.error();
  }
}

}  // namespace kestrune::app
