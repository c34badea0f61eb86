// Sign-in with an e-mailed one-time code.
#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "logging/log.h"

namespace auth {

using logging::LogLevel;

namespace {

// An e-mail address lands in log lines: one that could forge a line is
// refused before anything is sent.
constexpr std::string_view kControlInEmail = "e-mail address holds a control character";

// A missing, null or non-boolean key gives false here and in is_true alike, so neither is the
// negation of the other. verify_code depends on that: an answer without "ok" is not a refusal and
// goes on to the session lookup.
bool is_false(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && !it->get<bool>();
}

bool is_true(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

tl::expected<void, std::string> AuthManager::request_code(const std::string& email) {
  if (platform::has_control_byte(email)) return tl::unexpected(std::string(kControlInEmail));
  logging::log(LogLevel::Info, "kestrav auth: requesting login code for " + email);
  auto answer =
      request("POST", "/auth/request-code", std::nullopt, nlohmann::json{{"email", email}});
  if (!answer) return tl::unexpected(answer.error());
  // Only a JSON true counts as sent. Anything else is a failure, told in the backend's own "error"
  // string when there is one.
  if (is_true(*answer, "ok")) return {};
  if (answer->is_object()) {
    auto error = answer->find("error");
    if (error != answer->end() && error->is_string())
      return tl::unexpected(error->get<std::string>());
  }
  return tl::unexpected<std::string>("could not send a login code");
}

AuthStatus AuthManager::verify_code(const std::string& email, const std::string& code) {
  if (platform::has_control_byte(email)) return verification_unavailable(kControlInEmail);
  logging::log(LogLevel::Info, "kestrav auth: verifying login code for " + email);
  // Both counters are read before the request, which runs without the lock, so the later steps can
  // tell whether the state moved on meanwhile: generation guards stored failures, user_generation
  // the new session.
  uint64_t generation = 0, user_generation = 0;
  {
    auto state = state_.lock();
    generation = state->generation;
    user_generation = state->user_generation;
  }
  // nlohmann::json keeps keys sorted: {"code", "email"}.
  auto answer = request("POST", "/auth/verify", std::nullopt,
                        nlohmann::json{{"code", code}, {"email", email}});
  if (!answer) return verification_unavailable(answer.error());

  if (is_false(*answer, "ok")) {
    AuthStatus status = status_from_value(*answer);
    // A wrong code goes back to the caller without being stored, so the shared status stays as it
    // was.
    if (status.code == "invalid_code") return status;
    // An answer overtaken by a sign-in or sign-out leaves the newer state.
    if (!store_status_at(status, generation)) return ensure_fresh();
    return status;
  }
  const nlohmann::json* session = nullptr;
  if (answer->is_object()) {
    auto it = answer->find("session");
    if (it != answer->end() && it->is_string()) session = &*it;
  }
  if (!session) {
    AuthStatus status = verification_unavailable("missing session");
    if (!store_status_at(status, generation)) return ensure_fresh();
    return status;
  }

  AuthStatus status = signed_in(email);
  std::string token = session->get<std::string>();
  uint64_t signed_in_generation = 0;
  {
    auto state = state_.lock();
    // Only a changed user_generation discards the new token; the caller then gets the status now
    // in force.
    if (state->user_generation != user_generation) return state->status;
    state->session = token;
    state->status = status;
    // Otherwise relay_token() below could return the earlier session's cached token while that is
    // still fresh.
    state->relay_jwt.reset();
    // Raised under the same lock that swaps the session, so a relay_token() call still in flight
    // for the earlier one sees the difference and drops its answer.
    signed_in_generation = ++state->generation;
    ++state->user_generation;
  }
  logging::log(LogLevel::Info, "kestrav auth: sign-in status=" + status.code);
  write_keychain(signed_in_generation, token, "could not save auth session to keychain: ");

  // Called after the lock's scope has ended, because relay_token() locks state_ itself. A failure
  // is only logged and does not change the returned status.
  auto prefetched = relay_token();
  if (!prefetched) {
    logging::log(LogLevel::Warn,
                 "relay jwt prefetch skipped: auth status=" + prefetched.error().code);
  }
  return status;
}

}  // namespace auth
