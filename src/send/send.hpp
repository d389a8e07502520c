#pragma once
// The sending side of one transfer, given a connection that is already up: collects the
// chosen paths, offers them, and once the peer accepts sends each file on its own stream
// followed by its BLAKE3 digest, waiting for the receiver's FileAck after each one.
// It knows nothing of the page: it reports through the two callbacks.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol_io/records.hpp"
#include "runtime/runtime.hpp"
#include "transport/transport.hpp"

namespace tarno {

inline constexpr size_t kChunkSize = 64 * 1024;

struct SendCallbacks {
  // Once, with the offered files, before the offer is written.
  std::function<void(const std::vector<OfferedFile>&)> emit_transfer_files;
  // After every chunk: the file's rel_path, its bytes sent so far and its size.
  std::function<void(std::string_view rel_path, uint64_t sent, uint64_t size)> emit_outgoing_progress;
  // For each file the receiver did not store: its rel_path and the receiver's reason.
  std::function<void(std::string_view rel_path, std::string_view error)> emit_file_failed;
};

enum class SendOutcome { accepted, declined };

// Everything a transfer does after the handshake. File-system work runs on `rt`'s
// blocking pool; the caller's task does the hashing and the stream writes.
rt::Task<Result<SendOutcome>> send_files(transport::Connection& conn, std::string display_name,
                                         std::string peer_id, std::vector<std::string> paths,
                                         SendCallbacks callbacks, rt::Runtime& rt = rt::Runtime::get());

}  // namespace tarno
