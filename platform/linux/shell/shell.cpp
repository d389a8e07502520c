// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (single instance over the
// session bus), the window "main" with a web view showing the embedded page under
// tarno://app/, the page-to-native bridge with its access checks, events to the page,
// dialogs, notifications, drag and drop and the opener. Everything that touches GTK or
// WebKit runs on the main thread; replies and events from other threads are marshalled.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge.hpp"
#include "common/uuid.hpp"
#include "context/context.hpp"
#include "event_bridge.hpp"
#include "json/write.hpp"
#include "lib/app.hpp"

#if TARNO_HAVE_TRAY
#include "tray/tray.hpp"
#endif
#if TARNO_HAVE_NOTIFY
#include "notify/notify.hpp"
#endif
#if TARNO_HAVE_UPDATER
#include "updater/updater.hpp"
#endif

namespace tarno {

namespace {

using shell::EventBridge;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Small helpers

std::vector<std::string> process_args() {
  // The kernel lists the arguments NUL-separated with a trailing NUL: "a\0-v\0" yields "a" at pos
  // 0 and "-v" at pos 2, then pos reaches 5 and the loop stops, so no empty last entry appears.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (size_t pos = 0; pos < all.size();) {
    const auto end = all.find('\0', pos);
    args.push_back(all.substr(pos, end - pos));
    // A last argument without a terminating NUL ends at npos, and substr then takes the rest of
    // the string.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // An unreadable or empty file still yields a program name, so the argv handed to GLib always has
  // an argv[0].
  if (args.empty()) args.push_back("tarno");
  return args;
}

// Missing keys and non-boolean values read as false, so {"multiple": 1} does not ask for several
// files.
bool get_bool(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Missing keys and non-string values read as an empty string, which callers treat as unset.
std::string get_string(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes ownership of err: the GError is freed after its message is copied, so callers must not use
// or free it again. A null err gives "unknown error".
std::string error_text(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

// Runs `fn` on the main loop: at once when already on it, else at the next turn.
void on_main(std::function<void()> fn) {
  // GLib carries only a pointer, so the function moves to the heap, and the destroy notify deletes
  // it after the call. A null context selects the global default context, the one the GApplication
  // loop runs.
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // The job runs once: G_SOURCE_REMOVE stops GLib from calling it again.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---------------------------------------------------------------------------------------
// A pending reply to one postMessage from the page. It may be answered from any thread;
// the answer is marshalled to the main thread before WebKit sees it. One that is never
// answered rejects the page's promise instead of leaving it pending forever.

class ReplyBox {
 public:
  // Takes its own references on the reply and the context, so both outlive the signal handler that
  // delivered them and can still be used when an answer arrives later.
  ReplyBox(WebKitScriptMessageReply* reply, JSCContext* jsc)
      : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}
  ReplyBox(const ReplyBox&) = delete;
  ReplyBox& operator=(const ReplyBox&) = delete;

  // The last owner can be a background thread, so the error reply and both unrefs are queued to
  // the main thread. The raw pointers are copied out because the box is gone by the time the job
  // runs.
  ~ReplyBox() {
    auto* reply = reply_;
    auto* jsc = jsc_;
    // If an answer was claimed, its queued job holds a shared_ptr to this box, so the box cannot
    // be destroyed before that job has given WebKit the answer.
    const bool answered = done_.load();
    on_main([reply, jsc, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "the call produced no reply");
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  }

  // exchange lets exactly one caller win even when two threads answer at once; every later call
  // returns without queuing anything.
  static void answer(const std::shared_ptr<ReplyBox>& box, Result<std::string> result) {
    if (box->done_.exchange(true)) return;
    // The captured box keeps the reply alive until WebKit has the answer, so the destructor's
    // unref always comes after it.
    on_main([box, result = std::move(result)] {
      // A success is handed over as a JavaScript string built in the sender's context; a failure
      // rejects the call with the error's text.
      if (result) {
        JSCValue* value = jsc_value_new_string(box->jsc_, result->c_str());
        webkit_script_message_reply_return_value(box->reply_, value);
        // Drops this function's reference to the new value once WebKit has been given it.
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(box->reply_, result.error().text.c_str());
      }
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::atomic<bool> done_{false};
};

using Reply = std::shared_ptr<ReplyBox>;

// Blocking work (notifications, the updater) runs off the main thread.
void answer_in_background(Reply reply, std::function<Result<std::string>()> fn) {
  // Each call gets its own detached thread. The thread owns the box until fn returns, and its
  // result, success or error, goes through answer, so the reply is settled on the main thread.
  std::thread([reply = std::move(reply), fn = std::move(fn)] { ReplyBox::answer(reply, fn()); }).detach();
}

// ---------------------------------------------------------------------------------------
// The window handed to the core.

class GtkWindowHandle final : public Window {
 public:
  // Stores the pointer with no reference of its own.
  explicit GtkWindowHandle(GtkWindow* window) : window_(window) {}

  // Each of these methods calls GTK directly, so it must run on the main thread, and each reports
  // success unconditionally.
  Status show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return Ok{};
  }
  Status unminimize() override {
    gtk_window_deiconify(window_);
    return Ok{};
  }
  // gtk_window_present raises the window and asks the window manager for focus; the window manager
  // decides whether focus is granted.
  Status set_focus() override {
    gtk_window_present(window_);
    return Ok{};
  }
  Status hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return Ok{};
  }
  Status set_icon(std::span<const uint8_t> rgba, unsigned width, unsigned height) override {
    // The pixels must be tightly packed 8-bit RGBA. A 32 by 32 icon needs exactly 32 * 32 * 4 =
    // 4096 bytes; any other size, or a zero dimension, is refused before GDK sees the buffer.
    if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) {
      return Error{ErrorKind::invalid_data, "icon pixels do not match its size"};
    }
    // g_bytes_new copies the pixels, so the caller's span need not outlive the pixbuf.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // The row stride is width * 4, with no padding between rows.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width * 4));
    // The pixbuf holds its own reference to the bytes, so this one can go at once.
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return Error{ErrorKind::other, "cannot make the icon image"};
    // gtk_window_set_icon keeps its own reference, so the local one is released right after.
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    return Ok{};
  }

  GtkWindow* gtk() const { return window_; }

 private:
  GtkWindow* window_;
};

// ---------------------------------------------------------------------------------------

class Runner;

// The core's view of the shell. It forwards to the Runner, which it holds by reference, so the
// Runner must outlive it; run_application never frees the Runner.
class GtkShell final : public Shell {
 public:
  GtkShell(Runner& runner, std::shared_ptr<EventBridge> bridge) : runner_(runner), bridge_(std::move(bridge)) {}
  // Passes straight to the EventBridge; the payload is expected to be JSON text already.
  void emit(std::string_view event, std::string payload_json) override { bridge_->emit(event, payload_json); }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  void request_exit(int code) override;
  Status open_folder(const std::string& path) override;

 private:
  Runner& runner_;
  std::shared_ptr<EventBridge> bridge_;
};

// The handle given to the builder's setup callback. Trays it creates are kept in trays_ so they
// live as long as this handle.
class GtkAppHandle final : public App {
 public:
  explicit GtkAppHandle(Runner& runner) : runner_(runner) {}
  ShellHandle handle() override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Status create_tray(TraySpec options) override;
  Result<std::filesystem::path> config_dir() override;
  Image default_window_icon() override;
  void request_exit(int code) override;

 private:
  Runner& runner_;
  // Type-erased owners: shared_ptr<void> still runs the deleter of the type it was made from.
  std::vector<std::shared_ptr<void>> trays_;
};

// Drag and drop of files from other programs onto the view.
struct DragState {
  bool active = false;         // an outside drag with files is over the view
  bool enter_pending = false;  // waiting for the file list to send "enter"
  // Set by drag-drop until the dropped file list arrives; a queued leave that still runs sees it
  // and does nothing.
  bool dropping = false;
  // GLib source id of the queued leave, 0 when none is queued. Motion and drop remove it.
  guint leave_idle = 0;
  int x = 0, y = 0;  // physical pixels
};

// Owns the GtkApplication, the window, the web view and the plugin state for one run.
// run_application never frees it, so the pointers to it passed to GLib as user data stay valid for
// the life of the process.
class Runner {
 public:
  Runner(AppBuilder builder, std::shared_ptr<const AppContext> context)
      : builder_(std::move(builder)), context_(std::move(context)) {
    // The bridge is made first: the shell needs it now, and build_window attaches it to the view
    // later.
    bridge_ = std::make_shared<EventBridge>();
    shell_ = std::make_shared<GtkShell>(*this, bridge_);
    app_handle_ = std::make_unique<GtkAppHandle>(*this);
  }

  Result<int> run();

  // Main thread.
  std::shared_ptr<GtkWindowHandle> main_window() const { return main_window_; }
  const AppContext& context() const { return *context_; }
  ShellHandle handle() const { return ShellHandle(shell_); }

  // Any thread.
  void request_exit(int code) {
    // Stored before the quit is queued, so run() reads this code once the loop returns. A later
    // call overwrites an earlier code.
    exit_code_ = code;
    // The quit runs on the main thread. gapp_ is checked because it is null until run() creates
    // the application.
    on_main([this] {
      if (gapp_ != nullptr) g_application_quit(G_APPLICATION(gapp_));
    });
  }

 private:
  static void on_startup(GApplication*, gpointer self) { static_cast<Runner*>(self)->startup(); }
  static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self);
  void startup();
  void build_window(const WindowConfig& config);

  // The bridge.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(JSCValue* value, Reply reply);
  void handle_plugin(const std::string& op, const Json& args, Reply reply);
  void open_dialog(const Json& args, Reply reply);
  void notify(std::string title, std::string body, Reply reply);
  void check_update(Reply reply);
  void download_and_install(Reply reply);

  // Serving the page and keeping navigation on it.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  // Drag and drop.
  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);
  bool is_outside_file_drag(GtkWidget* w, GdkDragContext* ctx) const;
  void emit_drag(const char* type, const std::vector<std::string>* paths);

  AppBuilder builder_;
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<EventBridge> bridge_;
  std::shared_ptr<GtkShell> shell_;
  std::unique_ptr<GtkAppHandle> app_handle_;

  GtkApplication* gapp_ = nullptr;
  std::shared_ptr<GtkWindowHandle> main_window_;
  // Set in build_window. handle_message and the automation hook read it.
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;

  // Plugins, as the builder registered them.
  std::function<void(std::vector<std::string>, std::string)> on_second_instance_;
  bool single_instance_ = false;
  bool open_links_ = false;
  std::vector<PluginKind> plugins_;

  // Generated once per Runner and embedded in the top-frame script by build_window; handle_message
  // checks incoming messages against it.
  const std::string frame_token_ = new_uuid_v4();  // marks the top frame's messages
  // Set by startup when the window config is missing or setup fails; run() returns it as its
  // error.
  std::optional<Error> setup_error_;
  // Atomic because request_exit may be called from any thread.
  std::atomic<int> exit_code_{0};
  // Set only in startup, which GLib runs in the primary copy; run() uses it to choose its return
  // value.
  bool primary_ = false;
  // Set by process|restart; run() starts the program again after the loop ends.
  bool restart_ = false;
  // Source of event|listen ids, counting up from 1.
  uint64_t next_listener_ = 1;
  DragState drag_;
  // Interned in build_window before any drag handler is connected.
  GdkAtom uri_list_ = nullptr;
#if TARNO_HAVE_UPDATER
  // The release the last check found; download_and_install installs it.
  std::mutex update_mu_;
  // Written by the check's background thread and read by download_and_install on the main thread,
  // hence update_mu_.
  std::optional<updater::UpdateInfo> update_;
#endif

  friend class GtkShell;
};

// ---------------------------------------------------------------------------------------
// Shell and App

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  // Only "main" exists; any other label gives null, and so does "main" before build_window has
  // run.
  return label == "main" ? runner_.main_window() : nullptr;
}

void GtkShell::request_exit(int code) { runner_.request_exit(code); }

// First asks the desktop's file manager over D-Bus to show the folder. If the session bus or the
// call fails, the folder's file URI goes to the default handler instead.
Status GtkShell::open_folder(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* err = nullptr;
  bool shown = false;
  // An unreachable session bus leaves shown false and err set; that error is dropped below,
  // because the fallback gets its own chance.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    // ShowFolders takes an array of URIs and a startup id, here empty; the call waits at most 3000
    // ms.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowFolders", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (r != nullptr) {
      g_variant_unref(r);
      shown = true;
    }
    g_object_unref(bus);
  }
  // Clears any D-Bus error so that err is free for the fallback, which reports its own failure.
  g_clear_error(&err);
  // Only the fallback's failure reaches the caller; error_text frees err.
  if (!shown && !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    g_free(uri);
    return Error{ErrorKind::other, error_text(err)};
  }
  g_free(uri);
  return Ok{};
}

ShellHandle GtkAppHandle::handle() { return runner_.handle(); }

std::shared_ptr<Window> GtkAppHandle::get_window(std::string_view label) {
  return label == "main" ? runner_.main_window() : nullptr;
}

// In builds without tray support this succeeds and does nothing, so apps that call it still start.
Status GtkAppHandle::create_tray(TraySpec options) {
#if TARNO_HAVE_TRAY
  auto tray = tray::create(std::move(options), *this);
  // A failure from the tray module goes to the caller, and nothing is stored.
  if (!tray) return std::move(tray).error();
  trays_.push_back(std::move(*tray));
#else
  (void)options;
#endif
  return Ok{};
}

// Joins the user's configuration folder with the app identifier: an identifier "ident" gives
// ~/.config/ident when XDG_CONFIG_HOME is unset. The folder is not created here.
Result<std::filesystem::path> GtkAppHandle::config_dir() {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0') return Error{ErrorKind::not_found, "no configuration folder"};
  return std::filesystem::path(base) / runner_.context().config.identifier;
}

// Built from the context's icon pixels and dimensions.
Image GtkAppHandle::default_window_icon() {
  const auto& icon = runner_.context().default_window_icon;
  return Image{icon.rgba.data(), icon.width, icon.height};
}

void GtkAppHandle::request_exit(int code) { runner_.request_exit(code); }

// ---------------------------------------------------------------------------------------
// Start-up

Result<int> Runner::run() {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  for (const auto& p : builder_.plugins) {
    plugins_.push_back(p.kind);
    if (p.kind == PluginKind::single_instance) {
      single_instance_ = true;
      // If single_instance is registered more than once, the last registration's callback wins.
      on_second_instance_ = p.on_second_instance;
    }
    // open_links likewise comes from the last opener registered.
    if (p.kind == PluginKind::opener) open_links_ = p.open_links;
  }
  if (!single_instance_) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);

