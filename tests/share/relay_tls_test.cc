// The relay's certificate must name the relay among its DNS names: a
// certificate that names it only in its subject's common name is refused.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "share_fixture.h"

namespace kestrav_test {
namespace {

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

void extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* certificate(EVP_PKEY* key, X509* issuer, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  return cert;
}

// A CA and a relay certificate whose subject names "relay.test", with the
// DNS name `san` as its only alternative name, or none.
ostrel_tunnel_test::TestPki relay_pki(const std::string& dir, const char* san) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = certificate(ca_key, nullptr, "Test Root", 1);
  extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());
  X509* leaf = certificate(key, ca, "relay.test", 2);
  extend(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  extend(leaf, ca, NID_ext_key_usage, "serverAuth");
  if (san) extend(leaf, ca, NID_subject_alt_name, san);
  X509_sign(leaf, ca_key, EVP_sha256());
  ostrel_tunnel_test::TestPki pki{pem(ca), pem(ca_key), pem(leaf), pem(key), dir + "/cn-ca.pem"};
  std::ofstream(pki.ca_path) << pki.ca_cert_pem;
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

TEST_F(ShareTest, RelayNamedOnlyInTheCommonNameIsRefused) {
  struct Case {
    const char* san;
    bool accepted;
  } cases[] = {{"DNS:relay.test", true}, {nullptr, false}, {"DNS:other.test", false}};
  for (const auto& c : cases) {
    std::filesystem::remove(log_file());
    auto pki = relay_pki(dir_.path(), c.san);
    ostrel_tunnel_test::RelayOptions options;
    options.url = "https://abc.share.test";
    ostrel_tunnel_test::TestRelay relay(pki, options);
    auto s = settings();
    s.relay_address = fmt::format("127.0.0.1:{}", relay.endpoint().port());
    s.ca_path = pki.ca_path;
    auto& m = manager(s);
    std::string url = share::start_share(m, "web", dev_->port(), traffic_, "tok");
    EXPECT_EQ(url, c.accepted ? "https://abc.share.test" : "") << (c.san ? c.san : "CN only");
    if (!c.accepted) {
      EXPECT_EQ(log_messages(), "[WARN] share relay connection failed route=web: tls relay\n");
    }
    manager_.reset();
  }
}

}  // namespace
}  // namespace kestrav_test
