#pragma once
// Peer discovery: this device's announcement, the browse for the other copies, and the
// task that turns what the daemon reports into the peer table and the "peer-found" /
// "peer-lost" events of the page.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "discovery/mdns.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tarno {

inline constexpr std::string_view kServiceType = "_parcelry._udp.local.";

// Creates the daemon; the core cannot make one itself.
using MakeMdnsDaemon = std::function<Result<std::shared_ptr<MdnsDaemon>>()>;

// Creates the daemon, announces this device (its identity as it stands now, `port` and
// `cert_sha256`, the fingerprint of this process's server certificate), browses for the
// service type, spawns discovery_loop on the process-wide runtime and stores the daemon
// in `state`. The error is the daemon's; the caller ends the program with
// "failed to start discovery: <text>".
Status start_discovery(ShellHandle shell, std::shared_ptr<AppState> state, uint16_t port,
                       std::string cert_sha256, MakeMdnsDaemon make_daemon);

// Announces (or announces again, after a rename) this device: instance = peer id, host =
// peer id + ".local.", TXT "peer_id", "name", "cert_sha256" in that order. A display
// name too long for one TXT property is cut at a character boundary so that it fits.
Status register_service(MdnsDaemon& daemon, std::string_view peer_id, std::string_view display_name,
                        uint16_t port, std::string_view cert_sha256);

// The fingerprint of the last registration, read back from the daemon: a rename passes it
// to register_service unchanged. Empty when nothing is registered.
std::string announced_cert_sha256(MdnsDaemon& daemon);

// The discovery task: handles the channel's events one after the other until it closes.
rt::Task<void> discovery_loop(std::shared_ptr<MdnsEventChannel> events, std::string own_peer_id,
                              std::shared_ptr<AppState> state, ShellHandle shell);

// Which peer-table entries each announced instance made. The table is keyed by the TXT
// "peer_id" and a removal names the instance; an announcement whose two differ would
// otherwise leave its entry behind for good. Kept by the discovery task.
struct InstanceEntries {
  // Instance name -> peer id -> the entry as that instance made it last.
  std::map<std::string, std::map<std::string, PeerInfo>> made;
};

// One event of the loop: a resolution of another peer updates the table and emits
// "peer-found"; a removal takes the instance label out and emits "peer-lost", and takes
// out with it every entry the instance made that no other instance still announces.
void handle_mdns_event(const MdnsEvent& event, std::string_view own_peer_id, AppState& state,
                       const ShellHandle& shell, InstanceEntries& entries);

}  // namespace tarno
