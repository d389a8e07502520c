#include "opener.hpp"

#include <gio/gio.h>

namespace tarno::shell {

namespace {

// Takes over err and frees it, so the caller must not use it afterwards.
std::string error_text(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

}  // namespace

Status open_folder(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* err = nullptr;
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowFolders", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (r != nullptr) {
      g_variant_unref(r);
      shown = true;
    }
    g_object_unref(bus);
  }
  // Clears any bus error, so err is null again before the launch call, which may set it.
  g_clear_error(&err);
  if (!shown && !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    g_free(uri);
    return Error{ErrorKind::other, error_text(err)};
  }
  g_free(uri);
  return Ok{};
}

void open_uri(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) g_clear_error(&err);
}

}  // namespace tarno::shell
