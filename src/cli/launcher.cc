/*
 * Turns a command line into a supervised command: launcher_main parses, run does the work, and the
 * child's wait status becomes the exit code. The API must answer first, since claiming a route
 * goes through it. Signal handling is installed next, before the route or the command exists, and
 * orphan adoption precedes the spawn. With an explicit port the route is claimed before the
 * command starts; otherwise the command starts first and its port is detected. Errors travel up as
 * text for launcher_main to print, except a failed late registration, which run prints itself.
 */
#include "cli/launcher.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "cli/port_detect.h"
#include "cli/process.h"
#include "cli/route_claim.h"
#include "platform/os_error.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried and a short one goes on with the rest; any other failure
    // drops the remaining text without a report.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_out(const LauncherEnv& env, std::string_view text) {
  if (env.out) return env.out(text);
  write_fd(STDOUT_FILENO, text);
}

void write_err(const LauncherEnv& env, std::string_view text) {
  if (env.err) return env.err(text);
  write_fd(STDERR_FILENO, text);
}

std::string registered_line(std::string_view name, uint16_t port) {
  return fmt::format("kestrav registered http://{}.localhost -> 127.0.0.1:{}\n", name, port);
}

// Registers the route and says so; tells the user when that took the name
// from a server that still runs.
tl::expected<void, std::string> register_as(RouteClaim& route, uint16_t port,
                                            const LauncherEnv& env) {
  auto displaced = route.claim(port);
  if (!displaced) return tl::unexpected(displaced.error());
  write_out(env, registered_line(route.name(), port));
  if (*displaced) write_err(env, displaced_notice(route.name(), (*displaced)->port));
  return {};
}

enum class Probe { kRunning, kNotRunning };

// Any answer, even an error status, means something serves the port.
Probe probe(const ApiClient& api, std::string* connection_error) {
  auto answer = api.request("GET", "/routes", std::nullopt);
  // Only errors that is_connection_error recognises count as not running; any other failure keeps
  // ensure_app_running from starting the application.
  if (answer || !is_connection_error(answer.error())) return Probe::kRunning;
  if (connection_error) *connection_error = answer.error();
  return Probe::kNotRunning;
}

}  // namespace

bool should_auto_launch_app() {
  const char* v = std::getenv("KESTRAV_CLI_AUTO_LAUNCH");
  if (!v) return true;
  std::string_view value(v);
  // The match is exact: "FALSE", "off" or an empty value leaves automatic start on.
  return value != "0" && value != "false" && value != "no";
}

std::string app_executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so the length comes from n. For /opt/k/bin/cli the result is
  // /opt/k/bin/kestrav; when the link cannot be read, self is empty and the result is ./kestrav,
  // relative to the working directory.
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  auto slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  return dir + "/kestrav";
}

tl::expected<void, std::string> launch_menubar_app() {
  std::string path = app_executable();
  auto started = launch_detached(path);
  if (!started) return tl::unexpected(fmt::format("could not run {}: {}", path, started.error()));
  return {};
}

bool is_connection_error(std::string_view error) {
  for (std::string_view needle : {"Connection refused", "connection refused", "No route to host",
                                  "timed out", "operation timed out"}) {
    if (error.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string readiness_failure_text(const ApiEndpoint& endpoint, std::string_view last_error) {
  return fmt::format(
      "kestrav could not reach the menubar app at {}:{}.\n"
      "Tried to start Kestrav automatically, but it did not become ready.\n"
      "Start it manually with `make dev` during development, or open the installed Kestrav "
      "app.\n"
      "Last error: {}\n",
      endpoint.host, endpoint.port, last_error);
}

tl::expected<void, std::string> ensure_app_running(const ApiClient& api, LauncherEnv& env) {
  if (probe(api, nullptr) == Probe::kRunning) return {};
  if (!env.auto_launch()) return tl::unexpected(std::string(kNotRunningText));

  write_err(env, kStartingText);
  if (auto launched = env.launch_app(); !launched) {
    return tl::unexpected(readiness_failure_text(api.endpoint(), launched.error()));
  }
  auto deadline = Clock::now() + env.timings.launch_window;
  std::string last_error;
  for (;;) {
    // The check comes before the probe, so the window limits when the last probe may start, not
    // when it ends.
    if (Clock::now() >= deadline) {
      return tl::unexpected(readiness_failure_text(api.endpoint(), last_error));
    }
    if (probe(api, &last_error) == Probe::kRunning) return {};
    std::this_thread::sleep_for(env.timings.probe_interval);
  }
}

tl::expected<int, std::string> run(const RunRequest& request, LauncherEnv& env) {
  ApiClient api(env.endpoint, env.timings);
  if (auto ready = ensure_app_running(api, env); !ready) return tl::unexpected(ready.error());

  // From here on a signal must not leave a route or the command behind, so
  // the signals are counted (and acted on) instead of ending the launcher.
  SystemSignals system_signals;
  auto signals = install_interrupts(env.signals ? *env.signals : system_signals);
  if (!signals) return tl::unexpected(signals.error());
  auto interrupted = [&] { return (*signals)->load() > 0; };

  RouteClaim route(api, request.name, env.timings.accept_probe_timeout);
  uint16_t hint = 0;
  // An explicit port needs no detection, so the route is registered before the command runs, and a
  // failure here ends the launcher without starting it.
  if (request.port) {
    auto registered = register_as(route, *request.port, env);
    if (!registered) return tl::unexpected(registered.error());
  } else {
    hint = detect_port_hint(request.program, request.args);
  }

  // Must precede the spawn: a process orphaned before this call would go to another reaper, and
  // wait_for_child could not find it.
  adopt_orphans();
  auto child = spawn_command(request.program, request.args);
  if (!child) {
    return tl::unexpected(
        fmt::format("kestrav could not start \"{}\": {}", request.program, child.error()));
  }

  if (!request.port) {
    // Detection gives none when the window passes, the child exits or a signal arrives. The hint
    // then stands in, unless interrupted: plain "vite" with PORT unset is registered at 5173.
    auto port = detect_port_from_child(*child, hint, env.timings, env.tools.capture, interrupted)
                    .value_or(hint);
    // After a signal no route is registered any more; wait_for_child sees the count on its first
    // check and starts the clean-up.
    if (!interrupted()) {
      if (auto registered = register_as(route, port, env); !registered) {
        write_err(env, registered.error() + "\n");
      }
    }
  }

  Supervision supervision{route, env.timings, env.tools};
  auto status = wait_for_child(*child, request.program, *signals, supervision);
  if (!status) return tl::unexpected(status.error());
  // After a signal wait_for_child has already released the route and this does nothing, unless the
  // route could not be read then, in which case it is tried again.
  route.release();
  return *status;
}

int launcher_main(const std::vector<std::string>& args, LauncherEnv env) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    write_err(env, parsed.error() + "\n");
    return 1;
  }
  switch (parsed->action) {
    case Action::kHelp:
      write_err(env, help_text());
      return 0;
    case Action::kVersion:
      write_out(env, version_line());
      return 0;
    case Action::kRun:
      break;
  }
  auto status = run(parsed->run, env);
  if (!status) {
    write_err(env, status.error() + "\n");
    return 1;
  }
  return exit_code_of(*status);
}

}  // namespace cli
