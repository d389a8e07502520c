#include "transport/transport.hpp"

namespace tarno::transport {

namespace detail {
struct ConnectionState {};
struct StreamState {};
struct EndpointState {};
}  // namespace detail

namespace {
Error not_ready() { return Error::make(ErrorKind::other, "transport not available"); }
}  // namespace

SendStream::SendStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;
Task<Status> SendStream::write_all(std::span<const uint8_t>) { co_return not_ready(); }
Status SendStream::finish() { return not_ready(); }
void SendStream::reset(uint64_t) {}

RecvStream::RecvStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;
Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t>) { co_return not_ready(); }
Task<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t) { co_return not_ready(); }
void RecvStream::stop(uint64_t) {}

Connection::Connection(std::shared_ptr<detail::ConnectionState> c) : c_(std::move(c)) {}
uint64_t Connection::stable_id() const { return 0; }
asio::ip::udp::endpoint Connection::remote_address() const { return {}; }
Task<Result<BiStream>> Connection::open_bi() { co_return not_ready(); }
Task<Result<SendStream>> Connection::open_uni() { co_return not_ready(); }
Task<Result<BiStream>> Connection::accept_bi() { co_return not_ready(); }
Task<Result<RecvStream>> Connection::accept_uni() { co_return not_ready(); }
Task<Error> Connection::closed() { co_return not_ready(); }

Incoming::Incoming(std::shared_ptr<detail::ConnectionState> c) : c_(std::move(c)) {}
Task<Result<Connection>> Incoming::handshake() { co_return not_ready(); }

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> e) : e_(std::move(e)) {}
Result<asio::ip::udp::endpoint> Endpoint::local_addr() const { return not_ready(); }
Task<std::optional<Incoming>> Endpoint::accept() { co_return std::nullopt; }
Task<Result<Connection>> Endpoint::connect(asio::ip::udp::endpoint, std::string,
                                           std::optional<std::string>) {
  co_return not_ready();
}
std::string Endpoint::cert_sha256() const { return {}; }

void ensure_crypto_provider() {}
Result<Endpoint> make_server_endpoint(rt::Runtime&) { return not_ready(); }
Result<Endpoint> make_client_endpoint(rt::Runtime&) { return not_ready(); }

}  // namespace tarno::transport
