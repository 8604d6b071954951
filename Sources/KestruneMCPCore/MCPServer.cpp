#include "MCPServer.hpp"

#include "Log.hpp"
#include "ProgressReporter.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"
#include "ToolRunner.hpp"
#include "ToolTable.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace kestrune {

namespace {

constexpr std::array<const char*, 4> supportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr const char* instructions =
    "Speaks text aloud with Kestrune's local voices. The Kestrune app must be running with its Local speech "
    "server switched on (Settings > General).";
constexpr const char* notInitialized = "Server not initialized: send initialize first";
// Copying or comparing a JSON value recurses once per level; deeper input
// would overflow a thread's stack wherever a tool touches its arguments.
constexpr std::size_t maxMessageDepth = 512;

/// Hands an encoded line to `output`, or logs that it could not be encoded.
void deliver(const MCPServer::Output& output, const std::string* line) {
  if (line == nullptr) {
    log("could not encode a response");
    return;
  }
  output(*line);
}

/// Serialises `message` and hands it to `output`, or logs that it could not.
void write(const MCPServer::Output& output, const json& message) {
  auto text = encodeJSON(message);
  deliver(output, text ? &*text : nullptr);
}

/// The encoded result of "tools/list": the catalog never changes, so it is
/// encoded once, on the first request, and kept until the process ends.
const std::optional<std::string>& toolsListResult() {
  static const std::optional<std::string> encoded = encodeJSON(json{{"tools", ToolCatalog::definitions()}});
  return encoded;
}

json notification(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

}  // namespace

MCPServer::MCPServer(std::shared_ptr<ToolRunner> runner, Output output)
    : runner_(std::move(runner)), output_(std::make_shared<const Output>(std::move(output))) {}

MCPServer::~MCPServer() { group_.wait(std::nullopt); }

void MCPServer::handle(std::string_view line) {
  const std::string_view text = trimWhitespaceView(line);
  if (text.empty()) return;

  auto parsed = parseJSON(text);
  if (!parsed) return sendError(-32700, "Parse error", nullptr);
  json& message = *parsed;
  if (!message.is_object()) return sendError(-32600, "Invalid Request: expected a single JSON object", nullptr);
  if (nestedDeeperThan(message, maxMessageDepth)) return sendError(-32700, "Parse error", nullptr);

  const auto idField = message.find("id");
  const bool isRequest = idField != message.end();
  const json id = isRequest ? *idField : json();
  if (isRequest && !id.is_string() && !id.is_number())
    return sendError(-32600, "Invalid Request: id must be a string or number", nullptr);

  auto jsonrpc = message.find("jsonrpc");
  auto method = message.find("method");
  bool valid = jsonrpc != message.end() && jsonrpc->is_string() &&
               jsonrpc->get_ref<const std::string&>() == "2.0" && method != message.end() && method->is_string();
  if (!valid) {
    if (!isRequest) return sendError(-32600, "Invalid Request", nullptr);
    // A response from the client to something we never ask: not ours to answer.
    if (method == message.end() && (message.contains("result") || message.contains("error"))) return;
    return sendError(-32600, "Invalid Request", id);
  }

  // Missing params stay null rather than an empty object: every handler only
  // looks members up with find(), which finds nothing in either.
  json params;
  if (auto found = message.find("params"); found != message.end()) {
    if (!found->is_object()) {
      if (isRequest) sendError(-32602, "params must be an object", id);
      return;
    }
    params = std::move(*found);
  }

  const auto& name = method->get_ref<const std::string&>();
  if (isRequest)
    handleRequest(name, std::move(params), id);
  else
    handleNotification(name, params);
}

void MCPServer::handleRequest(const std::string& method, json params, const json& id) {
  if (method == "ping") return sendEncodedResult("{}", id);
  if (method == "initialize") return initialize(params, id);

  bool isInitialized;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    isInitialized = initialized_;
  }
  if (!isInitialized) return sendError(-32600, notInitialized, id);

  if (method == "tools/list") {
    const auto& tools = toolsListResult();
    if (!tools) return deliver(*output_, nullptr);
    return sendEncodedResult(*tools, id);
  }
  if (method == "tools/call") return callTool(std::move(params), id);
  sendError(-32601, "Method not found: " + method, id);
}

void MCPServer::handleNotification(const std::string& method, const json& params) {
  if (method == "notifications/initialized") {
    log("client initialized");
    return;
  }
  if (method != "notifications/cancelled") return;

  auto requestId = params.find("requestId");
  if (requestId == params.end()) return;
  auto requestKey = key(*requestId);
  if (!requestKey) return;
  std::shared_ptr<RequestContext> context;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (auto found = inflight_.find(*requestKey); found != inflight_.end()) context = found->second.context;
  }
  // Outside stateLock_: the handlers may do anything.
  if (context) context->cancel();
}

void MCPServer::initialize(const json& params, const json& id) {
  auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string())
    return sendError(-32602, "initialize requires protocolVersion", id);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    initialized_ = true;  // also for a version we do not speak: the client picks
  }
  std::string version = supportedVersions[0];
  for (const char* supported : supportedVersions)
    if (*requested == supported) version = supported;

  sendResult(json{{"protocolVersion", version},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "kestrune"}, {"title", "Kestrune"}, {"version", "1.15.0"}}},
                  {"instructions", instructions}},
             id);
}

