#include "state/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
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

std::optional<std::string> read_settings_file(const fs::path& path, size_t max_bytes) {
  // Devices are not even opened (opening some has effects of its own). What is opened
  // is checked again, since the path may have changed meanwhile; O_NONBLOCK keeps the
  // open of a FIFO put there from waiting for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) <= max_bytes) {
    // The size is only a hint (the file may grow meanwhile): read until the end, and
    // give up one byte past the limit.
    std::string text;
    char buf[16 * 1024];
    bool failed = false;
    while (text.size() <= max_bytes) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (!failed && text.size() <= max_bytes) out = std::move(text);
  }
  ::close(fd);
  return out;
}

namespace {

// user-dirs.dirs is a few lines; a larger file is not one.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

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
  const auto text = read_settings_file(file, kMaxUserDirsBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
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
