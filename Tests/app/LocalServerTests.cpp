// The Local speech server over real sockets on 127.0.0.1, with real engines
// and SDL's disk audio driver recording what plays.
#include "server/LocalServer.hpp"

#include "AudioChecks.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <set>
#include <cstdlib>
#include <future>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string token = "0123456789abcdef0123456789abcdef";
// The error text that speech requests must return when no player can be opened.
const std::string noDevice = "No audio output device is available.";
// Several sentences, long enough to keep playing for seconds while a test acts on it.
const std::string longText =
    "This is a long text that goes on for a while. It has many sentences, so that it plays for some seconds. "
    "Every sentence adds a little more to hear. The listener may stop it at any time. Nobody minds. "
    "There is more to come, and then more again, until the end of the text is reached at last.";

// Status -1 marks a transport failure, so status expectations fail rather than the test stopping.
struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  // Parsing with exceptions off returns a discarded value for a body that is not JSON instead of
  // throwing here.
  json object() const { return json::parse(body, nullptr, false); }
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", audioFile.c_str(), 1);
    // SetUp plays through the real Player::open into SDL's disk driver.
    start(&app::Player::open);
  }

  // Can be called again from a test: it tears down the server before the service it refers to,
  // then builds new real engines and a ProfileStore that rereads the profile file. A failing
  // ASSERT here returns only from start.
  void start(app::SpeechService::PlayerOpener opener) {
    server.reset();
    speech.reset();
    auto synthesizer = app::Synthesizer::make();
    ASSERT_TRUE(synthesizer) << synthesizer.reason();
    profiles = std::make_unique<app::ProfileStore>(dir / "Kestrune/profiles.json");
    speech = std::make_unique<app::SpeechService>(std::move(*synthesizer), std::move(opener));
    server = std::make_unique<app::LocalServer>(*speech, *profiles, token, dir.path());
    const auto bound = server->start();
    ASSERT_TRUE(bound) << bound.reason();
    port = *bound;
  }

  void TearDown() override {
    server.reset();
    speech.reset();
  }

  // Opens one httplib client per call. The 120-second read timeout covers /v1/speak, which replies
  // only after playback. A nullopt authorization sends no header, and any method other than GET or
  // POST goes out as DELETE.
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             std::optional<std::string> authorization = "Bearer " + token) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120s);
    httplib::Headers headers;
    if (authorization) headers.emplace("Authorization", *authorization);
    httplib::Result result = method == "GET" ? client.Get(path.c_str(), headers)
                             : method == "POST"
                                 ? client.Post(path.c_str(), headers, body, "application/json")
                                 : client.Delete(path.c_str(), headers);
    if (!result) return Reply{-1, "transport error " + httplib::to_string(result.error()), ""};
    return Reply{result->status, result->body, result->get_header_value("Content-Type")};
  }

  Reply post(const std::string& path, const json& body) { return send("POST", path, body.dump()); }

  /// The samples of a WAV from POST /v1/audio/speech.
  std::vector<std::int16_t> render(const json& body) {
    const Reply reply = post("/v1/audio/speech", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "audio/wav");
    EXPECT_EQ(reply.body.substr(0, 4), "RIFF");
    // Offset 44 skips the WAV header.
    return samplesOf(reply.body, 44);
  }

  /// Waits until the recording has grown by `seconds` past its current size, so
  /// that what played before now is on disk (the driver writes at playback pace).
  std::vector<std::int16_t> recordingSettled(double seconds = 0.5) {
    // The target is the current size plus seconds * appSampleRate * 2 bytes; for 0.5 s that is
    // appSampleRate bytes, two bytes a sample.
    const std::size_t target = readFile(audioFile).size() + static_cast<std::size_t>(seconds * appSampleRate * 2);
    EXPECT_TRUE(waitUntil([&] { return readFile(audioFile).size() >= target; }, 30s));
    return samplesOf(readFile(audioFile));
  }

  /// Waits until something audible has been recorded.
  bool playbackBegan() {
    // Polls the recording until audibleSpan finds sound in it.
    return waitUntil([&] { return audibleSpan(samplesOf(readFile(audioFile))).has_value(); }, 30s);
  }

  TempDir dir;
  const std::string audioFile = dir / "audio.raw";
  std::unique_ptr<app::ProfileStore> profiles;
  std::unique_ptr<app::SpeechService> speech;
  std::unique_ptr<app::LocalServer> server;
  int port = 0;
};