  // The configured identifier is the application id, and so the bus name a second copy looks for.
  gapp_ = gtk_application_new(context_->config.identifier.c_str(), flags);
  g_signal_connect(gapp_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);

  // GLib parses the real command line read from /proc. The char pointers point into args, which
  // must outlive the run and any execv below.
  auto args = process_args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argv is null-terminated, as execv needs later.
  argv.push_back(nullptr);
  // Blocks until the loop quits; startup and command-line fire inside this call.
  const int status = g_application_run(G_APPLICATION(gapp_), static_cast<int>(args.size()), argv.data());

  // A setup error takes precedence over a restart request and the exit code.
  if (setup_error_) return Error{ErrorKind::other, "failed to set up the application: " + setup_error_->text};
  // Only the page of the primary copy can ask for a restart. Test this first: GLib has
  // already unregistered the application when g_application_run returns.
  if (restart_) {
    // The new copy must not find this one still holding the name: exec drops the bus
    // connection (its socket is close-on-exec) before the new copy registers.
    std::fflush(nullptr);
#if TARNO_HAVE_UPDATER
    // The updater knows the program's path, which names the new executable after an
    // install (/proc/self/exe would still be the replaced one).
    if (auto restarted = updater::restart(); !restarted) return std::move(restarted).error();
#else
    // execv returns only on failure, and errno then says why.
    execv("/proc/self/exe", argv.data());
    return Error::from_errno();
#endif
  }
  // "startup" runs in the primary copy only; a second start hands over and ends with
  // GLib's status. (The registration itself is gone by now, so it cannot tell.)
  if (!primary_) return status;
  // The primary copy ends with the code request_exit stored, or 0 if it was never called.
  return exit_code_.load();
}

