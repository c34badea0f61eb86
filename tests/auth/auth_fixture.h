// An account manager on the fake HTTP client and the fake Secret Service,
// with a settable clock and a log file of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "auth/auth_manager.h"
#include "fakes.h"
#include "logging/log.h"
#include "support/process.h"

namespace auth {
inline void PrintTo(const AuthStatus& status, std::ostream* out) {
  *out << to_json(status).dump();
}
}  // namespace auth

namespace kestrav_test {

class AuthTest : public testing::Test {
 protected:
  void SetUp() override { logging::set_log_file(log_file()); }
  void TearDown() override { logging::set_log_file(std::nullopt); }

  std::shared_ptr<auth::AuthManager> make(std::string base_url = "http://backend.test") {
    auth::AuthOptions options;
    options.base_url = std::move(base_url);
    options.http = http_;
    options.keychain = store_;
    options.unix_now = [this] { return now_.load(); };
    return std::make_shared<auth::AuthManager>(std::move(options));
  }
  /// A manager that starts signed in with `session`.
  std::shared_ptr<auth::AuthManager> signed_in_as(const std::string& session) {
    store_->item = session;
    return make();
  }
  std::string log_file() const { return dir_.path() + "/kestrav.log"; }
  std::string log() const { return read_file(log_file()); }
  /// The log's lines without their timestamps: "[WARN] text\n"...
  std::string log_messages() const {
    std::string out, text = log();
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      size_t level = line.find(" [");
      out += (level == std::string::npos ? line : line.substr(level + 1)) + "\n";
      pos = end + 1;
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
  std::atomic<int64_t> now_{1'700'000'000};
};

}  // namespace kestrav_test
