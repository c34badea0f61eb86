/*
 * Builds the TLS context that connections share, then binds each connection to the one name or
 * address its server must prove. client_tls loads trust anchors from a PEM file or from roots
 * parsed once per process, and sets the version floor and peer verification. server_name sorts a
 * text into DNS name or address, and its is_ip flag picks the branch in apply_server_name. That
 * call must come before the handshake, because SNI travels in the first handshake message. OpenSSL
 * keeps its errors in a queue per thread, so the failure paths here empty it before they return
 * text.
 */
#include "shared/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

namespace ostrel_tunnel_shared {

namespace detail {
// Generated at build time from the system's public root bundle.
extern const char* const kPublicRoots[];
extern const size_t kPublicRootCount;
}  // namespace detail

namespace {

// Reports the oldest queued error, normally the root cause, and drops the rest so that a later
// failure on this thread cannot pick up a stale one.
std::string last_tls_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The public roots, parsed once for the life of the process.
const std::vector<X509Ptr>& public_roots() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // later calls only return the reference.
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> out;
    for (size_t i = 0; i < detail::kPublicRootCount; ++i) {
      BIO* bio = BIO_new_mem_buf(detail::kPublicRoots[i], -1);
      // An entry that does not parse is skipped, so the vector, and with it public_root_count, can
      // be shorter than the compiled-in array.
      if (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
      BIO_free(bio);
    }
    ERR_clear_error();
    return out;
  }();
  return roots;
}

// Reads every CERTIFICATE block of the file, in order, into `store`.
Result<void> load_anchor_file(const std::string& path, X509_STORE* store) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return fail("open " + quoted(path));
  }
  Result<void> result;
  for (;;) {
    // PEM_read_bio allocates all three on success, so every round that gets past the read must
    // reach the frees at its end.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of blocks is the normal end; anything else is damage.
      if (!(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
        result = fail("read certs");
      }
      ERR_clear_error();
      break;
    }
    bool is_cert = std::strcmp(name, PEM_STRING_X509) == 0 ||
                   std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
                   std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
    if (is_cert) {
      // The d2i functions advance the pointer they are given; the copy keeps `data` at the start
      // of the allocation for OPENSSL_free.
      const unsigned char* p = data;
      X509* x = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, len)
                                                                : d2i_X509(nullptr, &p, len);
      if (!x || X509_STORE_add_cert(store, x) != 1) result = fail(last_tls_error());
      // The store takes its own reference, so this one is released on success and failure alike;
      // X509_free accepts null.
      X509_free(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!result) break;
  }
  BIO_free(bio);
  return result;
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_numeric_last = false;
  size_t start = 0;
  // The `<=` gives a name that still ends in a dot one more round: "a.." is cut to "a.", whose
  // second label is empty and refused.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    bool numeric = true;
    for (char c : label) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-' && c != '_') return false;
      if (!(c >= '0' && c <= '9')) numeric = false;
    }
    all_numeric_last = numeric;
    start = end + 1;
  }
  // A name whose last label is all digits would read as an address.
  return !all_numeric_last;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the `< 0x20` test, so they are
  // copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

size_t public_root_count() {
  return public_roots().size();
}

Result<TlsConfig> client_tls(const std::optional<std::string>& ca_path) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (ca_path) {
    auto loaded = load_anchor_file(*ca_path, store);
    if (!loaded) return fail(loaded.error());
  } else {
    // Adding takes a reference, so the cached roots stay owned by public_roots and can serve many
    // contexts.
    for (const auto& root : public_roots()) X509_STORE_add_cert(store, root.get());
  }
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<ServerName> server_name(std::string_view name) {
  if (is_dns_name(name)) return ServerName{std::string(name), false};
  std::string text(name);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    return ServerName{text, true};
  }
  return fail("invalid dns name");
}

Result<void> apply_server_name(SSL* ssl, const ServerName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (name.is_ip) {
    // An address is matched against the certificate's IP entries, and no SNI is set because SNI
    // carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.name.c_str()) != 1) return fail(last_tls_error());
    return {};
  }
  // The web PKI rules: the name must be among the certificate's DNS names;
  // the subject's common name never stands in for them.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set_tlsext_host_name(ssl, name.name.c_str()) != 1 ||
      SSL_set1_host(ssl, name.name.c_str()) != 1) {
    return fail(last_tls_error());
  }
  return {};
}

}  // namespace ostrel_tunnel_shared