// In the primary copy GLib calls this for its own start, which is local, and for each later start
// forwarded over the bus, which is remote.
int Runner::on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  if (!g_application_command_line_get_is_remote(cmd)) return 0;  // our own start
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  // Copies the arguments before g_strfreev frees GLib's array.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmd);
  // A null working folder is passed as an empty string. With no callback registered, the forwarded
  // start is simply dropped.
  if (r->on_second_instance_) r->on_second_instance_(std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

// Runs once, in the primary copy only, inside g_application_run.
void Runner::startup() {
  primary_ = true;
  g_application_hold(G_APPLICATION(gapp_));  // a hidden window keeps the program running
  const WindowConfig* config = context_->window("main");
  if (config == nullptr) {
    // Quitting here makes g_application_run return, and run() reports this error instead of an
    // exit code.
    setup_error_ = Error{ErrorKind::not_found, "no window \"main\" in the configuration"};
    g_application_quit(G_APPLICATION(gapp_));
    return;
  }
  // The window and the bridge exist before anything can emit.
  build_window(*config);
  if (builder_.setup) {
    // setup runs after the window exists, so it can already get "main" through the handle; its
    // failure ends the run the same way.
    if (auto s = builder_.setup(*app_handle_); !s) {
      setup_error_ = std::move(s).error();
      g_application_quit(G_APPLICATION(gapp_));
    }
  }
}

// Builds the web context, the bridge plumbing and the view, then the window around them, and loads
// the start page last, so every handler is in place before the first request.
void Runner::build_window(const WindowConfig& config) {
  web_context_ = webkit_web_context_new();
  // Every request for the app's scheme is served by on_scheme_request.
  webkit_web_context_register_uri_scheme(web_context_, std::string(shell::kScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  // A secure context gives the page Notification and the other secure-only features.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        std::string(shell::kScheme).c_str());

  // The app's own origin may notify from the start (the page's Notification.permission
  // reads "granted"); permission requests are answered in on_permission_request.
  g_signal_connect(web_context_, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* wc, gpointer) {
                     // The origin plus "/" makes a URI that WebKit can turn into a security
                     // origin.
                     const std::string page = std::string(shell::kOrigin) + "/";
                     WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(page.c_str());
                     GList* allowed = g_list_append(nullptr, own);
                     // The app's own origin is the only allowed entry; the denied list is empty.
                     webkit_web_context_initialize_notification_permissions(wc, allowed, nullptr);
                     // g_list_free frees only the list cells, so the origin gets its own unref.
                     g_list_free(allowed);
                     webkit_security_origin_unref(own);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail "tarno" limits this connection to the message handler of that name, registered on
  // the next line.
  g_signal_connect(content, "script-message-with-reply-received::tarno", G_CALLBACK(on_message), this);
  // A null world name registers the handler in the default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarno", nullptr);
  // Every frame sees the bridge and a message does not say which frame sent it: in the
  // top frame, before any page script runs, the handlers' postMessage is wrapped to add a
  // secret of this process that no other frame adds. The prototype is wrapped, not the
  // handler, because WebKit may hand out new handler objects during the page's life.
  // (Frames from other origins never load at all: see on_decide_policy.)
  const std::string wrap =
      "(() => { const w = window.webkit, h = w && w.messageHandlers && w.messageHandlers.tarno;"
      "  if (!h) return;"
      "  const proto = Object.getPrototypeOf(h), post = proto.postMessage, frame = " +
      shell::js_string(frame_token_) +
      ";"
      "  Object.defineProperty(proto, 'postMessage', {"
      "    value: function postMessage(message) { return post.call(this, JSON.stringify({ frame, message })); },"
      "    writable: false, configurable: false });"
      "})();";
  WebKitUserScript* top_frame = webkit_user_script_new(wrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, top_frame);
  // The content manager keeps its own reference to the script, so the local one is dropped.
  webkit_user_script_unref(top_frame);

  bool automation = false;
#if TARNO_AUTOMATION
  automation = true;
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  // When an automation session starts, it receives the app's name and a version, and its requests
  // for a web view get the existing view instead of a new one.
  g_signal_connect(web_context_, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "tarno");
                     webkit_application_info_set_version(info, 0, 6, 0);
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer r) -> WebKitWebView* {
                                        return static_cast<Runner*>(r)->view_;
                                      }),
                                      self);
                   }),
                   this);
