// The port-80 redirection setup on fixture system trees, with stand-in
// tools: the in-place test, the script's edits, and the dialog flow.
#include "proxy/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "fake_tools.h"
#include "support/process.h"

namespace {

using kestrav_test::FakeTools;
using kestrav_test::read_file;
using kestrav_test::TempDir;
using kestrav_test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

// Debian's stock /etc/nftables.conf.
const std::string kStockConf =
    "#!/usr/sbin/nft -f\n"
    "\n"
    "flush ruleset\n"
    "\n"
    "table inet filter {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter;\n"
    "\t}\n"
    "}\n";

const std::string kInclude(proxy::kIncludeLine);

// Counts whole lines equal to `line`, including a last one without a newline. A carriage return
// belongs to its line, so "a\r" does not match "a"; the text "a\nab\na" holds "a" twice.
int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (text.substr(start, nl - start) == line) ++n;
    start = nl + 1;
  }
  return n;
}

class Redirect : public testing::Test {
 public:
  Redirect() : tools_(scratch_.path()) {
    root_ = scratch_.path() + "/root";
    fs::create_directories(root_ + "/etc");
    tools_.add("nft");
    tools_.add("systemctl");
    tools_.add("zenity");
    tools_.add_runner("pkexec");
  }

  // Reads root_ at each call, so a test that assigns a new root_ moves conf() and options() along
  // with it.
  std::string at(std::string_view path) const { return proxy::system_path(root_, path); }
  std::string conf() const { return read_file(at(proxy::kNftablesConf)); }

  proxy::RedirectOptions options(bool is_root, bool has_display = true) const {
    proxy::RedirectOptions o;
    o.system_root = root_;
    o.tools.nft = tools_.path("nft");
    o.tools.systemctl = tools_.path("systemctl");
    o.tools.zenity = tools_.path("zenity");
    o.tools.pkexec = tools_.path("pkexec");
    o.is_root = is_root;
    o.has_display = has_display;
    return o;
  }

  // A tree on which the in-place test holds.
  void install_by_hand(const std::string& conf_text) {
    write_file(at(proxy::kNftablesConf), conf_text);
    write_file(at(proxy::kRuleFile), proxy::rule_file_text());
    write_file(at(proxy::kUnitFile), proxy::unit_file_text("/usr/sbin/nft"));
    fs::create_directories(fs::path(at(proxy::kUnitWantsLink)).parent_path());
    // The link holds the path as the installed system sees it, without root_. Followed from the
    // test it leads out of the tree, so checks have to read the link itself.
    fs::create_symlink(proxy::kUnitFile, at(proxy::kUnitWantsLink));
  }

  // Must stay ahead of tools_, whose constructor needs this directory's path: members are
  // initialised in the order they are declared.
  TempDir scratch_;
  FakeTools tools_;
  std::string root_;
};

TEST_F(Redirect, StockConfigurationGetsTheIncludeRightAfterTheFlushAndPassesTheTest) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  // Makes sure there is work to do, because ensure_port_forward runs no tool on a tree that
  // already passes.
  ASSERT_FALSE(proxy::port_forward_in_place(root_));

  auto result = proxy::ensure_port_forward(options(/*is_root=*/true));
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(conf(), "#!/usr/sbin/nft -f\n\nflush ruleset\n" + kInclude +
                        "\n\ntable inet filter {\n\tchain input {\n"
                        "\t\ttype filter hook input priority filter;\n\t}\n}\n");
  EXPECT_EQ(read_file(at(proxy::kRuleFile)), proxy::rule_file_text());
  EXPECT_EQ(read_file(at(proxy::kUnitFile)), proxy::unit_file_text(tools_.path("nft")));
  EXPECT_EQ(fs::read_symlink(at(proxy::kUnitWantsLink)), fs::path(proxy::kUnitFile));
  struct stat st;
  ASSERT_EQ(::stat(at(proxy::kUnitFile).c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The rule is loaded from the rule file alone: the system's rules (with
  // their "flush ruleset") are never reloaded.
  EXPECT_THAT(tools_.args("nft"), ElementsAre("-f", at(proxy::kRuleFile)));
  // This tree has no /run/systemd/system, so systemd counts as not running and the script makes
  // the wants link itself.
  EXPECT_FALSE(tools_.ran("systemctl"));
  EXPECT_TRUE(proxy::port_forward_in_place(root_));
}

TEST_F(Redirect, RunningTheScriptTwiceLeavesOneInclude) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  auto o = options(true);
  // Runs the script directly, because ensure_port_forward would return early the second time and
  // never reach it.
  for (int i = 0; i < 2; ++i) {
    auto run = kestrav_test::Child(proxy::script_command(o), kestrav_test::base_env(root_));
    ASSERT_THAT(run.wait(), testing::Optional(0));
  }
  EXPECT_EQ(count_lines(conf(), kInclude), 1);
  EXPECT_EQ(count_lines(conf(), "flush ruleset"), 1);
  EXPECT_TRUE(proxy::port_forward_in_place(root_));
}

