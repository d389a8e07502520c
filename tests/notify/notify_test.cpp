// Notifications reach a fake daemon that lives on the same main loop as the caller, so a
// sender that waited for the daemon's answer would stall and fail here.
#include "notify/notify.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private_bus.hpp"

namespace tarno {
namespace {

using testing::spin_until;

// The private bus environment is registered during static initialization, so the bus exists before
// any test runs; the returned pointer is kept only so the call is made.
auto* const bus_env = ::testing::AddGlobalTestEnvironment(new testing::PrivateBus);

struct Received {
  std::string app, summary, body;
};

// Serves Notify on its own peer connection to the private bus and records the text arguments of
// each call.
struct FakeDaemon {
  // Runs as a member initializer before the constructor body, so conn is ready when the object is
  // registered.
  GDBusConnection* conn = testing::new_peer_connection();
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0, own_id = 0;
  bool owned = false;
  std::vector<Received> received;

  FakeDaemon() {
    // The declared argument list must match the format string in the method handler, or the call
    // cannot be decoded.
    node = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
        </method></interface></node>)",
                                        nullptr);
    // Static so that it outlives the registration; the captureless lambda converts to the function
    // pointer GDBus expects, and the daemon arrives through the user data.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          // The &s items borrow strings from params, so they are copied into std::string by
          // push_back before the handler returns; the null pointers skip actions, hints and
          // timeout.
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                        nullptr);
          static_cast<FakeDaemon*>(data)->received.push_back({app, summary, body});
          // Replies with id 1 on every call.
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    object_id = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
    // The name-acquired callback sets owned; the tests do not see the service until that has run
    // on the main loop.
    own_id = g_bus_own_name_on_connection(
        conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<FakeDaemon*>(d)->owned = true; }, nullptr, this,
        nullptr);
    // Keeps the loop running until the name is owned, so each test starts with the service
    // visible.
    EXPECT_TRUE(spin_until([&] { return owned; }));
  }
  // The name and the object are released before the connection is closed and freed.
  ~FakeDaemon() {
    g_bus_unown_name(own_id);
    g_dbus_connection_unregister_object(conn, object_id);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

TEST(Notify, WithoutAServiceNothingIsSentAndShowFails) {
  // spin_until keeps the main loop turning until no service is seen, rather than checking once.
  EXPECT_TRUE(spin_until([] { return !notify::available(); }));
  const Status s = notify::show("Files received", "2 files from Alice");
  ASSERT_FALSE(s.ok());
  // A failure must come with a message, not only a failed status.
  EXPECT_FALSE(s.error().text.empty());
}

TEST(Notify, TitleAndBodyArriveFromTarno) {
  FakeDaemon daemon;
  EXPECT_TRUE(notify::available());

  const struct {
    std::string title, body, want_title, want_body;
  } cases[] = {
      {"Alice wants to send you 2 files", "a.txt, b.txt", "Alice wants to send you 2 files", "a.txt, b.txt"},
      // A peer's name with a broken byte is repaired, not dropped and not a crash.
      {"Files received", std::string("1 file from Bo\xff"), "Files received", "1 file from Bo\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // show returns before the daemon has handled the call, so arrival is detected by the count
    // rising from before.
    const size_t before = daemon.received.size();
    ASSERT_TRUE(notify::show(c.title, c.body).ok());
    ASSERT_TRUE(spin_until([&] { return daemon.received.size() == before + 1; })) << c.title;
    const Received& got = daemon.received.back();
    // Every notification is sent with the app name Tarno, whatever the title.
    EXPECT_EQ(got.app, "Tarno");
    EXPECT_EQ(got.summary, c.want_title);
    EXPECT_EQ(got.body, c.want_body);
  }
}

}  // namespace
}  // namespace tarno
