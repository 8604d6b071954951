// The public description of the tools, as tools/list gives it, read from
// the tool table.
#pragma once

#include "Json.hpp"

#include <set>
#include <string>
#include <string_view>

namespace kestrune::ToolCatalog {

/// The ten tool definitions, in catalog order; built once.
const json& definitions();
/// The "name" of every definition.
const std::set<std::string>& names();

/// The allowed argument names of a tool (its schema's property names); empty
/// for an unknown name.
const std::set<std::string>& allowedArguments(std::string_view tool);

}  // namespace kestrune::ToolCatalog
