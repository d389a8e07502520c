#pragma once
// The multicast DNS daemon of the Linux program: avahi-core inside the process, on its
// own avahi_threaded_poll thread (no avahi-daemon, no D-Bus).

#include <memory>

#include "common/result.hpp"
#include "discovery/mdns.hpp"

namespace tarno {

// Record lifetimes in seconds. Short on purpose: a copy that is killed or unplugged
// sends no goodbye, so the others forget it only when its records expire; peers that
// browse refresh them at 80-95 % of this lifetime while it is alive.
inline constexpr unsigned kMdnsRecordTtl = 20;

// Starts avahi-core with its own sockets on every IPv4 interface. It publishes the
// registered host name's A and AAAA records itself (this computer's IPv4 and IPv6
// addresses, each on its own interface, followed as they change) so that several copies
// on one computer and a system avahi-daemon beside them do not collide.
Result<std::shared_ptr<MdnsDaemon>> make_avahi_daemon();

}  // namespace tarno
