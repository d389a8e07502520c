#pragma once
// What the core needs of the running desktop application, and nothing more: emitting
// events to the page, the main window, an exit request and the opener. The Linux
// platform layer (platform/linux) implements it on GTK and WebKitGTK; tests use fakes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarno {

// One window of the application. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status hide() = 0;
  // RGBA pixels, four bytes a pixel, rows from top to bottom.
  virtual Status set_icon(std::span<const uint8_t> rgba, unsigned width, unsigned height) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event with its JSON payload text to the page. Callable from any thread,
  // cheap, never waits; delivery happens later on the main thread, in order. A failure
  // to deliver is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The window with that label, if it exists. Main thread only.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void request_exit(int code) = 0;
  // Opens a folder in the system file manager; the error carries the opener's text.
  // Callable from any thread; it may wait for the desktop, so never call it from the
  // main thread.
  virtual Status open_folder(const std::string& path) = 0;
};

// The handle of the running application, copied freely into tasks.
class ShellHandle {
 public:
  ShellHandle() = default;
  explicit ShellHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  void emit(std::string_view event, std::string payload_json) const {
    if (shell_) shell_->emit(event, std::move(payload_json));
  }
  std::shared_ptr<Window> get_window(std::string_view label) const {
    return shell_ ? shell_->get_window(label) : nullptr;
  }
  void request_exit(int code) const {
    if (shell_) shell_->request_exit(code);
  }
  Status open_folder(const std::string& path) const {
    if (!shell_) return Error{ErrorKind::other, "no opener"};
    return shell_->open_folder(path);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace tarno
