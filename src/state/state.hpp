#pragma once
// The one shared application state: this device's identity, the peer table, the offers
// waiting for the user's answer, the download folder, the settings file and the port of
// the QUIC server endpoint. Each field has its own lock; no operation holds two.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/oneshot.hpp"
#include "state/locked.hpp"

namespace tarno {

class MdnsDaemon;  // discovery/mdns.hpp

struct Identity {
  std::string peer_id;  // random v4 UUID, new at every start, never stored
  std::string display_name;
};

struct PeerInfo {
  std::string peer_id;
  std::string display_name;
  std::string addr;  // "a.b.c.d:port"
  // The SHA-256 of the peer's server certificate as it announced it (64 lowercase hex
  // digits), or empty when it announced none. Kept for the send path; never written
  // to the page.
  std::string cert_sha256;
};

// The settings of "config.json"; absent values are not applied.
struct Config {
  std::optional<std::string> download_dir;
  std::optional<std::string> display_name;
};

// The user's answer to one incoming offer; dropping it unanswered counts as a decline.
using OfferReply = rt::OneshotSender<bool>;

struct AppState {
  Locked<std::shared_ptr<MdnsDaemon>> daemon;
  Locked<Identity> identity;
  Locked<std::unordered_map<std::string, PeerInfo>> peers;
  Locked<std::unordered_map<std::string, OfferReply>> pending_offers;
  Locked<std::filesystem::path> download_dir;
  Locked<std::optional<std::filesystem::path>> config_path;
  Locked<uint16_t> port;

  // Operations of the settings and the tables; each takes one lock and releases it
  // before it returns or calls anything else.
  void load_config(const std::filesystem::path& path);
  void save_config();
  std::string display_name();
  void set_display_name(std::string name);
  std::filesystem::path get_download_dir();
  void set_download_dir(std::filesystem::path dir);
  void set_daemon(std::shared_ptr<MdnsDaemon> daemon);
  std::shared_ptr<MdnsDaemon> daemon_handle();
  void upsert_peer(PeerInfo peer);
  void remove_peer(std::string_view peer_id);
  std::optional<std::string> peer_addr(std::string_view peer_id);
  // The peer's address with its announced certificate fingerprint, for the send path.
  std::optional<PeerInfo> peer(std::string_view peer_id);
};

Identity new_identity();
// The initial state around `identity`; the download folder is the user's Downloads
// folder, else the temporary folder.
std::shared_ptr<AppState> new_app_state(Identity identity);

std::string serialize_identity(const Identity& identity);
std::string serialize_peer_info(const PeerInfo& peer);

// Parses the text of "config.json" by the strict record rules; nothing when it breaks one.
std::optional<Config> deserialize_config(std::string_view text);
// The four-line form of "config.json".
std::string config_file_text(std::string_view download_dir, std::string_view display_name);

}  // namespace tarno
