#include "render/RenderStatus.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "server/PrivateFiles.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace kestrune::app {
namespace {

using nlohmann::json;

constexpr auto writeInterval = std::chrono::milliseconds(500);
constexpr std::size_t maximumStatusBytes = 64u << 10;

/// Whether `pid` is a render of ours that still runs: its command line is
/// this program's with the renderer's option (an id reused by another
/// process after a kill does not count).
bool isRunningRender(pid_t pid) {
  const auto line = readFile("/proc/" + std::to_string(pid) + "/cmdline", 64u << 10);
  if (!line) return false;
  const std::string option = std::string(wire::renderOption) + '\0';
  return line->find(option) != std::string::npos;
}

}  // namespace

std::string renderStatusFolder(const std::string& folder) { return folder + "/renders"; }

RenderStatus::RenderStatus(const std::string& folder, std::string book, std::string output)
    : book_(std::move(book)), output_(std::move(output)) {
  const std::string statusFolder = renderStatusFolder(folder);
  if (!createPrivateFolder(statusFolder)) return;
  path_ = statusFolder + "/" + std::to_string(::getpid()) + ".json";
  write();
}

RenderStatus::~RenderStatus() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void RenderStatus::progress(const std::string& line) {
  // A new chapter is shown at once; percents within one at most twice a second.
  const auto chapter = [](const std::string& l) { return l.substr(0, l.rfind(' ')); };
  const bool newChapter = chapter(line) != chapter(line_);
  line_ = line;
  if (newChapter || std::chrono::steady_clock::now() - written_ >= writeInterval) write();
}

void RenderStatus::write() {
  if (path_.empty()) return;
  written_ = std::chrono::steady_clock::now();
  const std::string content =
      json{{"book", book_}, {"output", output_}, {"progress", line_}}.dump(-1, ' ', false, json::error_handler_t::replace);
  // Renamed into place, so a reader sees a whole file; not synced: it is
  // rewritten twice a second and worthless after a crash.
  const std::string temporary = path_ + ".new";
  UniqueFd fd(retryOnInterrupt(
      [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd || writeAll(fd.get(), content) != 0) return;
  fd.reset();
  ::rename(temporary.c_str(), path_.c_str());
}

std::vector<RenderUnderWay> rendersUnderWay(const std::string& folder) {
  std::vector<RenderUnderWay> found;
  const std::string statusFolder = renderStatusFolder(folder);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(statusFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string digits = name.substr(0, name.size() - 5);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (!isRunningRender(pid)) {
      std::filesystem::remove(entry.path(), error);
      continue;
    }
    const auto content = readFile(entry.path().string(), maximumStatusBytes);
    if (!content) continue;
    const auto status = json::parse(*content, nullptr, false);
    if (!status.is_object()) continue;
    const auto text = [&](const char* member) {
      const auto it = status.find(member);
      return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    found.push_back({pid, text("book"), text("output"), text("progress")});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.process < b.process; });
  return found;
}

}  // namespace kestrune::app
