// Opening URLs and the clipboard, through fakes and through the real tools.
#include "proxy/desktop_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "support/process.h"

namespace {

using kestrav_test::FakeTools;
using kestrav_test::read_file;
using kestrav_test::TempDir;
using testing::ElementsAre;

namespace fs = std::filesystem;

// Stands in for the desktop so that a test can see which calls get past the checks in front of it;
// it launches nothing.
class RecordingDesktop : public platform::DesktopTools {
 public:
  // Succeeds whatever the URL, so an error seen by the caller can only come from the check made
  // before this call.
  tl::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  tl::expected<void, std::string> copy_text(std::string_view text) override {
    copied.emplace_back(text);
    return {};
  }
  std::vector<std::string> opened, copied;
};

TEST(OpenUrl, OnlyHttpAndHttps) {
  struct Case {
    std::string url;
    bool opened;
  };
  // The scheme matches in either case, and shell characters such as $( and ; are let through. A
  // space or newline anywhere refuses the URL, even behind a valid http start, and so does a
  // scheme with nothing after it.
  std::vector<Case> cases = {
      {"http://web.localhost/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"http://web.localhost/$(touch%20x);b", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"mailto:a@b", false},
      {"--help", false},
      {"http:", false},
      {"http://", false},
      {"/tmp/x.html", false},
      {"", false},
      {" http://example.com", false},
      {"http://example.com/\nfile:///etc/passwd", false},
      {"http://a b/", false},
      {"httpx://example.com", false},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so the count below is 1 or 0 for this URL alone.
    RecordingDesktop desktop;
    auto result = proxy::open_url(desktop, c.url);
    EXPECT_EQ(result.has_value(), c.opened) << testing::PrintToString(c.url);
    EXPECT_EQ(desktop.opened.size(), c.opened ? 1u : 0u);
    if (!c.opened) {
      EXPECT_EQ(result.error(), "Only http and https URLs can be opened: " + c.url);
    }
  }
}

TEST(RealDesktop, XdgOpenGetsTheUrlAsItsOneArgument) {
  TempDir scratch;
  FakeTools tools(scratch.path());
  platform::DesktopToolPaths paths;
  paths.xdg_open = tools.add("xdg-open");
  platform::RealDesktopTools desktop(paths, false);
  // A shell would split this at the space, run the touch and trip over the quotes. One intact
  // argument and no "pwned" file show that none came between.
  std::string url = "http://web.localhost/a b;$(touch " + scratch.path() + "/pwned)'\"";
  ASSERT_TRUE(desktop.open_url(url));
  ASSERT_TRUE(kestrav_test::eventually([&] { return tools.ran("xdg-open"); }));
  // The tool runs on its own after open_url returns, so its arguments may not be recorded yet when
  // it is first seen to have run.
  EXPECT_TRUE(kestrav_test::eventually([&] { return tools.args("xdg-open").size() == 1; }));
  EXPECT_THAT(tools.args("xdg-open"), ElementsAre(url));
  EXPECT_FALSE(fs::exists(scratch.path() + "/pwned"));

  paths.xdg_open = scratch.path() + "/missing";
  platform::RealDesktopTools missing(paths, false);
  auto result = missing.open_url(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(RealDesktop, ClipboardToolIsFedOnStandardInput) {
  struct Case {
    bool wayland;
    std::string tool;
    std::vector<std::string> args;
    std::string text;
  };
  // The flag picks the tool. Empty text still runs it, and 1 << 20 (1,048,576) bytes exceed a
  // default Linux pipe buffer of 65,536, so writing has to go on while the tool reads.
  std::vector<Case> cases = {
      {true, "wl-copy", {}, "héllo\nwörld"},
      {false, "xclip", {"-selection", "clipboard"}, "plain"},
      {false, "xclip", {"-selection", "clipboard"}, ""},
      {true, "wl-copy", {}, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.text.size()));
    TempDir scratch;
    FakeTools tools(scratch.path());
    platform::DesktopToolPaths paths;
    // Both tools exist in every case, so a wrong pick shows up as a mismatch instead of a launch
    // error.
    paths.wl_copy = tools.add("wl-copy", "", true);
    paths.xclip = tools.add("xclip", "", true);
    tools.set_exit(c.tool, 3);  // the exit status is not looked at
    platform::RealDesktopTools desktop(paths, c.wayland);
    auto result = proxy::copy_text(desktop, c.text);
    ASSERT_TRUE(result) << result.error();
    // Read without waiting, unlike for xdg-open: copy_text must not return before the tool has
    // taken all its input.
    EXPECT_EQ(tools.args(c.tool), c.args);
    EXPECT_EQ(tools.input(c.tool), c.text);
  }
}

TEST(RealDesktop, ClipboardErrors) {
  TempDir scratch;
  FakeTools tools(scratch.path());
  platform::DesktopToolPaths paths;
  // Exits at once without reading: the write fails, and no SIGPIPE kills us.
  paths.xclip = tools.add("xclip");
  paths.wl_copy = scratch.path() + "/missing";
  // 4 MiB cannot fit in the pipe, whereas a short text could be buffered whole and the write
  // succeed before the tool exits.
  auto written = platform::RealDesktopTools(paths, false).copy_text(std::string(4 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  // The working xclip is not tried in place of the missing wl-copy.
  auto missing = platform::RealDesktopTools(paths, true).copy_text("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
