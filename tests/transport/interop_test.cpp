// Our transport against an independent QUIC stack (Quinn with rustls), both ways, on
// loopback: handshake without ALPN, one echoed stream, and the close seen by the peer.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "transport/options.hpp"
#include "transport/transport.hpp"

namespace tarno::transport {
namespace {

rt::Runtime& runtime() { return rt::Runtime::get(); }

std::string read_line(FILE* f) {
  char buf[512];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Interop, QuinnClientToOurServer) {
  auto server = make_server_endpoint(runtime());
  ASSERT_TRUE(server);
  const auto port = server->local_addr()->port();
  const std::string cmd = std::string(QUINN_PEER) + " client 127.0.0.1 " + std::to_string(port) + " 'hello from quinn'";
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  auto [received, closed] = runtime().block_on([&]() -> Task<std::tuple<std::string, std::string>> {
    auto in = co_await server->accept();
    if (!in) co_return std::tuple{std::string("no connection"), std::string()};
    auto conn = co_await in->handshake();
    if (!conn) co_return std::tuple{conn.error().text, std::string()};
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return std::tuple{bi.error().text, std::string()};
    auto all = co_await bi->recv.read_to_end(1000);
    if (!all) co_return std::tuple{all.error().text, std::string()};
    std::string text(all->begin(), all->end());
    co_await bi->send.write_all(*all);
    (void)bi->send.finish();
    auto why = co_await conn->closed();
    co_return std::tuple{text, why.text};
  }());
  EXPECT_EQ(received, "hello from quinn");
  EXPECT_EQ(closed, "closed by peer: 0");
  EXPECT_EQ(read_line(peer), "hello from quinn");
  EXPECT_EQ(::pclose(peer), 0);
}

// A P-256 certificate and its PKCS#8 key in DER, as Quinn's server takes them.
void write_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  // GnuTLS writes the private scalar as an ASN.1 integer, with a 0x00 in front when its
  // top bit is set; ring (under rustls) wants exactly 32 bytes. Draw until it fits.
  gnutls_x509_privkey_t key;
  gnutls_datum_t pk8{};
  for (;;) {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk8);
    if (pk8.size == 150) break;
    gnutls_free(pk8.data);
    gnutls_x509_privkey_deinit(key);
  }
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "parcelry.local", 14, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::ofstream(cert_path, std::ios::binary).write(reinterpret_cast<const char*>(der.data), der.size);
  std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(pk8.data), pk8.size);
  gnutls_free(der.data);
  gnutls_free(pk8.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

TEST(Interop, OurClientToQuinnServer) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarno-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_cert(dir / "cert.der", dir / "key.der");
  const std::string cmd =
      std::string(QUINN_PEER) + " server " + (dir / "cert.der").string() + " " + (dir / "key.der").string();
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  const std::string first = read_line(peer);
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  const auto port = static_cast<uint16_t>(std::stoi(first.substr(5)));

  auto client = make_client_endpoint(runtime());
  ASSERT_TRUE(client);
  auto echoed = runtime().block_on([&]() -> Task<std::string> {
    auto conn = co_await client->connect({asio::ip::make_address_v4("127.0.0.1"), port}, "parcelry.local");
    if (!conn) co_return conn.error().text;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return bi.error().text;
    co_await bi->send.write_all(bytes("hello from tarno"));
    (void)bi->send.finish();
    auto all = co_await bi->recv.read_to_end(1000);
    if (!all) co_return all.error().text;
    co_return std::string(all->begin(), all->end());
    // The connection's last handle goes here: it closes with code 0.
  }());
  EXPECT_EQ(echoed, "hello from tarno");
  EXPECT_EQ(read_line(peer), "CLOSED closed by peer: 0");
  EXPECT_EQ(::pclose(peer), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarno::transport
