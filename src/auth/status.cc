/*
 * Builds account statuses from fixed texts or from a backend answer, and turns them into JSON.
 * Backend answers pass through two lookup helpers that treat a wrong type like a missing key, and
 * the gaps are filled with defaults that depend on whether the answer says ok. No state is kept
 * between calls.
 */
#include "auth/status.h"

#include "deployment.h"

namespace auth {

namespace {

// The pointer refers into `answer`, so it must not outlive it. A key holding JSON null still gives
// a non-null pointer, which is why callers check the type too.
const nlohmann::json* key(const nlohmann::json& answer, const char* name) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(name);
  return it == answer.end() ? nullptr : &*it;
}

std::optional<std::string> string_key(const nlohmann::json& answer, const char* name) {
  const nlohmann::json* v = key(answer, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

nlohmann::ordered_json to_json(const AuthStatus& s) {
  nlohmann::ordered_json j;
  j["ok"] = s.ok;
  j["code"] = s.code;
  j["message"] = s.message;
  j["action_url"] = s.action_url;
  j["email"] = s.email ? nlohmann::ordered_json(*s.email) : nlohmann::ordered_json(nullptr);
  return j;
}

AuthStatus not_signed_in() {
  return {false, std::string(kNotSignedIn), "Not signed in to Kestrav.",
          std::string(deployment::kLoginUrl), std::nullopt};
}

AuthStatus signed_in(std::optional<std::string> email) {
  return {true, std::string(kActive), "Signed in to Kestrav.",
          std::string(deployment::kAccountUrl), std::move(email)};
}

AuthStatus verification_unavailable(std::string_view error) {
  return {false, std::string(kVerificationUnavailable),
          "Kestrav account service unavailable: " + std::string(error),
          std::string(deployment::kAccountUrl), std::nullopt};
}

AuthStatus status_from_value(const nlohmann::json& answer) {
  const nlohmann::json* ok_value = key(answer, "ok");
  bool ok = ok_value && ok_value->is_boolean() && ok_value->get<bool>();
  AuthStatus s;
  s.ok = ok;
  // {"ok":true,"code":7} gives "active", since 7 is no string. An empty string is a string and is
  // kept, not replaced by the default.
  s.code = string_key(answer, "code").value_or(ok ? "active" : "auth_failed");
  s.message =
      string_key(answer, "message").value_or(ok ? "Signed in to Kestrav." : "Kestrav auth failed.");
  s.action_url = string_key(answer, "action_url").value_or(std::string(deployment::kAccountUrl));
  s.email = string_key(answer, "email");
  return s;
}

}  // namespace auth
