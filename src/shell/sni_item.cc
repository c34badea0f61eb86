/*
 * Puts one status icon and its menu on a D-Bus connection and answers what panel hosts ask about
 * them. The constructor exports the item object and the menu, then requests a bus name of its own;
 * once that is granted, the item announces itself to the watcher. Hosts then read properties
 * through on_property, and clicks and menu choices come back through on_method and
 * on_menu_activated to the handlers given at construction. The highlight flag is the state that
 * changes afterwards: it selects the icon, and a signal tells hosts to read it again.
 */
#include "shell/sni_item.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "shell/main_loop.h"

namespace shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls against this description before the callbacks run, so on_method can
// rely on the argument types and on_property is asked for the listed names. A property added here
// needs a matching branch in on_property unless an empty string suits it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, because each new item registers with
// the interface description inside it.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// An image as the protocol carries it: ARGB32 in network byte order.
GVariant* argb_pixmap(const app::Image& image) {
  std::vector<uint8_t> argb(image.rgba.size());
  // Moves alpha from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30. Testing
  // i + 3 rather than subtracting from the size keeps an empty image from wrapping around, and
  // leaves the bytes of an incomplete last pixel at zero.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  // The variant copies the bytes, so the local vector may go at the end of the function. Its
  // floating reference is taken over by the "@ay" in the builder call below.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(uint8_t));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", static_cast<int32_t>(image.width),
                        static_cast<int32_t>(image.height), bytes);
  return g_variant_builder_end(&list);
}

// The element type is spelled out because an empty array has no child to take it from.
GVariant* no_pixmap() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Holds its own reference to the connection, which the destructor needs for withdrawing the
// object.
SniItem::SniItem(GDBusConnection* bus, SniContent content, SniHandlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      content_(std::move(content)),
      handlers_(std::move(handlers)) {
  // Counts items within the process, starting at 1: process 4211 names its first item
  // "org.kde.StatusNotifierItem-4211-1" and the next one, made after a watcher returned,
  // "-4211-2". A new item thus never competes for the name of an earlier one.
  static std::atomic<int> serial{0};
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);

  // There is no setter, as the properties in the description are all read-only.
  static const GDBusInterfaceVTable vtable = {
      &SniItem::on_method, &SniItem::on_property, nullptr, {}};
  object_ = g_dbus_connection_register_object(bus_, kItemPath, introspection()->interfaces[0],
                                              &vtable, this, nullptr, nullptr);

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  // The items keep pointers to their ids: no reallocation.
  item_ids_.reserve(content_.menu.size());
  for (const app::MenuItem& entry : content_.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == app::MenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     std::string(entry.label).c_str());
      // Short strings keep their characters inside the string object, so growing the vector would
      // move them and leave the pointer stored below dangling. Separators get no entry, hence the
      // reserved size is always enough.
      item_ids_.emplace_back(entry.id);
      g_object_set_data(G_OBJECT(item), "kestrav-id", item_ids_.back().data());
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&SniItem::on_menu_activated), this);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The parent holds its own reference to the child, so the one from creation is dropped; the
    // root is handed to the server in the same way.
    g_object_unref(item);
  }
  // The path has to be the one that the "Menu" property reports, since hosts find the menu through
  // it.
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, root);
  g_object_unref(root);

  // Comes last: the name's arrival triggers the registration, and hosts may ask for the item and
  // its menu as soon as they hear of it.
  name_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                       &SniItem::on_name_acquired, nullptr, this, nullptr);
}

// The name is given up first, so that hosts see the item leave before its object stops answering.
// The connection goes last because withdrawing the object still uses it.
SniItem::~SniItem() {
  g_bus_unown_name(name_);
  g_dbus_connection_unregister_object(bus_, object_);
  g_object_unref(menu_server_);
  g_object_unref(bus_);
}

void SniItem::on_name_acquired(GDBusConnection* bus, const gchar* name, gpointer) {
  // The watcher tells its hosts; an error (no watcher any more) leaves the
  // item unregistered until the next one appears.
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The flag changes before the signal goes out, because NewIcon carries no data: hosts answer it by
// reading IconName or IconPixmap, which depend on the flag. Setting the same state again sends
// nothing.
void SniItem::set_highlight(bool on) {
  if (on == highlighted_) return;
  highlighted_ = on;
  emit("NewIcon");
}

// Broadcast to whoever listens, as no destination is given. Null args stand for a signal without
// arguments.
void SniItem::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
}

GVariant* SniItem::pixmap() const {
  return argb_pixmap(highlighted_ ? content_.lit_icon : content_.icon);
}

// Each branch returns a new variant that GDBus takes over, and its type must be the one declared
// in the description.
GVariant* SniItem::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  const std::string_view prop = name;
  const SniContent& c = self->content_;
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(c.id.c_str());
  if (prop == "Title") return g_variant_new_string(c.title.c_str());
  if (prop == "Status") return g_variant_new_string("Active");
  if (prop == "WindowId") return g_variant_new_int32(0);
  if (prop == "IconName") {
    return g_variant_new_string(self->highlighted_ ? c.lit_icon_name.c_str() : c.icon_name.c_str());
  }
  if (prop == "IconThemePath") return g_variant_new_string(c.icon_theme_path.c_str());
  if (prop == "IconPixmap") return self->pixmap();
  if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
  if (prop == "ToolTip") {
    // The text goes into the title field of the tooltip; its icon name, pixels and longer
    // description stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), c.tooltip.c_str(), "");
  }
  if (prop == "OverlayIconPixmap" || prop == "AttentionIconPixmap") return no_pixmap();
  // Reached by OverlayIconName, AttentionIconName and AttentionMovieName, which are strings and
  // unused here.
  return g_variant_new_string("");
}

void SniItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  const std::string_view name = method;
  // Answered first: a host waits for the reply, not for what follows.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  guarded([&] {
    // SecondaryActivate and Scroll get their empty reply above and do nothing more. The arguments
    // are unpacked only after this test, since those of Scroll are "(is)" and would not fit
    // "(ii)".
    if (name == "Activate" || name == "ContextMenu") {
      int32_t x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      auto& handler = name == "Activate" ? self->handlers_.activate : self->handlers_.context_menu;
      if (handler) handler(x, y);
    }
  });
}

// The id is the pointer the constructor attached to the item, into item_ids_. Separators are never
// connected to this handler.
void SniItem::on_menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kestrav-id"));
  guarded([&] {
    if (id != nullptr && self->handlers_.menu_item) self->handlers_.menu_item(id);
  });
}

}  // namespace shell
