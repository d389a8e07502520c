// The tray item seen from the other end of the bus: a fake StatusNotifierWatcher
// records the registration, and the test reads and clicks the item and its menu the way
// a tray host does.
#include "tray/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "private_bus.hpp"

namespace tarno {
namespace {

using testing::call;
using testing::spin_until;

// AddGlobalTestEnvironment takes ownership, and its SetUp runs before any fixture, so the session
// bus address is set before a fixture's `host` or any FakeWatcher opens a connection.
auto* const bus_env = ::testing::AddGlobalTestEnvironment(new testing::PrivateBus);

// Every override returns an empty, null or success value, so the tray can be built with no real
// shell behind it; `config_dir` gives a path that does not exist.
struct FakeApp : App {
  ShellHandle handle() override { return {}; }
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  Status create_tray(TrayOptions) override { return Ok{}; }
  Result<std::filesystem::path> config_dir() override { return std::filesystem::path("/nonexistent"); }
  Image default_window_icon() override { return {}; }
  void request_exit(int) override {}
};

// Plays the tray host's watcher on a connection of its own.
struct FakeWatcher {
  // Initialized before the constructor body runs, so the object and name below go on a connection
  // whose unique name differs from the tray's.
  GDBusConnection* conn = testing::new_peer_connection();
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0, own_id = 0;
  bool owned = false;
  std::vector<std::string> registered;  // the service names items gave

