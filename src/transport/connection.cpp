// One QUIC connection: the ngtcp2 callbacks (each records what happened and returns),
// the write path (a round of packets in GSO batches) and the lazily re-armed timer.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "transport/engine.hpp"

namespace tarno::transport::detail {

namespace {

std::atomic<uint64_t> next_conn_id{1};

constexpr size_t kMaxBatchPackets = 64;
// What one GSO send may carry: a UDP datagram's limit, less its headers.
constexpr size_t kMaxBatchBytes = 65535 - 8 - 20;
constexpr int kMaxBatchesPerRound = 4;

bool is_local_stream(const QuicConnection& c, int64_t sid) { return ((sid & 1) != 0) == c.server; }
bool is_bidi(int64_t sid) { return (sid & 2) == 0; }

// Each stream of ours is its own user data in ngtcp2 (add_stream), which spares a lookup
// per packet; a stream ngtcp2 still knows but we have let go has none.
Stream* find_stream(QuicConnection* c, int64_t sid, void* stream_user_data) {
  if (stream_user_data) return static_cast<Stream*>(stream_user_data);
  auto it = c->streams.find(sid);
  return it == c->streams.end() ? nullptr : it->second.get();
}

bool has_pending(const Stream& s) {
  if (s.closed || s.reset_sent || s.peer_stopped) return false;
  return s.sent < s.queued || (s.fin_queued && !s.fin_sent);
}

}  // namespace

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void ByteQueue::push(const uint8_t* data, size_t len) {
  size_ += len;
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.push_back(pool_.take());
    auto& b = blocks_.back();
    const size_t n = std::min(len, kBlock - b.size());
    b.append(data, n);
    data += n;
    len -= n;
  }
}

size_t ByteQueue::pop(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len && !blocks_.empty()) {
    auto& b = blocks_.front();
    const size_t n = std::min(len - done, b.size() - head_);
    std::copy_n(b.data() + head_, n, out + done);
    done += n;
    head_ += n;
    if (head_ == b.size()) {
      blocks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= done;
  return done;
}

void ByteQueue::clear() {
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> e, bool is_server)
    : endpoint(std::move(e)),
      server(is_server),
      id(next_conn_id.fetch_add(1)),
      admission_timer(endpoint->ex),
      on_handshake(std::make_shared<Signal>(endpoint->ex)),
      on_accept_bi(std::make_shared<Signal>(endpoint->ex)),
      on_accept_uni(std::make_shared<Signal>(endpoint->ex)),
      on_open(std::make_shared<Signal>(endpoint->ex)),
      on_closed(std::make_shared<Signal>(endpoint->ex)),
      timer(endpoint->ex) {
  link.ref.get_conn = cb_get_conn;
  link.ref.user_data = this;
}

QuicConnection::~QuicConnection() {
  if (quic) ngtcp2_conn_del(quic);
  if (tls) gnutls_deinit(tls);
}

void QuicConnection::wake(const SignalPtr& sig) {
  if (!sig->armed) return;
  sig->armed = false;
  endpoint->wakes.emplace_back(sig, false);
}

ngtcp2_callbacks QuicConnection::callbacks() const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cb_stream_reset;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

void QuicConnection::init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  const auto& t = endpoint->options.settings;
  const uint64_t idle = static_cast<uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // BBR paces at the delivery rate it measures and does not read random loss as
  // congestion. BBRv2 does once more than 2 % of a round is lost: on a link that drops 2 %
  // of its packets for reasons of its own it shrank the window to about ten packets, so
  // that nearly every loss was a last packet found only by a probe timeout.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // Fixed windows: no auto-tuning beyond the advertised credit.
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  // A handshake nobody answers ends like an idle connection: "timed out".
  s.handshake_timeout = idle;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = idle;
  // The peer's probe timeout waits this long on top of the round trip before it sends
  // again what may have been lost. The default 25 ms is a hundred LAN round trips: with
  // loss, each probe stalled the connection for that long. Acknowledgements still go
  // every second packet; this bounds only how long a lone packet waits for its own.
  p.max_ack_delay = NGTCP2_MILLISECONDS;
}

// --- callbacks -------------------------------------------------------------------

