// A speech server that misbehaves on the wire or disappears behind a broken
// discovery file: at the transport with short time-outs, and through the
// real binary where the tools' own time-outs allow it.
#include "FakeSpeechServer.hpp"
#include "LoopbackTransport.hpp"
#include "McpProcess.hpp"
#include "ProcessFigures.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Every failed call below, whatever went wrong with the server or the discovery file, must produce
// exactly this text.
const std::string notRunning =
    "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General.";

// The tests compare whole lines as strings, so the key order and spacing from dump() must match
// the line the helper writes.
std::string resultLine(const std::string& id, const std::string& text, bool isError = false) {
  json line = {{"jsonrpc", "2.0"},
               {"id", id},
               {"result", {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}}}};
  return line.dump();
}

// Only the body is set; every fault field keeps its default.
ScriptedReply reply(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

// --- At the transport, where a time-out of a second is allowed ---

class TransportFaultTest : public ::testing::Test {
 protected:
  HTTPRequest request(std::chrono::milliseconds timeout) const {
    // Every case asks for the voices list, each with its own time-out.
    return server.authorizedRequest("GET", "/v1/voices", timeout);
  }

  // Members are built in declaration order: `home` must exist before `server` puts its data folder
  // inside it.
  TempDir home;
  FakeSpeechServer server{home / "data"};
  LoopbackTransport transport;
};

TEST_F(TransportFaultTest, FaultsInTheMiddleOfAReplyAreSortedWithinTheTimeOut) {
  // 100000 bytes, so the faults set at 30000 fall in the middle of the body.
  const std::string body(100'000, 'v');
  struct Case {
    ScriptedReply reply;
    std::chrono::milliseconds timeout;
    std::optional<TransportError> want;  // none: the whole body arrives
    std::chrono::milliseconds atLeast;
    const char* why;
  };
  ScriptedReply reset = reply(body);
  reset.resetAfterBodyBytes = 30'000;
  ScriptedReply stalled = reply(body);
  stalled.stallAfterBodyBytes = 30'000;
  ScriptedReply drip = reply(body);
  drip.headerTrickleInterval = 5ms;  // about 100 header bytes: half a second
  // A reset gives connectionRefused, not timedOut, and needs no minimum time; the stalled case
  // must wait at least 950 ms of its one-second time-out.
  const Case cases[] = {
      {reset, 20s, TransportError::connectionRefused(), 0ms, "reset mid-body: the connection was lost"},
      {stalled, 1s, TransportError::timedOut(), 950ms, "part of the body, then silence past the time-out"},
      {drip, 20s, std::nullopt, 400ms, "headers drip-fed byte by byte: slow but whole"},
      {drip, 200ms, TransportError::timedOut(), 150ms, "headers still dripping when the time-out passes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case queues exactly one reply, and its one send consumes it.
    server.enqueue("GET", "/v1/voices", c.reply);
    const auto start = Steady::now();
    auto result = transport.send(request(c.timeout));
    const auto elapsed = Steady::now() - start;
    if (c.want) {
      // The streamed status and size are evaluated only when the assertion fails, that is, when a
      // result came back.
      ASSERT_FALSE(result) << "got a " << result->status << " with " << result->body.size() << " bytes";
      EXPECT_EQ(result.error(), *c.want) << result.error().describe();
    } else {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(result->status, 200);
      // A plain == comparison, so a failure prints only the size and not 100000 bytes.
      EXPECT_TRUE(result->body == body) << "got " << result->body.size() << " bytes";
    }
    EXPECT_GE(elapsed, c.atLeast);
    // The upper bound shows that the time-out, not some longer wait, ended the call.
    EXPECT_LT(elapsed, c.timeout + 6s) << "no margin beyond the time-out";
  }
}

// --- Through the real binary ---

class SpeechFaultEndToEnd : public ::testing::Test {
 protected:
  // Each test starts its own helper process with `home` as its home and completes the initialize
  // handshake before any tool call.
  SpeechFaultEndToEnd() {
    McpProcessOptions options;
    options.home = home.path();
    helper = std::make_unique<McpProcess>(options);
    helper->initialize();
  }

  std::string call(const std::string& id, const std::string& tool, const json& arguments = json::object()) {
    helper->send(McpProcess::toolCall(id, tool, arguments.dump()));
    // A missing reply becomes "<no line>", so it fails the comparison instead of throwing.
    return helper->readLine(120s).value_or("<no line>");
  }

  TempDir home;
  // The server's folder lies inside the helper's home; members are destroyed in reverse order, so
  // the helper goes first, then the server, then the folder.
  FakeSpeechServer server{home / ".local/share"};
  std::unique_ptr<McpProcess> helper;
};

TEST_F(SpeechFaultEndToEnd, AResetInTheMiddleOfAReplyFailsTheCallAndWritesNothing) {
  // Just over 1 MiB, so the reset after 64 KiB cuts the body early.
  std::string wav = "RIFF" + std::string(1 << 20, 'w');
  ScriptedReply audio = reply(wav);
  audio.resetAfterBodyBytes = 64 * 1024;
  server.enqueue("POST", "/v1/audio/speech", audio);
  ScriptedReply voices = reply(R"({"voices":[{"id":"v1","name":"Anna"}]})");
  voices.resetAfterBodyBytes = 10;
  server.enqueue("GET", "/v1/voices", voices);
  // The folder starts empty, so the check below catches both a partial file and a leftover
  // temporary file.
  ASSERT_TRUE(std::filesystem::create_directory(home / "out"));

  EXPECT_EQ(call("1", "save_audio", {{"text", "Hi"}, {"path", "~/out/clip.wav"}}), resultLine("1", notRunning, true));
  // Both queued replies fail with the not-running text, whether the body is cut at 64 KiB or at 10
  // bytes.
  EXPECT_TRUE(folderEntries(home / "out").empty()) << "neither the file nor a temporary one";
  EXPECT_EQ(call("2", "list_voices"), resultLine("2", notRunning, true));

  // The helper carries on once the server behaves again.
  server.setDefault("POST", "/v1/audio/speech", reply(wav));
  // On success, the result text is the absolute path of the written file.
  EXPECT_EQ(call("3", "save_audio", {{"text", "Hi"}, {"path", "~/out/clip.wav"}}), resultLine("3", home / "out/clip.wav"));
  EXPECT_EQ(std::filesystem::file_size(home / "out/clip.wav"), wav.size());
}

TEST_F(SpeechFaultEndToEnd, DripFedHeadersStillGiveTheWholeReply) {
  ScriptedReply voices = reply(R"({"voices":[{"id":"v1","name":"Anna","provider":"p","language":"en"}]})");
  // 10 ms per header byte: slow, but well within the tool's own time-out.
  voices.headerTrickleInterval = 10ms;
  server.enqueue("GET", "/v1/voices", voices);
  EXPECT_EQ(call("1", "list_voices"), resultLine("1", "v1: Anna (p, en)"));
}

/// Byte `index` of a large pseudo-random WAV body (it starts "RIFF"), made
/// from the index alone so that any chunk can be produced on its own.
void fillWAV(std::size_t offset, char* chunk, std::size_t size) {
  // The bytes after "RIFF" come from a hash of the 8-byte word number (index >> 3), and index & 7
  // picks one byte of that hash; so every byte depends on its index alone, and the whole 200 MiB
  // never has to exist in memory at once.
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t index = offset + i;
    if (index < 4) {
      chunk[i] = "RIFF"[index];
      continue;
    }
    std::uint64_t z = (index >> 3) + 0x9E3779B97F4A7C15ULL;  // splitmix64 of the word number
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    chunk[i] = static_cast<char>(z >> ((index & 7) * 8));
  }
}

/// FNV-1a, 64 bits, continued from `hash`.
std::uint64_t fnv1a(std::uint64_t hash, const char* data, std::size_t size) {
  // Passing in the hash from the previous chunk gives the same result as hashing all the bytes in
  // one call, so chunk size does not matter.
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001B3ULL;
  }
  return hash;
}
constexpr std::uint64_t fnvStart = 0xCBF29CE484222325ULL;

std::uint64_t generatedChecksum(std::size_t length) {
  std::vector<char> chunk(1 << 20);
  std::uint64_t hash = fnvStart;
  for (std::size_t offset = 0; offset < length; offset += chunk.size()) {
    // The last chunk is shorter when the length is not a multiple of 1 MiB.
    const std::size_t size = std::min(chunk.size(), length - offset);
    fillWAV(offset, chunk.data(), size);
    hash = fnv1a(hash, chunk.data(), size);
  }
  return hash;
}

std::uint64_t fileChecksum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  std::uint64_t hash = fnvStart;
  // A short final read makes read() fail, but gcount() still reports the bytes it got, so the tail
  // is hashed; the next pass reads 0 bytes and stops. A file that cannot be opened gives fnvStart.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    hash = fnv1a(hash, chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hash;
}

