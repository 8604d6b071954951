#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::app {

/// One voice of an offline engine, as GET /v1/voices lists it.
struct Voice {
  std::string id;        ///< names the engine: "espeak:<voice>" or "flite:<voice>"
  std::string name;      ///< for people, e.g. "English (America)"
  std::string provider;  ///< "espeak-ng" or "flite"
  std::string language;  ///< BCP 47 tag, e.g. "en-US"
};

/// Receives mono signed 16-bit samples at `Synthesizer::sampleRate` as they
/// are made; returning false stops the synthesis early (that is not a failure).
using AudioSink = std::function<bool(std::span<const std::int16_t>)>;

/// The offline speech engines behind one interface. Every voice's audio comes
/// out at the same rate, already at the asked speed.
///
/// Not thread-safe: espeak-ng keeps global state, so one thread at a time
/// (the app's synthesis worker, or the renderer's main thread) uses it.
class Synthesizer {
 public:
  static constexpr int sampleRate = 22050;
  static constexpr double minimumSpeed = 0.25;
  static constexpr double maximumSpeed = 4.0;

  /// Loads every engine it can; an engine that fails to load leaves its voices
  /// out. Fails (with a reason) only when no voice at all is available.
  static std::unique_ptr<Synthesizer> make(std::string* failure);

  virtual ~Synthesizer() = default;

  /// Every voice, sorted by id; never empty.
  virtual const std::vector<Voice>& voices() const = 0;
  /// The voice used when none is asked for.
  virtual const std::string& defaultVoice() const = 0;
  /// The voice with this exact id, or nullptr.
  const Voice* find(std::string_view id) const;

  /// Speaks `text` (any length: it is cut into sentences internally, so that a
  /// sink returning false takes effect within one sentence) with the voice
  /// `voiceId` (must be one of voices()) at `speed` (minimumSpeed to
  /// maximumSpeed, 1 is normal). Returns the failure reason, or nothing.
  virtual std::optional<std::string> synthesize(std::string_view text, const std::string& voiceId, double speed,
                                                const AudioSink& sink) = 0;
};

}  // namespace kestrune::app
