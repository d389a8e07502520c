#pragma once
// The built-in configuration: everything about this application that is fixed when the
// program is built, made once at start and read by the shell from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "context/access.hpp"
#include "context/assets.hpp"

namespace tarno {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tarno";
  std::string url = "index.html";  // inside the embedded page
  unsigned width = 1080, height = 760;
  unsigned min_width = 680, min_height = 560;
  std::optional<unsigned> max_width, max_height;
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool focus = true, visible = true, decorations = true, shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop = true;  // files dragged onto the window reach the page as drag-and-drop events
  bool incognito = false, zoom_hotkeys = false, use_https_scheme = false, javascript_disabled = false;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::string dev_url;  // development builds only
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  bool with_global_shell_object = false;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;  // the only plugin with settings
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct IconImage {
  std::span<const uint8_t> rgba;  // four bytes a pixel, rows from top to bottom
  unsigned width = 0, height = 0;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  IconImage default_window_icon;  // 32 x 32
  IconImage window_icon;          // 512 x 512, the main window's icon
  AccessTable access;
  EmbeddedAssetTable assets;

  const WindowConfig* window(std::string_view label) const;
};

// The product's fixed values, built in straight-line code around the page's files.
Result<AppContext> create_app_context(EmbeddedAssetTable assets);

// Runs create_app_context on a thread of its own with an 8 MiB stack and waits for it.
// Fails with "unable to create thread with 8MiB stack: <system error>" when the thread
// cannot start, or with the construction's own error.
Result<std::shared_ptr<const AppContext>> create_context_on_thread(EmbeddedAssetTable assets);

// What start-up calls: the context of the embedded page. A thread that cannot start ends
// the process with exit code 1, a failed construction with exit code 101, each after one
// line on standard error.
std::shared_ptr<const AppContext> load_app_context();

}  // namespace tarno
