/*
 * Announces this device over DNS-SD and turns the daemon's browse events into the shared peer
 * table and the shell's "peer-found" and "peer-lost" events. start_discovery builds the daemon,
 * registers, browses and spawns discovery_loop, which owns one InstanceEntries and passes each
 * event to handle_mdns_event. Resolutions go through on_resolved, which records each entry under
 * the instance that announced it before updating the table. Removals go through on_removed, which
 * uses those records to bring back an entry that another instance still announces. All TXT text
 * read from peers is made valid UTF-8 before use.
 */
#include "discovery/discovery.hpp"

#include <utility>

#include "common/utf8.hpp"
#include "json/write.hpp"

namespace tarno {

namespace {

// A TXT property holds at most 255 bytes, "name=" included.
constexpr size_t kMaxNameBytes = 255 - 5;

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte (10xxxxxx), the cut would
  // split a sequence, so n steps back and drops the lead byte too. Example: "aé" with max 2 has
  // s[2] = 0xA9, so n becomes 1 and the result is "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A TXT value as text: whatever a peer announces, the program goes on with valid UTF-8.
std::optional<std::string> txt_text(const ServiceDescription& service, std::string_view key) {
  auto value = service.txt_value(key);
  // A missing key stays empty; only a present, invalid value is rewritten.
  if (value && !utf8::valid(*value)) *value = utf8::lossy(*value);
  return value;
}

// Compares all four fields, so a re-listing is skipped only when the table already holds exactly
// this entry.
bool same_peer(const PeerInfo& a, const PeerInfo& b) {
  return a.peer_id == b.peer_id && a.display_name == b.display_name && a.addr == b.addr &&
         a.cert_sha256 == b.cert_sha256;
}

void on_resolved(const ServiceDescription& service, std::string_view own_peer_id, AppState& state,
                 const ShellHandle& shell, InstanceEntries& entries) {
  auto peer_id = txt_text(service, "peer_id");
  if (!peer_id || peer_id->empty()) return;
  if (*peer_id == own_peer_id) return;  // the daemon reports our own announcement too

  // Uses the first IPv4 address in the daemon's order and ignores the rest.
  const asio::ip::address* v4 = nullptr;
  for (const auto& a : service.addresses) {
    if (a.is_v4()) {
      v4 = &a;
      break;
    }
  }
  if (!v4) return;  // the transport speaks IPv4 only

  PeerInfo peer;
  peer.peer_id = std::move(*peer_id);
  // A missing name becomes "Unknown" and a missing fingerprint an empty string.
  peer.display_name = txt_text(service, "name").value_or("Unknown");
  peer.addr = v4->to_string() + ":" + std::to_string(service.port);
  peer.cert_sha256 = txt_text(service, "cert_sha256").value_or("");

  // The payload is serialized before peer is moved into the table.
  std::string payload = serialize_peer_info(peer);
  // insert_or_assign makes a repeated resolution replace what this instance recorded before.
  entries.made[service.instance_name].insert_or_assign(peer.peer_id, peer);
  state.upsert_peer(std::move(peer));
  shell.emit("peer-found", std::move(payload));
}

// The entry for `peer_id` as an instance still announced makes it, if any does.
const PeerInfo* still_announced(const InstanceEntries& entries, const std::string& peer_id) {
  // When several instances announce the peer id, the one whose instance name sorts first wins.
  for (const auto& [instance, made] : entries.made) {
    if (auto it = made.find(peer_id); it != made.end()) return &it->second;
  }
  return nullptr;
}

void on_removed(const MdnsRemoved& removed, AppState& state, const ShellHandle& shell, InstanceEntries& entries) {
  std::string_view full = removed.full_name;
  const std::string label = utf8::lossy(full.substr(0, full.find('.')));
  // Without a label nothing changes, including the instance's recorded entries.
  if (label.empty()) return;
  // The label is removed and reported lost first; register_service makes the instance name equal
  // to the peer id.
  state.remove_peer(label);
  shell.emit("peer-lost", json::quoted(label));

  // The entries this instance made leave with it, unless another instance announces
  // the same peer id: then that one's entry is listed (again).
  std::map<std::string, PeerInfo> made;
  // The instance's records are taken out before the search, so still_announced cannot find the
  // leaving instance itself.
  if (auto it = entries.made.find(removed.instance_name); it != entries.made.end()) {
    made = std::move(it->second);
    entries.made.erase(it);
  }
  // Adds the label itself, with an empty entry if none was recorded, so its entry returns when
  // another instance still announces that peer id.
  made.try_emplace(label);
  for (const auto& [peer_id, mine] : made) {
    if (const PeerInfo* other = still_announced(entries, peer_id)) {
      // A peer id the table has just lost, such as the label, is always listed again; others only
      // when the table lacks them or holds a different entry.
      if (auto now = state.peer(peer_id); !now || !same_peer(*now, *other)) {
        state.upsert_peer(*other);
        shell.emit("peer-found", serialize_peer_info(*other));
      }
    } else if (peer_id != label) {
      state.remove_peer(peer_id);
      shell.emit("peer-lost", json::quoted(peer_id));
    }
  }
}

}  // namespace

Status register_service(MdnsDaemon& daemon, std::string_view peer_id, std::string_view display_name,
                        uint16_t port, std::string_view cert_sha256) {
  // make_service_description accepts only letters, digits and hyphens before ".local.", so a peer
  // id with other characters fails registration.
  std::string host = std::string(peer_id) + ".local.";
  std::vector<TxtProperty> txt{
      {"peer_id", std::string(peer_id)},
      {"name", std::string(cut_utf8(display_name, kMaxNameBytes))},
      {"cert_sha256", std::string(cert_sha256)},
  };
  // No addresses are given; enable_addr_auto lets the daemon publish this computer's own.
  auto service = make_service_description(std::string(kServiceType), std::string(peer_id), std::move(host), {},
                                          port, std::move(txt));
  // An invalid part returns the invalid_data error and nothing is registered.
  if (!service) return std::move(service).error();
  service->enable_addr_auto();
  return daemon.register_service(*service);
}

std::string announced_cert_sha256(MdnsDaemon& daemon) {
  auto last = daemon.registered();
  // Also empty when the last registration has no cert_sha256 property.
  if (!last) return {};
  return last->txt_value("cert_sha256").value_or("");
}

Status start_discovery(ShellHandle shell, std::shared_ptr<AppState> state, uint16_t port,
                       std::string cert_sha256, MakeMdnsDaemon make_daemon) {
  auto daemon = make_daemon();
  if (!daemon) return std::move(daemon).error();

  // A snapshot of the identity; the loop keeps this peer id to drop its own announcement.
  const Identity me = state->identity.get();
  if (auto st = register_service(**daemon, me.peer_id, me.display_name, port, cert_sha256); !st) return st;

  auto& runtime = rt::Runtime::get();
  // If browsing fails, the daemon is dropped and no task is spawned.
  auto events = (*daemon)->browse(kServiceType, runtime.executor());
  if (!events) return std::move(events).error();

  runtime.spawn(discovery_loop(std::move(*events), me.peer_id, state, shell));
  state->set_daemon(std::move(*daemon));
  return Ok{};
}

void handle_mdns_event(const MdnsEvent& event, std::string_view own_peer_id, AppState& state,
                       const ShellHandle& shell, InstanceEntries& entries) {
  // MdnsOther events are ignored.
  if (auto* r = std::get_if<MdnsResolved>(&event)) {
    on_resolved(r->service, own_peer_id, state, shell, entries);
  } else if (auto* rm = std::get_if<MdnsRemoved>(&event)) {
    on_removed(*rm, state, shell, entries);
  }
}

rt::Task<void> discovery_loop(std::shared_ptr<MdnsEventChannel> events, std::string own_peer_id,
                              std::shared_ptr<AppState> state, ShellHandle shell) {
  InstanceEntries entries;
  // recv yields nothing once the channel is closed and drained, which ends the loop; entries lives
  // only as long as this task.
  while (auto event = co_await events->recv()) {
    handle_mdns_event(*event, own_peer_id, *state, shell, entries);
  }
}

}  // namespace tarno
