// The public surface of transport.hpp over the engine: every operation takes the
// endpoint's lock briefly, and waits (when it must) on a Signal outside the lock, so it
// resumes on the awaiting task's own executor.

#include "transport/transport.hpp"

#include <arpa/inet.h>

#include <type_traits>

#include "transport/engine.hpp"
#include "transport/options.hpp"

namespace tarno::transport {

using detail::Guard;

namespace {

using detail::kMaxUnsentPerStream;

// These helpers build the errors that several operations below share.
Error connection_lost() { return Error::make(ErrorKind::connection, "connection lost"); }
Error cancelled() { return Error::make(ErrorKind::cancelled, "cancelled"); }
Error closed_stream() { return Error::make(ErrorKind::stream, "closed stream"); }

// Runs `fn` on the engine thread pool's side: posted, so that no lock of the caller is
// held while the endpoint's lock is taken.
template <class F>
void post_locked(const detail::QuicEndpointPtr& ep, F fn) {
  // The closure holds its own QuicEndpointPtr, so the endpoint outlives the handle whose
  // destructor posted it; Guard locks it only on the executor.
  asio::post(ep->ex, [ep, fn = std::move(fn)]() mutable {
    Guard g(ep);
    fn();
  });
}

}  // namespace

// Production settings are the TransportSettings defaults.
TransportSettings transport_config() { return TransportSettings{}; }

void ensure_crypto_provider() { detail::install_crypto_once(); }

namespace detail {

ConnectionState::~ConnectionState() {
  // Closing takes the endpoint's lock, which the code dropping the handle may hold.
  auto ep = conn->endpoint;
  post_locked(ep, [c = std::move(conn)] { c->close_by_app(0); });
}

EndpointState::~EndpointState() {
  // When the last endpoint handle goes, queued incoming connections are dropped and the endpoint
  // may shut down.
  post_locked(endpoint, [e = endpoint] {
    e->handles_gone = true;
    e->accept_q.clear();
    e->maybe_shut();
  });
}

}  // namespace detail

// --- SendStream ------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
namespace {
// A sending half dropped before finish() is abandoned with code 0.
void drop_send_half(const std::shared_ptr<detail::StreamState>& st, SendStream& half) {
  // The lock is released before reset(), which takes it again itself. A half already finished is
  // left alone, so its queued bytes still go out.
  if (!st) return;
  bool finished;
  {
    Guard g(st->handle->conn->endpoint);
    finished = st->stream->fin_queued;
  }
  if (!finished) half.reset(0);
}
}  // namespace

// The half being replaced is dropped first, abandoning it if it was never finished.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    drop_send_half(s_, *this);
    s_ = std::move(o.s_);
  }
  return *this;
}
SendStream::~SendStream() { drop_send_half(s_, *this); }

Task<Status> SendStream::write_all(std::span<const uint8_t> data) { return write(data, false); }

Task<Status> SendStream::write_last(std::span<const uint8_t> data) {
  // An empty last write only queues the end of stream.
  if (data.empty()) co_return finish();
  co_return co_await write(data, true);
}