ngtcp2_conn* QuicConnection::cb_get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->quic;
}

void QuicConnection::cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Like ngtcp2's own helper, but it keeps GnuTLS's error text for the user.
int QuicConnection::cb_recv_crypto_data(ngtcp2_conn* quic, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                              size_t len, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  if (len > 0) {
    const int rv = gnutls_handshake_write(c->tls, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
    if (rv != 0) {
      if (c->link.error.empty()) c->link.error = gnutls_strerror(rv);
      return NGTCP2_ERR_CRYPTO;
    }
  }
  if (!ngtcp2_conn_get_handshake_completed(quic)) {
    const int rv = gnutls_handshake(c->tls);
    if (rv < 0) {
      if (!gnutls_error_is_fatal(rv)) return 0;
      if (c->link.error.empty()) c->link.error = gnutls_strerror(rv);
      gnutls_alert_send_appropriate(c->tls, rv);
      return NGTCP2_ERR_CRYPTO;
    }
    ngtcp2_conn_handshake_completed(quic);
  }
  return 0;
}

int QuicConnection::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  c->handshake_done = true;
  c->wake(c->on_handshake);
  return 0;
}

int QuicConnection::cb_recv_stream_data(ngtcp2_conn* quic, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void* sud) {
  auto* c = static_cast<QuicConnection*>(ud);
  Stream* s = find_stream(c, sid, sud);
  if (!s || s->stopped || s->reset_code) {
    // Nobody will read these bytes: give their credit back at once.
    ngtcp2_conn_extend_max_offset(quic, len);
    if (s) ngtcp2_conn_extend_max_stream_offset(quic, sid, len);
    return 0;
  }
  if (len > 0 && s->direct && s->rx.size() == 0) {
    const size_t n = std::min(len, s->direct_cap - s->direct_len);
    std::memcpy(s->direct + s->direct_len, data, n);
    s->direct_len += n;
    data += n;
    len -= n;
  }
  if (len > 0) s->rx.push(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c->wake(s->readable);
  return 0;
}

int QuicConnection::cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud,
                                      void* sud) {
  auto* c = static_cast<QuicConnection*>(ud);
  Stream* s = find_stream(c, sid, sud);
  if (!s) return 0;
  const uint64_t end = offset + len;
  if (end <= s->acked) return 0;
  if (s->counted) c->buffered -= std::min(c->buffered, end - s->acked);
  s->acked = end;
  while (!s->tx.empty() && s->tx_front + s->tx.front().size() <= s->acked && s->cursor_idx > 0) {
    s->tx_front += s->tx.front().size();
    s->tx.pop_front();
    --s->cursor_idx;
  }
  for (auto& w : c->waiting_writers) c->wake(w->writable);
  c->waiting_writers.clear();
  return 0;
}

int QuicConnection::cb_stream_open(ngtcp2_conn*, int64_t sid, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  if (!(is_bidi(sid) ? c->let_in_bidi : c->let_in_uni)) {
    // Kept out: no state of ours, so its bytes are dropped as they come.
    c->refused.push_back(sid);
    return 0;
  }
  auto s = c->add_stream(sid);
  if (is_bidi(sid)) {
    c->incoming_bi.push_back(s);
    c->wake(c->on_accept_bi);
  } else {
    c->incoming_uni.push_back(s);
    c->wake(c->on_accept_uni);
  }
  return 0;
}

