/*
 * Tests json::quoted, which puts quotes around a string and escapes it. A table of cases fixes the
 * exact output for escapes and for bytes that are not UTF-8, which become utf8::kReplacement. A
 * randomized test checks that any bytes give valid UTF-8 that nlohmann parses back to utf8::lossy
 * of the input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "json/write.hpp"

namespace tarno {
namespace {

// Expected outputs are built by concatenating with R, so the replacement sequence is spelled only
// once.
const std::string R(utf8::kReplacement);

TEST(JsonWrite, StringsAreEscapedMinimallyAndAlwaysValidUtf8) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"control characters", std::string("\b\t\n\f\r\x01\x1f\0", 8), R"("\b\t\n\f\r\u0001\u001f\u0000")"},
      {"non-ASCII and U+007F as they stand", "\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a byte that is not UTF-8", "Bad\xFFname", "\"Bad" + R + "name\""},
      {"a truncated sequence before a quote", "x\xE2\x82\"", "\"x" + R + "\\\"\""},
      {"a surrogate", "\xED\xA0\x80", "\"" + R + R + R + "\""},
      {"truncated at the end", "\xF0\x9F\x98", "\"" + R + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::quoted(c.in), c.out);
  }
}

TEST(JsonWrite, AnyBytesGiveJsonThatParsesToTheirLossyText) {
  // The fixed seed makes any failing input reproducible, and the assertion messages print it.
  std::mt19937 rng(7);
  // Bytes drawn mostly from the troublesome ranges: continuation bytes, lead bytes,
  // the escaped ASCII characters.
  const std::string pool = std::string("\x80\xBF\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF\"\\\x01 a", 16);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, so the empty string is covered too.
    std::string s(rng() % 12, '\0');
    for (char& ch : s) ch = pool[rng() % pool.size()];
    const std::string out = json::quoted(s);
    ASSERT_TRUE(utf8::valid(out)) << testing::PrintToString(s);
    // Comparing with utf8::lossy ties quoted's replacement rule to the one that lossy applies.
    ASSERT_EQ(nlohmann::json::parse(out).get<std::string>(), utf8::lossy(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tarno
