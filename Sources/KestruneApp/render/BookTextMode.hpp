#pragma once

#include <string_view>
#include <vector>

namespace kestrune::app {

/// Kestrune --book-text <book>: prints the book as the renderer would speak
/// it, as one JSON object on standard output:
///   {"title": string, "author": string or null,
///    "chapters": [{"title": string, "text": string}, ...]}
/// Returns 0; on failure 1 after an "error: ..." line on standard error.
int runBookText(const std::vector<std::string_view>& arguments);

}  // namespace kestrune::app