TEST_F(LocalServerTest, RefusesEveryRequestWithoutTheExactBearerToken) {
  struct Case {
    std::optional<std::string> authorization;
    std::string why;
  };
  // Every value here differs from the exact "Bearer <token>": missing, empty, one character off,
  // one character longer, a lower-case scheme, no scheme, or another scheme.
  const Case cases[] = {
      {std::nullopt, "no header"},
      {"Bearer ", "empty token"},
      {"Bearer 0123456789abcdef0123456789abcdee", "last character wrong"},
      {"Bearer " + token + "0", "one character more"},
      {"bearer " + token, "scheme in lower case"},
      {token, "no scheme"},
      {"Basic " + token, "other scheme"},
  };
  for (const Case& c : cases) {
    // An unknown path is included, so the 401 must come before routing would answer 404.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/voices"}, {"POST", "/v1/speak"}, {"POST", "/v1/stop"}, {"GET", "/v1/nowhere"}}) {
      SCOPED_TRACE(c.why + ": " + method + " " + path);
      const Reply reply = send(method, path, R"({"input":"Hello."})", c.authorization);
      EXPECT_EQ(reply.status, 401);
      EXPECT_TRUE(reply.object()["error"].is_string()) << reply.body;
    }
  }
  EXPECT_EQ(send("GET", "/v1/voices").status, 200) << "the right token passes";
}

