#include "shell/single_instance.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace shell {
namespace {

// Registrations tried when the instance that held the name vanishes during
// the hand-over; each is bounded by the hand-over time.
constexpr int kClaimAttempts = 3;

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

// Notes whether this connection asked the holder of `name` for its actions,
// which registering does once the bus has said that another instance holds
// the name: the hand-over has begun. A filter sees each message as it is
// sent, on the bus's worker thread.
class HandOverWatch {
 public:
  HandOverWatch(GDBusConnection* bus, const char* name) : bus_(bus) {
    if (bus_ == nullptr) return;
    seen_->name = name;
    filter_ = g_dbus_connection_add_filter(
        bus_, &HandOverWatch::filter, new std::shared_ptr<Seen>(seen_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
  }
  ~HandOverWatch() {
    if (filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
  }
  HandOverWatch(const HandOverWatch&) = delete;
  HandOverWatch& operator=(const HandOverWatch&) = delete;

  bool began() const { return seen_->began.load(); }

 private:
  struct Seen {
    std::string name;
    std::atomic<bool> began{false};
  };

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto& seen = **static_cast<std::shared_ptr<Seen>*>(data);
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_destination(message), seen.name.c_str()) == 0 &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.gtk.Actions") == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), "DescribeAll") == 0) {
      seen.began = true;
    }
    return message;
  }

  GDBusConnection* bus_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  guint filter_ = 0;
};

// Errors by which the bus tells that the instance asked is gone: it left
// before the call reached it, or while the call waited for its answer.
bool instance_gone(const GError* error) {
  return error != nullptr && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// How one registration failed.
struct Attempt {
  std::string text;
  bool hand_over_began = false;
  bool instance_gone = false;
};

// One `g_application_register`, cancelled once `timeout` has passed.
tl::expected<void, Attempt> register_once(GApplication* app, GDBusConnection* bus,
                                          std::chrono::milliseconds timeout) {
  HandOverWatch watch(bus, g_application_get_application_id(app));
  GError* error = nullptr;
  bool registered = false;
  bool late = false;
  {
    Deadline deadline(timeout);
    registered = g_application_register(app, deadline.cancellable(), &error) != FALSE;
    late = deadline.passed();
  }
  if (registered) return {};
  Attempt failed{late ? "Timeout was reached" : error->message, watch.began(),
                 !late && instance_gone(error)};
  g_error_free(error);
  return tl::unexpected(std::move(failed));
}

}  // namespace

tl::expected<void, RegisterFailure> register_application(GApplication* app,
                                                         std::chrono::milliseconds timeout) {
  // The shared session bus, connected first: registering takes this one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const char* name = g_application_get_application_id(app);
  RegisterFailure failure;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto registered = register_once(app, bus, timeout);
    if (registered) {
      if (bus != nullptr) g_object_unref(bus);
      return {};
    }
    failure.text = std::move(registered.error().text);
    const bool held = bus != nullptr && owned_by_another(bus, name, timeout);
    if (!registered.error().hand_over_began) {
      // Claiming the name failed, unless another instance holds it now.
      failure.name_held = failure.name_held || held;
      break;
    }
    // An instance held the name: from here on, a failure is the hand-over's.
    failure.name_held = true;
    // It is there and did not take the links.
    if (held && !registered.error().instance_gone) break;
    // It is gone, or the name passed to yet another start: claim it again,
    // to become the instance or hand over to the new one.
  }
  if (bus != nullptr) g_object_unref(bus);
  return tl::unexpected(std::move(failure));
}

}  // namespace shell