// Each round queues as much as both limits allow, then waits on the stream's writable signal. For
// example, with 300 KiB to send and 100 KiB left in the send window, 100 KiB is queued as a 64 KiB
// and a 36 KiB block. The window is then full, so the stream joins waiting_writers and sleeps
// until acknowledgements free room.
Task<Status> SendStream::write(std::span<const uint8_t> data, bool fin) {
  if (!s_) co_return closed_stream();
  auto conn = s_->handle->conn;
  auto stream = s_->stream;
  size_t done = 0;
  for (;;) {
    detail::SignalPtr sig;
    uint64_t ticket = 0;
    {
      Guard g(conn->endpoint);
      detail::QuicConnection& c = *conn;
      detail::Stream& s = *stream;
      if (s.stop_code) co_return Error::make(ErrorKind::stream, "sending stopped by peer: error " + std::to_string(*s.stop_code));
      if (c.dead) co_return connection_lost();
      // A fin already queued by write_last or finish() makes further writes fail.
      if (s.fin_queued || s.reset_sent || s.closed) co_return closed_stream();
      if (!s.peer_stopped) {
        const uint64_t window = c.endpoint->options.settings.send_window;
        // Both rooms are clamped at zero, so an over-full window yields n = 0 rather than a
        // wrapped count.
        const uint64_t room_conn = c.buffered < window ? window - c.buffered : 0;
        const uint64_t unsent = s.queued - s.sent;
        const uint64_t room_stream = unsent < kMaxUnsentPerStream ? kMaxUnsentPerStream - unsent : 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>({data.size() - done, room_conn, room_stream}));
        if (n > 0) {
          for (size_t off = 0; off < n; off += detail::kBlock) {
            const size_t len = std::min(detail::kBlock, n - off);
            auto block = c.endpoint->pool.take();
            block.append(data.data() + done + off, len);
            s.tx.push_back(std::move(block));
          }
          s.queued += n;
          c.buffered += n;
          done += n;
          // fin is marked only after the final byte has been queued, never on a partial round.
          if (fin && done == data.size()) s.fin_queued = true;  // the end goes with the last bytes
          c.queue_send(stream);
          // Sent from this thread: a hand-off to another one costs a wake-up per chunk.
          c.flush();
        }
        // Reaching the end here also covers fin, which was set in the same round.
        if (done == data.size()) co_return Ok{};
        // Waits for acknowledgements when the send window is full, also when this round
        // took its last room.
        if (c.buffered >= window &&
            std::find(c.waiting_writers.begin(), c.waiting_writers.end(), stream) == c.waiting_writers.end())
          c.waiting_writers.push_back(stream);
      }
      // Otherwise the peer stopped the stream; its code arrives with the stream's close.
      sig = s.writable;
      ticket = sig->arm();
    }
    // Waiting happens outside the lock; a false result means the wait was cancelled.
    if (!co_await sig->wait(ticket)) co_return cancelled();
  }
}

// Unlike write_last, the stream is flushed on the engine's schedule instead of from this thread.
Status SendStream::finish() {
  if (!s_) return closed_stream();
  auto& conn = s_->handle->conn;
  auto& s = *s_->stream;
  Guard g(conn->endpoint);
  if (s.stop_code) return Error::make(ErrorKind::stream, "sending stopped by peer: error " + std::to_string(*s.stop_code));
  if (conn->dead) return connection_lost();
  // Already ended (write_last): the stream may even be gone by now, all of it delivered.
  if (s.fin_queued) return Ok{};
  if (s.reset_sent || s.closed) return closed_stream();
  s.fin_queued = true;
  conn->queue_send(s_->stream);
  conn->schedule_flush();
  return Ok{};
}

// Nothing happens once the stream is over: the connection is dead, the stream is closed, reset, or
// stopped, or its fin was sent and every queued byte acknowledged.
void SendStream::reset(uint64_t code) {
  if (!s_) return;
  auto& conn = s_->handle->conn;
  auto& s = *s_->stream;
  Guard g(conn->endpoint);
  if (conn->dead || s.closed || s.reset_sent || s.stop_code || s.peer_stopped || (s.fin_sent && s.acked == s.queued))
    return;
  s.reset_sent = true;
  ngtcp2_conn_shutdown_stream_write(conn->quic, s.id, code);
  // Unacknowledged bytes leave the connection's send-window count once, guarded by counted; min
  // keeps buffered from wrapping below zero.
  if (s.counted) {
    conn->buffered -= std::min(conn->buffered, s.queued - s.acked);
    s.counted = false;
  }
  conn->schedule_flush();
}

// An empty handle reports all zeros and not closed.
SendStream::Progress SendStream::progress() const {
  if (!s_) return {};
  Guard g(s_->handle->conn->endpoint);
  const detail::Stream& s = *s_->stream;
  return Progress{s.queued, s.acked, s.closed};
}

// --- RecvStream ------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
// The replaced receiving half is stopped with code 0 before taking the other's state.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (s_) stop(0);
    s_ = std::move(o.s_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (s_) stop(0);
}

namespace {
// Takes a waiting reader's buffer back from its stream, counting the bytes that went
// straight into it as read.
class DirectRead {
 public:
  DirectRead(detail::QuicConnectionPtr c, detail::StreamPtr s) : c_(std::move(c)), s_(std::move(s)) {}
  DirectRead(const DirectRead&) = delete;
  DirectRead& operator=(const DirectRead&) = delete;
  ~DirectRead() { take_back(); }
  // Under the lock, the stream forgets the buffer so the engine stops writing into it. Bytes
  // already written are credited through consume_rx. Clearing s_ makes the destructor's second
  // call a no-op that returns 0.
  size_t take_back() {
    if (!s_) return 0;
    Guard g(c_->endpoint);
    detail::Stream& s = *s_;
    const size_t n = s.direct_len;
    s.direct = nullptr;
    s.direct_cap = s.direct_len = 0;
    if (n > 0) c_->consume_rx(s, n);
    s_.reset();
    return n;
  }

