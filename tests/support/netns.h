#pragma once

namespace kestrav_test {

/// Moves the calling process (before it starts threads) into a new network
/// namespace whose loopback interface is up, through a user namespace when
/// not root. Aborts the test run when that is impossible, since the
/// end-to-end tests would otherwise collide on the host's ports.
void enter_private_network();

/// Moves the calling process (before it starts threads) into a new mount
/// namespace in which /etc is an overlay whose changes live in memory and
/// vanish with the namespace, and in which no systemd appears to run. So
/// the application may install its port-80 redirection "for real" (rule
/// file, nftables.conf, systemd unit) without touching the host's /etc or
/// its service manager. Aborts the test run when that is impossible.
void enter_private_system();

}  // namespace kestrav_test
