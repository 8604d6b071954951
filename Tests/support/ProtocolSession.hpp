// A conversation with the built binary in which "no reply" can be checked:
// every input is followed by a ping whose reply marks the end of what the
// input produced.
#pragma once

#include "McpProcess.hpp"
#include "TempDir.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

class ProtocolSession {
 public:
  explicit ProtocolSession(McpProcessOptions options = {});
  /// Fails the test if the binary reported a sanitizer finding.
  ~ProtocolSession();

  /// Sends `bytes` (line feeds included) and then a ping; returns every line
  /// written before the ping's reply.
  std::vector<std::string> exchange(const std::string& bytes);
  /// exchange() of one line.
  std::vector<std::string> line(const std::string& text) { return exchange(text + "\n"); }

  McpProcess& process() { return *process_; }
  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  std::unique_ptr<McpProcess> process_;
  int pings_ = 0;
};

/// The error line the server writes; `id` is JSON text ("null", "7", "\"a\"").
std::string errorLine(int code, const std::string& message, const std::string& id);
/// The result line of a request with JSON-text `id` and JSON-text `result`.
std::string resultLine(const std::string& id, const std::string& result);

}  // namespace kestrune::test
