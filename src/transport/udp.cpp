/*
 * Wraps the IPv4 UDP socket under a QUIC endpoint. open makes a non-blocking socket bound to all
 * interfaces, with IP_PKTINFO, large buffers and GRO where the kernel allows. receive_batch pulls
 * up to kBatch datagrams per recvmmsg call into a per-thread buffer and tags each with the local
 * address it reached. send hands that address back as the source, so replies leave from the
 * address the peer used. A train of equal segments goes out as one GSO sendmsg until the kernel
 * refuses offload; after that it is sent one datagram at a time.
 */
#include "transport/udp.hpp"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarno::transport::detail {

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  // Setting fd_ to -1 makes a second close, including the destructor's, do nothing, and lets
  // receive_batch and send see the socket as closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UdpSocket::open(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error::from_errno();
  const int on = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    auto e = Error::from_errno();
    // Closing on failure puts the object back in its unopened state (fd_ == -1) instead of leaving
    // a half-set-up descriptor.
    close();
    return e;
  }
  // Large buffers keep bursts at line rate from being dropped; FORCE works as root.
  const int buf = 16 << 20;
  // The FORCE variants need privileges; without them the plain option is tried, which the kernel
  // caps at its own limit, and neither result is checked.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // gro_ only records whether the kernel accepted UDP_GRO; receive_batch reads a GRO control
  // message whenever one arrives.
  gro_ = ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  // Path-MTU discovery is QUIC's job: the kernel must not fragment or refuse.
  const int pmtu = IP_PMTUDISC_PROBE;
  ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose; local_addr reports the port it picked.
  sa.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    auto e = Error::from_errno();
    close();
    return e;
  }
  return Ok{};
}

Result<sockaddr_in> UdpSocket::local_addr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Error::from_errno();
  return sa;
}

bool UdpSocket::receive_batch(std::vector<Datagram>& out) {
  out.clear();
  if (fd_ < 0) return true;
  // One buffer per worker thread, not per socket: the datagrams are consumed before the
  // endpoint's lock is released, and an idle client endpoint then costs no 512 KiB.
  thread_local std::vector<uint8_t> rx_buf(kBatch * kBufSize);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in names[kBatch];
  // Each slot has room for one in_pktinfo and one int, the GRO segment size.
  alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
  std::memset(msgs, 0, sizeof msgs);
  for (size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {rx_buf.data() + i * kBufSize, kBufSize};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  // An empty non-blocking socket returns -1 with EAGAIN; that and any other error count as
  // "nothing waiting", so the method returns true.
  const int n = ::recvmmsg(fd_, msgs, kBatch, 0, nullptr);
  if (n <= 0) return true;
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[i].msg_hdr;
    if (h.msg_namelen < sizeof(sockaddr_in) || names[i].sin_family != AF_INET) continue;
    Datagram d;
    d.data = static_cast<const uint8_t*>(iovs[i].iov_base);
    d.len = msgs[i].msg_len;
    // Without a GRO control message the whole payload is one datagram.
    d.segment = d.len;
    d.remote = names[i];
    // Only the family and address of `local` are filled; its port stays 0.
    d.local.sin_family = AF_INET;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        d.local.sin_addr = pi.ipi_addr;
      } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        // Example: three 1200-byte datagrams and one of 500 coalesced by GRO give len 4100 and
        // segment 1200.
        if (seg > 0) d.segment = static_cast<size_t>(seg);
      }
    }
    if (d.len > 0) out.push_back(d);
  }
  // Example: n == 8 returns false, so the caller should ask again; n == 3 returns true.
  return static_cast<size_t>(n) < kBatch;
}

UdpSocket::SendResult UdpSocket::send_one(const uint8_t* data, size_t len, size_t segment,
                                          const sockaddr_in& remote, const sockaddr_in& local) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr h{};
  h.msg_name = const_cast<sockaddr_in*>(&remote);
  h.msg_namelen = sizeof remote;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  size_t ctrl_len = 0;
  h.msg_control = ctrl;
  h.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  // A wildcard local address adds no control message, so the kernel picks the source.
  if (local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = local.sin_addr;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    ctrl_len += CMSG_SPACE(sizeof(in_pktinfo));
    // Moves to the next control slot, which the segment message below may fill.
    c = CMSG_NXTHDR(&h, c);
  }
  // Without the GSO path, send passes segment equal to len, so this message is left out.
  if (len > segment) {
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    ctrl_len += CMSG_SPACE(sizeof(uint16_t));
  }
  // Only the bytes actually used are passed; with no control message at all the pointer is cleared
  // too.
  h.msg_controllen = ctrl_len;
  if (ctrl_len == 0) h.msg_control = nullptr;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &h, 0);
    if (n >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    // Any other errno is left set for send to inspect after a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::would_block;
    return SendResult::failed;
  }
}

UdpSocket::SendResult UdpSocket::send(const uint8_t* data, size_t len, size_t segment,
                                      const sockaddr_in& remote, const sockaddr_in& local) {
  if (fd_ < 0) return SendResult::failed;
  if (len > segment && gso_) {
    const auto r = send_one(data, len, segment, remote, local);
    if (r != SendResult::failed) return r;
    // Some devices refuse segmentation offload (EIO, EINVAL): send one by one from now on.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT) return r;
    gso_ = false;
  }
  // Example: len 3000 with segment 1200 goes out as 1200, 1200 and 600 bytes.
  for (size_t off = 0; off < len; off += segment) {
    const size_t n = std::min(segment, len - off);
    const auto r = send_one(data + off, n, n, remote, local);
    // would_block only reaches the caller when not even the first datagram left.
    if (r == SendResult::would_block && off > 0) return SendResult::sent;  // the rest is lost, as on a busy link
    if (r != SendResult::sent) return r;
  }
  return SendResult::sent;
}

}  // namespace tarno::transport::detail
