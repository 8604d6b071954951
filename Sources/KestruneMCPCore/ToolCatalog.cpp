// The ten tool definitions the client model reads. Every text here is part
// of the external interface: change nothing without changing the clients' view.
#include "ToolCatalog.hpp"

#include "KestruneCommon/WireContract.hpp"

#include <initializer_list>
#include <utility>

namespace kestrune::ToolCatalog {
namespace {

json property(const char* type, const std::string& description) {
  json schema = json::object();
  schema["type"] = type;
  schema["description"] = description;
  return schema;
}

json properties(std::initializer_list<std::pair<const char*, json>> members) {
  json object = json::object();
  for (const auto& [name, schema] : members) object[name] = schema;
  return object;
}

json textProp() {
  return property("string",
                  "The text to speak. Plain text; Markdown symbols are read as written, so strip formatting first.");
}

json profileProp() {
  return property("string",
                  "Voice profile name, a stable role such as \"narrator\" or \"alerts\" that the user maps to a real "
                  "voice in Kestrune. Wins over `voice`. Unknown names speak in the default voice and appear in the "
                  "app as unassigned.");
}

json voiceProp() {
  return property("string",
                  "A specific voice id from list_voices. Ignored when `profile` is given. Omit to use the user's "
                  "default voice.");
}

json speedProp() {
  json schema =
      property("number", "Speaking speed multiplier, 1.0 is normal. Omit to use the voice or profile default.");
  schema["minimum"] = 0.25;  // a floating-point number on the wire
  schema["maximum"] = 4;     // an integer on the wire
  return schema;
}

json jobIdProp() { return property("string", "The job id returned by create_audiobook."); }

json tool(const char* name, const char* title, const std::string& description, json props,
          std::initializer_list<const char*> required, bool readOnly, bool destructive, bool idempotent) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = json::array();
  for (const char* member : required) schema["required"].push_back(member);
  schema["additionalProperties"] = false;

  json annotations = json::object();
  annotations["title"] = title;
  annotations["readOnlyHint"] = readOnly;
  annotations["destructiveHint"] = destructive;
  annotations["idempotentHint"] = idempotent;
  annotations["openWorldHint"] = false;

  json definition = json::object();
  definition["name"] = name;
  definition["title"] = title;
  definition["description"] = description;
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = std::move(annotations);
  return definition;
}

}  // namespace

