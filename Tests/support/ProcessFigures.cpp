/*
 * Reads figures of a process from Linux /proc files. Each function opens its file again on every
 * call, so each result is a snapshot, and a process that has gone yields nothing, false or an
 * empty list.
 */
#include "ProcessFigures.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kestrune::test {

std::optional<long> statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon in the prefix keeps "Threads" from matching a longer field that starts with the same
  // word.
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream value(line.substr(prefix.size()));
    long number = 0;
    // The stream skips the blanks after the colon and stops at the unit: "VmRSS:\t  1234 kB" gives
    // 1234.
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

bool processEnded(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for the process; ESRCH means it is gone, while success or EPERM fall
  // through to the state check.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain ')', so the last one is taken; the
  // state letter is two characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<int> childProcesses(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> children;
  // The file holds the child pids of that one thread, separated by spaces; an unreadable file
  // gives an empty list.
  for (int child = 0; in >> child;) children.push_back(child);
  return children;
}

std::optional<long> openDescriptors(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  long count = 0;
  // An error halfway through the listing gives nothing rather than a partial count.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  return count;
}

std::string descriptorList(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::vector<std::string> lines;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    char target[PATH_MAX];
    // readlink does not add a terminator, so only `length` bytes are used; a failed read shows
    // "?".
    const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target - 1);
    lines.push_back(it->path().filename().string() + " -> " +
                    (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
  }
  // Sorted as text, so "10" comes before "2".
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace kestrune::test
