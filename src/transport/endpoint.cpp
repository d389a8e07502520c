// The endpoint: its UDP socket, the routing of datagrams to connections by connection
// ID, new connections at a server, and the start of a client connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "transport/engine.hpp"

namespace tarno::transport::detail {

namespace {
// Length of every connection ID this endpoint issues. It is also passed to
// ngtcp2_pkt_decode_version_cid as the short-header destination ID length, because a short header
// does not carry that length.
constexpr size_t kCidLen = 16;
// Caps the receive batches handled per readable wake-up, so one busy socket cannot keep the
// endpoint's mutex indefinitely. When the cap is reached the wait is re-armed, and other strand
// handlers run in between.
constexpr int kMaxReadBatches = 16;

// Fills a connection ID of len bytes from the gnutls random generator. len must fit cid.data,
// whose size is NGTCP2_MAX_CIDLEN.
ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

// Keeps all len bytes, including zero bytes, so two IDs share a by_cid key only when their bytes
// are equal.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
}  // namespace

// A ticket is the number of fires so far. A later wait compares it with fired_ to tell whether a
// notification came in between.
uint64_t Signal::ticket() {
  std::lock_guard lock(m_);
  return fired_;
}

// Fast path without suspending. The lock is dropped before suspend(), and suspend() checks again
// under it, so a fire in that gap still completes the wait with true.
Task<bool> Signal::wait(uint64_t ticket) {
  {
    std::lock_guard lock(m_);
    if (closed_ || fired_ != ticket) co_return true;
  }
  co_return co_await suspend(ticket);
}

Task<bool> Signal::suspend(uint64_t ticket) {
  // The initiation runs once the coroutine has suspended. The handler is moved into a shared_ptr
  // so that the post, the waiter's resume closure and the cancellation path can all hold the same
  // completion.
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [me = shared_from_this(), ticket](auto handler) {
        // Once the handler is reachable another thread may complete it and free this
        // closure: from here on only locals are used.
        auto self = me;
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        std::unique_lock lock(self->m_);
        // The same check repeated under the lock. For example, ticket 3 was taken and fire() has
        // since raised fired_ to 4: the values differ, so the wait completes with true.
        if (self->closed_ || self->fired_ != ticket) {
          lock.unlock();
          // Never complete inside the initiation itself.
          asio::post(ex, [h]() mutable {
            auto local = std::move(*h);
            std::move(local)(true);
          });
          return;
        }
        Waiter w;
        // Ids start at 1 and are unique per signal, so cancel() finds exactly this waiter.
        w.id = ++self->next_id_;
        // dispatch runs the handler inline when the caller already runs inside ex, and queues it
        // there otherwise. The handler is moved out of the shared_ptr before the call.
        w.resume = [h, ex](bool woken) {
          asio::dispatch(ex, [h, woken]() mutable {
            auto local = std::move(*h);
            std::move(local)(woken);
          });
        };
        // When the awaiting operation is cancelled, the slot handler removes this waiter and
        // resumes it with false. It holds only a weak_ptr, so the slot does not keep the signal
        // alive.
        auto slot = asio::get_associated_cancellation_slot(*h);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Signal>(self), id = w.id](asio::cancellation_type) {
            if (auto sig = weak.lock()) sig->cancel(id);
          });
        }
        // Pushed under the same lock as the ticket check, so a fire() that comes after the check
        // finds this waiter in waiters_.
        self->waiters_.push_back(std::move(w));
      },
      asio::use_awaitable);
}

// Whichever of fire() and cancel() removes the waiter from waiters_ first is the one that resumes
// it. The other finds nothing, so each waiter is resumed at most once.
void Signal::cancel(uint64_t id) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(m_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& x) { return x.id == id; });
    if (it == waiters_.end()) return;
    w = std::move(*it);
    waiters_.erase(it);
  }
  w->resume(false);
}

// Raising fired_ makes every outstanding ticket stale. The waiters are resumed outside m_, because
// resume may run a coroutine inline that then uses this signal again. closed_ stays set, so every
// later wait returns at once.
void Signal::fire(bool close) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(m_);
    if (close) closed_ = true;
    ++fired_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w.resume(true);
}

