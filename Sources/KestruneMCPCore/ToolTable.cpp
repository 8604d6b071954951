// The tool table. Each row holds a tool's whole description: its catalog
// entry (every text here is part of the external interface: the client model
// reads it), its queue, and its argument parser and handler, which live in
// the tool family's own file (SpeechTools, ListingTools, SaveAudio,
// AudiobookTools).
#include "ToolTable.hpp"

#include "Arguments.hpp"
#include "AudiobookTools.hpp"
#include "KestruneCommon/WireContract.hpp"
#include "ListingTools.hpp"
#include "SaveAudio.hpp"
#include "SpeechTools.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

/// Every call has this shape: no member outside the schema, then the tool's
/// own parse, whose first failing check is the answer, then its handler with
/// the parsed value. `parse` moves long texts out of the JSON.
template <auto parse, auto handle>
Expected<std::string> parseThenHandle(const ToolRow& row, json&& raw, const ToolCall& call) {
  // Arguments::make consumes `raw` and rejects any member whose name is not a key of the row's
  // schema properties, so an extra member fails here, before the tool's own parse runs.
  auto arguments = Arguments::make(std::move(raw), row.allowedArguments);
  if (!arguments) return arguments.error();
  // The parser also receives the shared services, while the handler receives only the parsed value
  // and never sees the raw JSON.
  auto parsed = parse(*arguments, call.services);
  if (!parsed) return parsed.error();
  return handle(std::move(*parsed), call);
}

// The parser for argument-free tools. Their schema has no properties, so their allowed set is
// empty and make has already rejected any member, e.g. {"x":1}.
Expected<NoArguments> noArguments(Arguments&, const ToolServices&) { return NoArguments{}; }

// ---------------------------------------------------------------- catalog vocabulary

json property(const char* type, const std::string& description) {
  // One JSON Schema member with just a type and a description. Callers add any further keywords,
  // such as speed's bounds.
  json schema = json::object();
  schema["type"] = type;
  schema["description"] = description;
  return schema;
}

// Members are assigned in order, so if a name appears twice the later schema wins.
json properties(std::initializer_list<std::pair<const char*, json>> members) {
  json object = json::object();
  for (const auto& [name, schema] : members) object[name] = schema;
  return object;
}

// One shared text schema, so speak, read_in_reader, queue_speech and save_audio describe `text` in
// the same words.
json textProperty() {
  return property("string",
                  "The text to speak. Plain text; Markdown symbols are read as written, so strip formatting first.");
}

json profileProperty() {
  // The profile-over-voice rule stated here must agree with the parsers, because the client model
  // reads this text.
  return property("string",
                  "Voice profile name, a stable role such as \"narrator\" or \"alerts\" that the user maps to a real "
                  "voice in Kestrune. Wins over `voice`. Unknown names speak in the default voice and appear in the "
                  "app as unassigned.");
}

json voiceProperty() {
  return property("string",
                  "A specific voice id from list_voices. Ignored when `profile` is given. Omit to use the user's "
                  "default voice.");
}

json speedProperty() {
  // JSON Schema bounds are inclusive, so the advertised range is 0.25 to 4, with 1.0 in the
  // middle.
  json schema =
      property("number", "Speaking speed multiplier, 1.0 is normal. Omit to use the voice or profile default.");
  schema["minimum"] = 0.25;  // a floating-point number on the wire
  schema["maximum"] = 4;     // an integer on the wire
  return schema;
}

// Shared by audiobook_status and cancel_audiobook, which both take only `job_id`.
json jobIdProperty() { return property("string", "The job id returned by create_audiobook."); }

/// The annotations' hints about a tool's effects.
struct Hints {
  // Each hint defaults to false, so a row names only its true hints, e.g. {.idempotent = true},
  // and `{}` means none.
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
};

/// What the catalog says about a tool besides its name.
struct Entry {
  const char* title;
  std::string description;
  json properties;  // argument name -> schema
  // Copied in order into the schema's `required` array.
  std::vector<const char*> required;
  Hints hints;
};

