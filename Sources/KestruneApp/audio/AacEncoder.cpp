/*
 * Wraps libavcodec's AAC encoder for mono 16-bit audio. open configures the codec and one reusable
 * float frame, and records what a muxer needs. write copies samples into that frame as floats and
 * hands each full frame to encode, which sends it and passes every packet that comes out to the
 * sink. finish encodes any partial frame and then flushes, after which both write and finish are
 * refused.
 */
#include "audio/AacEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>

#include "audio/AvError.hpp"

namespace kestrune::app {

struct AacEncoder::Coder {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;  // the frame being filled, frameSize samples long
  AVPacket* packet = nullptr;

  // The libav free functions accept pointers that were never allocated, so a Coder left by a
  // failed open can still be destroyed.
  ~Coder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Coder> coder, AacStream stream)
    : coder_(std::move(coder)), stream_(std::move(stream)) {}
AacEncoder::~AacEncoder() = default;

Outcome<std::unique_ptr<AacEncoder>> AacEncoder::open(int sampleRate) {
  // The renderer's stderr carries its own report lines only; failures come
  // back as values with libav's reason.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return Failure{"no AAC encoder in libavcodec"};
  auto coder = std::make_unique<Coder>();
  coder->context = avcodec_alloc_context3(codec);
  if (!coder->context) return Failure{"out of memory"};
  AVCodecContext* context = coder->context;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = sampleRate;
  context->bit_rate = bitRate;
  context->time_base = AVRational{1, sampleRate};
  av_channel_layout_default(&context->ch_layout, 1);
  // An MPEG-4 file carries the configuration once, not in every packet.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder: a book is hours of audio, and for speech its quality is
  // as good as the slower search's, which costs five to seven times more.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  int code = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  if (code < 0) return Failure{"cannot open the AAC encoder: " + avErrorText(code)};

  coder->frame = av_frame_alloc();
  coder->packet = av_packet_alloc();
  if (!coder->frame || !coder->packet) return Failure{"out of memory"};
  AVFrame* frame = coder->frame;
  frame->format = context->sample_fmt;
  frame->sample_rate = sampleRate;
  // frame_size is known only after avcodec_open2, which is why the frame is set up after opening.
  frame->nb_samples = context->frame_size;
  if ((code = av_channel_layout_copy(&frame->ch_layout, &context->ch_layout)) < 0 ||
      (code = av_frame_get_buffer(frame, 0)) < 0) {
    return Failure{"cannot make an audio frame: " + avErrorText(code)};
  }

  AacStream stream;
  stream.sampleRate = sampleRate;
  stream.bitRate = bitRate;
  stream.frameSize = context->frame_size;
  // initial_padding is the coder's delay, kept so that a muxer can account for it.
  stream.priming = context->initial_padding;
  stream.config.assign(context->extradata, context->extradata + context->extradata_size);
  return std::unique_ptr<AacEncoder>(new AacEncoder(std::move(coder), std::move(stream)));
}

Outcome<bool> AacEncoder::write(std::span<const std::int16_t> samples, const PacketSink& sink) {
  if (finished_) return Failure{"the AAC encoder was already finished"};
  while (!samples.empty()) {
    if (filled_ == 0) {
      if (const int code = av_frame_make_writable(coder_->frame); code < 0) {
        return Failure{"cannot make an audio frame: " + avErrorText(code)};
      }
    }
    // Copies no more than the room left in the frame. With frameSize 1024 and 1000 filled, a
    // 300-sample span puts 24 in and sends the frame; the remaining 276 start the next frame.
    const auto count = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(stream_.frameSize - filled_));
    float* to = reinterpret_cast<float*>(coder_->frame->data[0]) + filled_;
    // Scales int16 to about -1 to 1: -32768 maps to -1.0, and 32767 to just under 1.
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    filled_ += static_cast<int>(count);
    samplesIn_ += static_cast<std::int64_t>(count);
    samples = samples.subspan(count);
    if (filled_ == stream_.frameSize) {
      auto going = encode(false, sink);
      // A failure or a refusing sink ends the loop, leaving the rest of the span unwritten.
      if (!going || !*going) return going;
    }
  }
  return true;
}

Outcome<bool> AacEncoder::writeSilence(std::int64_t count, const PacketSink& sink) {
  static constexpr std::int16_t zeros[1024] = {};
  while (count > 0) {
    // Silence goes in pieces of at most 1024 zeros, so 2500 samples are written as 1024, 1024 and
    // 452.
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, std::size(zeros)));
    auto going = write(std::span(zeros, chunk), sink);
    if (!going || !*going) return going;
    count -= static_cast<std::int64_t>(chunk);
  }
  return true;
}

Outcome<bool> AacEncoder::finish(const PacketSink& sink) {
  if (finished_) return Failure{"the AAC encoder was already finished"};
  // Set first, so that a second finish or a later write is refused even if encoding here fails.
  finished_ = true;
  if (filled_ > 0) {
    auto going = encode(false, sink);  // a short last frame
    if (!going || !*going) return going;
  }
  return encode(true, sink);
}

Outcome<bool> AacEncoder::encode(bool flush, const PacketSink& sink) {
  AVCodecContext* context = coder_->context;
  int code = 0;
  if (flush) {
    code = avcodec_send_frame(context, nullptr);
  } else {
    AVFrame* frame = coder_->frame;
    frame->nb_samples = filled_;
    // The frame's pts is the index of its first sample, which is the count of samples written
    // before it.
    frame->pts = samplesIn_ - filled_;
    code = avcodec_send_frame(context, frame);
    // nb_samples is restored so that a short last frame does not shrink the capacity of the next
    // frame.
    frame->nb_samples = stream_.frameSize;
    filled_ = 0;
  }
  if (code < 0) return Failure{"the AAC encoder failed: " + avErrorText(code)};
  for (;;) {
    code = avcodec_receive_packet(context, coder_->packet);
    // EAGAIN means the coder needs more input, and EOF means a flush is complete; both end this
    // pass normally.
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return true;
    if (code < 0) return Failure{"the AAC encoder failed: " + avErrorText(code)};
    const AVPacket* packet = coder_->packet;
    const bool taken = sink(AacPacket{{packet->data, static_cast<std::size_t>(packet->size)}, packet->duration});
    // The packet's data is valid only during the sink call, because it is unreferenced right
    // after.
    av_packet_unref(coder_->packet);
    if (!taken) return false;
  }
}

}  // namespace kestrune::app
