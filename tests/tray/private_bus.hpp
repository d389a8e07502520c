#pragma once
// A private session bus for one test binary, and the small helpers that tests of our
// D-Bus services need: a second connection that plays the other side (a tray host, a
// notification daemon) and a way to wait for the main loop without blocking it.
// Calls from the test side are asynchronous because the service under test answers on
// the same main loop.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace tarno::testing {

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
  }
  void TearDown() override {
    // Stop, not down: down waits for every user of the shared connection to let go.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    // The object stays referenced: disposing it would wait for that connection again.
    g_test_dbus_stop(bus_);
  }
  static std::string address() { return g_getenv("DBUS_SESSION_BUS_ADDRESS"); }

 private:
  GTestDBus* bus_ = nullptr;
};

// Runs the default main context until `done` holds or `seconds` pass; returns `done()`.
// The limit is generous on purpose: a loaded machine may take seconds for what usually
// takes milliseconds, and a test waits for the state, not for a time.
inline bool spin_until(const std::function<bool()>& done, double seconds = 60.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A connection of its own to the private bus, with its own unique name.
inline GDBusConnection* new_peer_connection() {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      PrivateBus::address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  EXPECT_NE(c, nullptr) << (err ? err->message : "");
  g_clear_error(&err);
  return c;
}

// One method call made asynchronously and waited for on the main loop. Returns the
// reply (owned by the caller) or null, with the error text in `error_text`.
inline GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                      GVariant* params, std::string* error_text = nullptr) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } out;
  g_dbus_connection_call(
      c, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto& o = *static_cast<Outcome*>(data);
        GError* err = nullptr;
        o.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) o.error = err->message;
        g_clear_error(&err);
        o.done = true;
      },
      &out);
  spin_until([&] { return out.done; }, 90.0);
  if (error_text) *error_text = out.error;
  return out.reply;
}

}  // namespace tarno::testing
