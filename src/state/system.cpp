#include "state/system.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "common/utf8.hpp"

namespace tarno::system {

namespace fs = std::filesystem;

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !utf8::valid(name)) return std::nullopt;
  return name;
}

namespace {

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a line XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<fs::path> xdg_user_dir(std::string_view key) {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  fs::path file;
  if (cfg && *cfg) {
    file = fs::path(cfg) / "user-dirs.dirs";
  } else if (auto h = home()) {
    file = *h / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (!l.starts_with(key) || l.substr(key.size(), 2) != "=\"") continue;
    l.remove_prefix(key.size() + 2);
    const auto end = l.rfind('"');
    if (end == std::string_view::npos) continue;
    l = l.substr(0, end);
    if (l.starts_with("$HOME")) {
      auto h = home();
      if (!h) return std::nullopt;
      return fs::path(h->native() + std::string(l.substr(5)));
    }
    if (l.starts_with("/")) return fs::path(std::string(l));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> downloads_folder() {
  if (auto p = xdg_user_dir("XDG_DOWNLOAD_DIR")) return p;
  if (auto h = home()) {
    std::error_code ec;
    if (fs::is_directory(*h / "Downloads", ec)) return *h / "Downloads";
  }
  return std::nullopt;
}

fs::path temp_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

}  // namespace tarno::system
