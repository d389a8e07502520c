/*
 * Parses semantic-version text into a Version and orders two versions by precedence. parse_version
 * works inward from the ends: it drops a leading "v", checks and discards the build part, collects
 * pre-release identifiers, and then requires exactly three numeric core parts. Any failure gives
 * the same invalid_data error, which quotes the whole input.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace tarno::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // Past 64 bits, from_chars reports an error, so "18446744073709551616" is rejected rather than
  // wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Always yields at least one part and keeps empty ones: "1..2" gives "1", "", "2", and an empty
// text gives one empty part, which every caller then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // With leading zeros excluded, a longer digit string is the larger number: "9" against "10"
    // gives -1 without any conversion, whatever the length.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const Error bad{ErrorKind::invalid_data, "not a semantic version: \"" + std::string(text) + "\""};
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // The build part is cut off first, so a '-' inside it is not read as a pre-release, as in
  // "1.0.0+build-7".
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(s.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad;
    s = s.substr(0, plus);
  }
  Version v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(s.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Identifiers are compared pairwise from the left; when all shared ones match, the shorter list
  // ranks lower, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace tarno::updater
