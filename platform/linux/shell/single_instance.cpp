#include "single_instance.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tarno::shell {

bool owner_went_away(const GError* error) {
  return error != nullptr && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

Result<StartOutcome> run_single_instance(const std::function<GApplication*()>& make, std::vector<std::string> args,
                                         std::chrono::milliseconds wait) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(50);
  bool handed_over = false;
  for (int attempt = 1;; ++attempt) {
    GApplication* app = make();
    bool primary = false;
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                     &primary);
    const bool last = std::chrono::steady_clock::now() >= deadline;

    // Registering here, not inside g_application_run, lets a start tell an owner that
    // went away from a real failure. "startup" runs in here for the primary copy.
    GError* err = nullptr;
    const bool registered = g_application_register(app, nullptr, &err);
    g_signal_handlers_disconnect_by_data(app, &primary);
    if (!registered) {
      const bool again = owner_went_away(err) && !last;
      std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
      g_clear_error(&err);
      if (!again) return Error{ErrorKind::other, "Failed to register: " + text};
    } else if (handed_over && g_application_get_is_remote(app)) {
      // Yet another copy took the name while the one we handed over to went away: it
      // runs with its window shown, which is what this start was for. (GLib can hand
      // over only once per process.)
      return StartOutcome{0, false};
    } else {
      const int status = g_application_run(app, static_cast<int>(args.size()), argv.data());
      // The running copy answers every hand-over with 0; anything else means that it went
      // away before it took ours, and GLib has said why.
      if (primary || status == 0 || last) return StartOutcome{status, primary};
      handed_over = true;
    }
    g_object_unref(app);
    std::fprintf(stderr, "the running copy went away during start %d; starting again\n", attempt);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace tarno::shell
