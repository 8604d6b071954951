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

/// The partly written audiobook: a hidden file beside the output, removed
/// unless it was renamed into place.
class PartialFile {
 public:
  static Outcome<PartialFile> create(const std::string& output) {
    const std::string folder = parentPath(output);
    std::string name = ".";  // appended, not "." + ...: GCC 12 at -O3 warns falsely of an overlap there
    name += fileName(output);
    name += ".partial-XXXXXX";
    std::string path = joinPath(folder, name);
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Failure{"cannot write in " + folder + ": " + systemErrorText(errno)};
    ::close(fd);
    return PartialFile(std::move(path));
  }
  PartialFile(PartialFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  /// Syncs the file, gives it the mode of a newly created file and renames
  /// it over `output`.
  Outcome<> moveTo(const std::string& output) {
    const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Failure{"cannot reopen the finished audiobook: " + systemErrorText(errno)};
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0666 & ~mask) != 0) {
      return Failure{"cannot save the audiobook: " + systemErrorText(errno)};
    }
    if (::rename(path_.c_str(), output.c_str()) != 0) {
      return Failure{"cannot move the audiobook to " + output + ": " + systemErrorText(errno)};
    }
    path_.clear();
    return Ok{};
  }

 private:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

/// Keeps a few megabytes freed by this process (and the workers it forks)
/// for their next use: an encoder's buffers are large enough that malloc
/// would otherwise map them afresh for every unit and unmap them after it,
/// which made opening an encoder cost fifteen times as much.
void keepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

int fail(const std::string& reason) {
  reportLine(std::string(wire::errorLinePrefix) + " " + reason);
  return wire::renderFailed;
}

int stopped(int signal) {
  // The partial file goes with the render's objects.
  reportLine(std::string(wire::stoppedLinePrefix) + " received " + signalName(signal));
  return wire::renderStopped;
}

int render(const std::vector<std::string_view>& arguments, StopSignal& stop) {
  auto request = wire::parseRenderArguments(arguments);
  if (!request) return fail(request.error());

  // Everything that can be checked before any speech is checked first, so
  // that the caller hears of a bad request at once.
  struct stat folder {};
  const std::string outputFolder = parentPath(request->output);
  if (::stat(outputFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return fail("the output folder " + outputFolder + " does not exist");
  }
  auto book = readBook(request->book);
  if (!book) return fail(book.reason());

  auto made = Synthesizer::make();
  if (!made) return fail(made.reason());
  const std::unique_ptr<Synthesizer> synthesizer = std::move(*made);
  RenderVoices voices;
  voices.narrator = request->voice.value_or(synthesizer->defaultVoice());
  const Voice* narrator = synthesizer->find(voices.narrator);
  if (!narrator) return fail("unknown voice " + voices.narrator);
  voices.dramatize = request->dramatize;
  voices.dialogue = dialogueVoice(synthesizer->voices(), voices.narrator);
  // One rate per book, the narrator's own, so that its speech is never
  // resampled (a dialogue voice of another engine is).
  voices.sampleRate = narrator->sampleRate;
  if (auto signal = stop.received()) return stopped(*signal);

  // Every unit gets an encoder of its own; freed memory is kept for the
  // next rather than handed back to the system and faulted in again.
  keepFreedMemory();
  // Workers are forked before the output exists, so that they do not hold
  // it; each inherits the loaded engines and the book.
  const std::vector<SpeechUnit> units = speechUnits(book->chapters);
  const UnitEncoder encoder = [&](std::size_t index, const PacketSink& sink) {
    return encodeUnit(*synthesizer, units[index], voices, sink);
  };
  std::unique_ptr<SpeechSupply> speech;
  if (const std::size_t workers = std::min(renderWorkerCount(), units.size()); workers > 1) {
    auto started = SpeechWorkers::start(workers, units.size(), encoder);
    if (!started) return fail(started.reason());
    speech = std::move(*started);
  } else {
    speech = std::make_unique<InlineSpeech>(encoder);
  }

  // The file describes the stream every unit's encoder makes.
  auto format = AacEncoder::open(voices.sampleRate);
  if (!format) return fail("cannot write the audiobook: " + format.reason());
  auto partial = PartialFile::create(request->output);
  if (!partial) return fail(partial.reason());
  auto writer = M4bWriter::open(partial->path(), book->title, (*format)->stream());
  if (!writer) return fail("cannot write the audiobook: " + writer.reason());

  RenderHooks hooks;
  hooks.stopRequested = [&stop] { return stop.received().has_value(); };
  hooks.progress = reportLine;
  auto end = renderChapters(units, *speech, **writer, hooks);
  if (!end) return fail(end.reason());
  if (*end == RenderEnd::stopped) return stopped(stop.received().value_or(SIGTERM));

  if (auto finished = (*writer)->finish(); !finished) return fail("cannot write the audiobook: " + finished.reason());
  writer->reset();
  if (auto signal = stop.received()) return stopped(*signal);
  if (auto moved = partial->moveTo(request->output); !moved) return fail(moved.reason());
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
    return fail(std::string("unexpected failure: ") + error.what());
  }
}

}  // namespace kestrune::app