#endif

  // The web context, content manager and automation flag are passed as construction properties;
  // is-controlled-by-automation can only be set this way.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "is-controlled-by-automation", automation, nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Developer tools are enabled only in automation builds.
  webkit_settings_set_enable_developer_extras(settings, automation);
  // Scripts may not open windows on their own. Clicks that ask for a new window still reach
  // on_decide_policy as new-window decisions.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), this);

  // Interned even without drag and drop, since is_outside_file_drag compares against it.
  uri_list_ = gdk_atom_intern_static_string("text/uri-list");
  // Without drag_drop in the config, none of these handlers is connected and drags stay with
  // WebKit.
  if (config.drag_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(gapp_));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  // Zeroed hints with only GDK_HINT_MIN_SIZE set, so only the minimum size applies.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, config.resizable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto& icon = context_->default_window_icon;
  // The handle is made before the icon is set so that set_icon's size check applies. A bad icon is
  // ignored, and the window goes on without one.
  main_window_ = std::make_shared<GtkWindowHandle>(window);
  (void)main_window_->set_icon(icon.rgba, icon.width, icon.height);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  // The view is the window's only child.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

  // The bridge gets the view before the page loads, so anything emitted from setup onward has a
  // view to go to.
  bridge_->attach(view_);
  // The start page is the app origin plus the configured path: a url of "index.html" loads kOrigin
  // followed by "/index.html".
  const std::string start = std::string(shell::kOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view_, start.c_str());
  // An invisible window is still built and loaded; show() can display it later.
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window));
}

