// The Local speech server against clients that try to hurt it, over real
// sockets: what they cost it in memory and time, and that a client with
// the token is served meanwhile. Speech comes from a scripted synthesizer
// (a megabyte of text takes the real engines hours); playback goes to
// SDL's disk driver.
#include "server/LocalServer.hpp"

#include "LoopbackClient.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrune::test {
namespace {

using nlohmann::json;

// The server in SetUp is built with this 32-character token; post and get send it as a Bearer
// credential unless post is given another Authorization value.
const std::string token = "0123456789abcdef0123456789abcdef";

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB, so a
// stream of short-lived buffers shows as resident memory there.
constexpr bool freedMemoryIsReturned = false;
#else
// The megabyte-WAV test holds the server to its 32 MiB peak only when this is true, because a
// quarantine of freed blocks would count toward resident memory.
constexpr bool freedMemoryIsReturned = true;
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer shadows every byte touched with several more, so resident
// growth there is a multiple of what the server itself keeps.
constexpr long residentScale = 4;
#else
// Multiplies every 32 MiB growth limit below, so without ThreadSanitizer the limit stays at 32 *
// 1024 KiB.
constexpr long residentScale = 1;
#endif

/// Every sentence becomes `samplesPerSentence` samples, after `delay`, in
/// pieces of 1,000. Counts the sentences it made, those starting with
/// "Marker" apart, and keeps the first word of each.
class ScriptedSynthesizer final : public app::Synthesizer {
 public:
  const std::vector<app::Voice>& voices() const override { return voices_; }
  // voices_ holds exactly one entry, so front() always has an element and the default voice is
  // "test:one".
  const std::string& defaultVoice() const override { return voices_.front().id; }
  using app::Synthesizer::synthesize;
  // Counts the sentence, records its first word, waits for delay, then hands the sink 1,000-sample
  // pieces until samplesPerSentence is reached or the sink refuses. The loop rounds up to whole
  // pieces: 2,000 gives two pieces, and 22,050 gives 23 pieces, or 23,000 samples. A refusing sink
  // still yields Ok, so a receiver that went away ends the sentence without an error.
  app::Outcome<> synthesize(std::string_view text, const std::string&, double, int,
                            const app::AudioSink& sink) override {
    (text.starts_with("Marker") ? markers : sentences) += 1;
    {
      std::lock_guard lock(mutex_);
      // The first word is the text up to the first space; text without a space is stored whole.
      firstWords_.insert(std::string(text.substr(0, text.find(' '))));
    }
    if (delay.load() > 0ms) std::this_thread::sleep_for(delay.load());
    const std::vector<std::int16_t> piece(1000, 1234);
    for (std::size_t made = 0; made < samplesPerSentence; made += piece.size()) {
      // A false return means the receiver wants no more audio, so the rest of the sentence is not
      // produced.
      if (!sink(piece)) return Ok{};
    }
    return Ok{};
  }

  // The test thread sets these counters and settings while server threads use them, hence atomics.
  std::atomic<std::size_t> sentences{0};
  std::atomic<std::size_t> markers{0};
  std::atomic<std::chrono::milliseconds> delay{0ms};
  std::atomic<std::size_t> samplesPerSentence{2000};

  // Lets a test wait until a render whose text begins with a given word has reached the
  // synthesizer.
  bool said(const std::string& firstWord) {
    std::lock_guard lock(mutex_);
    return firstWords_.contains(firstWord);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> firstWords_;  ///< guarded by mutex_
  std::vector<app::Voice> voices_ = {{"test:one", "One", "test", "en"}};
};

/// About a megabyte of text in sentences of 71 bytes.
std::string megabyteOfText() {
  // The loop appends whole sentences only while the total stays at most 1,000,000 bytes, so the
  // text ends on a sentence boundary just under a megabyte.
  const std::string sentence = "The quick brown fox jumps over the lazy dog, and then it rests a while. ";
  std::string text;
  while (text.size() + sentence.size() <= 1'000'000) text += sentence;
  return text;
}

// The request is raw HTTP/1.1 with Content-Length taken from the body. Pass auth to send a wrong
// or missing credential.
std::string post(const std::string& path, const std::string& body, const std::string& auth = "Bearer " + token) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// Reads four bytes at `at` as a little-endian number, starting from the highest byte: bytes 24 00
// 00 00 give 36. The caller must make sure at + 4 is within b.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

class LocalServerGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a socket the server has closed fails with an error instead
    // of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir / "audio.raw").c_str(), 1);
    // Ownership passes to the SpeechService; the raw pointer stays valid until speech.reset() in
    // TearDown.
    auto owned = std::make_unique<ScriptedSynthesizer>();
    synthesizer = owned.get();
    speech = std::make_unique<app::SpeechService>(std::move(owned));
    // The server is given references to *speech and profiles, so both must outlive it.
    server = std::make_unique<app::LocalServer>(*speech, profiles, token, dir.path());
    // On success, start yields the port it bound, which every Client below connects to.
    const auto bound = server->start();
    ASSERT_TRUE(bound) << bound.reason();
    port = *bound;
  }

