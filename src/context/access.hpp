#pragma once
// What the page may call of the shell's modules and plugins: the grant of the one
// capability (window "main", the app's own local content), resolved into data. The
// shell judges each call against it; the application's own commands need no grant.

#include <span>
#include <string_view>

namespace tarno {

struct AccessTable {
  // Allowed operations as "module|operation"; each granted to the window pattern
  // `window_pattern`, local content only, no scope of its own.
  std::span<const std::string_view> allowed;
  std::string_view window_pattern;
  bool local_only = true;
  // The opener's address scope: patterns where "*" matches any run of characters.
  std::span<const std::string_view> opener_allow;
  // False: the application declares no permissions, so its commands pass unchecked.
  bool app_permissions = false;

  bool allows(std::string_view op) const;
  bool opener_allows(std::string_view url) const;
};

// The table this program is built with.
AccessTable builtin_access_table();

// Glob match where "*" stands for any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tarno
