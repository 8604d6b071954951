// kestrune-mcp: builds the object graph, reads standard input on a thread of
// its own and ends the process at end of input or on a termination signal.
#include "LoopbackTransport.hpp"
#include "KestruneCommon/Files.hpp"
#include "LineReader.hpp"
#include "Log.hpp"
#include "MCPServer.hpp"
#include "ProcessRunner.hpp"
#include "SpeechClient.hpp"
#include "ToolRunner.hpp"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

using namespace kestrune;

namespace {

constexpr std::size_t inputStackSize = 0x400000;  // the whole parse runs on it

/// Memory for large messages comes from the heap and stays there for the next
/// one. A call with a 500,000-character text holds two such buffers, the
/// parsed text and the encoded request body; from mmap each would get fresh
/// pages on every call, and the first touch of a page (a page fault) costs
/// more than filling it.
/// Allocations up to mmapThreshold reuse freed heap memory; free memory at the
/// top of the heap is returned only beyond trimThreshold. One arena for all
/// threads: tool calls are few, and memory one thread frees serves another.
constexpr int mmapThreshold = 4 << 20;
constexpr int trimThreshold = 8 << 20;

void tuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, mmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, trimThreshold);
  ::mallopt(M_ARENA_MAX, 1);
}
constexpr std::chrono::milliseconds drainTimeout = std::chrono::seconds(2);
constexpr std::chrono::milliseconds startWait = std::chrono::milliseconds(1500);

/// Ends the process with status 0 after the server's shutdown. The first
/// caller wins; a later one (input thread and signal racing) blocks for good,
/// since the first is about to end the process anyway.
[[noreturn]] void quit(MCPServer& server) {
  static std::mutex* quitLock = new std::mutex;
  quitLock->lock();
  server.shutdown();
  // Output goes through write(2), so no stdio buffer needs flushing, and
  // _exit skips static destructors that would race the threads still running.
  ::_exit(0);
}

/// The zeroth argument made absolute and with its links resolved.
std::string ownLocation(const char* argv0) {
  std::string path = argv0 != nullptr ? argv0 : "";
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = joinPath(cwd, path);
  }
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  return standardizedPath(path);
}

/// `Kestrune` beside the running executable as the kernel records it, or
/// beside our own location when that record cannot be read.
std::string appExecutable(const std::string& own) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return joinPath(parentPath(std::string(buffer, static_cast<std::size_t>(n))), "Kestrune");
  return joinPath(parentPath(own), "Kestrune");
}

void* runInputLoop(void* argument) {
  MCPServer& server = *static_cast<MCPServer*>(argument);
  LineReader reader(STDIN_FILENO);
  while (auto line = reader.nextView()) server.handle(*line);
  server.drain(drainTimeout);
  quit(server);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  tuneAllocator();
  ::signal(SIGPIPE, SIG_IGN);

  const std::string own = ownLocation(argv[0]);
  const std::string app = appExecutable(own);
  const std::string discovery = wire::discoveryFilePath();
  auto client = std::make_shared<SpeechClient>(discovery, std::make_unique<LoopbackTransport>());
  auto runner = std::make_shared<ToolRunner>(client, app, std::make_shared<SystemProcessRunner>(), homeDirectory(),
                                             ToolRunner::Clock{}, startWait);
  // Lives until _exit: main never returns.
  MCPServer server(runner, [](const std::string& line) { StdoutWriter::write(line); });

  // Blocked before the first thread exists, so every thread inherits the mask
  // and the signals arrive only through sigwait below, as ordinary code.
  sigset_t termination;
  sigemptyset(&termination);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signo);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, inputStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t input;
  int rc = pthread_create(&input, &attributes, runInputLoop, &server);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return 1;  // no thread to read with: nothing can be served

  // The main thread parks here for good, waiting for a termination signal.
  for (;;) {
    int signo = 0;
    if (sigwait(&termination, &signo) == 0) quit(server);
  }
}
