// Updates end to end. An installation made by `cmake --install` in a
// prefix of the test's own, its application replaced by a stand-in
// (update_app) that is configured on its command line, takes a signed
// newer release from an https feed with a test CA and restarts, in the same
// process, as the release's program in the same place; it refuses a release
// built for another machine, one whose programs do not start here (the real
// application's installation kept byte for byte and still running), and,
// run as an ordinary user, an installation that user cannot write, before
// any download. The real
// application installed the same way, its feed's host pointed at loopback
// and the test CA made the system's, refuses a release signed with another
// key than the compiled-in one, leaves an equal version alone, makes no
// request at all with KESTRAV_DISABLE_UPDATER=1, and refuses before any
// download to replace the build tree or an installation that holds a
// stranger's file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app_config.h"
#include "support/process.h"
#include "update_fixture.h"
#include "updater/updater_signature.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFeedPath = "/releases/kestrav/latest.json";

// What each update starts from: a directory of the test's own, a feed
// server with the test CA, a signing key and an installation of this build
// in a prefix there.
class UpdateEndToEnd : public testing::Test {
 protected:
  // The installation's application replaced by the stand-in updater.
  void use_update_app() {
    fs::copy_file(UPDATE_APP, install + "/kestrav", fs::copy_options::overwrite_existing);
  }

  TempDir dir;
  ReleaseServer server{dir.path(), "kestrav.dev"};
  SigningKey key = make_signing_key(dir.path() + "/key");
  const std::string prefix = dir.path() + "/prefix";
  const std::string install = install_kestrav(prefix);
};

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST_F(UpdateEndToEnd, AnInstallationIsReplacedByASignedNewerReleaseAndRestartedFromThere) {
  // The installed application's updater, configured for this test's feed.
  use_update_app();

  const std::string record = dir.path() + "/restarted";
  const std::string archive = release_archive("2.0.0", record);
  server.put(kFeedPath, feed_json("2.0.0", server.url("/kestrav-2.0.0.tar.gz"), key.sign(archive)));
  server.put("/kestrav-2.0.0.tar.gz", archive);

  Child app(
      {install + "/kestrav", server.url(kFeedPath), key.pubkey_base64(), server.ca_file(), "1.0.9"},
      base_env(dir.path()), dir.path() + "/stdout", dir.path() + "/stderr");
  // The release's program records its process id, version, path and
  // arguments.
  ASSERT_TRUE(exited_with(app.wait(30s), 0)) << read_file(dir.path() + "/stderr");
  EXPECT_EQ(read_file(record), fmt::format("{} 2.0.0 {}/kestrav \n", app.pid(), install));
  EXPECT_EQ(tree_of(install), (std::map<std::string, std::string>{
                                  {"kestrav", release_program("2.0.0", record)},
                                  {"kestrav-cli", release_program("2.0.0", record)},
                                  {"kestrav-desktop.so", release_module()},
                                  {"VERSION", "2.0.0\n"},
                                  {"kestrav-installation",
                                   "Kestrav installation\nVERSION\nkestrav\nkestrav-cli\n"
                                   "kestrav-desktop.so\n"}}));
  // The command in <prefix>/bin is the new launcher.
  const std::string out = dir.path() + "/version";
  Child command({prefix + "/bin/kestrav"}, base_env(dir.path()), out);
  ASSERT_TRUE(exited_with(command.wait(), 0));
  EXPECT_EQ(read_file(out), "kestrav 2.0.0\n");
  // The old installation is gone, and nothing else was left beside it.
  EXPECT_EQ(tree_of(prefix + "/lib").size(), 6u);
}

