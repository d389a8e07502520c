#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single instance over
// the session bus), the window "main" with a web view showing the embedded page under
// tarno://app/, the page-to-native bridge with its access checks, events to the page,
// dialogs, notifications, the tray icon, the updater, drag and drop and the opener.

#include <memory>

#include "common/result.hpp"
#include "lib/app.hpp"

namespace tarno::shell {

// The shell's run_application (see RunApplication in lib/app.hpp).
Result<int> run_application(AppBuilder builder, std::shared_ptr<const AppContext> context);

}  // namespace tarno::shell
