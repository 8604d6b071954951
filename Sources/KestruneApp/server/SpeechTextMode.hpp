#pragma once

#include <string_view>
#include <vector>

namespace kestrune::app {

/// Kestrune --speech-text [--voice <id>] [<file> | -]: prints what the
/// engine of the voice (by default the server's default voice) is given
/// for the text of the file (or of standard input), one JSON object per
/// line for each piece, in order:
///   {"text": string, "source": [start, end], "pause": "none" | "clause" |
///    "sentence" | "paragraph" | "heading"}
/// where `source` is the piece's span of the text in Unicode code points.
/// Returns 0; on failure 1 after an "error: ..." line on standard error.
int runSpeechText(const std::vector<std::string_view>& arguments);

}  // namespace kestrune::app
