/*
 * Keeps the sign-in state in memory and mirrors the end of a session to the secret store. The
 * constructor loads the stored session; after that, store_status_at and auth_logout change the
 * state under its lock, take a new generation when the session ends, and release the lock before
 * write_keychain touches the store. request stands apart from that state: its caller passes the
 * token and gets parsed JSON or an error text.
 */
#include "auth/auth_manager.h"

#include <fmt/format.h>

#include <cstdlib>

#include "deployment.h"
#include "logging/log.h"
#include "platform/text.h"

namespace auth {

using logging::LogLevel;

namespace {

int64_t system_unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::string backend_url_from_environment() {
  const char* env = std::getenv("KESTRAV_BACKEND_URL");
  // Lossy decoding alters text that is not valid UTF-8, so a value that differs from its decoded
  // form falls through to the built-in address.
  if (env && platform::decode_utf8_lossy(env) == env) return env;
  return std::string(deployment::kBackendUrl);
}

std::shared_ptr<platform::SecretStore> keychain_entry() {
  return std::make_shared<platform::LibsecretStore>("dev.kestrav.app", "session",
                                                    "Kestrav sign-in session");
}

tl::expected<void, std::string> save_session(platform::SecretStore& keychain,
                                             std::string_view token) {
  return keychain.write(token);
}

tl::expected<void, std::string> delete_session(platform::SecretStore& keychain) {
  return keychain.remove();
}

std::shared_ptr<AuthManager> auth_manager() {
  AuthOptions options;
  options.base_url = backend_url_from_environment();
  options.http = std::make_shared<platform::CurlHttpClient>();
  options.keychain = keychain_entry();
  return std::make_shared<AuthManager>(std::move(options));
}

AuthManager::AuthManager(AuthOptions options)
    : base_url_(std::move(options.base_url)),
      http_(std::move(options.http)),
      keychain_(std::move(options.keychain)),
      request_timeout_(options.request_timeout),
      unix_now_(std::move(options.unix_now)) {
  std::optional<std::string> session;
  auto stored = keychain_->read();
  if (!stored) {
    // A failed read counts as signed out for this run; the stored item is left alone.
    logging::log(LogLevel::Warn, "could not load auth session from keychain: " + stored.error());
  } else if (*stored && !(*stored)->empty()) {
    session = std::move(**stored);
  }
  logging::log(LogLevel::Info, "kestrav auth: backend=" + base_url_);
  auto state = state_.lock();
  // The status is chosen before session is moved from on the next line. A stored session counts as
  // signed in without asking the backend.
  state->status = session ? signed_in(std::nullopt) : not_signed_in();
  state->session = std::move(session);
}

int64_t AuthManager::now() const {
  // Calling an empty std::function would throw, hence the test.
  return unix_now_ ? unix_now_() : system_unix_now();
}

tl::expected<nlohmann::json, std::string> AuthManager::request(
    std::string_view method, std::string_view path, const std::optional<std::string>& bearer_token,
    const std::optional<nlohmann::json>& body) {
  // A token that would split the header is refused before anything is sent.
  if (bearer_token && platform::has_control_byte(*bearer_token)) {
    return tl::unexpected<std::string>("invalid HTTP header value");
  }
  // Trailing slashes go because path is appended as it stands and brings its own leading slash: a
  // base ending in "//" plus "/a" still ends in a single "/a".
  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;

  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.emplace_back("X-Kestrav-Version", std::string(deployment::kVersion));
  req.bearer_token = bearer_token;
  if (body) {
    // Text that is not UTF-8 cannot be JSON: such bytes are sent as U+FFFD.
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = request_timeout_;
  req.max_body_bytes = kMaxBackendAnswerBytes;

  auto response = http_->send(req);
  if (!response) return tl::unexpected(response.error());
  try {
    // An empty body also fails to parse and comes back as the parser's error text.
    return nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

AuthStatus AuthManager::store_status(const AuthStatus& status) {
  store_status_at(status, std::nullopt);
  return status;
}

// Checks the generation and applies the status under one lock, so no sign-out can slip in between.
// A failure other than kNotSignedIn drops the relay token but keeps the session and the
// generation.
bool AuthManager::store_status_at(const AuthStatus& status, std::optional<uint64_t> generation) {
  std::optional<uint64_t> signed_out;
  {
    auto state = state_.lock();
    // A stale answer leaves before anything is changed, written or logged.
    if (generation && state->generation != *generation) return false;
    if (!status.ok) {
      state->relay_jwt.reset();
      if (status.code == kNotSignedIn) {
        state->session.reset();
        signed_out = ++state->generation;
      }
    }
    state->status = status;
  }
  if (signed_out) {
    // Runs after the state lock is released, so readers such as ensure_fresh do not wait for the
    // secret store.
    write_keychain(*signed_out, std::nullopt,
                   "could not delete invalid auth session from keychain: ");
  }
  if (status.ok) {
    logging::log(LogLevel::Info, "kestrav auth: status=" + status.code);
  } else {
    logging::log(LogLevel::Warn, "auth status=" + status.code);
  }
  return true;
}

void AuthManager::write_keychain(uint64_t generation, const std::optional<std::string>& session,
                                 std::string_view warn_prefix) {
  // Callers arrive without the state lock and so possibly out of order; this lock lets one write
  // finish before the next is compared. If generation 6 is already written, a late 5 is dropped
  // instead of deleting the newer session. The count starts at 0, so the first change, generation
  // 1, passes.
  auto written = keychain_generation_.lock();
  if (generation <= *written) return;  // a newer state is already mirrored
  *written = generation;
  auto done = session ? save_session(*keychain_, *session) : delete_session(*keychain_);
  if (!done) logging::log(LogLevel::Warn, std::string(warn_prefix) + done.error());
}

AuthStatus AuthManager::ensure_fresh() {
  return state_.lock()->status;
}

// Changes the state directly instead of through store_status, because a sign-out by the user must
// also move user_generation. The status is copied under the lock, so the caller gets the one set
// here even if another thread changes it meanwhile.
AuthStatus auth_logout(AuthManager& manager) {
  uint64_t generation = 0;
  AuthStatus status;
  {
    auto state = manager.state_.lock();
    state->session.reset();
    state->status = not_signed_in();
    state->relay_jwt.reset();
    generation = ++state->generation;
    ++state->user_generation;
    status = state->status;
  }
  manager.write_keychain(generation, std::nullopt, "could not delete auth session from keychain: ");
  logging::log(LogLevel::Info, "kestrav auth: signed out");
  return status;
}

}  // namespace auth
