// TCP sockets that no child process inherits. Asio opens sockets without
// close-on-exec, so a program that starts children (a browser engine's
// helper processes, a URL opener) would hand them the relay connection and
// every local stream; the relay would then see a connection stay open after
// the agent closed it.
#pragma once

#include <asio.hpp>
#include <system_error>

namespace ostrel_tunnel_agent {

/// Opens the closed `socket` for `protocol` on a close-on-exec descriptor.
std::error_code open_cloexec(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);

}  // namespace ostrel_tunnel_agent
