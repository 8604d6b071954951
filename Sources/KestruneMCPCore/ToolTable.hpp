// The ten tools, one row each: the name, the catalog entry, the queue the
// server runs the calls on, and the call itself (arguments parsed once into the tool's own type, then the
// handler). Dispatch, the catalog and the argument checks all read it.
#pragma once

#include "Errors.hpp"
#include "Json.hpp"
#include "ToolServices.hpp"

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

/// The server's two queues for tool calls.
enum class ToolQueue {
  speech,  // one call at a time, in arrival order: speech must not overlap
  work,    // every call at once, each on a thread of its own
};

struct ToolRow {
  /// Checks `arguments` against `allowedArguments`, parses them into the
  /// tool's argument type (the first failing check is the answer), and runs
  /// the handler with that.
  using Run = Expected<std::string> (*)(const ToolRow& row, json&& arguments, const ToolCall& call);

  std::string name;
  json definition;                         // the tools/list entry
  std::set<std::string> allowedArguments;  // the names in the definition's schema
  ToolQueue queue;
  Run run;
};

/// The rows in catalog order, built on first use and never changed.
std::span<const ToolRow> toolTable();

/// The row whose name is exactly `name`, or null.
const ToolRow* findTool(std::string_view name);

}  // namespace kestrune
