#include "shell/single_instance.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace shell {
namespace {

// A cancellable that is cancelled once `timeout` has passed, unless the
// deadline ends first: a bound on blocking GIO calls.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : timer_([this, timeout] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, timeout, [this] { return done_; })) {
            passed_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  GCancellable* cancellable_ = g_cancellable_new();
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool passed_ = false;
  std::thread timer_;  // last: it starts once the rest exists
};

// Whether another connection than `bus` owns `name`, asked within
// `timeout`; false when the bus does not say.
bool owned_by_another(GDBusConnection* bus, const char* name, std::chrono::milliseconds timeout) {
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 1, std::numeric_limits<int>::max()));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, ms, nullptr,
      nullptr);
  if (reply == nullptr) return false;  // no owner
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  const char* self = g_dbus_connection_get_unique_name(bus);
  const bool another = self == nullptr || g_strcmp0(owner, self) != 0;
  g_variant_unref(reply);
  return another;
}

}  // namespace

tl::expected<void, RegisterFailure> register_application(GApplication* app,
                                                         std::chrono::milliseconds timeout) {
  // The shared session bus, connected first: registering takes this one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  bool registered = false;
  bool late = false;
  {
    Deadline deadline(timeout);
    registered = g_application_register(app, deadline.cancellable(), &error) != FALSE;
    late = deadline.passed();
  }
  if (registered) {
    if (bus != nullptr) g_object_unref(bus);
    return {};
  }
  RegisterFailure failure{late ? "Timeout was reached" : error->message};
  g_error_free(error);
  // Whether another instance holds the name tells which step failed:
  // claiming it, or asking that instance for its actions, which begins the
  // hand-over.
  if (bus != nullptr) {
    failure.name_held = owned_by_another(bus, g_application_get_application_id(app), timeout);
    g_object_unref(bus);
  }
  return tl::unexpected(std::move(failure));
}

}  // namespace shell
