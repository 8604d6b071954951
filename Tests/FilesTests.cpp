/*
 * Exercises the path and file helpers: text-only functions on paths, home and data folder lookup
 * from the environment, existence and permission queries, folder creation, atomic writes and the
 * search for a free file name. Each test that touches the disk works inside its own TempDir. The
 * local helpers let a test list a folder, change an environment variable or the umask for one
 * scope, and read a file's permission bits. Table-driven cases run under SCOPED_TRACE so that a
 * failure names the input that broke.
 */
#include "KestruneCommon/Files.hpp"

#include "TempDir.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

/// The names in a folder, "." and ".." left out.
std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A missing or unreadable folder yields an empty set rather than an error, so a test comparing
  // against expected names fails on the comparison itself.
  if (dir == nullptr) return names;
  // readdir returns null at the end of the listing, which ends the loop.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Only the two dot entries are dropped and hidden names are kept, so an exact comparison
    // catches any extra file left in the folder.
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

/// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The earlier value is captured before anything changes so the destructor can restore it, and a
  // null value means the variable is unset for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value from getenv is copied into a string, because a later setenv or unsetenv may
    // overwrite the storage that getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Restores the exact earlier state: the variable is set again if it had any value, even an empty
  // one, and removed if it was absent.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // Copying is deleted so that two destructors can never both restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the caller's pointer is stored, so the name must outlive this object; every use here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// umask returns the previous mask, which the initializer keeps so the destructor can put it back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // The umask applies to the whole process, so it must be restored before any other test creates
  // files.
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// stat follows symlinks, and masking with 07777 keeps the permission bits plus setuid, setgid and
// sticky, so results compare directly with octal modes like 0644.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  // A failed stat is recorded as a test failure, and the zero-initialized struct then makes the
  // function return 0.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FilesTests, PathTextHelpers) {
  // Each case holds a function pointer, so one loop covers every single-argument helper and the
  // trace names the helper that failed.
  struct Case {
    std::string (*function)(std::string_view);
    const char* functionName;
    std::string input, want;
  };
  // The table pins down these rules: a trailing slash is ignored, the root is its own parent, and
  // a leading dot marks a hidden name rather than an extension. A trailing dot gives no extension,
  // and a dot in a folder name does not count. Standardizing never climbs above /, but a relative
  // path keeps its leading "..".
  const Case cases[] = {
      {parentPath, "parentPath", "/a/b.txt", "/a"},
      {parentPath, "parentPath", "/a", "/"},
      {parentPath, "parentPath", "/a/b/", "/a"},
      {parentPath, "parentPath", "/", "/"},
      {fileName, "fileName", "/a/b.txt", "b.txt"},
      {fileName, "fileName", "/a/b/", "b"},
      {fileName, "fileName", "b.txt", "b.txt"},
      {pathExtension, "pathExtension", "/a/b.tar.gz", "gz"},
      {pathExtension, "pathExtension", "/a/Voice.WAV", "WAV"},
      {pathExtension, "pathExtension", "/a/b", ""},
      {pathExtension, "pathExtension", "/a/.profile", ""},
      {pathExtension, "pathExtension", "/a/b.", ""},
      {pathExtension, "pathExtension", "/a.d/b", ""},
      {deletingPathExtension, "deletingPathExtension", "b.tar.gz", "b.tar"},
      {deletingPathExtension, "deletingPathExtension", "b", "b"},
      {deletingPathExtension, "deletingPathExtension", ".profile", ".profile"},
      {standardizedPath, "standardizedPath", "/a/./b/../c", "/a/c"},
      {standardizedPath, "standardizedPath", "/a//b///c/", "/a/b/c"},
      {standardizedPath, "standardizedPath", "/../..", "/"},
      {standardizedPath, "standardizedPath", "/a/b/../../..", "/"},
      {standardizedPath, "standardizedPath", "/", "/"},
      {standardizedPath, "standardizedPath", "a/../../b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.functionName) + "(" + c.input + ")");
    EXPECT_EQ(c.function(c.input), c.want);
  }

  // joinPath must place exactly one slash between the parts whatever slashes each side brings, and
  // an empty side yields the other side unchanged.
  struct JoinCase {
    std::string a, b, want;
  };
  const JoinCase joins[] = {
      {"/home/ada", "Music", "/home/ada/Music"},
      {"/home/ada/", "Music", "/home/ada/Music"},
      {"/home/ada", "/Music", "/home/ada/Music"},
      {"/home/ada/", "/Music", "/home/ada/Music"},
      {"/", "a", "/a"},
      {"/home/ada", "", "/home/ada"},
      {"", "a", "a"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE("joinPath(" + c.a + ", " + c.b + ")");
    EXPECT_EQ(joinPath(c.a, c.b), c.want);
  }
}

TEST(FilesTests, HomeAndDataHomeUseOnlyAbsoluteEnvironmentValues) {
  {
    ScopedEnv home("HOME", "/srv/ada");
    EXPECT_EQ(homeDirectory(), "/srv/ada");
  }
  // Unset, empty and relative HOME values must all be ignored. The fallback is only required to be
  // absolute, because its exact value depends on the machine.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv home("HOME", value);
    const std::string fallback = homeDirectory();
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), '/') << "the password database (or /) answers";
  }

  // XDG_DATA_HOME stays unset for the rest of the test, so the next check sees the default under
  // the given home while the nested scopes override it.
  ScopedEnv unsetData("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(dataHome("/srv/ada"), "/srv/ada/.local/share");
  {
    ScopedEnv data("XDG_DATA_HOME", "/var/data");
    EXPECT_EQ(dataHome("/srv/ada"), "/var/data");
  }
  {
    // A relative XDG_DATA_HOME is ignored just like a relative HOME, so the result falls back to
    // the home plus .local/share.
    ScopedEnv data("XDG_DATA_HOME", "data");
    EXPECT_EQ(dataHome("/srv/ada"), "/srv/ada/.local/share");
  }
}