// The builder's handler may set prevent_close, and TRUE then stops GTK from destroying the window.
gboolean Runner::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  if (r->builder_.window_event_handler) r->builder_.window_event_handler(*r->main_window_, event);
  if (event.prevent_close) return TRUE;
  r->request_exit(0);  // the one window closes: so does the program
  // FALSE lets GTK destroy the window while the queued quit ends the loop.
  return FALSE;
}

// ---------------------------------------------------------------------------------------
// The bridge

gboolean Runner::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  // The box keeps WebKit's reply and the sender's context alive. Returning TRUE tells WebKit that
  // the reply comes later, through the box.
  auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(value));
  static_cast<Runner*>(self)->handle_message(value, std::move(box));
  return TRUE;
}

// Checks run in order: a string, the frame wrapper, a valid message, then the access rules. Each
// failure answers the page at once with an error and stops.
void Runner::handle_message(JSCValue* value, Reply reply) {
  if (!jsc_value_is_string(value)) {
    ReplyBox::answer(reply, Error{ErrorKind::invalid_data, "invalid bridge message: not a string"});
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  // The message part is parsed whether or not the token matched; judge receives the top_frame flag
  // and decides what an unmarked call may do.
  const auto framed = shell::unwrap_top_frame(raw != nullptr ? raw : "", frame_token_);
  g_free(raw);
  auto message = shell::parse_message(framed.message);
  if (!message) {
    ReplyBox::answer(reply, std::move(message).error());
    return;
  }
  // Only the top frame loads the app's page (see on_decide_policy), so the view's
  // address is the top frame's.
  const char* uri = webkit_web_view_get_uri(view_);
  // The call site names the window, the view's current address and whether the top-frame token
  // matched.
  const shell::CallSite site{"main", uri != nullptr ? uri : "", framed.top_frame};
  if (auto allowed = shell::judge(context_->access, site, *message); !allowed) {
    ReplyBox::answer(reply, std::move(allowed).error());
    return;
  }

  if (message->kind == shell::BridgeMessage::Kind::command) {
    // The callback answers through the same box, so a command handler may reply later from any
    // thread, and only its first answer counts.
    CommandCall call{message->name, message->args_json, handle(),
                     [reply](Result<std::string> r) { ReplyBox::answer(reply, std::move(r)); }};
    // A handler that returns false does not know the command, which is then answered as not found.
    // One that returns true must answer through the callback, or the box's destructor rejects the
    // call when the last copy goes.
    const bool known = builder_.command_handler && builder_.command_handler(std::move(call), builder_.managed);
    if (!known) ReplyBox::answer(reply, Error{ErrorKind::not_found, "command " + message->name + " not found"});
    return;
  }
  // Everything that is not a command is a plugin call. Parsing with exceptions off turns bad
  // argument JSON into a discarded value, on which find returns end(), so each field falls back to
  // its default.
  handle_plugin(message->name, Json::parse(message->args_json, nullptr, false), std::move(reply));
}

// Dispatches on the "module|command" name. Each branch answers the reply itself or passes it on to
// a function that answers it.
void Runner::handle_plugin(const std::string& op, const Json& args, Reply reply) {
  // Linear search of the registered plugin kinds.
  const auto has = [this](PluginKind k) { return std::find(plugins_.begin(), plugins_.end(), k) != plugins_.end(); };
  // The module is the text before '|', so "dialog|open" gives "dialog"; with no '|', the whole
  // name is used.
  const std::string module = op.substr(0, op.find('|'));
  const auto missing = [&] {
    ReplyBox::answer(reply, Error{ErrorKind::other, "the " + module + " plugin is not registered"});
  };

  if (op == "event|listen") {
    // The page keeps its own listener table; every event reaches it in the batches.
    ReplyBox::answer(reply, std::to_string(next_listener_++));
  } else if (op == "event|unlisten") {
    // Unlisten is always acknowledged with JSON null.
    ReplyBox::answer(reply, std::string("null"));
  } else if (op == "dialog|open") {
    if (!has(PluginKind::dialog)) return missing();
    open_dialog(args, std::move(reply));
  } else if (op == "notification|is_permission_granted" || op == "notification|request_permission") {
    if (!has(PluginKind::notification)) return missing();
    // The query answers a JSON boolean and the request a JSON string with its quotes, such as
    // "\"granted\"". Both depend only on notify::available, which runs off the main thread.
    const bool query = op == "notification|is_permission_granted";
    answer_in_background(std::move(reply), [query]() -> Result<std::string> {
#if TARNO_HAVE_NOTIFY
      const bool granted = notify::available();
#else
      const bool granted = false;
#endif
      if (query) return std::string(granted ? "true" : "false");
      return std::string(granted ? "\"granted\"" : "\"denied\"");
    });
  } else if (op == "notification|notify") {
    if (!has(PluginKind::notification)) return missing();
    // Either {title, body} or {options: {title, body}}.
    const auto options = args.find("options");
    // Missing fields become empty strings.
    const Json& o = options != args.end() && options->is_object() ? *options : args;
    notify(get_string(o, "title"), get_string(o, "body"), std::move(reply));
  } else if (op == "updater|check") {
    if (!has(PluginKind::updater)) return missing();
    check_update(std::move(reply));
  } else if (op == "updater|download_and_install") {
    if (!has(PluginKind::updater)) return missing();
    download_and_install(std::move(reply));
  } else if (op == "process|exit") {
    if (!has(PluginKind::process)) return missing();
    const auto code = args.find("code");
    // A missing or non-integer code exits with 0, so {"code": 2.5} also gives 0.
    const int exit_code = code != args.end() && code->is_number_integer() ? code->get<int>() : 0;
    // On the main thread the answer is given at once, before the quit is queued, so the page's
    // promise settles first.
    ReplyBox::answer(reply, std::string("null"));
    request_exit(exit_code);
  } else if (op == "process|restart") {
    if (!has(PluginKind::process)) return missing();
    ReplyBox::answer(reply, std::string("null"));
    // restart_ tells run() to start the program again once the loop has ended.
    restart_ = true;
    request_exit(0);
  } else {
    std::string name = op;
    // Reports the name with a dot: "clipboard|read" appears as "clipboard.read".
    name[name.find('|')] = '.';
    ReplyBox::answer(reply, Error{ErrorKind::other, name + " is not available in this shell"});
  }
}

// Shows a native file chooser without blocking; its response signal answers the reply later, with
// JSON null on cancel.
void Runner::open_dialog(const Json& args, Reply reply) {
  const bool directory = get_bool(args, "directory");
  const bool multiple = get_bool(args, "multiple");
  std::string title = get_string(args, "title");
  if (title.empty()) title = directory ? "Choose a folder" : "Choose files";

  // The main window is the chooser's parent, so main_window_ must already exist.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), main_window_->gtk(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  // Start in a real folder: in "Recent" GTK leaves the accept button insensitive for
  // folders, so a typed path could not be taken.
  std::string start = get_string(args, "defaultPath");
  // An empty defaultPath falls back to the home folder.
  if (start.empty()) start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());

  // Job carries the reply and the multiple flag into the response callback; the closure's destroy
  // notify deletes it when the handler goes away with the chooser.
  struct Job {
    Reply reply;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* job = static_cast<Job*>(data);
        std::string out = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          std::string list = "[";
          std::string first;
          for (GSList* f = files; f != nullptr; f = f->next) {
            // Each file name is converted to UTF-8 for display before it is written as a JSON
            // string.
            gchar* utf8 = g_filename_display_name(static_cast<const char*>(f->data));
            std::string item;
            json::write_string(item, utf8);
            g_free(utf8);
            // The first path is kept for single selection. list.size() > 1 means an item is
            // already in the list, since it starts as "[".
            if (first.empty()) first = item;
            if (list.size() > 1) list += ',';
            list += item;
          }
          g_slist_free_full(files, g_free);
          list += ']';
          // multiple answers a JSON array such as ["/a","/b"]; otherwise the first path alone, or
          // null if no file came back.
          if (job->multiple) {
            out = list;
          } else if (!first.empty()) {
            out = first;
          }
        }
        ReplyBox::answer(job->reply, out);
        // Drops the reference gtk_file_chooser_native_new returned, after the answer has been
        // given.
        g_object_unref(dialog);
      }),
      new Job{std::move(reply), multiple}, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Showing a notification can block, so it runs on its own thread; success answers JSON null.
