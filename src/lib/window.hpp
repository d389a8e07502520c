#pragma once
// The window, tray and second-start handlers: closing the window only hides it; the
// tray and a second start bring it back; the tray's quit entry ends the program.

#include <string>
#include <vector>

#include "lib/app.hpp"

namespace tarno {

void show_main_window(const ShellHandle& shell);
void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_click(App& app, const TrayEvent& event);
void on_second_instance(const ShellHandle& shell, const std::vector<std::string>& args, const std::string& cwd);
void hide_on_close(Window& window, WindowEvent& event);

// The tray icon "main" with its two-item menu.
TrayOptions tray_options(Image icon);

}  // namespace tarno