TEST_F(SpeechFaultEndToEnd, AVeryLargeWAVIsWrittenWholeWithoutASecondCopyInMemory) {
  // 200 MiB, large enough that an extra copy of the body would show clearly in peak memory.
  constexpr std::size_t length = 200u << 20;
  ScriptedReply audio;
  audio.headers = {{"Content-Type", "audio/wav"}};
  // The server produces the body chunk by chunk through fillWAV, so the test itself never holds
  // the whole body.
  audio.generateBody = fillWAV;
  audio.generatedLength = length;
  server.setDefault("POST", "/v1/audio/speech", audio);
  // VmHWM is the peak resident set size, in KiB, from the process's Linux status file.
  const std::optional<long> before = statusField(helper->pid(), "VmHWM");

  const std::string target = home / "big.wav";
  EXPECT_EQ(call("1", "save_audio", {{"text", "A long chapter"}, {"path", "~/big.wav"}}), resultLine("1", target));
  // Read while the helper still runs: its peak over the whole call.
  const std::optional<long> peakKiB = statusField(helper->pid(), "VmHWM");
  ASSERT_TRUE(before && peakKiB);

  ASSERT_EQ(std::filesystem::file_size(target), length);
  EXPECT_EQ(fileChecksum(target), generatedChecksum(length));
  std::filesystem::remove(target);

  // 200 MiB is 204800 KiB, so the limit without a sanitizer is 3 * 204800 / 2 = 307200 KiB, and
  // 409600 KiB under ASan.
  const long bodyKiB = static_cast<long>(length / 1024);
  std::printf("helper peak memory: %ld KiB before, %ld KiB after a %ld KiB body\n", *before, *peakKiB, bodyKiB);
  // One copy of the body and the helper itself: a second copy, or a buffer
  // grown by doubling (up to three times the size while it moves), goes
  // past one and a half. ASan adds an eighth for its shadow; under TSan the
  // shadow is several times the body and says nothing about copies.
  if constexpr (sanitizer == Sanitizer::none) {
    EXPECT_LE(*peakKiB, 3 * bodyKiB / 2) << "the body was copied, or grown by doubling, on its way to the file";
  } else if constexpr (sanitizer == Sanitizer::address) {
    EXPECT_LE(*peakKiB, 2 * bodyKiB) << "the body was copied, or grown by doubling, on its way to the file";
  }
}

