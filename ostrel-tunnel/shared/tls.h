// TLS client settings for the relay connection: trust anchors (a PEM file or
// the compiled-in public roots, never the system store), peer verification,
// TLS 1.2 at least, no ALPN; and the server name presented and checked.
#pragma once

#include <asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace ostrel_tunnel_shared {

using TlsConfig = std::shared_ptr<asio::ssl::context>;

/// Builds the client configuration. With `ca_path` its PEM certificates are
/// the only anchors (other PEM blocks skipped); errors: "open \"<path>\"",
/// "read certs", or the TLS library's text for an unusable certificate.
/// Without a path the compiled-in public roots are the anchors.
Result<TlsConfig> client_tls(const std::optional<std::string>& ca_path);

/// A name to present and verify: a DNS host name, or an address literal.
struct ServerName {
  std::string name;
  bool is_ip = false;
};

/// Accepts a valid DNS host name, else an IPv4 or IPv6 literal; otherwise
/// fails with "invalid dns name".
Result<ServerName> server_name(std::string_view name);

/// Applies `name` to one connection: SNI for DNS names, and the host name or
/// address that the server certificate must match.
Result<void> apply_server_name(SSL* ssl, const ServerName& name);

/// Number of compiled-in public root authorities.
size_t public_root_count();

/// `text` between double quotes, with backslashes, quotes and control
/// characters escaped as in a string literal.
std::string quoted(std::string_view text);

}  // namespace ostrel_tunnel_shared
