#pragma once

#include <string_view>
#include <vector>

namespace kestrune::app {

/// Runs the Local speech server until SIGTERM, SIGINT or SIGHUP; `arguments`
/// are the command line after the program name. Returns the exit status.
int runServer(const std::vector<std::string_view>& arguments);

}  // namespace kestrune::app
