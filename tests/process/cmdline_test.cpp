#include "process/cmdline.hpp"

#include <gtest/gtest.h>

namespace {

using tarno::process::command_line;
using tarno::process::split_command_line;
using Args = std::vector<std::string>;

TEST(CommandLine, SplitsTheArgumentBlock) {
  using namespace std::string_literals;
  const std::pair<std::string, Args> cases[] = {
      {""s, {}},
      {"tarno\0"s, {"tarno"}},
      {"/usr/bin/tarno\0--from-test\0"s, {"/usr/bin/tarno", "--from-test"}},
      {"a\0\0b\0"s, {"a", "", "b"}},  // an empty argument stays
      {"a\0b"s, {"a", "b"}},          // a block cut short keeps its last argument
      {"caf\xC3\xA9\0\xFF\0"s, {"caf\xC3\xA9", "\xFF"}},  // bytes as they are
  };
  for (const auto& [block, args] : cases) EXPECT_EQ(split_command_line(block), args);
}

TEST(CommandLine, ReadsThisProcess) {
  const Args args = command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("process_test")) << args[0];
}

}  // namespace
