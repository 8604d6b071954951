// Renderer mode: Kestrune --render-audiobook <book> <output> [--voice <id>]
// [--dramatize]. Reports on stderr; the output appears only when complete.
#include "RendererMode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "AudiobookRenderer.hpp"
#include "BookText.hpp"
#include "Dialogue.hpp"
#include "Files.hpp"
#include "M4bWriter.hpp"
#include "SpeechWorkers.hpp"
#include "StopSignal.hpp"
#include "Synthesizer.hpp"

namespace kestrune::app {
namespace {

constexpr int exitFailed = 1;
constexpr int exitStopped = 3;
constexpr std::string_view usage = "usage: Kestrune --render-audiobook <book> <output> [--voice <id>] [--dramatize]";

struct RenderRequest {
  std::string book;
  std::string output;
  std::string voice;  // "" for the default voice
  bool dramatize = false;
};

/// Writes one line to stderr in a single write, so lines never interleave.
void reportLine(const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nobody listens any more; the render goes on
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

Outcome<RenderRequest> parseArguments(const std::vector<std::string_view>& arguments) {
  RenderRequest request;
  std::vector<std::string_view> positional;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--voice") {
      if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        return Failure{"--voice needs a voice id; " + std::string(usage)};
      request.voice = arguments[++i];
    } else if (arguments[i] == "--dramatize") {
      request.dramatize = true;
    } else if (arguments[i].starts_with("--")) {
      return Failure{"unknown option " + std::string(arguments[i]) + "; " + std::string(usage)};
    } else {
      positional.push_back(arguments[i]);
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) return Failure{std::string(usage)};
  request.book = positional[0];
  request.output = positional[1];
  return request;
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
  std::optional<std::string> moveTo(const std::string& output) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot reopen the finished audiobook: " + systemErrorText(errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool synced = ::fsync(fd) == 0 && ::fchmod(fd, 0666 & ~mask) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return "cannot save the audiobook: " + systemErrorText(error);
    if (::rename(path_.c_str(), output.c_str()) != 0)
      return "cannot move the audiobook to " + output + ": " + systemErrorText(errno);
    path_.clear();
    return std::nullopt;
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

int fail(const std::string& reason) {
  reportLine("error: " + reason);
  return exitFailed;
}

int stopped(int signal) {
  reportLine("stopped: received " + signalName(signal));  // the partial file goes with the render's objects
  return exitStopped;
}

int render(const std::vector<std::string_view>& arguments, StopSignal& stop) {
  auto request = parseArguments(arguments);
  if (!request) return fail(request.reason());

  // Everything that can be checked before any speech is checked first, so
  // that the caller hears of a bad request at once.
  struct stat folder {};
  const std::string outputFolder = parentPath(request->output);
  if (::stat(outputFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return fail("the output folder " + outputFolder + " does not exist");
  }
  auto book = readBook(request->book);
  if (!book) return fail(book.reason());

  std::string synthesizerFailure;
  std::unique_ptr<Synthesizer> synthesizer = Synthesizer::make(&synthesizerFailure);
  if (!synthesizer) return fail(synthesizerFailure);
  RenderVoices voices;
  voices.narrator = request->voice.empty() ? synthesizer->defaultVoice() : request->voice;
  if (!synthesizer->find(voices.narrator)) return fail("unknown voice " + voices.narrator);
  voices.dramatize = request->dramatize;
  voices.dialogue = dialogueVoice(synthesizer->voices(), voices.narrator);
  if (auto signal = stop.received()) return stopped(*signal);

  // Workers are forked before the output and the coder exist, so that they
  // hold neither; each inherits the loaded engines and the book.
  const std::vector<SpeechUnit> units = speechUnits(book->chapters);
  const UnitSpeaker speaker = [&](std::size_t index, const AudioSink& sink) {
    return speakUnit(*synthesizer, units[index], voices, sink);
  };
  std::unique_ptr<SpeechSupply> speech;
  if (const std::size_t workers = std::min(renderWorkerCount(), units.size()); workers > 1) {
    auto started = SpeechWorkers::start(workers, units.size(), speaker);
    if (!started) return fail(started.reason());
    speech = std::move(*started);
  } else {
    speech = std::make_unique<InlineSpeech>(speaker);
  }

  auto partial = PartialFile::create(request->output);
  if (!partial) return fail(partial.reason());
  auto writer = M4bWriter::open(partial->path(), book->title, Synthesizer::sampleRate);
  if (!writer) return fail("cannot write the audiobook: " + writer.reason());

  RenderHooks hooks;
  hooks.stopRequested = [&stop] { return stop.received().has_value(); };
  hooks.progress = reportLine;
  auto end = renderChapters(units, *speech, **writer, hooks);
  if (!end) return fail(end.reason());
  if (*end == RenderEnd::stopped) return stopped(stop.received().value_or(SIGTERM));

  if (auto failure = (*writer)->finish()) return fail("cannot write the audiobook: " + *failure);
  writer->reset();
  if (auto signal = stop.received()) return stopped(*signal);
  if (auto failure = partial->moveTo(request->output)) return fail(*failure);
  return 0;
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
