// The native end of the page bridge (see page_bridge.h): a page's message
// turned into a command, and the command's answer into the reply.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/page_bridge.h"

namespace app {

/// "unknown command `<name>`".
std::string unknown_command_text(std::string_view name);

/// Runs the command `name` with `args` and calls `respond` exactly once, on
/// the main thread: a main command before this returns; a job command, on
/// the shell's job pool, answers later through `post_main`. Unknown names,
/// arguments that are not an object, a job that cannot be started and a job
/// whose work panics are answered with errors.
void dispatch_command(const CommandEnv& env, std::string_view name, const nlohmann::json& args,
                      std::function<void(CommandAnswer)> respond);

/// The native end of the bridge: reads a page's message, dispatches it and
/// hands the reply text to `respond` (once, on the main thread).
void handle_bridge_message(const CommandEnv& env, std::string_view message,
                           std::function<void(std::string)> respond);

}  // namespace app
