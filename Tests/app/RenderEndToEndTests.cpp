// Audiobooks through the helper: the real kestrune-mcp starts the real
// Kestrune beside it (both are built into the same folder) and follows the
// render to a chaptered .m4b, or cancels it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "FfProbe.hpp"
#include "Fixtures.hpp"
#include "McpProcess.hpp"
#include "TempDir.hpp"

namespace kestrune::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;


class RenderEndToEnd : public ::testing::Test {
 protected:
  // Each test gets its own home with a books folder. The helper is started with that home and
  // initialized before any tool call is sent.
  RenderEndToEnd() {
    std::filesystem::create_directory(home / "books");
    McpProcessOptions options;
    options.home = home.path();
    helper = std::make_unique<McpProcess>(options);
    helper->initialize();
  }

  /// The text of a tool call's result; "<...>" when there was none.
  std::string call(const std::string& tool, const json& arguments) {
    // Each call gets its own id, so a reply can be matched to the request that caused it.
    const std::string id = "c" + std::to_string(++calls);
    helper->send(McpProcess::toolCall(id, tool, arguments.dump()));
    // This waits up to 60 seconds for one line. A missing or mismatched reply becomes a marker
    // string, so the test fails on a comparison instead of stopping.
    const auto line = helper->readLine(60s);
    if (!line) return "<no reply>";
    // Parsing does not throw here. A line that is not JSON gives a discarded value, which fails
    // is_object and is reported with its own text.
    const json reply = json::parse(*line, nullptr, false);
    if (!reply.is_object() || reply.value("id", json()) != id) return "<unexpected line " + *line + ">";
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  /// The job id in a create_audiobook reply, or "".
  static std::string jobId(const std::string& text) {
    std::smatch match;
    // The pattern takes the word after "Audiobook job ", whether the job started or already
    // finished. For example, "Audiobook job j1 started." gives "j1".
    static const std::regex pattern("^Audiobook job (\\S+) (started|finished)");
    return std::regex_search(text, match, pattern) ? std::string(match[1]) : "";
  }

  /// audiobook_status until the job is no longer running (or the deadline).
  std::string settledStatus(const std::string& id, std::chrono::seconds timeout = 300s) {
    std::string status;
    waitUntil(
        [&] {
          // This polls the status. Any reply not starting with "running: " ends the wait,
          // including done, failed and the no-reply markers.
          status = call("audiobook_status", {{"job_id", id}});
          return !status.starts_with("running: ");
        },
        timeout);
    // If the deadline passes, the last running status is returned, and the caller's comparison
    // then fails.
    return status;
  }

  TempDir home;
  std::unique_ptr<McpProcess> helper;
  int calls = 0;
};

TEST_F(RenderEndToEnd, RendersEveryBookTypeIntoAChapteredAudiobook) {
  struct Case {
    std::string file;
    json extra;  // more create_audiobook arguments
    std::vector<std::string> titles;
  };
  const std::vector<std::string> three = {"Chapter 1: The Storm", "Chapter 2: The Ship", "Chapter 3: The Morning"};
  const std::vector<Case> cases = {
      {"lighthouse.epub", json::object(), three},
      {"lighthouse.pdf", json::object(), three},
      {"lighthouse.docx", {{"dramatize", true}}, three},
      {"lighthouse.rtf", {{"narrator", "flite:rms"}}, {"Chapter 1: The Storm", "Chapter 2: The Ship"}},
      {"lighthouse.md", json::object(), {"The Storm", "The Ship", "The Morning"}},
      {"keeper.markdown", json::object(), {"Chapter One", "Chapter Two"}},
      {"lighthouse.txt", {{"narrator", "flite:slt"}, {"dramatize", true}}, three},
      {"harbour.text", json::object(), {"CHAPTER ONE: The Storm", "CHAPTER TWO: The Ship"}},
  };
  // All jobs start first and render side by side, as a client may ask.
  std::vector<std::string> ids;
  // Every job is started before any is awaited, so the renders run at the same time.
  for (const Case& c : cases) {
    const std::string book = home / ("books/" + c.file);
    std::filesystem::copy_file(fixture(c.file), book);
    json arguments = c.extra;
    arguments["file"] = book;
    // The out folder is not created by the test, so the render has to make it.
    arguments["output"] = home / ("out/" + c.file + ".m4b");
    const std::string reply = call("create_audiobook", arguments);
    ids.push_back(jobId(reply));
    EXPECT_FALSE(ids.back().empty()) << c.file << ": " << reply;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    // A job that did not start was already reported above, and skipping it keeps that one failure
    // from adding more.
    if (ids[i].empty()) continue;
    const std::string output = home / ("out/" + cases[i].file + ".m4b");
    EXPECT_EQ(settledStatus(ids[i]), "done: " + output);
    const json info = probe(output);
    ASSERT_TRUE(info.is_object()) << "not a readable audiobook: " << output;
    // "M4B " with its trailing space is the four-character brand of an audiobook MP4 file.
    EXPECT_EQ(info["format"]["tags"]["major_brand"], "M4B ");
    std::vector<std::string> titles;
    for (const json& chapter : info["chapters"]) titles.push_back(chapter["tags"]["title"]);
    EXPECT_EQ(titles, cases[i].titles);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home / "out")) left.push_back(entry.path().filename());
  // One entry per case means no partial or temporary file was left over.
  EXPECT_EQ(left.size(), cases.size()) << "temporary files were left beside the audiobooks";
}

TEST_F(RenderEndToEnd, ACancelledRenderLeavesNoOutput) {
  std::string book = "Chapter 1: Long\n\n";
  for (int i = 0; i < 2000; ++i)
    book += "The keeper climbed the stairs again and counted every step on the way up.\n\n";
  writeFile(home / "books/long.txt", book);
  const std::string output = home / "out/long.m4b";
  const std::string reply = call("create_audiobook", {{"file", home / "books/long.txt"}, {"output", output}});
  const std::string id = jobId(reply);
  // The long book keeps the job running, so the cancel arrives while the render is still under
  // way.
  ASSERT_TRUE(reply.starts_with("Audiobook job " + id + " started.")) << reply;

  EXPECT_EQ(call("cancel_audiobook", {{"job_id", id}}), "Cancelled audiobook job " + id + ".");
  EXPECT_EQ(settledStatus(id, 60s), "failed: The audiobook render was cancelled.");
  EXPECT_FALSE(std::filesystem::exists(output));
  // Both the final name and any partial file must be gone after the cancel.
  EXPECT_TRUE(std::filesystem::is_empty(home / "out")) << "the partial file was left";
}

}  // namespace
}  // namespace kestrune::test
