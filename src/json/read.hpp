#pragma once
// The strict record reader: one set of rules for every record that comes from a peer
// or from a file.
//
// The text is strict JSON (RFC 8259) holding exactly one record, in object form (keys
// in any order, unknown keys skipped with their value, a repeated key refused, missing
// required keys refused) or in array form (the values in table order, exactly as many
// as the record has fields). Error texts name what went wrong and end with
// " at line L column C", where L is 1-based and C counts the bytes read on that line
// up to and including the one where reading stopped (0 at the start of a line).
//
// A record is described once by specializing `json::Schema<R>`:
//
//   template <> struct json::Schema<FileTrailer> {
//     static constexpr std::string_view expected = "struct FileTrailer";
//     static constexpr std::string_view array_text = "struct FileTrailer with 1 element";
//     static constexpr auto fields = std::make_tuple(json::field("blake3_hex", &FileTrailer::blake3_hex));
//   };
//
// and read with `json::read<FileTrailer>(text)`. Field kinds follow the member types:
// std::string, uint64_t, bool, std::optional<std::string> (null or absent means none;
// the only kind that may be missing) and std::vector<E> of another described record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tarno::json {

// Reads JSON values from a text, keeping the first failure with its position.
// The value readers return false after a failure; error() then describes it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // invalid_data with the message and " at line L column C".
  Error error() const;

  // Scalars, each refusing any other kind of value with "invalid type: ...".
  bool read_string(std::string& out);
  bool read_u64(uint64_t& out);
  bool read_bool(bool& out);
  bool read_optional_string(std::optional<std::string>& out);

  // Skips one value of any depth (validating it) without recursion.
  bool skip_value();

  // Record structure. begin_record reads '{' or '[' (anything else is "invalid type:
  // ..., expected <expected>") and tells which form follows.
  enum class Form { object, array };
  bool begin_record(std::string_view expected, Form& form);
  // Object form: 1 when a key was read (see key()) with its ':', 0 at the closing brace,
  // -1 on failure.
  int next_key(bool first);
  std::string_view key() const { return key_; }
  // Array form and sequences: 1 when an element follows, 0 at the closing bracket, -1 on
  // failure.
  int next_element(bool first);
  // After the last field in array form: the closing bracket, or "trailing characters"
  // for further elements.
  bool end_array_record();
  // A sequence value ("a sequence"): reads its '['.
  bool begin_sequence();

  // Nesting of the record's own structure (skipped values do not count).
  bool enter();
  void leave() { --depth_; }

  // After the value: nothing but white space may follow.
  bool finish();

  bool fail_missing(std::string_view key);
  bool fail_duplicate(std::string_view key);
  bool fail_length(size_t present, std::string_view array_text);

 private:
  enum class Number { u64, negative, floating };
  struct NumberInfo {
    Number kind;
    uint64_t value;
    std::string_view text;
  };

  bool fail(std::string message, size_t consumed);
  bool fail_here(std::string message);  // at the byte about to be read (or the end)
  bool fail_eof(std::string message) { return fail(std::move(message), text_.size()); }
  bool fail_type(std::string_view expected);  // describes the value at the cursor

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_ws();
  // The string at the cursor (which is at its opening quote); `out` views the raw text
  // when it holds no escape, else `scratch`.
  bool scan_string(std::string_view& out, std::string& scratch);
  bool scan_number(NumberInfo& out);
  bool scan_literal(std::string_view word);
  bool scan_key_and_colon();
  // One scalar (string, number, literal) at the cursor, or -1 on failure / 0 for a
  // container start (not consumed).
  int skip_scalar();

  std::string_view text_;
  size_t pos_ = 0;
  unsigned depth_ = 0;
  std::string_view key_;
  size_t key_end_ = 0;  // just after the last key's closing quote
  std::string key_scratch_;
  std::string scratch_;
  std::string message_;
  size_t error_at_ = 0;
};

inline constexpr unsigned kMaxDepth = 128;

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member};
}

template <class R>
struct Schema;  // specialized per record, see above

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
bool read_record(Cursor& c, R& out);

inline bool read_value(Cursor& c, std::string& v) { return c.read_string(v); }
inline bool read_value(Cursor& c, uint64_t& v) { return c.read_u64(v); }
inline bool read_value(Cursor& c, bool& v) { return c.read_bool(v); }
inline bool read_value(Cursor& c, std::optional<std::string>& v) { return c.read_optional_string(v); }

template <class E>
bool read_value(Cursor& c, std::vector<E>& v) {
  if (!c.begin_sequence()) return false;
  v.clear();
  for (bool first = true;; first = false) {
    const int r = c.next_element(first);
    if (r < 0) return false;
    if (r == 0) return true;
    if (!read_record(c, v.emplace_back())) return false;
  }
}

template <class R, size_t... I>
bool read_field(Cursor& c, R& out, size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_value(c, out.*(std::get<I>(Schema<R>::fields).member)), true) : false) || ...);
  return ok;
}

template <class R, size_t... I>
size_t field_index(std::string_view key, std::index_sequence<I...>) {
  size_t index = sizeof...(I);
  (void)((std::get<I>(Schema<R>::fields).key == key ? (index = I, true) : false) || ...);
  return index;
}

template <class R, size_t... I>
bool check_missing(Cursor& c, uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  auto check = [&](size_t i, const auto& f) {
    using T = std::remove_reference_t<decltype(std::declval<R&>().*(f.member))>;
    if (is_optional<T>::value || (seen >> i & 1)) return true;
    ok = c.fail_missing(f.key);
    return false;
  };
  (void)(check(I, std::get<I>(Schema<R>::fields)) && ...);
  return ok;
}

template <class R>
bool read_record(Cursor& c, R& out) {
  constexpr size_t K = std::tuple_size_v<std::remove_const_t<decltype(Schema<R>::fields)>>;
  static_assert(K <= 64);
  constexpr auto indices = std::make_index_sequence<K>{};
  if (!c.enter()) return false;
  Cursor::Form form;
  if (!c.begin_record(Schema<R>::expected, form)) return false;
  if (form == Cursor::Form::array) {
    for (size_t i = 0; i < K; ++i) {
      const int r = c.next_element(i == 0);
      if (r < 0) return false;
      if (r == 0) return c.fail_length(i, Schema<R>::array_text);
      if (!read_field(c, out, i, indices)) return false;
    }
    if (!c.end_array_record()) return false;
  } else {
    uint64_t seen = 0;
    for (bool first = true;; first = false) {
      const int r = c.next_key(first);
      if (r < 0) return false;
      if (r == 0) break;
      const size_t i = field_index<R>(c.key(), indices);
      if (i == K) {
        if (!c.skip_value()) return false;
        continue;
      }
      if (seen >> i & 1) return c.fail_duplicate(c.key());
      seen |= uint64_t{1} << i;
      if (!read_field(c, out, i, indices)) return false;
    }
    if (!check_missing<R>(c, seen, indices)) return false;
  }
  c.leave();
  return true;
}

}  // namespace detail

// Reads the whole text as one record of type R.
template <class R>
Result<R> read(std::string_view text) {
  Cursor c(text);
  R record{};
  if (!detail::read_record(c, record) || !c.finish()) return c.error();
  return record;
}

}  // namespace tarno::json
