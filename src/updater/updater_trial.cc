#include "updater/updater_trial.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "logging/log.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "updater/updater_check_mode.h"
#include "updater/updater_feed.h"
#include "updater/updater_keeper.h"
#include "updater/updater_programs.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModule = "kestrav-desktop.so";
constexpr std::string_view kLauncher = "kestrav-cli";
// Without a pipe to watch, how often the stop is looked at.
constexpr std::chrono::milliseconds kTick{20};

// An empty directory of the check's own, removed when the check ends.
class TemporaryHome {
 public:
  static tl::expected<TemporaryHome, std::string> make() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string path = (tmp / "kestrav-update-check-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
      return tl::unexpected(
          fmt::format("cannot write {}: {}", tmp.string(), platform::last_os_error()));
    }
    return TemporaryHome(std::move(path));
  }
  TemporaryHome(TemporaryHome&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  TemporaryHome& operator=(TemporaryHome&&) = delete;
  ~TemporaryHome() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryHome(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The environment of a program under trial: what the loader and the
// program's search for tools need from this process's (the sanitizers'
// settings of a checked build included), and a home, runtime directory and
// session bus of nobody's.
std::vector<std::string> trial_environment(const std::string& home) {
  std::vector<std::string> env{
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + home,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-session-bus",
      "KESTRAV_DISABLE_UPDATER=1",
      "KESTRAV_CLI_AUTO_LAUNCH=0",
      std::string(kUpdateCheckVariable) + "=1",
  };
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  if (const char* libs = std::getenv("LD_LIBRARY_PATH")) {
    env.push_back(std::string("LD_LIBRARY_PATH=") + libs);
  }
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// What a program under trial did.
struct Outcome {
  bool timed_out = false;
  bool stopped = false;
  // Why the keeper could not say how it ended, or not end all it started.
  std::optional<std::string> unended;
  int wait_status = 0;
  std::string out, err;  // the first bytes of each stream
};

// Reads what a pipe holds now, keeping up to `max` bytes in all; false at
// its end.
bool drain(const platform::Fd& fd, std::string& kept, size_t max) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      kept.append(buf, std::min(static_cast<size_t>(n), max - std::min(max, kept.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Runs `argv` under a keeper (updater_keeper.h) until it ends, the time is
// up or the stop comes; then it and everything it started are ended.
// Error: the start's, as the OS words it.
tl::expected<Outcome, std::string> run_bounded(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               const TrialSettings& settings,
                                               const UpdateStop* stop) {
  auto kept = KeptProgram::start(argv, env, settings.end_timeout);
  if (!kept) return tl::unexpected(kept.error());
  ::fcntl(kept->output().get(), F_SETFL, O_NONBLOCK);
  ::fcntl(kept->error().get(), F_SETFL, O_NONBLOCK);

  Outcome outcome;
  bool out_open = true, err_open = true;
  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  const auto deadline = Clock::now() + settings.timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    // Without a pipe to watch, the stop is looked at now and then.
    if (stop != nullptr && stop_fd < 0) left = std::min(left, kTick);
    pollfd fds[] = {{out_open ? kept->output().get() : -1, POLLIN, 0},
                    {err_open ? kept->error().get() : -1, POLLIN, 0},
                    {kept->ended_fd(), POLLIN, 0},
                    {stop_fd, POLLIN, 0}};
    if (::poll(fds, 4, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (out_open && fds[0].revents)
      out_open = drain(kept->output(), outcome.out, settings.max_output);
    if (err_open && fds[1].revents)
      err_open = drain(kept->error(), outcome.err, settings.max_output);
    if (fds[2].revents) break;
    if (stop != nullptr && stop->stopped()) {
      outcome.stopped = true;
      break;
    }
  }
  kept->end();
  auto status = kept->finish();
  if (!status && kept->not_started()) return tl::unexpected(status.error());
  if (status) {
    outcome.wait_status = *status;
  } else {
    outcome.unended = status.error();
  }
  if (out_open) drain(kept->output(), outcome.out, settings.max_output);
  if (err_open) drain(kept->error(), outcome.err, settings.max_output);
  return outcome;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// A stream's text without its trailing blanks and line ends (only its first
// line with `first_line_only`).
std::string_view trimmed(std::string_view text, bool first_line_only) {
  if (first_line_only) text = text.substr(0, text.find('\n'));
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// Why a program that could not be started did not start. A missing
// program loader reads as a missing file: it is named.
std::string start_failure(const std::string& path, const std::string& error) {
  if (error == platform::os_error_text(ENOENT)) {
    if (auto loader = elf_interpreter(path); loader && ::access(loader->c_str(), F_OK) != 0) {
      return fmt::format("cannot start it (its loader {} is missing): {}",
                         logging::printable(*loader), error);
    }
  }
  return "cannot start it: " + error;
}

// The version that `line` tells when it is `prefix`, a version and
// `suffix`; none otherwise.
std::optional<std::string_view> told_version(std::string_view line, std::string_view prefix,
                                             std::string_view suffix) {
  if (line.size() <= prefix.size() + suffix.size() || !line.starts_with(prefix) ||
      !line.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view theirs = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (!SemVer::parse(theirs)) return std::nullopt;
  return theirs;
}

// One program to try, and the line it must print: `prefix`, the offered
// version, `suffix`.
struct Program {
  std::string name;
  std::vector<std::string> args;
  std::string_view prefix;
  std::string suffix;
  // Its exit with kUpdateCheckModuleFailed is the desktop module's failure.
  bool loads_module = false;
};

// One program's trial: why it failed, or nothing.
tl::expected<void, std::string> try_program(const std::string& tree, const Program& program,
                                            const std::string& version,
                                            const std::vector<std::string>& env,
                                            const TrialSettings& settings, const UpdateStop* stop) {
  const std::string path = tree + "/" + program.name;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), program.args.begin(), program.args.end());
  auto refuse = [](std::string_view what, const std::string& why) {
    return tl::unexpected(fmt::format("update archive's `{}` {}: {}", what,
                                      what == kModule ? "does not load here" : "does not run here",
                                      why));
  };
  auto ran = run_bounded(argv, env, settings, stop);
  if (!ran) return refuse(program.name, start_failure(path, ran.error()));
  if (ran->stopped) return tl::unexpected(std::string(kUpdateStopped));
  if (ran->unended) return refuse(program.name, logging::printable(*ran->unended));
  if (ran->timed_out) {
    return refuse(program.name, "it did not end within " + duration_text(settings.timeout));
  }
  const std::string err = logging::printable(trimmed(ran->err, false));
  if (!platform::exited_successfully(ran->wait_status)) {
    const bool module_failed = program.loads_module && WIFEXITED(ran->wait_status) &&
                               WEXITSTATUS(ran->wait_status) == kUpdateCheckModuleFailed;
    std::string why = platform::describe_wait_status(ran->wait_status);
    if (!err.empty()) why = module_failed ? err : why + ": " + err;
    return refuse(module_failed ? kModule : std::string_view(program.name), why);
  }
  const std::string_view line = trimmed(ran->out, true);
  const std::string expected = fmt::format("{}{}{}", program.prefix, version, program.suffix);
  auto theirs = told_version(line, program.prefix, program.suffix);
  if (!theirs) {
    if (line.empty())
      return refuse(program.name, fmt::format("it printed nothing instead of `{}`", expected));
    return refuse(program.name, fmt::format("it printed `{}` instead of `{}`",
                                            logging::printable(line), expected));
  }
  // It runs, but is not the release the feed offered.
  auto offered = SemVer::parse(version);
  if (!offered || SemVer::parse(*theirs)->compare(*offered) != 0) {
    return tl::unexpected(fmt::format("update archive's `{}` says it is version {}, not {}",
                                      program.name, *theirs, version));
  }
  return {};
}

bool holds(const std::string& tree, std::string_view name) {
  struct stat st {};
  return ::lstat((tree + "/" + std::string(name)).c_str(), &st) == 0;
}

}  // namespace

tl::expected<void, std::string> try_release_programs(const std::string& tree,
                                                     const std::string& executable,
                                                     const std::string& version,
                                                     const TrialSettings& settings,
                                                     const UpdateStop* stop) {
  auto home = TemporaryHome::make();
  if (!home) return tl::unexpected(home.error());
  const std::vector<std::string> env = trial_environment(home->path());
  const bool module = holds(tree, kModule);
  const Program application{executable,
                            {},
                            kUpdateCheckPrefix,
                            fmt::format(", {}", module ? kModuleLoaded : kNoModule),
                            module};
  if (auto ran = try_program(tree, application, version, env, settings, stop); !ran) return ran;
  if (!holds(tree, kLauncher)) return {};
  return try_program(tree, {std::string(kLauncher), {"--version"}, "kestrav ", "", false}, version,
                     env, settings, stop);
}

}  // namespace app
