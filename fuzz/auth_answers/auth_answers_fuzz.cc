// Feeds arbitrary bytes to the account manager as the backend's answer to
// each of its three requests. Beyond not crashing: every status keeps its
// five JSON keys, a signed-in state always has a session behind it, and a
// relay token is only handed out when the answer carried one.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "auth/auth_manager.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Answer : public platform::HttpClient {
 public:
  explicit Answer(std::string body) : body_(std::move(body)) {}
  tl::expected<platform::HttpResponse, std::string> send(const platform::HttpRequest&) override {
    return platform::HttpResponse{200, body_};
  }

 private:
  std::string body_;
};

class Item : public platform::SecretStore {
 public:
  std::optional<std::string> secret = "session";
  tl::expected<std::optional<std::string>, std::string> read() override { return secret; }
  tl::expected<void, std::string> write(std::string_view s) override {
    secret = std::string(s);
    return {};
  }
  tl::expected<void, std::string> remove() override {
    secret.reset();
    return {};
  }
};

void check_status(const auth::AuthStatus& s) {
  auto j = auth::to_json(s);
  check(j.size() == 5 && j.begin().key() == "ok");
  check(!j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto item = std::make_shared<Item>();
  auth::AuthOptions options;
  options.base_url = "http://backend.test";
  options.http = std::make_shared<Answer>(body);
  options.keychain = item;
  options.unix_now = [] { return int64_t{1'700'000'000}; };
  auth::AuthManager manager(options);

  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) check_status(auth::status_from_value(parsed));

  auto token = manager.relay_token();
  if (token) {
    check(parsed.is_object() && parsed.contains("token") && parsed["token"] == *token);
  } else {
    check_status(token.error());
  }
  (void)manager.request_code("a@b.test");
  auth::AuthStatus verified = manager.verify_code("a@b.test", "123456");
  check_status(verified);
  auth::AuthStatus stored = manager.ensure_fresh();
  check_status(stored);
  // Signed in means a session exists, in memory and in the item.
  if (stored.ok) check(item->secret.has_value());
  check_status(auth::auth_logout(manager));
  check(!item->secret);
  return 0;
}
