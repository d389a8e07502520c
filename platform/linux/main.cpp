// The Linux program: the core's start-up on the GTK and WebKitGTK shell (which brings the
// tray icon, desktop notifications and the self-updater) with avahi-core, inside the
// process, as the multicast DNS daemon.

#include "lib/run.hpp"
#include "mdns/avahi_daemon.hpp"
#include "shell/gtk_shell.hpp"

int main() { tarno::run(tarno::Platform{tarno::shell::run_application, tarno::make_avahi_daemon}); }
