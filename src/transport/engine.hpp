#pragma once
// The QUIC engine behind transport.hpp: an endpoint (`QuicEndpoint`: the UDP socket, the
// routing of datagrams to connections, the accept queue), its connections
// (`QuicConnection`: one ngtcp2 connection each, its timer and its write path) and their
// streams (`Stream`: receive buffer, send buffer, waiters). One mutex per endpoint guards
// all of it, so ngtcp2 calls for one connection never run at the same time; it is held
// briefly and never across a wait. Waiters are woken only after the mutex is released
// (see Guard).

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"
#include "transport/memory.hpp"
#include "transport/options.hpp"
#include "transport/tls.hpp"
#include "transport/udp.hpp"

namespace tarno::transport::detail {

uint64_t now_ns();

// A wake-up for one kind of wait, for any number of waiting tasks. A task that finds
// nothing to do takes a ticket (under the endpoint's mutex) and waits with it: a
// notification that comes after the ticket was taken wakes it, also one that comes before
// it has started to wait. close() wakes every waiter, now and later, for good.
// A waiter resumes on its own executor, inline when the notifying thread already runs
// that executor's io_context: a hop to another worker thread per wake-up cost more than
// the work it woke for.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(const asio::any_io_executor&) {}
  void notify() { fire(false); }
  void close() { fire(true); }
  uint64_t ticket();
  // ticket(), and asks for the notification: QuicConnection::wake() notifies only armed
  // signals, so data arriving packet by packet wakes a reader once, not per packet.
  uint64_t arm() {
    armed = true;
    return ticket();
  }
  // True when woken, false when the wait was cancelled.
  Task<bool> wait(uint64_t ticket);
  bool armed = false;  // under the endpoint's mutex

 private:
  struct Waiter {
    std::function<void(bool)> resume;
    uint64_t id = 0;
  };
  // The suspending part of wait(); not a coroutine itself: GCC 12 mishandles the
  // lifetime of a lambda temporary inside a co_await expression.
  Task<bool> suspend(uint64_t ticket);
  void fire(bool close);
  void cancel(uint64_t id);
  std::mutex m_;
  uint64_t fired_ = 0;  // notifications so far
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};
using SignalPtr = std::shared_ptr<Signal>;

struct QuicConnection;
struct QuicEndpoint;

// Unsent bytes a stream takes from its writer before write_all waits; it is woken again
// at half. A writer that does not have to wait runs on without letting the endpoint read
// its socket, so this also bounds how long acknowledgements wait behind it: with 4 MiB a
// transfer's first write copied into fresh memory for 12 ms before the first
// acknowledgement was read. A few write rounds' worth keeps the sender busy.
constexpr uint64_t kMaxUnsentPerStream = 1 << 20;
// The 64 KiB buffers of an endpoint's streams (see BlockArena). Freeing and allocating
// them per chunk returned memory to the system and faulted it back in, at a cost visible
// in the profile.
class BlockPool {
 public:
  Block take() { return Block(arena_); }
  // Once its connections are gone an endpoint keeps no spare memory. (A block goes back
  // to the arena when it is destroyed.)
  void release() { arena_->release(); }

 private:
  std::shared_ptr<BlockArena> arena_ = std::make_shared<BlockArena>();
};

// Bytes in arrival order, in blocks, so that appending a packet's worth does not move
// what is already there.
class ByteQueue {
 public:
  explicit ByteQueue(BlockPool& pool) : pool_(pool) {}
  void push(const uint8_t* data, size_t len);
  size_t pop(uint8_t* out, size_t len);
  size_t size() const { return size_; }
  void clear();

 private:
  BlockPool& pool_;
  std::deque<Block> blocks_;
  size_t head_ = 0;  // read position in blocks_.front()
  size_t size_ = 0;
};

struct Stream {
  Stream(int64_t id, asio::any_io_executor ex, BlockPool& pool)
      : id(id), readable(std::make_shared<Signal>(ex)), writable(std::make_shared<Signal>(ex)), rx(pool) {}
  int64_t id;
  SignalPtr readable, writable;
  bool closed = false;  // ngtcp2 has forgotten the stream

  // Receiving half. While a reader waits with an empty queue, arriving bytes go straight
  // into its buffer (`direct`), sparing a copy through the queue; the rest queues.
  ByteQueue rx;
  uint8_t* direct = nullptr;
  size_t direct_cap = 0;
  size_t direct_len = 0;
  bool fin_received = false;
  bool fin_read = false;
  bool stopped = false;  // we asked the peer to stop
  std::optional<uint64_t> reset_code;
  bool credit_returned = false;