// Wakes are collected while the endpoint's mutex is held and fired only after it is unlocked, so a
// task resumed inline can take the mutex again. After an explicit release(), the destructor's call
// does nothing.
void Guard::release() {
  if (!lock_.owns_lock()) return;
  std::vector<std::pair<SignalPtr, bool>> wakes;
  wakes.swap(ep_->wakes);
  lock_.unlock();
  for (auto& [sig, close] : wakes) {
    if (close)
      sig->close();
    else
      sig->notify();
  }
}

QuicEndpoint::QuicEndpoint(asio::io_context& io_ctx, bool is_server, EndpointOptions opts)
    : io(io_ctx),
      // Everything the endpoint does by itself (receiving, timers, deferred writes) runs
      // in one strand: those handlers queue behind each other instead of waking more
      // workers only to have them sleep on the endpoint's lock.
      ex(asio::make_strand(io_ctx)),
      server(is_server),
      options(std::move(opts)),
      waiter(ex),
      on_accept(std::make_shared<Signal>(ex)) {}

// Opens the UDP socket and records the local port reported by local_addr(). The connections use it
// as their local port.
Status QuicEndpoint::open() {
  if (auto s = sock.open(0); !s) return s;
  auto la = sock.local_addr();
  if (!la) return la.error();
  port = ntohs(la->sin_port);
  // asio only waits for readiness, on a duplicate of the descriptor; I/O uses sock.
  const int dup = ::fcntl(sock.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::from_errno();
  asio::error_code ec;
  waiter.assign(asio::ip::udp::v4(), dup, ec);
  if (ec) {
    ::close(dup);
    return Error::make(ErrorKind::os, ec.message());
  }
  return Ok{};
}

void QuicEndpoint::start_receiving() {
  // A one-shot wait, re-armed by each on_readable. The captured shared_ptr keeps the endpoint
  // alive until the handler runs. Any error, including the abort from waiter.close(), ends the
  // loop.
  waiter.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->on_readable();
  });
}

void QuicEndpoint::on_readable() {
  {
    // Signals queued by connections during this pass fire only when g goes out of scope.
    Guard g(shared_from_this());
    if (closed) return;
    std::vector<QuicConnectionPtr> touched;
    // A short batch has emptied the socket. Readiness is edge-triggered, but every
    // datagram that arrives after that read is a new edge: the wait re-armed below sees it.
    bool drained = false;
    for (int i = 0; i < kMaxReadBatches && !drained; ++i) {
      drained = sock.receive_batch(rx);
      for (const auto& d : rx) {
        ngtcp2_version_cid vc;
        // With segmented datagrams, the first packet spans min(len, segment) bytes, and only it is
        // decoded for routing.
        const size_t first = std::min(d.len, d.segment);
        const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, first, kCidLen);
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
          // Only a server answers an unsupported version, offering v1 alone. The peer's source ID
          // becomes the destination of the reply. A client drops the packet.
          if (server) {
            uint8_t buf[256];
            uint8_t unused;
            gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
            const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
            const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
            if (n > 0) send(buf, static_cast<size_t>(n), static_cast<size_t>(n), d.remote, d.local);
          }
          continue;
        }
        // A datagram whose header does not decode is dropped.
        if (rv != 0) continue;
        QuicConnectionPtr c;
        if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
          c = it->second;
        } else if (server && vc.version != 0 && !handles_gone) {
          c = accept_new(d);
          if (!c) continue;
        } else {
          continue;
        }
        c->read_datagram(d);
        // Each connection is listed once per batch, so it is flushed once however many of its
        // datagrams arrived.
        if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
      }
      // One write round per receive batch: acknowledgements and new data go out together.
      // Not once for all the batches of a turn: a receiver that has fallen behind reads up
      // to 16 batches of 512 KB, and its sender would wait for acknowledgements all along.
      for (auto& c : touched) c->flush();
      touched.clear();
    }
    // Re-armed under the lock: shut_socket() closes the same descriptor under it.
    if (!closed) start_receiving();
  }
}

