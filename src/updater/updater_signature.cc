/*
 * Parses minisign public keys and signatures and verifies data against them with libsodium. Both
 * parsers split the text into lines, decode the Base64 lines at an exact length and copy the
 * fields out, so the results do not depend on the input text. Parsing checks only the form;
 * verify_minisign does the cryptographic checks, first over the data, then over the signature
 * joined with its trusted comment. A parsed trusted comment is therefore proven only once
 * verify_minisign has succeeded.
 */
#include "updater/updater_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace app {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  });
}

// The text's lines, each without its LF or CR LF ending.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line ending adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Decodes standard Base64 that must hold exactly `size` bytes; `ignore`
// lists characters skipped anywhere.
bool decode_exact(std::string_view b64, uint8_t* out, size_t size, const char* ignore = nullptr) {
  init_sodium();
  size_t len = 0;
  const char* end = nullptr;
  // The spare byte lets input that is one byte too long decode and then fail the length test;
  // anything longer makes the decoder itself fail.
  std::vector<uint8_t> buf(size + 1);
  if (sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so the end must be compared too. `out` is written only after both tests pass.
  if (end != b64.data() + b64.size() || len != size) return false;
  std::memcpy(out, buf.data(), size);
  return true;
}

// True when only empty lines follow line `from`.
bool nothing_after(const std::vector<std::string_view>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].empty()) return false;
  }
  return true;
}

}  // namespace

tl::expected<MinisignKey, std::string> MinisignKey::from_base64_file(std::string_view base64) {
  init_sodium();
  // Base64 decodes to fewer bytes than it has characters, so a buffer of the input's size is
  // enough until it is cut to `len`.
  std::string text(base64.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Blanks and line breaks are skipped, so a configured value may be wrapped or end in a newline.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(),
                        base64.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return tl::unexpected(std::string("invalid updater public key: not Base64"));
  }
  text.resize(len);
  return from_file_text(text);
}

tl::expected<MinisignKey, std::string> MinisignKey::from_file_text(std::string_view text) {
  auto invalid = [](std::string_view why) {
    return tl::unexpected(fmt::format("invalid updater public key: {}", why));
  };
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return invalid("no untrusted comment line");
  }
  if (!nothing_after(lines, 2)) return invalid("unexpected text after the key");
  // Algorithm at 0, key id at 2, key at 10: 42 bytes, which is 56 Base64 characters.
  uint8_t raw[2 + 8 + 32];
  if (!decode_exact(lines[1], raw, sizeof raw)) return invalid("the key line is not a key");
  if (raw[0] != 'E' || raw[1] != 'd') return invalid("not an Ed25519 key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.public_key.data(), raw + 10, 32);
  return key;
}

tl::expected<MinisignSignature, std::string> MinisignSignature::parse(std::string_view text) {
  auto invalid = [](std::string_view why) {
    return tl::unexpected(fmt::format("invalid signature: {}", why));
  };
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
    return invalid("no untrusted comment line");
  }
  if (lines.size() < 2) return invalid("no signature line");
  uint8_t raw[2 + 8 + 64];
  if (!decode_exact(lines[1], raw, sizeof raw)) return invalid("the signature line is not a signature");
  MinisignSignature sig;
  // The case of the second letter decides what verify_minisign checks the signature against: the
  // data or its hash.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return invalid("unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);
  if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix)) {
    return invalid("no trusted comment line");
  }
  // Kept exactly as it stands after the prefix, trailing blanks included, because these bytes are
  // part of what the global signature covers. Only the line ending is gone.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (lines.size() < 4 || !decode_exact(lines[3], sig.global_signature.data(), 64)) {
    return invalid("no global signature line");
  }
  if (!nothing_after(lines, 4)) return invalid("unexpected text after the global signature");
  return sig;
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  uint64_t value = 0;
  // Starts at the last byte, the most significant one. Bytes 01 02 followed by six zeros give
  // 0x201, printed as "201" without leading zeros.
  for (size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  return fmt::format("{:X}", value);
}

tl::expected<void, std::string> verify_minisign(std::string_view data,
                                                const MinisignSignature& signature,
                                                const MinisignKey& key) {
  init_sodium();
  // Comparing ids first gives a wrong key its own message. A matching id proves nothing by itself;
  // the two signature checks below do that.
  if (signature.key_id != key.key_id) {
    return tl::unexpected(fmt::format("signature made with key {}, not with the updater's key {}",
                                      key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  static_assert(sizeof hash == 64);
  // Points at the data or at `hash`, so `hash` has to stay in scope until the check below is done.
  const unsigned char* message = bytes;
  unsigned long long message_len = data.size();
  if (signature.prehashed) {
    // No key is passed, so this is the plain 64-byte BLAKE2b hash, and the Ed25519 check then runs
    // over those 64 bytes.
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    message = hash;
    message_len = sizeof hash;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_len,
                                  key.public_key.data()) != 0) {
    return tl::unexpected(std::string("signature verification failed"));
  }
  // The signature's 64 raw bytes come first, then the comment without its prefix: a comment "v1"
  // makes a 66-byte message. This ties the comment to this one signature, so a comment taken from
  // another signature file fails.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0) {
    return tl::unexpected(std::string("trusted comment verification failed"));
  }
  return {};
}

}  // namespace app
