// Our transport against an independent QUIC stack (Quinn with rustls), both ways, on
// loopback: handshake without ALPN, one echoed stream, and the close seen by the peer.
// Then our receiver against a sender of the transfer protocol written on Quinn.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "transfer_harness.hpp"

#include "transport/options.hpp"
#include "transport/transport.hpp"

namespace tarno::transport {
namespace {

// Every endpoint and every block_on call in this file goes through the object that
// rt::Runtime::get() returns.
rt::Runtime& runtime() { return rt::Runtime::get(); }

// Reads one line from the child's stdout and strips any trailing CR and LF. It returns an empty
// string at end of output or on a read error, so a comparison with an expected line fails instead
// of matching. A line longer than 511 characters comes back in pieces over several calls.
std::string read_line(FILE* f) {
  char buf[512];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Views the string's characters as bytes without copying, so the view is only valid while the
// string lives. A temporary string passed in a co_await expression lives until that full
// expression ends, including across the suspension.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Quinn is the client here: it sends one message, our server echoes it and finishes its side, and
// the peer closes with code 0 after reading the echo.
TEST(Interop, QuinnClientToOurServer) {
  auto server = make_server_endpoint(runtime());
  ASSERT_TRUE(server);
  const auto port = server->local_addr()->port();
  // popen runs the command through the shell, so the single quotes keep the message as one
  // argument.
  const std::string cmd = std::string(QUINN_PEER) + " client 127.0.0.1 " + std::to_string(port) + " 'hello from quinn'";
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  // The tuple holds the received text and the close reason. On failure, the error text goes in the
  // first slot so that the EXPECT below shows it.
  auto [received, closed] = runtime().block_on([&]() -> Task<std::tuple<std::string, std::string>> {
    // accept yields an incoming connection that is not yet usable; handshake has to finish before
    // streams can be accepted on it.
    auto in = co_await server->accept();
    if (!in) co_return std::tuple{std::string("no connection"), std::string()};
    auto conn = co_await in->handshake();
    if (!conn) co_return std::tuple{conn.error().text, std::string()};
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return std::tuple{bi.error().text, std::string()};
    // Reads until the peer finishes its sending side. The 16-byte message is well under the
    // 1000-byte limit; a longer stream would fail with "stream too long".
    auto all = co_await bi->recv.read_to_end(1000);
    if (!all) co_return std::tuple{all.error().text, std::string()};
    std::string text(all->begin(), all->end());
    co_await bi->send.write_all(*all);
    (void)bi->send.finish();
    // Waits until the connection ends. A close started by the peer with code 0 reads "closed by
    // peer: 0", which the Quinn client causes after it has read the echo.
    auto why = co_await conn->closed();
    co_return std::tuple{text, why.text};
  }());
  EXPECT_EQ(received, "hello from quinn");
  EXPECT_EQ(closed, "closed by peer: 0");
  // The Quinn client prints what it got back. pclose returns the child's wait status, and 0 means
  // it exited normally with code 0.
  EXPECT_EQ(read_line(peer), "hello from quinn");
  EXPECT_EQ(::pclose(peer), 0);
}

// A P-256 certificate and its PKCS#8 key in DER, as Quinn's server takes them.
void write_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  // GnuTLS writes the private scalar as an ASN.1 integer, with a 0x00 in front when its
  // top bit is set; ring (under rustls) wants exactly 32 bytes. Draw until it fits.
  gnutls_x509_privkey_t key;
  // Zero-initialised so that the datum is empty until the first export fills it.
  gnutls_datum_t pk8{};
  for (;;) {
    // Each attempt starts a new key object; one that was rejected has already been deinitialised
    // at the end of the loop.
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk8);
    // Only a key whose encoding has exactly the length the peer accepts is kept. Otherwise the
    // encoding and the key are freed and another key is drawn.
    if (pk8.size == 150) break;
    gnutls_free(pk8.data);
    gnutls_x509_privkey_deinit(key);
  }
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  // A version 3 certificate, which is needed to carry the subject alternative name extension set
  // below.
  gnutls_x509_crt_set_version(crt, 3);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  // Valid from an hour ago until a day from now, so the certificate is already in force when the
  // child process checks it.
  gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
  // A DNS subject alternative name set to the same 14-character name the client connects with in
  // the test below.
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "parcelry.local", 14, GNUTLS_FSAN_SET);
  gnutls_x509_crt_set_key(crt, key);
  // Self-signed: the certificate is its own issuer and is signed with its own key using SHA-256.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  // Each temporary ofstream is closed at the end of its statement, so both files are complete
  // before the peer process is started.
  std::ofstream(cert_path, std::ios::binary).write(reinterpret_cast<const char*>(der.data), der.size);
  std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(pk8.data), pk8.size);
  gnutls_free(der.data);
  gnutls_free(pk8.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

TEST(Interop, OurClientToQuinnServer) {
  // The process id in the directory name keeps concurrent runs of this binary from sharing
  // certificate files.
  const auto dir = std::filesystem::temp_directory_path() / ("tarno-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_cert(dir / "cert.der", dir / "key.der");
  const std::string cmd =
      std::string(QUINN_PEER) + " server " + (dir / "cert.der").string() + " " + (dir / "key.der").string();
  FILE* peer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  // The Quinn server prints "PORT <n>" first. Waiting for that line also means it is listening
  // before we connect.
  const std::string first = read_line(peer);
  // rfind with position 0 is a starts-with test; the line is streamed out to show what came
  // instead.
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  // substr(5) skips "PORT ", so "PORT 45123" gives 45123.
  const auto port = static_cast<uint16_t>(std::stoi(first.substr(5)));

  auto client = make_client_endpoint(runtime());
  ASSERT_TRUE(client);
  auto echoed = runtime().block_on([&]() -> Task<std::string> {
    // The server name must match the name the certificate from write_cert was made for.
    auto conn = co_await client->connect({asio::ip::make_address_v4("127.0.0.1"), port}, "parcelry.local");
    if (!conn) co_return conn.error().text;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return bi.error().text;
    co_await bi->send.write_all(bytes("hello from tarno"));
    (void)bi->send.finish();
    // Reads the echo until the Quinn server finishes its side of the stream.
    auto all = co_await bi->recv.read_to_end(1000);
    if (!all) co_return all.error().text;
    co_return std::string(all->begin(), all->end());
    // The connection's last handle goes here: it closes with code 0.
  }());
  EXPECT_EQ(echoed, "hello from tarno");
  // The Quinn server prints the close reason once the coroutine above has returned and our
  // connection is gone.
  EXPECT_EQ(read_line(peer), "CLOSED closed by peer: 0");
  EXPECT_EQ(::pclose(peer), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarno::transport

namespace tarno::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Failed = std::pair<std::string, std::string>;

// The Quinn peer as a child process whose output is read line by line.
class QuinnPeer {
 public:
  // Starts the peer directly with posix_spawn, with no shell in between, and passes the binary's
  // path as argv[0]. If the pipe cannot be made, both pid_ and out_ stay -1; line() then finds
  // nothing and returns an empty string after its 60 s wait.
  explicit QuinnPeer(std::vector<std::string> args) {
    args.insert(args.begin(), QUINN_PEER);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Inside the child, stdout becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child closes its copy of the read end, so only the parent reads.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // These pointers point into args, which outlives the posix_spawn call. The non-const data()
    // has been available since C++17.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits this process's environment. If the spawn fails, pid_ is set to -1, so
    // exit_code() and kill() do nothing.
    if (::posix_spawn(&pid_, QUINN_PEER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  // Kills and reaps a child that is still running, so a test that fails early leaves no process
  // behind.
  ~QuinnPeer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }

  // The next line of its output; empty at its end or after 60 s of silence.
  std::string line() {
    for (;;) {
      // Lines already buffered come first, so several lines that arrived in one read are handed
      // out one per call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      // Waits up to 60 s for output; a timeout or a poll error ends the output as far as the
      // caller can tell.
      if (::poll(&p, 1, 60'000) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // A read of 0 is end of file. Any partial line still in buf_ without a newline is not
      // returned.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every line until its output ends.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    // Stops at the first empty string. That is either the end of output or an empty line the peer
    // printed, since line() returns empty for both.
    for (std::string l = line(); !l.empty(); l = line()) lines.push_back(l);
    return lines;
  }
  // Blocks until the child exits, so call it after rest() has drained the pipe. Otherwise a child
  // blocked writing to a full pipe would never exit. Returns -1 if the child never started, was
  // already reaped, or died from a signal.
  int exit_code() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL followed by waitpid, so the child is reaped and leaves no zombie.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The transfer id from the first "incoming-offer" event. at(0) throws if no offer has arrived yet.
std::string in_id(ReceiverEngine& receiver) {
  return payload_transfer_id(receiver.shell->named("incoming-offer").at(0).payload);
}

std::vector<std::string> quinn_send(const ReceiverEngine& receiver, std::vector<std::string> args) {
  args.insert(args.begin(), {"send", "127.0.0.1", std::to_string(receiver.addr.port())});
  return args;
}

// A sender that trusts its own reading of a file more than its offer: the header differs
// from the offered entry, and the whole file follows anyway. Each such file is refused,
// and the files after it arrive; so do those after a file the sender could not read.
TEST(InteropProtocol, QuinnSenderCarriesOnPastFilesThatDoNotMatchTheOffer) {
  TempDir src, dst;
  // Three files of different sizes, filled from distinct seeds, so that a mix-up between them
  // shows in the contents.
  const std::string a = pattern_bytes(200'000, 1), b = pattern_bytes(1'500'000, 2), c = pattern_bytes(300'000, 3);
  write_file(src / "a.bin", a);
  write_file(src / "b.bin", b);
  write_file(src / "c.bin", c);
  write_file(src / "d.txt", "last");
  ReceiverEngine receiver(dst.path());
  // Each argument gives a source path and its offered name. The b and c entries add a header name
  // and size that differ from the offer: b by name, c by size (100000 against 300000 bytes). "-"
  // stands for a file the sender cannot read, offered at 5000000 bytes.
  QuinnPeer peer(quinn_send(receiver, {(src / "a.bin").string() + ":set/a.bin",
                                       (src / "b.bin").string() + ":set/b.bin:set/renamed.bin:1500000",
                                       (src / "c.bin").string() + ":set/c.bin:set/c.bin:100000",
                                       "-:set/gone.bin:5000000", (src / "d.txt").string() + ":set/d.txt"}));
  // Reads until the peer exits, then collects its exit status.
  const auto lines = peer.rest();
  EXPECT_EQ(peer.exit_code(), 0);
  // One decision, then one ACK per file in offer order, each named as its header was. A refusal
  // does not stop the files after it.
  EXPECT_THAT(lines, ElementsAre(R"(DECISION {"ok":true})", R"(ACK {"name":"set/a.bin","ok":true,"error":null})",
                                 R"(ACK {"name":"set/renamed.bin","ok":false,"error":"doesn't match the accepted offer"})",
                                 R"(ACK {"name":"set/c.bin","ok":false,"error":"doesn't match the accepted offer"})",
                                 R"(ACK {"name":"set/gone.bin","ok":false,"error":"couldn't be read on the sender"})",
                                 R"(ACK {"name":"set/d.txt","ok":true,"error":null})", "DONE"));
  // The receiver's side must finish as well, not only the sender's.
  ASSERT_TRUE(receiver.shell->wait_for_any({"transfer-done"}, quoted(in_id(receiver))));
  EXPECT_THAT(failed_files(receiver.shell->events(), in_id(receiver)),
              ElementsAre(Failed("set/renamed.bin", "doesn't match the accepted offer"),
                          Failed("set/c.bin", "doesn't match the accepted offer"),
                          Failed("set/gone.bin", "couldn't be read on the sender")));
  // Only the two matching files are written; the refused ones leave nothing in the destination.
  EXPECT_THAT(files_below(dst.path()), ElementsAre("set/a.bin", "set/d.txt"));
  EXPECT_EQ(read_file(dst / "set/a.bin"), a);
  EXPECT_EQ(read_file(dst / "set/d.txt"), "last");
}

// When the receiver gives up on an offer it cannot read, the sender reads the end of the
// reply direction, never a reset.
TEST(InteropProtocol, QuinnSenderSeesTheEndOfTheReplyWhenTheReceiverGivesUp) {
  // A 4-byte big-endian length followed by the body, so length 5 gives the bytes 00 00 00 05. The
  // length is independent of the body, so a frame can claim more than it carries.
  auto frame = [](uint32_t len, std::string body) {
    return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)} + body;
  };
  // Frames text with its true length.
  auto json = [&](const std::string& text) { return frame(static_cast<uint32_t>(text.size()), text); };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"too large", frame(kMaxMessageLen + 1, std::string(4096, ' '))},
      {"malformed", json(R"({"from_name":"q",)")},
      {"truncated", frame(100, "{\"from_name\"")},
      {"duplicate key", json(R"({"from_name":"q","from_name":"q","from_peer_id":"p","files":[],"total_size":0})")},
  };
  TempDir dir;
  // One receiver serves all four cases, so each bad offer must leave it able to take the next.
  ReceiverEngine receiver(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Quinn sender sends this file verbatim as its offer frame.
    std::ofstream(dir / "offer.bin", std::ios::binary) << c.bytes;
    QuinnPeer peer(quinn_send(receiver, {"--offer-frame", (dir / "offer.bin").string()}));
    // The sender's read of the reply ends cleanly with no data, which it reports as "early eof"
    // before exiting with 1.
    EXPECT_THAT(peer.rest(), ElementsAre("ERROR early eof"));
    EXPECT_EQ(peer.exit_code(), 1);
  }
  // None of the bad offers produces any event, so the page never shows them.
  EXPECT_THAT(receiver.shell->events(), IsEmpty());
}

// A sender killed while the offer is shown, or in the middle of a file: the receiving page
// is told in both cases, once the connection has timed out.
TEST(InteropProtocol, QuinnSenderKilledEndsWhatThePageShows) {
  TempDir src;
  write_file(src / "big.bin", pattern_bytes(2'000'000, 5));
  // Short idle and keep-alive times let a vanished sender be noticed within a few seconds.
  transport::EndpointOptions quick;
  quick.settings.idle_timeout = std::chrono::milliseconds(3000);
  quick.settings.keep_alive = std::chrono::milliseconds(500);
  for (const bool mid_file : {false, true}) {
    SCOPED_TRACE(mid_file ? "in the middle of a file" : "while the offer is shown");
    TempDir dst;
    ReceiverEngine receiver(dst.path(), {}, true, quick);
    // With no answer, the offer stays on show undecided; accepting lets the file start to flow.
    receiver.answer = mid_file ? ReceiverEngine::Answer::accept : ReceiverEngine::Answer::none;
    std::vector<std::string> args = {(src / "big.bin").string() + ":big.bin"};
    // The sender pauses after 500000 bytes and prints PAUSED, so the kill lands in the middle of
    // the 2000000-byte file.
    if (mid_file) args.insert(args.begin(), {"--pause-after", "500000"});
    QuinnPeer peer(quinn_send(receiver, args));
    if (mid_file) {
      EXPECT_EQ(peer.line(), R"(DECISION {"ok":true})");
      EXPECT_EQ(peer.line(), "PAUSED");
      // At least one progress event makes sure the receiver is really writing the file when the
      // sender dies.
      ASSERT_TRUE(receiver.shell->wait_until(
          [](const std::vector<Event>& events) {
            return std::any_of(events.begin(), events.end(), [](auto& e) { return e.name == "transfer-progress"; });
          },
          60s));
    } else {
      // Any event means the offer has reached the page.
      ASSERT_TRUE(receiver.shell->wait_until([](const std::vector<Event>& e) { return !e.empty(); }, 60s));
    }
    // Timing starts at the kill, so the printed figure shows how long the idle timeout took to
    // notice.
    const auto killed = std::chrono::steady_clock::now();
    peer.kill();
    const std::string id = in_id(receiver);
    // The payload fragment ties the awaited event to this transfer's id. Mid-file this is a
    // "connection lost" transfer-error; otherwise it is a withdrawn offer.
    auto last = receiver.shell->wait_for_any({"offer-withdrawn", "transfer-error"},
                                             mid_file ? R"({"error":"connection lost","id":")" + id + R"("})"
                                                      : R"({"transfer_id":")" + id + R"(","reason":"withdrawn"})",
                                             60s);
    ASSERT_TRUE(last) << receiver.shell->events().back().payload;
    std::printf("%s %.1f s after the kill\n", last->name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(last->name, mid_file ? "transfer-error" : "offer-withdrawn");
    const std::vector<Failed> failed =
        mid_file ? std::vector<Failed>{{"big.bin", "transfer interrupted"}} : std::vector<Failed>{};
    EXPECT_EQ(failed_files(receiver.shell->events(), id), failed);
    EXPECT_THAT(receiver.shell->named("transfer-done"), IsEmpty());
    EXPECT_EQ(receiver.pending_count(), 0u);
    // Nothing is left in the destination, so the partly received file is not kept.
    EXPECT_THAT(files_below(dst.path()), IsEmpty());
  }
}

}  // namespace
}  // namespace tarno::test
