#pragma once

#include <memory>

#include "common/result.hpp"
#include "context/context.hpp"
#include "lib/app.hpp"

namespace tarno {

// The program: assembles the application around the shared state and runs it. Returns
// only by ending the process.
[[noreturn]] void run();

// The setup hook: icon, tray, settings, QUIC server, accept loop, discovery.
Status setup_app(App& app, const std::shared_ptr<AppState>& state, const AppContext& context);

}  // namespace tarno
