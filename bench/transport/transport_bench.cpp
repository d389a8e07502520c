// One side of a throughput run (QUIC through our transport, or TLS 1.3 over TCP through
// GnuTLS for comparison), or an in-process memory measurement. run.sh puts the two
// sides into two network namespaces and prints the figures next to plain TCP.
//
//   transport_bench quic-server | quic-client ADDR PORT BYTES
//   transport_bench tls-server PORT | tls-client ADDR PORT BYTES
//   transport_bench memory CONNECTIONS
//   transport_bench flood ADDR PORT CONNECTIONS STREAMS SECONDS

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "transport/options.hpp"
#include "transport/transport.hpp"

using namespace tarno;
using namespace tarno::transport;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 65536;

double cpu_seconds(bool user) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto& tv = user ? ru.ru_utime : ru.ru_stime;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void report(const char* what, const char* side, uint64_t bytes, Clock::duration took) {
  const double secs = std::chrono::duration<double>(took).count();
  std::printf("%-5s %-6s %8.1f MB/s  %.2f s  cpu user %.2f s sys %.2f s\n", what, side,
              static_cast<double>(bytes) / secs / 1e6, secs, cpu_seconds(true), cpu_seconds(false));
  std::fflush(stdout);
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "transport_bench: %s\n", text.c_str());
  return 1;
}

// Completes at `until`; raced against a wait so that nothing waits past the end.
rt::Task<void> pause_until(Clock::time_point until) {
  asio::steady_timer t(co_await asio::this_coro::executor, until);
  co_await t.async_wait(asio::use_awaitable);
}

// --- QUIC ----------------------------------------------------------------------

// Each side makes its endpoint inside its task, as the program does, so that the
// endpoint and the task that drives the stream share one worker.
int quic_server() {
  auto& rt = rt::Runtime::get();
  return rt.block_on([&]() -> rt::Task<int> {
    auto ep = make_server_endpoint(rt);
    if (!ep) co_return fail(ep.error().text);
    std::printf("PORT %u\n", ep->local_addr()->port());
    std::fflush(stdout);
    auto in = co_await ep->accept();
    if (!in) co_return fail("no connection");
    auto conn = co_await in->handshake();
    if (!conn) co_return fail(conn.error().text);
    conn->admit();
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return fail(bi.error().text);
    std::vector<uint8_t> buf(kChunk);
    uint64_t total = 0;
    auto start = Clock::now();
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n) co_return fail(n.error().text + ": " + (co_await conn->closed()).text);
      if (total == 0) start = Clock::now();
      if (*n == 0) break;
      total += *n;
    }
    report("quic", "server", total, Clock::now() - start);
    const uint8_t ok[] = {'o', 'k'};
    co_await bi->send.write_all(ok);
    (void)bi->send.finish();
    co_await conn->closed();
    co_return 0;
  }());
}

int quic_client(const char* addr, uint16_t port, uint64_t bytes) {
  auto& rt = rt::Runtime::get();
  return rt.block_on([&]() -> rt::Task<int> {
    auto ep = make_client_endpoint(rt);
    if (!ep) co_return fail(ep.error().text);
    auto conn = co_await ep->connect({asio::ip::make_address_v4(addr), port}, "parcelry.local");
    if (!conn) co_return fail(conn.error().text);
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error().text);
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
      auto w = co_await bi->send.write_all(std::span(chunk).first(std::min<uint64_t>(kChunk, bytes - sent)));
      if (!w) co_return fail(w.error().text + ": " + (co_await conn->closed()).text);
    }
    (void)bi->send.finish();
    auto reply = co_await bi->recv.read_to_end(16);
    if (!reply) co_return fail(reply.error().text + ": " + (co_await conn->closed()).text);
    report("quic", "client", bytes, Clock::now() - start);
    co_return 0;
  }());
}

// --- TLS 1.3 over TCP, for comparison ------------------------------------------

const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

bool tls_check(int rv, const char* what) {
  if (rv >= 0) return true;
  std::fprintf(stderr, "transport_bench: %s: %s\n", what, gnutls_strerror(rv));
  return false;
}