// Validates the Initial, applies the admission limits, then builds the ngtcp2 server connection
// and registers it. Every early return leaves nothing registered or counted, so the datagram is
// simply dropped.
QuicConnectionPtr QuicEndpoint::accept_new(const Datagram& d) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data, std::min(d.len, d.segment)) != 0) return nullptr;
  const uint32_t from = d.remote.sin_addr.s_addr;
  const auto it = unadmitted_from.find(from);
  // For example, with a per-address limit of 2, a third Initial from one address is refused while
  // its first two connections are still unadmitted.
  if (unadmitted >= options.admission.max_unadmitted ||
      (it != unadmitted_from.end() && it->second >= options.admission.max_unadmitted_per_address)) {
    refuse(d, hd);
    return nullptr;
  }
  auto c = std::make_shared<QuicConnection>(shared_from_this(), true);
  c->local = d.local;
  // The local address is the datagram's destination; its port is set to the endpoint's own port.
  c->local.sin_port = htons(port);
  c->remote = d.remote;
  auto session = server_tls->new_session(&c->link);
  if (!session) return nullptr;
  c->tls = *session;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->init_settings(settings, params);
  // Echoes the destination ID from the client's first Initial, in the transport parameters.
  params.original_dcid = hd.dcid;
  const ngtcp2_cid scid = random_cid(kCidLen);
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), sizeof c->local},
                         {reinterpret_cast<sockaddr*>(&c->remote), sizeof c->remote},
                         nullptr};
  const auto cb = c->callbacks();
  // The client's source ID becomes this connection's destination ID; scid is the new ID the client
  // switches to.
  if (ngtcp2_conn_server_new(&c->quic, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             memory.mem(), c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->quic, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c->quic, static_cast<uint64_t>(options.settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  // Both the new ID and the client's original destination ID route here, because the client keeps
  // using the original until it learns scid.
  for (const auto& key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  conns.push_back(c);
  // It holds a slot until the application admits it, and peer's file streams wait outside.
  ++unadmitted;
  ++unadmitted_from[from];
  c->holds_slot = true;
  c->start_admission_deadline();
  c->let_in_uni = false;
  accept_q.push_back(std::make_shared<ConnectionState>(c));
  // on_accept fires when the caller's Guard releases, after the connection has been queued.
  wakes.emplace_back(on_accept, false);
  return c;
}

void QuicEndpoint::refuse(const Datagram& d, const ngtcp2_pkt_hd& hd) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // Its Initial keys come from the connection ID the client chose, so it can read it.
  const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n <= 0) return;
  sockaddr_in local = d.local;
  local.sin_port = htons(port);
  send(buf, static_cast<size_t>(n), static_cast<size_t>(n), d.remote, local);
}

void QuicEndpoint::release_slot(QuicConnection& c) {
  // holds_slot makes a second call do nothing. The per-address entry is erased at zero, so the map
  // holds only addresses that have unadmitted connections.
  if (!c.holds_slot) return;
  c.holds_slot = false;
  --unadmitted;
  const auto it = unadmitted_from.find(c.remote.sin_addr.s_addr);
  if (it != unadmitted_from.end() && --it->second == 0) unadmitted_from.erase(it);
}

bool QuicEndpoint::send(const uint8_t* data, size_t len, size_t segment, const sockaddr_in& remote,
              const sockaddr_in& local) {
  if (closed) return false;
  // While a datagram is parked, every send is refused, so later packets cannot overtake it.
  if (pending) return false;
  const auto r = sock.send(data, len, segment, remote, local);
  if (r != UdpSocket::SendResult::would_block) return true;  // a failed send is a lost packet
  // The caller's buffer is reused after the return, so the bytes are copied.
  pending = Pending{std::vector<uint8_t>(data, data + len), segment, remote, local};
  arm_write_wait();
  return false;
}

void QuicEndpoint::arm_write_wait() {
  // At most one write wait is outstanding. Its handler takes the Guard itself, because it runs
  // outside on_readable.
  if (write_wait_armed || closed) return;
  write_wait_armed = true;
  waiter.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    Guard g(self);
    self->write_wait_armed = false;
    if (ec || self->closed || !self->pending) return;
    auto& p = *self->pending;
    if (self->sock.send(p.data.data(), p.data.size(), p.segment, p.remote, p.local) ==
        UdpSocket::SendResult::would_block) {
      self->arm_write_wait();
      return;
    }
    self->pending.reset();
    // The list is emptied before the flushes are scheduled, so a connection that registers again
    // belongs to the next wait. Connections already destroyed are skipped through their weak_ptr.
    auto blocked = std::move(self->blocked);
    self->blocked.clear();
    for (auto& w : blocked)
      if (auto c = w.lock()) c->schedule_flush();
  });
}

