#pragma once
// The shell's internals: the running application (Runner), which the files of this folder
// implement one job each:
//   application.cpp   the single-instance GtkApplication, start-up and exit
//   window.cpp        the window "main", and the handles the core gets (Shell, App, Window)
//   web_view.cpp      the web view, the tarno:// scheme that serves the embedded page, and
//                     the top frame's bridge wrapper
//   navigation.cpp    what the view may load and open, and its permission requests
//   messages.cpp      the bridge: one message from the page, judged and dispatched
//   plugins.cpp       the plugin operations (event, notification, process, dialog, updater)
//   dialogs.cpp, updater_glue.cpp, drag_drop.cpp, opener.cpp: one service each
// Everything that touches GTK or WebKit runs on the main thread; replies and events from
// other threads are marshalled (reply.cpp, event_bridge.cpp, main_thread.cpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "common/uuid.hpp"
#include "context/context.hpp"
#include "drag_drop.hpp"
#include "event_bridge.hpp"
#include "lib/app.hpp"
#include "plugin_args.hpp"
#include "reply.hpp"
#include "updater_glue.hpp"

namespace tarno::shell {

class Runner;

// The window handed to the core.
class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(GtkWindow* window) : window_(window) {}
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Status hide() override;
  Status set_icon(std::span<const uint8_t> rgba, unsigned width, unsigned height) override;
  GtkWindow* gtk() const { return window_; }

 private:
  GtkWindow* window_;
};

// What tasks hold of the running application.
class GtkShell final : public Shell {
 public:
  GtkShell(Runner& runner, std::shared_ptr<EventBridge> events) : runner_(runner), events_(std::move(events)) {}
  void emit(std::string_view event, std::string payload_json) override { events_->emit(event, payload_json); }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  void request_exit(int code) override;
  Status open_folder(const std::string& path) override;

 private:
  Runner& runner_;
  std::shared_ptr<EventBridge> events_;
};

// The application as the setup hook and the tray handlers see it. Main thread.
class GtkAppHandle final : public App {
 public:
  explicit GtkAppHandle(Runner& runner) : runner_(runner) {}
  ShellHandle handle() override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Status create_tray(TrayOptions options) override;
  Result<std::filesystem::path> config_dir() override;
  Image default_window_icon() override;
  void request_exit(int code) override;

 private:
  Runner& runner_;
  std::vector<std::shared_ptr<void>> trays_;
};

class Runner {
 public:
  Runner(AppBuilder builder, std::shared_ptr<const AppContext> context);

  Result<int> run();

  // Main thread.
  std::shared_ptr<GtkWindowHandle> main_window() const { return main_window_; }
  const AppContext& context() const { return *context_; }
  ShellHandle handle() const { return ShellHandle(shell_); }

  // Any thread.
  void request_exit(int code);

 private:
  // application.cpp
  static void on_startup(GApplication*, gpointer self) { static_cast<Runner*>(self)->startup(); }
  static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self);
  void startup();

  // window.cpp
  void build_window(const WindowConfig& config);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  // web_view.cpp
  WebKitWebView* build_web_view();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  // navigation.cpp
  void keep_navigation_on_app(WebKitWebView* view);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);

  // messages.cpp
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(JSCValue* value, Reply reply);

  // plugins.cpp
  void handle_plugin(const std::string& op, const Json& args, Reply reply);
  bool has_plugin(PluginKind kind) const;

  AppBuilder builder_;
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<EventBridge> events_;
  std::shared_ptr<GtkShell> shell_;
  std::unique_ptr<GtkAppHandle> app_handle_;

  GtkApplication* gapp_ = nullptr;
  std::shared_ptr<GtkWindowHandle> main_window_;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;

  // Plugins, as the builder registered them.
  std::function<void(std::vector<std::string>, std::string)> on_second_instance_;
  bool single_instance_ = false;
  bool open_links_ = false;
  std::vector<PluginKind> plugins_;

  const std::string frame_token_ = new_uuid_v4();  // marks the top frame's messages
  std::optional<Error> setup_error_;
  std::atomic<int> exit_code_{0};
  bool primary_ = false;
  uint64_t next_listener_ = 1;
  DragDrop drag_drop_;
  UpdaterGlue updater_;
};

}  // namespace tarno::shell