int tls_server(uint16_t port) {
  gnutls_global_init();
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);
  if (!tls_check(gnutls_certificate_set_x509_key(creds, &crt, 1, key), "key")) return 1;

  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0) return fail("listen");
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  const int fd = accept(ls, nullptr, nullptr);
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_SERVER);
  gnutls_priority_set_direct(s, kTlsPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  gnutls_transport_set_int(s, fd);
  if (!tls_check(gnutls_handshake(s), "handshake")) return 1;
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  auto start = Clock::now();
  for (;;) {
    const auto n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n < 0 && n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) break;
    if (n == 0) break;
    if (n > 0 && total == 0) start = Clock::now();
    if (n > 0) total += static_cast<uint64_t>(n);
  }
  report("tls", "server", total, Clock::now() - start);
  gnutls_record_send(s, "ok", 2);
  gnutls_bye(s, GNUTLS_SHUT_WR);
  close(fd);
  return 0;
}

int tls_client(const char* addr, uint16_t port, uint64_t bytes) {
  gnutls_global_init();
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("connect");
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, kTlsPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  gnutls_transport_set_int(s, fd);
  if (!tls_check(gnutls_handshake(s), "handshake")) return 1;
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  const auto start = Clock::now();
  for (uint64_t sent = 0; sent < bytes;) {
    const auto n = gnutls_record_send(s, chunk.data(), std::min<uint64_t>(16384, bytes - sent));
    if (n < 0) return fail(gnutls_strerror(static_cast<int>(n)));
    sent += static_cast<uint64_t>(n);
  }
  gnutls_bye(s, GNUTLS_SHUT_WR);
  char reply[4];
  gnutls_record_recv(s, reply, sizeof reply);
  report("tls", "client", bytes, Clock::now() - start);
  close(fd);
  return 0;
}

// --- memory --------------------------------------------------------------------

