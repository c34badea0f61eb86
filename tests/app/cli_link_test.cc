// The `kestrav` command link and the PATH block: in a temporary home, for
// each shell's start-up file, across starts, around what the user already
// has; then real login shells find the real launcher through it, and the
// real application makes it at start.
#include "app/cli_link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "app_config.h"
#include "support/process.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string block(const std::string& bin) {
  return "\n# Added by the Kestrav installer\nexport PATH=\"" + bin + ":$PATH\"\n";
}

TEST(RcFile, ChosenByTheShellsFileName) {
  struct Case {
    std::optional<std::string> shell;
    const char* rc;
  } cases[] = {
      {"/bin/zsh", ".zshrc"},
      {"/bin/bash", ".bash_profile"},
      {"/usr/local/bin/bash", ".bash_profile"},
      {"bash", ".bash_profile"},
      {"/bin//zsh/", ".zshrc"},
      {"/usr/bin/fish", ".profile"},
      {"/opt/bin/zsh5", ".profile"},
      {"/bin/Bash", ".profile"},
      {"/bin/..", ".profile"},
      {"/", ".profile"},
      {"", ".profile"},
      {std::nullopt, ".zshrc"},
      {std::string("/bin/\xff/bash"), ".zshrc"},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_link::rc_file_name(c.shell), c.rc) << c.shell.value_or("(unset)");
  }
}

class CliLink : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(bundle_);
    write_file(bundle_ + "/kestrav", "application");
    write_file(source_, "#!/bin/sh\necho launcher\n");
    fs::permissions(source_, fs::perms(0755));
  }
  cli_link::Environment env(std::optional<std::string> shell = "/bin/bash") const {
    return {bundle_ + "/kestrav", home_, std::move(shell)};
  }
  std::string ensured() const { return "cli link: ensured " + link_; }
  std::optional<std::string> target() const {
    std::error_code ec;
    auto t = fs::read_symlink(link_, ec);
    if (ec) return std::nullopt;
    return t.string();
  }
  // What a later start must leave as it is: every entry's kind, contents,
  // inode and modification time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string what = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                         : e.is_directory() ? "<dir>"
                                            : read_file(e.path().string());
      out[e.path().string()] =
          fmt::format("{} {} {}.{}", what, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return out;
  }

  TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string bundle_ = dir_.path() + "/bundle";
  std::string source_ = bundle_ + "/kestrav-cli";
  std::string bin_ = home_ + "/.local/bin";
  std::string link_ = bin_ + "/kestrav";
};

TEST_F(CliLink, AFreshAccountGetsTheLinkAndTheBlockInItsShellsFile) {
  for (const auto& [shell, rc] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"/bin/bash", ".bash_profile"},
           {"/usr/bin/zsh", ".zshrc"},
           {std::nullopt, ".zshrc"},
           {"/usr/bin/fish", ".profile"}}) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    EXPECT_EQ(cli_link::ensure_link(env(shell)), ensured());
    EXPECT_EQ(target(), source_);
    EXPECT_EQ(read_file(home_ + "/" + rc), block(bin_)) << rc;
    EXPECT_EQ(fs::status(home_ + "/" + rc).permissions(), fs::perms(0644)) << rc;  // umask 022
    // Only the one file.
    for (const char* other : {".bash_profile", ".zshrc", ".profile"}) {
      if (other != rc) {
        EXPECT_FALSE(fs::exists(home_ + "/" + other)) << rc << " " << other;
      }
    }
  }
}

