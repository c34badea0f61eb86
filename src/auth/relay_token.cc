// The relay access token: cached until ten minutes before its expiry.
#include <fmt/format.h>

#include <limits>

#include "auth/auth_manager.h"
#include "logging/log.h"

namespace auth {

namespace {

// Whether a token expiring at `expires_at` still has more than the margin
// of its life left at `now` (never negative). No arithmetic can overflow.
bool still_fresh(int64_t expires_at, int64_t now) {
  return expires_at > now && expires_at - now > kRelayTokenMarginSeconds;
}

// "expires_at" as a signed 64-bit integer; none for fractions, strings,
// larger numbers or a missing key.
std::optional<int64_t> expiry(const nlohmann::json& answer) {
  auto it = answer.find("expires_at");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, AuthStatus> AuthManager::relay_token() {
  std::optional<std::string> session;
  uint64_t generation = 0;
  {
    auto state = state_.lock();
    if (state->relay_jwt && still_fresh(state->relay_jwt_expires_at, now())) {
      return *state->relay_jwt;
    }
    session = state->session;
    generation = state->generation;
  }
  if (!session) return tl::unexpected(not_signed_in());

  auto answer = request("POST", "/relay/token", session, nlohmann::json::object());
  if (!answer) return tl::unexpected(verification_unavailable(answer.error()));
  if (answer->is_object()) {
    auto ok = answer->find("ok");
    if (ok != answer->end() && ok->is_boolean() && !ok->get<bool>()) {
      AuthStatus status = status_from_value(*answer);
      store_status_at(status, generation);
      return tl::unexpected(status);
    }
  }
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& fields = answer->is_object() ? *answer : empty;
  auto token = fields.find("token");
  if (token == fields.end() || !token->is_string()) {
    return tl::unexpected(verification_unavailable("missing relay token"));
  }
  auto expires_at = expiry(fields);
  if (!expires_at) return tl::unexpected(verification_unavailable("missing token expiry"));

  {
    auto state = state_.lock();
    // A sign-out or another sign-in while the request ran: this token
    // belongs to a session that is gone.
    if (state->generation != generation) {
      return tl::unexpected(state->session ? verification_unavailable("session changed")
                                           : not_signed_in());
    }
    state->relay_jwt = token->get<std::string>();
    state->relay_jwt_expires_at = *expires_at;
  }
  logging::log(logging::LogLevel::Info, fmt::format("kestrav auth: refreshed relay jwt exp={}", *expires_at));
  return token->get<std::string>();
}

}  // namespace auth
