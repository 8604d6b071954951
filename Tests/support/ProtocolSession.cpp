/*
 * Runs the binary with a fresh TempDir as HOME unless the caller chose one. home_ is declared
 * before process_, so it exists when the child starts and outlives it: the child is killed before
 * its folder is removed. The destructor reads stderr while the child is still there.
 */
#include "ProtocolSession.hpp"

#include <gtest/gtest.h>

namespace kestrune::test {

ProtocolSession::ProtocolSession(McpProcessOptions options) {
  if (options.home.empty()) options.home = home_.path();
  process_ = std::make_unique<McpProcess>(std::move(options));
}

ProtocolSession::~ProtocolSession() {
  std::string errors = process_->stderrText();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

std::vector<std::string> ProtocolSession::exchange(const std::string& bytes) {
  // A new id on each call ("end-1", "end-2", ...) keeps a late reply to an earlier ping from
  // ending this exchange.
  const std::string id = "\"end-" + std::to_string(++pings_) + "\"";
  process_->sendRaw(bytes);
  process_->send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
  // The marker is compared as a whole line, so it must match the server's key order as resultLine
  // writes it: id, jsonrpc, result.
  const std::string marker = resultLine(id, "{}");
  std::vector<std::string> lines;
  while (auto line = process_->readLine()) {
    if (*line == marker) return lines;
    lines.push_back(*line);
  }
  ADD_FAILURE() << "no reply to the ping that followed the input";
  return lines;
}

std::string errorLine(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

std::string resultLine(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

}  // namespace kestrune::test
