// The page bridge's protocol: the script every application page gets
// before its own scripts run, and the reply texts the native end sends back.
//
// A page calls `window.__KESTRAV__.core.invoke(name, args)`; the promise
// resolves with the command's JSON answer or rejects with its error text.
// The script posts the text {"cmd": name, "args": args} to the message
// handler "kestrav" and gets back {"ok": answer} or {"error": text}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace app {

/// What a command answers: a JSON value, or an error text for the page.
using CommandAnswer = tl::expected<nlohmann::ordered_json, std::string>;

/// The name of the pages' message handler.
inline constexpr std::string_view kBridgeHandlerName = "kestrav";

/// The script that defines the global page bridge.
std::string_view page_bridge_script();

/// The reply text of an answer: {"ok": value} or {"error": text}.
std::string bridge_reply(const CommandAnswer& answer);

}  // namespace app
