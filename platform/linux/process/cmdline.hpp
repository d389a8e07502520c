#pragma once
// The arguments this process was started with, as the kernel keeps them.

#include <string>
#include <vector>

namespace tarno::process {

// The arguments of this process, argv[0] first, read from /proc/self/cmdline. Empty when
// that cannot be read.
std::vector<std::string> command_line();

// The same for any NUL-separated argument block (the file's format).
std::vector<std::string> split_command_line(const std::string& block);

}  // namespace tarno::process
