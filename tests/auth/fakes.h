// In-memory stand-ins for the HTTP client and the Secret Service.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/secret_store.h"

namespace kestrav_test {

/// Answers each request through `answer` (default: 200 "{}") and records it.
class FakeHttpClient : public platform::HttpClient {
 public:
  using Answer = std::function<tl::expected<platform::HttpResponse, std::string>(
      const platform::HttpRequest&)>;
  explicit FakeHttpClient(Answer answer = nullptr) : answer_(std::move(answer)) {}

  tl::expected<platform::HttpResponse, std::string> send(
      const platform::HttpRequest& request) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer = answer_;
    }
    if (!answer) return platform::HttpResponse{200, "{}"};
    return answer(request);
  }
  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<platform::HttpRequest> requests_;
};

/// A JSON answer with status 200.
inline FakeHttpClient::Answer answer_json(std::string body, long status = 200) {
  return [body = std::move(body), status](const platform::HttpRequest&)
             -> tl::expected<platform::HttpResponse, std::string> {
    return platform::HttpResponse{status, body};
  };
}

/// One in-memory item. Each operation can be made to fail, and writes can
/// be held until released, to see the order in which they land.
class FakeSecretStore : public platform::SecretStore {
 public:
  std::optional<std::string> item;
  std::optional<std::string> fail_with;  // every call fails with this text
  std::vector<std::string> calls;        // "read", "write <secret>", "remove"

  tl::expected<std::optional<std::string>, std::string> read() override {
    std::lock_guard lock(mutex_);
    calls.push_back("read");
    if (fail_with) return tl::unexpected(*fail_with);
    return item;
  }
  tl::expected<void, std::string> write(std::string_view secret) override {
    std::unique_lock lock(mutex_);
    calls.push_back("write " + std::string(secret));
    cv_.wait(lock, [&] { return !hold_writes_; });
    if (fail_with) return tl::unexpected(*fail_with);
    item = std::string(secret);
    return {};
  }
  tl::expected<void, std::string> remove() override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove");
    if (fail_with) return tl::unexpected(*fail_with);
    item.reset();
    return {};
  }
  void hold_writes(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_writes_ = hold;
    }
    cv_.notify_all();
  }
  std::optional<std::string> stored() {
    std::lock_guard lock(mutex_);
    return item;
  }
  std::vector<std::string> call_log() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_writes_ = false;
};

}  // namespace kestrav_test
