/*
 * Handlers the shell calls for the tray, the main window and a second start. Each path that shows
 * the window goes through show_main_window, which does nothing when there is no window "main".
 */
#include "lib/window.hpp"

namespace tarno {

void show_main_window(const ShellHandle& shell) {
  auto window = shell.get_window("main");
  if (!window) return;
  // Each request regardless of the one before; errors are ignored.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  // These ids are the two menu items built in tray_options; any other id is ignored.
  if (item_id == "show") {
    show_main_window(app.handle());
  } else if (item_id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_click(App& app, const TrayEvent& event) {
  // Only the release of a plain left click shows the window; presses, double clicks and hovering
  // do nothing.
  if (event.kind == TrayEvent::Kind::click && event.button == TrayEvent::Button::left &&
      event.state == TrayEvent::ButtonState::up) {
    show_main_window(app.handle());
  }
}

void on_second_instance(const ShellHandle& shell, const std::vector<std::string>&, const std::string&) {
  show_main_window(shell);
}

void hide_on_close(Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  (void)window.hide();
  // Tells the shell to keep the window alive; it was only hidden above.
  event.prevent_close = true;
}

TrayOptions tray_options(Image icon) {
  TrayOptions options;
  options.id = "main";
  options.icon = icon;
  options.tooltip = "Tarno";
  options.menu = {{"show", "Show Tarno", true}, {"quit", "Quit Tarno", true}};
  options.menu_on_left_click = false;
  options.on_menu_event = on_tray_menu_event;
  options.on_icon_event = on_tray_click;
  return options;
}

}  // namespace tarno
