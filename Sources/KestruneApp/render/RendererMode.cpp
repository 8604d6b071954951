// Renderer mode: Kestrune --render-audiobook <book> <output> [--voice <id>]
// [--dramatize]. Reports on stderr; the output appears only when complete.
#include "render/RendererMode.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "audio/AacEncoder.hpp"
#include "render/AudiobookRenderer.hpp"
#include "render/OutputFile.hpp"
#include "render/RenderStatus.hpp"
#include "books/BookText.hpp"
#include "render/Dialogue.hpp"
#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/PosixIO.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "audio/M4bWriter.hpp"
#include "render/SpeechWorkers.hpp"
#include "render/StopSignal.hpp"
#include "render/UnitEncoding.hpp"
#include "speech/Synthesizer.hpp"

namespace kestrune::app {
namespace {

/// Writes one line to stderr in a single write, so lines never interleave.
void reportLine(const std::string& text) {
  // Nobody may listen any more; the render goes on regardless.
  (void)writeAll(STDERR_FILENO, text + "\n");
}

/// Keeps a few megabytes freed by this process (and the workers it forks)
/// for their next use: an encoder's buffers are large enough that malloc
/// would otherwise map them afresh for every unit and unmap them after it,
/// which made opening an encoder cost fifteen times as much.
void keepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

/// Reports the render's failure once its outcome is decided, so that a
/// stop arriving meanwhile adds no second last line.
int fail(StopSignal& stop, const std::string& reason) {
  stop.holdOff([](StopState& state) { state.finished = true; });
  reportLine(std::string(wire::errorLinePrefix) + " " + reason);
  return wire::renderFailed;
}

int render(const std::vector<std::string_view>& arguments, StopSignal& stop) {
  auto request = wire::parseRenderArguments(arguments);
  if (!request) return fail(stop, request.error());

  // Everything that can be checked before any speech is checked first, so
  // that the caller hears of a bad request at once.
  auto target = checkOutput(request->output, request->book);
  if (!target) return fail(stop, target.reason());
  auto book = readBook(request->book);
  if (!book) return fail(stop, book.reason());

  auto made = Synthesizer::make();
  if (!made) return fail(stop, made.reason());
  const std::unique_ptr<Synthesizer> synthesizer = std::move(*made);
  RenderVoices voices;
  voices.narrator = request->voice.value_or(synthesizer->defaultVoice());
  const Voice* narrator = synthesizer->find(voices.narrator);
  if (!narrator) return fail(stop, "unknown voice " + voices.narrator);
  voices.dramatize = request->dramatize;
  voices.dialogue = dialogueVoice(synthesizer->voices(), voices.narrator);
  // One rate per book, the narrator's own, so that its speech is never
  // resampled (a dialogue voice of another engine is).
  voices.sampleRate = narrator->sampleRate;
  auto partial = PartialFile::create(*target, stop);
  if (!partial) return fail(stop, partial.reason());

  // Every unit gets an encoder of its own; freed memory is kept for the
  // next rather than handed back to the system and faulted in again.
  keepFreedMemory();
  // Workers are forked before the coder exists, so that they do not hold
  // it; each inherits the loaded engines and the book. (They hold the
  // unnamed partial file, which goes when they go, with the renderer.)
  const std::vector<SpeechUnit> units = speechUnits(book->chapters);
  const UnitEncoder encoder = [&](std::size_t index, const PacketSink& sink) {
    return encodeUnit(*synthesizer, units[index], voices, sink);
  };
  std::unique_ptr<SpeechSupply> speech;
  if (const std::size_t workers = std::min(renderWorkerCount(), units.size()); workers > 1) {
    auto started = SpeechWorkers::start(workers, units.size(), encoder);
    if (!started) return fail(stop, started.reason());
    speech = std::move(*started);
  } else {
    speech = std::make_unique<InlineSpeech>(encoder);
  }

  M4bWriter::Tags tags{book->title, book->author.value_or(""), {}, {}};
  if (book->cover) {
    tags.coverType = book->cover->mediaType;
    tags.cover = std::move(book->cover->bytes);
  }
  // The file describes the stream every unit's encoder makes.
  auto format = AacEncoder::open(voices.sampleRate);
  if (!format) return fail(stop, "cannot write the audiobook: " + format.reason());
  auto writer = M4bWriter::open(partial->path(), tags, (*format)->stream());
  if (!writer) return fail(stop, "cannot write the audiobook: " + writer.reason());

  // Made after the workers are forked, so that only the renderer removes it.
  RenderStatus status(wire::appDataFolder(), request->book, request->output);
  RenderHooks hooks;
  // A stop ends the process from the watcher thread; the render itself
  // never sees one.
  hooks.stopRequested = [] { return false; };
  // Written with stops held off, so that no progress line follows the
  // stopped line the watcher writes before the process ends.
  hooks.progress = [&stop, &status](const std::string& line) {
    stop.holdOff([&](const StopState&) { reportLine(line); });
    status.progress(line);
  };
  auto end = renderChapters(units, *speech, **writer, hooks);
  if (!end) return fail(stop, end.reason());

  if (auto finished = (*writer)->finish(); !finished) {
    return fail(stop, "cannot write the audiobook: " + finished.reason());
  }
  writer->reset();
  if (auto moved = partial->moveTo(*target); !moved) return fail(stop, moved.reason());
  return wire::renderSucceeded;
}

}  // namespace

int runRenderer(const std::vector<std::string_view>& arguments) {
  // Before anything can start a thread: every thread inherits the mask.
  StopSignal stop;
  // A reader of our stderr that goes away must not end the render.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return render(arguments, stop);
  } catch (const std::exception& error) {
    return fail(stop, std::string("unexpected failure: ") + error.what());
  }
}

}  // namespace kestrune::app
