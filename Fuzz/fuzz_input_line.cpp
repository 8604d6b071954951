// The input as standard input: lines read by the real LineReader, each
// handled by a fresh MCPServer on a 4 MiB thread as in the program. Every
// line the server writes, from any thread, must be one JSON-RPC message on
// one line. The speech server is never found and the app never exists, so
// tools fail early and nothing reaches the network or writes a file.
#include "FuzzCheck.hpp"

#include "Json.hpp"
#include "LineReader.hpp"
#include "MCPServer.hpp"
#include "ProcessRunner.hpp"
#include "SpeechClient.hpp"
#include "ToolRunner.hpp"
#include "Transport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace kestrune;

namespace {

// The program's input thread has this stack; the whole parse runs on it.
constexpr std::size_t inputStackSize = 0x400000;

constexpr std::string_view initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
    "\n";

/// Reached only if a discovery file appeared; refuses like a closed port.
class RefusingTransport final : public HTTPTransport {
 public:
  Expected<HTTPResponse, TransportError> send(const HTTPRequest&) const override {
    return TransportError::connectionRefused();
  }
};

/// The member `key` of an object, or null when it has none.
const json* member(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

void checkOutputLine(const std::string& line) {
  fuzz::require(line.find('\n') == std::string::npos, "output line holds a raw line feed", line);
  const auto message = parseJSONObject(line);
  if (!message) fuzz::fail("output line is not a JSON object", line);

  const json* jsonrpc = member(*message, "jsonrpc");
  fuzz::require(jsonrpc != nullptr && *jsonrpc == "2.0", "output line without jsonrpc 2.0", line);
  if (const json* method = member(*message, "method")) {
    // Our only notification.
    fuzz::require(*method == "notifications/progress", "unexpected notification", line);
    const json* params = member(*message, "params");
    fuzz::require(params != nullptr && params->is_object(), "notification params not an object", line);
    return;
  }
  const json* id = member(*message, "id");
  fuzz::require(id != nullptr && (id->is_null() || id->is_string() || id->is_number()),
                "reply without a usable id", line);
  const json* result = member(*message, "result");
  const json* error = member(*message, "error");
  fuzz::require((result != nullptr) != (error != nullptr), "reply needs exactly one of result and error", line);
  if (error != nullptr) {
    const json* code = error->is_object() ? member(*error, "code") : nullptr;
    const json* text = error->is_object() ? member(*error, "message") : nullptr;
    fuzz::require(code != nullptr && code->is_number_integer() && text != nullptr && text->is_string(),
                  "malformed error object", line);
  } else {
    fuzz::require(result->is_object(), "result not an object", line);
    if (const json* content = member(*result, "content")) {
      // A tool result: one text item and the error flag.
      const json* item = content->is_array() && content->size() == 1 ? &content->front() : nullptr;
      const json* type = item != nullptr && item->is_object() ? member(*item, "type") : nullptr;
      const json* text = item != nullptr && item->is_object() ? member(*item, "text") : nullptr;
      const json* isError = member(*result, "isError");
      fuzz::require(type != nullptr && *type == "text" && text != nullptr && text->is_string() &&
                        isError != nullptr && isError->is_boolean(),
                    "malformed tool result", line);
    }
  }
}

struct Session {
  int input = -1;  // a memory file holding the whole input
};

/// Runs the input loop over the session's input and ends like the program
/// does, except that it waits for every call instead of exiting.
void* runSession(void* argument) {
  const Session& session = *static_cast<const Session*>(argument);
  const std::string& home = fuzz::scratchFolder();
  auto client = std::make_shared<SpeechClient>(home + "/missing/Kestrune/speech-server.json",
                                               std::make_unique<RefusingTransport>());
  auto runner = std::make_shared<ToolRunner>(client, home + "/missing/Kestrune",
                                             std::make_shared<SystemProcessRunner>(), home);
  {
    MCPServer server(runner, checkOutputLine);
    LineReader reader(session.input);
    while (auto line = reader.next()) server.handle(*line);
    server.shutdown();
  }  // the destructor waits for the queued calls
  return nullptr;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fuzz::fail("cannot write the input to a memory file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // An odd first byte opens the gate first, so that tools/call is reached
  // without the fuzzer having to find a whole initialize line.
  std::string input;
  if (data[0] & 1) input = initializeLine;
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  Session session;
  session.input = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (session.input < 0) fuzz::fail("memfd_create failed");
  writeAll(session.input, input);
  if (::lseek(session.input, 0, SEEK_SET) != 0) fuzz::fail("lseek failed");

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, inputStackSize);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, runSession, &session) != 0) fuzz::fail("pthread_create failed");
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  ::close(session.input);
  return 0;
}