  void TearDown() override {
    // The server goes first because it was constructed with a reference to *speech.
    server.reset();
    speech.reset();
  }

  /// One request on a connection of its own; nothing when no reply came in time.
  std::optional<Reply> ask(const std::string& request, Clock::duration within = 30s) {
    Client client(port);
    if (!client.send(request)) return std::nullopt;
    return client.read(within);
  }

  /// A short audio file; its reply shows that the worker took a turn.
  void marker(const std::string& text) {
    // The wait is longer than ask's default because a marker may have to wait for its turn behind
    // another render.
    const auto reply = ask(post("/v1/audio/speech", json{{"input", text}}.dump()), 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }

  TempDir dir;
  app::ProfileStore profiles{dir / "profiles.json"};
  ScriptedSynthesizer* synthesizer = nullptr;
  std::unique_ptr<app::SpeechService> speech;
  std::unique_ptr<app::LocalServer> server;
  int port = 0;
};

TEST_F(LocalServerGuardTest, ClientsWithoutTheTokenCostLittleAndDelayNobody) {
  const long before = residentKiB();
  // Endless heads and a body after the refusal, a megabyte at a time.
  const std::string block(1 << 20, 'a');
  // Three floods, none with the token: a query string that never ends, a header line that never
  // ends, and a declared 512 MiB body.
  const std::string openings[] = {"GET /v1/voices?", "GET /v1/voices HTTP/1.1\r\nX-Long: ",
                                  "POST /v1/speak HTTP/1.1\r\nContent-Length: 536870912\r\n\r\n"};
  std::vector<std::future<std::size_t>> endless;
  for (const std::string& opening : openings) {
    // Each flood runs on its own thread and takes opening by value, because the loop variable
    // changes.
    endless.push_back(std::async(std::launch::async, [&, opening] {
      Client client(port);
      std::size_t sent = client.sendSome(opening, 10s);
      // Each flood stops at 64 MiB, or sooner once the server accepts less than a full block
      // within five seconds, that is, once it stops reading or closes.
      while (sent < (64u << 20)) {
        const std::size_t took = client.sendSome(block, 5s);
        sent += took;
        if (took < block.size()) break;
      }
      return sent;
    }));
  }
  // Slow heads, a byte every two seconds, and idle connections.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<Client>(port));
  // Each byte goes to all eight slow clients, then the thread waits two seconds. The predicate is
  // always false, so only the timeout or the jthread's stop request ends the wait, and destroying
  // the dribbler at the end of the test ends it at once.
  std::jthread dribbler([&](std::stop_token stop) {
    const std::string head = "GET /v1/voices HTTP/1.1\r\nX-Slow: " + std::string(1000, 's');
    for (std::size_t at = 0; at < head.size() && !stop.stop_requested(); ++at) {
      // MSG_DONTWAIT keeps a full socket buffer from blocking the dribbler.
      for (auto& c : slow) ::send(c->fd(), head.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::mutex mutex;
      std::condition_variable_any tick;
      std::unique_lock lock(mutex);
      tick.wait_for(lock, stop, 2s, [] { return false; });
    }
  });
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(port));

  const auto asked = Clock::now();
  // The token holder must get 200 within a second while the floods, slow heads and 200 idle
  // connections are all open.
  const auto reply = ask(get("/v1/voices"));
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(took, 1s);

  for (auto& sent : endless) {
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    // Each flood must have been cut off before 16 MiB reached the server.
    EXPECT_LT(sent.get(), 16u << 20) << "bytes the server let in before it closed";
  }
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 32 * 1024 * residentScale) << "KiB grown";
  std::printf("[ measured ] an authorised request among floods: %.3f s; memory %+ld KiB\n", seconds(took), grown);
}