// A signed release whose programs are built for another machine (the feed,
// which is not signed, may offer it as this platform's) would be swapped
// in, and the installation would no longer start. It is refused, and the
// installation stays as it was and still runs.
TEST_F(UpdateEndToEnd, AReleaseForAnotherMachineIsRefused) {
  use_update_app();
  const auto installed = tree_of(prefix);
  const std::string record = dir.path() + "/restarted";
  auto attempt = [&](const std::string& version) {
    return Child({install + "/kestrav", server.url(kFeedPath), key.pubkey_base64(),
                  server.ca_file(), version},
                 base_env(dir.path()), dir.path() + "/stdout", dir.path() + "/stderr");
  };

  for (const char* name : {"kestrav", "kestrav-cli", "kestrav-desktop.so"}) {
    auto entries = release_entries("2.0.0", record);
    for (TarEntry& e : entries) {
      if (e.name == name) e.data = elf_file("", true);
    }
    const std::string archive = make_tar(entries);
    server.put(kFeedPath, feed_json("2.0.0", server.url("/r.tar.gz"), key.sign(archive)));
    server.put("/r.tar.gz", archive);
    Child app = attempt("1.0.9");
    ASSERT_TRUE(exited_with(app.wait(30s), 1)) << read_file(dir.path() + "/stderr");
    EXPECT_EQ(read_file(dir.path() + "/stderr"),
              fmt::format("updater failed: update archive's `{}` is not a program for this "
                          "machine\n",
                          name));
    EXPECT_EQ(tree_of(prefix), installed) << name;
    EXPECT_FALSE(fs::exists(record)) << name;
  }
  // The installation still starts.
  Child again = attempt("2.0.0");
  EXPECT_TRUE(exited_with(again.wait(30s), 0)) << read_file(dir.path() + "/stderr");
}

// The paths that differ between two trees (tree_of), by name only: the
// application's programs are too big to print.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> paths;
  for (const auto& [path, contents] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != contents) paths.push_back(path);
  }
  for (const auto& [path, contents] : after) {
    if (!before.contains(path)) paths.push_back(path);
  }
  return paths;
}

// A signed release for this machine that still does not start here, as a
// release built on a newer distribution would not, is refused before the
// swap with the loader's reason: the real updater (update_app, updating the
// installation of the real application as if it ran from there) tries the
// release's programs first. The installation stays byte for byte and the
// installed application still runs. A release of the build's own programs
// passes the same trial, and the updater restarts into it.
TEST_F(UpdateEndToEnd, AReleaseThatDoesNotStartHereIsRefused) {
  TempDir home;
  const auto installed = tree_of(prefix);
  const std::string version(app_config::kVersion);
  std::vector<TarEntry> built;
  for (const char* name : {"kestrav", "kestrav-cli", "kestrav-desktop.so"}) {
    if (fs::exists(install + "/" + name)) {
      built.push_back({name, TarEntry::File, read_file(install + "/" + name), "", 0755});
    }
  }
  built.push_back({"VERSION", TarEntry::File, version + "\n"});
  ASSERT_EQ(built[0].name, "kestrav");

  auto attempt = [&](const std::vector<TarEntry>& entries) {
    const std::string archive = make_tar(entries);
    server.put(kFeedPath, feed_json(version, server.url("/r.tar.gz"), key.sign(archive)));
    server.put("/r.tar.gz", archive);
    return std::make_unique<Child>(
        std::vector<std::string>{UPDATE_APP, server.url(kFeedPath), key.pubkey_base64(),
                                 server.ca_file(), "0.0.1", install + "/kestrav"},
        base_env(home.path()), dir.path() + "/stdout", dir.path() + "/stderr");
  };
  // The running application answers on the local API; it stops cleanly.
  auto runs = [&](Child& app) {
    if (!wait_for_port(4761, 30s)) return false;
    app.signal(SIGTERM);
    return exited_with(app.wait(30s), 0);
  };
  struct Case {
    const char* what;
    std::string name;
    std::string contents;
    std::string error;  // the beginning of the refusal
    std::string holds;  // and a part of the rest
  } cases[] = {
      {"a kestrav needing a newer C library", "kestrav", unrunnable(Unrunnable::NeedsNewerLibc),
       "updater failed: update archive's `kestrav` does not run here: exit status: 1: ",
       "version `GLIBC_2.99' not found"},
      {"a kestrav for a loader that is not here", "kestrav", unrunnable(Unrunnable::ForeignLoader),
       "updater failed: update archive's `kestrav` does not run here: cannot start it (its loader "
       "/lib/ld-musl-x86_64.so.1 is missing): No such file or directory (os error 2)\n",
       ""},
      {"a kestrav needing a library that is not here", "kestrav",
       unrunnable(Unrunnable::NeedsAbsentLib),
       "updater failed: update archive's `kestrav` does not run here: exit status: 127: ",
       "libupdate_absent_library.so: cannot open shared object file"},
      {"a program as the desktop module", "kestrav-desktop.so",
       unrunnable(Unrunnable::PieExecutable),
       "updater failed: update archive's `kestrav-desktop.so` does not load here: ",
       "kestrav-desktop.so: cannot dynamically load position-independent executable\n"},
  };
  for (const auto& c : cases) {
    auto entries = built;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TarEntry& e) { return e.name == c.name; });
    ASSERT_NE(it, entries.end()) << c.what;
    it->data = c.contents;
    auto app = attempt(entries);
    ASSERT_TRUE(exited_with(app->wait(60s), 1))
        << c.what << ": " << read_file(dir.path() + "/stderr");
    const std::string said = read_file(dir.path() + "/stderr");
    EXPECT_TRUE(said.starts_with(c.error)) << c.what << ": " << said;
    EXPECT_NE(said.find(c.holds), std::string::npos) << c.what << ": " << said;
    ASSERT_EQ(changed(installed, tree_of(prefix)), std::vector<std::string>{}) << c.what;
    // The installed application starts as before.
    Child again({install + "/kestrav"}, base_env(home.path()), home.path() + "/stdout",
                home.path() + "/stderr");
    EXPECT_TRUE(runs(again)) << c.what << ": " << read_file(home.path() + "/stderr");
  }

  // The build's own programs start here: installed, and restarted into.
  auto app = attempt(built);
  EXPECT_TRUE(runs(*app)) << read_file(dir.path() + "/stderr");
  EXPECT_EQ(read_file(install + "/VERSION"), version + "\n");
  EXPECT_EQ(tree_of(prefix + "/lib").size(), 6u);
}

