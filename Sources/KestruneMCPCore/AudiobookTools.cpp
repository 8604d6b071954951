// The audiobook tools: create_audiobook (with the narrator lookup),
// audiobook_status and cancel_audiobook.
#include "ToolRunner.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "Text.hpp"
#include "ToolCatalog.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrune {

namespace {

ToolError jobIdRequired() { return ToolError::invalid("'job_id' is required."); }

ToolError noSuchJob(const std::string& id) {
  return ToolError("No audiobook job '" + id + "'. Jobs are only remembered while this helper is running.");
}

ToolError alreadyWriting(const std::string& path) {
  return ToolError("Another audiobook job is already writing " + path + ".");
}

/// The job named by the "job_id" argument of audiobook_status and cancel_audiobook.
Expected<std::shared_ptr<AudiobookJob>> findJob(const json& arguments, const char* tool, const AudiobookJobs& jobs) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments(tool));
  if (!args) return args.error();
  auto id = args->optionalString("job_id");
  if (!id) return id.error();
  if (!*id) return jobIdRequired();
  auto job = jobs.job(**id);
  if (!job) return noSuchJob(**id);
  return job;
}

/// The checked output choice: an explicit file, or the default location that
/// registration numbers.
struct OutputChoice {
  std::string path;
  bool explicitOutput = false;
};

}  // namespace

Expected<std::string> ToolRunner::createAudiobook(const json& arguments,
                                                  const std::shared_ptr<ProgressReporter>& progress,
                                                  const std::shared_ptr<RequestContext>& context) {
  auto args = Arguments::make(arguments, ToolCatalog::allowedArguments("create_audiobook"));
  if (!args) return args.error();
  auto file = args->optionalString("file");
  if (!file) return file.error();
  if (!*file) return ToolError::invalid("'file' is required.");
  auto book = absolutePath(**file, "file", home_);
  if (!book) return book.error();

  const std::string extension = lowercased(pathExtension(*book));
  if (!wire::isBookExtension(extension)) {
    return ToolError::invalid("'file' must be one of " + wire::supportedBookTypes() + " (got " +
                              (extension.empty() ? std::string("no extension") : "." + extension) + ").");
  }
  if (!isReadable(*book)) return ToolError("Cannot read " + *book + ". Check the path.");

  auto overwrite = args->optionalBool("overwrite");
  if (!overwrite) return overwrite.error();
  auto dramatize = args->optionalBool("dramatize");
  if (!dramatize) return dramatize.error();
  auto narrator = args->optionalString("narrator");
  if (!narrator) return narrator.error();
  auto output = args->optionalString("output");
  if (!output) return output.error();

  OutputChoice choice;
  if (*output) {
    auto location = absolutePath(**output, "output", home_);
    if (!location) return location.error();
    if (!equalsIgnoringCase(pathExtension(*location), "m4b")) {
      return ToolError::invalid("'output' must end in .m4b.");
    }
    if (jobs_.isRendering(*location)) return alreadyWriting(*location);
    if (!overwrite->value_or(false) && pathExists(*location)) {
      return ToolError(*location + " already exists. Pass overwrite: true to replace it, or choose another output.");
    }
    choice = {*location, true};
  } else {
    choice = {joinPath(joinPath(home_, "Downloads"), deletingPathExtension(fileName(*book)) + ".m4b"), false};
  }

  if (!isExecutableFile(appExecutable_)) {
    return ToolError("Could not find the Kestrune app next to this helper (" + appExecutable_ +
                     "). Reinstall Kestrune.");
  }
  std::optional<std::string> voice;
  if (*narrator) {
    auto resolved = resolveNarrator(**narrator);
    if (!resolved) return resolved.error();
    voice = *resolved;
  }
  // A folder that cannot be made shows up as the renderer's own failure.
  (void)createDirectories(parentPath(choice.path));

  // Checking the output and registering the job happen in one step under the
  // registry lock, so two calls can never render into the same file.
  auto job = choice.explicitOutput ? jobs_.makeExclusive(choice.path) : jobs_.makeUnique(choice.path);
  if (!job) return alreadyWriting(choice.path);

  const std::vector<std::string> rendererArguments =
      wire::renderArguments({*book, job->output, voice, dramatize->value_or(false)});

  auto exited = std::make_shared<Handoff<std::int32_t>>();
  auto onLine = [job, progress](const std::string& line) {
    auto update = job->record(line);
    if (update && progress) progress->report(update->percent, 100.0, update->message);
  };
  auto onExit = [job, exited](std::int32_t status) {
    job->finish(status);
    exited->put(status);
  };
  auto process = processRunner_->start(appExecutable_, rendererArguments, onLine, onExit);
  if (!process) {
    // Failing the job frees its output again and keeps shutdown from waiting for it.
    const std::string message = "Could not start the audiobook renderer: " + process.error();
    job->fail(message);
    return ToolError(message);
  }
  job->attach(*process);
  if (context) context->onCancel([job] { job->cancel(); });

  if (exited->wait(startWait_)) {
    auto state = job->state();
    if (state.kind == AudiobookJob::State::Case::failed) return ToolError(state.text);
  }
  auto state = job->state();
  if (state.kind == AudiobookJob::State::Case::done) return "Audiobook job " + job->id + " finished: " + state.text;
  return "Audiobook job " + job->id + " started. Output will be " + job->output +
         ". It runs in the background and can take many minutes; call audiobook_status with job_id \"" + job->id +
         "\" to check progress.";
}

