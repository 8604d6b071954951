// The protocol face: JSON-RPC lines in, replies and notifications out, tool
// calls queued and answered.
#pragma once

#include "Errors.hpp"
#include "Json.hpp"
#include "Queues.hpp"
#include "RequestContext.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

class ToolRunner;

class MCPServer {
 public:
  using Output = std::function<void(const std::string& line)>;

  MCPServer(std::shared_ptr<ToolRunner> runner, Output output);
  /// Waits for every accepted tool call to finish.
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  /// Handles one input line completely; tool calls are only queued. Input
  /// thread only; never fails.
  void handle(std::string_view line);
  /// Waits until no tool call is in flight, or `timeout` has passed.
  void drain(std::optional<std::chrono::milliseconds> timeout);
  /// Stops running renders; callable from two threads at once, repeatedly.
  void shutdown();

  /// "s:<string>" or "n:<number>" for a request id; nothing for other values.
  static std::optional<std::string> key(const json& id);
  /// {"content":[{"type":"text","text":...}],"isError":...}
  static json toolResult(const Expected<std::string>& outcome);

 private:
  void handleRequest(const std::string& method, json params, const json& id);
  void handleNotification(const std::string& method, const json& params);
  void initialize(const json& params, const json& id);
  void callTool(json params, const json& id);

  void sendResult(const json& result, const json& id);
  /// sendResult with the result already encoded.
  void sendEncodedResult(std::string_view result, const json& id);
  void sendError(int code, const std::string& message, const json& id);

  /// A call in flight under its request key. The cookie tells this call
  /// from a later one that reused its id and so replaced its entry.
  struct InFlight {
    std::uint64_t cookie = 0;
    std::shared_ptr<RequestContext> context;
  };
  /// Removes the entry for `requestKey` only when it is still the call with `cookie`.
  void forget(const std::string& requestKey, std::uint64_t cookie);

  const std::shared_ptr<ToolRunner> runner_;
  /// Shared with progress sinks, which hold it weakly: a sink outliving the
  /// server does nothing.
  const std::shared_ptr<const Output> output_;

  std::mutex stateLock_;                       // never held with another lock
  bool initialized_ = false;                   // guarded by stateLock_
  std::map<std::string, InFlight> inflight_;   // guarded by stateLock_
  std::uint64_t lastCookie_ = 0;               // guarded by stateLock_

  TaskGroup group_;
  // Declared last: destroyed first, so their threads end before the rest.
  ConcurrentQueue workQueue_;
  SerialQueue speechQueue_;
};

}  // namespace kestrune
