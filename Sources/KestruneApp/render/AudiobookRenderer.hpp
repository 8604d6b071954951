// Renders a book's chapters into an M4bWriter, chapter by chapter, with
// their encoded speech from a SpeechSupply, reporting progress as it goes
// and stopping between two packets of audio on request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "books/BookText.hpp"
#include "audio/M4bWriter.hpp"
#include "Outcome.hpp"
#include "render/SpeechSupply.hpp"

namespace kestrune::app {

/// Hooks to the world outside the render.
struct RenderHooks {
  /// Asked often (at least once per piece of audio); true stops the render.
  std::function<bool()> stopRequested;
  /// Receives each progress line (wire::progressLine), without its line
  /// end, once per percent reached.
  std::function<void(const std::string&)> progress;
};

enum class RenderEnd { finished, stopped };

/// What there is to say in `chapters`, in order: each chapter's title,
/// then its speechPieces, each with the pause that follows it.
std::vector<SpeechUnit> speechUnits(const std::vector<Chapter>& chapters);

/// Renders a book's speechUnits in order, taking their packets from
/// `speech` (see encodeUnit): each title starts a chapter, whose mark
/// spans its units. Returns how the render ended, or why it failed. The
/// writer is not finished here.
Outcome<RenderEnd> renderChapters(const std::vector<SpeechUnit>& units, SpeechSupply& speech, M4bWriter& writer,
                                  const RenderHooks& hooks);

/// The pieces a chapter is spoken in: its paragraphs, long ones cut after
/// a sentence so that progress moves and a stop is never far away.
std::vector<std::string> speechPieces(std::string_view text);

}  // namespace kestrune::app
