// The transport over loopback: handshakes and certificates, stream data and errors,
// connection ends. Short idle and keep-alive times keep the time-out cases quick.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "transport/options.hpp"
#include "transport/transport.hpp"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Every endpoint and every blocking run in this file goes through the object that
// rt::Runtime::get() returns.
rt::Runtime& runtime() { return rt::Runtime::get(); }

// Blocks the calling thread until the task completes and returns its value.
template <class T>
T run(Task<T> t) {
  return runtime().block_on(std::move(t));
}

// A 500 ms keep-alive under a 2 s idle timeout keeps idle connections open, yet a silent peer is
// detected in about 2 s.
EndpointOptions quick() {
  EndpointOptions o;
  o.settings.idle_timeout = 2000ms;
  o.settings.keep_alive = 500ms;
  return o;
}

// Servers bind the unspecified IPv4 address, as the endpoint test shows, so clients aim at
// loopback with the server's port.
asio::ip::udp::endpoint loopback(const Endpoint& server) {
  return {asio::ip::make_address_v4("127.0.0.1"), server.local_addr()->port()};
}

// Used as the other side of || races to put an upper bound on how long a test can wait.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Checks `reached` every few milliseconds until it holds, for at most `limit`; prints
// how long it took. False when it never held.
template <class F>
Task<bool> wait_for_state(const char* what, F reached, std::chrono::milliseconds limit = 20s) {
  // Polls every 2 ms, because conditions such as acknowledgement counts have nothing to await.
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!reached()) {
    if (std::chrono::steady_clock::now() - start > limit) co_return false;
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%s after %.1f ms\n", what, took.count());
  co_return true;
}

// A missing incoming connection becomes an ErrorKind::other error; otherwise the handshake's own
// result is passed on.
Task<Result<Connection>> accept_one(Endpoint server) {
  auto in = co_await server.accept();
  if (!in) co_return Error::make(ErrorKind::other, "no incoming connection");
  co_return co_await in->handshake();
}

// Keeps both endpoints next to the connections they carry.
struct Pair {
  Endpoint server, client;
  Connection at_server, at_client;
};

// A server and a client endpoint with one connection between them, admitted at the
// server and open to streams of both kinds.
Task<Result<Pair>> connect_pair(EndpointOptions server_opts = quick(), EndpointOptions client_opts = quick(),
                                std::optional<std::string> pin = std::nullopt, bool admit = true) {
  auto server = make_server_endpoint(runtime(), server_opts);
  if (!server) co_return server.error();
  auto client = make_client_endpoint(runtime(), client_opts);
  if (!client) co_return client.error();
  // Accept and connect run concurrently and && waits for both. The handshake needs both sides
  // active, so running them one after the other could not complete.
  auto [s, c] = co_await (accept_one(*server) &&
                          client->connect(loopback(*server), "parcelry.local", std::move(pin)));
  // A client failure is returned before a server one.
  if (!c) co_return c.error();
  if (!s) co_return s.error();
  // Without admit, the admission deadline closes the connection, and the peer's one-way streams
  // stay out; the admission tests rely on this.
  if (admit) {
    s->admit();
    s->let_in(StreamKind::unidirectional, true);
  }
  co_return Pair{*server, *client, *s, *c};
}

// Deterministic for a given seed, so the expected data can be compared byte for byte and a failing
// run repeats exactly.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// The values used when no options override them.
TEST(TransportSettings, ProductionValues) {
  const auto t = transport_config();
  EXPECT_EQ(t.idle_timeout, 60s);
  EXPECT_EQ(t.keep_alive, 15s);
  EXPECT_EQ(t.stream_window, 16u * 1024 * 1024);
  EXPECT_EQ(t.connection_window, 512u * 1024 * 1024);
  EXPECT_EQ(t.send_window, 512u * 1024 * 1024);
  EXPECT_EQ(t.max_bidi_streams, 100u);
  EXPECT_EQ(t.max_uni_streams, 100u);
}

// A second call to ensure_crypto_provider must be harmless.
TEST(Endpoint, EachServerHasItsOwnCertificateAndPort) {
  ensure_crypto_provider();
  ensure_crypto_provider();
  auto a = make_server_endpoint(runtime());
  auto b = make_server_endpoint(runtime());
  ASSERT_TRUE(a && b);
  // 64 lowercase hex digits are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(a->cert_sha256().size(), 64u);
  EXPECT_EQ(a->cert_sha256().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->cert_sha256(), b->cert_sha256());
  EXPECT_NE(a->local_addr()->port(), b->local_addr()->port());
  EXPECT_TRUE(a->local_addr()->address().is_v4());
  EXPECT_TRUE(a->local_addr()->address().is_unspecified());
}

