/*
 * Publishes a tray icon on the session D-Bus as a StatusNotifierItem whose menu is served through
 * libdbusmenu. `create` checks the options, converts the icon once, exports the item object with a
 * vtable whose handlers get the `Tray` as user data, builds the menu server and then claims a
 * unique bus name. Once that name is acquired, the item watches the watcher's name and registers
 * itself each time a watcher appears. Host method calls become click events and menu activations
 * become menu events carrying the item's id. The `Tray` holds every GLib handle, and its
 * destructor releases them.
 */
#include "tray/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace tarno::tray {

namespace {

// Looked up in `kItemXml` to pick the interface that is exported.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves both as the watcher's bus name and as its interface name in `register_with_watcher`.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for the exported object. `get_property` must answer every property named
// here, or the host gets an unknown-property error.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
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

// All the state of one item. Its address is the user data of every bus, name and menu callback, so
// it must not move while any of them is registered; `create` keeps it in a `shared_ptr`.
struct Tray {
  TrayOptions options;
  App* app = nullptr;
  // Converted once in `create` and served on every IconPixmap read.
  std::vector<uint8_t> argb;
  // Kept so that every watcher registration sends the same unique name.
  std::string bus_name;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero means the step never happened, so the destructor skips it.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Borrowed pointers, because `root` owns the items. They are used only to disconnect this item's
  // handlers.
  std::vector<DbusmenuMenuitem*> items;

  // Stops the name watch and ownership and unexports the object before dropping anything those
  // callbacks read. Handlers are disconnected while `root` still keeps the items alive.
  ~Tray() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(conn, object_id);
    for (DbusmenuMenuitem* item : items) g_signal_handlers_disconnect_by_data(item, this);
    if (server) g_object_unref(server);
    if (root) g_object_unref(root);
    if (node) g_dbus_node_info_unref(node);
    if (conn) g_object_unref(conn);
  }
};

// Builds a one-entry array of (width, height, ARGB bytes). A 16×16 icon gives one entry with 1024
// bytes.
GVariant* pixmaps(const Tray& t) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, t.argb.data(), t.argb.size(), 1);
  g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(t.options.icon.width),
                        static_cast<gint32>(t.options.icon.height), bytes);
  return g_variant_builder_end(&b);
}

// Empty array with the element type the XML declares, for the overlay, attention and tooltip icon
// slots.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Matches the requested name against fixed answers. Icon names are empty, so the pixmap is the
// only icon offered. An unlisted name sets an unknown-property error and yields null.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer data) {
  const Tray& t = *static_cast<Tray*>(data);
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(t.options.id.c_str());
  if (p == "Title") return g_variant_new_string(t.options.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps(t);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  // The tooltip text goes in the third slot of the tuple; the other slots stay empty.
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), t.options.tooltip.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(t.options.menu_on_left_click);
  // The same path `build_menu` gives the menu server.
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Does nothing without a handler. Every host call is reported as a released button.
void deliver_click(Tray& t, TrayEvent::Button button) {
  if (!t.options.on_icon_event) return;
  TrayEvent ev;
  ev.kind = TrayEvent::Kind::click;
  ev.button = button;
  ev.state = TrayEvent::ButtonState::up;  // the host reports a finished click
  t.options.on_icon_event(*t.app, ev);
}

// Replies with an empty result before dispatching and ignores the x/y arguments. Activate maps to
// left, SecondaryActivate to middle and ContextMenu to right; Scroll is acknowledged but raises no
// event.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  const std::string_view m = method;
  // Answer the host first so that a slow handler never stalls it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (m == "Activate") {
    deliver_click(t, TrayEvent::Button::left);
  } else if (m == "SecondaryActivate") {
    deliver_click(t, TrayEvent::Button::middle);
  } else if (m == "ContextMenu") {
    deliver_click(t, TrayEvent::Button::right);
  }
  // Scroll: no tray event of ours stands for it.
}

// Has no setter, which matches the read-only access in the XML.
const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

