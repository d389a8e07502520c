#pragma once
// QUIC over UDP (IPv4 only) on ngtcp2 and GnuTLS, driven on the asio runtime. This is
// the whole surface the rest of the program sees; nothing outside src/transport
// includes ngtcp2 or GnuTLS.
//
// Error texts (Error::text) are the ones users see in "transfer-error":
//   connection: "timed out", "closed by peer: N" / "closed by peer: REASON (code N)",
//               "aborted by peer: the server refused to accept a new connection" (over
//               its limits, or not admitted in time),
//               "aborted by peer: ...", "reset by peer", "connection lost",
//               "endpoint stopping", "invalid remote address: ADDR", TLS failures with
//               GnuTLS's own text, "certificate does not match the announced fingerprint"
//   reading a stream: "stream reset by peer: error N", "connection lost"
//   writing a stream: "sending stopped by peer: error N", "connection lost"

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace tarno::transport {

template <class T = void>
using Task = rt::Task<T>;

namespace detail {
struct ConnectionState;
struct StreamState;
struct EndpointState;
}  // namespace detail

// The sending half of a stream. Move-only; dropping it without finish() resets the
// stream's sending half.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::StreamState> s);
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Hands all of `data` to the stream, waiting while flow control or the send window
  // is full. The bytes are copied; the caller may reuse its buffer at once.
  Task<Status> write_all(std::span<const uint8_t> data);
  // write_all, then finish: the end of the stream leaves in the packet of the last bytes.
  Task<Status> write_last(std::span<const uint8_t> data);
  // Marks the end of the sending half without waiting for anything.
  Status finish();
  // Abandons the sending half with an application error code.
  void reset(uint64_t code);

  struct Progress {
    uint64_t queued = 0;        // bytes handed to the stream
    uint64_t acknowledged = 0;  // of those, the ones the peer has acknowledged
    bool closed = false;        // the stream is gone: all delivered, stopped or reset
  };
  Progress progress() const;

 private:
  Task<Status> write(std::span<const uint8_t> data, bool fin);
  std::shared_ptr<detail::StreamState> s_;
};

// The receiving half of a stream. Move-only; dropping it stops the peer's sending.
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::StreamState> s);
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Up to buf.size() bytes as soon as at least one has arrived; 0 when the peer ended
  // the stream.
  Task<Result<size_t>> read_some(std::span<uint8_t> buf);
  // Everything until the peer ends the stream; fails when more than `limit` bytes come.
  Task<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
  // Asks the peer to stop sending, with an application error code.
  void stop(uint64_t code);

 private:
  std::shared_ptr<detail::StreamState> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

enum class StreamKind { bidirectional, unidirectional };

// One QUIC connection. Copies share it; when the last copy goes, the connection is
// closed with application error code 0 and an empty reason.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionState> c);

  // A number fixed while the connection lives; no two open connections share it.
  uint64_t stable_id() const;
  asio::ip::udp::endpoint remote_address() const;

  Task<Result<BiStream>> open_bi();
  Task<Result<SendStream>> open_uni();
  // The next stream that the peer opened.
  Task<Result<BiStream>> accept_bi();
  Task<Result<RecvStream>> accept_uni();
  // Completes when the connection has closed, with the reason. Cancellable, so it can
  // race another wait with asio's `||`.
  Task<Error> closed();

  // A server's connection starts unadmitted: it counts against the endpoint's limits on
  // such connections and is closed when their deadline passes (options.hpp,
  // AdmissionLimits). The application admits it once the peer has shown what it wants.
  // A client's connection is admitted from the start.
  void admit();
  // Whether the streams of `kind` that the peer opens are let in. One that comes while its
  // kind is kept out is stopped at once (code 0) and its bytes are dropped, and the peer
  // does not get its stream credit back; keeping a kind out also stops those of its
  // streams that wait to be accepted. A server's connection keeps the peer's
  // unidirectional streams out until told otherwise; everything else is let in.
  void let_in(StreamKind kind, bool open);

 private:
  std::shared_ptr<detail::ConnectionState> c_;
};

// A connection that has arrived at a server endpoint; its handshake is not yet done.
class Incoming {
 public:
  Incoming() = default;
  explicit Incoming(std::shared_ptr<detail::ConnectionState> c);
  Task<Result<Connection>> handshake();

 private:
  std::shared_ptr<detail::ConnectionState> c_;
};

// A UDP socket with its QUIC connections. Copies share it.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointState> e);

  Result<asio::ip::udp::endpoint> local_addr() const;
  // Server endpoints: the next incoming connection; nothing once the endpoint is closed.
  Task<std::optional<Incoming>> accept();
  // Client endpoints: connects to `addr` under `server_name` and completes the handshake.
  // With `expected_cert_sha256` (64 lowercase hex digits) the server's certificate must
  // have that SHA-256, else the handshake fails with
  // "certificate does not match the announced fingerprint"; without it any certificate
  // is accepted (the handshake signature is verified either way).
  Task<Result<Connection>> connect(asio::ip::udp::endpoint addr, std::string server_name,
                                   std::optional<std::string> expected_cert_sha256 = std::nullopt);
  // The server certificate's SHA-256 as 64 lowercase hex digits (server endpoints).
  std::string cert_sha256() const;
  // The executor of the worker the endpoint runs on: tasks that use its connections run
  // best there.
  asio::any_io_executor executor() const;
  // Stops the endpoint at once, as if its process had died: its connections end
  // without a word to their peers, which time out.
  void abandon();

 private:
  std::shared_ptr<detail::EndpointState> e_;
};

// Installs the process-wide TLS setup once; later and concurrent calls wait for the first.
void ensure_crypto_provider();

// The one server endpoint of the process: a fresh P-256 certificate for "parcelry.local",
// bound to 0.0.0.0 with a system-chosen port. Runs on `rt`'s io_context.
Result<Endpoint> make_server_endpoint(rt::Runtime& rt = rt::Runtime::get());
// A client endpoint for one outgoing transfer, bound to 0.0.0.0:0.
Result<Endpoint> make_client_endpoint(rt::Runtime& rt = rt::Runtime::get());

}  // namespace tarno::transport
