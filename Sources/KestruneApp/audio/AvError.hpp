// libav's error codes as text, for the reasons the audio files give.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace kestrune::app {

inline std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace kestrune::app
