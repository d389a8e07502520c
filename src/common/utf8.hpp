#pragma once
// UTF-8 helpers shared by the settings file, the wire records and file names.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarno::utf8 {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid(std::string_view s);

// Length of the well-formed sequence that starts at s[i], or 0 when it is ill-formed.
size_t sequence_length(std::string_view s, size_t i);
// The same; for an ill-formed start, `bad` gets the length of the maximal subpart of an
// ill-formed sequence there (1 to 3 bytes), which a lossy conversion replaces by one
// U+FFFD.
size_t sequence_length(std::string_view s, size_t i, size_t& bad);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `s` with every ill-formed part replaced by U+FFFD, the way a lossy conversion does it
// (each maximal subpart of an ill-formed sequence becomes one replacement character).
std::string lossy(std::string_view s);

// Decodes the code point at s[i] (s must be valid UTF-8) and advances i past it.
char32_t next(std::string_view s, size_t& i);

// Appends the UTF-8 form of code point `c`.
void append(std::string& out, char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `s` without White_Space at either end (s must be valid UTF-8).
std::string_view trim(std::string_view s);

}  // namespace tarno::utf8
