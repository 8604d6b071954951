// The audiobook tools: create_audiobook, audiobook_status and
// cancel_audiobook.
#pragma once

#include "Arguments.hpp"
#include "ToolServices.hpp"

#include <optional>
#include <string>

namespace kestrune {

struct CreateAudiobookArguments {
  std::string book;  // absolute, of a supported type, readable
  bool overwrite = false;
  bool dramatize = false;
  std::optional<std::string> narrator;  // as given, trimmed
  std::optional<std::string> output;    // absolute, ending in .m4b; none: ~/Downloads/<book>.m4b
};

/// `file` (required, absolute, a book type, readable), `overwrite`,
/// `dramatize`, `narrator`, then `output` (absolute, .m4b): the first that
/// fails is the answer.
Expected<CreateAudiobookArguments> parseCreateAudiobook(Arguments& arguments, const ToolServices& services);
/// Checks the output, the app and the narrator, then starts the renderer and
/// watches it for the start wait: an early failure fails the call, an early
/// end reports the file, anything else the job id to follow.
Expected<std::string> createAudiobook(CreateAudiobookArguments arguments, const ToolCall& call);

struct JobArguments {
  std::string id;
};
/// The required `job_id`.
Expected<JobArguments> parseJobId(Arguments& arguments, const ToolServices& services);
Expected<std::string> audiobookStatus(JobArguments arguments, const ToolCall& call);
Expected<std::string> cancelAudiobook(JobArguments arguments, const ToolCall& call);

}  // namespace kestrune