// The client accepts expired certificates and certificates made for another name. The only case
// that fails is a certificate that does not belong to the key the server signs with.
TEST(Handshake, ClientAcceptsAnyCertificateItsServerCanSignFor) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* what;
    CertOptions cert;
    bool ok;
  } cases[] = {
      {"self-signed for parcelry.local", {}, true},
      {"expired", {"parcelry.local", now - 2 * 365 * 86400L, now - 365 * 86400L, false}, true},
      {"made for another name", {"example.org", std::nullopt, std::nullopt, false}, true},
      {"certificate of another key", {"parcelry.local", std::nullopt, std::nullopt, true}, false},
  };
  for (const auto& c : cases) {
    auto opts = quick();
    opts.cert = c.cert;
    // The certificate options are applied to the server only; the client uses quick().
    auto r = run(connect_pair(opts));
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? "" : r.error().text);
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << c.what;
      EXPECT_FALSE(r.error().text.empty());
      EXPECT_EQ(r.error().text.find("error 51"), std::string::npos) << "GnuTLS's own text: " << r.error().text;
    }
  }
}

TEST(Handshake, FingerprintPin) {
  auto server = make_server_endpoint(runtime(), quick());
  ASSERT_TRUE(server);
  auto client = make_client_endpoint(runtime(), quick());
  ASSERT_TRUE(client);
  auto right = run([&]() -> Task<Result<Connection>> {
    auto [s, c] = co_await (accept_one(*server) &&
                            client->connect(loopback(*server), "parcelry.local", server->cert_sha256()));
    co_return c;
  }());
  ASSERT_TRUE(right) << right.error().text;

  auto other = make_server_endpoint(runtime(), quick());
  ASSERT_TRUE(other);
  // A pin taken from another server fails with this exact text.
  auto wrong = run(client->connect(loopback(*server), "parcelry.local", other->cert_sha256()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "certificate does not match the announced fingerprint");
}

TEST(Handshake, NobodyListeningTimesOut) {
  auto opts = quick();
  // The handshake gives up after the idle timeout, here 1 s.
  opts.settings.idle_timeout = 1000ms;
  auto client = make_client_endpoint(runtime(), opts);
  ASSERT_TRUE(client);
  // A port of our own that never answers.
  auto silent = make_client_endpoint(runtime(), opts);
  ASSERT_TRUE(silent);
  // The silent endpoint's port receives the Initial packets but never answers them.
  auto r = run(client->connect(loopback(*silent), "parcelry.local"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out");
}

TEST(Handshake, InvalidRemoteAddress) {
  auto client = make_client_endpoint(runtime(), quick());
  ASSERT_TRUE(client);
  // The address is rejected before any packet is sent; the text names it as given.
  auto r = run(client->connect({asio::ip::address_v4::any(), 0}, "parcelry.local"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid remote address: 0.0.0.0:0");
  // An IPv6 destination is refused too and written in brackets, as in [::1]:5000.
  auto v6 = run(client->connect({asio::ip::make_address("::1"), 5000}, "parcelry.local"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "invalid remote address: [::1]:5000");
}

// Datagrams that are not QUIC, or QUIC from nobody we know, are dropped: the endpoint
// keeps serving.
TEST(Endpoint, GarbageDatagramsAreIgnored) {
  auto server = make_server_endpoint(runtime(), quick());
  ASSERT_TRUE(server);
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  std::mt19937 gen(7);
  // Six lengths times four first bytes make 24 datagrams, including an empty one. Their contents
  // come from the seeded generator, so every run sends the same ones.
  for (size_t len : {0, 1, 5, 21, 1200, 1500}) {
    for (uint8_t first : {0x00, 0x40, 0xc0, 0xff}) {
      auto junk = random_bytes(len, static_cast<uint32_t>(gen()));
      // The first byte is overwritten only when the datagram has one.
      if (!junk.empty()) junk[0] = first;
      // A long header claiming version 1 with random connection IDs.
      if (junk.size() > 6 && first == 0xc0) junk[1] = 0, junk[2] = 0, junk[3] = 0, junk[4] = 1, junk[5] = 8;
      // Raw UDP from an unrelated socket, outside any connection.
      sock.send_to(asio::buffer(junk), loopback(*server));
    }
  }
  // A real client must still complete a handshake after all of this.
  auto client = make_client_endpoint(runtime(), quick());
  ASSERT_TRUE(client);
  auto r = run([&]() -> Task<Result<Connection>> {
    auto [s, c] = co_await (accept_one(*server) && client->connect(loopback(*server), "parcelry.local"));
    co_return c;
  }());
  EXPECT_TRUE(r) << r.error().text;
}

TEST(Streams, LargeStreamArrivesIntact) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  // 64 MiB sent in 64 KiB writes.
  const auto data = random_bytes(64 << 20, 1);
  auto [sent, received] = run([&]() -> Task<std::tuple<Status, std::vector<uint8_t>>> {
    auto send = [&]() -> Task<Status> {
      auto s = co_await p->at_client.open_uni();
      if (!s) co_return s.error();
      // min() trims the last write when the size is not a multiple of 65536.
      for (size_t off = 0; off < data.size(); off += 65536) {
        auto w = co_await s->write_all(std::span(data).subspan(off, std::min<size_t>(65536, data.size() - off)));
        if (!w) co_return w;
      }
      co_return s->finish();
    };
    auto recv = [&]() -> Task<std::vector<uint8_t>> {
      std::vector<uint8_t> out;
      auto r = co_await p->at_server.accept_uni();
      if (!r) co_return out;
      // Reads in 100000-byte pieces, which do not line up with the writer's 64 KiB.
      std::vector<uint8_t> buf(100000);
      for (;;) {
        auto n = co_await r->read_some(buf);
        if (!n) {
          ADD_FAILURE() << n.error().text;
          break;
        }
        // A read of 0 marks the end of the stream after finish.
        if (*n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      co_return out;
    };
    // The reader runs alongside the writer, so the writer is never left waiting for a receiver
    // that has not started.
    auto [a, b] = co_await (send() && recv());
    co_return std::tuple{a, b};
  }());
  ASSERT_TRUE(sent) << sent.error().text;
  // Checking the size first keeps the failure message short when the lengths already differ.
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

// A send window smaller than what one write hands over: writers wait for
// acknowledgements and go on, whichever write took the window's last room.
TEST(Streams, ASmallSendWindowOnlySlowsTheWriter) {
  // Two send windows, 100000 bytes and 1 MiB. Only the client's window is changed, through the
  // second options argument.
  for (const uint64_t window : {uint64_t{100'000}, uint64_t{1} << 20}) {
    auto opts = quick();
    opts.settings.send_window = window;
    auto p = run(connect_pair(quick(), opts));
    ASSERT_TRUE(p) << p.error().text;
    const auto data = random_bytes(8 << 20, 3);
    auto [sent, received] = run([&]() -> Task<std::tuple<Status, std::vector<uint8_t>>> {
      auto send = [&]() -> Task<Status> {
        auto s = co_await p->at_client.open_uni();
        if (!s) co_return s.error();
        // 8 MiB is exactly 128 writes of 65536, so every subspan is whole.
        for (size_t off = 0; off < data.size(); off += 65536)
          if (auto w = co_await s->write_all(std::span(data).subspan(off, 65536)); !w) co_return w;
        co_return s->finish();
      };
      auto recv = [&]() -> Task<std::vector<uint8_t>> {
        auto r = co_await p->at_server.accept_uni();
        if (!r) co_return std::vector<uint8_t>{};
        auto all = co_await r->read_to_end(data.size());
        co_return all ? *all : std::vector<uint8_t>{};
      };
      // If the writer stalls, the 30 s sleep wins and the result becomes "stuck" instead of a hung
      // test.
      auto both = co_await ((send() && recv()) || sleep_for(30s));
      if (both.index() != 0) co_return std::tuple{Status(Error::make(ErrorKind::other, "stuck")), std::vector<uint8_t>{}};
      auto [a, b] = std::get<0>(both);
      co_return std::tuple{a, b};
    }());
    ASSERT_TRUE(sent) << window << ": " << sent.error().text;
    EXPECT_TRUE(received == data) << window;
  }
}

// A relay on loopback between one client and a server; once told to, it drops a share of
// the datagrams in each direction at random, and now and then all of them for a while.
class LossyRelay {
 public:
  // Binds loopback on a port the system picks, then reads that port back with getsockname. The
  // server's address is loopback with the given port, so clients connect to port() instead of the
  // server.
  explicit LossyRelay(uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = a;
    server_.sin_port = htons(server_port);
    // The thread starts only after fd_ and the addresses are set.
    thread_ = std::thread([this] { loop(); });
  }
  // The loop checks stop_ after each poll, at least every 50 ms, so join returns promptly.
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // From now on each datagram is dropped with probability `share`; one in 200 drops
  // takes all that follow in that direction for 20 ms with it.
  void start_dropping(double share) { share_ = share; }
  uint64_t dropped() const { return dropped_; }

 private:
  // The fixed seed makes the drop pattern repeat from run to run.
  void loop() {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<uint8_t> buf(65536);
    // The client is learned from the first datagram that does not come from the server's port.
    sockaddr_in client{};
    // Index 0 is client to server and index 1 is server to client; each holds the time until which
    // that direction loses everything.
    std::chrono::steady_clock::time_point burst[2];
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // All traffic is on loopback, so the source port alone tells the direction.
      const bool from_server = from.sin_port == server_.sin_port;
      if (!from_server) client = from;
      auto& until = burst[from_server ? 1 : 0];
      const auto now = std::chrono::steady_clock::now();
      if (now < until) {
        ++dropped_;
        continue;
      }
      // share_ is 0 until start_dropping, so the handshake passes untouched.
      if (u(gen) < share_) {
        // About one drop in 200 starts a 20 ms blackout; at 5 % that is roughly one blackout per
        // 4000 datagrams in that direction.
        if (u(gen) < 1.0 / 200) until = now + 20ms;
        ++dropped_;
        continue;
      }
      const sockaddr_in& to = from_server ? client : server_;
      // A datagram from the server before any client is known has nowhere to go.
      if (to.sin_port == 0) continue;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in server_{};
  // Atomics, because the test thread sets share_ and reads dropped_ while the relay thread runs.
  std::atomic<bool> stop_{false};
  std::atomic<double> share_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

// Lost packets, lost acknowledgements and runs of both are made good until the stream is
// whole: nothing is missing, doubled or out of place, and neither end falls silent for
// its idle time (2 s here).
TEST(Streams, AStreamAcrossALossyPathArrivesIntact) {
  for (const double share : {0.02, 0.05}) {
    SCOPED_TRACE(share);
    auto server = make_server_endpoint(runtime(), quick());
    ASSERT_TRUE(server) << server.error().text;
    auto client = make_client_endpoint(runtime(), quick());
    ASSERT_TRUE(client) << client.error().text;
    LossyRelay relay(server->local_addr()->port());
    auto [s, c] = run([&]() -> Task<std::tuple<Result<Connection>, Result<Connection>>> {
      auto [a, b] = co_await (accept_one(*server) &&
                              client->connect({asio::ip::make_address_v4("127.0.0.1"), relay.port()}, "parcelry.local"));
      co_return std::tuple{a, b};
    }());
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE(s) << s.error().text;
    // Admitted by hand, since this test does not use connect_pair.
    s->admit();
    s->let_in(StreamKind::unidirectional, true);
    // Losses begin only after the handshake, so the stream transfer alone bears them.
    relay.start_dropping(share);
    const auto data = random_bytes(16 << 20, 5);
    auto [sent, received] = run([&]() -> Task<std::tuple<Status, std::vector<uint8_t>>> {
      auto send = [&]() -> Task<Status> {
        auto st = co_await c->open_uni();
        if (!st) co_return st.error();
        for (size_t off = 0; off < data.size(); off += 65536)
          if (auto w = co_await st->write_all(std::span(data).subspan(off, 65536)); !w) co_return w;
        co_return st->finish();
      };
      auto recv = [&]() -> Task<std::vector<uint8_t>> {
        auto r = co_await s->accept_uni();
        if (!r) co_return std::vector<uint8_t>{};
        auto all = co_await r->read_to_end(data.size());
        co_return all ? *all : std::vector<uint8_t>{};
      };
      const auto start = std::chrono::steady_clock::now();
      // 60 s bounds the transfer. The 2 s idle timeout must never fire during the loss bursts.
      auto both = co_await ((send() && recv()) || sleep_for(60s));
      if (both.index() != 0) co_return std::tuple{Status(Error::make(ErrorKind::other, "stuck")), std::vector<uint8_t>{}};
      std::printf("%.0f %% loss: %zu bytes in %.2f s, %llu datagrams dropped\n", share * 100, data.size(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  static_cast<unsigned long long>(relay.dropped()));
      auto [a, b] = std::get<0>(both);
      // A bare "connection lost" gets its reason from closed() appended, giving for example
      // "connection lost: timed out".
      if (!a && a.error().text == "connection lost")
        a = Error::make(ErrorKind::other, a.error().text + ": " + (co_await c->closed()).text);
      co_return std::tuple{a, b};
    }());
    ASSERT_TRUE(sent) << sent.error().text;
    // Proves the relay really dropped something, so the intact result means something.
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_TRUE(received == data);
  }
}

TEST(Streams, BidirectionalEchoAndReadLimit) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto r = run([&]() -> Task<Status> {
    auto server = [&]() -> Task<Status> {
      auto bi = co_await p->at_server.accept_bi();
      if (!bi) co_return bi.error();
      // A limit equal to the size passes: 1000 bytes under a 1000-byte limit.
      auto all = co_await bi->recv.read_to_end(1000);
      if (!all) co_return all.error();
      if (auto w = co_await bi->send.write_all(*all); !w) co_return w;
      co_return bi->send.finish();
    };
    auto client = [&]() -> Task<Status> {
      auto bi = co_await p->at_client.open_bi();
      if (!bi) co_return bi.error();
      const auto msg = random_bytes(1000, 2);
      if (auto w = co_await bi->send.write_all(msg); !w) co_return w;
      if (auto f = bi->send.finish(); !f) co_return f;
      // The same 1000 bytes come back against a 999-byte limit and must fail with "stream too
      // long".
      auto back = co_await bi->recv.read_to_end(999);  // one byte over the limit
      if (back) co_return Error::make(ErrorKind::other, "limit not enforced");
      if (back.error().text != "stream too long") co_return back.error();
      co_return Ok{};
    };
    auto [a, b] = co_await (server() && client());
    if (!a) co_return a;
    co_return b;
  }());
  EXPECT_TRUE(r) << r.error().text;
}

// ngtcp2 0.12 never closes a peer's one-way stream; without returning the credit
// ourselves the 101st stream would never open.
TEST(Streams, ManyUnidirectionalStreamsInARow) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  // 150 streams go past the 100 one-way streams a peer may have open, so credit has to be returned
  // as streams are used up.
  constexpr int kStreams = 150;
  auto r = run([&]() -> Task<Status> {
    auto send = [&]() -> Task<Status> {
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await p->at_client.open_uni();
        if (!s) co_return s.error();
        const std::string msg = "file " + std::to_string(i);
        const std::span bytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
        // Every other stream ends with its last bytes instead of a separate finish.
        if (i % 2 == 1) {
          if (auto w = co_await s->write_last(bytes); !w) co_return w;
          if (auto w = co_await s->write_all(bytes); w)
            co_return Error::make(ErrorKind::other, "wrote after the end of stream " + std::to_string(i));
        } else {
          if (auto w = co_await s->write_all(bytes); !w) co_return w;
        }
        if (auto f = s->finish(); !f) co_return f;
      }
      co_return Ok{};
    };
    auto recv = [&]() -> Task<Status> {
      // Streams are accepted in the order they were opened; each carries its own index, which
      // shows any reordering.
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await p->at_server.accept_uni();
        if (!s) co_return s.error();
        auto all = co_await s->read_to_end(100);
        if (!all) co_return all.error();
        if (std::string(all->begin(), all->end()) != "file " + std::to_string(i))
          co_return Error::make(ErrorKind::other, "stream " + std::to_string(i) + " out of order");
      }
      co_return Ok{};
    };
    auto [a, b] = co_await (send() && recv());
    if (!a) co_return a;
    co_return b;
  }());
  EXPECT_TRUE(r) << r.error().text;
}

TEST(Streams, AStreamEndedWithItsLastBytesStaysEndedAfterDelivery) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto r = run([&]() -> Task<Status> {
    auto s = co_await p->at_client.open_uni();
    if (!s) co_return s.error();
    const uint8_t bytes[] = {1, 2, 3};
    if (auto w = co_await s->write_last(bytes); !w) co_return w;
    auto in = co_await p->at_server.accept_uni();
    if (!in) co_return in.error();
    auto all = co_await in->read_to_end(16);
    if (!all) co_return all.error();
    if (all->size() != 3) co_return Error::make(ErrorKind::other, "got " + std::to_string(all->size()) + " bytes");
    // Once the peer has acknowledged everything the stream is gone at this end.
    if (!co_await wait_for_state("stream delivered and gone", [&] {
          const auto p = s->progress();
          return p.closed && p.acknowledged == 3;
        }))
      co_return Error::make(ErrorKind::other, "the stream was never acknowledged");
    // finish on a stream already ended with write_last must still succeed.
    co_return s->finish();
  }());
  EXPECT_TRUE(r) << r.error().text;
}

TEST(Streams, AReadGivenUpLosesNoBytesAndKeepsNoHoldOnItsBuffer) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto r = run([&]() -> Task<Status> {
    auto out = co_await p->at_client.open_uni();
    if (!out) co_return out.error();
    const uint8_t first[] = {'a'};
    if (auto w = co_await out->write_all(first); !w) co_return w;
    auto in = co_await p->at_server.accept_uni();
    if (!in) co_return in.error();
    std::vector<uint8_t> got(1);
    // The first byte is read so that the stream is established at the server before the race.
    if (auto n = co_await in->read_some(got); !n || *n != 1) co_return Error::make(ErrorKind::other, "first byte");
    {
      // A read that waits with its buffer, then is given up before anything comes.
      auto abandoned = std::make_unique<std::vector<uint8_t>>(4096);
      // The 30 ms sleep must win, index 1, which cancels the pending read.
      auto raced = co_await (in->read_some(*abandoned) || sleep_for(30ms));
      if (raced.index() != 1) co_return Error::make(ErrorKind::other, "the read should have waited");
    }  // its buffer is freed here; what arrives now must go elsewhere
    const std::vector<uint8_t> rest(100'000, 'b');
    if (auto w = co_await out->write_last(rest); !w) co_return w;
    // The 'a' was consumed earlier, so the rest must equal exactly the 100000 'b' bytes. Any byte
    // sent to the abandoned buffer would show up as a shortfall.
    auto all = co_await in->read_to_end(200'000);
    if (!all) co_return all.error();
    if (*all != rest) co_return Error::make(ErrorKind::other, "got " + std::to_string(all->size()) + " bytes");
    co_return Ok{};
  }());
  EXPECT_TRUE(r) << r.error().text;
}

TEST(Streams, ResetAndStopReachThePeerWithTheirCodes) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto reset = run([&]() -> Task<std::string> {
    auto s = co_await p->at_client.open_uni();
    const uint8_t byte = 1;
    co_await s->write_all(std::span(&byte, 1));
    auto in = co_await p->at_server.accept_uni();
    // Reset with code 7 after the server has accepted the stream.
    s->reset(7);
    std::vector<uint8_t> buf(16);
    for (;;) {
      // Data that arrived before the reset may be read first; the loop goes on until the error.
      auto n = co_await in->read_some(buf);
      if (!n) co_return n.error().text;
      if (*n == 0) co_return "end of stream";
    }
  }());
  EXPECT_EQ(reset, "stream reset by peer: error 7");

  auto stopped = run([&]() -> Task<std::string> {
    auto s = co_await p->at_client.open_uni();
    const uint8_t byte = 1;
    co_await s->write_all(std::span(&byte, 1));
    auto in = co_await p->at_server.accept_uni();
    // stop(9) on the receiving side; the sender only learns of it a round trip later.
    in->stop(9);
    // Writing goes on until the stop arrives, which takes a round trip.
    const std::vector<uint8_t> chunk(65536);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 30s) {
      auto w = co_await s->write_all(chunk);
      if (!w) co_return w.error().text;
      // The 1 ms pause gives the stop time to arrive between writes.
      co_await sleep_for(1ms);
    }
    co_return "never stopped";
  }());
  EXPECT_EQ(stopped, "sending stopped by peer: error 9");
}

TEST(Connections, DroppingTheLastHandleClosesWithCodeZero) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  // Each side assigns its own id, so the two ids differ.
  EXPECT_NE(p->at_client.stable_id(), p->at_server.stable_id());
  EXPECT_EQ(p->at_server.remote_address().address().to_string(), "127.0.0.1");
  auto [closed, accept, read] = run([&]() -> Task<std::tuple<std::string, std::string, std::string>> {
    auto s = co_await p->at_client.open_uni();
    const uint8_t byte = 1;
    co_await s->write_all(std::span(&byte, 1));
    auto in = co_await p->at_server.accept_uni();
    std::vector<uint8_t> buf(16);
    // Reading the byte makes sure the stream exists at the server before the client's handles go.
    co_await in->read_some(buf);
    // Every handle of the client's connection goes: the connection and its stream.
    { auto gone = std::move(*s); }
    // Replacing the handle with an empty Connection drops the client's last one, while the client
    // endpoint is still held in Pair.
    p->at_client = Connection();
    auto why = co_await p->at_server.closed();
    // After the close, accept fails with the same reason as closed().
    auto a = co_await p->at_server.accept_uni();
    auto n = co_await in->read_some(buf);
    co_return std::tuple{why.text, a ? std::string("stream") : a.error().text,
                         n ? std::string("data") : n.error().text};
  }());
  EXPECT_EQ(closed, "closed by peer: 0");
  EXPECT_EQ(accept, "closed by peer: 0");
  // The dropped stream was abandoned before the connection closed.
  EXPECT_EQ(read, "stream reset by peer: error 0");
}

TEST(Connections, KeepAliveHoldsAnIdleConnectionAndSilenceTimesOut) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  // Idle for longer than the 2 s idle timeout: keep-alive packets hold it open.
  run(sleep_for(3000ms));
  auto alive = run([&]() -> Task<Status> {
    auto s = co_await p->at_client.open_uni();
    if (!s) co_return s.error();
    const uint8_t byte = 1;
    if (auto w = co_await s->write_all(std::span(&byte, 1)); !w) co_return w;
    if (auto f = s->finish(); !f) co_return f;
    auto in = co_await p->at_server.accept_uni();
    if (!in) co_return in.error();
    auto all = co_await in->read_to_end(10);
    if (!all) co_return all.error();
    co_return Ok{};
  }());
  ASSERT_TRUE(alive) << alive.error().text;

  // The server vanishes mid-stream without a word: the client times out.
  auto [closed, write, read] = run([&]() -> Task<std::tuple<std::string, std::string, std::string>> {
    auto bi = co_await p->at_client.open_bi();
    const uint8_t byte = 1;
    co_await bi->send.write_all(std::span(&byte, 1));
    auto at_server = co_await p->at_server.accept_bi();
    // The server endpoint stops answering without a word, so the client only learns of it through
    // its idle timeout.
    p->server.abandon();
    std::vector<uint8_t> buf(16);
    // The read fails with "connection lost" once the timeout fires, and a later write fails the
    // same way.
    auto n = co_await bi->recv.read_some(buf);
    auto why = co_await p->at_client.closed();
    auto w = co_await bi->send.write_all(std::span(&byte, 1));
    co_return std::tuple{why.text, w ? std::string("written") : w.error().text,
                         n ? std::string("data") : n.error().text};
  }());
  EXPECT_EQ(closed, "timed out");
  EXPECT_EQ(read, "connection lost");
  EXPECT_EQ(write, "connection lost");
}

TEST(Connections, ClosedCanBeRacedAndCancelled) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto which = run([&]() -> Task<int> {
    // The 50 ms sleep must win, index 1, which cancels the wait on closed().
    auto r = co_await (p->at_server.closed() || sleep_for(50ms));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(which, 1);
  // The connection is unharmed by the cancelled wait.
  auto s = run(p->at_client.open_uni());
  EXPECT_TRUE(s);
}

// Every task that waits is woken, not only the last one to start waiting.
TEST(Connections, EveryWaiterIsWoken) {
  auto p = run(connect_pair());
  ASSERT_TRUE(p) << p.error().text;
  auto [accepted, closed] = run([&]() -> Task<std::tuple<int, int>> {
    auto accept = [&]() -> Task<int> {
      auto s = co_await p->at_server.accept_uni();
      // 1 for each accept that got its stream, so the sum counts the woken waiters.
      co_return s ? 1 : 0;
    };
    auto open_two = [&]() -> Task<int> {
      for (int i = 0; i < 2; ++i) {
        auto s = co_await p->at_client.open_uni();
        const uint8_t byte = 1;
        // Each stream carries one byte and its end, so the server has something to accept.
        if (s) co_await s->write_last(std::span(&byte, 1));
      }
      co_return 0;
    };
    // Two accepts wait before either stream is there.
    auto both_accepted = co_await ((accept() && accept() && open_two()) || sleep_for(20s));
    int streams = 0;
    if (both_accepted.index() == 0) {
      auto [a, b, unused] = std::get<0>(both_accepted);
      // open_two always yields 0, so a sum of 2 means both accepts were woken.
      streams = a + b + unused;
    }
    auto close_client = [&]() -> Task<int> {
      // The 10 ms delay lets both why() calls start waiting before the close.
      co_await sleep_for(10ms);
      p->at_client = Connection();
      co_return 0;
    };
    auto why = [&]() -> Task<int> {
      auto e = co_await p->at_server.closed();
      // A cancelled wait counts as not woken.
      co_return e.kind == ErrorKind::cancelled ? 0 : 1;
    };
    auto both_closed = co_await ((why() && why() && close_client()) || sleep_for(20s));
    int woken = 0;
    if (both_closed.index() == 0) {
      auto [a, b, unused] = std::get<0>(both_closed);
      woken = a + b + unused;
    }
    co_return std::tuple{streams, woken};
  }());
  EXPECT_EQ(accepted, 2) << "accept_uni waiters that got their stream";
  EXPECT_EQ(closed, 2) << "closed() waiters woken";
}

// --- admission ------------------------------------------------------------------

const char* const kRefused = "aborted by peer: the server refused to accept a new connection";

// Unadmitted connections beyond the limits are refused; admitting one or closing one
// makes room again.
TEST(Admission, UnadmittedConnectionsAreLimitedInAllAndPerAddress) {
  struct Case {
    const char* what;
    size_t overall, per_address;
  } cases[] = {{"in all", 2, 5}, {"per address", 5, 2}};
  for (const auto& c : cases) {
    auto opts = quick();
    opts.admission.max_unadmitted = c.overall;
    opts.admission.max_unadmitted_per_address = c.per_address;
    auto server = make_server_endpoint(runtime(), opts);
    ASSERT_TRUE(server);
    auto texts = run([&]() -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      std::vector<Endpoint> clients;
      std::vector<Connection> at_client, at_server;
      auto one = [&]() -> Task<void> {
        auto client = make_client_endpoint(runtime(), quick());
        if (!client) {
          out.push_back(client.error().text);
          co_return;
        }
        // Each client has its own endpoint, kept alive in clients so that its connection stays
        // open.
        clients.push_back(*client);
        auto conn = co_await client->connect(loopback(*server), "parcelry.local");
        out.push_back(conn ? std::string("connected") : conn.error().text);
        // A refused client records kRefused and adds nothing at the server.
        if (!conn) co_return;
        at_client.push_back(*conn);
        auto in = co_await accept_one(*server);
        // Connections held in at_server stay unadmitted, so they count against the limits.
        if (in) at_server.push_back(*in);
      };
      // The first two leave 2 unadmitted, so the third is refused.
      for (int i = 0; i < 3; ++i) co_await one();  // two get in, the third is refused
      // Admitting one leaves 1 unadmitted, so the fourth gets in and makes 2 again.
      at_server.at(0).admit();
      co_await one();                  // the admitted one no longer counts
      // Dropping one server handle leaves 1, so the fifth gets in and makes 2, and the sixth is
      // refused.
      at_server.at(1) = Connection();  // nor one that the server has closed
      co_await one();
      co_await one();  // full again
      co_return out;
    }());
    EXPECT_EQ(texts, (std::vector<std::string>{"connected", "connected", kRefused, "connected", "connected", kRefused}))
        << c.what;
  }
}

TEST(Admission, AConnectionNotAdmittedInTimeIsClosed) {
  auto opts = quick();
  // A connection must be admitted within 300 ms of its handshake.
  opts.admission.deadline = 300ms;
  auto admitted = run(connect_pair(opts));
  ASSERT_TRUE(admitted) << admitted.error().text;
  // This pair is not admitted, so the server closes it once the deadline passes.
  auto late = run(connect_pair(opts, quick(), std::nullopt, /*admit=*/false));
  ASSERT_TRUE(late) << late.error().text;
  auto [why, echoed] = run([&]() -> Task<std::tuple<std::string, std::string>> {
    const auto start = std::chrono::steady_clock::now();
    auto closed = co_await (late->at_client.closed() || sleep_for(20s));
    std::printf("closed %.0f ms after the handshake\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::string text = closed.index() == 0 ? std::get<0>(closed).text : "still open after 20 s";
    // The admitted connection outlives the deadline.
    auto bi = co_await admitted->at_client.open_bi();
    if (!bi) co_return std::tuple{text, bi.error().text};
    co_await bi->send.write_last(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
    auto in = co_await admitted->at_server.accept_bi();
    if (!in) co_return std::tuple{text, in.error().text};
    auto all = co_await in->recv.read_to_end(16);
    co_return std::tuple{text, all ? std::string(all->begin(), all->end()) : all.error().text};
  }());
  // A connection closed by the deadline gets the same text as one refused for being over the
  // limits.
  EXPECT_EQ(why, kRefused);
  EXPECT_EQ(echoed, "ping");
}

// Writes until the peer stops the stream, for at most 20 s; the error text.
Task<std::string> write_until_stopped(SendStream& s) {
  const std::vector<uint8_t> chunk(65536, 7);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 20s) {
    auto w = co_await s.write_all(chunk);
    if (!w) co_return w.error().text;
    // The pause gives the peer's stop time to arrive between writes.
    co_await sleep_for(1ms);
  }
  co_return "never stopped";
}

TEST(Admission, StreamsKeptOutAreStoppedAndOnlyThoseLetInArrive) {
  // Not admitted, so the server keeps its default: one-way streams out, bidirectional streams in.
  auto p = run(connect_pair(quick(), quick(), std::nullopt, /*admit=*/false));
  ASSERT_TRUE(p) << p.error().text;
  // Streams kept out are stopped with code 0.
  const char* const kStopped = "sending stopped by peer: error 0";
  auto r = run([&]() -> Task<Status> {
    auto fail = [](std::string what) { return Error::make(ErrorKind::other, std::move(what)); };
    // A server's connection keeps the peer's one-way streams out from the start.
    auto early = co_await p->at_client.open_uni();
    if (!early) co_return early.error();
    if (auto t = co_await write_until_stopped(*early); t != kStopped) co_return fail("early stream: " + t);

    // Bidirectional streams are let in until the server says otherwise; keeping them out
    // stops the one waiting to be accepted and every later one.
    auto first = co_await p->at_client.open_bi();
    auto waiting = co_await p->at_client.open_bi();
    if (!first || !waiting) co_return fail("open_bi");
    const uint8_t hello[] = {'h', 'i'};
    co_await first->send.write_all(hello);
    co_await waiting->send.write_all(hello);
    auto control = co_await p->at_server.accept_bi();
    if (!control) co_return control.error();
    // The server must already hold the second stream, unaccepted, when bidirectional streams are
    // shut out.
    if (!co_await wait_for_state("second stream acknowledged", [&] {
          return waiting->send.progress().acknowledged == sizeof hello;
        }))
      co_return fail("second stream never acknowledged");
    p->at_server.let_in(StreamKind::bidirectional, false);
    if (auto t = co_await write_until_stopped(waiting->send); t != kStopped) co_return fail("waiting stream: " + t);
    auto later = co_await p->at_client.open_bi();
    if (!later) co_return later.error();
    if (auto t = co_await write_until_stopped(later->send); t != kStopped) co_return fail("later stream: " + t);

    // Once let in, one-way streams arrive; the first, stopped, one never does.
    p->at_server.let_in(StreamKind::unidirectional, true);
    auto file = co_await p->at_client.open_uni();
    if (!file) co_return file.error();
    const uint8_t body[] = {'f', 'i', 'l', 'e'};
    if (auto w = co_await file->write_last(body); !w) co_return w;
    auto in = co_await p->at_server.accept_uni();
    if (!in) co_return in.error();
    auto all = co_await in->read_to_end(100);
    if (!all || std::string(all->begin(), all->end()) != "file") co_return fail("file stream");

    // The stream that was let in is unharmed.
    std::vector<uint8_t> got(2);
    // The accepted control stream still delivers its "hi".
    auto n = co_await control->recv.read_some(got);
    if (!n || *n != 2 || got[0] != 'h') co_return fail("control stream");
    co_return Ok{};
  }());
  EXPECT_TRUE(r) << r.error().text;
}

}  // namespace
}  // namespace tarno::transport
