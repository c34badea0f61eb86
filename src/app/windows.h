// The application's two windows: the popover "main", created hidden at
// start, and the inspector, created by the `open_inspector` command.
#pragma once

#include <string>
#include <string_view>

#include "app/shell.h"

namespace app {

inline constexpr std::string_view kInspectorLabel = "inspector";

/// Window "main": the popover page, 386 × 504, hidden, undecorated, not
/// resizable, transparent, kept above other windows and out of the task bar.
WindowDesc main_window();

/// The inspector for `route`: page "inspector.html?route=<route>", titled
/// "Kestrav Inspector", 960 × 640 (at least 680 × 420), resizable, not
/// maximizable.
WindowDesc inspector_window(std::string_view route);

/// `text` encoded as a URL query value (application/x-www-form-urlencoded):
/// ASCII letters, digits and "*-._" stay, a space becomes "+", every other
/// byte "%XX" (upper-case hex).
std::string encode_query_value(std::string_view text);

}  // namespace app
