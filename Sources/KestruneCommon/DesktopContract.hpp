// The contract between the speech server (Kestrune) and its window program
// (kestrune-windows), which both build against: what they say to each other
// over the socket the server hands the window program as file descriptor 3,
// one JSON object per line, each direction. Every message has exactly one
// member, named below; unknown members are ignored, so either side may be
// newer. Texts are UTF-8; offsets count Unicode code points, as the text
// view does.
//
// Server to windows:
//   {"reader": {"text": "...", "sentences": [[start, end], ...]}}
//       open the Reader (or raise it) showing `text`; `sentences` are the
//       spans read one after the other, in order, never overlapping.
//   {"position": {"sentence": n, "word": [start, end] | null}}
//       sentence n (an index into `sentences`, -1 for none) is being spoken,
//       and within it the word at these text offsets when the voice tells.
//   {"reading": {"state": "playing" | "paused" | "stopped", "speed": 1.0}}
//   {"speech": {"now": "<the start of what plays>" | null, "queued": n}}
//       what the main window shows as speaking and waiting.
//   {"renders": [{"book": "...", "output": "...", "progress": "ch 2/5 40%"}]}
//       audiobook renders under way, with the renderer's own progress line.
//   {"settings": {"server": true, "voices": [{"id": "...", "name": "..."}],
//                 "defaultVoice": "...",
//                 "profiles": [{"name": "...", "voice": "..."?, "speed": 1.0?}]}}
//       sent at start and after every change, whoever made it.
//   {"show": {"token": "..."?}}   show the main window (a start from the menu
//       asked), completing that start's startup notification or activation
//       with its token when there is one
//   {"notice": "<a sentence>"}    something the user should read (a failed change)
//
// Windows to server:
//   {"readFrom": n}               read from sentence n on (a click, previous/next)
//   {"pause": true | false}       false also reads again after a stop, from
//                                 the sentence it stopped at
//   {"speed": 1.5}                the reading speed, minimumSpeed to maximumSpeed
//   {"stop": {}}                  stop reading (the Reader stays open)
//   {"readerClosed": {}}          the Reader was closed: stop reading
//   {"stopSpeech": {}}            stop everything that speaks or waits (main window)
//   {"setServer": true | false}   switch the Local speech server on or off
//   {"setDefaultVoice": "<id>"}
//   {"testVoice": "<id>"}         speak a short sample in that voice
//   {"setProfiles": [{"name": "...", "voice": "..."?, "speed": 1.0?}]}
//       the whole list as the user left it; a rename is a removal and an addition
#pragma once

namespace kestrune::desktop {

// Server to windows.
inline constexpr const char* readerMessage = "reader";
inline constexpr const char* positionMessage = "position";
inline constexpr const char* readingMessage = "reading";
inline constexpr const char* speechMessage = "speech";
inline constexpr const char* rendersMessage = "renders";
inline constexpr const char* settingsMessage = "settings";
inline constexpr const char* showMessage = "show";
inline constexpr const char* noticeMessage = "notice";

// Windows to server.
inline constexpr const char* readFromMessage = "readFrom";
inline constexpr const char* pauseMessage = "pause";
inline constexpr const char* speedMessage = "speed";
inline constexpr const char* stopMessage = "stop";
inline constexpr const char* readerClosedMessage = "readerClosed";
inline constexpr const char* stopSpeechMessage = "stopSpeech";
inline constexpr const char* setServerMessage = "setServer";
inline constexpr const char* setDefaultVoiceMessage = "setDefaultVoice";
inline constexpr const char* testVoiceMessage = "testVoice";
inline constexpr const char* setProfilesMessage = "setProfiles";

// Members inside the messages.
inline constexpr const char* textMember = "text";
inline constexpr const char* sentencesMember = "sentences";
inline constexpr const char* sentenceMember = "sentence";
inline constexpr const char* wordMember = "word";
inline constexpr const char* stateMember = "state";
inline constexpr const char* speedMember = "speed";
inline constexpr const char* nowMember = "now";
inline constexpr const char* queuedMember = "queued";
inline constexpr const char* bookMember = "book";
inline constexpr const char* outputMember = "output";
inline constexpr const char* progressMember = "progress";
inline constexpr const char* serverMember = "server";
inline constexpr const char* voicesMember = "voices";
inline constexpr const char* idMember = "id";
inline constexpr const char* nameMember = "name";
inline constexpr const char* defaultVoiceMember = "defaultVoice";
inline constexpr const char* profilesMember = "profiles";
inline constexpr const char* voiceMember = "voice";
inline constexpr const char* tokenMember = "token";

// Reading states.
inline constexpr const char* playingState = "playing";
inline constexpr const char* pausedState = "paused";
inline constexpr const char* stoppedState = "stopped";

/// The descriptor the window program finds its socket on.
inline constexpr int socketDescriptor = 3;

/// Exit status of the window program when no window can be made (no
/// display, GTK cannot start); it has printed why on stderr.
inline constexpr int noDisplayStatus = 3;
/// Exit status of the window program when another one already holds the
/// application's name on the session bus; it has printed so on stderr.
inline constexpr int anotherWindowsStatus = 4;

/// The application's id: the window program's name on the session bus, its
/// windows' class, and the desktop entry's name.
inline constexpr const char* applicationId = "org.kestrune.Kestrune";

}  // namespace kestrune::desktop
