/*
 * Implements the Cursor: one forward position over the text, with scanners for strings, numbers
 * and literals that the typed readers and the record templates in read.hpp call in turn. Only the
 * first failure is kept, with its byte offset, so error() reports where reading first stopped.
 * Strings without escapes come back as views into the text; strings with escapes are rebuilt in a
 * scratch buffer that the next scan reuses. skip_value walks nested containers with an explicit
 * stack instead of recursion, and enter counts only the record's own nesting.
 */
#include "json/read.hpp"

#include "common/utf8.hpp"
#include "json/write.hpp"

namespace tarno::json {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Cursor::error() const {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < error_at_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error::make(ErrorKind::invalid_data, message_ + " at line " + std::to_string(line) + " column " +
                                                  std::to_string(error_at_ - line_start));
}

// Later failures leave the first message and position alone. Clamping keeps fail_here at the end
// (pos_ + 1) within the text. Returning false lets callers write `return fail(...)`.
bool Cursor::fail(std::string message, size_t consumed) {
  if (message_.empty()) {
    message_ = std::move(message);
    error_at_ = consumed < text_.size() ? consumed : text_.size();
  }
  return false;
}

// pos_ + 1 counts the offending byte as read, matching "up to and including" in the error format.
bool Cursor::fail_here(std::string message) { return fail(std::move(message), pos_ + 1); }

bool Cursor::fail_missing(std::string_view key) {
  // Reported at pos_, which is just past the object's closing brace.
  return fail("missing field `" + std::string(key) + "`", pos_);
}

bool Cursor::fail_duplicate(std::string_view key) {
  // Found on reading the key itself, before its colon.
  return fail("duplicate field `" + std::string(key) + "`", key_end_);
}

bool Cursor::fail_length(size_t present, std::string_view array_text) {
  return fail("invalid length " + std::to_string(present) + ", expected " + std::string(array_text), pos_);
}

void Cursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(peek())) ++pos_;
}