int QuicConnection::cb_stream_close(ngtcp2_conn* quic, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
  auto* c = static_cast<QuicConnection*>(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  StreamPtr s = it->second;
  c->streams.erase(it);
  s->closed = true;
  // ngtcp2 answers a STOP_SENDING by itself and tells us only now, with its code. A
  // sending half that we neither finished nor reset can only have been stopped by the
  // peer, even when no write round saw it before the stream closed, and even when the
  // peer reset its own half in the same breath (a peer that aborts both halves).
  const bool has_send_half = is_local_stream(*c, sid) || is_bidi(sid);
  const bool finished = s->fin_sent && s->acked >= s->queued;
  if (has_send_half && !finished && !s->reset_sent)
    s->peer_stopped = true;
  if (s->peer_stopped && !s->stop_code)
    s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  // ngtcp2 never grants the peer new streams by itself.
  if (!is_local_stream(*c, sid)) {
    if (is_bidi(sid)) {
      ngtcp2_conn_extend_max_streams_bidi(quic, 1);
    } else if (!s->credit_returned) {
      s->credit_returned = true;
      ngtcp2_conn_extend_max_streams_uni(quic, 1);
    }
  }
  c->release_tx(*s);
  c->wake(s->readable);
  c->wake(s->writable);
  return 0;
}

int QuicConnection::cb_stream_reset(ngtcp2_conn* quic, int64_t sid, uint64_t, uint64_t code, void* ud, void* sud) {
  auto* c = static_cast<QuicConnection*>(ud);
  Stream* s = find_stream(c, sid, sud);
  if (!s) return 0;
  s->reset_code = code;
  // Bytes buffered but never to be read still hold connection credit.
  ngtcp2_conn_extend_max_offset(quic, s->rx.size());
  s->rx.clear();
  if (!is_local_stream(*c, sid) && !is_bidi(sid) && !s->credit_returned) {
    s->credit_returned = true;
    ngtcp2_conn_extend_max_streams_uni(quic, 1);
  }
  c->wake(s->readable);
  return 0;
}


int QuicConnection::cb_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  c->wake(c->on_open);
  return 0;
}

int QuicConnection::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  static_cast<QuicConnection*>(ud)->got_stateless_reset = true;
  return 0;
}

int QuicConnection::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->endpoint->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int QuicConnection::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<QuicConnection*>(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->endpoint->by_cid.find(key);
  if (it != c->endpoint->by_cid.end() && it->second.get() == c) c->endpoint->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

// --- streams ---------------------------------------------------------------------

StreamPtr QuicConnection::add_stream(int64_t sid) {
  auto s = std::make_shared<Stream>(sid, endpoint->ex, endpoint->pool);
  streams[sid] = s;
  endpoint->memory.keep(true);
  ngtcp2_conn_set_stream_user_data(quic, sid, s.get());
  return s;
}

void QuicConnection::consume_rx(Stream& s, size_t n) {
  if (dead || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(quic, s.id, n);
  ngtcp2_conn_extend_max_offset(quic, n);
  // New credit goes out with the next write round; one is forced once a good part of
  // the window has been read, or when the reader has caught up and the sender may wait.
  consumed_unflushed += n;
  if (consumed_unflushed >= endpoint->options.settings.stream_window / 8 || s.rx.size() == 0) {
    consumed_unflushed = 0;
    flush();
  }
}

void QuicConnection::return_credit(Stream& s) {
  if (dead || s.credit_returned || is_local_stream(*this, s.id) || is_bidi(s.id)) return;
  // ngtcp2 0.12 never closes a peer's one-way stream, so its credit would never come
  // back on its own and the peer would stall after its 100th stream.
  s.credit_returned = true;
  ngtcp2_conn_extend_max_streams_uni(quic, 1);
  schedule_flush();
}

void QuicConnection::queue_send(const StreamPtr& s) {
  if (s->in_sendq) return;
  s->in_sendq = true;
  sendq.push_back(s);
}

void QuicConnection::release_tx(Stream& s) {
  if (s.counted) {
    buffered -= std::min(buffered, s.queued - s.acked);
    s.counted = false;
  }
  s.tx.clear();
  s.cursor_idx = 0;
  s.cursor_pos = 0;
  for (auto& w : waiting_writers) wake(w->writable);
  waiting_writers.clear();
}

// --- reading packets -------------------------------------------------------------

void QuicConnection::read_datagram(const Datagram& d) {
  if (dead) return;
  if (closing) {
    endpoint->send(close_packet.data(), close_packet.size(), close_packet.size(), remote, local);
    return;
  }
  sockaddr_in loc = d.local;
  loc.sin_port = htons(endpoint->port);
  if (loc.sin_addr.s_addr == htonl(INADDR_ANY)) loc = local;
  sockaddr_in rem = d.remote;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&loc), sizeof loc},
                   {reinterpret_cast<sockaddr*>(&rem), sizeof rem},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // The packets of one coalesced datagram arrived together: one clock reading serves them
  // all (a reading per packet was a visible share of the receiver's time).
  const uint64_t ts = now_ns();
  for (size_t off = 0; off < d.len && !dead; off += d.segment) {
    const size_t n = std::min(d.segment, d.len - off);
    const int rv = ngtcp2_conn_read_pkt(quic, &path, &pi, d.data + off, n, ts);
    if (!refused.empty()) stop_refused();
    if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) continue;
    if (rv == NGTCP2_ERR_DRAINING) {
      die(conn_error());
    } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
      die(Error::make(ErrorKind::connection, "peer doesn't implement any supported version"));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      die(Error::make(ErrorKind::connection, "connection lost"));
    } else {
      fail_with(rv);
    }
  }
}

