// A throwaway certificate authority and relay certificate, made at test time.
#pragma once

#include <optional>
#include <string>

namespace ostrel_tunnel_test {

struct TestPki {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string server_chain_pem;  // the relay's certificate
  std::string server_key_pem;
  std::string ca_path;  // ca_cert_pem written to a file
};

/// Makes a CA and a relay certificate for `dns_name` and 127.0.0.1 (EC
/// P-256, valid from an hour ago for a day) and writes the CA to
/// `<dir>/ca.pem`. `alt_names` replaces the certificate's alternative names
/// ("DNS:<dns_name>,IP:127.0.0.1"); an empty text leaves them out, so that
/// only the subject's common name names the relay.
TestPki make_test_pki(const std::string& dir, const std::string& dns_name = "relay.test",
                      std::optional<std::string> alt_names = std::nullopt);

}  // namespace ostrel_tunnel_test
