// kestrav:// links: which payloads count, what the handler logs and does to
// the popover, and the desktop entry that registers the scheme with a
// stand-in xdg-mime.
#include "app/deep_link.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../proxy/fake_tools.h"
#include "app/windows.h"
#include "fake_shell.h"
#include "logging/log.h"
#include "support/process.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;
using Urls = std::optional<std::vector<std::string>>;

// GLib's messages while it lives, kept instead of printed.
class GLibMessages {
 public:
  // The handler gets this object's address, so the object must stay put and outlive its
  // registration; GLib returns the handler it replaces, which the destructor puts back.
  GLibMessages() { previous_ = g_log_set_default_handler(&GLibMessages::keep, this); }
  ~GLibMessages() { g_log_set_default_handler(previous_, nullptr); }
  // A copy would hold the same previous handler and reset GLib's default a second time, while
  // messages still went to the original object.
  GLibMessages(const GLibMessages&) = delete;
  GLibMessages& operator=(const GLibMessages&) = delete;
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  // GLib takes a plain function pointer, so this is static and gets the object back through the
  // user data. GLib passes a null domain for messages logged without one, which is kept as an
  // empty prefix.
  static void keep(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<GLibMessages*>(self)->messages_.push_back(
        fmt::format("{}: {}", domain ? domain : "", message));
  }
  GLogFunc previous_ = nullptr;
  std::vector<std::string> messages_;
};

