// KestruneSoak: drives the real helper with a long pipelined stream of
// mixed lines against a fake speech server and a fake renderer, and checks
// that every request is answered exactly as often as it should be, that
// standard output stays clean, and that threads, descriptors and memory come
// back to where they were.
//
//   KestruneSoak [lines] [seed]      lines defaults to 100000
//
// Prints its figures and one line per check, ends with "N passed, M failed"
// and exits non-zero when a check failed.
#include "FakeRenderer.hpp"
#include "FakeSpeechServer.hpp"
#include "Json.hpp"
#include "ProcessFigures.hpp"
#include "TempDir.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Requests awaiting an answer that the writer lets run ahead of the reader.
/// Bounded because every tool call costs the helper a thread.
constexpr std::size_t window = 256;

// --- The helper as a child with three pipes ---

class Helper {
 public:
  Helper(const std::string& binary, const std::string& home) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0) environment.push_back(text);
    }
    environment.push_back("HOME=" + home);
    environment.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
      std::exit(2);
    }
    stdin_ = in[1];
    stdout_ = out[0];
    stderrReader_ = std::thread([this, fd = err[0]] { drainStderr(fd); });
  }

  ~Helper() {
    closeInput();
    stop();
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }

  /// Writes `bytes`; false once the helper stopped reading.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  /// Kills the helper if it still runs, and reaps it.
  void stop() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    waitExit(10s);
  }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  /// The exit status (128 + signal for a signal), or nothing after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(10ms);  // polled: called once, at the very end
      }
    }
    return status_;
  }
  /// Everything the helper wrote to standard error; waits for the end of
  /// that stream, so call it once the helper has exited.
  std::string stderrText() {
    if (stderrReader_.joinable()) stderrReader_.join();
    std::lock_guard<std::mutex> guard(lock_);
    return stderr_;
  }

 private:
  void drainStderr(int fd) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> guard(lock_);
      stderr_.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> status_;
  std::mutex lock_;
  std::string stderr_;  // guarded by lock_
  std::thread stderrReader_;
};

// --- Speak replies held until the soak lets them go ---

class HoldGate {
 public:
  /// Blocks until `key` is released (or everything is), at most `limit`.
  void wait(int key, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, limit, [&] { return all_ || released_.count(key) > 0; });
  }
  void release(int key) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      released_.insert(key);
    }
    changed_.notify_all();
  }
  void releaseAll() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      all_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<int> released_;  // guarded by lock_
  bool all_ = false;        // guarded by lock_
};

// --- What was sent and what came back ---

enum class Kind { ping, toolsList, malformed, listVoices, status, unknownJob, speak, heldSpeak, marker, render };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::ping: return "ping";
    case Kind::toolsList: return "tools/list";
    case Kind::malformed: return "malformed";
    case Kind::listVoices: return "list_voices";
    case Kind::status: return "audiobook_status";
    case Kind::unknownJob: return "audiobook_status (unknown job)";
    case Kind::speak: return "speak";
    case Kind::heldSpeak: return "held speak";
    case Kind::marker: return "marker ping";
    case Kind::render: return "create_audiobook";
  }
  return "?";
}

struct Sent {
  Kind kind;
  json want;  // the exact "result" or "error" member expected
  bool cancelled = false;
  int answers = 0;
  int holdKey = -1;      // for markers: the held speak they release
  bool capture = false;  // keep the answer instead of comparing it
};

