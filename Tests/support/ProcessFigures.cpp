#include "ProcessFigures.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrune::test {

std::optional<long> statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream value(line.substr(prefix.size()));
    long number = 0;
    if (value >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<long> openDescriptors(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  long count = 0;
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
    const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target - 1);
    lines.push_back(it->path().filename().string() + " -> " +
                    (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace kestrune::test
