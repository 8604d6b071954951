/*
 * Converts a mono 16-bit block from one sample rate to another in a single pass with
 * libswresample. It builds a context, converts the whole input, then drains the samples the filter
 * holds back. Empty input and equal rates are handled up front, and any libswresample failure
 * returns an empty vector.
 */
#include "speech/Resampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace kestrune::app {

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int fromRate, int toRate) {
  if (samples.empty()) return {};
  // Equal rates need no filter, so the samples are copied as they are.
  if (fromRate == toRate) return {samples.begin(), samples.end()};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, toRate, &mono, AV_SAMPLE_FMT_S16, fromRate, 0, nullptr) <
          0 ||
      raw == nullptr) {
    return {};
  }
  // From here on, the unique_ptr frees the context on every return path.
  const std::unique_ptr<SwrContext, void (*)(SwrContext*)> context(raw, [](SwrContext* c) { swr_free(&c); });
  if (swr_init(context.get()) < 0) return {};

  // swr_get_out_samples estimates the output size for this input; 64 samples are added as slack.
  std::vector<std::int16_t> out(static_cast<std::size_t>(swr_get_out_samples(context.get(), static_cast<int>(samples.size()))) + 64);
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples.data());
  auto* outData = reinterpret_cast<std::uint8_t*>(out.data());
  const int made = swr_convert(context.get(), &outData, static_cast<int>(out.size()), &in, static_cast<int>(samples.size()));
  if (made < 0) return {};
  std::size_t total = static_cast<std::size_t>(made);
  // The filter holds back its last few samples until flushed.
  for (;;) {
    const int room = static_cast<int>(out.size() - total);
    // When the buffer is full, it grows by 256 samples so the flush always has room to write.
    if (room <= 0) out.resize(out.size() + 256);
    auto* tail = reinterpret_cast<std::uint8_t*>(out.data() + total);
    const int flushed = swr_convert(context.get(), &tail, static_cast<int>(out.size() - total), nullptr, 0);
    if (flushed <= 0) break;
    total += static_cast<std::size_t>(flushed);
  }
  // Drops the unused slack at the end of the buffer.
  out.resize(total);
  return out;
}

}  // namespace kestrune::app
