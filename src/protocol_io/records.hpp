#pragma once
// The wire records of the peer transfer protocol and the payloads of the transfer
// events. Records are written as compact JSON with their keys in declaration order and
// read by the strict record reader (json/read.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarno {

struct OfferedFile {
  std::string name;
  std::string rel_path;
  uint64_t size = 0;
  bool operator==(const OfferedFile&) const = default;
};

struct Offer {
  std::string from_name;
  std::string from_peer_id;
  std::vector<OfferedFile> files;
  uint64_t total_size = 0;
  bool operator==(const Offer&) const = default;
};

struct AcceptDecision {
  bool ok = false;
  bool operator==(const AcceptDecision&) const = default;
};

struct FileHeader {
  std::string name;
  std::string rel_path;
  uint64_t size = 0;
  bool ok = false;
  bool operator==(const FileHeader&) const = default;
};

struct FileTrailer {
  std::string blake3_hex;
  bool operator==(const FileTrailer&) const = default;
};

struct FileAck {
  std::string name;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const FileAck&) const = default;
};

// Appends the compact JSON of a record to `out` (the framing builds its buffer this way).
void append_json(std::string& out, const OfferedFile& r);
void append_json(std::string& out, const Offer& r);
void append_json(std::string& out, const AcceptDecision& r);
void append_json(std::string& out, const FileHeader& r);
void append_json(std::string& out, const FileTrailer& r);
void append_json(std::string& out, const FileAck& r);

// Compact JSON of each record; cannot fail.
std::string to_json(const OfferedFile& r);
std::string to_json(const Offer& r);
std::string to_json(const AcceptDecision& r);
std::string to_json(const FileHeader& r);
std::string to_json(const FileTrailer& r);
std::string to_json(const FileAck& r);

// Strict readers; the error is invalid_data with the reader's message, e.g.
// "missing field `ok` at line 1 column 2".
template <class R>
Result<R> from_json(std::string_view text);

// Event payloads.
std::string incoming_offer_event(std::string_view transfer_id, const Offer& offer);
std::string transfer_progress_event(std::string_view transfer_id, std::string_view direction,
                                    std::string_view file_name, uint64_t bytes, uint64_t total);
std::string transfer_files_event(std::string_view transfer_id, const std::vector<OfferedFile>& files);
std::string transfer_error_event(std::string_view transfer_id, std::string_view error);
// A file that was not stored: {"transfer_id", "file_name", "error"}.
std::string transfer_file_failed_event(std::string_view transfer_id, std::string_view file_name,
                                       std::string_view error);
// An offer the receiving side took back before it was answered: {"transfer_id", "reason"}.
std::string offer_withdrawn_event(std::string_view transfer_id, std::string_view reason);

}  // namespace tarno