// The allowed set and the published schema come from the same `entry.properties`, so the runtime
// member check cannot drift from the catalog.
ToolRow row(const char* name, ToolQueue queue, ToolRow::Run run, Entry entry) {
  std::set<std::string> allowed;
  // Keys are collected before `entry.properties` is moved into the schema below. After the move
  // there would be nothing left to read.
  for (const auto& member : entry.properties.items()) allowed.insert(member.key());

  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(entry.properties);
  // `required` is always written as an array, empty when the tool has none; stop_speaking, for
  // example, gets "required": [].
  schema["required"] = json::array();
  for (const char* member : entry.required) schema["required"].push_back(member);
  // This mirrors the runtime rejection in Arguments::make, so a client that follows the schema
  // never trips it.
  schema["additionalProperties"] = false;

  json annotations = json::object();
  annotations["title"] = entry.title;
  annotations["readOnlyHint"] = entry.hints.readOnly;
  annotations["destructiveHint"] = entry.hints.destructive;
  annotations["idempotentHint"] = entry.hints.idempotent;
  // Every tool states openWorldHint false; only the other three hints vary by row.
  annotations["openWorldHint"] = false;

  json definition = json::object();
  definition["name"] = name;
  definition["title"] = entry.title;
  definition["description"] = std::move(entry.description);
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = std::move(annotations);
  // The name is kept both in the row, for findTool, and inside `definition`, for tools/list.
  return ToolRow{name, std::move(definition), std::move(allowed), queue, run};
}

// ---------------------------------------------------------------- the rows