// The script drops the include lines it finds, whether they end in LF or CR LF, and writes one
// after the last flush, or at the end if there is no flush. In the CR LF case both old includes
// go, the other lines keep their CR LF, and the new include ends in a plain LF.
TEST_F(Redirect, ScriptRepairsTheConfiguration) {
  struct Case {
    std::string name, before, after;
  };
  std::vector<Case> cases = {
      {"include before the flush", kInclude + "\nflush ruleset\ntable ip t {}\n",
       "flush ruleset\n" + kInclude + "\ntable ip t {}\n"},
      {"several includes and CR LF lines",
       kInclude + "\r\nflush ruleset\r\n" + kInclude + "\r\ntable ip t {}\r\n",
       "flush ruleset\r\n" + kInclude + "\ntable ip t {}\r\n"},
      {"the last of two flushes", "flush ruleset\n" + kInclude + "\nflush ruleset\n",
       "flush ruleset\nflush ruleset\n" + kInclude + "\n"},
      {"no flush: appended", "table ip t {}\n", "table ip t {}\n" + kInclude + "\n"},
      {"empty file", "", kInclude + "\n"},
      {"indented flush", kInclude + "\n\t flush ruleset\ntable ip t {}\n",
       "\t flush ruleset\n" + kInclude + "\ntable ip t {}\n"},
      {"bytes that are not UTF-8 stay as they are",
       "# caf\xe9\nflush ruleset\n\xff\xfe\x80\n",
       "# caf\xe9\nflush ruleset\n" + kInclude + "\n\xff\xfe\x80\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets only nftables.conf. The rule file, unit and link from earlier cases remain, so later
    // cases run the script over an installed tree.
    write_file(at(proxy::kNftablesConf), c.before);
    auto run =
        kestrav_test::Child(proxy::script_command(options(true)), kestrav_test::base_env(root_));
    ASSERT_THAT(run.wait(), testing::Optional(0));
    EXPECT_EQ(conf(), c.after);
    EXPECT_TRUE(proxy::port_forward_in_place(root_));
  }
}

// The fixture creates nothing below /etc, so the setup also has to make the directories for the
// rule file, the unit and its link.
TEST_F(Redirect, MissingConfigurationIsCreatedWithTheIncludeAlone) {
  auto result = proxy::ensure_port_forward(options(true));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(conf(), kInclude + "\n");
  EXPECT_TRUE(proxy::port_forward_in_place(root_));
}

// A byte that is not UTF-8 in the administrator's file must not bring the
// dialog back at every start.
TEST_F(Redirect, ConfigurationThatIsNotUtf8IsSetUpOnce) {
  write_file(at(proxy::kNftablesConf), kStockConf + "# r\xe8gles\n");
  auto o = options(/*is_root=*/false);
  ASSERT_TRUE(proxy::ensure_port_forward(o));
  EXPECT_TRUE(tools_.ran("pkexec"));
  EXPECT_THAT(conf(), HasSubstr("# r\xe8gles\n"));

  // Removing the log makes the next ran("zenity") speak for the second start alone.
  fs::remove(scratch_.path() + "/log/zenity.args");
  ASSERT_TRUE(proxy::ensure_port_forward(o));
  EXPECT_FALSE(tools_.ran("zenity"));
}

// What the administrator set up stays: a replaced file keeps its owner and
// mode, and a symbolic link to nftables.conf stays a link to the edited file.
TEST_F(Redirect, ReplacedFilesKeepOwnerModeAndLinks) {
  const std::string real_conf = at("/etc/nftables/main.conf");
  write_file(real_conf, kStockConf);
  // A relative target is resolved from the link's own directory, which keeps the link inside the
  // scratch tree.
  fs::create_symlink("nftables/main.conf", at(proxy::kNftablesConf));
  // Another owner only where this process may give files away.
  const bool chowned = ::chown(real_conf.c_str(), 1234, 1235) == 0;
  ASSERT_EQ(::chmod(real_conf.c_str(), 0600), 0);
  write_file(at(proxy::kRuleFile), "old rules\n");
  // 0640 here and 0600 above both differ from the 0644 a new unit file gets, so a mode that was
  // not carried over would show.
  ASSERT_EQ(::chmod(at(proxy::kRuleFile).c_str(), 0640), 0);

  auto result = proxy::ensure_port_forward(options(/*is_root=*/true));
  ASSERT_TRUE(result) << result.error();

  // Renaming a new file over the link's own path would turn it into a regular file and leave
  // main.conf unedited.
  EXPECT_TRUE(fs::is_symlink(at(proxy::kNftablesConf)));
  EXPECT_EQ(count_lines(read_file(real_conf), kInclude), 1);
  struct stat st;
  ASSERT_EQ(::stat(real_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (chowned) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1235u);
  }
  ASSERT_EQ(::stat(at(proxy::kRuleFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(at(proxy::kRuleFile)), proxy::rule_file_text());
  EXPECT_TRUE(proxy::port_forward_in_place(root_));
}

// Free blocks of the file system that holds `path`.
uint64_t free_blocks(const std::string& path) {
  // Zeroed so that a failed call returns 0 instead of an undefined value.
  struct statvfs sv {};
  EXPECT_EQ(::statvfs(path.c_str(), &sv), 0) << path;
  return sv.f_bavail;
}

// The setup on a real, small file system mounted as the system's /etc (the
// test process has a mount namespace of its own), filled up to a given
// number of free pages first. However far the disk lets it go, every file
// holds its old bytes or its whole new bytes, no temporary file is left, and
// the setup succeeds exactly when everything is installed.
TEST_F(Redirect, FullDiskNeverLeavesAFileTorn) {
  // Two whole pages, so that the include line needs a third.
  std::string old_conf = "flush ruleset\n";
  while (old_conf.size() < 8192) old_conf += "# " + std::string(61, 'x') + "\n";
  // The loop stops at 8206 bytes (14 for the flush line plus 128 lines of 64). Cutting to 8191 and
  // adding a newline gives exactly 8192 and still ends on a whole line.
  old_conf.resize(8191);
  old_conf += "\n";
  // 14 is the length of "flush ruleset\n", so the include lands between that line and the rest.
  const std::string new_conf = "flush ruleset\n" + kInclude + "\n" + old_conf.substr(14);
  // Holds the table but not the redirect rule, so the in-place test fails and the setup has to
  // replace the file.
  const std::string old_rules = "table ip kestrav_proxy {}\n";
  const std::string new_unit = proxy::unit_file_text(tools_.path("nft"));

  for (uint64_t free_pages = 0; free_pages <= 4; ++free_pages) {
    SCOPED_TRACE(free_pages);
    TempDir scratch;
    root_ = scratch.path() + "/root";
    const std::string etc = root_ + "/etc";
    fs::create_directories(etc);
    ASSERT_EQ(::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    write_file(at(proxy::kNftablesConf), old_conf);
    write_file(at(proxy::kRuleFile), old_rules);
    fs::create_directories(at("/etc/systemd/system"));
    const uint64_t blocks = free_blocks(etc);
    ASSERT_GT(blocks, free_pages);
    // Measured after the old files were written: with 60 blocks free and 3 wanted, the filler
    // takes 57 * 4096 bytes. The assertion below fails if a block is not 4096 bytes or the filler
    // did not fit.
    write_file(etc + "/filler", std::string((blocks - free_pages) * 4096, 'f'));
    ASSERT_EQ(free_blocks(etc), free_pages);

    auto result = proxy::ensure_port_forward(options(/*is_root=*/true));

    std::string conf_now = conf(), rules_now = read_file(at(proxy::kRuleFile));
    EXPECT_TRUE(conf_now == old_conf || conf_now == new_conf) << conf_now.size() << " bytes";
    EXPECT_TRUE(rules_now == old_rules || rules_now == proxy::rule_file_text()) << rules_now;
    std::string unit_now = read_file(at(proxy::kUnitFile));
    // There is no old unit, so the accepted states are empty and the complete new text.
    EXPECT_TRUE(unit_now.empty() || unit_now == new_unit) << unit_now;
    std::set<std::string> files;
    // Collects regular files at any depth, so a leftover temporary file is caught whatever its
    // name or directory.
    for (const auto& e : fs::recursive_directory_iterator(etc)) {
      if (e.is_regular_file()) files.insert(fs::relative(e.path(), etc).string());
    }
    std::set<std::string> allowed = {"filler", "nftables.conf", "nftables.d/kestrav-proxy.nft",
                                     "systemd/system/kestrav-proxy.service"};
    for (const auto& f : files) EXPECT_TRUE(allowed.count(f)) << "left behind: " << f;

    // The rule file needs no term here. If it still held the old text, port_forward_in_place would
    // be false while complete was true, and the comparison below would fail.
    const bool complete = conf_now == new_conf && unit_now == new_unit;
    EXPECT_EQ(result.has_value(), complete);
    EXPECT_EQ(proxy::port_forward_in_place(root_), complete);
    // Pins both ends of the range, so the test cannot pass with a setup that fails at every size
    // or succeeds at every size. The sizes between may go either way.
    if (free_pages == 0) {
      EXPECT_FALSE(result);
    } else if (free_pages == 4) {
      EXPECT_TRUE(result);
    }
    if (!result) {
      EXPECT_THAT(result.error(), testing::StartsWith("port-forward setup failed with status "));
    }
    // Has to come before scratch leaves scope, since a directory that is still a mount point
    // cannot be removed.
    ASSERT_EQ(::umount(etc.c_str()), 0) << strerror(errno);
  }
}

// Each case starts from a complete installation and spoils one thing. The unit, its link, the rule
// file and nftables.conf must all be there, and the include must stand after the last flush.
TEST_F(Redirect, InPlaceTest) {
  struct Case {
    std::string name;
    std::function<void(Redirect&)> spoil;
    bool in_place;
  };
  // The returned function outlives this call, so it captures by value. The view in `file` still
  // refers to the caller's characters, which is fine for the proxy constants passed here.
  auto rewrite = [](std::string_view file, std::string text) {
    return [file, text](Redirect& r) { write_file(r.at(file), text); };
  };
  auto remove = [](std::string_view file) {
    return [file](Redirect& r) { fs::remove(r.at(file)); };
  };
  // Order decides: include, flush, flush, include passes through its last line, while include,
  // flush fails. A flush may be indented and a line may end in CR, but a trailing blank spoils the
  // include. Odd bytes are accepted in nftables.conf, not in the rule file.
  std::vector<Case> cases = {
      {"complete", [](Redirect&) {}, true},
      {"CR LF lines", rewrite(proxy::kNftablesConf, "flush ruleset\r\n" + kInclude + "\r\n"), true},
      {"no flush", rewrite(proxy::kNftablesConf, kInclude + "\n"), true},
      {"include again after a second flush",
       rewrite(proxy::kNftablesConf,
               kInclude + "\nflush ruleset\nflush ruleset\n" + kInclude + "\n"),
       true},
      {"missing unit", remove(proxy::kUnitFile), false},
      {"unit not enabled", remove(proxy::kUnitWantsLink), false},
      {"missing rule file", remove(proxy::kRuleFile), false},
      {"missing nftables.conf", remove(proxy::kNftablesConf), false},
      {"include before the flush", rewrite(proxy::kNftablesConf, kInclude + "\nflush ruleset\n"),
       false},
      {"no include", rewrite(proxy::kNftablesConf, "flush ruleset\n"), false},
      {"include with trailing blank", rewrite(proxy::kNftablesConf, kInclude + " \n"), false},
      // The administrator's file may hold any bytes.
      {"nftables.conf not UTF-8", rewrite(proxy::kNftablesConf, kInclude + "\n\xff\n"), true},
      {"indented flush after the include",
       rewrite(proxy::kNftablesConf, kInclude + "\n  flush ruleset\n"), false},
      {"tab-indented flush after the include",
       rewrite(proxy::kNftablesConf, kInclude + "\n\tflush ruleset\n"), false},
      {"indented flush before the include",
       rewrite(proxy::kNftablesConf, " \tflush ruleset\n" + kInclude + "\n"), true},
      {"rule file without the rule", rewrite(proxy::kRuleFile, "table ip kestrav_proxy {}\n"),
       false},
      {"rule for another port",
       rewrite(proxy::kRuleFile,
               "oifname \"lo\" ip daddr 127.0.0.1 tcp dport 80 redirect to :8081\n"),
       false},
      {"rule file not UTF-8", rewrite(proxy::kRuleFile, proxy::rule_file_text() + "\xc3"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    Redirect& self = *this;
    // A new root for each case, because create_symlink throws if the link from an earlier case is
    // still there.
    self.root_ = scratch.path();
    install_by_hand("flush ruleset\n" + kInclude + "\n");
    c.spoil(self);
    EXPECT_EQ(proxy::port_forward_in_place(root_), c.in_place);
  }
}

TEST_F(Redirect, AlreadyInPlaceRunsNothing) {
  // Here the include stands at the very end, after the filter table: it must follow the flush, but
  // not directly.
  install_by_hand(kStockConf + kInclude + "\n");
  for (bool root : {true, false}) {
    auto result = proxy::ensure_port_forward(options(root));
    EXPECT_TRUE(result);
  }
  EXPECT_FALSE(tools_.ran("zenity"));
  EXPECT_FALSE(tools_.ran("pkexec"));
  EXPECT_FALSE(tools_.ran("nft"));
}

TEST_F(Redirect, MissingUnitAloneBringsTheDialog) {
  install_by_hand("flush ruleset\n" + kInclude + "\n");
  fs::remove(at(proxy::kUnitFile));
  // Status 1 from zenity is the "Not Now" answer, which ends the flow before pkexec.
  tools_.set_exit("zenity", 1);
  auto result = proxy::ensure_port_forward(options(false));
  EXPECT_TRUE(tools_.ran("zenity"));
  EXPECT_FALSE(result);
}

// A refusal is reported with the same wording as a failed script, using zenity's own exit status,
// and leaves the tree as it was.
TEST_F(Redirect, NotNowFailsWithoutRunningTheScript) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  tools_.set_exit("zenity", 1);
  auto result = proxy::ensure_port_forward(options(false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "port-forward setup failed with status exit status: 1");
  EXPECT_FALSE(tools_.ran("pkexec"));
  EXPECT_FALSE(tools_.ran("nft"));
  EXPECT_EQ(conf(), kStockConf);
  EXPECT_FALSE(fs::exists(at(proxy::kRuleFile)));
}

TEST_F(Redirect, ContinueRunsTheScriptOnceThroughPkexec) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  auto o = options(false);
  auto result = proxy::ensure_port_forward(o);
  ASSERT_TRUE(result) << result.error();

  // Compares the full list in order. options() sets no executable_dir, and the list ends without a
  // --window-icon.
  EXPECT_THAT(tools_.args("zenity"),
              ElementsAre("--question", "--title=Kestrav", "--no-markup",
                          "--text=" + std::string(proxy::kPromptMessage), "--ok-label=Continue",
                          "--cancel-label=Not Now", "--icon-name=dialog-information"));
  auto script = proxy::script_command(o);
  // pkexec receives the script command unchanged as its own arguments, so the first of them,
  // /bin/sh, is the program it starts.
  EXPECT_EQ(tools_.args("pkexec"), script);
  EXPECT_EQ(script[0], "/bin/sh");
  EXPECT_TRUE(proxy::port_forward_in_place(root_));

  // The next start finds it in place: no second dialog.
  fs::remove(scratch_.path() + "/log/zenity.args");
  ASSERT_TRUE(proxy::ensure_port_forward(o));
  EXPECT_FALSE(tools_.ran("zenity"));
}

// The display matters only for asking permission, so root succeeds without one.
TEST_F(Redirect, RootNeedsNoPrompt) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  ASSERT_TRUE(proxy::ensure_port_forward(options(/*is_root=*/true, /*has_display=*/false)));
  EXPECT_FALSE(tools_.ran("zenity"));
  EXPECT_FALSE(tools_.ran("pkexec"));
  EXPECT_TRUE(proxy::port_forward_in_place(root_));
}

// With no way to ask, the setup stops before starting any tool and returns a fixed error.
TEST_F(Redirect, NoDisplayAndNotRootCannotBeGranted) {
  write_file(at(proxy::kNftablesConf), kStockConf);
  auto result = proxy::ensure_port_forward(options(false, /*has_display=*/false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), proxy::kNoDisplayError);
  EXPECT_FALSE(tools_.ran("zenity"));
  EXPECT_FALSE(tools_.ran("pkexec"));
}

// Covers three kinds of failure: a program that cannot be started gives the system's error text, a
// nonzero exit gives its status, and a killed program gives the signal's number and name.
TEST_F(Redirect, FailuresOfTheDialogAndTheScript) {
  struct Case {
    std::string name;
    std::function<void(FakeTools&, proxy::RedirectOptions&)> arrange;
    bool is_root;
    std::string error;
  };
  std::vector<Case> cases = {
      {"zenity missing", [](FakeTools&, auto& o) { o.tools.zenity = "/nonexistent/zenity"; }, false,
       "No such file or directory (os error 2)"},
      {"pkexec missing", [](FakeTools&, auto& o) { o.tools.pkexec = "/nonexistent/pkexec"; }, false,
       "No such file or directory (os error 2)"},
      {"password prompt dismissed",
       [](FakeTools& t, auto& o) {
         o.tools.pkexec = t.add("pkexec");
         t.set_exit("pkexec", 126);
       },
       false, "port-forward setup failed with status exit status: 126"},
      {"dialog killed", [](FakeTools& t, auto&) { t.add("zenity", "kill -9 $$"); }, false,
       "port-forward setup failed with status signal: 9 (SIGKILL)"},
      {"nft refuses the rules", [](FakeTools& t, auto&) { t.set_exit("nft", 1); }, true,
       "port-forward setup failed with status exit status: 1"},
      {"systemctl fails", [](FakeTools& t, auto&) { t.set_exit("systemctl", 1); }, true,
       "port-forward setup failed with status exit status: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    FakeTools tools(scratch.path());
    tools.add("nft");
    tools.add("systemctl");
    tools.add("zenity");
    tools.add_runner("pkexec");
    auto o = options(c.is_root);
    o.system_root = scratch.path() + "/root";
    fs::create_directories(o.system_root + "/run/systemd/system");  // systemd running
    o.tools.nft = tools.path("nft");
    o.tools.systemctl = tools.path("systemctl");
    o.tools.zenity = tools.path("zenity");
    o.tools.pkexec = tools.path("pkexec");
    // Must come after the tool paths are set, because some cases overwrite them.
    c.arrange(tools, o);
    auto result = proxy::ensure_port_forward(o);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(Redirect, RunningSystemdIsAskedToEnableTheUnit) {
  fs::create_directories(root_ + "/run/systemd/system");
  ASSERT_TRUE(proxy::ensure_port_forward(options(true)));
  EXPECT_EQ(tools_.calls("systemctl"), "daemon-reload\nenable kestrav-proxy.service\n");
  EXPECT_FALSE(fs::exists(at(proxy::kUnitWantsLink)));
}

// A shell that parsed this path again would strip the quotes and try to run $(dollars). Both icons
// exist, so the test also shows that prompt-icon.png is preferred to icon.png.
TEST_F(Redirect, IconPathWithQuotesAndBackslashesReachesTheDialogUnchanged) {
  std::string install = scratch_.path() + "/in \"quotes\" \\ and $(dollars)";
  fs::create_directories(install + "/bin");
  write_file(install + "/share/kestrav/prompt-icon.png", "png");
  write_file(install + "/share/kestrav/icon.png", "png");
  auto o = options(false);
  o.executable_dir = install + "/bin";
  // Answering "Not Now" ends the flow once the dialog's arguments are logged.
  tools_.set_exit("zenity", 1);
  (void)proxy::ensure_port_forward(o);
  auto args = tools_.args("zenity");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "--window-icon=" + install + "/share/kestrav/prompt-icon.png");
}

TEST(RedirectTexts, RuleFileReplacesOnlyItsOwnTable) {
  std::string text = proxy::rule_file_text();
  EXPECT_THAT(text, Not(HasSubstr("flush ruleset")));
  // Deleting a table that does not exist is an error in nft, so the empty declaration first
  // creates it if needed. Loading the file therefore works the first time and every later time,
  // and leaves other tables alone.
  EXPECT_THAT(text, HasSubstr("table ip kestrav_proxy {}\ndelete table ip kestrav_proxy\n"));
  EXPECT_THAT(text, HasSubstr("\t\t" + std::string(proxy::kRedirectRule) + "\n"));
  EXPECT_THAT(proxy::unit_file_text("/usr/sbin/nft"),
              HasSubstr("ExecStart=/usr/sbin/nft -f /etc/nftables.d/kestrav-proxy.nft\n"));
}

}  // namespace
