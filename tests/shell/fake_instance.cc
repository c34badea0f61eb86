/*
 * Plays a running instance on a session bus, and lays out a directory to start the application
 * from. The constructor claims the name; answer() then reacts to incoming calls by kind: an
 * overheard name request, a DescribeAll, or, for Serves alone, an activation to record. The record
 * is shared with activations() under mutex_.
 */
#include "fake_instance.h"

#include <filesystem>

namespace kestrav_test {

FakeInstance::FakeInstance(const std::string& bus_address, const std::string& name,
                           InstanceKind kind, std::string error_text, bool queue)
    : name_(name),
      kind_(kind),
      error_text_(std::move(error_text)),
      peer_(bus_address, [this](BusPeer& peer, GDBusMessage* call) { answer(peer, call); }) {
  // In D-Bus, reply 1 means the name is owned and 2 that the caller is queued. With flag 4 a name
  // already held gives 3, so claimed_ is false.
  const uint32_t code = peer_.request_name(name_, queue ? 0 : 4 /* do not queue */);
  claimed_ = code == 1 || (queue && code == 2);
  if (kind_ == InstanceKind::QuitsOnClaim) {
    // Sees the requests for the name that other starts send to the bus.
    peer_.add_match(
        "type='method_call',interface='org.freedesktop.DBus',member='RequestName',"
        "arg0='" +
        name_ + "',eavesdrop='true'");
  }
}

std::vector<std::string> FakeInstance::activations() {
  std::lock_guard lock(mutex_);
  return activations_;
}

void FakeInstance::answer(BusPeer& peer, GDBusMessage* call) {
  const std::string interface = g_dbus_message_get_interface(call) ?: "";
  const std::string member = g_dbus_message_get_member(call) ?: "";
  // An overheard call is the bus's to answer, so it gets no reply here; the exchange lets only the
  // first claim trigger leave().
  if (g_strcmp0(g_dbus_message_get_destination(call), "org.freedesktop.DBus") == 0) {
    if (kind_ == InstanceKind::QuitsOnClaim && member == "RequestName" &&
        !claim_seen_.exchange(true)) {
      peer.leave();
    }
    return;
  }
  if (interface == "org.gtk.Actions" && member == "DescribeAll") {
    switch (kind_) {
      case InstanceKind::Stalls:
      case InstanceKind::QuitsOnClaim:
        return;
      case InstanceKind::QuitsWhenAsked:
        return peer.leave();
      case InstanceKind::Refuses:
        return peer.reply_error(call, "org.freedesktop.DBus.Error.Failed", error_text_);
      case InstanceKind::RefusesThenQuits:
        peer.reply_error(call, "org.freedesktop.DBus.Error.Failed", error_text_);
        return peer.leave();
      case InstanceKind::Serves: {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("a{s(bgav)}"));
        g_variant_builder_add(&actions, "{s(bg@av)}", "open-links", TRUE, "aay",
                              g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        return peer.reply(call, g_variant_new("(a{s(bgav)})", &actions));
      }
    }
  }
  if (kind_ != InstanceKind::Serves) return;
  // An action activated on it, or a plain activation.
  std::string what = member;
  GVariant* body = g_dbus_message_get_body(call);
  if (interface == "org.gtk.Actions" && member == "Activate" && body != nullptr) {
    const gchar* action = nullptr;
    GVariant* parameters = nullptr;
    // The action text is borrowed from body, while @av hands over a reference that must be
    // released.
    g_variant_get(body, "(&s@ava{sv})", &action, &parameters, nullptr);
    gchar* printed = g_variant_print(parameters, FALSE);
    what = std::string(action) + " " + printed;
    g_free(printed);
    g_variant_unref(parameters);
  }
  {
    std::lock_guard lock(mutex_);
    activations_.push_back(std::move(what));
  }
  // Sent after the record is stored, so once a start has this reply, activations() already holds
  // its entry.
  peer.reply(call);
}

std::string install_app(const std::string& program, const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::copy_file(program, dir + "/kestrav", fs::copy_options::overwrite_existing);
  // Unlike the copy, this throws when the link exists, so dir takes one installation.
  fs::create_symlink(std::string(KESTRAV_BIN_DIR) + "/kestrav-desktop.so",
                     dir + "/kestrav-desktop.so");
  return dir + "/kestrav";
}

}  // namespace kestrav_test
