/*
 * Sends desktop notifications as Notify calls to org.freedesktop.Notifications over one cached
 * session-bus connection. Every entry point first gets its own reference from session_bus. It then
 * asks the bus daemon whether the service has an owner or can be activated, and releases the
 * reference when done. show repairs the text to valid UTF-8 and fires the call without a reply
 * handler, so it reports only failures that are known before sending.
 */
#include "notify/notify.hpp"

#include <gio/gio.h>

#include <mutex>

namespace tarno::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kBusTimeoutMs = 1000;  // the bus daemon itself answers these at once

// The shared session connection, held for the life of the process: a connection whose
// last reference goes away is closed, and a message still queued on it is lost.
GDBusConnection* session_bus() {
  static std::mutex mu;
  static GDBusConnection* held = nullptr;
  std::lock_guard lock(mu);
  // A connection that has closed is dropped here so that the next line opens a fresh one instead
  // of handing out a dead one.
  if (held && g_dbus_connection_is_closed(held)) g_clear_object(&held);
  if (!held) held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The cache keeps its own reference and each caller gets another, which it must unref. The
  // result is null when no session bus can be reached.
  return held ? G_DBUS_CONNECTION(g_object_ref(held)) : nullptr;
}

// Asks the bus daemon a yes/no question about kService. An error, a timeout or a reply of the
// wrong type all count as false.
bool bus_says_true(GDBusConnection* conn, const char* method) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, g_variant_new("(s)", kService),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                                            nullptr);
  if (!r) return false;
  gboolean yes = FALSE;
  g_variant_get(r, "(b)", &yes);
  g_variant_unref(r);
  return yes;
}

bool activatable(GDBusConnection* conn) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                                            nullptr);
  if (!r) return false;
  const gchar** names = nullptr;
  // "^a&s" borrows the strings from r, so only the array itself is freed with g_free, and that
  // happens before r is released.
  g_variant_get(r, "(^a&s)", &names);
  const bool found = names && g_strv_contains(names, kService);
  g_free(names);
  g_variant_unref(r);
  return found;
}

// The activatable list is fetched only when the name has no current owner.
bool service_present(GDBusConnection* conn) { return bus_says_true(conn, "NameHasOwner") || activatable(conn); }

}  // namespace

bool available() {
  GDBusConnection* conn = session_bus();
  if (!conn) return false;
  const bool present = service_present(conn);
  g_object_unref(conn);
  return present;
}

Status show(std::string title, std::string body) {
  GDBusConnection* conn = session_bus();
  if (!conn) return Error{ErrorKind::not_found, "no session bus for notifications"};
  if (!service_present(conn)) {
    g_object_unref(conn);
    return Error{ErrorKind::not_found, "no notification service"};
  }
  // g_utf8_make_valid returns a newly allocated copy with ill-formed bytes replaced; both copies
  // are freed after the call.
  gchar* summary = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
  gchar* text = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
  GVariantBuilder hints;
  // The hints stay empty. In the Notify tuple below, replaces_id 0 asks for a new notification and
  // an expire timeout of -1 leaves the duration to the server.
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Without a callback the call goes out as no-reply-expected: nothing waits for it.
  g_dbus_connection_call(conn, kService, kPath, kService, "Notify",
                         g_variant_new("(susss@asa{sv}i)", "Tarno", 0u, "", summary, text,
                                       g_variant_new_strv(nullptr, 0), &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  // g_variant_new has already copied the strings into the message, so they can be freed at once.
  g_free(summary);
  g_free(text);
  g_object_unref(conn);
  return Ok{};
}

}  // namespace tarno::notify
