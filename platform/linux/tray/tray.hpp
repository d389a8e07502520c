#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu
// exported through com.canonical.dbusmenu. A tray host (or a StatusNotifierWatcher that
// appears later) picks it up; without one the program runs on and nothing is shown.
// Main thread only: every callback runs on the GLib main loop.

#include <memory>

#include "common/result.hpp"
#include "lib/app.hpp"

namespace tarno::tray {

// The object path of the item and of its menu on our connection.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// Builds the item and its menu and registers it with the watcher when there is one.
// The returned handle keeps everything alive; dropping it withdraws the item.
// `app` must outlive the handle. Fails on options it cannot show (no icon pixels, an
// empty menu item id).
Result<std::shared_ptr<void>> create(TrayOptions options, App& app);

// The item's icon as StatusNotifierItem wants it: ARGB32 in network byte order, that is
// the bytes A, R, G, B for each pixel, from RGBA rows.
std::vector<uint8_t> argb32_from_rgba(const Image& image);

}  // namespace tarno::tray
