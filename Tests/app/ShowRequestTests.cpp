// A start from the menu asking the running server for its window: what the
// request file carries, and the environment the windows then get.
#include "TempDir.hpp"

#include "desktop/ShowRequest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kestrune::test {
namespace {

using app::ShowRequest;

TEST(ShowRequest, TravelsThroughThePrivateFolderOnce) {
  TempDir folder;
  // In the order of their names, as the file keeps them.
  const ShowRequest sent{{{"DESKTOP_STARTUP_ID", "t_42"}, {"DISPLAY", ":7"}, {"XAUTHORITY", "/run/user/1000/xauth"}}};
  ASSERT_TRUE(app::writeShowRequest(folder.path(), sent));
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() + "/show-request.json").c_str(), &info), 0);
  // The mask drops the file-type bits, leaving 0600: read and write for the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "only this user reads where the windows go";
  const auto taken = app::takeShowRequest(folder.path());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->variables, sent.variables);
  // With no XDG_ACTIVATION_TOKEN present, token() gives DESKTOP_STARTUP_ID.
  EXPECT_EQ(taken->token(), "t_42");
  EXPECT_TRUE(taken->hasDisplay());
  EXPECT_FALSE(app::takeShowRequest(folder.path())) << "a request is taken once";
}

TEST(ShowRequest, TakesOnlyDisplayVariablesFromTheFile) {
  struct Case {
    std::string file;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
    const char* why;
  };
  // want separates no request (nullopt) from a request with no usable variables ({{}}, an empty
  // list). An object with nothing usable still makes a request, filtered to display variables
  // whose values are strings free of newlines.
  const Case cases[] = {
      {R"({"DISPLAY": ":1", "LD_PRELOAD": "/tmp/x.so", "PATH": "/tmp"})", {{{"DISPLAY", ":1"}}},
       "nothing but the display variables is taken"},
      {R"({"WAYLAND_DISPLAY": "wayland-0", "XDG_ACTIVATION_TOKEN": "abc", "DISPLAY": 5})",
       {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_ACTIVATION_TOKEN", "abc"}}}, "a value that is no string is left out"},
      {"{\"DISPLAY\": \":1\\nLD_PRELOAD=x\"}", {{}}, "a value with a newline is left out"},
      {"[1, 2]", std::nullopt, "a file that is no object is no request"},
      {"not json", std::nullopt, "nor is one that is no JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir folder;
    // The file is written directly rather than through writeShowRequest, so arbitrary contents
    // reach takeShowRequest.
    std::ofstream(folder.path() + "/show-request.json") << c.file;
    const auto taken = app::takeShowRequest(folder.path());
    ASSERT_EQ(taken.has_value(), c.want.has_value());
    if (taken) {
      EXPECT_EQ(taken->variables, *c.want);
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/show-request.json")) << "the file is removed either way";
  }
}

TEST(ShowRequest, PutsTheWindowsOnTheAskersDisplay) {
  const std::vector<std::string> server{"HOME=/home/a", "DISPLAY=:0", "DESKTOP_STARTUP_ID=old", "LANG=C.UTF-8",
                                        "WAYLAND_DISPLAY=wayland-1"};
  const ShowRequest request{{{"DISPLAY", ":5"}, {"DESKTOP_STARTUP_ID", "new"}}};
  // environmentFor drops the server's DISPLAY, DESKTOP_STARTUP_ID and WAYLAND_DISPLAY and keeps
  // HOME and LANG in order. It then appends the request's variables in their own order.
  EXPECT_EQ(app::environmentFor(server, request),
            (std::vector<std::string>{"HOME=/home/a", "LANG=C.UTF-8", "DISPLAY=:5", "DESKTOP_STARTUP_ID=new"}))
      << "the server's own display, old startup id and Wayland socket are gone; the rest stays";
  const ShowRequest noDisplay{{{"XAUTHORITY", "/x"}}};
  // XAUTHORITY alone does not count as a display; the first test's DISPLAY did.
  EXPECT_FALSE(noDisplay.hasDisplay());
  const ShowRequest both{{{"DESKTOP_STARTUP_ID", "x11"}, {"XDG_ACTIVATION_TOKEN", "wl"}}};
  EXPECT_EQ(both.token(), "wl")
      << "the Wayland token first, as GTK on Wayland uses it";
}

}  // namespace
}  // namespace kestrune::test