// Runs whenever the watcher's name gains an owner. No reply callback is given, so a refusal goes
// unnoticed.
void register_with_watcher(GDBusConnection* conn, const gchar*, const gchar*, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  // Fire and forget: a watcher that refuses us leaves the program running without a tray.
  g_dbus_connection_call(conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", t.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void on_name_acquired(GDBusConnection* conn, const gchar*, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  // Only now can a watcher reach us under our name; it is told again whenever one appears.
  if (t.watch_id) return;
  t.watch_id = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              register_with_watcher, nullptr, &t, nullptr);
}

// Reads the id that `build_menu` attached; an item without one raises no event.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  Tray& t = *static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarno-id"));
  if (id && t.options.on_menu_event) t.options.on_menu_event(*t.app, id);
}

// One child of `root` per option entry, in order. Each child owns a copy of its id, freed together
// with the item.
void build_menu(Tray& t) {
  t.root = dbusmenu_menuitem_new();
  for (const TrayMenuItem& entry : t.options.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    g_object_set_data_full(G_OBJECT(item), "tarno-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), &t);
    dbusmenu_menuitem_child_append(t.root, item);
    t.items.push_back(item);
    // After the unref, `root`'s reference keeps the item alive, and `items` holds only a borrowed
    // pointer.
    g_object_unref(item);  // the parent holds it now
  }
  t.server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(t.server, t.root);
}

// Process-wide and atomic, so each `create` gets a distinct number. With process id 4242, the
// first item is named `...-4242-1`.
std::atomic<unsigned> next_item_number{1};

}  // namespace

// Reorders each pixel from R,G,B,A to A,R,G,B: (10,20,30,255) becomes (255,10,20,30). The product
// is taken in `size_t`, and `rgba` must hold width×height×4 bytes.
std::vector<uint8_t> argb32_from_rgba(const Image& image) {
  const size_t pixels = size_t{image.width} * image.height;
  std::vector<uint8_t> out(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = image.rgba + i * 4;
    out[i * 4 + 0] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

// Rejects bad options before touching the bus. On a later failure, the returned error drops the
// only `shared_ptr`, and the destructor undoes whatever was already set up.
Result<std::shared_ptr<void>> create(TrayOptions options, App& app) {
  if (!options.icon.rgba || options.icon.width == 0 || options.icon.height == 0)
    return Error{ErrorKind::invalid_data, "tray icon has no pixels"};
  for (const TrayMenuItem& item : options.menu)
    if (item.id.empty()) return Error{ErrorKind::invalid_data, "tray menu item without an id"};

  auto t = std::make_shared<Tray>();
  t->options = std::move(options);
  t->app = &app;
  t->argb = argb32_from_rgba(t->options.icon);

  GError* err = nullptr;
  t->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!t->conn) {
    // No session bus means no tray host either: run on without an icon.
    g_clear_error(&err);
    // Success without a bus: the caller still gets a handle, but nothing is shown.
    return std::shared_ptr<void>(t);
  }

  t->node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!t->node) {
    std::string text = err->message;
    g_clear_error(&err);
    return Error{ErrorKind::other, "tray interface: " + text};
  }
  t->object_id = g_dbus_connection_register_object(t->conn, kItemPath,
                                                   g_dbus_node_info_lookup_interface(t->node, kItemInterface),
                                                   &kVtable, t.get(), nullptr, &err);
  if (!t->object_id) {
    std::string text = err->message;
    g_clear_error(&err);
    return Error{ErrorKind::other, "cannot export the tray icon: " + text};
  }
  // Built before the name is claimed, so the menu already exists when a watcher first hears of the
  // item.
  build_menu(*t);

  t->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_item_number++);
  t->own_id = g_bus_own_name_on_connection(t->conn, t->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           on_name_acquired, nullptr, t.get(), nullptr);
  // The `shared_ptr<void>` shares the `Tray`'s control block, so dropping it still runs `~Tray`.
  return std::shared_ptr<void>(t);
}

}  // namespace tarno::tray
