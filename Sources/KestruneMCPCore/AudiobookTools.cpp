// create_audiobook (parse, check, launch; with the narrator lookup),
// audiobook_status and cancel_audiobook.
#include "AudiobookTools.hpp"

#include "KestruneCommon/Files.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "Text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds profilesTimeout = std::chrono::seconds(30);

ToolError alreadyWriting(const std::string& path) {
  return ToolError("Another audiobook job is already writing " + path + ".");
}

/// What create_audiobook starts once every check passed.
struct RenderPlan {
  wire::RenderRequest request;  // output: the file itself, or the default location before numbering
  bool explicitOutput = false;
};

/// The voice id for the renderer: a "profile:<name>" looked up through the
/// app (name compared ignoring case), or the narrator unchanged.
Expected<std::string> resolveNarrator(const SpeechClient& client, const std::string& narrator) {
  if (!wire::hasProfilePrefix(narrator)) return narrator;
  const std::string name = narrator.substr(wire::profilePrefix.size());
  if (auto valid = validateProfileName(name); !valid) return valid.error();

  auto reply = client.jsonObject("GET", wire::profilesPath, std::nullopt, profilesTimeout, "voice profiles");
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

/// The checks that look beyond the arguments, in order: the output's file,
/// the app's executable, the narrator's voice.
Expected<RenderPlan> planRender(CreateAudiobookArguments arguments, const ToolServices& services) {
  RenderPlan plan;
  plan.request.book = std::move(arguments.book);
  plan.request.dramatize = arguments.dramatize;
  if (arguments.output) {
    const std::string& location = *arguments.output;
    if (services.jobs.isRendering(location)) return alreadyWriting(location);
    if (!arguments.overwrite && pathExists(location)) {
      return ToolError(location + " already exists. Pass overwrite: true to replace it, or choose another output.");
    }
    plan.request.output = location;
    plan.explicitOutput = true;
  } else {
    plan.request.output =
        joinPath(joinPath(services.home, "Downloads"), deletingPathExtension(fileName(plan.request.book)) + ".m4b");
  }

  if (!isExecutableFile(services.appExecutable)) {
    return ToolError("Could not find the Kestrune app next to this helper (" + services.appExecutable +
                     "). Reinstall Kestrune.");
  }
  if (arguments.narrator) {
    auto voice = resolveNarrator(*services.client, *arguments.narrator);
    if (!voice) return voice.error();
    plan.request.voice = std::move(*voice);
  }
  return plan;
}

/// The answer once the start wait is over: finished, or running.
std::string startedOrFinished(const AudiobookJob& job) {
  auto state = job.state();
  if (state.kind == AudiobookJob::State::Case::done) return "Audiobook job " + job.id + " finished: " + state.text;
  return "Audiobook job " + job.id + " started. Output will be " + job.output +
         ". It runs in the background and can take many minutes; call audiobook_status with job_id \"" + job.id +
         "\" to check progress.";
}

/// Registers the job, starts the renderer and watches it for the start wait.
Expected<std::string> launchRender(RenderPlan plan, const ToolCall& call) {
  ToolServices& services = call.services;
  // A folder that cannot be made shows up as the renderer's own failure.
  (void)createDirectories(parentPath(plan.request.output));

  // Checking the output and registering the job happen in one step under the
  // registry lock, so two calls can never render into the same file.
  auto job = plan.explicitOutput ? services.jobs.makeExclusive(plan.request.output)
                                 : services.jobs.makeUnique(plan.request.output);
  if (!job) return alreadyWriting(plan.request.output);
  plan.request.output = job->output;

  auto exited = std::make_shared<Handoff<std::int32_t>>();
  auto onLine = [job, progress = call.progress](const std::string& line) {
    auto update = job->record(line);
    if (update && progress) progress->report(update->percent, 100.0, update->message);
  };
  auto onExit = [job, exited](std::int32_t status) {
    job->finish(status);
    exited->put(status);
  };
  auto process =
      services.processRunner->start(services.appExecutable, wire::renderArguments(plan.request), onLine, onExit);
  if (!process) {
    // Failing the job frees its output again and keeps shutdown from waiting for it.
    const std::string message = "Could not start the audiobook renderer: " + process.error();
    job->fail(message);
    return ToolError(message);
  }
  job->attach(*process);
  call.context->onCancel([job] { job->cancel(); });

  if (exited->wait(services.startWait)) {
    auto state = job->state();
    if (state.kind == AudiobookJob::State::Case::failed) return ToolError(state.text);
  }
  return startedOrFinished(*job);
}

/// The job named by the arguments of audiobook_status and cancel_audiobook.
Expected<std::shared_ptr<AudiobookJob>> findJob(const JobArguments& arguments, const AudiobookJobs& jobs) {
  auto job = jobs.job(arguments.id);
  if (!job) {
    return ToolError("No audiobook job '" + arguments.id +
                     "'. Jobs are only remembered while this helper is running.");
  }
  return job;
}

}  // namespace

