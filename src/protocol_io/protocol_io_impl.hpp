#pragma once
// Template bodies of protocol_io.hpp; include that header, not this one.

#include <cstring>
#include <limits>
#include <string>

namespace tarno {

namespace detail {

// Fills `buf` completely; a stream that ends first is "early eof".
template <RecvStreamLike S>
rt::Task<Status> read_exact(S& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.read_some(buf.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error::make(ErrorKind::unexpected_eof, "early eof");
    done += *n;
  }
  co_return Ok{};
}

}  // namespace detail

template <SendStreamLike S, class R>
rt::Task<Status> write_message(S& stream, const R& record) {
  // Length and body in one buffer, so one stream write carries the whole frame.
  std::string frame;
  frame.reserve(128);
  frame.append(4, '\0');
  append_json(frame, record);
  const size_t len = frame.size() - 4;
  if (len > std::numeric_limits<uint32_t>::max()) {
    co_return Error::make(ErrorKind::invalid_data, "control message too large");
  }
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(len >> (24 - 8 * i) & 0xFF);
  co_return co_await stream.write_all(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
}

template <class R, RecvStreamLike S>
rt::Task<Result<R>> read_message(S& stream) {
  std::array<uint8_t, 4> head{};
  if (auto st = co_await detail::read_exact(stream, head); !st) co_return std::move(st).error();
  const uint32_t len = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  // Checked before anything is allocated or read for the body.
  if (len > kMaxMessageLen) co_return Error::make(ErrorKind::invalid_data, "control message too large");
  std::string body(len, '\0');
  if (auto st = co_await detail::read_exact(
          stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
      !st) {
    co_return std::move(st).error();
  }
  co_return from_json<R>(body);
}

}  // namespace tarno
