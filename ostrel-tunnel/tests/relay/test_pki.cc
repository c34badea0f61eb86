/*
 * Builds a self-signed CA and a relay certificate signed by it, turns both and their keys into PEM
 * text, and writes the CA to disk for clients that load it from a path. Extensions must be added
 * before signing, because the signature covers them. A failed key, extension or signature throws.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace ostrel_tunnel_test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
// freed.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// No cipher is given, so the key is written unencrypted and loads without a password.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates; the public key must therefore be set first. `X509_add_ext` stores a copy, so
// the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes the certificate its own issuer and marks it as a CA. The result is
// unsigned and the caller must free it.
X509* make_cert(EVP_PKEY* key, X509* issuer, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  return cert;
}

}  // namespace

TestPki make_test_pki(const std::string& dir, const std::string& dns_name,
                      std::optional<std::string> alt_names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(ca_key && key, "key generation");
  X509* ca = make_cert(ca_key, nullptr, "Ostrel Test CA", 1);
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");
  X509* cert = make_cert(key, ca, dns_name, 2);
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  // Copies the key identifier that `make_cert` gave the CA, so the CA has to be complete by now.
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  add_ext(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  // Absent and empty differ: absent gives the default names, while an empty text skips the
  // extension.
  std::string names = alt_names.value_or("DNS:" + dns_name + ",IP:127.0.0.1");
  if (!names.empty()) add_ext(cert, ca, NID_subject_alt_name, names);
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign relay certificate");

  TestPki pki{pem_of(ca), pem_of(ca_key), pem_of(cert), pem_of(key), dir + "/ca.pem"};
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // function returns.
  std::ofstream(pki.ca_path) << pki.ca_cert_pem;
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace ostrel_tunnel_test
