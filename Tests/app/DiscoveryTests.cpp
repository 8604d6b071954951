// The discovery file that tells the helper where the server listens.
#include "server/Discovery.hpp"

#include "KestruneCommon/WireContract.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace kestrune::test {
namespace {

using app::DiscoveryFile;

// Returns only the permission bits, masking off the file type. A failed `stat` records a failure
// and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Publishes into a two-level folder that does not exist yet, to check which modes the created
// parents get.
TEST(Discovery, PublishWritesPortAndTokenPrivatelyAndRemovesOnEnd) {
  TempDir dir;
  const std::string folder = dir / "share/Kestrune";
  auto published = DiscoveryFile::publish(folder, {40123, "abc123"});
  ASSERT_TRUE(published) << published.reason();
  // The file is moved out of the result so that resetting it later triggers the removal.
  std::unique_ptr<DiscoveryFile> file = std::move(*published);
  EXPECT_EQ(file->path(), folder + "/speech-server.json");
  const auto content = nlohmann::json::parse(readFile(file->path()));
  EXPECT_EQ(content, (nlohmann::json{{"port", 40123}, {"token", "abc123"}}));
  // 0600 is read and write for the owner alone. Both created folders, including the intermediate
  // `share`, must be 0700.
  EXPECT_EQ(modeOf(file->path()), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dir / "share"), 0700u);
  const std::string path = file->path();
  // Destroying the `DiscoveryFile` removes its file. The folder must stay and be empty, which also
  // rules out a leftover temporary file from writing.
  file.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the folder stays";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << "no temporary file left";
}

TEST(Discovery, AFileReplacedByAnotherServerIsLeftAlone) {
  TempDir dir;
  auto first = DiscoveryFile::publish(dir.path(), {1111, "first"});
  ASSERT_TRUE(first);
  auto second = DiscoveryFile::publish(dir.path(), {2222, "second"});
  ASSERT_TRUE(second);
  // The second publish overwrote the same path. Destroying the first owner must not delete the
  // file that now belongs to the second, as its port of 2222 shows.
  first->reset();
  ASSERT_TRUE(std::filesystem::exists((*second)->path()));
  EXPECT_EQ(nlohmann::json::parse(readFile((*second)->path()))["port"], 2222);
}

// A plain file named `plain` blocks creating a folder beneath it. The reason must name that path.
TEST(Discovery, PublishFailsWithAReasonWhenTheFolderCannotBeMade) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  const auto published = DiscoveryFile::publish(dir / "plain/Kestrune", {1, "t"});
  ASSERT_FALSE(published);
  EXPECT_NE(published.reason().find("plain"), std::string::npos) << published.reason();
}

// Both variables are copied into strings before any `setenv`, because the pointers `getenv`
// returns may not survive it. Only nonfatal checks run in the loop, so the restore at the end is
// always reached.
TEST(Discovery, DataFolderFollowsXdgDataHomeOnlyWhenAbsolute) {
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdg = savedXdg ? savedXdg : "";
  const std::string home = savedHome ? savedHome : "";
  struct Case {
    const char* xdg;
    std::string want;
    std::string why;
  };
  ::setenv("HOME", "/home/someone", 1);
  for (const Case& c : {Case{"/data", "/data/Kestrune", "absolute"},
                        Case{"relative/data", "/home/someone/.local/share/Kestrune", "relative is ignored"},
                        Case{nullptr, "/home/someone/.local/share/Kestrune", "unset"}}) {
    SCOPED_TRACE(c.why);
    if (c.xdg != nullptr) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(wire::appDataFolder(), c.want);
  }
  // Each variable is restored, or unset if it was unset before, so later tests see the original
  // environment.
  if (savedXdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  if (savedHome) ::setenv("HOME", home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace kestrune::test