void QuicEndpoint::remove(QuicConnection& c) {
  release_slot(c);
  for (const auto& key : c.cids) {
    auto it = by_cid.find(key);
    // A key that now points to another connection is left in place.
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  std::erase_if(conns, [&](const QuicConnectionPtr& p) { return p.get() == &c; });
  if (conns.empty()) {
    // After the last connection, the pooled blocks and ngtcp2's recycled memory are given up.
    pool.release();
    memory.keep(false);
  }
  maybe_shut();
}

void QuicEndpoint::maybe_shut() {
  // The socket closes only once the application's handles are gone and no connection remains.
  if (handles_gone && conns.empty()) shut_socket();
}

void QuicEndpoint::shut_socket() {
  // Idempotent. It closes both descriptors. Closing on_accept wakes every accept waiter for good
  // once the Guard releases.
  if (closed) return;
  closed = true;
  asio::error_code ec;
  waiter.close(ec);
  sock.close();
  wakes.emplace_back(on_accept, true);
}

void QuicEndpoint::abandon() {
  // Iterates over a copy, so the loop does not depend on conns staying unchanged while each die()
  // runs.
  auto all = conns;
  for (auto& c : all) c->die(Error::make(ErrorKind::connection, "closed"));
  shut_socket();
}

Result<QuicConnectionPtr> QuicEndpoint::connect(const asio::ip::udp::endpoint& addr, const std::string& server_name,
                            std::optional<std::string> pin) {
  // The socket is IPv4 (sockaddr_in), so only a unicast IPv4 address with a nonzero port is
  // accepted.
  if (!addr.address().is_v4() || addr.port() == 0 || addr.address().is_unspecified() ||
      addr.address().to_v4().is_multicast() || addr.address() == asio::ip::address_v4::broadcast())
    return Error::make(ErrorKind::connection, "invalid remote address: " + format_addr(addr));
  if (closed) return Error::make(ErrorKind::connection, "endpoint stopping");

  auto c = std::make_shared<QuicConnection>(shared_from_this(), false);
  c->remote.sin_family = AF_INET;
  c->remote.sin_port = htons(addr.port());
  c->remote.sin_addr.s_addr = htonl(addr.address().to_v4().to_uint());
  // The source address the kernel would pick for this peer; with a socket bound to
  // 0.0.0.0 it must be named on every send and match what ngtcp2 sees on receive.
  c->local.sin_family = AF_INET;
  c->local.sin_port = htons(port);
  // connect() on a UDP socket sends nothing; it only selects a route, and getsockname then reports
  // the source address. If any step fails, sin_addr stays zero.
  if (int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); probe >= 0) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&c->remote), sizeof c->remote) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      c->local.sin_addr = sa.sin_addr;
    ::close(probe);
  }
  c->link.pinned_sha256 = std::move(pin);
  auto session = client_tls->new_session(&c->link, server_name);
  if (!session) return session.error();
  c->tls = *session;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->init_settings(settings, params);
  // The first destination ID is random. Only scid is registered in by_cid, because the server
  // addresses its packets to it.
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(kCidLen);
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), sizeof c->local},
                         {reinterpret_cast<sockaddr*>(&c->remote), sizeof c->remote},
                         nullptr};
  const auto cb = c->callbacks();
  if (const int rv = ngtcp2_conn_client_new(&c->quic, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                            &params, memory.mem(), c.get());
      rv != 0)
    return Error::make(ErrorKind::connection, ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(c->quic, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c->quic, static_cast<uint64_t>(options.settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  const auto key = cid_key(scid.data, scid.datalen);
  by_cid[key] = c;
  c->cids.push_back(key);
  conns.push_back(c);
  // Sends the first Initial at once, instead of waiting for the timer.
  c->flush();
  return c;
}

std::string format_addr(const asio::ip::udp::endpoint& a) {
  std::string out;
  if (a.address().is_v6()) out += '[';
  out += a.address().to_string();
  if (a.address().is_v6()) out += ']';
  out += ':';
  out += std::to_string(a.port());
  return out;
}

std::string transport_error_text(uint64_t code) {
  // Codes 0x100 to 0x1ff carry a TLS alert in their low byte; for example, 0x128 reads "error 40".
  if (code >= 0x100 && code <= 0x1ff)
    return "the cryptographic handshake failed: error " + std::to_string(code & 0xff);
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: return "unknown error";
  }
}

}  // namespace tarno::transport::detail