void Runner::notify(std::string title, std::string body, Reply reply) {
  answer_in_background(std::move(reply), [title = std::move(title), body = std::move(body)]() -> Result<std::string> {
#if TARNO_HAVE_NOTIFY
    if (auto s = notify::show(title, body); !s) return std::move(s).error();
    return std::string("null");
#else
    (void)title, (void)body;
    return Error{ErrorKind::other, "notifications are not available in this build"};
#endif
  });
}

// The updater: the check answers null or {"version","current_version"}; the install
// reports its steps as "tarno://updater-progress" events until its call settles.
void Runner::check_update(Reply reply) {
#if TARNO_HAVE_UPDATER
  // Only the first configured endpoint is used.
  const auto& cfg = context_->config;
  if (cfg.updater.endpoints.empty()) {
    ReplyBox::answer(reply, Error{ErrorKind::other, "no update endpoint configured"});
    return;
  }
  answer_in_background(
      std::move(reply),
      [this, endpoint = cfg.updater.endpoints.front(), current = cfg.version]() -> Result<std::string> {
        auto found = updater::check(endpoint, current);
        if (!found) return std::move(found).error();
        std::string out = "null";
        // An empty found means no newer release, and the answer stays null; otherwise it is
        // {"version":V,"current_version":C} with the found and configured versions.
        if (*found) {
          out = "{\"version\":";
          json::write_string(out, (*found)->version);
          out += ",\"current_version\":";
          json::write_string(out, current);
          out += '}';
        }
        std::lock_guard lock(update_mu_);
        // An empty result clears any earlier release, so download_and_install then refuses.
        update_ = *found;
        return out;
      });
#else
  ReplyBox::answer(reply, Error{ErrorKind::other, "the updater is not available in this build"});
#endif
}

