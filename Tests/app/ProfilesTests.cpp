// Voice profiles kept in a JSON file.
#include "server/Profiles.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace kestrune::test {
namespace {

using app::ProfileStore;
using nlohmann::json;
using std::chrono::system_clock;

// Built from whole seconds, so the value formatted to text and parsed back can compare exactly
// equal to it.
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
  // The Kestrune subfolder is not made beforehand, so the first save has to create the parent
  // folder as well as the file.
  const std::string path = dir / "Kestrune/profiles.json";
  {
    // The store is scoped so it is destroyed before the file's mode is checked and the file is
    // reloaded, which shows the data reached disk on each use.
    ProfileStore store(path);
    EXPECT_TRUE(store.all().empty());
    const auto used = store.use("Narrator", march14);
    ASSERT_TRUE(used) << used.reason();
    // use gives both the profile and a separate save outcome, so whether the profile was made and
    // whether the file was written are checked apart.
    const auto& [made, saved] = *used;
    EXPECT_TRUE(saved) << saved.reason();
    EXPECT_EQ(made.name, "Narrator");
    EXPECT_FALSE(made.voice.has_value());
    EXPECT_FALSE(made.speed.has_value());
    // A second use of the same name only moves its lastUsed: the reload below counts two profiles,
    // not three.
    ASSERT_TRUE(store.use("Narrator", march14 + std::chrono::hours(1)));
    ASSERT_TRUE(store.use("Alice", march14));
  }
  // The file is expected to be readable and writable by its owner only, so the permission bits
  // must be exactly 0600.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ProfileStore reloaded(path);
  const auto all = reloaded.all();
  ASSERT_EQ(all.size(), 2u);
  // Alice was made after Narrator yet comes first, so all() lists profiles by name, not by when
  // they were made.
  EXPECT_EQ(all[0].name, "Alice");
  EXPECT_EQ(all[1].name, "Narrator");
  EXPECT_EQ(all[1].lastUsed, march14 + std::chrono::hours(1)) << "lastUsed follows each use";
}

TEST(Profiles, ReplacingAllKeepsLastUseOfKeptNamesAndRefusesBadListsWhole) {
  TempDir dir;
  const std::string path = dir / "Kestrune/profiles.json";
  ProfileStore store(path);
  ASSERT_TRUE(store.use("Narrator", march14));
  ASSERT_TRUE(store.use("Old", march14));
  const auto later = march14 + std::chrono::hours(2);

  // As edited in Settings: Old renamed to New, Narrator given a voice and speed.
  ASSERT_TRUE(store.replaceAll({{"Narrator", "espeak:gmw/en-US", 1.5, {}}, {"New", std::nullopt, std::nullopt, {}}}, later));
  ProfileStore reloaded(path);
  const auto all = reloaded.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Narrator");
  EXPECT_EQ(all[0].voice, "espeak:gmw/en-US");
  EXPECT_EQ(all[0].speed, 1.5);
  EXPECT_EQ(all[0].lastUsed, march14) << "a kept name keeps its last use";
  EXPECT_EQ(all[1].name, "New");
  EXPECT_EQ(all[1].lastUsed, later) << "a new name counts as used now";

  struct Case {
    std::vector<app::Profile> profiles;
    std::string why;
  };
  // Each list breaks one rule and must be refused as a whole. The last one holds one default entry
  // too many; each of those entries also has an empty name.
  const Case refused[] = {
      {{{"Twin", {}, {}, {}}, {"Twin", {}, {}, {}}}, "a name given twice"},
      {{{"", {}, {}, {}}}, "an empty name"},
      {{{"  ", {}, {}, {}}}, "a blank name"},
      {{{"Fast", {}, 9.0, {}}}, "a speed out of bounds"},
      {{{std::string(ProfileStore::maximumNameCharacters + 1, 'x'), {}, {}, {}}}, "a name over the limit"},
      {std::vector<app::Profile>(ProfileStore::maximumProfiles + 1), "more than the store keeps"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(store.replaceAll(c.profiles, later));
    // This checks the live store after every refused call, so a partial apply by any one case
    // shows at once.
    EXPECT_EQ(store.all().size(), 2u) << "nothing changed";
  }
}

TEST(Profiles, AssignedVoiceAndSpeedAreReadAndBadFieldsDropped) {
  TempDir dir;
  const std::string path = dir / "profiles.json";
  // There are five entries: a complete one, one with wrongly typed fields, one whose speed of 9 is
  // out of range, one with no name, and a bare string. Only the three named objects are expected
  // to load.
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
  // Odd is kept although both of its fields are bad, so a bad field drops only that field, not the
  // profile.
  EXPECT_EQ(all[1].name, "Odd");
  EXPECT_FALSE(all[1].voice.has_value());
  EXPECT_FALSE(all[1].speed.has_value());
  EXPECT_FALSE(all[2].speed.has_value()) << "a speed out of range is dropped";
  // use on a known name returns the stored profile with its voice intact, not a fresh unassigned
  // one.
  EXPECT_EQ(store.use("Deep", march14)->profile.voice, "flite:rms") << "use keeps the assignment";
}

TEST(Profiles, AnUnreadableFileIsSetAsideNotLost) {
  struct Case {
    std::string content;
    std::string why;
  };
  // The cases cover three kinds of damage: text that is not JSON, JSON of the wrong shape, and an
  // object whose profiles member is not an array.
  for (const Case& c : {Case{"{not json", "broken JSON"}, Case{"[1, 2]", "not an object"},
                        Case{R"({"profiles": "x"})", "profiles not an array"}}) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh folder, so one case's set-aside copy cannot satisfy the next.
    TempDir dir;
    const std::string path = dir / "profiles.json";
    writeFile(path, c.content);
    ProfileStore store(path);
    EXPECT_TRUE(store.all().empty());
    ASSERT_TRUE(store.setAside().has_value());
    EXPECT_EQ(readFile(*store.setAside()), c.content);
    ASSERT_TRUE(store.use("Fresh", march14));
    EXPECT_EQ(readFile(*store.setAside()), c.content) << "a new save does not touch the set-aside copy";
    // A reload finds only the new profile, so the damaged content was moved out of the way, not
    // merged with it.
    EXPECT_EQ(ProfileStore(path).all().size(), 1u);
  }
}

