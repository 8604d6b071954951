// Kestrune for Linux: the Local speech server by default, the audiobook
// renderer when the first argument is --render-audiobook, a book's text
// as it would be spoken with --book-text.
#include "render/BookTextMode.hpp"
#include "render/RendererMode.hpp"
#include "server/ServerMode.hpp"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--render-audiobook") {
    return kestrune::app::runRenderer(arguments);
  }
  if (!arguments.empty() && arguments.front() == "--book-text") return kestrune::app::runBookText(arguments);
  return kestrune::app::runServer(arguments);
}
