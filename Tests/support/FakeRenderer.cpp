#include "FakeRenderer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("FakeRenderer: " + what + " " + path + ": " + std::strerror(errno));
}

/// Writes `bytes` beside `path` and renames it into place, so that a script
/// still running from an earlier install never reads a half-written file.
/// The descriptor is close-on-exec so no concurrently started child keeps
/// the file open for writing (which would make exec fail with ETXTBSY).
void writeExecutable(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create", temporary);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      fail("cannot write", temporary);
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fchmod(fd, 0755) != 0 || ::close(fd) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot finish", temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot rename to", path);
  }
}

/// A single-quoted shell word holding exactly `text` (which must not hold NUL).
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(duration.count() / 1000),
                static_cast<long long>(duration.count() % 1000));
  return text;
}

// `pause` sleeps in the background and waits, so that SIGTERM reaches the
// script at once and takes the sleep with it instead of leaving it behind.
// The sleep never holds standard error, so it cannot delay the end of stream.
const char* const prelude = R"(#!/bin/sh
sleeper=
pause() {
  sleep "$1" </dev/null >/dev/null 2>&1 &
  sleeper=$!
  wait "$sleeper"
  sleeper=
}
)";

const char* const reraiseTerm =
    "trap 'if [ -n \"$sleeper\" ]; then kill \"$sleeper\" 2>/dev/null; fi; trap - TERM; kill -TERM $$' TERM\n";

}  // namespace

std::vector<std::string> FakeRendererScript::lines(const std::vector<std::string>& texts) {
  std::vector<std::string> chunks;
  chunks.reserve(texts.size());
  for (const std::string& text : texts) chunks.push_back(text + "\n");
  return chunks;
}

std::string FakeRenderer::scriptText(const FakeRendererScript& script) {
  std::ostringstream out;
  out << prelude;
  out << (script.ignoreTerm ? "trap '' TERM\n" : reraiseTerm);
  if (!script.pidFile.empty()) out << "echo $$ > " << shellQuoted(script.pidFile) << "\n";
  // Read by the shell itself: while a command of its own runs, dash blocks
  // every signal, so a `cat` would show that mask instead.
  if (!script.statusFile.empty()) {
    out << "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < /proc/$$/status > "
        << shellQuoted(script.statusFile) << "\n";
  }
  if (!script.argvFile.empty()) out << "printf '%s\\n' \"$@\" > " << shellQuoted(script.argvFile) << "\n";
  if (!script.fdsFile.empty()) out << "ls -l /proc/self/fd > " << shellQuoted(script.fdsFile) << "\n";
  if (!script.stdoutText.empty()) out << "printf '%s' " << shellQuoted(script.stdoutText) << "\n";
  for (const std::string& chunk : script.stderrChunks) {
    if (script.delay.count() > 0) out << "pause " << seconds(script.delay) << "\n";
    out << "printf '%s' " << shellQuoted(chunk) << " >&2\n";
  }
  if (script.closeStderrEarly) out << "exec 2>&-\n";
  if (script.runFor.count() > 0) out << "pause " << seconds(script.runFor) << "\n";
  if (script.writeOutput) {
    out << "if [ -n \"$3\" ]; then printf '%s' " << shellQuoted(script.outputBytes) << " > \"$3\"; fi\n";
  }
  out << "exit " << script.exitStatus << "\n";
  return out.str();
}

std::string FakeRenderer::install(const std::string& folder, const FakeRendererScript& script) {
  const std::string path = folder + "/Kestrune";
  writeExecutable(path, scriptText(script));
  return path;
}

std::string FakeRenderer::installRaw(const std::string& folder, const std::string& body) {
  const std::string path = folder + "/Kestrune";
  writeExecutable(path, std::string(prelude) + body);
  return path;
}

std::string FakeRenderer::copyHelperBeside(const std::string& folder) {
  std::ifstream binary(KESTRUNE_MCP_BINARY, std::ios::binary);
  if (!binary) fail("cannot read", KESTRUNE_MCP_BINARY);
  std::ostringstream bytes;
  bytes << binary.rdbuf();
  const std::string path = folder + "/kestrune-mcp";
  writeExecutable(path, bytes.str());
  return path;
}

std::vector<int> FakeRenderer::inheritedDescriptors(const std::string& fdsFile) {
  std::ifstream in(fdsFile);
  std::vector<int> descriptors;
  std::string line;
  // Lines look like "lr-x------ 1 u g 64 Dec 1 10:00 3 -> /dev/null".
  while (std::getline(in, line)) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t numberStart = line.rfind(' ', arrow - 1) + 1;
    const std::string target = line.substr(arrow + 4);
    // The directory ls opened to produce the list.
    if (target.rfind("/proc/", 0) == 0 && target.size() >= 3 && target.compare(target.size() - 3, 3, "/fd") == 0) {
      continue;
    }
    descriptors.push_back(std::stoi(line.substr(numberStart, arrow - numberStart)));
  }
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

int FakeRenderer::readPid(const std::string& pidFile) {
  std::ifstream in(pidFile);
  int pid = -1;
  if (!(in >> pid)) return -1;
  return pid;
}

}  // namespace kestrune::test
