// Kestrune for Linux: the Local speech server by default, the audiobook
// renderer when the first argument is --render-audiobook.
#include "RendererMode.hpp"
#include "ServerMode.hpp"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--render-audiobook") {
    return kestrune::app::runRenderer(arguments);
  }
  return kestrune::app::runServer(arguments);
}
