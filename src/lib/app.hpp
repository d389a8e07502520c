#pragma once
// The web-view application shell as the start-up sees it: a builder with plugins, the
// one managed value, the command handler, the window-event handler and the setup hook;
// and the application handed to the setup hook. A platform's shell implements it
// (platform/linux: GTK and WebKitGTK) and the platform's program hands it to run().

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/command.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tarno {

struct AppContext;  // context/context.hpp

enum class PluginKind { single_instance, opener, dialog, notification, process, updater };

struct Plugin {
  PluginKind kind;
  // single_instance only: called in the running copy with a second start's arguments
  // and working folder.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  // opener only: whether links with target "_blank" (or clicked with Ctrl or Shift)
  // open in the system's handler.
  bool open_links = false;
};

// Returns whether the command name is known; an unknown name gets the shell's
// not-found error and no reply from the handler.
using CommandHandler = std::function<bool(CommandCall call, const std::shared_ptr<AppState>& state)>;

struct WindowEvent {
  enum class Kind { close_requested, other } kind = Kind::other;
  bool prevent_close = false;  // set by the handler to cancel a close request
};
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  enum class Button { left, right, middle } button = Button::left;
  enum class ButtonState { down, up } state = ButtonState::up;
};

struct Image {
  const uint8_t* rgba = nullptr;  // four bytes a pixel, rows from top to bottom
  unsigned width = 0, height = 0;
};

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;
  Image icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::function<void(App&, const TrayEvent&)> on_icon_event;
};

// The running application, as the setup hook and the tray handlers get it. Main thread.
class App {
 public:
  virtual ~App() = default;
  virtual ShellHandle handle() = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Builds the tray icon with its menu; the shell keeps it until the process ends.
  virtual Status create_tray(TrayOptions options) = 0;
  // The per-user configuration folder: $XDG_CONFIG_HOME (or ~/.config) joined with the
  // application identifier.
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Image default_window_icon() = 0;
  virtual void request_exit(int code) = 0;
};

struct AppBuilder {
  std::vector<Plugin> plugins;  // initialised in this order
  std::shared_ptr<AppState> managed;
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  std::function<Status(App&)> setup;  // runs once on the event-loop thread
};

// What a shell offers the start-up: builds the application and runs its event loop on the
// calling thread until an exit is requested; returns the requested exit code, or the error
// that kept it from running.
using RunApplication = std::function<Result<int>(AppBuilder builder, std::shared_ptr<const AppContext> context)>;

}  // namespace tarno