TEST(Profiles, TheNumberIsBoundedAndAFullStoreStillServesItsProfiles) {
  TempDir dir;
  const std::string path = dir / "profiles.json";
  ProfileStore store(path);
  // This fills the store to its limit with one profile for each distinct name.
  for (std::size_t i = 0; i < ProfileStore::maximumProfiles; ++i) {
    ASSERT_TRUE(store.use("p" + std::to_string(i), march14)) << i;
  }
  const auto refused = store.use("one more", march14);
  ASSERT_FALSE(refused);
  // The reason text states the number 256 literally, so it must agree with maximumProfiles.
  EXPECT_EQ(refused.reason(), "There are 256 voice profiles already; no new one can be made.");
  // At the limit only a new name is refused; a name already stored is still served with its new
  // time.
  EXPECT_TRUE(store.use("p7", march14 + std::chrono::hours(1))) << "a known one is still used";
  EXPECT_EQ(ProfileStore(path).all().size(), ProfileStore::maximumProfiles);
}

TEST(Profiles, AFileBeyondTheLimitsKeepsItsMostRecentProfilesWithinThem) {
  TempDir dir;
  const std::string path = dir / "profiles.json";
  json list = json::array();
  // This makes ten entries more than the limit, each an hour newer than the one before, so p0
  // through p9 are the ten oldest.
  for (std::size_t i = 0; i < ProfileStore::maximumProfiles + 10; ++i) {
    // p0 is the least recently used.
    list.push_back({{"name", "p" + std::to_string(i)}, {"lastUsed", app::iso8601(march14 + std::chrono::hours(i))}});
  }
  // The checks below treat this name as over the name limit. It is also the newest entry, so it
  // must be skipped for its length even though it is the most recent.
  list.push_back({{"name", std::string(81, 'x')}, {"lastUsed", app::iso8601(march14 + std::chrono::hours(9999))}});
  writeFile(path, json{{"profiles", list}}.dump());
  const auto all = ProfileStore(path).all();
  ASSERT_EQ(all.size(), ProfileStore::maximumProfiles);
  for (const app::Profile& p : all) {
    SCOPED_TRACE(p.name);
    EXPECT_NE(p.name.size(), 81u) << "a name over the limit is skipped";
    EXPECT_GE(p.lastUsed, march14 + std::chrono::hours(10)) << "the ten oldest are dropped";
  }
  // Trimming by age must not upset the name order that all() returns.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(Profiles, AFileTooLargeToBeOursIsSetAside) {
  TempDir dir;
  const std::string path = dir / "profiles.json";
  // The file is one byte past maximumFileBytes.
  writeFile(path, std::string(ProfileStore::maximumFileBytes + 1, ' '));
  ProfileStore store(path);
  EXPECT_TRUE(store.all().empty());
  ASSERT_TRUE(store.setAside().has_value());
  // The set-aside copy sits beside the original, named with a .bad suffix.
  EXPECT_EQ(*store.setAside(), path + ".bad");
}

}  // namespace
}  // namespace kestrune::test
