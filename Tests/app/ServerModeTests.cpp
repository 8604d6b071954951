// The real Kestrune server as processes of one account: one server at a
// time, and the private data folder it insists on.
#include "LoopbackClient.hpp"
#include "McpProcess.hpp"
#include "TempDir.hpp"

#include "server/ServerSwitch.hpp"
#include "speech/Synthesizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

namespace kestrune::test {
namespace {

using nlohmann::json;

// lstat reports a symbolic link itself rather than its target. The mask keeps the permission,
// setuid, setgid and sticky bits, and on failure the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ServerModeTest : public ::testing::Test {
 protected:
  // home becomes the server's home folder, and the tests expect its data folder at
  // .local/share/Kestrune inside it. SDL's dummy audio driver lets the server start without a
  // sound device.
  std::unique_ptr<McpProcess> startServer(std::vector<std::string> arguments = {}) {
    McpProcessOptions options;
    options.binary = KESTRUNE_APP_BINARY;
    options.arguments = std::move(arguments);
    options.home = home.path();
    options.environment = {{"SDL_AUDIODRIVER", "dummy"}};
    return std::make_unique<McpProcess>(options);
  }

  /// The discovery file once `server` has written it, or "".
  std::string discoveryOf(McpProcess& server) {
    // This polls for up to 60 seconds until the file exists or the server has ended. The existence
    // check is repeated because an ended server stops the wait without having written anything,
    // and then "" comes back.
    const bool written = waitUntil(
        [&] { return std::filesystem::exists(discoveryFile) || server.wait(std::chrono::milliseconds(0)); }, 60s);
    return written && std::filesystem::exists(discoveryFile) ? readFile(discoveryFile) : "";
  }

  /// What the server named by `discovery` answers to GET /v1/voices, or nothing.
  static std::optional<json> voicesOf(const std::string& discovery) {
    // Parsing runs without exceptions, so bad JSON gives a discarded value and nothing comes back.
    // The request is raw HTTP/1.1 with the token as a bearer credential, and only a 200 reply
    // counts.
    const json d = json::parse(discovery, nullptr, false);
    if (d.is_discarded()) return std::nullopt;
    Client client(d["port"].get<int>());
    const std::string token = d["token"].get<std::string>();
    if (!client.send("GET /v1/voices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n")) {
      return std::nullopt;
    }
    const auto reply = client.read(30s);
    if (!reply || reply->status != 200) return std::nullopt;
    return json::parse(reply->body, nullptr, false);
  }
  static bool answers(const std::string& discovery) { return voicesOf(discovery).has_value(); }

  // Each test has one temp home, so every server started in a test shares this data folder and
  // discovery file.
  TempDir home;
  const std::string folder = home / ".local/share/Kestrune";
  const std::string discoveryFile = folder + "/speech-server.json";
};

TEST_F(ServerModeTest, ASecondServerSaysOneRunsAndLeavesTheFirstAlone) {
  auto first = startServer();
  const std::string published = discoveryOf(*first);
  ASSERT_FALSE(published.empty()) << first->stderrText();

  auto second = startServer();
  EXPECT_EQ(second->wait(60s), 1);
  EXPECT_NE(second->stderrText().find("Kestrune: a Local speech server already runs for this account (process " +
                                       std::to_string(first->pid()) + "); only one can\n"),
            std::string::npos)
      << second->stderrText();
  EXPECT_EQ(readFile(discoveryFile), published) << "the first one's entry stands";
  EXPECT_TRUE(answers(published));

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0) << first->stderrText();
  // A SIGTERM stop exits 0 and removes the discovery file.
  EXPECT_FALSE(std::filesystem::exists(discoveryFile));

  // Once the first has gone, however it went, the next one serves.
  auto third = startServer();
  const std::string thirds = discoveryOf(*third);
  ASSERT_FALSE(thirds.empty()) << third->stderrText();
  // SIGKILL gives the third no chance to clean up and can leave its entry behind. The fourth is
  // therefore awaited until the file's contents differ from the third's, not merely until the file
  // exists.
  third->signal(SIGKILL);
  EXPECT_EQ(third->wait(60s), 128 + SIGKILL);
  auto fourth = startServer();
  ASSERT_TRUE(waitUntil([&] { return readFile(discoveryFile) != thirds; }, 60s)) << fourth->stderrText();
  EXPECT_TRUE(answers(readFile(discoveryFile)));
  fourth->signal(SIGTERM);
  EXPECT_EQ(fourth->wait(60s), 0) << fourth->stderrText();
}

TEST_F(ServerModeTest, ASecondStartFromTheMenuShowsTheFirstOnesWindowAndEndsWell) {
  auto first = startServer();
  const std::string published = discoveryOf(*first);
  ASSERT_FALSE(published.empty()) << first->stderrText();
  // With --window, the second start exits 0 after asking the first to show its window, and the
  // first keeps serving.
  auto fromMenu = startServer({"--window"});
  EXPECT_EQ(fromMenu->wait(60s), 0) << fromMenu->stderrText();
  EXPECT_NE(fromMenu->stderrText().find("Kestrune already runs (process " + std::to_string(first->pid()) +
                                         "); it shows its main window"),
            std::string::npos)
      << fromMenu->stderrText();
  EXPECT_TRUE(answers(published)) << "the first one serves on, asked to show its window";
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0) << first->stderrText();
}

