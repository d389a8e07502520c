#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/state.hpp"

// "config.json" is read by the record reader's rules, and a file that breaks one is
// ignored as a whole.
namespace tarno {
namespace {

using Opt = std::optional<std::string>;

TEST(ConfigRead, AcceptedFiles) {
  struct Case {
    std::string text;
    Opt dir, name;
  };
  const std::vector<Case> cases = {
      {"{\n  \"download_dir\": \"C:\\\\Users\\\\a\",\n  \"display_name\": \"Ada\"\n}", "C:\\Users\\a", "Ada"},
      {R"({"display_name":"  Ada ","download_dir":"/d"})", "/d", "  Ada "},
      {R"({"download_dir":null,"display_name":"Ada"})", std::nullopt, "Ada"},
      {R"({"display_name":"Ada"})", std::nullopt, "Ada"},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"theme":{"dark":[true]},"display_name":"Ada"})", std::nullopt, "Ada"},
      {R"(["/d","Ada"])", "/d", "Ada"},
      {R"([null,null])", std::nullopt, std::nullopt},
      {"{\"display_name\":\"a\\\"b\\\\c\"}\n", std::nullopt, "a\"b\\c"},
  };
  for (const auto& c : cases) {
    auto config = deserialize_config(c.text);
    ASSERT_TRUE(config.has_value()) << c.text;
    EXPECT_EQ(config->download_dir, c.dir) << c.text;
    EXPECT_EQ(config->display_name, c.name) << c.text;
  }
}

TEST(ConfigRead, InvalidFilesAreIgnoredWhole) {
  const std::vector<std::string> texts = {
      R"({"download_dir":"/d","display_name":"Ada",})",             // trailing comma
      "\xEF\xBB\xBF{\"display_name\":\"Ada\"}",                     // byte-order mark
      R"({"display_name":"Ada","display_name":"Ada"})",             // duplicate key
      R"({"display_name":"Ada"} x)",                                // text after the object
      R"(["/d"])",                                                  // array of one
      R"(["/d","Ada",null])",                                       // array of three
      R"({"display_name":5})",                                      // wrong type
      R"({"download_dir":["/d"],"display_name":"Ada"})",
      "null", "\"Ada\"", "1", "true", "",
  };
  for (const auto& t : texts) EXPECT_FALSE(deserialize_config(t).has_value()) << t;
}

}  // namespace
}  // namespace tarno
