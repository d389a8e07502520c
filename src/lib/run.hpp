#pragma once
// The start-up: assembles the application around the shared state and brings up the
// native services in their fixed order. It knows no platform: the program of each
// platform (platform/linux/main.cpp) says which shell and which mDNS daemon it is made of.

#include <memory>

#include "common/result.hpp"
#include "context/context.hpp"
#include "discovery/discovery.hpp"
#include "lib/app.hpp"

namespace tarno {

// The platform's pieces that the start-up composes.
struct Platform {
  RunApplication run_application;  // the desktop shell
  MakeMdnsDaemon make_mdns_daemon;  // the multicast DNS daemon that discovery runs on
};

// The program: assembles the application around the shared state and runs it on the
// platform's shell. Returns only by ending the process.
[[noreturn]] void run(const Platform& platform);

// The setup hook: icon, tray, settings, QUIC server, accept loop, discovery (on a daemon
// made by `make_mdns_daemon`).
Status setup_app(App& app, const std::shared_ptr<AppState>& state, const AppContext& context,
                 const MakeMdnsDaemon& make_mdns_daemon);

}  // namespace tarno
