// The account status shown to the user: whether they count as signed in, a
// machine-readable code, a sentence, an address that belongs to the status
// and the signed-in e-mail.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct AuthStatus {
  bool ok = false;
  std::string code;
  std::string message;
  std::string action_url;
  std::optional<std::string> email;

  bool operator==(const AuthStatus&) const = default;
};

/// {"ok", "code", "message", "action_url", "email"} in this order; "email"
/// is null when absent.
nlohmann::ordered_json to_json(const AuthStatus& status);

/// "not_signed_in", "Not signed in to Kestrav.", the login page.
AuthStatus not_signed_in();
/// "active", "Signed in to Kestrav.", the account page, with `email`.
AuthStatus signed_in(std::optional<std::string> email);
/// "verification_unavailable", "Kestrav account service unavailable: <error>",
/// the account page.
AuthStatus verification_unavailable(std::string_view error);
/// The status a backend answer reports. Each key is read on its own; a
/// missing key or one of another JSON type counts as absent ("ok" false,
/// code "active"/"auth_failed", message "Signed in to Kestrav."/"Kestrav auth
/// failed.", the account page, no e-mail).
AuthStatus status_from_value(const nlohmann::json& answer);

/// The one code of the signed-in state.
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kNotSignedIn = "not_signed_in";
inline constexpr std::string_view kVerificationUnavailable = "verification_unavailable";

}  // namespace auth