TEST_F(LocalServerTest, RefusesBadSpeechBodiesWith400AndAReason) {
  struct Case {
    std::string path;
    std::string body;
    std::string why;
  };
  const Case cases[] = {
      {"/v1/speak", "{\"input\": ", "bad JSON"},
      {"/v1/speak", "", "empty body"},
      {"/v1/read", "[\"Hello\"]", "array"},
      {"/v1/queue", "\"Hello\"", "string"},
      {"/v1/speak", "{}", "no input"},
      {"/v1/speak", R"({"input": 5})", "input not a string"},
      {"/v1/speak", R"({"input": ""})", "empty input"},
      {"/v1/audio/speech", "{\"input\": \" \\n\\t\\u00a0\\u3000\"}", "blank input, Unicode spaces too"},
      {"/v1/speak", R"({"input": "Hi", "voice": "espeak:nope/xx"})", "unknown voice"},
      {"/v1/read", R"({"input": "Hi", "voice": 3})", "voice not a string"},
      {"/v1/queue", R"({"input": "Hi", "voice": "profile:"})", "profile without a name"},
      {"/v1/speak", R"({"input": "Hi", "speed": "fast"})", "speed a string"},
      {"/v1/speak", R"({"input": "Hi", "speed": true})", "speed a boolean"},
      {"/v1/audio/speech", R"({"input": "Hi", "speed": 0.24})", "too slow"},
      {"/v1/audio/speech", R"({"input": "Hi", "speed": 4.01})", "too fast"},
      {"/v1/audio/speech", R"({"input": "Hi", "response_format": "mp3"})", "format other than wav"},
      {"/v1/audio/speech", R"({"input": "Hi", "response_format": 1})", "format not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + " on " + c.path);
    const Reply reply = send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    const json error = reply.object()["error"];
    ASSERT_TRUE(error.is_string()) << reply.body;
    EXPECT_FALSE(error.get<std::string>().empty());
  }
  // No recording file exists after these requests.
  EXPECT_FALSE(std::filesystem::exists(audioFile)) << "nothing was played";
  EXPECT_TRUE(profiles->all().empty()) << "no profile made by a refused request";
}

TEST_F(LocalServerTest, UnknownPathsAre404AndWrongMethods405) {
  struct Case {
    std::string method, path;
    int want;
  };
  // A trailing slash is a different path (404); a known path with the wrong method is 405.
  for (const Case& c : {Case{"GET", "/v1/nothing", 404}, Case{"POST", "/", 404}, Case{"GET", "/v1/speak/", 404},
                        Case{"GET", "/v1/speak", 405}, Case{"POST", "/v1/voices", 405},
                        Case{"DELETE", "/v1/profiles", 405}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply reply = send(c.method, c.path, "{}");
    EXPECT_EQ(reply.status, c.want);
    EXPECT_TRUE(reply.object()["error"].is_string()) << reply.body;
  }
}

TEST_F(LocalServerTest, VoicesListEveryEngineVoiceAndADefaultAmongThem) {
  const json voices = send("GET", "/v1/voices").object();
  ASSERT_TRUE(voices["voices"].is_array()) << voices;
  std::set<std::string> ids;
  for (const json& v : voices["voices"]) {
    SCOPED_TRACE(v.dump());
    for (const char* member : {"id", "name", "provider", "language"}) {
      EXPECT_TRUE(v[member].is_string() && !v[member].get<std::string>().empty()) << member;
    }
    ids.insert(v["id"].get<std::string>());
  }
  EXPECT_TRUE(ids.contains("flite:slt"));
  EXPECT_TRUE(ids.contains("espeak:gmw/en-US"));
  ASSERT_TRUE(voices["default"].is_string());
  EXPECT_TRUE(ids.contains(voices["default"].get<std::string>()));
}

TEST_F(LocalServerTest, AudioLengthGrowsWithTheTextAndShrinksWithSpeed) {
  const std::string once = "The rain in Spain stays mainly in the plain.";
  const auto one = render({{"input", once}, {"voice", "espeak:gmw/en-US"}});
  const auto three = render({{"input", once + " " + once + " " + once}, {"voice", "espeak:gmw/en-US"}});
  // Speed 2 should halve the length; the checks below allow 0.5 ± 0.1 for it and 3 ± 0.5 for
  // tripled text.
  const auto fast = render({{"input", once}, {"voice", "espeak:gmw/en-US"}, {"speed", 2}, {"response_format", "wav"}});
  ASSERT_FALSE(one.empty());
  const double seconds = static_cast<double>(one.size()) / appSampleRate;
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 6.0);
  EXPECT_NEAR(static_cast<double>(three.size()) / static_cast<double>(one.size()), 3.0, 0.5);
  EXPECT_NEAR(static_cast<double>(fast.size()) / static_cast<double>(one.size()), 0.5, 0.1);
  EXPECT_TRUE(audibleSpan(one).has_value());
}

TEST_F(LocalServerTest, ProfilesGiveTheirVoiceAndSpeedAndAreCreatedOnFirstUse) {
  // A profile assigned by hand in the file, before the server starts.
  server.reset();
  speech.reset();
  profiles.reset();
  std::filesystem::create_directories(dir / "Kestrune");
  writeFile(dir / "Kestrune/profiles.json",
            json{{"profiles", {{{"name", "Deep"}, {"voice", "flite:rms"}, {"speed", 2}}}}}.dump());
  start(&app::Player::open);

  // flite's voices differ in timing and its lengths are repeatable (the
  // samples are not: it adds noise), so the length tells voice and speed.
  const std::string text = "Good evening.";
  // The body is taken by value, so adding input leaves the caller's json untouched.
  auto length = [&](json body) {
    body["input"] = text;
    return render(body).size();
  };
  // The two voices must differ in length, or the profile comparisons below would prove nothing.
  ASSERT_NE(length({{"voice", "flite:rms"}}), length({{"voice", "flite:slt"}}));
  EXPECT_EQ(length({{"voice", "profile:Deep"}}), length({{"voice", "flite:rms"}, {"speed", 2}}));
  EXPECT_EQ(length({{"voice", "profile:Deep"}, {"speed", 1}}), length({{"voice", "flite:rms"}}))
      << "an explicit speed wins";
  // This compares against flite:slt, so it relies on that being the default voice.
  EXPECT_EQ(length({{"voice", "profile:New One"}}), length({{"voice", "flite:slt"}}))
      << "an unknown profile speaks with the default voice";

  json listed = send("GET", "/v1/profiles").object();
  ASSERT_TRUE(listed["profiles"].is_array()) << listed;
  // The hand-written profile comes first, followed by the one made on first use.
  ASSERT_EQ(listed["profiles"].size(), 2u) << listed;
  json deep = listed["profiles"][0];
  json fresh = listed["profiles"][1];
  EXPECT_EQ(deep["name"], "Deep");
  EXPECT_EQ(deep["voice"], "flite:rms");
  EXPECT_EQ(deep["speed"], 2);
  EXPECT_EQ(fresh["name"], "New One");
  EXPECT_FALSE(fresh.contains("voice")) << "unassigned";
  EXPECT_FALSE(fresh.contains("speed"));
  for (const json& p : listed["profiles"]) {
    SCOPED_TRACE(p.dump());
    ASSERT_TRUE(p["lastUsed"].is_string());
    const auto used = app::parseIso8601(p["lastUsed"].get<std::string>());
    ASSERT_TRUE(used.has_value());
    // Each lastUsed time must parse and lie within five minutes of now, so it was set during this
    // test.
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *used), 5min);
  }
}

