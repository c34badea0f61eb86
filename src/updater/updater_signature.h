// minisign signatures of release archives, checked with libsodium.
//
// A public-key file holds an untrusted comment line and the Base64 of
// "Ed" + key id (8 bytes) + Ed25519 public key (32 bytes). A signature file
// holds an untrusted comment line, the Base64 of algorithm + key id +
// signature (64 bytes), a "trusted comment: " line, and the Base64 of the
// global signature (64 bytes) over the signature and the trusted comment.
// The algorithm is "Ed" (the signature covers the file itself) or "ED" (it
// covers the file's BLAKE2b-512 hash).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace app {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};

  /// From the Base64 of the whole public-key file (the form the deployment
  /// configures). Error: "invalid updater public key: <why>".
  static tl::expected<MinisignKey, std::string> from_base64_file(std::string_view base64);
  /// From the public-key file's text. Error: as above.
  static tl::expected<MinisignKey, std::string> from_file_text(std::string_view text);
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};

  /// From the signature file's text (lines may end in CR LF). Error:
  /// "invalid signature: <why>".
  static tl::expected<MinisignSignature, std::string> parse(std::string_view text);
};

/// Checks that `signature` was made by `key` over `data`, trusted comment
/// included. Errors: "signature made with key <id>, not with the updater's
/// key <id>", "signature verification failed", "trusted comment
/// verification failed".
tl::expected<void, std::string> verify_minisign(std::string_view data,
                                                const MinisignSignature& signature,
                                                const MinisignKey& key);

/// A key id as minisign prints it: the little-endian number in upper-case
/// hex.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace app