  // Sending half. Bytes stay here until acknowledged: ngtcp2 does not copy them.
  std::deque<Block> tx;
  uint64_t tx_front = 0;  // stream offset of tx.front()[0]
  size_t cursor_idx = 0;  // first unsent byte: tx[cursor_idx][cursor_pos]
  size_t cursor_pos = 0;
  uint64_t queued = 0;  // end offset of everything handed to us
  uint64_t sent = 0;    // end offset of what ngtcp2 has taken
  uint64_t acked = 0;   // end offset of what the peer acknowledged
  bool counted = true;  // unacknowledged bytes still count in QuicConnection::buffered
  bool fin_queued = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool peer_stopped = false;          // the peer asked us to stop sending
  std::optional<uint64_t> stop_code;  // its code, known once the stream closes
  bool in_sendq = false;
};
using StreamPtr = std::shared_ptr<Stream>;

struct QuicConnection : std::enable_shared_from_this<QuicConnection> {
  QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, bool server);
  ~QuicConnection();

  std::shared_ptr<QuicEndpoint> endpoint;
  const bool server;
  const uint64_t id;
  ngtcp2_conn* quic = nullptr;  // the ngtcp2 connection
  gnutls_session_t tls = nullptr;
  TlsLink link;
  sockaddr_in local{};
  sockaddr_in remote{};
  std::vector<std::string> cids;  // keys of this connection in QuicEndpoint::by_cid

  bool handshake_done = false;
  bool dead = false;
  std::optional<Error> error;  // why it died
  bool got_stateless_reset = false;
  bool handles_gone = false;
  bool closing = false;               // closed by us; answering with close_packet
  std::vector<uint8_t> close_packet;

  // Admission (server connections): until the application admits it, the connection
  // holds one of the endpoint's slots for unadmitted connections, and its deadline runs.
  bool admitted = true;
  bool holds_slot = false;
  asio::steady_timer admission_timer;
  // Which streams the peer opens are let in; the others are stopped once ngtcp2 is done
  // with the packet that opened them.
  bool let_in_bidi = true;
  bool let_in_uni = true;
  std::vector<int64_t> refused;

  std::unordered_map<int64_t, StreamPtr> streams;
  std::deque<StreamPtr> incoming_bi, incoming_uni;
  std::vector<StreamPtr> sendq;
  uint64_t buffered = 0;  // queued plus unacknowledged bytes over all streams
  std::vector<StreamPtr> waiting_writers;

  SignalPtr on_handshake, on_accept_bi, on_accept_uni, on_open, on_closed;
  asio::steady_timer timer;
  uint64_t timer_at = UINT64_MAX;
  uint64_t timer_gen = 0;
  bool flush_posted = false;
  bool expiry_posted = false;  // a due expiry is queued on the executor (arm_timer)
  uint64_t consumed_unflushed = 0;  // read bytes whose credit has not gone out yet

  // Everything below runs with the endpoint's mutex held.
  void read_datagram(const Datagram& d);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer(uint64_t gen);
  void on_expiry();
  // Writes a CONNECTION_CLOSE and sends it; the packet, empty when none could be written.
  std::vector<uint8_t> send_close(const ngtcp2_connection_close_error& cc);
  // Ends the connection after telling the peer why.
  void fail_with(int liberr);
  void die(Error e);
  void close_by_app(uint64_t code);
  Error conn_error() const;
  void admit();
  void start_admission_deadline();
  void let_in(bool bidi, bool open);
  void stop_refused();

  StreamPtr add_stream(int64_t sid);
  void consume_rx(Stream& s, size_t n);
  void return_credit(Stream& s);
  void queue_send(const StreamPtr& s);
  void release_tx(Stream& s);
  void wake(const SignalPtr& sig);

  static int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level, uint64_t, const uint8_t*, size_t, void*);
  static int cb_handshake_completed(ngtcp2_conn*, void*);
  static int cb_recv_stream_data(ngtcp2_conn*, uint32_t, int64_t, uint64_t, const uint8_t*, size_t, void*, void*);
  static int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*);
  static int cb_stream_open(ngtcp2_conn*, int64_t, void*);
  static int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t, uint64_t, void*, void*);
  static int cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*);
  static int cb_extend_max_local_streams(ngtcp2_conn*, uint64_t, void*);
  static int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*);
  static int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid*, uint8_t*, size_t, void*);
  static int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void*);
  static void cb_rand(uint8_t*, size_t, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref*);

  ngtcp2_callbacks callbacks() const;
  void init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
};
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

