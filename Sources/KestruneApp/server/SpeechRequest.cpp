#include "server/SpeechRequest.hpp"

#include <nlohmann/json.hpp>

#include "KestruneCommon/Utf8.hpp"
#include "KestruneCommon/WireContract.hpp"

#include <array>

namespace kestrune::app {
namespace {

using nlohmann::json;

/// The members a request may have, in the order of RequestReader::members_.
constexpr std::array<std::string_view, 4> memberNames = {wire::inputMember, wire::voiceMember, wire::speedMember,
                                                        wire::responseFormatMember};

/// Reads a body token by token (nlohmann's SAX interface), keeping only the
/// top-level members above: a container there is kept as an empty one of
/// its kind, which is all its type check needs. Stops at the first level
/// past maximumRequestDepth, so no body builds anything deep.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  bool tooDeep() const { return tooDeep_; }
  bool isObject() const { return isObject_; }
  /// The member's value, or nullptr when absent.
  const json* member(std::string_view name) const {
    for (std::size_t i = 0; i < memberNames.size(); ++i) {
      if (memberNames[i] == name) return members_[i].is_discarded() ? nullptr : &members_[i];
    }
    return nullptr;
  }

  bool null() override { return value([] { return json(nullptr); }); }
  bool boolean(bool v) override { return value([v] { return json(v); }); }
  bool number_integer(number_integer_t v) override { return value([v] { return json(v); }); }
  bool number_unsigned(number_unsigned_t v) override { return value([v] { return json(v); }); }
  bool number_float(number_float_t v, const string_t&) override { return value([v] { return json(v); }); }
  bool string(string_t& v) override { return value([&v] { return json(v); }); }
  bool binary(binary_t&) override { return value([] { return json::binary({}); }); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    value([] { return json::object(); });
    return open();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      current_ = memberNames.size();
      for (std::size_t i = 0; i < memberNames.size(); ++i) {
        if (memberNames[i] == name) current_ = i;
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    value([] { return json::array(); });
    return open();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  /// A value at the current level: made and kept only when it is one of our members.
  template <class Make>
  bool value(Make make) {
    if (depth_ == 1 && isObject_ && current_ < memberNames.size()) members_[current_] = make();
    return true;
  }
  bool open() {
    if (++depth_ > maximumRequestDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool isObject_ = false;
  bool tooDeep_ = false;
  std::size_t current_ = memberNames.size();  ///< the member whose value comes next; size() for others
  std::array<json, memberNames.size()> members_{json(json::value_t::discarded), json(json::value_t::discarded),
                                                json(json::value_t::discarded), json(json::value_t::discarded)};
};

/// `text` for an error message: whole when short, else its first bytes (on a
/// character boundary) and "...". A client's long text is never sent back.
std::string clipped(std::string_view text, std::size_t limit = 100) {
  if (text.size() <= limit) return std::string(text);
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return std::string(text.substr(0, limit)) + "...";
}

/// A member that is absent or null counts as not given.
const json* given(const RequestReader& reader, std::string_view name) {
  const json* value = reader.member(name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

Outcome<Utterance> readSpeechRequest(std::string_view body, const Synthesizer& synthesizer,
                                     const std::string& defaultVoice, ProfileStore& profiles,
                                     std::chrono::system_clock::time_point now, bool acceptsFormat) {
  RequestReader request;
  const bool parsed = json::sax_parse(body.begin(), body.end(), &request);
  if (request.tooDeep()) {
    return Failure{"The request body nests deeper than " + std::to_string(maximumRequestDepth) + " levels"};
  }
  if (!parsed) return Failure{"The request body is not valid JSON"};
  if (!request.isObject()) return Failure{"The request body must be a JSON object"};

  const json* input = request.member(wire::inputMember);
  if (input == nullptr || !input->is_string()) return Failure{"'input' must be a string"};
  Utterance utterance;
  utterance.text = input->get<std::string>();
  if (isBlank(utterance.text)) return Failure{"'input' is empty"};

  std::optional<double> speed;
  if (const json* value = given(request, wire::speedMember)) {
    if (!value->is_number()) return Failure{"'speed' must be a number"};
    const double number = value->get<double>();
    if (!(number >= Synthesizer::minimumSpeed && number <= Synthesizer::maximumSpeed)) {
      return Failure{"'speed' must be between 0.25 and 4"};
    }
    speed = number;
  }

  if (acceptsFormat) {
    if (const json* format = given(request, wire::responseFormatMember)) {
      if (!format->is_string() || format->get<std::string>() != wire::wavFormat) {
        return Failure{"'response_format' must be \"wav\""};
      }
    }
  }

  utterance.voice = defaultVoice;
  if (const json* voice = given(request, wire::voiceMember)) {
    if (!voice->is_string()) return Failure{"'voice' must be a string"};
    const std::string& id = voice->get_ref<const std::string&>();
    if (id.starts_with(wire::profilePrefix)) {
      const std::string name = id.substr(wire::profilePrefix.size());
      if (isBlank(name)) return Failure{"The profile name after \"profile:\" is empty"};
      const auto used = profiles.use(name, now);
      if (!used) return Failure{used.reason()};
      const Profile& profile = used->profile;
      if (profile.voice) {
        if (synthesizer.find(*profile.voice) == nullptr) {
          return Failure{"The profile \"" + name + "\" uses an unknown voice: " + clipped(*profile.voice)};
        }
        utterance.voice = *profile.voice;
      }
      if (!speed && profile.speed) speed = profile.speed;
    } else if (synthesizer.find(id) == nullptr) {
      return Failure{"Unknown voice: " + clipped(id) + " (GET /v1/voices lists the voices)"};
    } else {
      utterance.voice = id;
    }
  }
  utterance.speed = speed.value_or(1.0);
  return utterance;
}

}  // namespace kestrune::app