TEST_F(CliLink, ASecondStartChangesNothing) {
  ASSERT_EQ(cli_link::ensure_link(env()), ensured());
  const auto before = snapshot();
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CliLink, AFileOrDirectoryAtTheLinkIsLeftAloneAndSoIsTheStartUpFile) {
  for (bool directory : {false, true}) {
    fs::remove_all(home_);
    fs::create_directories(bin_);
    if (directory) {
      fs::create_directories(link_ + "/inside");
    } else {
      write_file(link_, "the user's own");
    }
    const auto before = snapshot();
    EXPECT_EQ(cli_link::ensure_link(env()),
              fmt::format("cli link: skipped ({} exists and is not a symlink)", link_));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(CliLink, ALinkToAnotherPlaceIsReplacedOneToTheSameIsKept) {
  fs::create_directories(bin_);
  fs::create_symlink("/Applications/Old.app/kestrav-cli", link_);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(target(), source_);

  // The same path written differently is the same path.
  fs::remove(link_);
  const std::string same = bundle_ + "//./kestrav-cli";
  fs::create_symlink(same, link_);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(target(), same);
}

TEST_F(CliLink, AStartUpFileThatMentionsTheDirectoryGetsNoBlock) {
  const std::string mine = "# my own: " + bin_ + "/ is on PATH\n";
  write_file(home_ + "/.bash_profile", mine);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(read_file(home_ + "/.bash_profile"), mine);
}

TEST_F(CliLink, TheBlockIsAppendedInPlaceKeepingTheFilesMode) {
  write_file(home_ + "/.bash_profile", "alias ll='ls -l'");  // no final line feed
  fs::permissions(home_ + "/.bash_profile", fs::perms(0600));
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(read_file(home_ + "/.bash_profile"), "alias ll='ls -l'" + block(bin_));
  EXPECT_EQ(fs::status(home_ + "/.bash_profile").permissions(), fs::perms(0600));
}

// A login bash reads only the first of ~/.bash_profile, ~/.bash_login and
// ~/.profile that exists: the block goes there, and no file is made ahead
// of the user's own.
TEST_F(CliLink, BashGetsTheBlockInTheFileItReads) {
  struct Case {
    std::vector<std::string> files;
    std::string rc;
  } cases[] = {
      {{".profile"}, ".profile"},
      {{".bash_login"}, ".bash_login"},
      {{".bash_login", ".profile"}, ".bash_login"},
      {{".bash_profile", ".bash_login", ".profile"}, ".bash_profile"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& f : c.files) write_file(home_ + "/" + f, "# " + f + "\n");
    EXPECT_EQ(cli_link::ensure_link(env("/bin/bash")), ensured());
    for (const char* f : {".bash_profile", ".bash_login", ".profile"}) {
      const bool had = std::find(c.files.begin(), c.files.end(), f) != c.files.end();
      EXPECT_EQ(fs::exists(home_ + "/" + f), had) << c.rc << " " << f;
      if (had) {
        EXPECT_EQ(read_file(home_ + "/" + f),
                  "# " + std::string(f) + "\n" + (f == c.rc ? block(bin_) : ""))
            << c.rc << " " << f;
      }
    }
  }
  // A ~/.bash_profile link to nothing is no file to bash: it reads
  // ~/.bash_login, which gets the block, and the link stays dangling.
  fs::remove_all(home_);
  fs::create_directories(home_);
  fs::create_symlink("dotfiles/bash_profile", home_ + "/.bash_profile");
  write_file(home_ + "/.bash_login", "# mine\n");
  EXPECT_EQ(cli_link::ensure_link(env("/bin/bash")), ensured());
  EXPECT_EQ(read_file(home_ + "/.bash_login"), "# mine\n" + block(bin_));
  EXPECT_FALSE(fs::exists(home_ + "/dotfiles"));
}

TEST_F(CliLink, AStartUpFileReachedThroughALinkIsRewrittenWhereItLies) {
  fs::create_directories(home_ + "/dotfiles");
  write_file(home_ + "/dotfiles/zshrc", "setopt autocd\n");
  fs::create_symlink("dotfiles/zshrc", home_ + "/.zshrc");
  EXPECT_EQ(cli_link::ensure_link(env("/bin/zsh")), ensured());
  EXPECT_EQ(fs::read_symlink(home_ + "/.zshrc"), "dotfiles/zshrc");
  EXPECT_EQ(read_file(home_ + "/dotfiles/zshrc"), "setopt autocd\n" + block(bin_));
}

// `ensure_link` in a child process, so that a call that blocks or eats
// memory fails the test instead of hanging it: the line it returned, or
// none when it did not return within `timeout` (or ran out of memory).
std::optional<std::optional<std::string>> ensure_link_in_child(const cli_link::Environment& env,
                                                               std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit memory{size_t{512} << 20, size_t{512} << 20};
    ::setrlimit(RLIMIT_AS, &memory);
    // Whatever happens, the child ends here and leaves the test alone.
    try {
      auto line = cli_link::ensure_link(env);
      std::string out = line ? "+" + *line : "-";
      [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.empty()) return std::nullopt;
  if (out == "-") return std::optional<std::string>();
  return std::optional<std::string>(out.substr(1));
}

// A FIFO would block the application before its proxy starts, a link to a
// device would be read without end: only a regular file of a bounded size
// is read, and nothing else is written.
TEST_F(CliLink, AStartUpFileThatIsNotASmallRegularFileIsLeftAloneAndSaysWhy) {
  const std::string rc = home_ + "/.bash_profile";
  struct Case {
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {[&] { fs::create_directories(rc); }, rc + " is not a regular file"},
      {[&] { ASSERT_EQ(::mkfifo(rc.c_str(), 0644), 0); }, rc + " is not a regular file"},
      {[&] { fs::create_symlink("/dev/zero", rc); }, rc + " is not a regular file"},
      {[&] { write_file(rc, std::string((1 << 20) + 1, '#')); },
       rc + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(rc.c_str(), &before), 0);
    auto line = ensure_link_in_child(env(), 5s);
    if (!line) {
      ADD_FAILURE() << c.reason << ": did not return, or ran out of memory";
      continue;
    }
    EXPECT_EQ(*line, "cli link: skipped (" + c.reason + ")");
    EXPECT_EQ(target(), source_) << c.reason;
    struct stat after {};
    ASSERT_EQ(::lstat(rc.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.reason;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.reason;
    EXPECT_EQ(after.st_size, before.st_size) << c.reason;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.reason;
  }
}

// A start-up file kept elsewhere and not made yet gets made there, as an
// absent one is made in the home directory.
TEST_F(CliLink, AStartUpFileLinkedToNothingYetIsCreatedWhereTheLinkPoints) {
  fs::create_directories(home_ + "/dotfiles");
  fs::create_symlink("dotfiles/zshrc", home_ + "/.zshrc");
  EXPECT_EQ(cli_link::ensure_link(env("/bin/zsh")), ensured());
  EXPECT_EQ(fs::read_symlink(home_ + "/.zshrc"), "dotfiles/zshrc");
  EXPECT_EQ(read_file(home_ + "/dotfiles/zshrc"), block(bin_));
  EXPECT_EQ(fs::status(home_ + "/dotfiles/zshrc").permissions(), fs::perms(0644));  // umask 022

  // Where the link leads nowhere that can hold a file, the log says so.
  fs::remove_all(home_);
  fs::create_directories(home_);
  fs::create_symlink(home_ + "/gone/zshrc", home_ + "/.zshrc");
  EXPECT_EQ(cli_link::ensure_link(env("/bin/zsh")),
            "cli link: skipped (cannot write " + home_ +
                "/gone/zshrc: No such file or directory (os error 2))");
  EXPECT_FALSE(fs::exists(home_ + "/gone"));
}

TEST_F(CliLink, AStartUpFileThatIsNotUtf8GetsTheBlockOnce) {
  const std::string latin1 = "# caf\xe9\n";
  write_file(home_ + "/.bash_profile", latin1);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(read_file(home_ + "/.bash_profile"), latin1 + block(bin_));
}

TEST_F(CliLink, AHomeWithShellCharactersIsTakenLiterally) {
  home_ = dir_.path() + "/we$(touch pwned)ird \"`x`\" \\ home";
  bin_ = home_ + "/.local/bin";
  link_ = bin_ + "/kestrav";
  fs::create_directories(home_);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());  // and it is recognised next time
  std::string rc = read_file(home_ + "/.bash_profile");
  EXPECT_EQ(std::count(rc.begin(), rc.end(), '#'), 1) << rc;

  const std::string out = dir_.path() + "/path";
  Child sh({"/bin/sh", "-c", ". \"$RC\"; printf %s \"$PATH\"", "sh"},
           {"RC=" + home_ + "/.bash_profile", "PATH=/usr/bin:/bin"}, out);
  ASSERT_TRUE(sh.wait());
  EXPECT_EQ(read_file(out), bin_ + ":/usr/bin:/bin");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/pwned"));
}

// A home directory whose name is not UTF-8: the PATH line names the
// directory by its own bytes, so that the shell finds it.
TEST_F(CliLink, AHomeThatIsNotUtf8IsWrittenAsItsOwnBytes) {
  home_ = dir_.path() + "/h\xe9me\xff";
  bin_ = home_ + "/.local/bin";
  link_ = bin_ + "/kestrav";
  fs::create_directories(home_);
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());
  EXPECT_EQ(cli_link::ensure_link(env()), ensured());  // and it is recognised next time
  EXPECT_EQ(read_file(home_ + "/.bash_profile"), block(bin_));

  const std::string out = dir_.path() + "/path";
  Child sh({"/bin/sh", "-c", ". \"$RC\"; printf %s \"$PATH\"; command -v kestrav >&2", "sh"},
           {"RC=" + home_ + "/.bash_profile", "PATH=/usr/bin:/bin"}, out, dir_.path() + "/found");
  ASSERT_TRUE(sh.wait());
  EXPECT_EQ(read_file(out), bin_ + ":/usr/bin:/bin");
  EXPECT_EQ(read_file(dir_.path() + "/found"), link_ + "\n");
}

TEST_F(CliLink, NothingHappensWithoutALauncherOrAHome) {
  fs::remove(source_);
  EXPECT_EQ(cli_link::ensure_link(env()), std::nullopt);
  EXPECT_TRUE(fs::is_empty(home_));
  write_file(source_, "launcher");

  auto no_home = env();
  no_home.home.reset();
  EXPECT_EQ(cli_link::ensure_link(no_home), "cli link: skipped (HOME is not set)");
  auto no_exe = env();
  no_exe.executable = tl::unexpected(std::string("No such file or directory (os error 2)"));
  EXPECT_EQ(cli_link::ensure_link(no_exe),
            "cli link: skipped (No such file or directory (os error 2))");
  auto bare = env();
  bare.executable = "kestrav";
  EXPECT_EQ(cli_link::ensure_link(bare), "cli link: skipped (current exe has no parent directory)");
  // A file where the bin directory should be.
  write_file(home_ + "/.local", "a file");
  EXPECT_EQ(cli_link::ensure_link(env()), "cli link: skipped (Not a directory (os error 20))");
  EXPECT_FALSE(fs::exists(home_ + "/.bash_profile"));
}

// A HOME that is set but empty is no home: nothing is linked into the
// working directory.
TEST_F(CliLink, AnEmptyHomeCountsAsUnset) {
  const char* was = std::getenv("HOME");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  auto from_env = cli_link::Environment::of_this_process(platform::Paths::from_environment());
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  EXPECT_EQ(from_env.home, std::nullopt);
  from_env.executable = bundle_ + "/kestrav";
  EXPECT_EQ(cli_link::ensure_link(from_env), "cli link: skipped (HOME is not set)");
  EXPECT_FALSE(fs::exists(".local"));
}

// Real login shells, each reading its own start-up file, find the real
// launcher through the link.
TEST_F(CliLink, ANewLoginShellFindsTheCommand) {
  struct Case {
    std::string shell;
    std::vector<std::string> argv;
  } cases[] = {
      {"/bin/bash", {"/bin/bash", "-lc"}},
      {"/usr/bin/zsh", {"/usr/bin/zsh", "-lic"}},  // .zshrc: interactive shells
      {"/bin/sh", {"/bin/sh", "-lc"}},
  };
  for (auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    cli_link::Environment real{std::string(KESTRAV_BIN_DIR) + "/kestrav", home_, c.shell};
    ASSERT_EQ(cli_link::ensure_link(real), ensured());
    c.argv.push_back("command -v kestrav && kestrav --version");
    const std::string out = dir_.path() + "/out";
    Child shell(c.argv, {"HOME=" + home_, "SHELL=" + c.shell, "PATH=/usr/bin:/bin", "TERM=dumb"},
                out, dir_.path() + "/err");
    auto status = shell.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << c.shell << ": " << read_file(dir_.path() + "/err");
    EXPECT_EQ(read_file(out), link_ + "\nkestrav " + std::string(app_config::kVersion) + "\n")
        << c.shell;
  }
}

// The application makes the link to the launcher beside it when it starts,
// and puts the block where a login bash reads it: that bash still runs the
// user's own lines and finds `kestrav`.
TEST_F(CliLink, TheApplicationLinksItsLauncherAtStart) {
  const std::string mine = "echo \"the user's lines ran\"\n";
  struct Case {
    std::map<std::string, std::string> files;
    std::string rc;
  } cases[] = {
      {{}, ".bash_profile"},
      {{{".bash_login", mine}}, ".bash_login"},
      {{{".bash_login", mine}, {".profile", "echo 'bash does not read this'\n"}}, ".bash_login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc + " of " + std::to_string(c.files.size()) + " files");
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& [name, text] : c.files) write_file(home_ + "/" + name, text);
    {
      Child app({std::string(KESTRAV_BIN_DIR) + "/kestrav"}, base_env(home_, {"SHELL=/bin/bash"}),
                dir_.path() + "/stdout", dir_.path() + "/stderr");
      ASSERT_TRUE(wait_for_port(4761, 30s)) << read_file(dir_.path() + "/stderr");
      app.signal(SIGTERM);
      auto status = app.wait(30s);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    EXPECT_EQ(target(), std::string(KESTRAV_BIN_DIR) + "/kestrav-cli");
    const std::string own = c.files.count(c.rc) ? c.files.at(c.rc) : "";
    EXPECT_EQ(read_file(home_ + "/" + c.rc), own + block(bin_));
    for (const char* f : {".bash_profile", ".bash_login", ".profile"}) {
      if (f == c.rc) continue;
      EXPECT_EQ(fs::exists(home_ + "/" + f), c.files.count(f) == 1) << f;
      if (c.files.count(f)) {
        EXPECT_EQ(read_file(home_ + "/" + f), c.files.at(f)) << f;
      }
    }

    const std::string out = dir_.path() + "/out";
    Child login(
        {"/usr/bin/env", "-i", "HOME=" + home_, "/bin/bash", "-l", "-c", "command -v kestrav"}, {},
        out, dir_.path() + "/err");
    auto status = login.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << read_file(dir_.path() + "/err");
    EXPECT_EQ(read_file(out), (own.empty() ? "" : "the user's lines ran\n") + link_ + "\n");
  }
}

#ifdef LOGGED_APP
// The application as the program runs it, with its INFO lines on standard
// error, beside the launcher.
std::string logged_app(const std::string& dir) {
  fs::create_directories(dir);
  fs::copy_file(LOGGED_APP, dir + "/kestrav");
  fs::create_symlink(std::string(KESTRAV_BIN_DIR) + "/kestrav-cli", dir + "/kestrav-cli");
  return dir + "/kestrav";
}

// HOME is outside text: the INFO line names the link in the log's printable
// form.
TEST_F(CliLink, TheApplicationLogsTheLinkInThePrintableForm) {
  home_ = dir_.path() + "/home\nwith \x1b[31m";
  link_ = home_ + "/.local/bin/kestrav";
  fs::create_directories(home_);
  const std::string err = dir_.path() + "/stderr";
  Child app({logged_app(dir_.path() + "/app")}, base_env(home_, {"SHELL=/bin/bash"}),
            dir_.path() + "/stdout", err);
  ASSERT_TRUE(
      eventually([&] { return read_file(err).find("cli link: ") != std::string::npos; }, 30s))
      << read_file(err);
  EXPECT_NE(read_file(err).find("[INFO] cli link: ensured " + dir_.path() +
                                "/home\\x0awith \\x1b[31m/.local/bin/kestrav\n"),
            std::string::npos)
      << read_file(err);
  EXPECT_EQ(target(), dir_.path() + "/app/kestrav-cli");
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}

// A start-up file that is not the user's (root's, in the user's home) is not
// rewritten by the application running as the user, which would make it
// theirs: it stays as it is, and the INFO line says why.
TEST_F(CliLink, TheApplicationLeavesAStartUpFileItCannotKeepTheOwnerOf) {
  if (read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) {
    GTEST_SKIP() << "needs real root to run the application as another user";
  }
  constexpr uid_t kUser = 65534;
  const std::string program = logged_app(dir_.path() + "/app");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home_.c_str(), kUser, kUser), 0);
  const std::string rc = home_ + "/.bash_profile";
  write_file(rc, "# root's\n");  // owned by root, readable by all
  struct stat before {};
  ASSERT_EQ(::stat(rc.c_str(), &before), 0);

  const std::string err = dir_.path() + "/stderr";
  Child app({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program},
            {"HOME=" + home_, "SHELL=/bin/bash", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
            dir_.path() + "/stdout", err);
  ASSERT_TRUE(
      eventually([&] { return read_file(err).find("cli link: ") != std::string::npos; }, 30s))
      << read_file(err);
  EXPECT_NE(read_file(err).find("[INFO] cli link: skipped (cannot write " + rc +
                                ": Operation not permitted (os error 1))\n"),
            std::string::npos)
      << read_file(err);
  struct stat after {};
  ASSERT_EQ(::stat(rc.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(read_file(rc), "# root's\n");
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".bash_profile."))
        << "left behind: " << e.path();
  }
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}
#endif

}  // namespace
}  // namespace kestrav_test
