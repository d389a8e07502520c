/*
 * Writes and reads the wire records and builds the transfer event payloads. Reading goes through
 * json::read, steered by one Schema per record whose fields tuple pairs each JSON key with its
 * member. from_json is defined only here and explicitly instantiated for the six records. Writing
 * is built by hand: each append_json emits its keys in declaration order through the shared json
 * writer. to_json reserves a size hint before writing, and the event builders combine the same
 * pieces under their own keys.
 */
#include "protocol_io/records.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

namespace tarno {

template <>
struct json::Schema<OfferedFile> {
  static constexpr std::string_view expected = "struct OfferedFile";
  static constexpr std::string_view array_text = "struct OfferedFile with 3 elements";
  // Each field pairs a JSON key with the member json::read fills, in the same order as the
  // declaration and as append_json writes them.
  static constexpr auto fields = std::make_tuple(field("name", &OfferedFile::name),
                                                 field("rel_path", &OfferedFile::rel_path),
                                                 field("size", &OfferedFile::size));
};

template <>
struct json::Schema<Offer> {
  static constexpr std::string_view expected = "struct Offer";
  static constexpr std::string_view array_text = "struct Offer with 4 elements";
  static constexpr auto fields =
      std::make_tuple(field("from_name", &Offer::from_name), field("from_peer_id", &Offer::from_peer_id),
                      field("files", &Offer::files), field("total_size", &Offer::total_size));
};

template <>
struct json::Schema<AcceptDecision> {
  static constexpr std::string_view expected = "struct AcceptDecision";
  static constexpr std::string_view array_text = "struct AcceptDecision with 1 element";
  static constexpr auto fields = std::make_tuple(field("ok", &AcceptDecision::ok));
};

template <>
struct json::Schema<FileHeader> {
  static constexpr std::string_view expected = "struct FileHeader";
  static constexpr std::string_view array_text = "struct FileHeader with 4 elements";
  static constexpr auto fields =
      std::make_tuple(field("name", &FileHeader::name), field("rel_path", &FileHeader::rel_path),
                      field("size", &FileHeader::size), field("ok", &FileHeader::ok));
};

template <>
struct json::Schema<FileTrailer> {
  static constexpr std::string_view expected = "struct FileTrailer";
  static constexpr std::string_view array_text = "struct FileTrailer with 1 element";
  static constexpr auto fields = std::make_tuple(field("blake3_hex", &FileTrailer::blake3_hex));
};

template <>
struct json::Schema<FileAck> {
  static constexpr std::string_view expected = "struct FileAck";
  static constexpr std::string_view array_text = "struct FileAck with 3 elements";
  static constexpr auto fields = std::make_tuple(field("name", &FileAck::name), field("ok", &FileAck::ok),
                                                 field("error", &FileAck::error));
};

template <class R>
Result<R> from_json(std::string_view text) {
  return json::read<R>(text);
}

// The template body exists only in this file, so other files link against these lines; a record
// not listed here has no from_json.
template Result<OfferedFile> from_json<OfferedFile>(std::string_view);
template Result<Offer> from_json<Offer>(std::string_view);
template Result<AcceptDecision> from_json<AcceptDecision>(std::string_view);
template Result<FileHeader> from_json<FileHeader>(std::string_view);
template Result<FileTrailer> from_json<FileTrailer>(std::string_view);
template Result<FileAck> from_json<FileAck>(std::string_view);

namespace {

// Writes k raw, with no escaping, so it only takes constant keys that need none.
void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void files_array(std::string& out, const std::vector<OfferedFile>& files) {
  out += '[';
  // Puts a comma before each element but the first; an empty list gives [].
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    append_json(out, files[i]);
  }
  out += ']';
}

// Room for the files without escapes; escaping only ever grows past it once.
size_t files_size(const std::vector<OfferedFile>& files) {
  // Counts 2 for the brackets, and 56 per file for its fixed key text, quotes, up to 20 size
  // digits and the comma. For two files with 10-byte names and 20-byte paths: 2 + 2 × (10 + 20 +
  // 56) = 174.
  size_t n = 2;
  for (const auto& f : files) n += f.name.size() + f.rel_path.size() + 56;
  return n;
}

template <class R>
std::string to_json_text(const R& r, size_t hint) {
  std::string out;
  // This is only a capacity hint; the string still grows if escapes need more room.
  out.reserve(hint);
  append_json(out, r);
  return out;
}

}  // namespace

void append_json(std::string& out, const OfferedFile& r) {
  out += "{\"name\":";
  json::write_string(out, r.name);
  out += ",\"rel_path\":";
  json::write_string(out, r.rel_path);
  out += ",\"size\":";
  json::write_u64(out, r.size);
  out += '}';
}

void append_json(std::string& out, const Offer& r) {
  out += "{\"from_name\":";
  json::write_string(out, r.from_name);
  out += ",\"from_peer_id\":";
  json::write_string(out, r.from_peer_id);
  out += ",\"files\":";
  files_array(out, r.files);
  out += ",\"total_size\":";
  json::write_u64(out, r.total_size);
  out += '}';
}

void append_json(std::string& out, const AcceptDecision& r) {
  out += "{\"ok\":";
  json::write_bool(out, r.ok);
  out += '}';
}