// Copies the last checked release under the lock, then installs it on a background thread and
// sends each step to the page as an event.
void Runner::download_and_install(Reply reply) {
#if TARNO_HAVE_UPDATER
  std::optional<updater::UpdateInfo> update;
  {
    std::lock_guard lock(update_mu_);
    update = update_;
  }
  if (!update) {
    ReplyBox::answer(reply, Error{ErrorKind::other, "no update to install: check for one first"});
    return;
  }
  // The configured key is passed to the updater along with the release.
  std::string key = context_->config.updater.pubkey;
#if TARNO_AUTOMATION
  // Test builds only: the end-to-end update test signs its packages with a key pair made
  // for the run, since the release key's secret half is not on test machines.
  if (const char* test_key = std::getenv("TARNO_TEST_UPDATER_PUBKEY"); test_key && *test_key) key = test_key;
#endif
  answer_in_background(
      std::move(reply),
      [bridge = bridge_, update = std::move(*update), key = std::move(key)]() -> Result<std::string> {
        // The callback runs on the installing thread; bridge is a copy of the shared_ptr, so the
        // EventBridge lives for the whole install.
        auto status = updater::download_and_install(update, key, [&bridge](updater::Event e) {
          std::string p;
          switch (e.kind) {
            case updater::Event::Kind::started:
              // An unknown content length is sent as null:
              // {"event":"Started","data":{"contentLength":null}}.
              p = "{\"event\":\"Started\",\"data\":{\"contentLength\":" +
                  (e.content_length ? std::to_string(*e.content_length) : std::string("null")) + "}}";
              break;
            case updater::Event::Kind::progress:
              // Each event carries the size of its own chunk, not a running total.
              p = "{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(e.chunk_length) + "}}";
              break;
            case updater::Event::Kind::finished:
              p = "{\"event\":\"Finished\"}";
              break;
          }
          bridge->emit("tarno://updater-progress", p);
        });
        if (!status) return std::move(status).error();
        return std::string("null");
      });
#else
  ReplyBox::answer(reply, Error{ErrorKind::other, "the updater is not available in this build"});
#endif
}

// ---------------------------------------------------------------------------------------
// The page and its navigation

void Runner::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  const auto key = shell::asset_key(webkit_uri_scheme_request_get_uri(request));
  auto bytes = key ? r->context_->assets.get(*key) : std::nullopt;

  GBytes* body;
  std::string type;
  int status = 200;
  if (bytes) {
    // The bytes move into a heap vector owned by the GBytes; its free function deletes the vector
    // when the last reference to the body goes, so WebKit can read it after this returns.
    auto* owned = new std::vector<uint8_t>(std::move(*bytes));
    body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
    type = shell::mime_type(*key);
  } else {
    status = 404;
    // 9 is the length of "not found"; static data is neither copied nor freed.
    body = g_bytes_new_static("not found", 9);
    type = "text/plain; charset=utf-8";
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The stream's length is the body's size, known up front.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  // Only 200 and 404 occur here.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Explicit headers: module scripts and workers refuse a sniffed type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's references once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Response decisions filter frames; navigation and new-window decisions keep the view on local
// content and pass only permitted link clicks to the opener. TRUE means the decision was made
// here, FALSE leaves it to WebKit's default.
gboolean Runner::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* r = static_cast<Runner*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The page has no frames: refusing every sub-frame document keeps remote content (and
    // its access to the bridge, which every frame sees) out of the view.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The main frame's own document gets WebKit's default handling.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A local link that asks for a new window still falls through and is refused below.
  if (!new_window && shell::is_local_content(address)) return FALSE;  // stays in the app

  // Everything else leaves the app only through the opener, and only for a link click.
  const guint mods = webkit_navigation_action_get_modifiers(action);
  // The address, mouse button and modifier keys go to opens_externally: Alt is GDK_MOD1_MASK, and
  // Meta and Super count as one flag.
  const shell::LinkClick click{address,
                               webkit_navigation_action_get_mouse_button(action),
                               (mods & GDK_CONTROL_MASK) != 0,
                               (mods & GDK_SHIFT_MASK) != 0,
                               (mods & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
                               (mods & GDK_MOD1_MASK) != 0,
                               new_window};
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Redirects and scripted navigations are never opened outside; only link clicks are, and only
  // while the opener's open_links is on.
  if (link && r->open_links_ && shell::opens_externally(r->context_->access, click)) {
    GError* err = nullptr;
    // A launch failure is dropped, since the navigation is refused either way.
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) g_clear_error(&err);
  }
  // The view itself never leaves local content, even when the link was opened outside.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Grants only notification permission, and only while the view shows local content; every other
// request is denied. TRUE marks the request handled.
gboolean Runner::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri != nullptr && shell::is_local_content(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Passes WebKit's notifications to the notify module on a detached thread so that showing them
// cannot block the main loop. TRUE stops WebKit's own handling, and errors from notify::show are
// dropped.
gboolean Runner::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
#if TARNO_HAVE_NOTIFY
  // Title and body are copied into strings before the thread starts, and null becomes empty.
  std::thread([t = std::string(title ? title : ""), b = std::string(body ? body : "")] {
    (void)notify::show(t, b);
  }).detach();
#else
  (void)title, (void)body;
#endif
  (void)r;
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// Drag and drop. GTK sends drag-leave right before drag-drop, so the leave waits one idle
// and a drop cancels it; drags that start inside the view stay WebKit's.

bool Runner::is_outside_file_drag(GtkWidget*, GdkDragContext* ctx) const {
  // A source widget in this process means the drag began inside the app, and such drags stay with
  // WebKit.
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    // Only drags that offer text/uri-list count as file drags.
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_) return true;
  }
  return false;
}

// Builds the payload by hand: {"type":"over","position":{"x":200,"y":80}}. Enter and drop add
// "paths", and leave carries only its type.
void Runner::emit_drag(const char* type, const std::vector<std::string>* paths) {
  std::string p = "{\"type\":";
  json::write_string(p, type);
  if (paths != nullptr) {
    p += ",\"paths\":[";
    for (size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) p += ',';
      json::write_string(p, (*paths)[i]);
    }
    p += ']';
  }
  if (std::string_view(type) != "leave") {
    p += ",\"position\":{\"x\":" + std::to_string(drag_.x) + ",\"y\":" + std::to_string(drag_.y) + "}";
  }
  p += '}';
  bridge_->emit("tarno://drag-drop", p);
}