Error QuicConnection::conn_error() const {
  if (got_stateless_reset) return Error::make(ErrorKind::connection, "reset by peer");
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(quic, &cc);
  const std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      if (reason.empty()) return Error::make(ErrorKind::connection, "closed by peer: " + std::to_string(cc.error_code));
      return Error::make(ErrorKind::connection,
                         "closed by peer: " + reason + " (code " + std::to_string(cc.error_code) + ")");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return Error::make(ErrorKind::connection, "peer doesn't implement any supported version");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return Error::make(ErrorKind::timed_out, "timed out");
    default: {
      std::string text = "aborted by peer: " + transport_error_text(cc.error_code);
      if (!reason.empty()) text += ": " + reason;
      return Error::make(ErrorKind::connection, std::move(text));
    }
  }
}

std::vector<uint8_t> QuicConnection::send_close(const ngtcp2_connection_close_error& cc) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(quic, &ps.path, &pi, buf, sizeof buf, &cc, now_ns());
  if (n <= 0) return {};
  endpoint->send(buf, static_cast<size_t>(n), static_cast<size_t>(n), remote, local);
  return std::vector<uint8_t>(buf, buf + n);
}

// A failure we detected: tell the peer, then end.
void QuicConnection::fail_with(int liberr) {
  if (dead) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(quic), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  send_close(cc);
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    if (!link.error.empty()) return die(Error::make(ErrorKind::tls, link.error));
    if (liberr == NGTCP2_ERR_CRYPTO)
      return die(Error::make(ErrorKind::tls, transport_error_text(cc.error_code)));
  }
  die(Error::make(ErrorKind::connection, transport_error_text(cc.error_code)));
}

void QuicConnection::die(Error e) {
  if (dead) return;
  dead = true;
  error = std::move(e);
  timer.cancel();
  admission_timer.cancel();
  ++timer_gen;
  for (auto* sig : {&on_handshake, &on_accept_bi, &on_accept_uni, &on_open, &on_closed})
    endpoint->wakes.emplace_back(*sig, true);
  for (auto& [sid, s] : streams) {
    endpoint->wakes.emplace_back(s->readable, true);
    endpoint->wakes.emplace_back(s->writable, true);
  }
  for (auto& s : incoming_bi) {
    endpoint->wakes.emplace_back(s->readable, true);
    endpoint->wakes.emplace_back(s->writable, true);
  }
  for (auto& s : incoming_uni) endpoint->wakes.emplace_back(s->readable, true);
  for (auto& s : waiting_writers) endpoint->wakes.emplace_back(s->writable, true);
  waiting_writers.clear();
  sendq.clear();
  endpoint->remove(*this);
}

void QuicConnection::close_by_app(uint64_t code) {
  handles_gone = true;
  if (dead || closing) return;
  // Let out what is already written (a last acknowledgement, say) before the close.
  flush();
  if (dead) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
  auto packet = send_close(cc);
  if (packet.empty()) return die(Error::make(ErrorKind::connection, "closed"));
  // The closing period: for three probe timeouts, whatever the peer still sends gets the
  // close again, so that a lost close does not leave it waiting for its idle timeout.
  closing = true;
  close_packet = std::move(packet);
  admission_timer.cancel();
  endpoint->release_slot(*this);
  timer.cancel();
  const uint64_t gen = ++timer_gen;
  timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(quic)));
  timer.async_wait([self = shared_from_this(), gen](const asio::error_code& ec) {
    if (ec) return;
    Guard g(self->endpoint);
    if (self->timer_gen == gen) self->die(Error::make(ErrorKind::connection, "closed"));
  });
}

