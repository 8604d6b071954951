// Kestrune for Linux: the Local speech server by default, the audiobook
// renderer when the first argument is --render-audiobook, a book's text
// as it would be spoken with --book-text, what the engine is given for a
// text with --speech-text.
#include "render/BookTextMode.hpp"
#include "render/RendererMode.hpp"
#include "server/ServerMode.hpp"
#include "server/SpeechTextMode.hpp"

#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--render-audiobook") {
    return kestrune::app::runRenderer(arguments);
  }
  if (!arguments.empty() && arguments.front() == "--book-text") return kestrune::app::runBookText(arguments);
  if (!arguments.empty() && arguments.front() == "--speech-text") return kestrune::app::runSpeechText(arguments);
  return kestrune::app::runServer(arguments);
}