TEST_F(SpeechFaultEndToEnd, FollowsTheAppWhenItRestartsWithANewPortAndToken) {
  // With no provider or language, the listing shows "?" for each.
  server.setDefault("GET", "/v1/voices", reply(R"({"voices":[{"id":"first"}]})"));
  EXPECT_EQ(call("1", "list_voices"), resultLine("1", "first: first (?, ?)"));

  // The app restarts: another port and another token, the old server gone.
  auto restarted = std::make_unique<FakeSpeechServer>(home / "elsewhere", "rotated-token");
  restarted->setDefault("GET", "/v1/voices", reply(R"({"voices":[{"id":"second"}]})"));
  // Rewrites the discovery file the helper reads so that it points at the new port and token; the
  // first server stays up, but it must no longer be called.
  server.writeDiscovery(restarted->port(), "rotated-token");
  EXPECT_EQ(call("2", "list_voices"), resultLine("2", "second: second (?, ?)"));

  // And again, the token alone this time.
  restarted->setToken("third-token");
  server.writeDiscovery(restarted->port(), "third-token");
  EXPECT_EQ(call("3", "list_voices"), resultLine("3", "second: second (?, ?)"));

  // The first server saw only call 1, and the restarted one saw calls 2 and 3, each with the token
  // current at the time.
  EXPECT_EQ(server.received().size(), 1u);
  const auto seen = restarted->received();
  ASSERT_EQ(seen.size(), 2u) << "no 401 round trip: the file is read before every call";
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer rotated-token");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer third-token");
}

TEST_F(SpeechFaultEndToEnd, ABrokenDiscoveryFileMeansNotRunningUntilItIsWholeAgain) {
  server.setDefault("GET", "/v1/voices", reply(R"({"voices":[{"id":"v"}]})"));
  const std::string path = server.discoveryPath();
  // The valid discovery contents; the cases below cut them short or put something else in their
  // place.
  const std::string whole = json({{"port", server.port()}, {"token", server.token()}}).dump();
  struct Case {
    std::function<void()> breakIt;
    const char* why;
  };
  const Case cases[] = {
      {[&] { std::filesystem::create_directory(path); }, "a folder in its place"},
      {[&] { std::filesystem::create_symlink(home / "nowhere.json", path); }, "a dangling link"},
      {[&] { std::filesystem::create_symlink(home.path(), path); }, "a link to a folder"},
      {[&] { writeFile(path, ""); }, "empty"},
      {[&] { writeFile(path, whole.substr(0, whole.size() / 2)); }, "cut off half-way"},
      {[&] { writeFile(path, whole.substr(0, whole.size() - 1)); }, "missing only its closing brace"},
  };
  // Ids go up by two per case: the broken call, then the mended one.
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // remove_all clears whatever the last step left there (a file, a folder or a link) and does
    // not follow a link to its target.
    std::filesystem::remove_all(path);
    c.breakIt();
    const std::string broken = std::to_string(++id);
    EXPECT_EQ(call(broken, "list_voices"), resultLine(broken, notRunning, true));

    std::filesystem::remove_all(path);
    // Rewrites a whole file, so the next call must reach the server again.
    server.writeDiscovery(server.port(), server.token());
    const std::string mended = std::to_string(++id);
    EXPECT_EQ(call(mended, "list_voices"), resultLine(mended, "v: v (?, ?)"));
  }
  // Only the six mended calls reach the server; the broken ones stop before sending.
  EXPECT_EQ(server.received().size(), std::size(cases)) << "a broken file sends nothing";
}

}  // namespace
}  // namespace kestrune::test