TEST_F(LocalServerGuardTest, BodiesThatAreTooDeepOrTooLargeAreRefusedCheaply) {
  const long before = residentKiB();
  // A body of 2,000,000 '[' and as many ']', about 4 MB, must be refused with the nesting message
  // without growing memory by 32 MiB.
  const std::string deep = R"({"input":"Hi.","x":)" + std::string(2'000'000, '[') + std::string(2'000'000, ']') + "}";
  const auto nested = ask(post("/v1/queue", deep));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 400);
  EXPECT_EQ(nested->body, R"({"error":"The request body nests deeper than 64 levels"})");
  EXPECT_LT(residentKiB() - before, 32 * 1024 * residentScale) << "KiB grown";

  // A body over the limit is refused from its head; the client sends no byte of it.
  Client client(port);
  // Only the head is sent; the 413 must come without the server waiting for the 57,000,000
  // promised bytes.
  ASSERT_TRUE(client.send("POST /v1/queue HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Length: 57000000\r\n\r\n"));
  const auto large = client.read();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);

  const auto voice = ask(post("/v1/queue", json{{"input", "Hi."}, {"voice", std::string(1'000'000, 'v')}}.dump()));
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->status, 400);
  // A megabyte-long voice must be refused with a body under 200 bytes, so the refusal does not
  // repeat the value it rejects.
  EXPECT_LT(voice->body.size(), 200u) << voice->body.substr(0, 200);
}