/// A render's answer names a random job id: "Audiobook job ab-N-XXXX
/// finished: {path}".
bool isFinishedRender(const json& outcome, const std::string& path) {
  if (!outcome.is_object() || outcome.size() != 2 || outcome.value("isError", true)) return false;
  const json& content = outcome["content"];
  if (!content.is_array() || content.size() != 1 || content[0].value("type", "") != "text") return false;
  const std::string text = content[0].value("text", "");
  const std::string prefix = "Audiobook job ab-";
  const std::string suffix = " finished: " + path;
  return text.size() > prefix.size() + suffix.size() && text.rfind(prefix, 0) == 0 &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// The requests in flight and the tally of answers; shared by the writer and
/// the reader thread.
class Ledger {
 public:
  void expect(const std::string& id, Sent sent) {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.emplace(id, std::move(sent));
    if (!sent_.at(id).cancelled) ++awaited_;
  }
  void cancel(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    Sent& sent = sent_.at(id);
    if (!sent.cancelled && sent.answers == 0) --awaited_;
    sent.cancelled = true;
    changed_.notify_all();
  }
  void expectNullIdError(const json& error) {
    std::lock_guard<std::mutex> guard(lock_);
    nullIdWanted_.push_back(error);
  }

  /// Takes one stdout line. Returns the hold key to release when the line
  /// answers a marker ping, else -1.
  int take(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    ++lines_;
    if (!isValidUTF8(line)) return problem("not UTF-8: " + line.substr(0, 200));
    std::optional<json> message = parseJSONObject(line);
    if (!message) return problem("not a JSON object: " + line.substr(0, 200));
    if (encodeJSON(*message) != line) return problem("not compact JSON with sorted keys: " + line.substr(0, 200));
    if (message->value("jsonrpc", "") != "2.0") return problem("no jsonrpc 2.0: " + line.substr(0, 200));
    if (!message->contains("id")) return problem("unasked notification: " + line.substr(0, 200));
    const json& id = message->at("id");
    const json outcome = message->contains("result") ? message->at("result") : message->value("error", json());
    if (id.is_null()) {
      nullIdSeen_.push_back(outcome);
      return -1;
    }
    auto found = sent_.find(id.dump());
    if (found == sent_.end()) return problem("answer to an id never sent: " + line.substr(0, 200));
    Sent& sent = found->second;
    if (++sent.answers == 1 && !sent.cancelled) --awaited_;
    if (sent.answers > 1) problem(std::string("answered twice: ") + kindName(sent.kind) + " " + id.dump());
    if (sent.kind == Kind::heldSpeak) problem("a held speak cancelled before it could end was answered: " + id.dump());
    const bool right = sent.kind == Kind::render ? isFinishedRender(outcome, sent.want.get<std::string>())
                                                 : outcome == sent.want;
    if (sent.capture) {
      captured_[found->first] = outcome;
    } else if (!sent.cancelled && !right) {
      problem(std::string("wrong answer to ") + kindName(sent.kind) + " " + id.dump() + ": " + line.substr(0, 300));
    }
    changed_.notify_all();
    return sent.kind == Kind::marker ? sent.holdKey : -1;
  }

  /// Blocks while `limit` or more answers are awaited.
  void waitBelow(std::size_t limit) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, 120s, [&] { return awaited_ < static_cast<long>(limit); });
  }
  /// Waits until every request that must be answered was; false on time-out.
  bool waitAllAnswered(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return awaited_ == 0; });
  }
  void readerEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    awaited_ = 0;  // nothing more will come
    changed_.notify_all();
  }

  /// The answer kept for a capture request, or null.
  json captured(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = captured_.find(id);
    return found == captured_.end() ? json() : found->second;
  }

  struct Summary {
    std::size_t lines = 0;
    std::size_t requests = 0;
    std::size_t cancelled = 0;
    std::size_t cancelledAnswered = 0;
    std::size_t unanswered = 0;  // not cancelled, never answered
    std::vector<std::string> unansweredSample;
    std::size_t held = 0;
    std::size_t problemCount = 0;
    bool nullIdsMatch = false;
    std::size_t nullIdErrors = 0;
    std::vector<std::string> problems;
  };
  Summary summary() {
    std::lock_guard<std::mutex> guard(lock_);
    Summary s;
    s.lines = lines_;
    s.requests = sent_.size();
    for (const auto& [id, sent] : sent_) {
      if (sent.kind == Kind::heldSpeak) ++s.held;
      if (sent.cancelled) {
        ++s.cancelled;
        if (sent.answers > 0) ++s.cancelledAnswered;
      } else if (sent.answers == 0) {
        ++s.unanswered;
        if (s.unansweredSample.size() < 5) s.unansweredSample.push_back(std::string(kindName(sent.kind)) + " " + id);
      }
    }
    auto sorted = [](std::vector<json> list) {
      std::vector<std::string> texts;
      for (const json& value : list) texts.push_back(value.dump());
      std::sort(texts.begin(), texts.end());
      return texts;
    };
    s.nullIdsMatch = sorted(nullIdWanted_) == sorted(nullIdSeen_);
    s.nullIdErrors = nullIdSeen_.size();
    s.problems = problems_;
    s.problemCount = problemCount_;
    return s;
  }

 private:
  int problem(const std::string& text) {
    if (problems_.size() < 20) problems_.push_back(text);
    ++problemCount_;
    return -1;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  // All guarded by lock_:
  std::map<std::string, Sent> sent_;  // by the id's JSON text
  std::map<std::string, json> captured_;
  long awaited_ = 0;                  // not cancelled, not yet answered
  std::size_t lines_ = 0;
  std::vector<json> nullIdWanted_;
  std::vector<json> nullIdSeen_;
  std::vector<std::string> problems_;
  std::size_t problemCount_ = 0;
};