json definitions() {
  const std::string types = wire::supportedBookTypes();
  json list = json::array();

  list.push_back(tool(
      "speak", "Speak aloud",
      "Say something aloud to the user right now, through their Mac's speakers, in a local Kestrune voice. Use for "
      "short spoken updates, confirmations, and alerts when the user would benefit from hearing it (for example a "
      "task finished, or you need their attention). A new speak interrupts anything already playing; use "
      "queue_speech to follow it instead. Returns as soon as speech has started, not when it ends; set `wait` to "
      "true to block until it finishes (short text only). Limited to " +
          std::to_string(speakTextLimit) +
          " characters: for longer text use read_in_reader, and for an audio file use save_audio.",
      properties({{"text", textProp()},
                  {"profile", profileProp()},
                  {"voice", voiceProp()},
                  {"speed", speedProp()},
                  {"wait", property("boolean",
                                    "Wait until playback finishes before returning. Default false. Only allowed for "
                                    "text up to " +
                                        std::to_string(waitTextLimit) + " characters.")}}),
      {"text"}, false, false, false));

  list.push_back(tool("stop_speaking", "Stop speaking",
                      "Stop whatever Kestrune is currently speaking. Use when the user asks you to be quiet or stop, "
                      "or when speech you started is no longer wanted.",
                      json::object(), {}, false, false, true));

  list.push_back(tool("read_in_reader", "Read in the Reader",
                      "Open a longer text in the Kestrune Reader and read it aloud with word-by-word highlighting, so "
                      "the user can follow along on screen. Use for articles, summaries, documents and other passages "
                      "the user will want to read as well as hear. Returns as soon as reading starts, not when it "
                      "ends.",
                      properties({{"text", textProp()}, {"profile", profileProp()}, {"voice", voiceProp()}}),
                      {"text"}, false, false, false));

  list.push_back(tool("queue_speech", "Add to the reading queue",
                      "Add text to Kestrune's reading queue to be read after what is already playing. Use when you "
                      "have several pieces to read in order, or the user is already listening and should not be "
                      "interrupted. Returns the queue position.",
                      properties({{"text", textProp()}, {"profile", profileProp()}, {"voice", voiceProp()}}),
                      {"text"}, false, false, false));

  list.push_back(tool("list_profiles", "List voice profiles",
                      "List the voice profiles the user has set up in Kestrune (name, mapped voice, speed, last "
                      "used). Use before speaking when you want a profile that already exists, such as one named for "
                      "your role. Profiles you use that the user has not assigned yet show as unassigned.",
                      json::object(), {}, true, false, true));

  list.push_back(tool("list_voices", "List voices",
                      "List the voices installed in Kestrune, with id, name, provider and language. Use to find a "
                      "valid `voice` id, or to see what is available in a language. Optionally filter by a "
                      "case-insensitive substring of the voice name, id or provider.",
                      properties({{"filter", property("string",
                                                      "Case-insensitive substring matched against voice name, id and "
                                                      "provider, for example \"british\" or \"piper\".")}}),
                      {}, true, false, true));

  list.push_back(tool(
      "save_audio", "Save speech as an audio file",
      "Synthesize text to a WAV file on disk and return its file path (never the audio itself). Use when the user "
      "wants an audio file to keep, share or attach, rather than hearing it now. Nothing is played aloud. Defaults "
      "to a new ~/Downloads/kestrune-<timestamp>.wav. Never replaces an existing file unless `overwrite` is true.",
      properties({{"text", textProp()},
                  {"profile", profileProp()},
                  {"voice", voiceProp()},
                  {"speed", speedProp()},
                  {"path", property("string",
                                    "Where to write the .wav file: an absolute path or ~/... (relative paths are "
                                    "rejected). An existing folder gets a timestamped file name inside it. Defaults "
                                    "to ~/Downloads.")},
                  {"overwrite",
                   property("boolean", "Replace the file at `path` if it already exists. Default false.")}}),
      {"text"}, false, true, false));

  list.push_back(tool(
      "create_audiobook", "Create an audiobook",
      "Start rendering a book or long document (" + types +
          ") into a chaptered .m4b audiobook with Kestrune's local voices. Use when the user wants a whole book or "
          "long file turned into an audiobook. It runs in the background and can take many minutes: this returns "
          "immediately with a job id and the output path; call audiobook_status to follow it and cancel_audiobook "
          "to stop it. The render stops if the client app quits or this session ends, so tell the user to keep it "
          "open until it is done. Do not use for a short passage (use save_audio).",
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
      {"file"}, false, true, false));

  list.push_back(tool("audiobook_status", "Check an audiobook job",
                      "Check a job started by create_audiobook: still running (with progress), done (with the .m4b "
                      "path), or failed (with the reason). Jobs are remembered only while this helper process runs.",
                      properties({{"job_id", jobIdProp()}}), {"job_id"}, true, false, true));

  list.push_back(tool("cancel_audiobook", "Cancel an audiobook job",
                      "Stop a running job started by create_audiobook. Use when the user changes their mind or picked "
                      "the wrong book. A partly written file is not kept as a finished audiobook.",
                      properties({{"job_id", jobIdProp()}}), {"job_id"}, false, false, true));
  return list;
}

std::set<std::string> names() {
  std::set<std::string> out;
  for (const auto& definition : definitions()) {
    const auto name = definition.find("name");
    if (name != definition.end() && name->is_string()) out.insert(name->get<std::string>());
  }
  return out;
}

std::set<std::string> allowedArguments(std::string_view tool) {
  std::set<std::string> out;
  for (const auto& definition : definitions()) {
    if (definition.value("name", std::string()) != tool) continue;
    for (const auto& member : definition["inputSchema"]["properties"].items()) out.insert(member.key());
  }
  return out;
}

}  // namespace kestrune::ToolCatalog