TEST_F(LocalServerTest, SpeakRepliesWhenPlaybackEndsAndAllOfItWasPlayed) {
  const json body = {{"input", "Hello there. This is a short test of playback."}, {"voice", "flite:slt"}};
  const auto expected = render(body);
  const auto started = std::chrono::steady_clock::now();
  // /v1/speak replies only after playback, so the elapsed time must exceed 80% of the audible
  // length of the same text.
  const Reply reply = post("/v1/speak", body);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.object(), (json{{"completed", true}}));
  EXPECT_GT(elapsed, audibleSeconds(expected) * 0.8) << "the reply waited for playback";

  const auto recorded = recordingSettled();
  // The recorded audible time must be within 0.1 s of the rendered file's, so nothing was cut off.
  EXPECT_NEAR(audibleSeconds(recorded), audibleSeconds(expected), 0.1);
}

TEST_F(LocalServerTest, StopEndsALongSpeakAtOnceAsInterrupted) {
  // The speak runs on another thread because it blocks until playback ends or is stopped.
  auto speaking = std::async(std::launch::async, [&] { return post("/v1/speak", {{"input", longText}}); });
  ASSERT_TRUE(playbackBegan());
  // Half the byte count is the sample count at the moment of the stop.
  const auto stopAt = readFile(audioFile).size() / 2;
  const Reply stopped = send("POST", "/v1/stop", "");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.object(), json::object());
  ASSERT_EQ(speaking.wait_for(30s), std::future_status::ready);
  const Reply spoken = speaking.get();
  EXPECT_EQ(spoken.status, 200);
  EXPECT_EQ(spoken.object(), (json{{"completed", false}}));

  // Half a second after the stop (far more than a device period) nothing is audible any more.
  const auto recorded = recordingSettled(1.5);
  // Skips half a second of samples past the stop before requiring silence.
  const std::vector<std::int16_t> after(recorded.begin() + static_cast<std::ptrdiff_t>(stopAt + appSampleRate / 2),
                                        recorded.end());
  EXPECT_FALSE(audibleSpan(after).has_value());
}

TEST_F(LocalServerTest, ANewSpeakInterruptsTheOneThatPlays) {
  auto first = std::async(std::launch::async, [&] { return post("/v1/speak", {{"input", longText}}); });
  ASSERT_TRUE(playbackBegan());
  // The short speak completes and the long one ends with completed false.
  const Reply second = post("/v1/speak", {{"input", "Short."}});
  EXPECT_EQ(second.object(), (json{{"completed", true}}));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().object(), (json{{"completed", false}}));
}

TEST_F(LocalServerTest, QueuePositionsCountWhatPlaysOrWaitsAndStopEmptiesTheQueue) {
  // What plays counts as position 1, so three queued texts get positions 1, 2 and 3.
  for (int want : {1, 2, 3}) {
    SCOPED_TRACE(want);
    const Reply reply = post("/v1/queue", {{"input", longText}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.object(), (json{{"position", want}}));
  }
  EXPECT_EQ(send("POST", "/v1/stop").status, 200);
  // After the stop nothing plays or waits, so the next text takes position 1 again.
  EXPECT_EQ(post("/v1/queue", {{"input", "Again."}}).object(), (json{{"position", 1}}));
}

TEST_F(LocalServerTest, ReadRepliesAtOnceWhileTheTextPlays) {
  const auto started = std::chrono::steady_clock::now();
  const Reply reply = post("/v1/read", {{"input", longText}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.object(), json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the text itself lasts far longer";
  EXPECT_TRUE(playbackBegan());
  EXPECT_EQ(post("/v1/queue", {{"input", "Next."}}).object(), (json{{"position", 2}})) << "the read still plays";
}

TEST_F(LocalServerTest, WithoutAnAudioDeviceSpeechFailsButFilesStillWork) {
  // An opener that always fails stands for a machine without an audio device.
  start([](std::function<void()>) -> app::Outcome<std::unique_ptr<app::Player>> {
    return app::Failure{"no device here"};
  });
  for (const std::string path : {"/v1/speak", "/v1/read", "/v1/queue"}) {
    SCOPED_TRACE(path);
    const Reply reply = post(path, {{"input", "Hello."}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.object(), (json{{"error", noDevice}}));
  }
  // Stop succeeds with no player, and rendering a file needs no device.
  EXPECT_EQ(send("POST", "/v1/stop").status, 200);
  EXPECT_FALSE(render({{"input", "Hello."}}).empty());
}

}  // namespace
}  // namespace kestrune::test