TEST(FilesTests, FileSystemQueries) {
  TempDir dir;
  writeFile(dir / "plain.txt", "x", 0644);
  writeFile(dir / "tool.sh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  // The link targets a name that is never created, so it dangles. The table expects every query to
  // report it as absent, which means the queries follow the link.
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);

  struct Case {
    std::string name;
    bool exists, directory, readable, executable;
  };
  // plain.txt is 0644 and tool.sh is 0755, so only the script counts as an executable file, and a
  // missing path answers false to every query.
  const Case cases[] = {
      {"plain.txt", true, false, true, false},
      {"tool.sh", true, false, true, true},
      {"folder", true, true, true, false},  // a searchable folder is not an executable file
      {"missing", false, false, false, false},
      {"dangling", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathExists(dir / c.name), c.exists);
    EXPECT_EQ(isDirectory(dir / c.name), c.directory);
    EXPECT_EQ(isReadable(dir / c.name), c.readable);
    EXPECT_EQ(isExecutableFile(dir / c.name), c.executable);
  }
}

TEST(FilesTests, CreateDirectoriesMakesEveryMissingLevel) {
  TempDir dir;
  // The trailing slash must not produce an empty last level, and one call creates every missing
  // folder from a down to c.
  const auto made = createDirectories(dir / "a/b/c/");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(isDirectory(dir / "a/b/c"));
  EXPECT_TRUE(createDirectories(dir / "a/b")) << "an existing folder is fine";
  // The mode applies to each level the call creates, not only the last one, as both checks below
  // show.
  ASSERT_TRUE(createDirectories(dir / "private/inner", 0700));
  EXPECT_EQ(modeOf(dir / "private"), 0700u);
  EXPECT_EQ(modeOf(dir / "private/inner"), 0700u);

  writeFile(dir / "file", "x");
  // A regular file in the middle of the path stops creation with the ENOTDIR text, and nothing is
  // created beneath it.
  const auto blocked = createDirectories(dir / "file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), systemErrorText(ENOTDIR));
  EXPECT_FALSE(pathExists(dir / "file/sub"));
}

TEST(FilesTests, AtomicWriteKeepsExactBytesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string bytes;
  // The size is 1 MiB plus 7 bytes. Because 131 is odd, (i*131+7)&0xFF runs through all 256 byte
  // values in each block of 256; for example i=0 gives 7 and i=1 gives 138.
  for (int i = 0; i < (1 << 20) + 7; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);  // NULs included
  const auto written = atomicWrite(dir / "out.wav", bytes, false);
  ASSERT_TRUE(written) << written.error().reason;
  EXPECT_EQ(readFile(dir / "out.wav"), bytes);
  // A single entry afterwards shows that the write left no temporary file in the folder.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.wav"});

  // Empty content must still produce a file, and reading it back gives an empty string.
  ASSERT_TRUE(atomicWrite(dir / "empty.wav", "", false));
  EXPECT_EQ(readFile(dir / "empty.wav"), "");

  const std::string longName = std::string(250, 'n') + ".wav";  // 254 bytes: within NAME_MAX
  const auto longWrite = atomicWrite(dir / longName, "abc", false);
  ASSERT_TRUE(longWrite) << longWrite.error().reason;
  EXPECT_EQ(readFile(dir / longName), "abc");
  // The listing after the long-named write also has no extra entry, so a target name close to the
  // limit leaves nothing behind either.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"out.wav", "empty.wav", longName}));
}

TEST(FilesTests, AtomicWriteRefusesToReplaceUnlessAsked) {
  TempDir dir;
  writeFile(dir / "out.wav", "original");
  // The hard link shares the file's inode, so it shows whether a replacement rewrites that inode
  // or swaps a new file into the name.
  ASSERT_EQ(::link((dir / "out.wav").c_str(), (dir / "old-link").c_str()), 0);

  const auto refused = atomicWrite(dir / "out.wav", "new bytes", false);
  ASSERT_FALSE(refused);
  // Without replace, an existing target is refused with EEXIST, and both the code and its text are
  // checked.
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(refused.error().reason, systemErrorText(EEXIST));
  EXPECT_EQ(readFile(dir / "out.wav"), "original");
  // The refused write leaves no temporary file behind and does not touch the link.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"out.wav", "old-link"}));

  const auto replaced = atomicWrite(dir / "out.wav", "new bytes", true);
  ASSERT_TRUE(replaced) << replaced.error().reason;
  EXPECT_EQ(readFile(dir / "out.wav"), "new bytes");
  // Replaced by a rename, not rewritten in place: the old file is untouched.
  EXPECT_EQ(readFile(dir / "old-link"), "original");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"out.wav", "old-link"}));
}

