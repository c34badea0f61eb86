// Claiming the application's single-instance name on the session bus, with
// the wait for a running instance bounded: a start whose running instance
// does not answer ends instead of waiting for the bus's own time-out, and a
// start whose running instance quits meanwhile takes the name itself.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <tl/expected.hpp>

namespace shell {

struct RegisterFailure {
  /// The bus's error text; "Timeout was reached" when the time ran out.
  std::string text;
  /// Another instance holds (or held) the name: this start could not hand
  /// over to it. Otherwise the name itself could not be claimed.
  bool name_held = false;
};

/// `g_application_register` for `app`, cancelled once `timeout` has passed.
/// Connecting to the bus is not bounded, as without a time-out. On success
/// `g_application_get_is_remote` tells whether another instance holds the
/// name. When the instance that held the name is gone by the time the
/// hand-over fails (it quit before or while it was asked, or answered and
/// let the name go), registering starts again, a few times at most: this
/// start becomes the instance, or hands over to whichever start took the
/// name meanwhile. A failure after the hand-over began is the hand-over's
/// (`name_held`), never the name's.
tl::expected<void, RegisterFailure> register_application(GApplication* app,
                                                         std::chrono::milliseconds timeout);

}  // namespace shell