void append_json(std::string& out, const FileHeader& r) {
  out += "{\"name\":";
  json::write_string(out, r.name);
  out += ",\"rel_path\":";
  json::write_string(out, r.rel_path);
  out += ",\"size\":";
  json::write_u64(out, r.size);
  out += ",\"ok\":";
  json::write_bool(out, r.ok);
  out += '}';
}

void append_json(std::string& out, const FileTrailer& r) {
  out += "{\"blake3_hex\":";
  json::write_string(out, r.blake3_hex);
  out += '}';
}

void append_json(std::string& out, const FileAck& r) {
  out += "{\"name\":";
  json::write_string(out, r.name);
  out += ",\"ok\":";
  json::write_bool(out, r.ok);
  out += ",\"error\":";
  // An absent error is written as JSON null, so the "error" key is always present.
  if (r.error) {
    json::write_string(out, *r.error);
  } else {
    out += "null";
  }
  out += '}';
}

std::string to_json(const OfferedFile& r) { return to_json_text(r, 48 + r.name.size() + r.rel_path.size()); }
// Adds the files' room from files_size to the fixed text and the two name strings.
std::string to_json(const Offer& r) {
  return to_json_text(r, 80 + r.from_name.size() + r.from_peer_id.size() + files_size(r.files));
}
// {"ok":false} is 12 bytes, so 16 always suffices.
std::string to_json(const AcceptDecision& r) { return to_json_text(r, 16); }
std::string to_json(const FileHeader& r) { return to_json_text(r, 56 + r.name.size() + r.rel_path.size()); }
// The fixed text {"blake3_hex":""} is 17 bytes, so a 64-digit digest fills 81 of the 82 reserved.
std::string to_json(const FileTrailer& r) { return to_json_text(r, 18 + r.blake3_hex.size()); }
std::string to_json(const FileAck& r) {
  return to_json_text(r, 40 + r.name.size() + (r.error ? r.error->size() : 0));
}

// Writes the Offer's fields behind a leading transfer_id key, using the same files array as the
// wire record.
std::string incoming_offer_event(std::string_view transfer_id, const Offer& offer) {
  std::string out;
  out.reserve(96 + transfer_id.size() + offer.from_name.size() + offer.from_peer_id.size() +
              files_size(offer.files));
  // Each key goes through key(), which adds its quotes and colon; the values still pass through
  // the escaping writer.
  out += '{';
  key(out, "transfer_id");
  json::write_string(out, transfer_id);
  out += ',';
  key(out, "from_name");
  json::write_string(out, offer.from_name);
  out += ',';
  key(out, "from_peer_id");
  json::write_string(out, offer.from_peer_id);
  out += ',';
  key(out, "files");
  files_array(out, offer.files);
  out += ',';
  key(out, "total_size");
  json::write_u64(out, offer.total_size);
  out += '}';
  return out;
}

std::string transfer_progress_event(std::string_view transfer_id, std::string_view direction,
                                    std::string_view file_name, uint64_t bytes, uint64_t total) {
  // Sent after every chunk: one allocation, sized for the common case of no escapes.
  std::string out;
  // 112 bytes cover the fixed keys and two 20-digit numbers; the three strings are counted at
  // their unescaped length.
  out.reserve(112 + transfer_id.size() + direction.size() + file_name.size());
  out += "{\"transfer_id\":";
  json::write_string(out, transfer_id);
  out += ",\"direction\":";
  json::write_string(out, direction);
  out += ",\"file_name\":";
  json::write_string(out, file_name);
  out += ",\"bytes\":";
  json::write_u64(out, bytes);
  out += ",\"total\":";
  json::write_u64(out, total);
  out += '}';
  return out;
}

// The two payloads below are general objects whose keys are written in byte order.
std::string transfer_files_event(std::string_view transfer_id, const std::vector<OfferedFile>& files) {
  std::string out;
  out.reserve(32 + transfer_id.size() + files_size(files));
  // "files" sorts before "transfer_id" in byte order, so it is written first.
  out += "{\"files\":";
  files_array(out, files);
  out += ",\"transfer_id\":";
  json::write_string(out, transfer_id);
  out += '}';
  return out;
}

std::string transfer_error_event(std::string_view transfer_id, std::string_view error) {
  std::string out;
  out.reserve(24 + transfer_id.size() + error.size());
  out += "{\"error\":";
  json::write_string(out, error);
  // The transfer id goes under the key "id" here, after "error" in byte order.
  out += ",\"id\":";
  json::write_string(out, transfer_id);
  out += '}';
  return out;
}

std::string transfer_file_failed_event(std::string_view transfer_id, std::string_view file_name,
                                       std::string_view error) {
  std::string out;
  out.reserve(48 + transfer_id.size() + file_name.size() + error.size());
  out += "{\"transfer_id\":";
  json::write_string(out, transfer_id);
  out += ",\"file_name\":";
  json::write_string(out, file_name);
  out += ",\"error\":";
  json::write_string(out, error);
  out += '}';
  return out;
}

std::string offer_withdrawn_event(std::string_view transfer_id, std::string_view reason) {
  std::string out;
  // reason carries the caller's text, such as "withdrawn" or "expired".
  out.reserve(32 + transfer_id.size() + reason.size());
  out += "{\"transfer_id\":";
  json::write_string(out, transfer_id);
  out += ",\"reason\":";
  json::write_string(out, reason);
  out += '}';
  return out;
}

}  // namespace tarno