TEST(FilesTests, AtomicWriteFailuresRemoveTheTemporaryFile) {
  TempDir dir;
  // The parent folder does not exist, so the write fails with ENOENT even though replacing is
  // allowed.
  const auto noFolder = atomicWrite(dir / "missing/out.wav", "x", true);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().code, ENOENT);

  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
  writeFile(dir / "taken/inside", "keep");
  // Replacing a folder with a file fails with EISDIR, and the folder's contents survive.
  const auto ontoFolder = atomicWrite(dir / "taken", "x", true);
  ASSERT_FALSE(ontoFolder);
  EXPECT_EQ(ontoFolder.error().code, EISDIR);
  EXPECT_EQ(readFile(dir / "taken/inside"), "keep");

  // Without replace, the existing folder already counts as taken, so the error is EEXIST rather
  // than EISDIR.
  const auto ontoFolderNoReplace = atomicWrite(dir / "taken", "x", false);
  ASSERT_FALSE(ontoFolderNoReplace);
  EXPECT_EQ(ontoFolderNoReplace.error().code, EEXIST);
  // After all three failures only the folder remains, so none of the attempts left a temporary
  // file.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"taken"});
}

TEST(FilesTests, AtomicWriteGivesTheModeOfANewFile) {
  const struct {
    mode_t mask, want;
  } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  for (const auto& c : cases) {
    // std::to_string prints the mask in decimal, so umask 022 appears as 18 in the trace.
    SCOPED_TRACE("umask " + std::to_string(c.mask));
    TempDir dir;
    // The mask is declared after the TempDir, so it is restored before the folder is removed.
    ScopedUmask mask(c.mask);
    ASSERT_TRUE(atomicWrite(dir / "new.wav", "x", false));
    EXPECT_EQ(modeOf(dir / "new.wav"), c.want);
    // A replacing write must yield the same umask-derived mode as a new file.
    ASSERT_TRUE(atomicWrite(dir / "new.wav", "y", true));
    EXPECT_EQ(modeOf(dir / "new.wav"), c.want);
    // A private file keeps the mode asked for, whatever the umask.
    ASSERT_TRUE(atomicWrite(dir / "secret", "z", true, 0600));
    EXPECT_EQ(modeOf(dir / "secret"), 0600u);
  }
}