// The application, quit while it tries a release's programs (a stop
// signal ends it as its Quit does), ends the trial and everything the
// program started, a child in a session of its own among them, removes the
// trial's temporary home and the staged tree, and exits as it would
// otherwise; the installation stays as it was. Killed outright, it leaves
// nothing running either (the staged tree then waits for the next attempt's
// sweep).
TEST_F(UpdateEndToEnd, AnApplicationThatEndsDuringATrialLeavesNothingRunning) {
  TempDir home;
  const auto installed = tree_of(prefix);
  const std::string record = dir.path() + "/ran";
  auto entries = release_entries("99.0.0", record);
  ASSERT_EQ(entries[0].name, "kestrav");
  entries[0].data = release_program("99.0.0", record, "report setsid hang");
  const std::string archive = make_tar(entries);
  server.put(kFeedPath, feed_json("99.0.0", server.url("/r.tar.gz"), key.sign(archive)));
  server.put("/r.tar.gz", archive);
  std::vector<std::string> env;
  for (const std::string& e : base_env(home.path())) {
    if (e != "KESTRAV_DISABLE_UPDATER=1") env.push_back(e);
  }

  struct Case {
    const char* what;
    int signal;
    bool tidies;  // exits 0, the trial's files removed
  } cases[] = {{"quit", SIGTERM, true}, {"killed", SIGKILL, false}};
  for (const auto& c : cases) {
    fs::remove(record);
    Child app({UPDATING_APP, server.url(kFeedPath), key.pubkey_base64(), server.ca_file(),
               KESTRAV_VERSION, install + "/kestrav"},
              env, dir.path() + "/stdout", dir.path() + "/stderr");
    // The release's program has left its child behind and hangs.
    ASSERT_TRUE(eventually([&] { return recorded_pids(record).size() == 3; }, 60s))
        << c.what << ": " << read_file(dir.path() + "/stderr");
    const std::string trial_home = recorded_home(record);
    ASSERT_TRUE(fs::exists(trial_home)) << c.what;
    ASSERT_EQ(staged_beside(install).size(), 1u) << c.what;

    const auto ending = std::chrono::steady_clock::now();
    app.signal(c.signal);
    const auto status = app.wait(30s);
    if (c.tidies) {
      EXPECT_TRUE(exited_with(status, 0)) << c.what << ": " << read_file(dir.path() + "/stderr");
      EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s) << c.what;
      EXPECT_FALSE(fs::exists(trial_home)) << c.what;
      EXPECT_EQ(staged_beside(install), std::vector<std::string>{}) << c.what;
      EXPECT_EQ(changed(installed, tree_of(prefix)), std::vector<std::string>{}) << c.what;
    }
    for (pid_t pid : recorded_pids(record)) {
      EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 10s))
          << c.what << ": process " << pid << " outlived the application";
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// An ordinary user's update writes the directory that holds the
// installation (the new tree is made there) and each directory in it (the
// old tree is removed). One it cannot write, a directory made read-only
// included, is refused before anything is downloaded, with its path, and
// stays as it is; nothing is left beside it.
TEST_F(UpdateEndToEnd, AnInstallationTheUserCannotWriteIsRefusedBeforeTheDownload) {
  if (read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) {
    GTEST_SKIP() << "needs real root to run the update as another user";
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  use_update_app();
  const std::string out = dir.path() + "/out";  // the user's
  fs::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
  const std::string record = out + "/restarted";
  const std::string archive = release_archive("2.0.0", record);
  server.put(kFeedPath, feed_json("2.0.0", server.url("/r.tar.gz"), key.sign(archive)));
  server.put("/r.tar.gz", archive);

  auto own = [&](const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    for (auto& e : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
  };
  const std::string marker = read_file(install + "/kestrav-installation");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  } cases[] = {
      {"installed by root", [] {}, "cannot write " + prefix + "/lib"},
      {"made read-only",
       [&] {
         own(prefix, kNobody);
         ASSERT_EQ(::chmod(install.c_str(), 0555), 0);
       },
       "cannot write " + install},
      {"holding root's directory",
       [&] {
         ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
         fs::create_directories(install + "/share");
         write_file(install + "/share/notes", "root's");
         write_file(install + "/kestrav-installation", marker + "share\nshare/notes\n");
       },
       "cannot write " + install + "/share"},
  };
  const std::vector<std::string> setpriv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
  auto attempt_as_user = [&] {
    std::vector<std::string> argv = setpriv;
    for (const std::string& a : {install + "/kestrav", server.url(kFeedPath), key.pubkey_base64(),
                                 server.ca_file(), std::string("1.0.9")}) {
      argv.push_back(a);
    }
    return Child(argv, base_env(dir.path()), out + "/stdout", out + "/stderr");
  };
  for (const auto& c : cases) {
    c.prepare();
    const auto before = tree_of(prefix);
    const size_t requests = server.requested().size();
    Child app = attempt_as_user();
    ASSERT_TRUE(exited_with(app.wait(30s), 1)) << c.what << ": " << read_file(out + "/stderr");
    EXPECT_EQ(read_file(out + "/stderr"),
              "updater failed: " + c.error + ": Permission denied (os error 13)\n")
        << c.what;
    EXPECT_EQ(server.requested().size(), requests + 1) << c.what;  // the feed alone
    EXPECT_EQ(tree_of(prefix), before) << c.what;
  }

  // Once the user may write all of it, the update goes through.
  fs::remove_all(install + "/share");
  write_file(install + "/kestrav-installation", marker);
  own(prefix, kNobody);
  Child app = attempt_as_user();
  ASSERT_TRUE(exited_with(app.wait(30s), 0)) << read_file(out + "/stderr");
  EXPECT_EQ(read_file(record), fmt::format("{} 2.0.0 {}/kestrav \n", app.pid(), install));
  EXPECT_EQ(read_file(install + "/VERSION"), "2.0.0\n");
  EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
  EXPECT_EQ(tree_of(prefix + "/lib").size(), 6u);
}

// The new tree is on disk before it takes the old one's place, so that a
// crash right after the swap cannot leave an installation of empty files:
// strace sees each of its files and its directory flushed (fsync) before
// the one rename that exchanges the directories.
TEST_F(UpdateEndToEnd, TheNewTreeIsFlushedToDiskBeforeTheSwap) {
  use_update_app();
  const std::string archive = release_archive("2.0.0", dir.path() + "/restarted");
  server.put(kFeedPath, feed_json("2.0.0", server.url("/r.tar.gz"), key.sign(archive)));
  server.put("/r.tar.gz", archive);

  const std::string trace = dir.path() + "/trace";
  Child app(
      {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,fsync,renameat2",
       install + "/kestrav", server.url(kFeedPath), key.pubkey_base64(), server.ca_file(), "1.0.9"},
      base_env(dir.path()), dir.path() + "/stdout", dir.path() + "/stderr");
  ASSERT_TRUE(exited_with(app.wait(60s), 0)) << read_file(dir.path() + "/stderr");

  // "<pid> openat(AT_FDCWD, \"<path>\", ...) = <fd>", "<pid> fsync(<fd>) = 0",
  // "<pid> renameat2(AT_FDCWD, \"<from>\", AT_FDCWD, \"<to>\", RENAME_EXCHANGE) = 0".
  auto quoted = [](const std::string& line) {
    size_t start = line.find('"') + 1;
    return line.substr(start, line.find('"', start) - start);
  };
  auto result = [](const std::string& line) { return line.substr(line.rfind("= ") + 2); };
  std::map<std::string, std::string> open_files;  // "<pid> <fd>" -> path
  std::set<std::string> synced;
  std::string staging;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::string pid = line.substr(0, line.find(' '));
    if (line.find(" openat(") != std::string::npos &&
        result(line).find_first_not_of("0123456789") != 0) {
      open_files[pid + " " + result(line).substr(0, result(line).find(' '))] = quoted(line);
    } else if (line.find(" fsync(") != std::string::npos && result(line) == "0") {
      size_t fd = line.find("fsync(") + 6;
      synced.insert(open_files[pid + " " + line.substr(fd, line.find(')', fd) - fd)]);
    } else if (line.find("RENAME_EXCHANGE") != std::string::npos && result(line) == "0") {
      staging = quoted(line);
      break;
    }
  }
  ASSERT_FALSE(staging.empty()) << read_file(trace);
  EXPECT_TRUE(synced.contains(staging) || synced.contains(staging + "/.")) << staging;
  for (const auto& [name, contents] : tree_of(install)) {
    EXPECT_TRUE(synced.contains(staging + "/" + name))
        << name << " was not flushed before the swap";
  }
  EXPECT_EQ(read_file(install + "/VERSION"), "2.0.0\n");
}