/// Reads the helper's stdout line by line into the ledger until it ends.
void readReplies(int fd, Ledger& ledger, HoldGate& gate) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      const int release = ledger.take(buffer.substr(start, lf - start));
      if (release >= 0) gate.release(release);
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) ledger.take(buffer);  // a last line without LF fails its checks
  ledger.readerEnded();
}

// --- The lines ---

json toolResult(const std::string& text, bool isError = false) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

json rpcError(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

std::string request(const json& id, const std::string& method, const json& params) {
  json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) line["params"] = params;
  return line.dump() + "\n";
}

std::string toolCall(const json& id, const std::string& tool, const json& arguments) {
  return request(id, "tools/call", json{{"name", tool}, {"arguments", arguments}});
}

std::string cancellation(const json& id) {
  return json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}).dump() +
         "\n";
}

const std::string voicesBody = R"({"default":"v1","voices":[{"id":"v1","name":"Anna","provider":"p","language":"en"},)"
                               R"({"id":"v2","name":"Ben","provider":"p","language":"de"}]})";
const std::string voicesText = "v1: Anna (p, en)\nv2: Ben (p, de)\nDefault voice: v1";
const std::string unknownJob = "No audiobook job 'ab-0-0000'. Jobs are only remembered while this helper is running.";

struct Figures {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
};

Figures figuresOf(int pid) {
  return {statusField(pid, "Threads").value_or(-1), openDescriptors(pid).value_or(-1),
          statusField(pid, "VmRSS").value_or(-1)};
}

/// Waits until the helper's thread count has not changed for half a second
/// (work threads end just after their answer), at most `limit`.
Figures settled(int pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  Figures last = figuresOf(pid);
  auto stableSince = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling /proc: nothing signals a thread's end
    const Figures now = figuresOf(pid);
    if (now.threads != last.threads || now.fds != last.fds) stableSince = Clock::now();
    last = now;
    if (Clock::now() - stableSince >= 500ms) break;
  }
  return last;
}

// --- Checks ---

class Checks {
 public:
  void check(bool ok, const std::string& name, const std::string& detail = "") {
    (ok ? passed_ : failed_) += 1;
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
  }
  int finish() {
    std::printf("%d passed, %d failed\n", passed_, failed_);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  int passed_ = 0;
  int failed_ = 0;
};

std::string figuresText(const Figures& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.fds) + " descriptors, " +
         std::to_string(f.rssKiB) + " KiB resident";
}

/// The next line of the main phase, as chosen by `roll` (0 to 99).
struct Mix {
  std::mt19937_64 random;
  explicit Mix(std::uint64_t seed) : random(seed) {}
  int roll() { return std::uniform_int_distribution<int>(0, 99)(random); }
};