gboolean Runner::on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  // FALSE for every other drag lets WebKit handle it.
  if (!r->is_outside_file_drag(w, ctx)) return FALSE;
  if (r->drag_.leave_idle != 0) {  // the pointer came back before the leave went out
    g_source_remove(r->drag_.leave_idle);
    r->drag_.leave_idle = 0;
  }
  // GTK gives logical coordinates, and multiplying by the scale factor turns them into physical
  // pixels: 100,40 at scale 2 becomes 200,80.
  const int scale = gtk_widget_get_scale_factor(w);
  r->drag_.x = x * scale;
  r->drag_.y = y * scale;
  // The first motion asks for the file list. "enter" goes out when the list arrives in
  // on_drag_data, and "over" events wait until then.
  if (!r->drag_.active) {
    r->drag_.active = true;
    r->drag_.enter_pending = true;
    gtk_drag_get_data(w, ctx, r->uri_list_, time);
  } else if (!r->drag_.enter_pending) {
    r->emit_drag("over", nullptr);
  }
  // Offers a copy, so the source keeps its files.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void Runner::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  // Ignored when no outside drag is active or a leave is already queued.
  if (!r->drag_.active || r->drag_.leave_idle != 0) return;
  r->drag_.leave_idle = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* r = static_cast<Runner*>(self);
        r->drag_.leave_idle = 0;
        // A drop that began in the meantime keeps the drag alive; otherwise "leave" goes out and
        // all drag state resets.
        if (r->drag_.active && !r->drag_.dropping) {
          r->emit_drag("leave", nullptr);
          r->drag_ = DragState{};
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean Runner::on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  // Only a drop that ends an active outside file drag is taken; any other returns FALSE to WebKit.
  if (!r->drag_.active || !r->is_outside_file_drag(w, ctx)) return FALSE;
  if (r->drag_.leave_idle != 0) {
    g_source_remove(r->drag_.leave_idle);
    r->drag_.leave_idle = 0;
  }
  const int scale = gtk_widget_get_scale_factor(w);
  r->drag_.x = x * scale;
  r->drag_.y = y * scale;
  r->drag_.dropping = true;
  // With dropping set, the data that arrives next ends the drag in on_drag_data.
  gtk_drag_get_data(w, ctx, r->uri_list_, time);
  return TRUE;
}

void Runner::on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                          gpointer self) {
  auto* r = static_cast<Runner*>(self);
  if (!r->drag_.active) return;  // WebKit's own request
  // Keeps WebKit's own handler from also treating this data as a drop into the page.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // URIs that are not local files, such as http links, give no path and are skipped.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // If the first file list has not arrived before the drop, that same list sends "enter" and then
  // "drop", so the page always sees enter first.
  if (r->drag_.enter_pending) {
    r->drag_.enter_pending = false;
    r->emit_drag("enter", &paths);
  }
  if (r->drag_.dropping) {
    r->emit_drag("drop", &paths);
    // Reports success and does not ask the source to delete the files.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    r->drag_ = DragState{};
  }
}

}  // namespace

Result<int> run_application(AppBuilder builder, std::shared_ptr<const AppContext> context) {
  // A missing context is refused before anything is built.
  if (!context) return Error{ErrorKind::other, "no application context"};
  // Deliberately never freed: tasks keep shell handles until the process ends.
  auto* runner = new Runner(std::move(builder), std::move(context));
  // Blocks for the whole life of the GTK application and returns its exit code or error.
  return runner->run();
}

}  // namespace tarno
