#pragma once
// One framed control message on a stream: a 4-byte big-endian length, then the JSON
// text of one record. Readers refuse lengths above 1 MiB before reading the body.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "protocol_io/records.hpp"
#include "runtime/runtime.hpp"

extern "C" {
#include <blake3.h>
}

namespace tarno {

inline constexpr uint32_t kMaxMessageLen = 1024 * 1024;

// What framing needs of a stream (transport::SendStream / RecvStream, or a test fake).
template <class S>
concept SendStreamLike = requires(S s, std::span<const uint8_t> data) {
  { s.write_all(data) } -> std::same_as<rt::Task<Status>>;
};
template <class S>
concept RecvStreamLike = requires(S s, std::span<uint8_t> buf) {
  { s.read_some(buf) } -> std::same_as<rt::Task<Result<size_t>>>;
};

template <SendStreamLike S, class R>
rt::Task<Status> write_message(S& stream, const R& record);

template <class R, RecvStreamLike S>
rt::Task<Result<R>> read_message(S& stream);

// Finishes a running BLAKE3 hasher: 64 lowercase hex digits.
std::string hash_to_hex(blake3_hasher& hasher);

}  // namespace tarno

#include "protocol_io/protocol_io_impl.hpp"