 private:
  detail::QuicConnectionPtr c_;
  detail::StreamPtr s_;
};
}  // namespace

// A reset is reported before any buffered data. Buffered bytes are then copied out; after that
// comes end of stream, then stop or connection loss. With nothing to read, buf is registered as
// the direct target so the engine can write arriving bytes straight into it while the reader
// waits.
Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  if (!s_) co_return closed_stream();
  auto conn = s_->handle->conn;
  auto stream = s_->stream;
  for (;;) {
    uint64_t ticket = 0;
    detail::SignalPtr sig;
    {
      Guard g(conn->endpoint);
      detail::Stream& s = *stream;
      if (s.reset_code)
        co_return Error::make(ErrorKind::stream, "stream reset by peer: error " + std::to_string(*s.reset_code));
      if (s.rx.size() > 0 && !buf.empty()) {
        const size_t n = s.rx.pop(buf.data(), buf.size());
        conn->consume_rx(s, n);
        co_return n;
      }
      // Reaching the end returns the stream's credit and yields 0.
      if (s.fin_received && s.rx.size() == 0) {
        s.fin_read = true;
        conn->return_credit(s);
        co_return size_t{0};
      }
      if (s.stopped) co_return closed_stream();
      if (conn->dead) co_return connection_lost();
      // An empty buffer returns 0 at once instead of waiting.
      if (buf.empty()) co_return size_t{0};
      s.direct = buf.data();
      s.direct_cap = buf.size();
      s.direct_len = 0;
      sig = s.readable;
      ticket = sig->arm();
    }
    // The buffer is the stream's until taken back; also when this frame is destroyed
    // while it waits.
    DirectRead registered(conn, stream);
    const bool woken = co_await sig->wait(ticket);
    const size_t got = registered.take_back();
    // Bytes already in the buffer are delivered, even to a cancelled read.
    if (got > 0) co_return got;
    if (!woken) co_return cancelled();
  }
}

// Each round grows the vector by 64 KiB, reads into the new tail and trims to what arrived. With
// limit 100000, two full reads reach 131072 bytes and fail. The limit is checked before the
// zero-byte end, so the last read can still fail the call.
Task<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  for (;;) {
    const size_t old = out.size();
    out.resize(old + 64 * 1024);
    auto n = co_await read_some(std::span<uint8_t>(out.data() + old, out.size() - old));
    if (!n) co_return std::move(n).error();
    out.resize(old + *n);
    if (out.size() > limit) co_return Error::make(ErrorKind::invalid_data, "stream too long");
    if (*n == 0) co_return out;
  }
}

// Unread buffered bytes are discarded, but ngtcp2_conn_extend_max_offset still gives the peer
// their connection credit back. shutdown_stream_read is skipped for a stream already closed.
void RecvStream::stop(uint64_t code) {
  if (!s_) return;
  auto& conn = s_->handle->conn;
  auto& s = *s_->stream;
  Guard g(conn->endpoint);
  if (conn->dead || s.stopped || s.fin_read || s.reset_code) return;
  s.stopped = true;
  if (!s.closed) ngtcp2_conn_shutdown_stream_read(conn->quic, s.id, code);
  ngtcp2_conn_extend_max_offset(conn->quic, s.rx.size());
  s.rx.clear();
  conn->return_credit(s);
  conn->schedule_flush();
}

// --- Connection ------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionState> c) : c_(std::move(c)) {}

// An empty handle reports id 0.
uint64_t Connection::stable_id() const { return c_ ? c_->conn->id : 0; }

asio::ip::udp::endpoint Connection::remote_address() const {
  if (!c_) return {};
  const auto& r = c_->conn->remote;
  // Only IPv4 is handled; address and port are converted from network byte order.
  return {asio::ip::address_v4(ntohl(r.sin_addr.s_addr)), ntohs(r.sin_port)};
}