Expected<std::string> ToolRunner::resolveNarrator(const std::string& narrator) {
  if (!wire::hasProfilePrefix(narrator)) return narrator;
  const std::string name = narrator.substr(wire::profilePrefix.size());
  if (auto valid = validateProfileName(name); !valid) return valid.error();

  auto reply = client_->jsonObject("GET", wire::profilesPath, std::nullopt, std::chrono::seconds(30), "voice profiles");
  if (!reply) return reply.error();
  auto profiles = reply->find(wire::profilesMember);
  const bool usable = profiles != reply->end() && profiles->is_array() &&
                      std::all_of(profiles->begin(), profiles->end(), [](const json& p) { return p.is_object(); });
  if (usable) {
    for (const auto& profile : *profiles) {
      auto profileName = profile.find("name");
      if (profileName == profile.end() || !profileName->is_string()) continue;
      if (!equalsIgnoringCase(profileName->get<std::string>(), name)) continue;
      auto voice = profile.find("voice");
      if (voice != profile.end() && voice->is_string()) return voice->get<std::string>();
      break;
    }
  }
  return ToolError("Profile '" + name +
                   "' has no voice assigned in Kestrune. Assign one in Settings, or pass a voice id as narrator.");
}

Expected<std::string> ToolRunner::audiobookStatus(const json& arguments) {
  auto job = findJob(arguments, "audiobook_status", jobs_);
  if (!job) return job.error();
  auto state = (*job)->state();
  switch (state.kind) {
    case AudiobookJob::State::Case::running:
      return "running: " + std::to_string(static_cast<long long>(state.percent)) + "% (" + state.message +
             "). Output will be " + (*job)->output + ".";
    case AudiobookJob::State::Case::done:
      return "done: " + state.text;
    case AudiobookJob::State::Case::failed:
      return "failed: " + state.text;
  }
  return ToolError("Unexpected error: unknown job state");
}

Expected<std::string> ToolRunner::cancelAudiobook(const json& arguments) {
  auto job = findJob(arguments, "cancel_audiobook", jobs_);
  if (!job) return job.error();
  auto state = (*job)->state();
  if (state.kind != AudiobookJob::State::Case::running) {
    return "Audiobook job " + (*job)->id + " is not running (" + state.display() + ").";
  }
  (*job)->cancel();
  return "Cancelled audiobook job " + (*job)->id + ".";
}

}  // namespace kestrune