std::vector<ToolRow> makeRows() {
  // Computed once and spliced into create_audiobook's description and its `file` property, so both
  // list the same types.
  const std::string types = wire::supportedBookTypes();
  std::vector<ToolRow> rows;

  // The description embeds speakTextLimit and waitTextLimit through std::to_string, so the catalog
  // text follows those constants. Speak is on the speech queue, so it waits behind an earlier
  // speech call.
  rows.push_back(row(
      "speak", ToolQueue::speech, &parseThenHandle<parseSpeak, speak>,
      {"Speak aloud",
       "Say something aloud to the user right now, through their Mac's speakers, in a local Kestrune voice. Use for "
       "short spoken updates, confirmations, and alerts when the user would benefit from hearing it (for example a "
       "task finished, or you need their attention). A new speak interrupts anything already playing; use "
       "queue_speech to follow it instead. Returns as soon as speech has started, not when it ends; set `wait` to "
       "true to block until it finishes (short text only). Limited to " +
           std::to_string(speakTextLimit) +
           " characters: for longer text use read_in_reader, and for an audio file use save_audio.",
       properties({{"text", textProperty()},
                   {"profile", profileProperty()},
                   {"voice", voiceProperty()},
                   {"speed", speedProperty()},
                   {"wait", property("boolean",
                                     "Wait until playback finishes before returning. Default false. Only allowed "
                                     "for text up to " +
                                         std::to_string(waitTextLimit) + " characters.")}}),
       {"text"},
       {}}));

  // Stop runs on the work queue, so it starts at once instead of waiting behind a speech call
  // still in progress on the speech queue.
  rows.push_back(row(
      "stop_speaking", ToolQueue::work, &parseThenHandle<noArguments, stopSpeaking>,
      {"Stop speaking",
       "Stop whatever Kestrune is currently speaking. Use when the user asks you to be quiet or stop, or when speech "
       "you started is no longer wanted.",
       json::object(),
       {},
       {.idempotent = true}}));

  // Shares parseSpeechText with queue_speech. Neither schema has `speed` or `wait`, so passing
  // them fails the member check.
  rows.push_back(row(
      "read_in_reader", ToolQueue::speech, &parseThenHandle<parseSpeechText, readInReader>,
      {"Read in the Reader",
       "Open a longer text in the Kestrune Reader and read it aloud with word-by-word highlighting, so the user can "
       "follow along on screen. Use for articles, summaries, documents and other passages the user will want to "
       "read as well as hear. Returns as soon as reading starts, not when it ends.",
       properties({{"text", textProperty()}, {"profile", profileProperty()}, {"voice", voiceProperty()}}),
       {"text"},
       {}}));

  rows.push_back(row(
      "queue_speech", ToolQueue::speech, &parseThenHandle<parseSpeechText, queueSpeech>,
      {"Add to the reading queue",
       "Add text to Kestrune's reading queue to be read after what is already playing. Use when you have several "
       "pieces to read in order, or the user is already listening and should not be interrupted. Returns the queue "
       "position.",
       properties({{"text", textProperty()}, {"profile", profileProperty()}, {"voice", voiceProperty()}}),
       {"text"},
       {}}));

  // It has no properties, so any argument at all is rejected.
  rows.push_back(row(
      "list_profiles", ToolQueue::work, &parseThenHandle<noArguments, listProfiles>,
      {"List voice profiles",
       "List the voice profiles the user has set up in Kestrune (name, mapped voice, speed, last used). Use before "
       "speaking when you want a profile that already exists, such as one named for your role. Profiles you use "
       "that the user has not assigned yet show as unassigned.",
       json::object(),
       {},
       {.readOnly = true, .idempotent = true}}));

  // `required` is empty, so calling with no filter is valid.
  rows.push_back(row(
      "list_voices", ToolQueue::work, &parseThenHandle<parseVoiceFilter, listVoices>,
      {"List voices",
       "List the voices installed in Kestrune, with id, name, provider and language. Use to find a valid `voice` "
       "id, or to see what is available in a language. Optionally filter by a case-insensitive substring of the "
       "voice name, id or provider.",
       properties({{"filter", property("string",
                                       "Case-insensitive substring matched against voice name, id and provider, for "
                                       "example \"british\" or \"piper\".")}}),
       {},
       {.readOnly = true, .idempotent = true}}));

  // Save_audio is on the work queue because nothing is played aloud. It is marked destructive
  // because `overwrite` can replace a file.
  rows.push_back(row(
      "save_audio", ToolQueue::work, &parseThenHandle<parseSaveAudio, saveAudio>,
      {"Save speech as an audio file",
       "Synthesize text to a WAV file on disk and return its file path (never the audio itself). Use when the user "
       "wants an audio file to keep, share or attach, rather than hearing it now. Nothing is played aloud. Defaults "
       "to a new ~/Downloads/kestrune-<timestamp>.wav. Never replaces an existing file unless `overwrite` is true.",
       properties({{"text", textProperty()},
                   {"profile", profileProperty()},
                   {"voice", voiceProperty()},
                   {"speed", speedProperty()},
                   {"path", property("string",
                                     "Where to write the .wav file: an absolute path or ~/... (relative paths are "
                                     "rejected). An existing folder gets a timestamped file name inside it. "
                                     "Defaults to ~/Downloads.")},
                   {"overwrite",
                    property("boolean", "Replace the file at `path` if it already exists. Default false.")}}),
       {"text"},
       {.destructive = true}}));

  // Only `file` is required; narrator, dramatize, output and overwrite are optional.
  rows.push_back(row(
      "create_audiobook", ToolQueue::work,
      &parseThenHandle<parseCreateAudiobook, createAudiobook>,
      {"Create an audiobook",
       "Start rendering a book or long document (" + types +
           ") into a chaptered .m4b audiobook with Kestrune's local voices. Use when the user wants a whole book or "
           "long file turned into an audiobook. It runs in the background and can take many minutes: this returns "
           "immediately with a job id and the output path; call audiobook_status to follow it and "
           "cancel_audiobook to stop it. The render stops if the client app quits or this session ends, so tell "
           "the user to keep it open until it is done. Do not use for a short passage (use save_audio).",
       properties(
           {{"file", property("string", "Absolute path or ~/... of the book or document to convert (" + types + ").")},
            {"narrator", property("string",
                                  "Narrator voice id from list_voices, or a profile as \"profile:<name>\". Omit for "
                                  "the default voice.")},
            {"dramatize", property("boolean",
                                   "Cast different voices for dialogue and characters. Default false (single "
                                   "narrator).")},
            {"output", property("string",
                                "Where to write the .m4b: an absolute path or ~/.... Defaults to a new "
                                "~/Downloads/<file name>.m4b (numbered if that exists).")},
            {"overwrite", property("boolean", "Replace `output` if it already exists. Default false.")}}),
       {"file"},
       {.destructive = true}}));

  // Read-only and idempotent: repeated checks change no job.
  rows.push_back(row(
      "audiobook_status", ToolQueue::work, &parseThenHandle<parseJobId, audiobookStatus>,
      {"Check an audiobook job",
       "Check a job started by create_audiobook: still running (with progress), done (with the .m4b path), or "
       "failed (with the reason). Jobs are remembered only while this helper process runs.",
       properties({{"job_id", jobIdProperty()}}),
       {"job_id"},
       {.readOnly = true, .idempotent = true}}));

  // Idempotent but not destructive.
  rows.push_back(row(
      "cancel_audiobook", ToolQueue::work, &parseThenHandle<parseJobId, cancelAudiobook>,
      {"Cancel an audiobook job",
       "Stop a running job started by create_audiobook. Use when the user changes their mind or picked the wrong "
       "book. A partly written file is not kept as a finished audiobook.",
       properties({{"job_id", jobIdProperty()}}),
       {"job_id"},
       {.idempotent = true}}));
  // Push order is catalog order, which is the order tools/list shows.
  return rows;
}

}  // namespace

std::span<const ToolRow> toolTable() {
  // A function-local static, so it is built once on the first call and its initialisation is
  // thread-safe. The returned span stays valid for the rest of the program.
  static const std::vector<ToolRow> rows = makeRows();
  return rows;
}

// A linear scan over the ten rows that returns the first row whose name matches exactly.
const ToolRow* findTool(std::string_view name) {
  for (const ToolRow& row : toolTable()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace kestrune