// The processes running the program at `path`.
std::vector<pid_t> processes_of(const std::string& path) {
  std::vector<pid_t> pids;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && fs::read_symlink(e.path() / "exe", ec) == path) pids.push_back(pid);
  }
  return pids;
}

// Installed for the user, as the README says: `kestrav` in ~/.local/bin is
// the installed launcher, which starts the installed application beside
// it; that application's command link finds the link in place and keeps it.
TEST(InstalledForTheUser, TheCommandStartsTheInstalledApplicationWhichKeepsTheLink) {
  TempDir home;
  const std::string install = install_kestrav(home.path() + "/.local");
  const std::string link = home.path() + "/.local/bin/kestrav";
  EXPECT_EQ(fs::read_symlink(link), install + "/kestrav-cli");
  struct stat before {};
  ASSERT_EQ(::lstat(link.c_str(), &before), 0);

  // The application the launcher starts is detached: it is ended here
  // however the test goes.
  struct EndApplications {
    std::string program;
    ~EndApplications() {
      for (pid_t pid : processes_of(program)) ::kill(pid, SIGKILL);
    }
  } end_applications{install + "/kestrav"};
  Child cli({link, "web", "--port", "39999", "true"}, base_env(home.path(), {"SHELL=/bin/bash"}),
            home.path() + "/stdout", home.path() + "/stderr");
  ASSERT_TRUE(exited_with(cli.wait(30s), 0)) << read_file(home.path() + "/stderr");
  auto apps = processes_of(install + "/kestrav");
  ASSERT_EQ(apps.size(), 1u) << read_file(home.path() + "/stderr");
  ASSERT_TRUE(eventually([&] { return fs::exists(home.path() + "/.bash_profile"); }, 10s));
  struct stat after {};
  ASSERT_EQ(::lstat(link.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::read_symlink(link), install + "/kestrav-cli");

  // A new login shell knows the command.
  const std::string out = home.path() + "/version";
  Child shell({"/bin/bash", "-lc", "kestrav --version"},
              {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "TERM=dumb"}, out);
  ASSERT_TRUE(exited_with(shell.wait(30s), 0));
  EXPECT_EQ(read_file(out), "kestrav " + std::string(app_config::kVersion) + "\n");

  ::kill(apps[0], SIGTERM);
  EXPECT_TRUE(eventually([&] { return processes_of(install + "/kestrav").empty(); }, 30s));
}

// The real application with its compiled-in feed and key: the feed's host
// resolves to loopback, where the test's server listens on 443, and the
// system's certificate store holds the test CA. Both changes live in this
// test's own view of /etc.
class RealApplicationUpdates : public testing::Test {
 protected:
  void SetUp() override {
    std::string_view url = app_config::kUpdateFeedUrl;
    host_ = url.substr(8, url.find('/', 8) - 8);
    ASSERT_EQ(std::string(url.substr(8 + host_.size())), kFeedPath);
    server_ = std::make_unique<ReleaseServer>(dir_.path(), host_, 443);
    write_file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + host_ + "\n");
    write_file("/etc/ssl/certs/ca-certificates.crt", read_file(server_->ca_file()));
    if (read_file("/etc/hosts").find(host_) == std::string::npos) {
      GTEST_SKIP() << "this test's /etc cannot be changed";
    }
    // The application runs from an installation of the test's own.
    install_ = install_kestrav(dir_.path() + "/prefix");
    installed_ = tree_of(install_);
  }
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(exited_with(app_->wait(30s), 0)) << "application did not stop cleanly";
  }

  // Starts the application without the tests' usual updater switch.
  void start(const std::vector<std::string>& extra = {}) { start_from(install_, extra); }
  void start_from(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (const std::string& e : base_env(home_.path())) {
      if (e != "KESTRAV_DISABLE_UPDATER=1") env.push_back(e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    app_ = std::make_unique<Child>(std::vector<std::string>{dir + "/kestrav"}, env,
                                   home_.path() + "/stdout", home_.path() + "/stderr");
    ASSERT_TRUE(wait_for_port(4761, 30s)) << read_file(home_.path() + "/stderr");
  }
  std::string log() const { return read_file(home_.path() + "/Library/Logs/Kestrav/kestrav.log"); }

  TempDir dir_, home_;
  std::string host_;
  std::string install_;
  std::map<std::string, std::string> installed_;
  std::unique_ptr<ReleaseServer> server_;
  std::unique_ptr<Child> app_;
};

TEST_F(RealApplicationUpdates, AReleaseSignedWithAnotherKeyIsRefused) {
  SigningKey key = make_signing_key(dir_.path() + "/key");
  const std::string archive = release_archive("99.0.0", dir_.path() + "/ran");
  server_->put(kFeedPath, feed_json("99.0.0", "https://" + host_ + "/r.tar.gz", key.sign(archive)));
  server_->put("/r.tar.gz", archive);
  start();
  ASSERT_TRUE(eventually([&] { return log().find("updater failed") != std::string::npos; }, 30s))
      << log();
  auto compiled = app::MinisignKey::from_base64_file(app_config::kUpdaterPubkey);
  auto test_key = app::MinisignKey::from_file_text(key.public_file);
  EXPECT_NE(log().find(fmt::format("[WARN] updater failed: signature made with key {}, not with "
                                   "the updater's key {}\n",
                                   app::key_id_text(test_key->key_id),
                                   app::key_id_text(compiled->key_id))),
            std::string::npos)
      << log();
  EXPECT_EQ(server_->requested(), (std::vector<std::string>{kFeedPath, "/r.tar.gz"}));
  EXPECT_EQ(tree_of(install_), installed_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/ran"));
  EXPECT_TRUE(app_->running());
}

// `make dev` runs the application from the build tree, which an update
// must never swap out; nor a directory that holds a stranger's file.
TEST_F(RealApplicationUpdates, TheBuildTreeOrAStrangersDirectoryIsRefusedBeforeAnyDownload) {
  const std::string build_bin = KESTRAV_BIN_DIR;
  write_file(install_ + "/stranger-tool", "#!/bin/sh\n");
  installed_ = tree_of(install_);
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {build_bin, build_bin + " is not a Kestrav installation made by cmake --install"},
      {install_, install_ + " holds stranger-tool, which is not Kestrav's"},
  };
  server_->put(kFeedPath, feed_json("99.0.0", "https://" + host_ + "/r.tar.gz", "x"));
  for (const auto& c : cases) {
    fs::remove_all(home_.path() + "/Library");
    start_from(c.dir);
    ASSERT_TRUE(eventually([&] { return log().find("updater failed") != std::string::npos; }, 30s))
        << log();
    EXPECT_NE(log().find("[WARN] updater failed: " + c.error + "\n"), std::string::npos) << log();
    TearDown();
    app_.reset();
  }
  EXPECT_EQ(server_->requested(), std::vector<std::string>(2, kFeedPath));
  EXPECT_EQ(tree_of(install_), installed_);
  EXPECT_TRUE(fs::exists(build_bin + "/kestrav"));
}

TEST_F(RealApplicationUpdates, TheRunningVersionIsLeftAlone) {
  server_->put(kFeedPath, feed_json(std::string(app_config::kVersion), "https://x/r.tar.gz", "x"));
  start();
  ASSERT_TRUE(eventually([&] { return !server_->requested().empty(); }, 30s));
  // An attempt that went on would download at once or log its failure.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->requested(), std::vector<std::string>{kFeedPath});
  EXPECT_EQ(log().find("updater failed"), std::string::npos) << log();
}

TEST_F(RealApplicationUpdates, TheSwitchMeansNoRequestAtAll) {
  server_->put(kFeedPath, feed_json("99.0.0", "https://x/r.tar.gz", "x"));
  start({"KESTRAV_DISABLE_UPDATER=1"});
  // The loop would have started before the local API.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(log().find("updater"), std::string::npos) << log();
}

}  // namespace
}  // namespace kestrav_test
