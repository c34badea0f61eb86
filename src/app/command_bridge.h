// The page bridge: the script every application page gets before its own
// scripts run, and the native end that turns its messages into commands.
//
// A page calls `window.__KESTRAV__.core.invoke(name, args)`; the promise
// resolves with the command's JSON answer or rejects with its error text.
// The script posts the text {"cmd": name, "args": args} to the message
// handler "kestrav" and gets back {"ok": answer} or {"error": text}.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace app {

/// The name of the pages' message handler.
inline constexpr std::string_view kBridgeHandlerName = "kestrav";

/// The script that defines the global page bridge.
std::string_view page_bridge_script();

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

/// The reply text of an answer: {"ok": value} or {"error": text}.
std::string bridge_reply(const CommandAnswer& answer);

}  // namespace app
