#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarno {

namespace {

[[noreturn]] void fatal(const char* message, const std::string& detail = {}) {
  if (detail.empty()) {
    std::fprintf(stderr, "%s\n", message);
  } else {
    std::fprintf(stderr, "%s: %s\n", message, detail.c_str());
  }
  std::exit(1);
}

}  // namespace

Status setup_app(App& app, const std::shared_ptr<AppState>& state) {
  ShellHandle shell = app.handle();
  (void)shell;

  // Settings: a folder that cannot be created is not an error; reading then fails and
  // the defaults stay.
  if (auto dir = app.config_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    state->load_config(*dir / "config.json");
  }
  return Ok{};
}

void run() {
  auto state = new_app_state(new_identity());

  AppBuilder builder;
  builder.managed = state;
  builder.setup = [state](App& app) { return setup_app(app, state); };

  auto exit_code = run_application(std::move(builder), nullptr);
  if (!exit_code) fatal("error while running the application", exit_code.error().text);
  std::exit(*exit_code);
}

}  // namespace tarno
