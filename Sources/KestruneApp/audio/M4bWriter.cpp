#include "audio/M4bWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>

#include "KestruneCommon/Utf8.hpp"

namespace kestrune::app {
namespace {

/// Titles in the file (the book's, each chapter's) are cut to this many
/// bytes: the chapter track stores each in a 16-bit length, and no player
/// shows more.
constexpr std::size_t longestTitle = 1000;

/// Speech needs little: 64 kbit/s mono AAC is clear at 22 kHz.
constexpr std::int64_t bitRate = 64000;

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

struct M4bWriter::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* coder = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool fileOpen = false;
  int sampleRate = 0;

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&coder);
    if (format) {
      if (fileOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

M4bWriter::M4bWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
M4bWriter::~M4bWriter() = default;

Outcome<std::unique_ptr<M4bWriter>> M4bWriter::open(const std::string& path, const std::string& title, int sampleRate) {
  // The renderer's stderr carries its own report lines only; failures come
  // back as values with libav's reason.
  av_log_set_level(AV_LOG_QUIET);
  auto state = std::make_unique<State>();
  state->sampleRate = sampleRate;
  int code = avformat_alloc_output_context2(&state->format, nullptr, "ipod", path.c_str());
  if (code < 0 || !state->format) return Failure{"no ipod muxer: " + avError(code)};

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return Failure{"no AAC encoder in libavcodec"};
  state->coder = avcodec_alloc_context3(codec);
  if (!state->coder) return Failure{"out of memory"};
  AVCodecContext* coder = state->coder;
  coder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  coder->sample_rate = sampleRate;
  coder->bit_rate = bitRate;
  coder->time_base = AVRational{1, sampleRate};
  av_channel_layout_default(&coder->ch_layout, 1);
  if (state->format->oformat->flags & AVFMT_GLOBALHEADER) coder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder: a book is hours of audio, and for speech at this rate
  // its quality is as good as the slower search's.
  AVDictionary* coderOptions = nullptr;
  av_dict_set(&coderOptions, "aac_coder", "fast", 0);
  code = avcodec_open2(coder, codec, &coderOptions);
  av_dict_free(&coderOptions);
  if (code < 0) return Failure{"cannot open the AAC encoder: " + avError(code)};

  state->stream = avformat_new_stream(state->format, nullptr);
  if (!state->stream) return Failure{"out of memory"};
  state->stream->time_base = AVRational{1, sampleRate};
  if ((code = avcodec_parameters_from_context(state->stream->codecpar, coder)) < 0) {
    return Failure{"cannot set up the audio stream: " + avError(code)};
  }
  av_dict_set(&state->format->metadata, "title", shortenUTF8(title, longestTitle).c_str(), 0);
  av_dict_set(&state->format->metadata, "genre", "Audiobook", 0);

  if ((code = avio_open(&state->format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Failure{"cannot write " + path + ": " + avError(code)};
  }
  state->fileOpen = true;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "brand", "M4B ", 0);
  // The movie's own clock (edit list, chapter track) ticks per sample, so
  // the length and the chapter marks stay exact instead of whole milliseconds.
  av_dict_set_int(&options, "movie_timescale", sampleRate, 0);
  code = avformat_write_header(state->format, &options);
  av_dict_free(&options);
  if (code < 0) return Failure{"cannot write the file header: " + avError(code)};

  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (!state->frame || !state->packet) return Failure{"out of memory"};
  return std::unique_ptr<M4bWriter>(new M4bWriter(std::move(state)));
}

void M4bWriter::beginChapter(const std::string& title) {
  if (!chapters_.empty()) chapters_.back().end = samplesIn_;
  chapters_.push_back({shortenUTF8(title, longestTitle), samplesIn_, samplesIn_});
}

Outcome<> M4bWriter::write(std::span<const std::int16_t> samples) {
  const int frameSize = state_->coder->frame_size;
  for (const std::int16_t sample : samples) {
    pending_.push_back(static_cast<float>(sample) / 32768.0f);
    if (static_cast<int>(pending_.size()) == frameSize) {
      if (auto encoded = encodeFrame(false); !encoded) return encoded;
    }
  }
  samplesIn_ += static_cast<std::int64_t>(samples.size());
  return Ok{};
}

Outcome<> M4bWriter::writeSilence(std::int64_t count) {
  static constexpr std::int16_t zeros[1024] = {};
  while (count > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, 1024));
    if (auto written = write(std::span(zeros, chunk)); !written) return written;
    count -= static_cast<std::int64_t>(chunk);
  }
  return Ok{};
}

Outcome<> M4bWriter::encodeFrame(bool flush) {
  AVCodecContext* coder = state_->coder;
  int code = 0;
  if (flush && pending_.empty()) {
    code = avcodec_send_frame(coder, nullptr);
  } else {
    AVFrame* frame = state_->frame;
    av_frame_unref(frame);
    frame->format = coder->sample_fmt;
    frame->sample_rate = coder->sample_rate;
    frame->nb_samples = static_cast<int>(pending_.size());
    if ((code = av_channel_layout_copy(&frame->ch_layout, &coder->ch_layout)) < 0 ||
        (code = av_frame_get_buffer(frame, 0)) < 0) {
      return Failure{"cannot make an audio frame: " + avError(code)};
    }
    std::copy(pending_.begin(), pending_.end(), reinterpret_cast<float*>(frame->data[0]));
    frame->pts = samplesSent_;
    samplesSent_ += frame->nb_samples;
    pending_.clear();
    code = avcodec_send_frame(coder, frame);
  }
  if (code < 0) return Failure{"the AAC encoder failed: " + avError(code)};
  return drainPackets();
}

Outcome<> M4bWriter::drainPackets() {
  for (;;) {
    const int code = avcodec_receive_packet(state_->coder, state_->packet);
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return Ok{};
    if (code < 0) return Failure{"the AAC encoder failed: " + avError(code)};
    av_packet_rescale_ts(state_->packet, state_->coder->time_base, state_->stream->time_base);
    state_->packet->stream_index = state_->stream->index;
    const int written = av_write_frame(state_->format, state_->packet);
    av_packet_unref(state_->packet);
    if (written < 0) return Failure{"cannot write audio: " + avError(written)};
  }
}

Outcome<> M4bWriter::finish() {
  if (finished_) return Failure{"the audiobook was already finished"};
  finished_ = true;
  if (!chapters_.empty()) chapters_.back().end = samplesIn_;
  if (!pending_.empty()) {
    if (auto encoded = encodeFrame(false); !encoded) return encoded;  // a short last frame
  }
  if (auto encoded = encodeFrame(true); !encoded) return encoded;

  // The muxer builds its chapter track from the marks present when the
  // trailer is written, so they are added only now that their ends are known.
  AVFormatContext* format = state_->format;
  for (std::size_t i = 0; i < chapters_.size(); ++i) {
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!chapter) return Failure{"out of memory"};
    chapter->id = static_cast<std::int64_t>(i);
    chapter->time_base = AVRational{1, state_->sampleRate};
    chapter->start = chapters_[i].start;
    chapter->end = chapters_[i].end;
    av_dict_set(&chapter->metadata, "title", chapters_[i].title.c_str(), 0);
    int count = static_cast<int>(format->nb_chapters);
    av_dynarray_add(&format->chapters, &count, chapter);
    if (!format->chapters) {
      av_dict_free(&chapter->metadata);
      av_free(chapter);
      format->nb_chapters = 0;
      return Failure{"out of memory"};
    }
    format->nb_chapters = static_cast<unsigned>(count);
  }
  int code = av_write_trailer(format);
  if (code < 0) return Failure{"cannot finish the file: " + avError(code)};
  state_->fileOpen = false;
  if ((code = avio_closep(&format->pb)) < 0) return Failure{"cannot close the file: " + avError(code)};
  return Ok{};
}

}  // namespace kestrune::app