  FakeWatcher() {
    // Declares the one method the test needs; `node->interfaces[0]` below is this interface.
    node = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        </interface></node>)",
                                        nullptr);
    // Static: one table serves every FakeWatcher, and each instance's state arrives through the
    // user-data pointer `this` given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          const gchar* service = nullptr;
          // "&s" borrows the string from `params`; emplace_back copies it into `registered` before
          // the invocation returns.
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered.emplace_back(service);
          // A null value answers with an empty tuple, which completes the caller's asynchronous
          // call.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    object_id = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
    // Only the name-acquired callback is given; `owned` flips when the bus grants the name.
    own_id = g_bus_own_name_on_connection(
        conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<FakeWatcher*>(d)->owned = true; }, nullptr, this,
        nullptr);
    // Blocks construction until the name is held, so a tray made afterwards already finds a
    // watcher.
    EXPECT_TRUE(spin_until([&] { return owned; }));
  }
  // The name and the object go before the connection is closed, and the node info is freed only
  // once no registration uses its interface.
  ~FakeWatcher() {
    g_bus_unown_name(own_id);
    g_dbus_connection_unregister_object(conn, object_id);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

// A 32x32 icon whose channels differ, so a swapped byte order shows.
struct Icon {
  // 32 × 32 pixels × 4 bytes gives 4096 bytes, zero-filled until the loop below sets them.
  std::vector<uint8_t> rgba = std::vector<uint8_t>(32 * 32 * 4);
  Icon() {
    for (size_t i = 0; i < 32 * 32; ++i) {
      rgba[i * 4 + 0] = 0x10;                          // red
      rgba[i * 4 + 1] = 0x20;                          // green
      // Blue follows the pixel index modulo 256: pixel 7 gets 7, pixel 1023 gets 255.
      rgba[i * 4 + 2] = static_cast<uint8_t>(i % 256);  // blue
      rgba[i * 4 + 3] = 0xff;                          // alpha
    }
  }
};

class TrayTest : public ::testing::Test {
 protected:
  FakeApp app;
  Icon icon;
  std::vector<std::string> menu_events;
  std::vector<TrayEvent> icon_events;
  // A fresh connection per test, playing the tray host; the destructor closes it.
  GDBusConnection* host = testing::new_peer_connection();

  ~TrayTest() override {
    g_dbus_connection_close_sync(host, nullptr, nullptr);
    g_object_unref(host);
  }

  TrayOptions options() {
    TrayOptions s;
    s.id = "main";
    // The image points into `icon.rgba`, a member, so the pixels outlive the options and any tray
    // built from them within a test.
    s.icon = Image{icon.rgba.data(), 32, 32};
    s.tooltip = "Tarno";
    // The id strings "show" and "quit" are what `on_menu_event` reports, as the menu test checks.
    s.menu = {{"show", "Show Tarno", true}, {"quit", "Quit Tarno", true}};
    // The properties test expects ItemIsMenu to be false because of this.
    s.menu_on_left_click = false;
    // Both handlers append to fixture vectors that the tests then poll with spin_until.
    s.on_menu_event = [this](App&, const std::string& id) { menu_events.push_back(id); };
    s.on_icon_event = [this](App&, const TrayEvent& ev) { icon_events.push_back(ev); };
    return s;
  }

  // Holding the returned pointer keeps the tray alive for the test; on failure the error text is
  // printed and null returned.
  std::shared_ptr<void> make_tray() {
    auto tray = tray::create(options(), app);
    EXPECT_TRUE(tray.ok()) << (tray.ok() ? "" : tray.error().text);
    return tray.ok() ? tray.value() : nullptr;
  }

  // The unique name of whoever owns the item's service name.
  std::string owner_of(const std::string& service) {
    // GetNameOwner fails when nobody owns the name; `call` then yields null and this returns an
    // empty string.
    GVariant* r = call(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", service.c_str()));
    if (!r) return "";
    const gchar* owner = nullptr;
    // "&s" borrows from `r`, so the string is copied into `out` before `r` is released.
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(r);
    return out;
  }

  std::string registered_item(FakeWatcher& watcher) {
    // Waits for the first registration; `back()` gives the latest when an item has registered more
    // than once.
    EXPECT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
    return watcher.registered.empty() ? "" : watcher.registered.back();
  }

  // Properties.Get answers "(v)"; the inner value is unwrapped and returned owned by the caller.
  GVariant* item_property(const std::string& service, const char* name) {
    GVariant* r = call(host, service.c_str(), tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_NE(r, nullptr) << name;
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
};

TEST_F(TrayTest, RegistersWithWatcherAndShowsItsProperties) {
  FakeWatcher watcher;
  auto tray = make_tray();
  const std::string service = registered_item(watcher);
  ASSERT_FALSE(service.empty());
  EXPECT_FALSE(owner_of(service).empty());

  GVariant* id = item_property(service, "Id");
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "main");
  g_variant_unref(id);

  GVariant* tip = item_property(service, "ToolTip");
  const gchar* title = nullptr;
  // In the StatusNotifierItem tooltip struct (icon name, pixmaps, title, description), child 2 is
  // the title.
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, "Tarno");
  g_variant_unref(tip);

  GVariant* is_menu = item_property(service, "ItemIsMenu");
  EXPECT_FALSE(g_variant_get_boolean(is_menu));  // the menu opens on the right button only
  g_variant_unref(is_menu);

  GVariant* menu = item_property(service, "Menu");
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), tray::kMenuPath);
  g_variant_unref(menu);

  GVariant* pixmaps = item_property(service, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  gsize n = 0;
  // With element size 1, `n` counts bytes, so a whole 32x32 pixmap gives 4096.
  const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  ASSERT_EQ(n, 32u * 32u * 4u);
  // Pixels 0, 7 and 1023 give blue values 0, 7 and 255; RGBA 10 20 07 ff at pixel 7 must come back
  // as ff 10 20 07.
  for (size_t i : {size_t{0}, size_t{7}, size_t{1023}}) {
    EXPECT_EQ(argb[i * 4 + 0], 0xff) << i;  // A, R, G, B
    EXPECT_EQ(argb[i * 4 + 1], 0x10) << i;
    EXPECT_EQ(argb[i * 4 + 2], 0x20) << i;
    EXPECT_EQ(argb[i * 4 + 3], i % 256) << i;
  }
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

TEST_F(TrayTest, RunsWithoutAHostAndRegistersWhenAWatcherAppearsLater) {
  auto tray = make_tray();
  ASSERT_NE(tray, nullptr);
  // The item is on the bus with nobody to register with.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  // Polls ListNames; each `call` itself spins the main loop, so the tray's server can take the
  // name meanwhile.
  ASSERT_TRUE(spin_until([&] {
    GVariant* r = call(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                       nullptr);
    bool found = false;
    if (r) {
      const gchar** names = nullptr;
      // "^a&s" gives an array of strings borrowed from `r`, so only the array is freed with
      // g_free.
      g_variant_get(r, "(^a&s)", &names);
      for (const gchar** n = names; n && *n; ++n) found = found || std::string_view(*n).starts_with(prefix);
      g_free(names);
      g_variant_unref(r);
    }
    return found;
  }));
  {
    // Leaving this scope destroys the watcher and drops its name, so the later watcher tests that
    // the item registers again when the name reappears.
    FakeWatcher watcher;
    EXPECT_FALSE(registered_item(watcher).empty());
  }
  // A tray host that restarts gets the item again.
  FakeWatcher restarted;
  EXPECT_FALSE(registered_item(restarted).empty());
}

TEST_F(TrayTest, MenuHasExactlyTheTwoItemsAndClicksReachTheHandler) {
  FakeWatcher watcher;
  auto tray = make_tray();
  const std::string service = registered_item(watcher);
  ASSERT_FALSE(service.empty());

  // The menu's server finds the bus on its own, a moment after the item is made: wait
  // until it answers.
  GVariant* layout = nullptr;
  std::string error;
  // Retries GetLayout until it succeeds; `error` keeps the last failure for the assertion below.
  spin_until([&] {
    // Parent 0 is the root, depth -1 asks for every level, and an empty property list asks for all
    // properties; the reply is a revision and a layout, hence child 1 below.
    layout = call(host, service.c_str(), tray::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    return layout != nullptr;
  });
  ASSERT_NE(layout, nullptr) << error;
  GVariant* root = g_variant_get_child_value(layout, 1);
  // In the root's (ia{sv}av) layout, child 2 is the array of child layouts, each wrapped in a
  // variant.
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 2u);

  struct Row {
    gint32 id;
    std::string label;
  };
  std::vector<Row> rows;
  for (gsize i = 0; i < 2; ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    EXPECT_EQ(g_variant_n_children(sub), 0u);  // no submenu
    const gchar* label = nullptr;
    EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    // The lookups leave these untouched when a key is missing, so an absent key counts as true.
    gboolean enabled = TRUE, visible = TRUE;  // absent means the default, true
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(visible);
    const gchar* type = nullptr;
    EXPECT_FALSE(g_variant_lookup(props, "type", "&s", &type));  // not a separator
    rows.push_back({id, label ? label : ""});
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Show Tarno");
  EXPECT_EQ(rows[1].label, "Quit Tarno");

  // Clicked in reverse menu order, so the expected {"quit", "show"} proves events follow click
  // order rather than menu order.
  for (const Row& row : {rows[1], rows[0]}) {
    GVariant* r = call(host, service.c_str(), tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  EXPECT_TRUE(spin_until([&] { return menu_events.size() == 2; }));
  EXPECT_EQ(menu_events, (std::vector<std::string>{"quit", "show"}));
  // Menu clicks must not also surface as icon events.
  EXPECT_TRUE(icon_events.empty());
}

TEST_F(TrayTest, HostRequestsBecomeButtonReleases) {
  FakeWatcher watcher;
  auto tray = make_tray();
  const std::string service = registered_item(watcher);
  ASSERT_FALSE(service.empty());

  // Each host method maps to one button; every case must yield exactly one released click.
  const struct {
    const char* method;
    TrayEvent::Button button;
  } cases[] = {
      {"Activate", TrayEvent::Button::left},
      {"SecondaryActivate", TrayEvent::Button::middle},
      {"ContextMenu", TrayEvent::Button::right},
  };
  for (const auto& c : cases) {
    // Cleared per case so the size check below counts only this call's event.
    icon_events.clear();
    std::string error;
    // "(ii)" passes coordinates 10 and 20.
    GVariant* r = call(host, service.c_str(), tray::kItemPath, "org.kde.StatusNotifierItem", c.method,
                       g_variant_new("(ii)", 10, 20), &error);
    ASSERT_NE(r, nullptr) << c.method << ": " << error;
    g_variant_unref(r);
    // The event may arrive after the reply, so the test waits for it.
    ASSERT_TRUE(spin_until([&] { return !icon_events.empty(); })) << c.method;
    ASSERT_EQ(icon_events.size(), 1u) << c.method;
    EXPECT_EQ(icon_events[0].kind, TrayEvent::Kind::click) << c.method;
    EXPECT_EQ(icon_events[0].button, c.button) << c.method;
    EXPECT_EQ(icon_events[0].state, TrayEvent::ButtonState::up) << c.method;
  }
  EXPECT_TRUE(menu_events.empty());
}

TEST_F(TrayTest, RefusesOptionsItCannotShow) {
  // Each copy breaks one thing, an empty image or an empty id on the second menu entry, and create
  // must refuse both.
  TrayOptions no_icon = options();
  no_icon.icon = Image{};
  EXPECT_FALSE(tray::create(std::move(no_icon), app).ok());
  TrayOptions no_id = options();
  no_id.menu[1].id.clear();
  EXPECT_FALSE(tray::create(std::move(no_id), app).ok());
}

}  // namespace
}  // namespace tarno
