// Trust anchors and server names of the relay TLS client.
#include "shared/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "test_pki.h"

namespace sh = ostrel_tunnel_shared;
using ostrel_tunnel_test::TempDir;

namespace {

// Tests what the relay TLS client trusts and which server names it accepts. The trust tests build
// a context with `client_tls`, from a file or from the compiled-in roots, and this helper counts
// the certificates in its store, skipping other object types such as revocation lists. The name
// test drives `server_name` from a table. In both tables `SCOPED_TRACE` puts the failing row's
// name in the report.
int anchor_count(const sh::TlsConfig& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

}  // namespace

TEST(ClientTls, TrustAnchorFiles) {
  TempDir dir;
  auto pki = ostrel_tunnel_test::make_test_pki(dir.path());
  const std::string garbage_cert =
      "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;  // written to the file
    int anchors;          // expected anchors, or -1 for an error
    std::string error;    // "" when any non-empty text will do
  };
  // Blocks that are not certificates are passed over, so a key before or after a certificate
  // changes nothing, and a file with no certificate gives an empty store, not an error. In the
  // third row the CA counts one and the chain must add exactly one more.
  const std::vector<Case> cases = {
      {"one certificate", pki.ca_cert_pem, 1, ""},
      {"certificate and key", pki.ca_cert_pem + pki.ca_key_pem, 1, ""},
      {"key first, then two certificates",
       pki.server_key_pem + pki.ca_cert_pem + pki.server_chain_pem, 2, ""},
      {"no certificate at all", "just some text\n", 0, ""},
      {"empty file", "", 0, ""},
      {"block without its end", "-----BEGIN CERTIFICATE-----\nMIIB\n", -1, "read certs"},
      {"certificate block that is not a certificate", garbage_cert, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row rewrites the same file, so the context has to be built after this write.
    auto path = dir.write("anchors.pem", c.content);
    auto ctx = sh::client_tls(path);
    if (c.anchors >= 0) {
      ASSERT_TRUE(ctx) << ctx.error();
      EXPECT_EQ(anchor_count(*ctx), c.anchors);
    } else {
      ASSERT_FALSE(ctx);
      if (!c.error.empty()) {
        EXPECT_EQ(ctx.error(), c.error);
      } else {
        // A complete block with bad contents must fail differently from a block whose end line is
        // missing.
        EXPECT_NE(ctx.error(), "read certs");
        EXPECT_FALSE(ctx.error().empty());
      }
    }
  }
}

TEST(ClientTls, MissingFileNamesTheQuotedPath) {
  EXPECT_EQ(sh::client_tls("/nonexistent/ca.pem").error(), "open \"/nonexistent/ca.pem\"");
  // The quote, the backslash and the newline in the path must each come back escaped, which keeps
  // the message on one line.
  EXPECT_EQ(sh::client_tls("/no/a\"b\\c\nd.pem").error(), "open \"/no/a\\\"b\\\\c\\nd.pem\"");
}

TEST(ClientTls, CompiledInRootsAreTheSystemBundle) {
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream text;
  text << bundle.rdbuf();
  int in_bundle = 0;
  // Stepping `at` forward by one keeps `find` from returning the same match forever. END lines do
  // not contain the searched text.
  for (size_t at = 0; (at = text.str().find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at) {
    ++in_bundle;
  }
  // An unreadable bundle counts as 0 and stops here, before it can be compared with the
  // compiled-in roots.
  ASSERT_GT(in_bundle, 100);
  EXPECT_EQ(sh::public_root_count(), static_cast<size_t>(in_bundle));
  auto ctx = sh::client_tls(std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(anchor_count(*ctx), in_bundle);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*ctx)->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode((*ctx)->native_handle()), SSL_VERIFY_PEER);
}

TEST(ServerName, DnsNamesAndAddresses) {
  struct Case {
    std::string name;
    bool ok;
    bool is_ip;
  };
  const std::vector<Case> cases = {
      {"relay.example.com", true, false},
      {"relay", true, false},
      {"relay.example.com.", true, false},
      {"a-b_c.example", true, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"2001:db8::7", true, true},
      {"relay host", false, false},
      {"", false, false},
      {"-relay.example", false, false},
      {"relay-.example", false, false},
      {"relay..example", false, false},
      {"1.2.3.256", false, false},
      {std::string(64, 'a') + ".example", false, false},
      {"relay.example/path", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh::server_name(c.name);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->is_ip, c.is_ip);
      EXPECT_EQ(r->name, c.name);
    } else {
      EXPECT_EQ(r.error(), "invalid dns name");
    }
  }
}
