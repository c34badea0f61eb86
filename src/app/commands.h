// The commands the pages call through the page bridge: one table from a
// command's name to where it runs and its handler. A handler reads its named
// arguments, works on the shared state and answers a JSON value or an error
// text; it holds no state of its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "app/app_context.h"
#include "app/page_bridge.h"
#include "proxy/replay.h"

namespace app {

class Shell;

/// What commands reach: the shared state, and the shell for the windows and
/// for quitting. Copied into jobs, so it stays valid while they run.
struct CommandEnv {
  AppContext ctx;
  std::shared_ptr<Shell> shell;
  /// Bounds of a resend (`send_request`): the designed time-outs unless a
  /// test shortens them.
  proxy::ReplayLimits replay_limits;
};

/// Main: runs on the main thread inside the dispatch. Job: runs on the
/// shell's pool of blocking jobs (network and disk work) and answers back on
/// the main thread.
enum class Runs { Main, Job };

struct Command {
  std::string_view name;
  Runs runs;
  /// `args` is a JSON object; missing or mistyped arguments are answered
  /// with the argument reader's text before any work starts.
  CommandAnswer (*handler)(const CommandEnv& env, const nlohmann::json& args);
};

/// Every registered command.
std::span<const Command> command_table();

/// The command named exactly `name` (byte for byte); none when unknown.
const Command* find_command(std::string_view name);

}  // namespace app
