/*
 * Checks that utf8::lossy turns any byte string into valid UTF-8 by putting one replacement
 * character in place of each maximal ill-formed part, and that utf8::valid accepts exactly the
 * inputs that lossy leaves unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace tarno {
namespace {

// Every expected output is built from this, so each case reads as the number of replacements it
// expects.
const std::string R(utf8::kReplacement);

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartByOneReplacementCharacter) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // A truncated sequence counts as one part because its bytes still form a valid prefix, while
  // overlong, surrogate and out-of-range forms are never a valid prefix, so each of their bytes is
  // its own part.
  const std::vector<Case> cases = {
      {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"a lone continuation byte", "a\x80" "b", "a" + R + "b"},
      {"two continuation bytes are two parts", "\x80\xBF", R + R},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two-byte form", "\xC0\xAF", R + R},
      {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated three-byte sequence is one part", "\xE2\x82" "a", R + "a"},
      {"truncated four-byte sequence is one part", "\xF0\x9F\x98", R},
      {"truncated at the very end", "ok\xE2", "ok" + R},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::lossy(c.in), c.out);
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.in)));
    // Valid input must come back unchanged and changed input must be invalid, so the same table
    // also checks valid.
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace tarno
