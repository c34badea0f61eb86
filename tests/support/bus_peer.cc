/*
 * Connects a test to a D-Bus bus as a raw client that handles the method calls sent to it. GDBus
 * passes messages through a filter on its worker thread; incoming calls go to the test's callback,
 * which can answer with the reply methods, now or later. Questions to the bus itself are blocking
 * calls whose failure comes back as zero, false or an empty string. Leaving closes the connection
 * from a separate thread, which destruction joins first.
 */
#include "support/bus_peer.h"

#include <stdexcept>

namespace kestrav_test {
namespace {

// A call to the bus itself, its answer as the bus gave it (null: failed).
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  // A floating `args` is consumed here, so callers free only the answer. An answer of another type
  // than `type` counts as failed too, as does one that takes over 10 seconds.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                     G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

}  // namespace

BusPeer::BusPeer(const std::string& bus_address, Answer answer) : answer_(std::move(answer)) {
  GError* error = nullptr;
  // The message-bus flag makes GDBus say Hello while connecting, which is what gives the
  // connection its unique name.
  bus_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot reach the session bus: " + text);
  }
  filter_ = g_dbus_connection_add_filter(bus_, &BusPeer::filter, this, nullptr);
}

BusPeer::~BusPeer() {
  {
    // Joining under the lock cannot deadlock with the leaving thread, which never takes `mutex_`.
    std::lock_guard lock(mutex_);
    if (leaving_.joinable()) leaving_.join();
  }
  // Once closed, no message reaches the filter any more.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_dbus_connection_remove_filter(bus_, filter_);
  g_object_unref(bus_);
}

GDBusMessage* BusPeer::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
  // Replies and signals must pass through, or the blocking calls to the bus would never see their
  // answers.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
    return message;
  }
  auto* peer = static_cast<BusPeer*>(self);
  // With no callback set, the call is dropped and its sender gets no reply.
  if (peer->answer_) peer->answer_(*peer, message);
  // Nothing else answers: GDBus would otherwise say the object is unknown.
  g_object_unref(message);
  return nullptr;
}

uint32_t BusPeer::request_name(const std::string& name, uint32_t flags) {
  GVariant* reply =
      call_bus(bus_, "RequestName", g_variant_new("(su)", name.c_str(), flags), "(u)");
  // RequestName's own codes start at 1, so 0 can only mean failure.
  if (reply == nullptr) return 0;
  uint32_t code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

bool BusPeer::add_match(const std::string& rule) {
  GVariant* reply = call_bus(bus_, "AddMatch", g_variant_new("(s)", rule.c_str()), "()");
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::string BusPeer::owner_of(const std::string& name) {
  GVariant* reply = call_bus(bus_, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
  if (reply == nullptr) return "";
  const gchar* owner = nullptr;
  // `&s` borrows the text from `reply`, so it is copied before the unref.
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

uint32_t BusPeer::pid_of(const std::string& unique_name) {
  GVariant* reply = call_bus(bus_, "GetConnectionUnixProcessID",
                             g_variant_new("(s)", unique_name.c_str()), "(u)");
  if (reply == nullptr) return 0;
  uint32_t pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

std::string BusPeer::unique_name() const {
  const char* name = g_dbus_connection_get_unique_name(bus_);
  return name ? name : "";
}

void BusPeer::reply(GDBusMessage* call, GVariant* body) {
  GDBusMessage* answer = g_dbus_message_new_method_reply(call);
  if (body != nullptr) g_dbus_message_set_body(answer, body);
  g_dbus_connection_send_message(bus_, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

void BusPeer::reply_error(GDBusMessage* call, const std::string& error_name,
                          const std::string& text) {
  GDBusMessage* answer =
      g_dbus_message_new_method_error_literal(call, error_name.c_str(), text.c_str());
  g_dbus_connection_send_message(bus_, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

void BusPeer::leave() {
  std::lock_guard lock(mutex_);
  if (leaving_.joinable()) return;
  // The callback runs on GDBus's worker thread, which a blocking flush has to wait for; hence
  // another thread. Flushing before closing lets replies already queued go out.
  leaving_ = std::thread([bus = G_DBUS_CONNECTION(g_object_ref(bus_))] {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  });
}

}  // namespace kestrav_test
