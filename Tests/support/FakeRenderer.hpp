// A stand-in for the app's renderer: a small /bin/sh script named `Kestrune`
// whose output, timing, exit status and output file the test chooses, and
// which can record what it was given and what it inherited.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::test {

struct FakeRendererScript {
  /// Written to standard error in order, byte for byte (add "\n" to end a
  /// line; see lines()), each after `delay`.
  std::vector<std::string> stderrChunks;
  std::chrono::milliseconds delay{0};
  /// Written to standard output first (the runner discards it).
  std::string stdoutText;
  /// After the output: how long to keep running before the file and the exit.
  std::chrono::milliseconds runFor{0};
  /// Write `outputBytes` to argument 3 (the output path) before exiting.
  bool writeOutput = true;
  std::string outputBytes = "fake m4b";
  int exitStatus = 0;
  /// trap '' TERM: only SIGKILL stops it.
  bool ignoreTerm = false;
  /// Close standard error after the output but keep running for `runFor`.
  bool closeStderrEarly = false;

  /// Each a file the script writes when the path is not empty:
  std::string pidFile;     // its process id, written first
  std::string argvFile;    // its arguments, one per line
  std::string fdsFile;     // `ls -l /proc/self/fd` of a command it runs (see inheritedDescriptors)
  std::string statusFile;  // its /proc/<pid>/status (signal mask and dispositions)

  /// Chunks for these lines, each followed by a line feed.
  static std::vector<std::string> lines(const std::vector<std::string>& texts);
};

class FakeRenderer {
 public:
  /// Writes `folder`/Kestrune (mode 0755) running `script`; returns its path.
  static std::string install(const std::string& folder, const FakeRendererScript& script);
  /// Writes `folder`/Kestrune (mode 0755) as "#!/bin/sh" + `body`. The body
  /// may call `pause SECONDS`, a sleep that SIGTERM ends together with the script.
  static std::string installRaw(const std::string& folder, const std::string& body);
  /// Copies the built kestrune-mcp into `folder` (mode 0755), so that it finds
  /// the Kestrune beside it; returns the copy's path.
  static std::string copyHelperBeside(const std::string& folder);

  /// The script text install() writes.
  static std::string scriptText(const FakeRendererScript& script);
  /// The descriptors listed in a fdsFile, without the one `ls` itself opened
  /// to read the list: what the renderer inherited.
  static std::vector<int> inheritedDescriptors(const std::string& fdsFile);
  /// The process id a pidFile holds, or -1 when it is not (yet) written.
  static int readPid(const std::string& pidFile);
};

}  // namespace kestrune::test