namespace {

// What the application holds of a new stream: both halves of a bidirectional one, the
// one half of a unidirectional one.
template <class Halves>
Halves halves_of(std::shared_ptr<detail::StreamState> st) {
  if constexpr (std::is_same_v<Halves, BiStream>)
    return BiStream{SendStream(st), RecvStream(st)};
  else
    return Halves(std::move(st));
}

// Opens a stream of our own, waiting while the peer's stream limit is reached.
template <class Halves>
Task<Result<Halves>> open_stream(std::shared_ptr<detail::ConnectionState> handle) {
  // Only NGTCP2_ERR_STREAM_ID_BLOCKED leads to waiting on on_open; any other error fails the call.
  constexpr bool bidi = std::is_same_v<Halves, BiStream>;
  if (!handle) co_return connection_lost();
  auto& c = *handle->conn;
  for (;;) {
    uint64_t ticket = 0;
    {
      Guard g(c.endpoint);
      // A dead connection reports its recorded error.
      if (c.dead) co_return *c.error;
      int64_t sid = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.quic, &sid, nullptr)
                          : ngtcp2_conn_open_uni_stream(c.quic, &sid, nullptr);
      if (rv == 0) co_return halves_of<Halves>(std::make_shared<detail::StreamState>(handle, c.add_stream(sid)));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error::make(ErrorKind::connection, ngtcp2_strerror(rv));
      ticket = c.on_open->arm();
    }
    if (!co_await c.on_open->wait(ticket)) co_return cancelled();
  }
}

// Takes the next stream that the peer opened.
template <class Halves>
Task<Result<Halves>> accept_stream(std::shared_ptr<detail::ConnectionState> handle) {
  constexpr bool bidi = std::is_same_v<Halves, BiStream>;
  if (!handle) co_return connection_lost();
  auto& c = *handle->conn;
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  const auto& arrived = bidi ? c.on_accept_bi : c.on_accept_uni;
  for (;;) {
    uint64_t ticket = 0;
    {
      Guard g(c.endpoint);
      if (!queue.empty()) {
        auto st = std::make_shared<detail::StreamState>(handle, queue.front());
        queue.pop_front();
        // If more streams are still queued, another waiter is woken, so a second accept does not
        // sleep past them.
        if (!queue.empty()) c.wake(arrived);
        co_return halves_of<Halves>(std::move(st));
      }
      if (c.dead) co_return *c.error;
      ticket = arrived->arm();
    }
    if (!co_await arrived->wait(ticket)) co_return cancelled();
  }
}

}  // namespace

Task<Result<BiStream>> Connection::open_bi() { return open_stream<BiStream>(c_); }

Task<Result<SendStream>> Connection::open_uni() { return open_stream<SendStream>(c_); }

Task<Result<BiStream>> Connection::accept_bi() { return accept_stream<BiStream>(c_); }

Task<Result<RecvStream>> Connection::accept_uni() { return accept_stream<RecvStream>(c_); }
// Resolves only when the connection dies, with its recorded error, or with cancelled when the wait
// is cancelled.
Task<Error> Connection::closed() {
  if (!c_) co_return connection_lost();
  auto handle = c_;
  auto& c = *handle->conn;
  for (;;) {
    uint64_t ticket = 0;
    {
      Guard g(c.endpoint);
      if (c.dead) co_return *c.error;
      ticket = c.on_closed->ticket();
    }
    if (!co_await c.on_closed->wait(ticket)) co_return cancelled();
  }
}

void Connection::admit() {
  if (!c_) return;
  Guard g(c_->conn->endpoint);
  c_->conn->admit();
}

void Connection::let_in(StreamKind kind, bool open) {
  if (!c_) return;
  Guard g(c_->conn->endpoint);
  c_->conn->let_in(kind == StreamKind::bidirectional, open);
}

// --- Incoming / Endpoint -----------------------------------------------------------

namespace {
// Success needs both a finished handshake and a live connection; death at any point returns the
// connection's error.
Task<Result<Connection>> await_handshake(std::shared_ptr<detail::ConnectionState> handle) {
  auto& c = *handle->conn;
  for (;;) {
    uint64_t ticket = 0;
    {
      Guard g(c.endpoint);
      if (c.handshake_done && !c.dead) co_return Connection(handle);
      if (c.dead) co_return *c.error;
      ticket = c.on_handshake->arm();
    }
    if (!co_await c.on_handshake->wait(ticket)) co_return cancelled();
  }
}
}  // namespace