// The cursor must be on the opening quote. Raw runs are copied into scratch only once an escape
// appears, so `out` stays valid only until that scratch is reused.
bool Cursor::scan_string(std::string_view& out, std::string& scratch) {
  ++pos_;  // opening quote
  const size_t start = pos_;
  bool escaped = false;
  size_t run = pos_;  // start of the raw run not yet copied into scratch
  for (;;) {
    if (at_end()) return fail_eof("EOF while parsing a string");
    const unsigned char c = peek();
    if (c == '"') {
      if (escaped) {
        // Flushes the raw run between the last escape and the closing quote.
        scratch.append(text_.data() + run, pos_ - run);
        out = scratch;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    // JSON forbids raw control bytes inside strings; they must be escaped.
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // A multi-byte UTF-8 sequence is accepted whole or refused; a length of 0 marks invalid
      // encoding.
      const size_t n = utf8::sequence_length(text_, pos_);
      if (n == 0) return fail_here("invalid unicode code point");
      pos_ += n;
      continue;
    }
    // An escape: from here on the value is built in scratch.
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    // Copies the raw bytes before this backslash, then decodes the escape.
    scratch.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a string");
    const unsigned char e = peek();
    ++pos_;
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits into v, failing on a short text or a non-hex byte.
        auto hex4 = [&](uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            const int h = hex_value(peek());
            if (h < 0) return fail_here("invalid escape");
            v = v << 4 | static_cast<uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        uint32_t cp;
        if (!hex4(cp)) return false;
        // A low surrogate may only follow a high one; alone it is refused, at the position after
        // its four digits.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
          pos_ += 2;
          uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(scratch, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail("invalid escape", pos_);
    }
    // The next raw run starts after the escape just decoded.
    run = pos_;
  }
}

// Checks the JSON number grammar (no leading zeros, digits required after '.' and after the
// exponent) but accumulates only the integer part.
bool Cursor::scan_number(NumberInfo& out) {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (!is_digit(peek())) return fail_here("invalid number");
  uint64_t value = 0;
  bool overflow = false;
  if (peek() == '0') {
    ++pos_;
    // "01" is refused; a lone "0" may still take a fraction or exponent.
    if (!at_end() && is_digit(peek())) return fail_here("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) {
      const uint64_t d = peek() - '0';
      // Sets overflow when value * 10 + d would exceed UINT64_MAX, so "18446744073709551616" ends
      // up as floating.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++pos_;
    }
  }
  bool integer = true;
  if (!at_end() && peek() == '.') {
    integer = false;
    ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  out.text = text_.substr(start, pos_ - start);
  out.value = value;
  // -0 is not an integer of any unsigned type; a number beyond u64 is only a float.
  if (!integer || overflow || (negative && value == 0)) {
    out.kind = Number::floating;
  } else {
    out.kind = negative ? Number::negative : Number::u64;
  }
  return true;
}

// Matches byte by byte: "tru" at the end gives an EOF error, "trux" gives "expected value" at the
// 'x'.
bool Cursor::scan_literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (text_[pos_] != w) return fail_here("expected value");
    ++pos_;
  }
  return true;
}

// Consumes a scalar completely but leaves '[' or '{' unread for skip_value to push.
int Cursor::skip_scalar() {
  if (at_end()) return (fail_eof("EOF while parsing a value"), -1);
  const unsigned char c = peek();
  std::string_view s;
  NumberInfo n;
  bool ok;
  switch (c) {
    case '[':
    case '{': return 0;
    case '"': ok = scan_string(s, scratch_); break;
    case 't': ok = scan_literal("true"); break;
    case 'f': ok = scan_literal("false"); break;
    case 'n': ok = scan_literal("null"); break;
    default:
      if (c == '-' || is_digit(c)) {
        ok = scan_number(n);
      } else {
        ok = fail_here("expected value");
      }
  }
  return ok ? 1 : -1;
}

// The key goes into key_scratch_, separate from scratch_, so reading its value does not overwrite
// key() before field_index or fail_duplicate use it.
bool Cursor::scan_key_and_colon() {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (peek() != '"') return fail_here("key must be a string");
  if (!scan_string(key_, key_scratch_)) return false;
  key_end_ = pos_;
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing an object");
  if (peek() != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

// Example: skipping [1,{}] pushes '[', scans 1, sees ',', closes the empty '{}' at once, then pops
// ']' and returns once the stack is empty.
bool Cursor::skip_value() {
  // The open containers, innermost last: a value nested a million deep costs a
  // million bytes here, never stack frames.
  std::string open;
  for (;;) {
    // A value is expected.
    skip_ws();
    const int r = skip_scalar();
    if (r < 0) return false;
    if (r == 0) {
      const char opening = static_cast<char>(peek());
      const char closing = opening == '[' ? ']' : '}';
      ++pos_;
      skip_ws();
      // An empty container is closed at once and counts as a complete value.
      if (!at_end() && peek() == static_cast<unsigned char>(closing)) {
        ++pos_;
      } else {
        open += opening;
        // In an object the first value must be preceded by its key and colon.
        if (opening == '{' && !scan_key_and_colon()) return false;
        continue;
      }
    }
    // After a value: close containers until one continues with a comma.
    for (;;) {
      if (open.empty()) return true;
      const bool list = open.back() == '[';
      const unsigned char closing = list ? ']' : '}';
      skip_ws();
      if (at_end()) return fail_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
      const unsigned char c = peek();
      if (c == closing) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail_here(list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      skip_ws();
      // A closing bracket right after a comma is refused, as JSON has no trailing commas.
      if (!at_end() && peek() == closing) return fail_here("trailing comma");
      // In an object each element after a comma starts with a key.
      if (!list && !scan_key_and_colon()) return false;
      break;
    }
  }
}

// Scans the offending scalar so the message can quote it, then reports the position after it;
// containers are reported at their opening bracket. Example: read_string on 42 gives "invalid
// type: integer `42`, expected a string".
bool Cursor::fail_type(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a value");
  const unsigned char c = peek();
  std::string found;
  if (c == '[') {
    return fail_here("invalid type: sequence, expected " + std::string(expected));
  } else if (c == '{') {
    return fail_here("invalid type: map, expected " + std::string(expected));
  } else if (c == '"') {
    std::string_view s;
    if (!scan_string(s, scratch_)) return false;
    found = "string " + quoted(s);
  } else if (c == 't' || c == 'f') {
    if (!scan_literal(c == 't' ? "true" : "false")) return false;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    if (!scan_literal("null")) return false;
    found = "null";
  } else if (c == '-' || is_digit(c)) {
    NumberInfo n;
    if (!scan_number(n)) return false;
    found = (n.kind == Number::floating ? "floating point `" : "integer `") + std::string(n.text) + "`";
  } else {
    return fail_here("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected), pos_);
}

bool Cursor::read_string(std::string& out) {
  skip_ws();
  if (at_end() || peek() != '"') return fail_type("a string");
  std::string_view s;
  if (!scan_string(s, scratch_)) return false;
  out.assign(s);
  return true;
}

// null clears out; any other value must be a string.
bool Cursor::read_optional_string(std::optional<std::string>& out) {
  skip_ws();
  if (!at_end() && peek() == 'n') {
    if (!scan_literal("null")) return false;
    out.reset();
    return true;
  }
  return read_string(out.emplace());
}

bool Cursor::read_u64(uint64_t& out) {
  skip_ws();
  // "-3" fails as "invalid value", while "3.0" or a number beyond u64 fails as "invalid type:
  // floating point".
  if (at_end() || !(peek() == '-' || is_digit(peek()))) return fail_type("u64");
  NumberInfo n;
  if (!scan_number(n)) return false;
  if (n.kind == Number::u64) {
    out = n.value;
    return true;
  }
  if (n.kind == Number::negative) return fail("invalid value: integer `" + std::string(n.text) + "`, expected u64", pos_);
  return fail("invalid type: floating point `" + std::string(n.text) + "`, expected u64", pos_);
}

bool Cursor::read_bool(bool& out) {
  skip_ws();
  if (!at_end() && peek() == 't') {
    out = true;
    return scan_literal("true");
  }
  if (!at_end() && peek() == 'f') {
    out = false;
    return scan_literal("false");
  }
  return fail_type("a boolean");
}

// Consumes the opening character, so the next call is next_key or next_element with first set.
bool Cursor::begin_record(std::string_view expected, Form& form) {
  skip_ws();
  if (!at_end() && peek() == '{') {
    form = Form::object;
  } else if (!at_end() && peek() == '[') {
    form = Form::array;
  } else {
    return fail_type(expected);
  }
  ++pos_;
  return true;
}

bool Cursor::begin_sequence() {
  skip_ws();
  if (at_end() || peek() != '[') return fail_type("a sequence");
  ++pos_;
  return true;
}

// With first set no comma is expected, so "{}" returns 0 at once.
int Cursor::next_key(bool first) {
  skip_ws();
  if (at_end()) return (fail_eof("EOF while parsing an object"), -1);
  if (peek() == '}') {  // a trailing comma was refused right after the comma
    ++pos_;
    return 0;
  }
  if (!first) {
    if (peek() != ',') return (fail_here("expected `,` or `}`"), -1);
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') return (fail_here("trailing comma"), -1);
  }
  return scan_key_and_colon() ? 1 : -1;
}

int Cursor::next_element(bool first) {
  skip_ws();
  if (at_end()) return (fail_eof("EOF while parsing a list"), -1);
  if (peek() == ']') {
    ++pos_;
    return 0;
  }
  if (!first) {
    if (peek() != ',') return (fail_here("expected `,` or `]`"), -1);
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return (fail_here("trailing comma"), -1);
  }
  return 1;
}

// Called after exactly the schema's field count; any further element fails, with "trailing comma"
// if only a bracket follows.
bool Cursor::end_array_record() {
  skip_ws();
  if (at_end()) return fail_eof("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return true;
  }
  if (peek() != ',') return fail_here("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (!at_end() && peek() == ']') return fail_here("trailing comma");
  return fail_here("trailing characters");
}

// Example: with kMaxDepth 128, the 129th nested record fails. The depth rises even on failure, and
// read_record calls leave only on success.
bool Cursor::enter() {
  if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
  return true;
}

// Called once after the whole record, so anything but trailing white space is refused.
bool Cursor::finish() {
  skip_ws();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

}  // namespace tarno::json