void MCPServer::callTool(json params, const json& id) {
  auto nameField = params.find("name");
  if (nameField == params.end() || !nameField->is_string())
    return sendError(-32602, "tools/call requires a tool name", id);
  const std::string name = nameField->get<std::string>();
  const ToolRow* tool = findTool(name);
  if (tool == nullptr) return sendError(-32602, "Unknown tool: " + name, id);

  json arguments = json::object();
  if (auto found = params.find("arguments"); found != params.end()) {
    if (!found->is_object())
      return sendResult(toolResult(ToolError("Invalid arguments: arguments must be an object")), id);
    arguments = std::move(*found);
  }

  std::shared_ptr<ProgressReporter> reporter;
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    auto token = meta->find("progressToken");
    if (token != meta->end() && (token->is_string() || token->is_number())) {
      // Weak: a reporter kept alive by a tool must not keep the output alive.
      std::weak_ptr<const Output> output = output_;
      reporter = std::make_shared<ProgressReporter>(
          [output, progressToken = *token](double progress, std::optional<double> total, const std::string& message) {
            auto sink = output.lock();
            if (!sink) return;
            json progressParams{{"progressToken", progressToken}, {"progress", progress}, {"message", message}};
            if (total) progressParams["total"] = *total;
            write(*sink, notification("notifications/progress", progressParams));
          });
    }
  }

  auto context = std::make_shared<RequestContext>();
  const std::string requestKey = *key(id);
  std::uint64_t cookie;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    cookie = ++lastCookie_;
    inflight_[requestKey] = InFlight{cookie, context};  // a reused id replaces the earlier call's entry
  }
  group_.enter();

  auto work = [this, name, arguments = std::move(arguments), reporter, context, requestKey, cookie, id]() mutable {
    Expected<std::string> outcome = runner_->call(name, std::move(arguments), reporter, context);
    if (reporter) reporter->deactivate();
    forget(requestKey, cookie);
    if (!context->isCancelled()) sendResult(toolResult(outcome), id);
    group_.leave();
  };
  if (tool->queue == ToolQueue::speech)
    speechQueue_.submit(std::move(work));
  else
    workQueue_.submit(std::move(work));
}

void MCPServer::forget(const std::string& requestKey, std::uint64_t cookie) {
  std::lock_guard<std::mutex> guard(stateLock_);
  auto found = inflight_.find(requestKey);
  if (found != inflight_.end() && found->second.cookie == cookie) inflight_.erase(found);
}

void MCPServer::drain(std::optional<std::chrono::milliseconds> timeout) { group_.wait(timeout); }

void MCPServer::shutdown() {
  if (runner_) runner_->shutdown();
}

std::optional<std::string> MCPServer::key(const json& id) {
  if (id.is_string()) return "s:" + id.get<std::string>();
  char buffer[400];  // the longest double in fixed notation fits
  std::to_chars_result written;
  switch (id.type()) {
    case json::value_t::number_integer:
      written = std::to_chars(buffer, buffer + sizeof buffer, id.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      written = std::to_chars(buffer, buffer + sizeof buffer, id.get<std::uint64_t>());
      break;
    case json::value_t::number_float: {
      double value = id.get<double>();
      if (value == 0) value = 0;  // -0 and 0 are the same id
      // Integral values as their exact digits, so that 42.0 and 42 meet;
      // the rest as the shortest text that reads back as the same double.
      if (std::isfinite(value) && value == std::trunc(value))
        written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
      else
        written = std::to_chars(buffer, buffer + sizeof buffer, value);
      break;
    }
    default:
      return std::nullopt;
  }
  return "n:" + std::string(buffer, written.ptr);
}

json MCPServer::toolResult(const Expected<std::string>& outcome) {
  const std::string& text = outcome ? *outcome : outcome.error().message;
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", !outcome}};
}

// The replies are written member by member, in the sorted key order that
// encoding the whole message would give, without building its tree.

void MCPServer::sendResult(const json& result, const json& id) {
  std::string line = "{\"id\":";
  bool encoded = appendJSON(line, id);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  encoded = encoded && appendJSON(line, result);
  line += '}';
  deliver(*output_, encoded ? &line : nullptr);
}

void MCPServer::sendEncodedResult(std::string_view result, const json& id) {
  std::string line = "{\"id\":";
  line.reserve(result.size() + 40);
  bool encoded = appendJSON(line, id);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  line += result;
  line += '}';
  deliver(*output_, encoded ? &line : nullptr);
}

void MCPServer::sendError(int code, const std::string& message, const json& id) {
  std::string line = "{\"error\":{\"code\":";
  line += std::to_string(code);
  line += ",\"message\":";
  bool encoded = appendJSONString(line, message);
  line += "},\"id\":";
  encoded = encoded && appendJSON(line, id);
  line += ",\"jsonrpc\":\"2.0\"}";
  deliver(*output_, encoded ? &line : nullptr);
}

}  // namespace kestrune
