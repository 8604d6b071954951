// The fixed public description of the ten tools.
#pragma once

#include "Json.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace kestrune::ToolCatalog {

inline constexpr int speakTextLimit = 5000;
inline constexpr int waitTextLimit = 1000;

/// The ten tool definitions, in catalog order.
json definitions();
/// The "name" of every definition.
std::set<std::string> names();

/// The allowed argument names of a tool (its schema's property names); empty
/// for an unknown name.
std::set<std::string> allowedArguments(std::string_view tool);

}  // namespace kestrune::ToolCatalog
