// The account manager: who is signed in, the session token (kept in the
// Secret Service so that a sign-in survives restarts), the account status
// and a cached relay access token. Every call to the account backend goes
// through `AuthManager::request`; each blocks its caller for up to the
// request bound (5 s), so callers are plain threads or blocking jobs, never
// async tasks.
//
// Answers are applied in order: the state carries a generation that moves at
// every sign-in and sign-out, and a backend answer to a request made under
// an older generation changes nothing; a sign-in's answer yields only to the
// user's own sign-in or sign-out. Secret Service writes follow the
// in-memory changes in the same order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "auth/status.h"
#include "platform/guarded.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"

namespace auth {

/// Everything that changes, behind one mutex.
struct AuthState {
  std::optional<std::string> session;
  AuthStatus status;
  std::optional<std::string> relay_jwt;
  int64_t relay_jwt_expires_at = 0;  // Unix seconds; meaningful with relay_jwt
  /// Moves at every change of the session (sign-in, sign-out, a backend
  /// answer that signs the user out).
  uint64_t generation = 0;
  /// Moves only at the user's own changes: a sign-in or a sign-out. A
  /// sign-in's answer yields to these alone, never to the backend ending the
  /// session that the sign-in replaces.
  uint64_t user_generation = 0;
};

struct AuthOptions {
  std::string base_url;
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::SecretStore> keychain;
  /// Bound of each backend request, as a whole.
  std::chrono::milliseconds request_timeout{5000};
  /// The current time in whole Unix seconds; empty: the system clock (0
  /// before 1970).
  std::function<int64_t()> unix_now;
};

/// The most bytes of a backend answer that are read: a small multiple of the
/// largest valid one (a relay token answer, a few KiB). A longer answer is
/// cut there and fails the request ("response body larger than 65536
/// bytes"), so a hostile or broken backend cannot fill the memory.
inline constexpr size_t kMaxBackendAnswerBytes = 64 * 1024;

/// A cached relay token is reused while more than this much of its life is
/// left.
inline constexpr int64_t kRelayTokenMarginSeconds = 600;

class AuthManager {
 public:
  /// Reads the session from `options.keychain` (see `auth_manager`). Makes no
  /// backend request.
  explicit AuthManager(AuthOptions options);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  const std::string& base_url() const { return base_url_; }

  /// Sends `method` to base_url (trailing '/' removed) + `path` with the
  /// version header, the optional bearer token and the optional JSON body,
  /// and parses the answer as JSON whatever its status code. Errors: the
  /// HTTP client's text (an answer longer than kMaxBackendAnswerBytes
  /// included), or the JSON parser's for a body that is not JSON.
  tl::expected<nlohmann::json, std::string> request(
      std::string_view method, std::string_view path,
      const std::optional<std::string>& bearer_token = std::nullopt,
      const std::optional<nlohmann::json>& body = std::nullopt);

  /// Stores `status` (a status that is not ok clears the relay token; the
  /// code "not_signed_in" also ends the session and deletes the Secret
  /// Service item) and returns it.
  AuthStatus store_status(const AuthStatus& status);

  /// Asks the backend to mail a login code. Error: the request's text, the
  /// answer's "error", or "could not send a login code".
  tl::expected<void, std::string> request_code(const std::string& email);

  /// Sends the code; on success signs in with `email`, saves the session and
  /// prefetches a relay token. Returns the resulting status.
  AuthStatus verify_code(const std::string& email, const std::string& code);

  /// A copy of the stored status; no backend request.
  AuthStatus ensure_fresh();

  /// A relay access token: the cached one while more than ten minutes of its
  /// life are left, otherwise a new one from the backend. Error: the status
  /// that explains the failure.
  tl::expected<std::string, AuthStatus> relay_token();

  friend AuthStatus auth_logout(AuthManager& manager);

 private:
  // Stores `status` when the generation is still `generation` (any when
  // none); returns whether it was stored.
  bool store_status_at(const AuthStatus& status, std::optional<uint64_t> generation);
  // Mirrors the session of `generation` into the Secret Service (none:
  // delete the item), unless a newer generation has been written already.
  void write_keychain(uint64_t generation, const std::optional<std::string>& session,
                      std::string_view warn_prefix);
  int64_t now() const;

  std::string base_url_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<platform::SecretStore> keychain_;
  std::chrono::milliseconds request_timeout_;
  std::function<int64_t()> unix_now_;
  platform::Guarded<AuthState> state_{"auth state"};
  // The generation whose session the Secret Service item holds.
  platform::Guarded<uint64_t> keychain_generation_{"auth keychain", uint64_t{0}};
};

/// Signs out locally: session, status and relay token cleared, the Secret
/// Service item deleted. Returns the new status.
AuthStatus auth_logout(AuthManager& manager);

/// The backend address: KESTRAV_BACKEND_URL when set (an empty value too),
/// else the built-in one.
std::string backend_url_from_environment();

/// The Secret Service item of the session: service "dev.kestrav.app",
/// account "session".
std::shared_ptr<platform::SecretStore> keychain_entry();

/// Sets the item's secret to `token`. Error: the store's text.
tl::expected<void, std::string> save_session(platform::SecretStore& keychain,
                                             std::string_view token);
/// Deletes the item; a missing item counts as success.
tl::expected<void, std::string> delete_session(platform::SecretStore& keychain);

/// The process's account manager: backend address from the environment,
/// libcurl, the real Secret Service item.
std::shared_ptr<AuthManager> auth_manager();

}  // namespace auth