struct QuicEndpoint : std::enable_shared_from_this<QuicEndpoint> {
  QuicEndpoint(asio::io_context& io, bool server, EndpointOptions options);

  asio::io_context& io;
  asio::any_io_executor ex;
  const bool server;
  const EndpointOptions options;
  std::mutex mu;
  UdpSocket sock;
  asio::ip::udp::socket waiter;  // only for readiness waits on sock's descriptor
  uint16_t port = 0;
  std::shared_ptr<ServerTls> server_tls;
  std::shared_ptr<ClientTls> client_tls;

  std::unordered_map<std::string, QuicConnectionPtr> by_cid;
  std::vector<QuicConnectionPtr> conns;
  // Connections not yet admitted, in all and by the peer's IPv4 address.
  size_t unadmitted = 0;
  std::unordered_map<uint32_t, size_t> unadmitted_from;
  std::deque<std::shared_ptr<struct ConnectionState>> accept_q;
  SignalPtr on_accept;
  bool closed = false;
  bool handles_gone = false;

  // Datagrams the socket could not take yet, and who waits for room.
  struct Pending {
    std::vector<uint8_t> data;
    size_t segment;
    sockaddr_in remote, local;
  };
  std::optional<Pending> pending;
  bool write_wait_armed = false;
  std::vector<std::weak_ptr<QuicConnection>> blocked;
  BlockPool pool;
  RecyclingMemory memory;  // what ngtcp2 allocates for the connections
  std::vector<Datagram> rx;

  // Woken once the mutex is released.
  std::vector<std::pair<SignalPtr, bool>> wakes;  // (signal, close it)

  Status open();
  void start_receiving();
  void on_readable();
  void route(const Datagram& d);
  std::shared_ptr<QuicConnection> accept_new(const Datagram& d);
  // Answers an Initial with CONNECTION_CLOSE (CONNECTION_REFUSED), keeping nothing.
  void refuse(const Datagram& d, const ngtcp2_pkt_hd& hd);
  void release_slot(QuicConnection& c);
  // False when the datagrams had to be parked: the caller stops writing.
  bool send(const uint8_t* data, size_t len, size_t segment, const sockaddr_in& remote,
            const sockaddr_in& local);
  void arm_write_wait();
  void remove(QuicConnection& c);
  void maybe_shut();
  void shut_socket();
  void abandon();
  Result<QuicConnectionPtr> connect(const asio::ip::udp::endpoint& addr, const std::string& server_name,
                          std::optional<std::string> pin);
};
using QuicEndpointPtr = std::shared_ptr<QuicEndpoint>;

// Takes the endpoint mutex; on release, wakes the waiters that were queued meanwhile.
class Guard {
 public:
  explicit Guard(std::shared_ptr<QuicEndpoint> endpoint) : ep_(std::move(endpoint)), lock_(ep_->mu) {}
  ~Guard() { release(); }
  void release();

 private:
  std::shared_ptr<QuicEndpoint> ep_;
  std::unique_lock<std::mutex> lock_;
};

// The handle behind Connection and Incoming: when the last one goes, the connection is
// closed with code 0.
struct ConnectionState {
  explicit ConnectionState(QuicConnectionPtr c) : conn(std::move(c)) {}
  ~ConnectionState();
  QuicConnectionPtr conn;
};

// The handle behind SendStream and RecvStream; both halves of a bidirectional stream
// share one.
struct StreamState {
  StreamState(std::shared_ptr<ConnectionState> h, StreamPtr s) : handle(std::move(h)), stream(std::move(s)) {}
  std::shared_ptr<ConnectionState> handle;
  StreamPtr stream;
};

// The handle behind Endpoint.
struct EndpointState {
  explicit EndpointState(QuicEndpointPtr e) : endpoint(std::move(e)) {}
  ~EndpointState();
  QuicEndpointPtr endpoint;
};

std::string transport_error_text(uint64_t code);
std::string format_addr(const asio::ip::udp::endpoint& a);

}  // namespace tarno::transport::detail