TEST(DeepLinkPayload, OnlyAnArrayOfAbsoluteUrlsCounts) {
  // Two results must stay apart: an empty vector is a valid payload without links, nullopt is a
  // payload that is refused. So "[]" gives the first and "" the second. A scheme in capitals comes
  // back in lower case, and hosts and schemes other than kestrav are accepted at this stage.
  struct Case {
    const char* payload;
    Urls urls;
  } cases[] = {
      {R"(["kestrav://open","kestrav://route/web?x=1#top"])",
       std::vector<std::string>{"kestrav://open", "kestrav://route/web?x=1#top"}},
      {R"([])", std::vector<std::string>{}},
      {R"(["KESTRAV://open"])", std::vector<std::string>{"kestrav://open"}},
      {R"(["https://example.com/a"])", std::vector<std::string>{"https://example.com/a"}},
      // One bad element spoils the valid ones beside it.
      {R"(["kestrav://open","plain words with blanks"])", std::nullopt},
      {R"(["kestrav://open","/relative/path"])", std::nullopt},
      {R"(["kestrav://open",7])", std::nullopt},
      {R"(["kestrav://open",null])", std::nullopt},
      {R"(["kestrav://op\u0000en"])", std::nullopt},
      // Parsed, but without a text of its own: "//route" would read as a host.
      {R"(["kestrav:/..//route/web"])", std::nullopt},
      {R"(["kestrav://open","kestrav:a/../..//b"])", std::nullopt},
      {R"(["kestrav:/./x"])", std::vector<std::string>{"kestrav:/x"}},
      {R"("kestrav://open")", std::nullopt},
      {R"({"url":"kestrav://open"})", std::nullopt},
      {R"(["kestrav://open")", std::nullopt},
      {"kestrav://open", std::nullopt},
      {"", std::nullopt},
  };
  // Set up before the loop so that it catches whatever GLib logs during each parse.
  GLibMessages glib;
  for (const auto& c : cases) {
    EXPECT_EQ(app::parse_deep_link_payload(c.payload), c.urls) << c.payload;
  }
  // Such links are refused before GLib is asked to write them.
  EXPECT_EQ(glib.messages(), std::vector<std::string>());
}

// What a start hands over: its kestrav:// links, as a payload of the event.
TEST(DeepLinkHandOver, TheLinksOfAStartBecomeThePayload) {
  EXPECT_EQ(app::deep_link_arguments({"--help", "kestrav://open", "--bogus", "KESTRAV://route/web",
                                      "https://example.com/", "kestrav", "/tmp/file"}),
            (std::vector<std::string>{"kestrav://open", "KESTRAV://route/web"}));
  struct Case {
    std::vector<std::string> links;
    std::optional<std::string> payload;
  } cases[] = {
      {{}, "[]"},
      {{"kestrav://open", "kestrav://route/web"}, R"(["kestrav://open","kestrav://route/web"])"},
      {{"kestrav://open/\"q\""}, R"(["kestrav://open/\"q\""])"},
      // A byte that is not UTF-8 makes the whole payload invalid.
      {{"kestrav://open/\xff"}, std::nullopt},
      {{"kestrav://open", "kestrav://open/\xc3"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = app::deep_link_payload(c.links);
    EXPECT_EQ(payload, c.payload);
    // What is handed over is what the listener reads back.
    if (payload && !c.links.empty()) {
      // Only the count is compared, because parsing may rewrite a link's text, as it does with a
      // scheme in capitals. The payload is checked first, since a refused one has no value to
      // read.
      EXPECT_EQ(app::parse_deep_link_payload(*payload)->size(), c.links.size()) << *payload;
    }
  }
}

// Runs the handler against a fake shell that has a hidden main window and a known status item, and
// collects log lines as "[LEVEL] text" so that tests can compare them exactly.
class DeepLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.create_window(app::main_window()));
    shell_.work_area = app::Rect{0, 0, 1280, 800};
    shell_.monitor = app::Rect{0, 0, 1280, 800};
    // This fixes where a popover 386 wide lands: the item's centre is 900 + 12 = 912, less half
    // the width, 193, gives x 719; its bottom edge 24 plus a gap of 8 gives y 32.
    shell_.status_rect = app::Rect{900, 0, 24, 24};
    // The observer is global to logging and captures this fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    logging::set_observer([this](logging::LogLevel level, std::string_view line) {
      lines_.push_back(fmt::format("[{}] {}", logging::level_name(level), line));
    });
  }
  void TearDown() override { logging::set_observer({}); }
  void open(std::string_view payload) { app::on_deep_link(shell_, payload); }
  // Dereferences the lookup, so it may be used only while the main window exists.
  FakeShell::Window& popover() { return *shell_.find("main"); }

  FakeShell shell_;
  std::vector<std::string> lines_;
};

TEST_F(DeepLink, EachUrlIsLoggedInOrderAndThePopoverComesForward) {
  open(R"(["kestrav://open","kestrav://route/web"])");
  EXPECT_EQ(lines_, (std::vector<std::string>{"[INFO] kestrav deep link: kestrav://open",
                                              "[INFO] kestrav deep link: kestrav://route/web"}));
  EXPECT_TRUE(popover().visible);
  // One show for the whole payload, not one for each of its two links.
  EXPECT_EQ(popover().shows, 1);
  // A hidden popover hangs under the status item, as after a click there.
  EXPECT_EQ(popover().position, (app::Position{719, 32}));
}

// A link is outside text: what would end or split the log's line, or
// reorder it, is logged escaped.
TEST_F(DeepLink, UrlsAreLoggedInThePrintableForm) {
  open(R"(["kestrav://a%0Ab/","kestrav://o\u001b[31mp/"])");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{R"([INFO] kestrav deep link: kestrav://a\x0ab/)",
                                      R"([INFO] kestrav deep link: kestrav://o\x1b[31mp/)"}));
  EXPECT_TRUE(popover().visible);
}

TEST_F(DeepLink, AnEmptyListStillShowsThePopover) {
  open("[]");
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(popover().visible);
}

TEST_F(DeepLink, AShownPopoverStaysWhereItIsAndIsFocusedAgain) {
  // A place unlike the 719,32 worked out from the status item, so that any repositioning would
  // show.
  shell_.move_window("main", app::Position{10, 20});
  ASSERT_TRUE(shell_.show_window("main"));
  open(R"(["kestrav://open"])");
  EXPECT_TRUE(popover().visible);
  // The test's own show_window counts as the first show, the handler's as the second.
  EXPECT_EQ(popover().shows, 2);
  EXPECT_EQ(popover().position, (app::Position{10, 20}));
}

// No reveal callback is passed here, so the handler has nothing to defer to and shows the window
// at its present position.
TEST_F(DeepLink, WithoutAPlaceUnderTheStatusItemThePopoverIsShownWhereItWas) {
  shell_.status_rect.reset();
  shell_.move_window("main", app::Position{10, 20});
  open(R"(["kestrav://open"])");
  EXPECT_TRUE(popover().visible);
  EXPECT_EQ(popover().position, (app::Position{10, 20}));
}

TEST_F(DeepLink, BeforeTheStatusItemHasAPlaceThePopoverIsRevealedLater) {
  shell_.status_rect.reset();
  int reveals = 0;
  // With a callback and no status rectangle, the handler calls it once and leaves showing the
  // popover to it.
  app::on_deep_link(shell_, R"(["kestrav://open"])", [&] { ++reveals; });
  EXPECT_EQ(reveals, 1);
  EXPECT_FALSE(popover().visible);  // not at a place of the window manager's choosing
  // With a place, the reveal is not needed.
  shell_.status_rect = app::Rect{900, 0, 24, 24};
  app::on_deep_link(shell_, R"(["kestrav://open"])", [&] { ++reveals; });
  EXPECT_EQ(reveals, 1);
  EXPECT_TRUE(popover().visible);
}

TEST_F(DeepLink, AnInvalidPayloadDoesNothingAtAll) {
  // The first payload begins with a valid link, yet nothing is logged: the whole payload has to
  // parse before the handler has any effect.
  for (const char* payload : {R"(["kestrav://open","not a url"])", "not json", R"({"a":1})"}) {
    open(payload);
    EXPECT_TRUE(lines_.empty()) << payload;
    EXPECT_FALSE(popover().visible) << payload;
    EXPECT_EQ(popover().shows, 0) << payload;
  }
}

TEST_F(DeepLink, WithoutThePopoverWindowTheUrlsAreOnlyLogged) {
  // From here popover() must not be called, as there is no main window to find.
  shell_.windows.clear();
  open(R"(["kestrav://open"])");
  EXPECT_EQ(lines_, std::vector<std::string>{"[INFO] kestrav deep link: kestrav://open"});
  EXPECT_TRUE(shell_.windows.empty());
}

TEST(DeepLinkListener, TheHandlerIsSubscribedToTheShellsEvent) {
  auto shell = std::make_shared<FakeShell>();
  ASSERT_TRUE(shell->create_window(app::main_window()));
  shell->status_rect = app::Rect{900, 0, 24, 24};
  app::listen_for_deep_links(platform::Paths{}, shell);
  // Checked before the lookup below, because indexing a map with an absent name would insert an
  // empty entry instead of failing.
  ASSERT_EQ(shell->listeners.count("deep-link://new-url"), 1u);
  // An empty list is enough to prove the wiring, since it shows the popover without any link.
  shell->listeners["deep-link://new-url"]("[]");
  EXPECT_TRUE(shell->find("main")->visible);
}

// Registers the scheme inside a temporary directory, with a fake xdg-mime that records its
// arguments and can be given an exit code.
class UrlScheme : public testing::Test {
 protected:
  std::string entry_path() const { return apps_ + "/dev.kestrav.app.desktop"; }

  // Members are initialised in the order declared, and the later ones build on this directory and
  // on tools_, so the order matters.
  TempDir dir_;
  FakeTools tools_{dir_.path() + "/tools"};
  std::string xdg_mime_ = tools_.add("xdg-mime");
  // Only a path at this point; registration has to create the directory itself.
  std::string apps_ = dir_.path() + "/share/applications";
};

TEST_F(UrlScheme, TheEntryIsWrittenAndMadeTheSchemesDefault) {
  ASSERT_TRUE(app::register_url_scheme(apps_, "/opt/kestrav/kestrav", xdg_mime_));
  const std::string entry = read_file(entry_path());
  // The newlines on both sides make this match the complete line, not a part of a longer one.
  EXPECT_NE(entry.find("\nExec=/opt/kestrav/kestrav %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/kestrav;\n"), std::string::npos) << entry;
  EXPECT_EQ(tools_.args("xdg-mime"), (std::vector<std::string>{"default", "dev.kestrav.app.desktop",
                                                               "x-scheme-handler/kestrav"}));
}

TEST_F(UrlScheme, AnUnchangedEntryIsNotRewritten) {
  ASSERT_TRUE(app::register_url_scheme(apps_, "/opt/kestrav/kestrav", xdg_mime_));
  struct stat before {};
  ASSERT_EQ(::stat(entry_path().c_str(), &before), 0);
  ASSERT_TRUE(app::register_url_scheme(apps_, "/opt/kestrav/kestrav", xdg_mime_));
  struct stat after {};
  ASSERT_EQ(::stat(entry_path().c_str(), &after), 0);
  // The same inode means the file was not swapped for a new one by the second registration.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Another installation's entry is replaced.
  ASSERT_TRUE(app::register_url_scheme(apps_, "/usr/lib/kestrav/kestrav", xdg_mime_));
  EXPECT_NE(read_file(entry_path()).find("\nExec=/usr/lib/kestrav/kestrav %u\n"),
            std::string::npos);
}

TEST_F(UrlScheme, TheExecutablesPathIsQuotedAsTheEntryFormatNeeds) {
  // A percent sign is doubled because a single one starts a field code such as %u. A blank, dollar
  // or quote puts the path in quotes; inside them $ and " take a backslash, which the entry's
  // string escaping then doubles, so $HOME becomes \\$HOME in the file.
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/home/me/My Apps/kestrav", R"(Exec="/home/me/My Apps/kestrav" %u)"},
      {"/opt/100%/kestrav", "Exec=/opt/100%%/kestrav %u"},
      {"/opt/$HOME/kestrav", R"(Exec="/opt/\\$HOME/kestrav" %u)"},
      {"/opt/a\"b/kestrav", R"(Exec="/opt/a\\"b/kestrav" %u)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(app::desktop_entry(c.exe).find(std::string("\n") + c.exec + "\n"), std::string::npos)
        << app::desktop_entry(c.exe);
  }
}

TEST_F(UrlScheme, FailuresAreReported) {
  tools_.set_exit("xdg-mime", 3);
  EXPECT_EQ(app::register_url_scheme(apps_, "/opt/kestrav/kestrav", xdg_mime_),
            tl::unexpected(xdg_mime_ + ": exit status: 3"));
  // The entry can be written here, but the program to run does not exist, which is system error 2.
  // The message is read only after the result is known to be a failure.
  auto missing = app::register_url_scheme(apps_, "/opt/kestrav/kestrav", dir_.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  // A regular file stands where a parent directory is needed. The fake tool is still set to exit
  // with 3, so getting error 20 instead shows that the directory step fails before xdg-mime's
  // result can matter.
  write_file(dir_.path() + "/file", "");
  EXPECT_EQ(app::register_url_scheme(dir_.path() + "/file/applications", "/k", xdg_mime_),
            tl::unexpected(std::string("Not a directory (os error 20)")));
}

}  // namespace
}  // namespace kestrav_test
