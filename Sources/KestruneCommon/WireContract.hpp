// Everything kestrune-mcp and the Kestrune app must agree on, in one place:
// the Local speech server's paths and members, the discovery file, voice
// selection, the renderer's command line, its progress line and exit
// statuses, and the book types it reads. One side writes and the other reads
// each item with the code below.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Expected.hpp"

namespace kestrune::wire {

// --- The Local speech server (HTTP/JSON on 127.0.0.1, "Authorization: Bearer <token>")

inline constexpr std::string_view speakPath = "/v1/speak";          // POST: play; replies when playback ends
inline constexpr std::string_view readPath = "/v1/read";            // POST: read aloud in the Reader
inline constexpr std::string_view queuePath = "/v1/queue";          // POST: append to what plays
inline constexpr std::string_view stopPath = "/v1/stop";            // POST: stop and forget the queue
inline constexpr std::string_view audioSpeechPath = "/v1/audio/speech";  // POST: the speech as a WAV file
inline constexpr std::string_view profilesPath = "/v1/profiles";    // GET: the voice profiles
inline constexpr std::string_view voicesPath = "/v1/voices";        // GET: the voices

// Request members of the speech routes.
inline constexpr const char* inputMember = "input";
inline constexpr const char* voiceMember = "voice";
inline constexpr const char* speedMember = "speed";
inline constexpr const char* responseFormatMember = "response_format";
inline constexpr std::string_view wavFormat = "wav";
// Reply members.
inline constexpr const char* completedMember = "completed";  // /v1/speak: false when interrupted
inline constexpr const char* positionMember = "position";    // /v1/queue
inline constexpr const char* profilesMember = "profiles";    // /v1/profiles: [{name, voice?, speed?, lastUsed}]
inline constexpr const char* voicesMember = "voices";        // /v1/voices: [{id, name, provider, language}]
inline constexpr const char* defaultVoiceMember = "default"; // /v1/voices: the default voice's id
inline constexpr const char* errorMember = "error";          // any failure: {"error": "..."}

/// Speed multipliers the app accepts, both ends included.
inline constexpr double minimumSpeed = 0.25;
inline constexpr double maximumSpeed = 4;

/// A voice given as "profile:<name>" selects a voice profile by name.
inline constexpr std::string_view profilePrefix = "profile:";
/// Whether `voice` starts with the profile prefix, its letters in any case.
bool hasProfilePrefix(std::string_view voice);
/// "profile:" + name.
std::string profileVoice(std::string_view name);

// --- The discovery file: {"port": <1...65535>, "token": "<not empty>"}, mode 0600

struct Connection {
  int port = 0;       // 1 to 65535
  std::string token;  // not empty; never logged or shown
};

/// <data home>/Kestrune: the app's private folder.
std::string appDataFolder();
/// <data home>/Kestrune/speech-server.json
std::string discoveryFilePath();
/// The file's content for `connection`.
std::string encodeDiscovery(const Connection& connection);
/// The connection in a parsed discovery file, or nothing when it names no
/// usable port (a number whose integer part is 1 to 65535) and token.
std::optional<Connection> connectionFrom(const nlohmann::json& file);

// --- The renderer: Kestrune --render-audiobook <book> <output> [--voice <id>] [--dramatize]

inline constexpr std::string_view renderOption = "--render-audiobook";
inline constexpr std::string_view voiceOption = "--voice";
inline constexpr std::string_view dramatizeOption = "--dramatize";
inline constexpr std::string_view renderUsage =
    "usage: Kestrune --render-audiobook <book> <output> [--voice <id>] [--dramatize]";

struct RenderRequest {
  std::string book;
  std::string output;
  std::optional<std::string> voice;  // none: the default voice
  bool dramatize = false;

  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

/// The arguments after the program name.
std::vector<std::string> renderArguments(const RenderRequest& request);
/// The inverse of renderArguments, for `arguments` after the program name;
/// the failure is the sentence the renderer reports.
Expected<RenderRequest, std::string> parseRenderArguments(const std::vector<std::string_view>& arguments);

/// Exit statuses of a render: written, failed (after an "error: ..." line),
/// stopped by a signal (after a "stopped: ..." line).
inline constexpr int renderSucceeded = 0;
inline constexpr int renderFailed = 1;
inline constexpr int renderStopped = 3;
inline constexpr std::string_view errorLinePrefix = "error:";
inline constexpr std::string_view stoppedLinePrefix = "stopped:";

/// One line of standard error per percent reached:
/// "<chapter title> | ch <chapter>/<chapters> <percent>%". The title is
/// cleaned for a terminal and a log: escape sequences and control
/// characters (C0, DEL, C1) are removed, white space runs become one space,
/// "|" becomes "/", and it is cut to 200 characters (the last one "…").
/// Text in the title that reads like a mark ("ch 3/3 100%") has the space
/// after "ch" written as a no-break space, so that the line's only mark is
/// its own: readers take the leftmost mark of a line.
std::string progressLine(std::string_view title, std::size_t chapter, std::size_t chapters, int percent);

/// What a progress line tells: the numbers of the first mark
/// "ch N/M P%" found anywhere in the line (digits of any script match, a
/// run of digits other than ASCII ones is not a number), and its message,
/// the text before the first "|".
struct ProgressMark {
  double chapter = 0;
  double chapters = 0;
  double percent = 0;  // of the chapter
  std::string message;
};
std::optional<ProgressMark> parseProgressLine(std::string_view line);

// --- Books

/// The book types the renderer reads, as lower-case extensions without the dot.
inline constexpr std::array<std::string_view, 8> bookExtensions = {"epub", "pdf",      "docx", "rtf",
                                                                   "md",   "markdown", "txt",  "text"};
/// Whether `extension` (lower case, without the dot) is a book type.
bool isBookExtension(std::string_view extension);
/// ".epub .pdf .docx .rtf .md .markdown .txt .text"
std::string supportedBookTypes();

}  // namespace kestrune::wire
