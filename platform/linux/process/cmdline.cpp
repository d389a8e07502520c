#include "process/cmdline.hpp"

#include <fstream>
#include <iterator>

namespace tarno::process {

std::vector<std::string> split_command_line(const std::string& block) {
  // Each argument ends with a NUL; a last one without it (a block cut short) still counts.
  std::vector<std::string> args;
  for (size_t start = 0; start < block.size();) {
    size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    args.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  return split_command_line(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace tarno::process
