#pragma once
// Whether a file is a program that this computer can start: an ELF executable of this
// machine's class, byte order and instruction set, either dynamically linked (it names
// its loader) or static. Read from the bytes alone; nothing is run.

#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace tarno::updater {

// Ok, or an error whose text says what the file is instead ("it is not an ELF file",
// "it is built for AArch64", "it is a shared library, not a program", ...).
Status check_executable(std::span<const uint8_t> file);

}  // namespace tarno::updater