Incoming::Incoming(std::shared_ptr<detail::ConnectionState> c) : c_(std::move(c)) {}

Task<Result<Connection>> Incoming::handshake() {
  if (!c_) co_return connection_lost();
  co_return co_await await_handshake(c_);
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> e) : e_(std::move(e)) {}

Result<asio::ip::udp::endpoint> Endpoint::local_addr() const {
  if (!e_) return Error::make(ErrorKind::connection, "endpoint stopping");
  Guard g(e_->endpoint);
  auto la = e_->endpoint->sock.local_addr();
  if (!la) return la.error();
  return asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(la->sin_addr.s_addr)), ntohs(la->sin_port));
}

// Yields nullopt when the endpoint is closed or the wait is cancelled. A non-empty queue after the
// pop wakes another acceptor.
Task<std::optional<Incoming>> Endpoint::accept() {
  if (!e_) co_return std::nullopt;
  auto ep = e_->endpoint;
  for (;;) {
    uint64_t ticket = 0;
    {
      Guard g(ep);
      if (!ep->accept_q.empty()) {
        auto h = std::move(ep->accept_q.front());
        ep->accept_q.pop_front();
        if (!ep->accept_q.empty()) ep->wakes.emplace_back(ep->on_accept, false);
        co_return Incoming(std::move(h));
      }
      if (ep->closed) co_return std::nullopt;
      ticket = ep->on_accept->ticket();
    }
    if (!co_await ep->on_accept->wait(ticket)) co_return std::nullopt;
  }
}

Task<Result<Connection>> Endpoint::connect(asio::ip::udp::endpoint addr, std::string server_name,
                                           std::optional<std::string> expected_cert_sha256) {
  if (!e_) co_return Error::make(ErrorKind::connection, "endpoint stopping");
  auto ep = e_->endpoint;
  std::shared_ptr<detail::ConnectionState> handle;
  {
    Guard g(ep);
    // client_tls is set only by make_client_endpoint, so a server endpoint fails here as if
    // stopping.
    if (!ep->client_tls) co_return Error::make(ErrorKind::connection, "endpoint stopping");
    auto c = ep->connect(addr, server_name, std::move(expected_cert_sha256));
    if (!c) co_return std::move(c).error();
    handle = std::make_shared<detail::ConnectionState>(*c);
  }
  co_return co_await await_handshake(std::move(handle));
}

asio::any_io_executor Endpoint::executor() const { return e_->endpoint->io.get_executor(); }

std::string Endpoint::cert_sha256() const {
  if (!e_ || !e_->endpoint->server_tls) return {};
  return e_->endpoint->server_tls->cert_sha256();
}

void Endpoint::abandon() {
  if (!e_) return;
  Guard g(e_->endpoint);
  e_->endpoint->abandon();
}

// --- makers ----------------------------------------------------------------------

Result<Endpoint> make_server_endpoint(rt::Runtime& rt, const EndpointOptions& options) {
  ensure_crypto_provider();
  auto tls = detail::ServerTls::make(options.cert);
  if (!tls) return tls.error();
  auto ep = std::make_shared<detail::QuicEndpoint>(rt.io(), true, options);
  ep->server_tls = *tls;
  if (auto s = ep->open(); !s) return s.error();
  {
    Guard g(ep);
    ep->start_receiving();
  }
  return Endpoint(std::make_shared<detail::EndpointState>(ep));
}

Result<Endpoint> make_client_endpoint(rt::Runtime& rt, const EndpointOptions& options) {
  ensure_crypto_provider();
  auto tls = detail::ClientTls::make();
  if (!tls) return tls.error();
  auto ep = std::make_shared<detail::QuicEndpoint>(rt.io(), false, options);
  ep->client_tls = *tls;
  if (auto s = ep->open(); !s) return s.error();
  {
    Guard g(ep);
    ep->start_receiving();
  }
  return Endpoint(std::make_shared<detail::EndpointState>(ep));
}

// These overloads use the default options.
Result<Endpoint> make_server_endpoint(rt::Runtime& rt) { return make_server_endpoint(rt, EndpointOptions{}); }
Result<Endpoint> make_client_endpoint(rt::Runtime& rt) { return make_client_endpoint(rt, EndpointOptions{}); }

}  // namespace tarno::transport
