/*
 * Checks ToolCatalog against a reference JSON file read from the test data directory, then pins
 * details that plain JSON equality would hide. These are the tool order, the exact member counts,
 * the integer or float kind of the speed bounds, the exact set of names, the book-type list in the
 * audiobook texts, and the allowed argument names per tool. catalogOrder is the shared expectation
 * for order and names.
 */
#include "Json.hpp"
#include "ToolCatalog.hpp"
#include "KestruneCommon/WireContract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

json expectedDefinitions() {
  std::ifstream file(std::string(KESTRUNE_TEST_DATA) + "/tool-definitions.json");
  std::stringstream text;
  text << file.rdbuf();
  // Parsing without exceptions returns a discarded value on error. A missing file gives empty
  // text, which is also discarded, so both cases fail the check below.
  const json parsed = json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "tool-definitions.json is missing or does not parse";
  return parsed;
}

// Order matters: other tests index into the definitions, for example position 7 for
// create_audiobook.
const std::vector<std::string> catalogOrder = {
    "speak",       "stop_speaking", "read_in_reader",   "queue_speech",     "list_profiles",
    "list_voices", "save_audio",    "create_audiobook", "audiobook_status", "cancel_audiobook"};

TEST(ToolCatalogTests, DefinitionsEqualTheHandWrittenCatalog) {
  const json expected = expectedDefinitions();
  const json actual = ToolCatalog::definitions();
  ASSERT_TRUE(actual.is_array());
  ASSERT_EQ(actual.size(), expected.size());
  // Tool by tool first, so that a difference names the tool.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].value("name", "?"));
    EXPECT_EQ(actual[i], expected[i]) << "got:\n" << actual[i].dump(2) << "\nwant:\n" << expected[i].dump(2);
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(ToolCatalog::definitions(), actual) << "every access gives the same content";
}

TEST(ToolCatalogTests, DefinitionsHaveTheFixedShapeInCatalogOrder) {
  const json definitions = ToolCatalog::definitions();
  ASSERT_EQ(definitions.size(), catalogOrder.size());
  for (std::size_t i = 0; i < catalogOrder.size(); ++i) {
    const json& tool = definitions[i];
    SCOPED_TRACE(catalogOrder[i]);
    EXPECT_EQ(tool["name"], catalogOrder[i]);
    // Each tool has exactly five keys, and both annotations and inputSchema have fixed sizes, so
    // any added key fails here.
    EXPECT_EQ(tool.size(), 5u);
    EXPECT_EQ(tool["annotations"]["title"], tool["title"]);
    EXPECT_EQ(tool["annotations"].size(), 5u);
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
    const json& schema = tool["inputSchema"];
    EXPECT_EQ(schema.size(), 4u);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    ASSERT_TRUE(schema["properties"].is_object());
    ASSERT_TRUE(schema["required"].is_array());
    // Every required name must also be declared as a property.
    for (const auto& required : schema["required"]) EXPECT_TRUE(schema["properties"].contains(required));
    for (const auto& [name, property] : schema["properties"].items()) {
      SCOPED_TRACE(name);
      const std::size_t members = name == "speed" ? 4u : 2u;  // only speed has bounds
      EXPECT_EQ(property.size(), members);
      EXPECT_TRUE(property["description"].is_string());
    }
  }
}

TEST(ToolCatalogTests, SpeedBoundsKeepTheirNumberKinds) {
  for (const char* tool : {"speak", "save_audio"}) {
    SCOPED_TRACE(tool);
    json speed;
    for (const auto& definition : ToolCatalog::definitions()) {
      if (definition["name"] == tool) speed = definition["inputSchema"]["properties"]["speed"];
    }
    ASSERT_TRUE(speed.is_object());
    EXPECT_TRUE(speed["minimum"].is_number_float());
    EXPECT_EQ(speed["minimum"].get<double>(), 0.25);
    // json equality treats 4 and 4.0 alike, so the kind is checked on its own.
    EXPECT_TRUE(speed["maximum"].is_number_integer());
    EXPECT_EQ(speed["maximum"].get<int>(), 4);
    const auto encoded = encodeJSON(speed);
    ASSERT_TRUE(encoded);
    // Encoded keys are sorted, so this text shows that the maximum is written as 4 rather than
    // 4.0, next to a minimum of 0.25.
    EXPECT_NE(encoded->find("\"maximum\":4,\"minimum\":0.25,"), std::string::npos) << *encoded;
  }
}

TEST(ToolCatalogTests, NamesAreExactlyTheTenTools) {
  const auto names = ToolCatalog::names();
  EXPECT_EQ(names, std::set<std::string>(catalogOrder.begin(), catalogOrder.end()));
  // Names match exactly: a different case or a trailing space does not count as a tool.
  EXPECT_FALSE(names.count("Speak"));
  EXPECT_FALSE(names.count("speak "));
}

TEST(ToolCatalogTests, SupportedBookTypesAppearInBothAudiobookTexts) {
  const std::string types = wire::supportedBookTypes();
  EXPECT_EQ(types, ".epub .pdf .docx .rtf .md .markdown .txt .text");
  // Index 7 relies on catalogOrder, and the assertion below guards that assumption.
  const json book = ToolCatalog::definitions()[7];
  ASSERT_EQ(book["name"], "create_audiobook");
  // The type list must appear in parentheses, word for word, in both the tool description and the
  // file property description.
  EXPECT_NE(book["description"].get<std::string>().find("(" + types + ")"), std::string::npos);
  EXPECT_NE(book["inputSchema"]["properties"]["file"]["description"].get<std::string>().find("(" + types + ")"),
            std::string::npos);
}

TEST(ToolCatalogTests, AllowedArgumentsAreEachToolsPropertyNames) {
  struct Case {
    const char* tool;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"speak", {"text", "profile", "voice", "speed", "wait"}},
      {"stop_speaking", {}},
      {"read_in_reader", {"text", "profile", "voice"}},
      {"queue_speech", {"text", "profile", "voice"}},
      {"list_profiles", {}},
      {"list_voices", {"filter"}},
      {"save_audio", {"text", "profile", "voice", "speed", "path", "overwrite"}},
      {"create_audiobook", {"file", "narrator", "dramatize", "output", "overwrite"}},
      {"audiobook_status", {"job_id"}},
      {"cancel_audiobook", {"job_id"}},
      {"no_such_tool", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(ToolCatalog::allowedArguments(c.tool), c.want);
  }
}

}  // namespace
}  // namespace kestrune::test
