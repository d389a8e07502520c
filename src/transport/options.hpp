#pragma once
// The transport settings and ways to build endpoints with other settings than the
// production ones (tests use short time-outs and odd certificates).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "transport/transport.hpp"

namespace tarno::transport {

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds keep_alive{15'000};
  uint64_t stream_window = 16ull << 20;       // per stream, each direction
  uint64_t connection_window = 512ull << 20;  // whole connection
  uint64_t send_window = 512ull << 20;        // queued plus unacknowledged bytes we keep
  uint64_t max_bidi_streams = 100;            // concurrent streams the peer may open
  uint64_t max_uni_streams = 100;
};

// The settings both endpoint kinds use.
TransportSettings transport_config();

struct CertOptions {
  std::string dns_name = "parcelry.local";
  std::optional<std::time_t> not_before;
  std::optional<std::time_t> not_after;
  // Present a certificate for one key while signing the handshake with another.
  bool mismatched_key = false;
};

// A server keeps little for connections that the application has not admitted yet
// (Connection::admit): beyond these counts a new connection is refused before any state
// is kept for it, and one not admitted within `deadline` of its first packet is closed.
// Both refusals are a CONNECTION_CLOSE with CONNECTION_REFUSED.
struct AdmissionLimits {
  size_t max_unadmitted = 16;             // from all peers together
  size_t max_unadmitted_per_address = 4;  // from one IPv4 address
  std::chrono::milliseconds deadline{30'000};
};

struct EndpointOptions {
  TransportSettings settings = transport_config();
  CertOptions cert;            // server endpoints only
  AdmissionLimits admission;  // server endpoints only
};

Result<Endpoint> make_server_endpoint(rt::Runtime& rt, const EndpointOptions& options);
Result<Endpoint> make_client_endpoint(rt::Runtime& rt, const EndpointOptions& options);

}  // namespace tarno::transport
