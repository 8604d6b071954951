#pragma once

#include <string_view>
#include <vector>

namespace kestrune::app {

/// Renders a book into a chaptered .m4b. `arguments` are the command line
/// after the program name, beginning with "--render-audiobook":
///   --render-audiobook <book> <output> [--voice <id>] [--dramatize]
/// Returns 0 when the output is written, 3 when stopped by SIGTERM, 1 on
/// failure (after an "error: ..." line on standard error).
int runRenderer(const std::vector<std::string_view>& arguments);

}  // namespace kestrune::app
