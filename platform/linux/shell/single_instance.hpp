#pragma once
// Starting as the one copy of the application on the session bus, also while a copy that
// is going away (one that is ending, or restarting after an update) still holds its name.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tarno::shell {

// How long a start keeps trying while the name's owner goes away.
inline constexpr std::chrono::seconds kStartWait{20};

struct StartOutcome {
  int status = 0;        // g_application_run's status
  bool primary = false;  // this process became the running copy ("startup" ran here)
};

// Makes an application with `make` (not yet registered) and runs it with `args`. When the
// copy that holds the name disconnects before it answers, the bus reports that no reply
// came: then the start begins again with a fresh application, a little later, until the
// name is free or `wait` has passed. That happens to the registration (which asks the
// owner for its actions) and to the hand-over of the command line (once: a start that
// finds yet another copy after a failed hand-over leaves it to that one, with status 0).
// Any other failure to register is the error "Failed to register: " and the bus's text.
Result<StartOutcome> run_single_instance(const std::function<GApplication*()>& make, std::vector<std::string> args,
                                         std::chrono::milliseconds wait = kStartWait);

// Whether a call failed because its recipient left the bus without answering it.
bool owner_went_away(const GError* error);

}  // namespace tarno::shell
