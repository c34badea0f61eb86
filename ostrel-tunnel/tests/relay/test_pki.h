// A throwaway certificate authority and relay certificate, made at test time.
#pragma once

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
/// `<dir>/ca.pem`.
TestPki make_test_pki(const std::string& dir, const std::string& dns_name = "relay.test");

}  // namespace ostrel_tunnel_test
