// The app's synthesis alone, as a render does it: the book read and cut
// into the renderer's units, each spoken with the app's synthesizer at the
// voice's own rate into a sink that only counts the samples. Nothing is
// encoded. Prints one JSON object:
//   {"characters": ..., "units": ..., "cpu_seconds": ..., "audio_seconds": ..., "sample_rate": ...}
// where cpu_seconds is the process's CPU time for the speaking alone (the
// book's reading and the engines' loading come before it).
//
//   KestruneSynthesisRate <book> <voice id>
#include <time.h>

#include <cstdio>
#include <string>

#include "books/BookText.hpp"
#include "render/AudiobookRenderer.hpp"
#include "render/SpeechSupply.hpp"
#include "speech/Synthesizer.hpp"

namespace {

double cpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::size_t characters(const std::string& utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune::app;
  if (argc != 3) {
    std::fprintf(stderr, "usage: KestruneSynthesisRate <book> <voice id>\n");
    return 2;
  }
  auto book = readBook(argv[1]);
  if (!book) {
    std::fprintf(stderr, "%s\n", book.reason().c_str());
    return 1;
  }
  auto synthesizer = Synthesizer::make();
  if (!synthesizer) {
    std::fprintf(stderr, "%s\n", synthesizer.reason().c_str());
    return 1;
  }
  const Voice* voice = (*synthesizer)->find(argv[2]);
  if (!voice) {
    std::fprintf(stderr, "unknown voice %s\n", argv[2]);
    return 1;
  }
  RenderVoices voices;
  voices.narrator = voices.dialogue = voice->id;
  voices.sampleRate = voice->sampleRate;
  const std::vector<SpeechUnit> units = speechUnits(book->chapters);

  std::size_t chars = 0;
  long long samples = 0;
  const AudioSink count = [&](std::span<const std::int16_t> made) {
    samples += static_cast<long long>(made.size());
    return true;
  };
  const double prepareStart = cpuSeconds();
  std::size_t pieces = 0;
  for (const SpeechUnit& unit : units) pieces += (*synthesizer)->prepare(unit.text, voice->id, unit.title).size();
  const double frontEnd = cpuSeconds() - prepareStart;

  const double start = cpuSeconds();
  for (const SpeechUnit& unit : units) {
    if (auto spoken = speakUnit(**synthesizer, unit, voices, count); !spoken) {
      std::fprintf(stderr, "%s\n", spoken.reason().c_str());
      return 1;
    }
    chars += characters(unit.text);
  }
  const double cpu = cpuSeconds() - start;
  std::printf("{\"characters\": %zu, \"units\": %zu, \"pieces\": %zu, \"cpu_seconds\": %.3f, \"audio_seconds\": %.3f, "
              "\"sample_rate\": %d, \"front_end_seconds\": %.4f}\n",
              chars, units.size(), pieces, cpu, static_cast<double>(samples) / voices.sampleRate, voices.sampleRate,
              frontEnd);
  return 0;
}
