// Kestrav's popover as the desktop tests find it on their test desktop.
#pragma once

#include <optional>
#include <string>

#include "x_session.h"

namespace kestrav_test {

/// The popover: the window named "Kestrav" of class "kestrav", larger than
/// GTK's never-mapped 10 × 10 leader window.
std::optional<XWindow> popover_window(const XSession& x);

/// Waits (30 s) until the popover is shown with its top-left corner at
/// (`left`, `top`).
bool popover_shown_at(const XSession& x, int left, int top);

/// A screenshot named `name` once the popover is drawn on screen; false when
/// there is no popover or it is not drawn in time.
bool popover_screenshot(const XSession& x, const std::string& name);

}  // namespace kestrav_test
