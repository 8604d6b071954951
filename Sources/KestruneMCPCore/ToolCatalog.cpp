// The catalog views of the tool table.
#include "ToolCatalog.hpp"

#include "ToolTable.hpp"

namespace kestrune::ToolCatalog {

// Built from the tool table on the first call; C++ makes that one-time initialisation thread-safe,
// and every later call returns the same array.
const json& definitions() {
  static const json list = [] {
    json out = json::array();
    for (const ToolRow& row : toolTable()) out.push_back(row.definition);
    return out;
  }();
  return list;
}

// The set is built once, like definitions().
const std::set<std::string>& names() {
  static const std::set<std::string> out = [] {
    std::set<std::string> names;
    for (const ToolRow& row : toolTable()) names.insert(row.name);
    return names;
  }();
  return out;
}

// An unknown name gets a static empty set, so the returned reference always stays valid.
const std::set<std::string>& allowedArguments(std::string_view tool) {
  static const std::set<std::string> none;
  const ToolRow* row = findTool(tool);
  return row ? row->allowedArguments : none;
}

}  // namespace kestrune::ToolCatalog
