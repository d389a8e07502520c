// The window "main" with the web view in it, and the handles the core gets of the running
// application: the Shell that tasks hold, the App of the setup hook and the Window.

#include "application.hpp"
#include "opener.hpp"
#include "tray/tray.hpp"

namespace tarno::shell {

// ---------------------------------------------------------------------------------------
// The window handed to the core

Status GtkWindowHandle::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  return Ok{};
}

Status GtkWindowHandle::unminimize() {
  gtk_window_deiconify(window_);
  return Ok{};
}

Status GtkWindowHandle::set_focus() {
  gtk_window_present(window_);
  return Ok{};
}

Status GtkWindowHandle::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return Ok{};
}

// Accepts only tightly packed 8-bit RGBA, 4 bytes per pixel: a 16 by 16 icon must be exactly 1024
// bytes. Zero sizes are refused before anything is built.
Status GtkWindowHandle::set_icon(std::span<const uint8_t> rgba, unsigned width, unsigned height) {
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) {
    return Error{ErrorKind::invalid_data, "icon pixels do not match its size"};
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's span outliving
  // this call.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return Error{ErrorKind::other, "cannot make the icon image"};
  // The window keeps its own reference to the icon, so this function's reference is dropped right
  // after.
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
  return Ok{};
}

// ---------------------------------------------------------------------------------------
// Shell and App

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  // "main" is the only window; any other label gets nullptr rather than an error.
  return label == "main" ? runner_.main_window() : nullptr;
}

void GtkShell::request_exit(int code) { runner_.request_exit(code); }

Status GtkShell::open_folder(const std::string& path) { return shell::open_folder(path); }

ShellHandle GtkAppHandle::handle() { return runner_.handle(); }

std::shared_ptr<Window> GtkAppHandle::get_window(std::string_view label) {
  return label == "main" ? runner_.main_window() : nullptr;
}

// Each created tray is kept in trays_, so it lives as long as this handle does.
Status GtkAppHandle::create_tray(TrayOptions options) {
  auto tray = tray::create(std::move(options), *this);
  if (!tray) return std::move(tray).error();
  trays_.push_back(std::move(*tray));
  return Ok{};
}

// The folder is the user's configuration base joined with the app identifier, such as a base of
// ~/.config with identifier "x" giving ~/.config/x. It is not created here.
Result<std::filesystem::path> GtkAppHandle::config_dir() {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0') return Error{ErrorKind::not_found, "no configuration folder"};
  return std::filesystem::path(base) / runner_.context().config.identifier;
}

// The Image points into the context's icon pixels without copying them, so it is valid only while
// that context lives.
Image GtkAppHandle::default_window_icon() {
  const auto& icon = runner_.context().default_window_icon;
  return Image{icon.rgba.data(), icon.width, icon.height};
}

void GtkAppHandle::request_exit(int code) { runner_.request_exit(code); }

// ---------------------------------------------------------------------------------------
// The window

void Runner::build_window(const WindowConfig& config) {
  // The view is built first so that drag and drop and the window can take it.
  view_ = build_web_view();
  if (config.drag_drop) drag_drop_.attach(view_, events_);

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(gapp_));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  // Zero-initialised hints matter only for the minimum size, the one field that GDK_HINT_MIN_SIZE
  // tells GTK to read.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto& icon = context_->default_window_icon;
  // main_window_ is set before the delete handler is connected, since on_delete dereferences it.
  main_window_ = std::make_shared<GtkWindowHandle>(window);
  (void)main_window_->set_icon(icon.rgba, icon.width, icon.height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

  events_->attach(view_);
  // A config.url of "index.html" loads kOrigin + "/index.html", served by the tarno scheme
  // handler.
  const std::string start = std::string(kOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view_, start.c_str());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window));
}

// When the window event handler sets prevent_close, returning TRUE keeps GTK from destroying the
// window. Otherwise the program asks to exit with status 0 and lets the close go ahead.
gboolean Runner::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  if (r->builder_.window_event_handler) r->builder_.window_event_handler(*r->main_window_, event);
  if (event.prevent_close) return TRUE;
  r->request_exit(0);  // the one window closes: so does the program
  return FALSE;
}

}  // namespace tarno::shell