TEST_F(ServerModeTest, TheDefaultVoiceSavedInSettingsIsTheDefaultAndAGoneOneIsSaid) {
  std::filesystem::create_directories(folder);
  struct Case {
    std::string saved;
    std::string wantDefault;  // empty: the synthesizer's own
    std::string wantSaid;
    std::string why;
  };
  // The preferences file is rewritten before each start. An empty wantDefault expects the
  // synthesizer's own default, and wantSaid, when set, must appear in stderr after the stop.
  const Case cases[] = {
      {R"({"defaultVoice": "espeak:gmw/en-US"})", "espeak:gmw/en-US", "", "a voice the app has"},
      {R"({"defaultVoice": "espeak:no-such-voice"})", "", "the saved default voice espeak:no-such-voice is gone",
       "a voice no longer installed"},
      {"not json", "", "", "an unreadable file counts as none"},
  };
  auto synthesizer = app::Synthesizer::make();
  ASSERT_TRUE(synthesizer) << synthesizer.reason();
  const std::string own = (*synthesizer)->defaultVoice();
  // If the saved voice were the built-in default, the first case could not tell a setting that was
  // read from the fallback.
  ASSERT_NE(own, "espeak:gmw/en-US") << "the saved voice must differ from the app's own default";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writeFile(folder + "/preferences.json", c.saved);
    auto server = startServer();
    const std::string published = discoveryOf(*server);
    ASSERT_FALSE(published.empty()) << server->stderrText();
    const auto voices = voicesOf(published);
    ASSERT_TRUE(voices.has_value());
    EXPECT_EQ((*voices)["default"], c.wantDefault.empty() ? own : c.wantDefault);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(60s), 0);
    if (!c.wantSaid.empty()) {
      EXPECT_NE(server->stderrText().find(c.wantSaid), std::string::npos) << server->stderrText();
    }
  }
}

TEST_F(ServerModeTest, TheDataFolderIsMadePrivateAndALinkedOneRefused) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  auto loose = startServer();
  ASSERT_FALSE(discoveryOf(*loose).empty()) << loose->stderrText();
  EXPECT_EQ(modeOf(folder), 0700u) << "tightened";
  loose->signal(SIGTERM);
  EXPECT_EQ(loose->wait(60s), 0);

  std::filesystem::remove_all(folder);
  const std::string elsewhere = home / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0777);
  // The data folder path is now a link to a world-writable folder. The server must refuse with
  // exit 1, write nothing there and leave that folder's mode at 0777.
  std::filesystem::create_directory_symlink(elsewhere, folder);
  auto linked = startServer();
  EXPECT_EQ(linked->wait(60s), 1);
  EXPECT_NE(linked->stderrText().find("Kestrune: " + folder +
                                      " is a symbolic link; Kestrune keeps its private files only in a folder of its "
                                      "own\n"),
            std::string::npos)
      << linked->stderrText();
  EXPECT_EQ(folderEntries(elsewhere), std::vector<std::string>{}) << "nothing written through the link";
  EXPECT_EQ(modeOf(elsewhere), 0777u) << "the link's target left as it was";
}

TEST(ServerSwitch, SwitchesOffAndOnAgainAndHoldsTheAccountWhileOn) {
  TempDir dir;
  const std::string folder = dir / "Kestrune";
  auto synthesizer = app::Synthesizer::make();
  ASSERT_TRUE(synthesizer) << synthesizer.reason();
  // Both switches share one speech service, profile store and folder inside this process, so the
  // one-server rule is checked within a process as well as between processes.
  app::SpeechService speech(std::move(*synthesizer));
  app::ProfileStore profiles(folder + "/profiles.json");
  app::ServerSwitch first(speech, profiles, folder);
  app::ServerSwitch second(speech, profiles, folder);
  const std::string discoveryFile = folder + "/speech-server.json";
  const auto answers = [&] {
    const json d = json::parse(readFile(discoveryFile), nullptr, false);
    if (d.is_discarded()) return false;
    Client client(d["port"].get<int>());
    if (!client.send("GET /v1/voices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     d["token"].get<std::string>() + "\r\n\r\n")) {
      return false;
    }
    const auto reply = client.read(30s);
    return reply && reply->status == 200;
  };

  // on returns the listening port or a reason, and a second on of the same switch returns the same
  // port.
  const auto port = first.on();
  ASSERT_TRUE(port) << port.reason();
  const auto again = first.on();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port) << "on twice is on";
  EXPECT_TRUE(answers());
  const std::string published = readFile(discoveryFile);
  const auto refused = second.on();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.reason().starts_with("a Local speech server already runs for this account")) << refused.reason();
  EXPECT_FALSE(second.isOn());
  EXPECT_EQ(readFile(discoveryFile), published);

  // off removes the discovery file and closes the port, which frees the account for second. Its
  // new discovery contents differ because the port or token changes.
  first.off();
  EXPECT_FALSE(std::filesystem::exists(discoveryFile));
  EXPECT_FALSE(Client(*port).connected()) << "nothing listens on the old port";
  ASSERT_TRUE(second.on()) << "the account is free again";
  EXPECT_TRUE(answers());
  EXPECT_NE(readFile(discoveryFile), published) << "a fresh port and token";
  second.off();
  ASSERT_TRUE(first.on()) << "and switching on again works";
  EXPECT_TRUE(answers());
}

}  // namespace
}  // namespace kestrune::test