TEST_F(LocalServerGuardTest, TheBodyLimitAdmitsTheLongestTextTheHelperSends) {
  // 500,000 characters, each a control character escaped as six bytes.
  const std::string text = "Hi. " + std::string(499'996, '\x01');
  const std::string body = json{{"input", text}, {"voice", "test:one"}}.dump();
  ASSERT_GT(body.size(), 2'999'000u);
  const auto reply = ask(post("/v1/queue", body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST_F(LocalServerGuardTest, AMegabyteOfTextBecomesAWholeWavWithoutBeingHeldInMemory) {
  const long before = residentKiB();
  Client client(port);
  ASSERT_TRUE(client.send(post("/v1/audio/speech", json{{"input", megabyteOfText()}, {"voice", "test:one"}}.dump())));
  // The reply streams: its length and header are checked, its bytes counted, not kept.
  const std::string head = [&] {
    // The head is read one byte at a time, so no byte of the WAV is taken with it.
    std::string bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos) {
      const std::string got = client.readBytes(1, 120s);
      if (got.empty()) break;
      bytes += got;
    }
    return bytes;
  }();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_NE(head.find("Content-Type: audio/wav"), std::string::npos) << head;
  const std::size_t lengthAt = head.find("Content-Length: ");
  ASSERT_NE(lengthAt, std::string::npos) << head;
  // 16 is the length of "Content-Length: ".
  const std::uint64_t length = std::stoull(head.substr(lengthAt + 16));
  const std::string header = client.readBytes(44, 30s);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  // In a 44-byte WAV header, the RIFF size at offset 4 is the file length minus 8 and the data
  // size at offset 40 is the length minus 44.
  EXPECT_EQ(le32(header, 4), length - 8);
  EXPECT_EQ(le32(header, 40), length - 44);
  const std::size_t sentences = synthesizer->sentences;
  // Each sample is two bytes, so 2,000 samples make 4,000 bytes a sentence. Equality with the
  // count read now holds only if every sentence was made before the head fixed Content-Length.
  EXPECT_EQ(length - 44, sentences * synthesizer->samplesPerSentence * 2);
  EXPECT_GT(length, 20'000'000u);
  std::uint64_t received = 44;
  long peak = 0;
  while (received < length) {
    // Reads at most 1 MiB at a time and samples resident memory after each read, so the peak
    // covers the whole transfer.
    const std::string piece = client.readBytes(std::min<std::uint64_t>(length - received, 1 << 20), 30s);
    ASSERT_FALSE(piece.empty()) << "cut at " << received;
    received += piece.size();
    peak = std::max(peak, residentKiB() - before);
  }
  if (freedMemoryIsReturned) {
    EXPECT_LT(peak, 32 * 1024 * residentScale) << "KiB grown while a " << length << "-byte file was made and sent";
  }
  // While the file is still being read, the temp folder must show no entry for it.
  EXPECT_TRUE(folderEntries(dir.path()).empty()) << "the spooled file has no name";
  std::printf("[ measured ] a %llu-byte WAV from 1 MB of text: memory %+ld KiB at most\n",
              static_cast<unsigned long long>(length), peak);
}

TEST_F(LocalServerGuardTest, AClientThatLeavesStopsItsAudioAndNothingWaitsBehindIt) {
  // At 2 ms a sentence the megabyte text takes long enough that the render is still running while
  // the other requests are asked.
  synthesizer->delay = 2ms;
  std::optional<Client> leaving(std::in_place, port);
  ASSERT_TRUE(leaving->send(post("/v1/audio/speech", json{{"input", megabyteOfText()}}.dump())));
  // Twenty sentences show that the long render has started.
  ASSERT_TRUE(eventually([&] { return synthesizer->sentences >= 20; }, 60s));

  // Meanwhile every other request is answered, speech included.
  struct Case {
    std::string request;
    int want;
  };
  // A second audio render is among these, so renders must be able to share the worker with the
  // long one.
  const Case others[] = {{get("/v1/voices"), 200},
                         {post("/v1/queue", R"({"input":"Hello."})"), 200},
                         {post("/v1/stop", ""), 200},
                         {post("/v1/speak", R"({"input":"Hi."})"), 200},
                         {post("/v1/audio/speech", R"({"input":"Marker zero."})"), 200}};
  for (const Case& c : others) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const auto asked = Clock::now();
    const auto reply = ask(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.want) << reply->body;
    EXPECT_LT(Clock::now() - asked, 10s);
  }
  // Compared with the number of sentences the whole text would give; a lower count shows the long
  // render had not finished while the others were answered.
  EXPECT_LT(synthesizer->sentences, 14'000u) << "the long render was still under way";

  // Closing the socket makes the server's sink refuse audio for the long render.
  leaving.reset();
  // Two short renders after the client left: had the long one gone on, its
  // sentences would have come between them, as renders take turns.
  marker("Marker one.");
  const std::size_t afterFirst = synthesizer->sentences;
  marker("Marker two.");
  // Marker sentences are not counted in sentences, so the count stays the same only if no sentence
  // of the long text ran between the two markers.
  EXPECT_EQ(synthesizer->sentences, afterFirst) << "the render went on after its client left";
}

TEST_F(LocalServerGuardTest, ASpeakWhoseClientLeavesGoesOnPlaying) {
  // At 22,050 samples a sentence, each of the eight sentences lasts about a second, so playback
  // outlasts the client.
  synthesizer->samplesPerSentence = 22050;  // a second a sentence
  std::optional<Client> leaving(std::in_place, port);
  ASSERT_TRUE(leaving->send(post("/v1/speak", json{{"input", "One. Two. Three. Four. Five. Six. Seven. Eight."}}.dump())));
  ASSERT_TRUE(eventually([&] { return synthesizer->sentences >= 2; }, 30s));
  leaving.reset();
  const auto queued = ask(post("/v1/queue", R"({"input":"After."})"));
  ASSERT_TRUE(queued);
  // Position 2 means the abandoned speak still holds place 1.
  EXPECT_EQ(queued->body, R"({"position":2})") << "the speak still plays";
}

TEST_F(LocalServerGuardTest, AudioFilesBeyondTheLimitAtOnceAreRefused) {
  synthesizer->delay = 2ms;
  std::vector<std::unique_ptr<Client>> running;
  for (std::size_t i = 0; i < app::LocalServer::maximumRenders; ++i) {
    // Each text begins with its own first word, so said() can tell when that render has started.
    const std::string text = "Render" + std::to_string(i) + " begins. " + megabyteOfText();
    running.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(running.back()->send(post("/v1/audio/speech", json{{"input", text}}.dump())));
  }
  for (std::size_t i = 0; i < app::LocalServer::maximumRenders; ++i) {
    ASSERT_TRUE(eventually([&] { return synthesizer->said("Render" + std::to_string(i)); }, 60s)) << i;
  }
  // With maximumRenders renders under way, one more is refused with 503 instead of waiting.
  const auto refused = ask(post("/v1/audio/speech", R"({"input":"Marker."})"));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"Kestrune is making 4 audio files already; try again when one is done."})");
  // Destroying the last client closes its connection; eventually retries until the freed place is
  // taken.
  running.pop_back();
  EXPECT_TRUE(eventually([&] {
    const auto again = ask(post("/v1/audio/speech", R"({"input":"Marker."})"));
    return again && again->status == 200;
  })) << "a place frees up when a client leaves";
}

TEST_F(LocalServerGuardTest, OnlyTheLoopbackNamesAreServed) {
  struct Case {
    std::string host;
    int want;
  };
  for (const Case& c : {Case{"127.0.0.1", 200}, Case{"127.0.0.1:" + std::to_string(port), 200},
                        Case{"LocalHost:80", 200}, Case{"evil.example:" + std::to_string(port), 403},
                        Case{"127.0.0.1.evil.example", 403}, Case{"127.0.0.1:x", 403}}) {
    SCOPED_TRACE(c.host);
    const auto reply =
        ask("GET /v1/voices HTTP/1.1\r\nHost: " + c.host + "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
