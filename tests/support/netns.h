#pragma once

namespace kestrav_test {

/// Moves the calling process (before it starts threads) into a new network
/// namespace whose loopback interface is up, through a user namespace when
/// not root. Aborts the test run when that is impossible, since the
/// end-to-end tests would otherwise collide on the host's ports.
void enter_private_network();

}  // namespace kestrav_test