// --- admission -------------------------------------------------------------------

void QuicConnection::admit() {
  if (admitted) return;
  admitted = true;
  admission_timer.cancel();
  endpoint->release_slot(*this);
}

void QuicConnection::start_admission_deadline() {
  admitted = false;
  admission_timer.expires_after(endpoint->options.admission.deadline);
  admission_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    Guard g(self->endpoint);
    if (self->admitted || self->dead || self->closing) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    self->send_close(cc);
    self->die(Error::make(ErrorKind::connection, "not admitted in time"));
  });
}

void QuicConnection::let_in(bool bidi, bool open) {
  (bidi ? let_in_bidi : let_in_uni) = open;
  if (open || dead) return;
  auto& waiting = bidi ? incoming_bi : incoming_uni;
  for (auto& s : waiting) {
    ngtcp2_conn_extend_max_offset(quic, s->rx.size());
    s->rx.clear();
    ngtcp2_conn_set_stream_user_data(quic, s->id, nullptr);
    streams.erase(s->id);
    refused.push_back(s->id);
  }
  waiting.clear();
  stop_refused();
  schedule_flush();
}

void QuicConnection::stop_refused() {
  for (const int64_t sid : refused) {
    if (is_bidi(sid))
      ngtcp2_conn_shutdown_stream(quic, sid, 0);
    else
      ngtcp2_conn_shutdown_stream_read(quic, sid, 0);
  }
  refused.clear();
}

// --- writing packets -------------------------------------------------------------

void QuicConnection::schedule_flush() {
  if (flush_posted || dead || closing) return;
  flush_posted = true;
  asio::post(endpoint->ex, [self = shared_from_this()] {
    Guard g(self->endpoint);
    self->flush_posted = false;
    self->flush();
  });
}

