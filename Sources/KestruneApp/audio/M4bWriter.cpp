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
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "KestruneCommon/Utf8.hpp"
#include "audio/AvError.hpp"

namespace kestrune::app {
namespace {

/// Titles in the file (the book's, each chapter's) are cut to this many
/// bytes: the chapter track stores each in a 16-bit length, and no player
/// shows more.
constexpr std::size_t longestTitle = 1000;

/// A bigger cover is left out: a picture for a player's shelf needs far less.
constexpr std::size_t maxCoverBytes = std::size_t{16} << 20;

/// Width and height of a PNG (its IHDR chunk) or JPEG (its start-of-frame
/// marker); nothing when the bytes do not say.
std::optional<std::pair<int, int>> pictureSize(std::string_view bytes, AVCodecID codec) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto big16 = [&](std::size_t at) { return byte(at) << 8 | byte(at + 1); };
  if (codec == AV_CODEC_ID_PNG) {
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    const int width = big16(16) << 16 | big16(18);
    const int height = big16(20) << 16 | big16(22);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{width, height};
  }
  // JPEG: segments after the start-of-image marker, each with its length.
  std::size_t at = 2;
  while (at + 9 < bytes.size() && byte(at) == 0xFF) {
    const int marker = byte(at + 1);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      const int height = big16(at + 5);
      const int width = big16(at + 7);
      if (width <= 0 || height <= 0) return std::nullopt;
      return std::pair{width, height};
    }
    at += 2 + static_cast<std::size_t>(big16(at + 2));
  }
  return std::nullopt;
}

}  // namespace

struct M4bWriter::State {
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  bool fileOpen = false;
  int sampleRate = 0;

  ~State() {
    av_packet_free(&packet);
    if (format) {
      if (fileOpen) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

M4bWriter::M4bWriter(std::unique_ptr<State> state, std::int64_t priming)
    : state_(std::move(state)), next_(-priming) {}
M4bWriter::~M4bWriter() = default;

Outcome<std::unique_ptr<M4bWriter>> M4bWriter::open(const std::string& path, const Tags& tags,
                                                   const AacStream& audio) {
  // The renderer's stderr carries its own report lines only; failures come
  // back as values with libav's reason.
  av_log_set_level(AV_LOG_QUIET);
  auto state = std::make_unique<State>();
  state->sampleRate = audio.sampleRate;
  int code = avformat_alloc_output_context2(&state->format, nullptr, "ipod", path.c_str());
  if (code < 0 || !state->format) return Failure{"no ipod muxer: " + avErrorText(code)};

  state->stream = avformat_new_stream(state->format, nullptr);
  if (!state->stream) return Failure{"out of memory"};
  state->stream->time_base = AVRational{1, audio.sampleRate};
  AVCodecParameters* parameters = state->stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_AAC;
  parameters->sample_rate = audio.sampleRate;
  parameters->bit_rate = audio.bitRate;
  parameters->frame_size = audio.frameSize;
  parameters->initial_padding = audio.priming;
  av_channel_layout_default(&parameters->ch_layout, 1);
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(audio.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!parameters->extradata) return Failure{"out of memory"};
  std::memcpy(parameters->extradata, audio.config.data(), audio.config.size());
  parameters->extradata_size = static_cast<int>(audio.config.size());
  av_dict_set(&state->format->metadata, "title", shortenUTF8(tags.title, longestTitle).c_str(), 0);
  av_dict_set(&state->format->metadata, "genre", "Audiobook", 0);
  if (!tags.author.empty()) {
    const std::string author = shortenUTF8(tags.author, longestTitle);
    av_dict_set(&state->format->metadata, "artist", author.c_str(), 0);
    av_dict_set(&state->format->metadata, "album_artist", author.c_str(), 0);
  }
  // The cover is a picture attached to the file: a stream of one frame,
  // written with the header.
  AVStream* cover = nullptr;
  const AVCodecID coverCodec = tags.coverType == "image/jpeg"  ? AV_CODEC_ID_MJPEG
                               : tags.coverType == "image/png" ? AV_CODEC_ID_PNG
                                                               : AV_CODEC_ID_NONE;
  const auto coverSize = coverCodec == AV_CODEC_ID_NONE ? std::nullopt : pictureSize(tags.cover, coverCodec);
  if (coverSize && tags.cover.size() < maxCoverBytes) {
    cover = avformat_new_stream(state->format, nullptr);
    if (!cover) return Failure{"out of memory"};
    cover->disposition |= AV_DISPOSITION_ATTACHED_PIC;
    cover->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    cover->codecpar->codec_id = coverCodec;
    cover->codecpar->width = coverSize->first;
    cover->codecpar->height = coverSize->second;
  }

  if ((code = avio_open(&state->format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Failure{"cannot write " + path + ": " + avErrorText(code)};
  }
  state->fileOpen = true;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "brand", "M4B ", 0);
  // The movie's own clock (edit list, chapter track) ticks per sample, so
  // the length and the chapter marks stay exact instead of whole milliseconds.
  av_dict_set_int(&options, "movie_timescale", audio.sampleRate, 0);
  code = avformat_write_header(state->format, &options);
  av_dict_free(&options);
  if (code < 0) return Failure{"cannot write the file header: " + avErrorText(code)};

  state->packet = av_packet_alloc();
  if (!state->packet) return Failure{"out of memory"};
  if (cover) {
    if ((code = av_new_packet(state->packet, static_cast<int>(tags.cover.size()))) < 0) {
      return Failure{"cannot add the cover: " + avErrorText(code)};
    }
    std::copy(tags.cover.begin(), tags.cover.end(), state->packet->data);
    state->packet->stream_index = cover->index;
    state->packet->flags |= AV_PKT_FLAG_KEY;
    code = av_write_frame(state->format, state->packet);
    av_packet_unref(state->packet);
    if (code < 0) return Failure{"cannot add the cover: " + avErrorText(code)};
  }
  return std::unique_ptr<M4bWriter>(new M4bWriter(std::move(state), audio.priming));
}

void M4bWriter::beginChapter(const std::string& title, std::int64_t start) {
  if (!chapters_.empty()) chapters_.back().end = start;
  chapters_.push_back({shortenUTF8(title, longestTitle), start, start});
}

Outcome<> M4bWriter::write(const AacPacket& packet) {
  if (finished_) return Failure{"the audiobook was already finished"};
  AVPacket* out = state_->packet;
  if (av_new_packet(out, static_cast<int>(packet.data.size())) < 0) return Failure{"out of memory"};
  std::memcpy(out->data, packet.data.data(), packet.data.size());
  out->pts = out->dts = next_;
  out->duration = packet.duration;
  out->stream_index = state_->stream->index;
  next_ += packet.duration;
  const int written = av_write_frame(state_->format, out);
  av_packet_unref(out);
  if (written < 0) return Failure{"cannot write audio: " + avErrorText(written)};
  return Ok{};
}

Outcome<> M4bWriter::finish() {
  if (finished_) return Failure{"the audiobook was already finished"};
  finished_ = true;
  if (!chapters_.empty()) chapters_.back().end = std::max(chapters_.back().start, samplesWritten());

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
  if (code < 0) return Failure{"cannot finish the file: " + avErrorText(code)};
  state_->fileOpen = false;
  if ((code = avio_closep(&format->pb)) < 0) return Failure{"cannot close the file: " + avErrorText(code)};
  return Ok{};
}

}  // namespace kestrune::app
