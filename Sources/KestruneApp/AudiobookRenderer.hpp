// Speaks a book's chapters into an M4bWriter, chapter by chapter, reporting
// progress as it goes and stopping between two pieces of audio on request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "BookText.hpp"
#include "M4bWriter.hpp"
#include "Outcome.hpp"
#include "Synthesizer.hpp"

namespace kestrune::app {

struct RenderVoices {
  std::string narrator;  ///< a voice id of the synthesizer
  std::string dialogue;  ///< used for quoted speech when dramatising
  bool dramatize = false;
};

/// Hooks to the world outside the render.
struct RenderHooks {
  /// Asked often (at least once per piece of audio); true stops the render.
  std::function<bool()> stopRequested;
  /// Receives each progress line, without its line end:
  /// "<chapter title> | ch <i>/<n> <percent>%", once per percent reached.
  std::function<void(const std::string&)> progress;
};

enum class RenderEnd { finished, stopped };

/// Renders `chapters` in order: each chapter's title, a pause, its text,
/// and a pause, with a chapter mark around it. Returns how the render
/// ended, or why it failed. The writer is not finished here.
Outcome<RenderEnd> renderChapters(const std::vector<Chapter>& chapters, Synthesizer& synthesizer, M4bWriter& writer,
                                  const RenderVoices& voices, const RenderHooks& hooks);

/// The pieces a chapter is spoken in: its paragraphs, long ones cut after
/// a sentence so that progress moves and a stop is never far away.
std::vector<std::string> speechPieces(std::string_view text);

/// A progress line; "|" and line breaks in the title are replaced, so the
/// title stays one message on one line.
std::string progressLine(std::string_view title, std::size_t chapter, std::size_t chapters, int percent);

}  // namespace kestrune::app
