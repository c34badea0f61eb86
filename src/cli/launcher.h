// The launcher's main flow: make sure the application runs, start the
// command, register its route, supervise it and pass its exit code on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/api_client.h"
#include "cli/args.h"
#include "cli/signals.h"
#include "cli/supervise.h"
#include "cli/timings.h"

namespace cli {

/// False exactly when KESTRAV_CLI_AUTO_LAUNCH is "0", "false" or "no".
bool should_auto_launch_app();

/// The application executable: `kestrav` beside this program's own resolved
/// path (/proc/self/exe).
std::string app_executable();

/// Starts the application detached. Error: "could not run <path>: <error>".
tl::expected<void, std::string> launch_menubar_app();

/// True for probe errors that mean nobody answers on the API port: refused,
/// no route to the host, timed out.
bool is_connection_error(std::string_view error);

/// "kestrav could not reach the menubar app at <host>:<port>.\n..." with the
/// last error.
std::string readiness_failure_text(const ApiEndpoint& endpoint, std::string_view last_error);

inline constexpr std::string_view kNotRunningText =
    "Kestrav dev app is not running.\nStart it with: make dev\n";
inline constexpr std::string_view kStartingText =
    "kestrav: Kestrav is not running; trying to start it...\n";

/// Everything the flow reaches outside itself; the defaults are the real ones.
struct LauncherEnv {
  Timings timings;
  ApiEndpoint endpoint;
  std::function<tl::expected<void, std::string>()> launch_app = launch_menubar_app;
  std::function<bool()> auto_launch = should_auto_launch_app;
  SignalSource* signals = nullptr;  // SystemSignals when null
  Tools tools;
  std::function<void(std::string_view)> out;  // standard output when empty
  std::function<void(std::string_view)> err;  // standard error when empty
};

/// Probes the API and, when nobody answers, starts the application and waits
/// for it (unless automatic start is off).
tl::expected<void, std::string> ensure_app_running(const ApiClient& api, LauncherEnv& env);

/// Runs the command under its route; the child's raw wait status, or an
/// error text.
tl::expected<int, std::string> run(const RunRequest& request, LauncherEnv& env);

/// The program: parses `args` (without the program's name), runs, and
/// returns the exit code.
int launcher_main(const std::vector<std::string>& args, LauncherEnv env = {});

}  // namespace cli
