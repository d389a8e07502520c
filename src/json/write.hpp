#pragma once
// The compact JSON writing rules shared by the wire records, the event payloads, the
// command replies and "config.json": only the quotation mark, the backslash and
// characters below U+0020 are escaped; everything else, non-ASCII included, is written
// as it stands. What it writes is always valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarno::json {

// Appends `s` as a JSON string, quotes included. Each ill-formed part of `s` (bytes that
// are not UTF-8) is written as one U+FFFD, as a lossy conversion does.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A bare JSON string, e.g. the payload of "transfer-done".
std::string quoted(std::string_view s);

}  // namespace tarno::json