TEST(FilesTests, UniqueURLNumbersFromTheGivenLocation) {
  TempDir dir;
  struct Case {
    std::vector<std::string> existing;  // files, or folders when ending in "/"
    std::set<std::string> reserved;
    std::string location, want;
    // This is the result expected from uniquePath called without a predicate, where only names
    // already on disk count.
    std::string wantWithoutPredicate;
    const char* why;
  };
  // Worked case: book.m4b is on disk and book-1 and book-2 are reserved. With the predicate,
  // book-1 and book-2 are refused and book-3 is returned; without it, book-1 is free on disk and
  // is returned. Numbers go before the last extension only.
  const Case cases[] = {
      {{}, {}, "book.m4b", "book.m4b", "book.m4b", "a free name is kept"},
      {{"book.m4b"}, {}, "book.m4b", "book-1.m4b", "book-1.m4b", "first number"},
      {{"book.m4b", "book-1.m4b", "book-2.m4b"}, {}, "book.m4b", "book-3.m4b", "book-3.m4b", "never book-1-1"},
      {{"book.m4b"}, {"book-1.m4b", "book-2.m4b"}, "book.m4b", "book-3.m4b", "book-1.m4b", "reserved names skipped"},
      {{}, {"book.m4b"}, "book.m4b", "book-1.m4b", "book.m4b", "the location itself reserved"},
      {{"book.m4b/"}, {}, "book.m4b", "book-1.m4b", "book-1.m4b", "a folder takes the name too"},
      {{"notes"}, {}, "notes", "notes-1", "notes-1", "no extension"},
      {{"a.tar.gz"}, {}, "a.tar.gz", "a.tar-1.gz", "a.tar-1.gz", "only the last extension moves"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own subfolder so that files from earlier cases cannot take names.
    const std::string folder = dir / ("case" + std::to_string(round++));
    ASSERT_TRUE(createDirectories(folder));
    for (const auto& name : c.existing) {
      // A name ending in a slash is created as a folder instead of a file.
      if (name.back() == '/') {
        ASSERT_TRUE(createDirectories(joinPath(folder, name)));
      } else {
        writeFile(joinPath(folder, name), "x");
      }
    }
    std::vector<std::string> asked;
    // The predicate records each candidate it is shown and matches on the bare file name, since
    // uniquePath passes it full paths.
    const auto reserved = [&](const std::string& candidate) {
      asked.push_back(candidate);
      return c.reserved.count(fileName(candidate)) > 0;
    };
    EXPECT_EQ(uniquePath(joinPath(folder, c.location), reserved), joinPath(folder, c.want));
    // Every recorded candidate must be absent on disk, which requires uniquePath to check
    // existence before asking the predicate.
    for (const auto& candidate : asked) {
      EXPECT_FALSE(pathExists(candidate)) << "the predicate is asked only about free names: " << candidate;
    }
    EXPECT_EQ(uniquePath(joinPath(folder, c.location)), joinPath(folder, c.wantWithoutPredicate))
        << "without a predicate only existence counts";
  }
}

TEST(FilesTests, UniqueURLTreatsADanglingLinkAsTaken) {
  TempDir dir;
  // pathExists reports a dangling link as absent, yet uniquePath must count the link itself as
  // taking the name and move on to the next number.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "out.wav").c_str()), 0);
  EXPECT_EQ(uniquePath(dir / "out.wav"), dir / "out-1.wav");
}

}  // namespace
}  // namespace kestrune::test
