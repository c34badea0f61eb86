/*
 * Sets close-on-exec as the descriptor is created, so no concurrent fork and exec can slip in
 * before Asio adopts it.
 */
#include "agent/cloexec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel_tunnel_agent {

std::error_code open_cloexec(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  // The socket owns `fd` only once assign succeeds; otherwise it would leak here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace ostrel_tunnel_agent
