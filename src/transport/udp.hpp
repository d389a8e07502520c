#pragma once
// The UDP socket under a QUIC endpoint: IPv4, bound to all interfaces, with batched
// receive (recvmmsg + GRO) and batched send (sendmsg + GSO). Each datagram carries
// the local address it arrived on (IP_PKTINFO) so that replies leave from it.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"

namespace tarno::transport::detail {

struct Datagram {
  const uint8_t* data = nullptr;
  size_t len = 0;
  // GRO may coalesce several datagrams of `segment` bytes (the last may be shorter).
  size_t segment = 0;
  sockaddr_in remote{};
  sockaddr_in local{};
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Non-blocking socket bound to 0.0.0.0:port.
  Status open(uint16_t port);
  void close();
  int fd() const { return fd_; }
  Result<sockaddr_in> local_addr() const;

  // Fills `out` with what is waiting (up to the batch size); empty when nothing is. The
  // data stays valid until the next call on the same thread.
  // Errors other than "would block" are dropped: a bad datagram must not stop the loop.
  // True when the socket had fewer datagrams than a batch, so nothing is left waiting:
  // asking again would only cost a system call that finds nothing.
  bool receive_batch(std::vector<Datagram>& out);

  enum class SendResult { sent, would_block, failed };
  // Sends `len` bytes as datagrams of `segment` bytes each (the last may be shorter),
  // from `local` (when its address is set) to `remote`.
  SendResult send(const uint8_t* data, size_t len, size_t segment, const sockaddr_in& remote,
                  const sockaddr_in& local);

 private:
  SendResult send_one(const uint8_t* data, size_t len, size_t segment, const sockaddr_in& remote,
                      const sockaddr_in& local);

  int fd_ = -1;
  bool gso_ = true;
  bool gro_ = false;
  static constexpr size_t kBatch = 8;
  static constexpr size_t kBufSize = 65536;
};

}  // namespace tarno::transport::detail
