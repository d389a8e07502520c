/*
 * Builds the application around the shared state and hands it to the platform's shell. run() fills
 * an AppBuilder with plugins, handlers and a setup hook, passes it to the shell and exits with the
 * shell's exit code. setup_app runs inside that hook on the event-loop thread and brings services
 * up in order: window icon, tray, configuration, QUIC endpoint, accept loop, discovery. Discovery
 * comes last because it needs the endpoint's port and certificate digest.
 */
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "commands/commands.hpp"
#include "context/context.hpp"
#include "discovery/discovery.hpp"
#include "lib/window.hpp"
#include "receive/receive.hpp"
#include "transport/transport.hpp"

namespace tarno {

namespace {

// Prints the message to standard error, followed by ": detail" when a detail is given, then ends
// the process with status 1.
[[noreturn]] void fatal(const char* message, const std::string& detail = {}) {
  if (detail.empty()) {
    std::fprintf(stderr, "%s\n", message);
  } else {
    std::fprintf(stderr, "%s: %s\n", message, detail.c_str());
  }
  std::exit(1);
}

// The blocking step of the setup: the endpoint's socket belongs to the runtime.
Result<transport::Endpoint> start_quic_server() {
  auto& rt = rt::Runtime::get();
  // block_on waits for the coroutine, so the setup does not continue until the endpoint exists or
  // has failed.
  return rt.block_on([&rt]() -> rt::Task<Result<transport::Endpoint>> {
    co_return transport::make_server_endpoint(rt);
  }());
}

}  // namespace

Status setup_app(App& app, const std::shared_ptr<AppState>& state, const AppContext& context,
                 const MakeMdnsDaemon& make_mdns_daemon) {
  ShellHandle shell = app.handle();

  // A missing window or a refused icon is not an error.
  if (auto window = app.get_window("main")) {
    const IconImage& icon = context.window_icon;
    (void)window->set_icon(icon.rgba, icon.width, icon.height);
  }

  // A tray that cannot be built is the one failure handed back to the shell as the setup's error;
  // later failures end the process through fatal.
  if (auto tray = app.create_tray(tray_options(app.default_window_icon())); !tray) return tray;

  // A folder that cannot be created is not an error: reading then fails and the
  // defaults stay.
  if (auto dir = app.config_dir()) {
    std::error_code ec;
    // Errors land in ec instead of throwing, so loading still runs and keeps the defaults if the
    // file cannot be read.
    std::filesystem::create_directories(*dir, ec);
    state->load_config(*dir / "config.json");
  }

  auto endpoint = start_quic_server();
  if (!endpoint) fatal("failed to start QUIC server", endpoint.error().text);
  auto local = endpoint->local_addr();
  if (!local) fatal("no local addr", local.error().text);
  const uint16_t port = local->port();
  // The endpoint's actual port is kept in the shared state and also handed to discovery below.
  state->port.set(port);

  // Read here, before std::move hands the endpoint to the accept loop on the next line.
  const std::string cert = endpoint->cert_sha256();
  rt::Runtime::get().spawn(accept_loop(shell, std::move(*endpoint), state));

  if (auto started = start_discovery(shell, state, port, cert, make_mdns_daemon); !started) {
    fatal("failed to start discovery", started.error().text);
  }
  return Ok{};
}

void run(const Platform& platform) {
  transport::ensure_crypto_provider();
  auto state = new_app_state(new_identity());

  // The second start's hand-over can come before the setup has run: the handle is
  // filled in by the setup.
  auto shell_slot = std::make_shared<ShellHandle>();

  AppBuilder builder;
  builder.plugins.push_back({PluginKind::single_instance,
                             [shell_slot](std::vector<std::string> args, std::string cwd) {
                               on_second_instance(*shell_slot, args, cwd);
                             },
                             false});
  builder.plugins.push_back({PluginKind::opener, nullptr, true});
  builder.plugins.push_back({PluginKind::dialog, nullptr, false});
  builder.plugins.push_back({PluginKind::notification, nullptr, false});
  builder.plugins.push_back({PluginKind::process, nullptr, false});
  builder.plugins.push_back({PluginKind::updater, nullptr, false});
  builder.managed = state;
  builder.command_handler = dispatch_command;
  builder.window_event_handler = hide_on_close;
  auto context = load_app_context();
  // The hook keeps its own copy of the context pointer, so moving context into run_application
  // below leaves the hook's copy intact.
  builder.setup = [state, shell_slot, context, make_mdns_daemon = platform.make_mdns_daemon](App& app) {
    *shell_slot = app.handle();
    return setup_app(app, state, *context, make_mdns_daemon);
  };

  auto exit_code = platform.run_application(std::move(builder), std::move(context));
  if (!exit_code) fatal("error while running the application", exit_code.error().text);
  // The shell's exit code becomes the process's exit status, so run never returns.
  std::exit(*exit_code);
}

}  // namespace tarno
