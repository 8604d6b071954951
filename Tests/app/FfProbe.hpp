// ffprobe's view of a rendered audiobook, shared by the app's tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace kestrune::test {

/// ffprobe's JSON view of `path` (chapters, format and streams), or a
/// discarded value when ffprobe fails or prints no JSON.
inline nlohmann::json probe(const std::string& path) {
  const std::string command = "ffprobe -v error -show_chapters -show_format -show_streams -of json '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return nlohmann::json(nlohmann::json::value_t::discarded);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace kestrune::test
