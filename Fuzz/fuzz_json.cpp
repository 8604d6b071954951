// Our JSON reader and writer against nlohmann's: parseJSON must accept
// exactly the texts nlohmann accepts (none with a raw NUL) and build the same
// value with the same number types; encodeJSON must read back as that value
// and, where no float is involved, write what dump() writes; and
// nestedDeeperThan must agree with the plain depth of the value.
#include "FuzzCheck.hpp"

#include "IdenticalJson.hpp"
#include "Json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace kestrune;

namespace {

std::string describe(const json& value) {
  // dump() copes with any value nlohmann parsed; it is only for the report.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 500);
}

/// Levels of arrays and objects (a scalar is 0, [] is 1), and whether a float occurs.
std::pair<std::size_t, bool> depthAndFloats(const json& value) {
  std::size_t deepest = 0;
  bool floats = false;
  std::vector<std::pair<const json*, std::size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    floats |= node->is_number_float();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& element : *node) pending.emplace_back(&element, above + 1);
  }
  return {deepest, floats};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<json> ours = parseJSON(text);

  json theirs = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const bool theyAccept = !theirs.is_discarded() && text.find('\0') == std::string_view::npos;
  if (ours.has_value() != theyAccept) {
    fuzz::fail(theyAccept ? "parseJSON refused a text nlohmann accepts" : "parseJSON accepted a text nlohmann refuses",
               text);
  }
  fuzz::require(parseJSONObject(text).has_value() == (theyAccept && theirs.is_object()),
                "parseJSONObject disagrees with the top-level type");
  if (!ours) return 0;
  if (!test::identicalJson(*ours, theirs)) {
    fuzz::fail("parseJSON built another value", describe(*ours) + " vs " + describe(theirs));
  }

  const auto [depth, floats] = depthAndFloats(*ours);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, depth - (depth > 0), depth,
                            depth + 1}) {
    fuzz::require(nestedDeeperThan(*ours, limit) == (depth > limit),
                  "nestedDeeperThan wrong for limit " + std::to_string(limit) + ", depth " + std::to_string(depth));
  }

  // The writer recurses like the reference writer; the server never writes
  // values deeper than its message limit.
  if (depth > 512) return 0;
  const std::optional<std::string> written = encodeJSON(*ours);
  if (!written) fuzz::fail("a parsed value cannot be written", describe(*ours));
  fuzz::require(written->find('\n') == std::string::npos, "written text holds a raw line feed", *written);
  const std::optional<json> reread = parseJSON(*written);
  if (!reread) fuzz::fail("written text does not read back", *written);
  fuzz::require(*reread == *ours, "value changed through writing", *written);
  if (!floats) fuzz::require(*written == ours->dump(), "writer differs from dump()", *written + " vs " + ours->dump());
  return 0;
}
