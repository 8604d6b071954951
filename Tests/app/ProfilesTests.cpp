// Voice profiles kept in a JSON file.
#include "server/Profiles.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace kestrune::test {
namespace {

using app::ProfileStore;
using nlohmann::json;
using std::chrono::system_clock;

const system_clock::time_point march14 = system_clock::from_time_t(1741944605);  // 2025-03-14T09:30:05Z

TEST(Profiles, TimesAreIso8601Utc) {
  EXPECT_EQ(app::iso8601(march14), "2025-03-14T09:30:05Z");
  EXPECT_EQ(app::parseIso8601("2025-03-14T09:30:05Z"), march14);
  for (const std::string bad : {"", "2025-03-14", "2025-03-14T09:30:05", "2025-03-14T09:30:05+01:00", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(app::parseIso8601(bad).has_value());
  }
}

TEST(Profiles, FirstUseCreatesAnUnassignedProfileThatIsSavedAndReloaded) {
  TempDir dir;
  const std::string path = dir / "Kestrune/profiles.json";
  {
    ProfileStore store(path);
    EXPECT_TRUE(store.all().empty());
    const auto [made, saved] = store.use("Narrator", march14);
    EXPECT_TRUE(saved) << saved.reason();
    EXPECT_EQ(made.name, "Narrator");
    EXPECT_FALSE(made.voice.has_value());
    EXPECT_FALSE(made.speed.has_value());
    store.use("Narrator", march14 + std::chrono::hours(1));
    store.use("Alice", march14);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ProfileStore reloaded(path);
  const auto all = reloaded.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Alice");
  EXPECT_EQ(all[1].name, "Narrator");
  EXPECT_EQ(all[1].lastUsed, march14 + std::chrono::hours(1)) << "lastUsed follows each use";
}

TEST(Profiles, AssignedVoiceAndSpeedAreReadAndBadFieldsDropped) {
  TempDir dir;
  const std::string path = dir / "profiles.json";
  writeFile(path, json{{"profiles",
                        {{{"name", "Deep"}, {"voice", "flite:rms"}, {"speed", 1.5}, {"lastUsed", "2025-03-14T09:30:05Z"}},
                         {{"name", "Odd"}, {"voice", 7}, {"speed", "fast"}},
                         {{"name", "Wild"}, {"speed", 9}},
                         {{"voice", "flite:slt"}},
                         "not an object"}}}
                      .dump());
  ProfileStore store(path);
  const auto all = store.all();
  ASSERT_EQ(all.size(), 3u) << "entries without a name are skipped";
  EXPECT_EQ(all[0].name, "Deep");
  EXPECT_EQ(all[0].voice, "flite:rms");
  EXPECT_EQ(all[0].speed, 1.5);
  EXPECT_EQ(all[0].lastUsed, march14);
  EXPECT_EQ(all[1].name, "Odd");
  EXPECT_FALSE(all[1].voice.has_value());
  EXPECT_FALSE(all[1].speed.has_value());
  EXPECT_FALSE(all[2].speed.has_value()) << "a speed out of range is dropped";
  EXPECT_EQ(store.use("Deep", march14).profile.voice, "flite:rms") << "use keeps the assignment";
}

TEST(Profiles, AnUnreadableFileIsSetAsideNotLost) {
  struct Case {
    std::string content;
    std::string why;
  };
  for (const Case& c : {Case{"{not json", "broken JSON"}, Case{"[1, 2]", "not an object"},
                        Case{R"({"profiles": "x"})", "profiles not an array"}}) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string path = dir / "profiles.json";
    writeFile(path, c.content);
    ProfileStore store(path);
    EXPECT_TRUE(store.all().empty());
    ASSERT_TRUE(store.setAside().has_value());
    EXPECT_EQ(readFile(*store.setAside()), c.content);
    store.use("Fresh", march14);
    EXPECT_EQ(readFile(*store.setAside()), c.content) << "a new save does not touch the set-aside copy";
    EXPECT_EQ(ProfileStore(path).all().size(), 1u);
  }
}

}  // namespace
}  // namespace kestrune::test
