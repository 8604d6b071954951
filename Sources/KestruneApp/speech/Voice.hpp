#pragma once

#include <string>

#include "audio/Samples.hpp"

namespace kestrune::app {

/// One voice of an offline engine, as GET /v1/voices lists it.
struct Voice {
  std::string id;        ///< names the engine: "espeak:<voice>" or "flite:<voice>"
  std::string name;      ///< for people, e.g. "English (America)"
  std::string provider;  ///< "espeak-ng" or "flite"
  std::string language;  ///< BCP 47 tag, e.g. "en-US"
  int sampleRate = speechSampleRate;  ///< the rate its engine makes it at: audio at this rate needs no resampling
};

}  // namespace kestrune::app