int memory(int count) {
  auto& rt = rt::Runtime::get();
  auto server = make_server_endpoint(rt);
  if (!server) return fail(server.error().text);
  const asio::ip::udp::endpoint to{asio::ip::make_address_v4("127.0.0.1"), server->local_addr()->port()};
  return rt.block_on([&]() -> rt::Task<int> {
    // One warm-up connection so that one-time allocations do not count.
    std::vector<Endpoint> clients;
    std::vector<Connection> conns;
    auto one = [&]() -> rt::Task<bool> {
      auto ep = make_client_endpoint(rt);
      if (!ep) co_return false;
      auto accept = [&]() -> rt::Task<Result<Connection>> {
        auto in = co_await server->accept();
        if (!in) co_return Error::make(ErrorKind::other, "no connection");
        co_return co_await in->handshake();
      };
      auto [s, c] = co_await (accept() && ep->connect(to, "parcelry.local"));
      if (!s || !c) co_return false;
      s->admit();
      s->let_in(StreamKind::unidirectional, true);
      clients.push_back(*ep);
      conns.push_back(*s);
      conns.push_back(*c);
      co_return true;
    };
    co_await one();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    const long before = rss_kib();
    for (int i = 0; i < count; ++i)
      if (!co_await one()) co_return fail("connect failed");
    t.expires_after(std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    const long idle = rss_kib();
    std::printf("memory: %d idle connections (client endpoint + both ends): %.1f KiB each\n", count,
                static_cast<double>(idle - before) / count);

    // One active transfer: peak RSS while 512 MiB cross one stream.
    long peak = idle;
    bool done = false;
    auto sampler = [&]() -> rt::Task<void> {
      asio::steady_timer st(co_await asio::this_coro::executor);
      while (!done) {
        peak = std::max(peak, rss_kib());
        st.expires_after(std::chrono::milliseconds(5));
        co_await st.async_wait(asio::use_awaitable);
      }
    };
    auto transfer = [&]() -> rt::Task<void> {
      auto& at_server = conns[0];
      auto& at_client = conns[1];
      auto send = [&]() -> rt::Task<void> {
        auto s = co_await at_client.open_uni();
        std::vector<uint8_t> chunk(kChunk, 1);
        for (int i = 0; i < 8192; ++i) co_await s->write_all(chunk);
        (void)s->finish();
      };
      auto recv = [&]() -> rt::Task<void> {
        auto r = co_await at_server.accept_uni();
        std::vector<uint8_t> buf(kChunk);
        for (;;) {
          auto n = co_await r->read_some(buf);
          if (!n || *n == 0) break;
        }
      };
      co_await (send() && recv());
      done = true;
    };
    co_await (transfer() && sampler());
    std::printf("memory: one active transfer: %.1f MiB above idle (peak)\n", static_cast<double>(peak - idle) / 1024);
    co_return 0;
  }());
}

// --- flood ---------------------------------------------------------------------

// An attacker that never says what it wants: CONNECTIONS connections at once, each with a
// control stream holding an Offer that never completes (a 1 MiB length and one byte short
// of it) and STREAMS one-way streams written until the receiver stops them or their
// window is full. A connection that is refused or closed is made again until SECONDS
// have passed; then every connection is closed. Prints what happened.
int flood(const char* addr, uint16_t port, int connections, int streams, int seconds) {
  auto& rt = rt::Runtime::get();
  EndpointOptions opts;
  opts.settings.send_window = 4 << 20;  // the attacker's own memory stays small
  const asio::ip::udp::endpoint to{asio::ip::make_address_v4(addr), port};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<uint64_t> connected{0}, refused{0}, failed{0}, stopped{0}, sent{0};
  std::atomic<int> running{connections};
  std::string first_failure;
  std::mutex m;

  auto slot = [&]() -> rt::Task<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (Clock::now() < until) {
      auto ep = make_client_endpoint(rt, opts);
      if (!ep) break;
      auto conn = co_await ep->connect(to, "parcelry.local");
      if (!conn) {
        if (conn.error().text.find("refused") != std::string::npos) {
          ++refused;
        } else {
          ++failed;
          std::lock_guard lock(m);
          if (first_failure.empty()) first_failure = conn.error().text;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      ++connected;
      auto bi = co_await conn->open_bi();
      if (bi) {
        std::vector<uint8_t> offer(4 + (1 << 20) - 1, 'x');
        offer[0] = 0, offer[1] = 0x10, offer[2] = 0, offer[3] = 0;  // 1,048,576
        (void)co_await bi->send.write_all(offer);
      }
      const std::vector<uint8_t> chunk(kChunk, 0x33);
      // Kept open: a stream dropped would be reset, which lets the receiver free its bytes.
      std::vector<SendStream> open;
      for (int i = 0; i < streams && Clock::now() < until; ++i) {
        auto s = co_await (conn->open_uni() || pause_until(until));
        if (s.index() != 0 || !std::get<0>(s)) break;
        open.push_back(std::move(*std::get<0>(s)));
        auto& stream = open.back();
        for (uint64_t n = 0; n < (16u << 20) && Clock::now() < until; n += kChunk) {
          auto w = co_await (stream.write_all(chunk) || pause_until(until));
          if (w.index() != 0) break;
          if (!std::get<0>(w)) {
            ++stopped;
            break;
          }
          sent += kChunk;
        }
      }
      co_await (conn->closed() || pause_until(until));
    }
    --running;
  };
  rt.block_on([&]() -> rt::Task<int> {
    for (int i = 0; i < connections; ++i) asio::co_spawn(rt.executor(), slot(), asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (running > 0) {
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  }());
  std::printf("flood: %d slots for %d s: %llu connections made, %llu refused, %llu failed%s%s; "
              "%llu streams stopped, %.1f MiB written\n",
              connections, seconds, static_cast<unsigned long long>(connected.load()),
              static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(failed.load()),
              first_failure.empty() ? "" : " (first: ", first_failure.empty() ? "" : (first_failure + ")").c_str(),
              static_cast<unsigned long long>(stopped.load()), static_cast<double>(sent.load()) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "quic-server") return quic_server();
  if (mode == "quic-client" && argc == 5)
    return quic_client(argv[2], static_cast<uint16_t>(std::stoi(argv[3])), std::stoull(argv[4]));
  if (mode == "tls-server" && argc == 3) return tls_server(static_cast<uint16_t>(std::stoi(argv[2])));
  if (mode == "tls-client" && argc == 5)
    return tls_client(argv[2], static_cast<uint16_t>(std::stoi(argv[3])), std::stoull(argv[4]));
  if (mode == "memory" && argc == 3) return memory(std::stoi(argv[2]));
  if (mode == "flood" && argc == 7)
    return flood(argv[2], static_cast<uint16_t>(std::stoi(argv[3])), std::stoi(argv[4]), std::stoi(argv[5]),
                 std::stoi(argv[6]));
  std::fprintf(stderr,
               "usage: transport_bench quic-server | quic-client ADDR PORT BYTES |\n"
               "       tls-server PORT | tls-client ADDR PORT BYTES | memory CONNECTIONS |\n"
               "       flood ADDR PORT CONNECTIONS STREAMS SECONDS\n");
  return 2;
}
