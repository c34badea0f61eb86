// Feeds arbitrary bytes to the readers of minisign signature and public-key
// files, as a feed could carry them, and checks what reads against a fixed
// key. Beyond not crashing: every error says whose it is, and a signature
// only verifies when it names the key it was checked with.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater_signature.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The public key of the seed signatures, which are over "release bytes".
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key 2C707569EBD266E0\n"
    "RWTgZtLraXVwLO959OWbD74ittQtMGUyXtg0Yht2z5EffPjFzjJCYYuQ\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const app::MinisignKey key = [] {
    auto k = app::MinisignKey::from_file_text(kKeyFile);
    check(k.has_value());
    return *k;
  }();

  auto signature = app::MinisignSignature::parse(in);
  if (!signature) {
    check(signature.error().starts_with("invalid signature: "));
  } else {
    auto verified = app::verify_minisign("release bytes", *signature, key);
    check(!verified || signature->key_id == key.key_id);
  }

  auto other = app::MinisignKey::from_file_text(in);
  if (!other) check(other.error().starts_with("invalid updater public key: "));
  auto encoded = app::MinisignKey::from_base64_file(in);
  if (!encoded) check(encoded.error().starts_with("invalid updater public key: "));
  return 0;
}