int run(std::size_t lineCount, std::uint64_t seed) {
  Checks checks;
  std::printf("soak: %zu lines, seed %llu\n", lineCount, static_cast<unsigned long long>(seed));
  TempDir home;
  const std::string appFolder = home / "app";
  std::filesystem::create_directories(appFolder);
  FakeRendererScript renderer;
  renderer.stderrChunks = FakeRendererScript::lines({"Opening | ch 1/2 0%", "ch 2/2 50%"});
  FakeRenderer::install(appFolder, renderer);
  writeFile(home / "Book.epub", "a book");

  HoldGate gate;
  FakeSpeechServer server(home / ".local/share");
  ScriptedReply voices;
  voices.body = voicesBody;
  server.setDefault("GET", "/v1/voices", voices);
  server.setDefault("POST", "/v1/stop", ScriptedReply{200, ""});
  server.setHandler("POST", "/v1/speak", [&gate](const ReceivedRequest& request) {
    ScriptedReply reply;
    reply.body = R"({"completed":true})";
    const std::optional<json> body = parseJSONObject(request.body);
    const std::string input = body ? body->value("input", "") : "";
    if (input.rfind("hold ", 0) == 0) {
      // Held until the soak knows the cancellation has been handled.
      gate.wait(std::atoi(input.c_str() + 5), 120s);
      reply.body = R"({"completed":false})";
    }
    return reply;
  });
  // Declared after the server, so destroyed before it: nothing stays held
  // when the server joins its connection threads, whatever went wrong.
  struct ReleaseAtEnd {
    HoldGate& gate;
    ~ReleaseAtEnd() { gate.releaseAll(); }
  } releaseAtEnd{gate};

  Helper helper(FakeRenderer::copyHelperBeside(appFolder), home.path());
  Ledger ledger;
  std::thread reader([&] { readReplies(helper.stdoutFd(), ledger, gate); });
  bool inputOpen = true;
  auto send = [&](const std::string& bytes) {
    if (inputOpen && !helper.write(bytes)) {
      inputOpen = false;
      std::fprintf(stderr, "soak: the helper stopped reading its input\n");
    }
  };

  // Handshake and warm-up: one call of each kind and one audiobook for the
  // status calls to ask about, so that what lives for good (the speech
  // queue's thread, the HTTP library) is part of the baseline.
  ledger.expect("\"init\"", Sent{Kind::ping, json(), false, 0, -1, true});
  send(request("init", "initialize",
               json{{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::object()},
                    {"clientInfo", {{"name", "soak"}, {"version", "1"}}}}));
  checks.check(ledger.waitAllAnswered(60s) && ledger.captured("\"init\"").value("protocolVersion", "") == "2025-06-18",
               "handshake");
  send(json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).dump() + "\n");

  // The job id is random, so these answers are kept rather than compared.
  int captures = 0;
  auto capturedText = [&](const std::string& tool, const json& arguments) {
    const std::string id = "c" + std::to_string(++captures);
    ledger.expect(json(id).dump(), Sent{Kind::status, json(), false, 0, -1, true});
    send(toolCall(id, tool, arguments));
    ledger.waitAllAnswered(60s);
    const json answer = ledger.captured(json(id).dump());
    return answer.is_object() && answer.contains("content") ? answer["content"][0].value("text", "") : answer.dump();
  };
  const std::string output = home / "Downloads/Book.m4b";
  const std::string created = capturedText("create_audiobook", json{{"file", "~/Book.epub"}});
  const std::string jobPrefix = "Audiobook job ";
  const std::size_t idEnd = created.find(' ', jobPrefix.size());
  const std::string jobId = idEnd == std::string::npos ? "" : created.substr(jobPrefix.size(), idEnd - jobPrefix.size());
  // On a slow machine the render may outlast the call's start wait.
  const auto renderDeadline = Clock::now() + 60s;
  bool rendered = false;
  while (!jobId.empty() && !(rendered = capturedText("audiobook_status", json{{"job_id", jobId}}) == "done: " + output) &&
         Clock::now() < renderDeadline) {
    std::this_thread::sleep_for(100ms);  // polling the job's state: the helper offers no other way
  }
  checks.check(rendered, "audiobook rendered in the warm-up", created);

  const json toolsList = json{{"tools", ToolCatalog::definitions()}};
  const json statusDone = toolResult("done: " + output);
  ledger.expect("\"w1\"", {Kind::ping, json::object()});
  send(request("w1", "ping", nullptr));
  ledger.expect("\"w2\"", {Kind::toolsList, toolsList});
  send(request("w2", "tools/list", nullptr));
  ledger.expect("\"w3\"", {Kind::listVoices, toolResult(voicesText)});
  send(toolCall("w3", "list_voices", json::object()));
  ledger.expect("\"w4\"", {Kind::speak, toolResult("Spoken.")});
  send(toolCall("w4", "speak", json{{"text", "warm"}}));
  ledger.expect("\"w5\"", {Kind::status, statusDone});
  send(toolCall("w5", "audiobook_status", json{{"job_id", jobId}}));
  checks.check(ledger.waitAllAnswered(60s), "warm-up answered");

  const Figures before = settled(helper.pid(), 30s);
  std::printf("before: %s\n", figuresText(before).c_str());

  // The main phase: pipelined lines within the window, cancellations right
  // behind some calls, a few held speaks whose cancellation must silence them.
  Mix mix(seed);
  const std::size_t holds = std::clamp<std::size_t>(lineCount / 5000, 2, 20);
  std::size_t holdsSent = 0;
  std::size_t written = 0;
  long midRSS = -1;
  int nextId = 0;
  auto newId = [&] {
    ++nextId;
    return nextId % 3 == 0 ? json("r" + std::to_string(nextId)) : json(nextId);
  };
  const auto started = Clock::now();
  while (written < lineCount) {
    if (midRSS < 0 && written >= lineCount / 2) midRSS = statusField(helper.pid(), "VmRSS").value_or(-1);
    ledger.waitBelow(window);

    if (holdsSent < holds && written >= (holdsSent + 1) * lineCount / (holds + 1)) {
      // Held by the server until the marker's answer shows the helper has
      // handled the cancellation: this speak can never end before it.
      const int key = static_cast<int>(++holdsSent);
      const json id = newId();
      ledger.expect(id.dump(), Sent{Kind::heldSpeak, json(), true});
      send(toolCall(id, "speak", json{{"text", "hold " + std::to_string(key)}, {"wait", true}}) + cancellation(id));
      const json marker = newId();
      ledger.expect(marker.dump(), Sent{Kind::marker, json::object(), false, 0, key});
      send(request(marker, "ping", nullptr));
      written += 3;
      continue;
    }

    const int roll = mix.roll();
    const json id = newId();
    const std::string key = id.dump();
    if (roll < 24) {
      ledger.expect(key, {Kind::ping, json::object()});
      send(request(id, "ping", nullptr));
    } else if (roll < 28) {
      ledger.expect(key, {Kind::toolsList, toolsList});
      send(request(id, "tools/list", nullptr));
    } else if (roll < 38) {
      // Malformed in several ways; each kind has its one known answer (or none).
      switch (mix.roll() % 10) {
        case 0:
          ledger.expectNullIdError(rpcError(-32700, "Parse error"));
          send(R"({"jsonrpc":"2.0","id":)" "\n");
          break;
        case 1:
          ledger.expectNullIdError(rpcError(-32600, "Invalid Request: expected a single JSON object"));
          send("[1,2,3]\n");
          break;
        case 2:
          ledger.expectNullIdError(rpcError(-32700, "Parse error"));
          send("\xFF\xFE{}\n");
          break;
        case 3:
          ledger.expect(key, {Kind::malformed, rpcError(-32600, "Invalid Request")});
          send(json({{"jsonrpc", "1.0"}, {"id", id}, {"method", "ping"}}).dump() + "\n");
          break;
        case 4:
          ledger.expect(key, {Kind::malformed, rpcError(-32601, "Method not found: no/such")});
          send(request(id, "no/such", nullptr));
          break;
        case 5:
          send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})" "\n");
          break;
        case 6:
          ledger.expect(key, {Kind::malformed, rpcError(-32602, "Unknown tool: say_hello")});
          send(toolCall(id, "say_hello", json::object()));
          break;
        case 7:
          ledger.expectNullIdError(rpcError(-32600, "Invalid Request: id must be a string or number"));
          send(R"({"jsonrpc":"2.0","id":true,"method":"ping"})" "\n");
          break;
        case 8:
          send(" \t \n");
          break;
        default:
          ledger.expect(key, {Kind::malformed, toolResult("Invalid arguments: arguments must be an object", true)});
          send(request(id, "tools/call", json{{"name", "list_voices"}, {"arguments", "x"}}));
          break;
      }
    } else if (roll < 58 || roll >= 72) {
      const bool speak = roll >= 72;
      const bool cancel = mix.roll() < 15;
      ledger.expect(key, {speak ? Kind::speak : Kind::listVoices, toolResult(speak ? "Spoken." : voicesText)});
      std::string bytes = speak ? toolCall(id, "speak", json{{"text", "line " + std::to_string(written)}})
                                : toolCall(id, "list_voices", json::object());
      if (cancel) {
        ledger.cancel(key);
        bytes += cancellation(id);
        ++written;
      }
      send(bytes);
    } else if (roll == 71) {
      // A render of its own: a child process, a reader thread and a process
      // descriptor that must all be gone again at the end.
      const std::string path = home / ("renders/" + std::to_string(nextId) + ".m4b");
      ledger.expect(key, {Kind::render, json(path)});
      send(toolCall(id, "create_audiobook", json{{"file", "~/Book.epub"}, {"output", path}}));
    } else if (roll < 68) {
      ledger.expect(key, {Kind::status, statusDone});
      send(toolCall(id, "audiobook_status", json{{"job_id", jobId}}));
    } else {
      ledger.expect(key, {Kind::unknownJob, toolResult(unknownJob, true)});
      send(toolCall(id, "audiobook_status", json{{"job_id", "ab-0-0000"}}));
    }
    ++written;
  }
  ledger.expect("\"final\"", {Kind::ping, json::object()});
  send(request("final", "ping", nullptr));
  const bool allAnswered = ledger.waitAllAnswered(300s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("main phase: %zu lines in %.2f s, %.0f lines/s\n", written, seconds, written / seconds);

  // Every call has ended once the helper is back to its baseline; a ping
  // round trip then flushes whatever answer was still on its way.
  const auto settleDeadline = Clock::now() + 120s;
  Figures after = figuresOf(helper.pid());
  while (Clock::now() < settleDeadline && (after.threads != before.threads || after.fds != before.fds)) {
    std::this_thread::sleep_for(50ms);  // polling /proc: nothing signals a thread's end
    after = figuresOf(helper.pid());
  }
  ledger.expect("\"flush\"", {Kind::ping, json::object()});
  send(request("flush", "ping", nullptr));
  ledger.waitAllAnswered(60s);
  after.rssKiB = statusField(helper.pid(), "VmRSS").value_or(-1);
  std::printf("after:  %s (%ld KiB resident at the half-way mark)\n", figuresText(after).c_str(), midRSS);

  const Ledger::Summary tally = ledger.summary();
  std::printf(
      "requests %zu, cancelled %zu (answered anyway: %zu; held until the cancellation was handled: %zu), null-id "
      "errors %zu, stdout lines %zu, problems %zu\n",
      tally.requests, tally.cancelled, tally.cancelledAnswered, tally.held, tally.nullIdErrors, tally.lines,
      tally.problemCount);
  std::string sample;
  for (const std::string& s : tally.unansweredSample) sample += (sample.empty() ? "" : ", ") + s;
  checks.check(allAnswered && tally.unanswered == 0, "every request that was not cancelled was answered",
               std::to_string(tally.unanswered) + " unanswered" + (sample.empty() ? "" : " (" + sample + ")"));
  std::string problems;
  for (const std::string& p : tally.problems) problems += "\n  " + p;
  checks.check(tally.problems.empty(),
               "answered at most once, held speaks never, only valid one-line JSON-RPC with the right content",
               problems);
  checks.check(tally.nullIdsMatch, "one error with a null id for each unreadable line",
               std::to_string(tally.nullIdErrors) + " seen");
  checks.check(after.threads == before.threads, "threads back to the baseline",
               std::to_string(before.threads) + " -> " + std::to_string(after.threads));
  checks.check(after.fds == before.fds, "descriptors back to the baseline",
               std::to_string(before.fds) + " -> " + std::to_string(after.fds) +
                   (after.fds == before.fds ? "" : "\n" + descriptorList(helper.pid())));
  // Slack for the allocator keeping freed pages; growth that goes on with
  // the number of lines is what this is after.
  const long allowed = midRSS + std::max(midRSS / 4, 16L * 1024);
  const std::string memory =
      std::to_string(midRSS) + " KiB half-way, " + std::to_string(after.rssKiB) + " KiB at the end";
  if constexpr (sanitizer == Sanitizer::address) {
    // Its quarantine holds on to up to 256 MB of freed blocks, so resident
    // memory grows until that is full whatever the helper does.
    std::printf("note: resident memory not judged under AddressSanitizer: %s\n", memory.c_str());
  } else {
    checks.check(midRSS > 0 && after.rssKiB <= allowed, "resident memory stops growing", memory);
  }

  helper.closeInput();
  const std::optional<int> status = helper.waitExit(30s);
  helper.stop();  // so that its output ends and the reader with it
  reader.join();
  checks.check(status == 0, "exits with status 0 at the end of input",
               status ? std::to_string(*status) : std::string("still running"));
  const std::string errors = helper.stderrText();
  // Nothing failed that would be logged, and no sanitizer reported anything.
  const bool clean = errors == "kestrune-mcp: client initialized\n";
  checks.check(clean, "standard error holds only the handshake's log line", clean ? "" : errors.substr(0, 4000));
  return checks.finish();
}

}  // namespace
}  // namespace kestrune::test

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20250101;
  return kestrune::test::run(lines, seed);
}
