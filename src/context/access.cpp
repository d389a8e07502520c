/*
 * Holds the built-in grant as static string tables and answers two questions. allows checks an
 * operation name by exact match against the list. opener_allows checks an address against the
 * opener patterns through glob_match. builtin_access_table points the table's spans at these
 * namespace-scope arrays, which live for the whole program, so copies of the table never dangle.
 */
#include "context/access.hpp"

#include <algorithm>

namespace tarno {

namespace {

using namespace std::string_view_literals;

// The default sets of the shell core's modules and of the five plugins, resolved.
constexpr std::string_view kAllowed[] = {
    // application: queries and listeners only
    "app|version"sv, "app|name"sv, "app|shell_version"sv, "app|identifier"sv, "app|bundle_type"sv,
    "app|supports_multiple_windows"sv, "app|register_listener"sv, "app|remove_listener"sv,
    // event
    "event|emit"sv, "event|emit_to"sv, "event|listen"sv, "event|unlisten"sv,
    // image
    "image|new"sv, "image|from_bytes"sv, "image|from_path"sv, "image|rgba"sv, "image|size"sv,
    // menu
    "menu|new"sv, "menu|append"sv, "menu|prepend"sv, "menu|insert"sv, "menu|remove"sv, "menu|remove_at"sv,
    "menu|items"sv, "menu|get"sv, "menu|popup"sv, "menu|create_default"sv, "menu|set_as_app_menu"sv,
    "menu|set_as_window_menu"sv, "menu|text"sv, "menu|set_text"sv, "menu|is_enabled"sv, "menu|set_enabled"sv,
    "menu|set_accelerator"sv, "menu|set_as_windows_menu_for_nsapp"sv, "menu|set_as_help_menu_for_nsapp"sv,
    "menu|is_checked"sv, "menu|set_checked"sv, "menu|set_icon"sv,
    // path
    "path|resolve_directory"sv, "path|resolve"sv, "path|normalize"sv, "path|join"sv, "path|dirname"sv,
    "path|extname"sv, "path|basename"sv, "path|is_absolute"sv,
    // resources
    "resources|close"sv,
    // tray
    "tray|new"sv, "tray|get_by_id"sv, "tray|remove_by_id"sv, "tray|set_icon"sv, "tray|set_menu"sv,
    "tray|set_tooltip"sv, "tray|set_title"sv, "tray|set_visible"sv, "tray|set_temp_dir_path"sv,
    "tray|set_icon_as_template"sv, "tray|set_icon_with_as_template"sv, "tray|set_show_menu_on_left_click"sv,
    // web view: queries and the developer-tools toggle
    "webview|get_all_webviews"sv, "webview|webview_position"sv, "webview|webview_size"sv,
    "webview|internal_toggle_devtools"sv,
    // window: every query, and the internal maximize toggle; nothing that changes a window
    "window|get_all_windows"sv, "window|scale_factor"sv, "window|inner_position"sv, "window|outer_position"sv,
    "window|inner_size"sv, "window|outer_size"sv, "window|is_fullscreen"sv, "window|is_minimized"sv,
    "window|is_maximized"sv, "window|is_focused"sv, "window|is_decorated"sv, "window|is_resizable"sv,
    "window|is_maximizable"sv, "window|is_minimizable"sv, "window|is_closable"sv, "window|is_visible"sv,
    "window|is_enabled"sv, "window|title"sv, "window|current_monitor"sv, "window|primary_monitor"sv,
    "window|monitor_from_point"sv, "window|available_monitors"sv, "window|cursor_position"sv, "window|theme"sv,
    "window|is_always_on_top"sv, "window|is_visible_on_all_workspaces"sv, "window|is_content_protected"sv,
    "window|internal_toggle_maximize"sv,
    // dialog: message (also ask and confirm), open, save
    "dialog|message"sv, "dialog|open"sv, "dialog|save"sv,
    // notification
    "notification|is_permission_granted"sv, "notification|request_permission"sv, "notification|notify"sv,
    "notification|show"sv, "notification|register_action_types"sv, "notification|register_listener"sv,
    "notification|cancel"sv, "notification|get_pending"sv, "notification|get_active"sv,
    "notification|remove_active"sv, "notification|create_channel"sv, "notification|delete_channel"sv,
    "notification|list_channels"sv, "notification|batch"sv, "notification|permission_state"sv,
    "notification|check_permissions"sv,
    // opener: addresses and revealing; not opening a path
    "opener|open_url"sv, "opener|reveal_item_in_dir"sv,
    // process
    "process|exit"sv, "process|restart"sv,
    // updater
    "updater|check"sv, "updater|download"sv, "updater|install"sv, "updater|download_and_install"sv,
};

// Only these four prefixes pass opener_allows. A bare "mailto:" still matches, since the star may
// match nothing.
constexpr std::string_view kOpenerAllow[] = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for short patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Records the star, with mark at the text position its run starts from; it first tries
    // matching nothing.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is exhausted, leftover pattern is accepted only if it was all stars, so "ab"
  // against "a" fails.
  return p == pattern.size();
}

bool AccessTable::allows(std::string_view op) const {
  // Linear exact comparison over the whole list; an operation spelled in another case or without
  // its module prefix is refused.
  return std::find(allowed.begin(), allowed.end(), op) != allowed.end();
}

bool AccessTable::opener_allows(std::string_view url) const {
  // True when any single pattern matches the whole address; an empty pattern list refuses
  // everything.
  return std::any_of(opener_allow.begin(), opener_allow.end(),
                     [&](std::string_view p) { return glob_match(p, url); });
}

// Every call returns a table over the same static arrays. local_only and app_permissions are set
// explicitly here, though they equal the field defaults.
AccessTable builtin_access_table() {
  AccessTable t;
  t.allowed = kAllowed;
  t.window_pattern = "main";
  t.local_only = true;
  t.opener_allow = kOpenerAllow;
  t.app_permissions = false;
  return t;
}

}  // namespace tarno
