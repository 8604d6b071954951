// The messages of the socket between the speech server and this program, as
// values: what a line from the server says, and the JSON of what we answer.
// The names come from KestruneCommon/DesktopContract.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestruneCommon/Expected.hpp"

namespace kestrune::windows {

/// A run of text in code points, [start, end).
struct Span {
  int start = 0;
  int end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct ReaderText {
  std::string text;
  int length = 0;  ///< code points in `text`
  std::vector<Span> sentences;
};

struct Position {
  int sentence = -1;  ///< -1: nothing is being spoken
  std::optional<Span> word;
};

enum class ReadingState { playing, paused, stopped };

struct Reading {
  ReadingState state = ReadingState::stopped;
  std::optional<double> speed;
};

struct Speech {
  std::optional<std::string> now;
  int queued = 0;
};

struct Render {
  std::string book;
  std::string output;
  std::string progress;
};
using Renders = std::vector<Render>;

struct Voice {
  std::string id;
  std::string name;
};

struct Profile {
  std::string name;
  std::optional<std::string> voice;  ///< absent: the default voice
  std::optional<double> speed;       ///< absent: the server's default speed
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Settings {
  bool server = false;
  std::vector<Voice> voices;
  std::string defaultVoice;
  std::vector<Profile> profiles;
};

/// Show the main window; `token` completes the asking start's startup
/// notification or activation.
struct Show {
  std::optional<std::string> token;
};

struct Notice {
  std::string sentence;
};

using Incoming = std::variant<ReaderText, Position, Reading, Speech, Renders, Settings, Show, Notice>;

/// What one line from the server asks, in the order of its members; members
/// this program does not know are left out. A line that is no JSON object, or
/// whose known member has the wrong shape, is an error naming why.
Expected<std::vector<Incoming>, std::string> decodeLine(std::string_view line);

/// One line to the server, newline included: {"<name>": value}. Strings that
/// are not valid UTF-8 are written with replacement characters.
std::string encodeMessage(const char* name, const nlohmann::json& value);

/// The profiles as `setProfiles` carries them.
nlohmann::json encodeProfiles(const std::vector<Profile>& profiles);

}  // namespace kestrune::windows