Expected<CreateAudiobookArguments> parseCreateAudiobook(Arguments& arguments, const ToolServices& services) {
  auto file = arguments.optionalString("file");
  if (!file) return file.error();
  if (!*file) return ToolError::invalid("'file' is required.");
  auto book = absolutePath(**file, "file", services.home);
  if (!book) return book.error();
  const std::string extension = lowercased(pathExtension(*book));
  if (!wire::isBookExtension(extension)) {
    return ToolError::invalid("'file' must be one of " + wire::supportedBookTypes() + " (got " +
                              (extension.empty() ? std::string("no extension") : "." + extension) + ").");
  }
  // Part of reading `file`: an unreadable book is reported before any later argument.
  if (!isReadable(*book)) return ToolError("Cannot read " + *book + ". Check the path.");

  auto overwrite = arguments.optionalBool("overwrite");
  if (!overwrite) return overwrite.error();
  auto dramatize = arguments.optionalBool("dramatize");
  if (!dramatize) return dramatize.error();
  auto narrator = arguments.optionalString("narrator");
  if (!narrator) return narrator.error();
  auto output = arguments.optionalString("output");
  if (!output) return output.error();
  if (*output) {
    auto location = absolutePath(**output, "output", services.home);
    if (!location) return location.error();
    if (!equalsIgnoringCase(pathExtension(*location), "m4b")) return ToolError::invalid("'output' must end in .m4b.");
    *output = std::move(*location);
  }
  return CreateAudiobookArguments{std::move(*book), overwrite->value_or(false), dramatize->value_or(false),
                                  std::move(*narrator), std::move(*output)};
}

Expected<std::string> createAudiobook(CreateAudiobookArguments arguments, const ToolCall& call) {
  auto plan = planRender(std::move(arguments), call.services);
  if (!plan) return plan.error();
  return launchRender(std::move(*plan), call);
}

Expected<JobArguments> parseJobId(Arguments& arguments, const ToolServices&) {
  auto id = arguments.optionalString("job_id");
  if (!id) return id.error();
  if (!*id) return ToolError::invalid("'job_id' is required.");
  return JobArguments{std::move(**id)};
}

Expected<std::string> audiobookStatus(JobArguments arguments, const ToolCall& call) {
  auto job = findJob(arguments, call.services.jobs);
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

Expected<std::string> cancelAudiobook(JobArguments arguments, const ToolCall& call) {
  auto job = findJob(arguments, call.services.jobs);
  if (!job) return job.error();
  auto state = (*job)->state();
  if (state.kind != AudiobookJob::State::Case::running) {
    return "Audiobook job " + (*job)->id + " is not running (" + state.display() + ").";
  }
  (*job)->cancel();
  return "Cancelled audiobook job " + (*job)->id + ".";
}

}  // namespace kestrune
