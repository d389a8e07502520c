/*
 * Holds the application's shared state: a fresh identity, the download folder and the peer map,
 * each behind its own Locked mutex, plus reading and atomically saving "config.json". load_config
 * applies whatever valid settings it finds and then records the config path. save_config does
 * nothing until that path is set. Each setter changes its value and then saves both settings.
 */
#include "state/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "json/write.hpp"
#include "state/system.hpp"

namespace tarno {

namespace fs = std::filesystem;

Identity new_identity() {
  // A missing host name becomes the display name "Unknown".
  return Identity{new_uuid_v4(), system::host_name().value_or("Unknown")};
}

std::shared_ptr<AppState> new_app_state(Identity identity) {
  auto state = std::make_shared<AppState>();
  state->identity.set(std::move(identity));
  // Falls back to the temporary folder when there is no downloads folder; load_config may later
  // replace either.
  state->download_dir.set(system::downloads_folder().value_or(system::temp_folder()));
  return state;
}

namespace {

// "config.json" holds two short settings; anything larger is not a settings file.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// A filesystem error counts as "not a folder", since `ec` is never reported.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);  // follows links
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so an
// interrupted save never leaves a damaged file behind.
bool replace_file(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC overwrites a ".tmp" left by an earlier save that failed before its unlink.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // Short writes are continued from `done` and EINTR is retried. Any other error stops the loop
  // with `done` short, which fails the check below.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync runs before the rename, so the name never points at a file whose bytes are not yet on
  // disk.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is removed and the existing config is left as it was.
  if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

void AppState::load_config(const fs::path& path) {
  // Missing, unreadable, not a regular file, over the limit or not UTF-8: no settings.
  if (auto text = system::read_settings_file(path, kMaxConfigBytes); text && utf8::valid(*text)) {
    if (auto config = deserialize_config(*text)) {
      if (config->download_dir && is_folder(*config->download_dir)) {
        download_dir.set(fs::path(*config->download_dir));
      }
      // A blank name is refused, but a name that passes is stored untrimmed, surrounding spaces
      // included.
      if (config->display_name && !utf8::trim(*config->display_name).empty()) {
        identity.with([&](Identity& id) { id.display_name = *config->display_name; });
      }
    }
  }
  // Set even when nothing was loaded, so the first later change creates the file.
  config_path.set(path);
}

std::string config_file_text(std::string_view download_dir, std::string_view display_name) {
  std::string out = "{\n  \"download_dir\": ";
  json::write_string(out, download_dir);
  out += ",\n  \"display_name\": ";
  json::write_string(out, display_name);
  out += "\n}";
  return out;
}

void AppState::save_config() {
  const auto path = config_path.get();
  if (!path) return;
  // Bytes of the path that are not UTF-8 are replaced, so the saved folder can differ from the one
  // in use.
  const std::string dir = utf8::lossy(download_dir.get().native());
  // Each setting is read under its own lock, so a concurrent setter can interleave between the two
  // reads.
  const std::string name = display_name();
  (void)replace_file(*path, config_file_text(dir, name));  // a failed save is ignored
}

std::string AppState::display_name() {
  return identity.with([](Identity& id) { return id.display_name; });
}

void AppState::set_display_name(std::string name) {
  identity.with([&](Identity& id) { id.display_name = std::move(name); });
  // Saved after `with` returns: save_config locks `identity` again, and std::mutex is not
  // recursive.
  save_config();
}

fs::path AppState::get_download_dir() { return download_dir.get(); }

void AppState::set_download_dir(fs::path dir) {
  download_dir.set(std::move(dir));
  save_config();
}

void AppState::set_daemon(std::shared_ptr<MdnsDaemon> d) { daemon.set(std::move(d)); }

std::shared_ptr<MdnsDaemon> AppState::daemon_handle() { return daemon.get(); }

void AppState::upsert_peer(PeerInfo peer) {
  peers.with([&](auto& map) {
    // The key is copied first, because `peer` is moved in the same call.
    auto key = peer.peer_id;
    map.insert_or_assign(std::move(key), std::move(peer));
  });
}

void AppState::remove_peer(std::string_view peer_id) {
  peers.with([&](auto& map) { map.erase(std::string(peer_id)); });
}

std::optional<std::string> AppState::peer_addr(std::string_view peer_id) {
  return peers.with([&](auto& map) -> std::optional<std::string> {
    auto it = map.find(std::string(peer_id));
    if (it == map.end()) return std::nullopt;
    return it->second.addr;
  });
}

std::optional<PeerInfo> AppState::peer(std::string_view peer_id) {
  return peers.with([&](auto& map) -> std::optional<PeerInfo> {
    auto it = map.find(std::string(peer_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::string serialize_identity(const Identity& id) {
  std::string out = "{\"peer_id\":";
  json::write_string(out, id.peer_id);
  out += ",\"display_name\":";
  json::write_string(out, id.display_name);
  out += '}';
  return out;
}

std::string serialize_peer_info(const PeerInfo& p) {
  std::string out = "{\"peer_id\":";
  json::write_string(out, p.peer_id);
  out += ",\"display_name\":";
  json::write_string(out, p.display_name);
  out += ",\"addr\":";
  json::write_string(out, p.addr);
  out += '}';
  return out;
}

}  // namespace tarno