void QuicConnection::flush() {
  if (dead || closing) return;
  consumed_unflushed = 0;
  if (endpoint->pending) {
    endpoint->blocked.push_back(weak_from_this());
    return;
  }
  const uint64_t ts = now_ns();
  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(quic);
  // A batch is as large as one send may be. BBR's send quantum is its pacing rate times
  // the least round trip, a few packets on a LAN, and batches that small cost a system
  // call each: a third of the throughput. The window and the pacing still bound a round.
  const size_t max_pkts = std::clamp<size_t>(kMaxBatchBytes / max_udp, 1, kMaxBatchPackets);
  // Per thread, like the receive buffer: a write round finishes under the endpoint's lock.
  thread_local std::vector<uint8_t> buf;
  if (buf.size() < max_pkts * max_udp) buf.resize(kMaxBatchPackets * max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t off = 0, npkts = 0, segment = 0;
  size_t round_bytes = 0;
  bool cwnd_bound = false;  // the round ended because the congestion window was full
  int batches = 0;
  size_t first_unblocked = 0;  // sendq entries before it are blocked for this round
  std::vector<Stream*> progressed;
  bool more = false;

  auto send_batch = [&]() -> bool {
    if (npkts == 0) return true;
    const bool ok = endpoint->send(buf.data(), off, segment, remote, local);
    off = npkts = segment = 0;
    ++batches;
    return ok;
  };

  for (;;) {
    // The next stream with something to send, dropping those that have nothing.
    Stream* s = nullptr;
    while (first_unblocked < sendq.size()) {
      if (has_pending(*sendq[first_unblocked])) {
        s = sendq[first_unblocked].get();
        break;
      }
      sendq[first_unblocked]->in_sendq = false;
      sendq.erase(sendq.begin() + static_cast<std::ptrdiff_t>(first_unblocked));
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint32_t flags = 0;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // One packet's worth is enough: a packet takes at most that much, and this runs
      // once per packet.
      size_t idx = s->cursor_idx, pos = s->cursor_pos, offered = 0;
      while (idx < s->tx.size() && nvec < 16 && offered < max_udp) {
        auto& chunk = s->tx[idx];
        vec[nvec++] = {chunk.data() + pos, chunk.size() - pos};
        offered += chunk.size() - pos;
        ++idx;
        pos = 0;
      }
      if (s->fin_queued && idx == s->tx.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const auto nwrite = ngtcp2_conn_writev_stream(quic, &ps.path, &pi, buf.data() + off, max_udp, &ndatalen, flags,
                                                  sid, vec, nvec, ts);
    if (s && ndatalen >= 0) {
      size_t n = static_cast<size_t>(ndatalen);
      s->sent += n;
      while (n > 0) {
        const size_t take = std::min(n, s->tx[s->cursor_idx].size() - s->cursor_pos);
        s->cursor_pos += take;
        n -= take;
        if (s->cursor_pos == s->tx[s->cursor_idx].size()) {
          ++s->cursor_idx;
          s->cursor_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
      if (std::find(progressed.begin(), progressed.end(), s) == progressed.end()) progressed.push_back(s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ++first_unblocked;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // We did not reset it, so the peer stopped it.
        if (s && !s->reset_sent) {
          s->peer_stopped = true;
          if (s->counted) {
            buffered -= std::min(buffered, s->queued - s->acked);
            s->counted = false;
          }
          wake(s->writable);
        }
        continue;
      }
      send_batch();
      fail_with(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) {
      cwnd_bound = s && ngtcp2_conn_get_cwnd_left(quic) < max_udp;
      break;
    }
    const size_t len = static_cast<size_t>(nwrite);
    round_bytes += len;
    if (npkts == 0) segment = len;
    off += len;
    ++npkts;
    // A short packet ends a GSO batch: every segment but the last has the same size.
    if (len < segment || npkts == max_pkts) {
      if (!send_batch()) break;
      if (batches >= kMaxBatchesPerRound) {
        more = true;
        break;
      }
    }
  }
  send_batch();
  // Pacing spaces the rounds that carry data. A round of acknowledgements alone (under a
  // packet) or one the congestion window cut short leaves its bytes to be counted with
  // the next round: paced by themselves they only set a timer that fires on nothing to
  // do, once for every round on either side.
  if (round_bytes >= max_udp && !cwnd_bound) ngtcp2_conn_update_pkt_tx_time(quic, ts);
  // A blocked writer is woken once half its stream's buffer has gone out.
  for (Stream* s : progressed)
    if (s->queued - s->sent <= kMaxUnsentPerStream / 2) wake(s->writable);
  if (more) schedule_flush();
  arm_timer();
}

void QuicConnection::arm_timer() {
  if (dead || closing) return;
  const uint64_t at = ngtcp2_conn_get_expiry(quic);
  if (at == UINT64_MAX) return;
  const uint64_t now = now_ns();
  // Already due: handled from the executor's queue. Going through the timer would re-arm
  // the reactor's timer descriptor twice (a system call each) for no wait at all, and an
  // armed later wake-up stays as it is.
  if (at <= now) {
    if (expiry_posted) return;
    expiry_posted = true;
    asio::post(endpoint->ex, [self = shared_from_this()] {
      Guard g(self->endpoint);
      self->expiry_posted = false;
      self->on_expiry();
    });
    return;
  }
  // An earlier wake-up is already set: it will look again when it fires.
  if (timer_at != UINT64_MAX && timer_at <= at) return;
  timer_at = at;
  const uint64_t gen = ++timer_gen;
  timer.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer.async_wait([self = shared_from_this(), gen](const asio::error_code& ec) {
    if (ec) return;
    Guard g(self->endpoint);
    self->on_timer(gen);
  });
}

void QuicConnection::on_timer(uint64_t gen) {
  if (dead || gen != timer_gen) return;
  timer_at = UINT64_MAX;
  on_expiry();
}

void QuicConnection::on_expiry() {
  if (dead || closing) return;
  const uint64_t now = now_ns();
  if (ngtcp2_conn_get_expiry(quic) > now) {
    arm_timer();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(quic, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    die(Error::make(ErrorKind::timed_out, "timed out"));
    return;
  }
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  flush();
}

}  // namespace tarno::transport::detail
