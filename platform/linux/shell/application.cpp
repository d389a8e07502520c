// The single-instance application: one GtkApplication keyed on the application
// identifier. The first start owns the name on the session bus and runs the window; a
// second start hands its command line over to it and ends.

#include "application.hpp"
#include "gtk_shell.hpp"
#include "main_thread.hpp"
#include "process/cmdline.hpp"
#include "single_instance.hpp"

namespace tarno::shell {

Runner::Runner(AppBuilder builder, std::shared_ptr<const AppContext> context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      events_(std::make_shared<EventBridge>()),
      shell_(std::make_shared<GtkShell>(*this, events_)),
      app_handle_(std::make_unique<GtkAppHandle>(*this)),
      updater_(*context_, events_) {}

void Runner::request_exit(int code) {
  exit_code_ = code;
  on_main([this] {
    if (gapp_ != nullptr) g_application_quit(G_APPLICATION(gapp_));
  });
}

Result<int> Runner::run() {
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  for (const auto& p : builder_.plugins) {
    plugins_.push_back(p.kind);
    if (p.kind == PluginKind::single_instance) {
      single_instance_ = true;
      on_second_instance_ = p.on_second_instance;
    }
    if (p.kind == PluginKind::opener) open_links_ = p.open_links;
  }
  if (!single_instance_) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);

  // The program's name is the application's identifier (the window's class follows it in
  // startup), as the launcher entry says, so that docks tie the window to the launcher.
  const std::string& id = context_->config.identifier;
  g_set_prgname(id.c_str());

  auto args = process::command_line();
  if (args.empty()) args.push_back("tarno");
  auto started = run_single_instance(
      [this, &id, flags] {
        gapp_ = gtk_application_new(id.c_str(), flags);
        g_signal_connect(gapp_, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);
        return G_APPLICATION(gapp_);
      },
      args);
  if (!started) return std::move(started).error();
  const int status = started->status;

  if (setup_error_) return Error{ErrorKind::other, "failed to set up the application: " + setup_error_->text};
  // "startup" runs in the primary copy only; a second start hands over and ends with
  // GLib's status. (The registration itself is gone by now, so it cannot tell.)
  if (!primary_) return status;
  return exit_code_.load();
}

int Runner::on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self) {
  auto* r = static_cast<Runner*>(self);
  if (!g_application_command_line_get_is_remote(cmd)) return 0;  // our own start
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmd);
  if (r->on_second_instance_) r->on_second_instance_(std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

void Runner::startup() {
  primary_ = true;
  g_application_hold(G_APPLICATION(gapp_));  // a hidden window keeps the program running
  const WindowConfig* config = context_->window("main");
  if (config == nullptr) {
    setup_error_ = Error{ErrorKind::not_found, "no window \"main\" in the configuration"};
    g_application_quit(G_APPLICATION(gapp_));
    return;
  }
  // GTK's own start has just set the class from the program's name, capitalised.
  gdk_set_program_class(context_->config.identifier.c_str());
  // The window and the bridge exist before anything can emit.
  build_window(*config);
  if (builder_.setup) {
    if (auto s = builder_.setup(*app_handle_); !s) {
      setup_error_ = std::move(s).error();
      g_application_quit(G_APPLICATION(gapp_));
    }
  }
}

Result<int> run_application(AppBuilder builder, std::shared_ptr<const AppContext> context) {
  if (!context) return Error{ErrorKind::other, "no application context"};
  // Deliberately never freed: tasks keep shell handles until the process ends.
  auto* runner = new Runner(std::move(builder), std::move(context));
  return runner->run();
}

}  // namespace tarno::shell
