#pragma once
#include <string>

namespace tarno {

// A random version-4 UUID in lowercase hyphenated form (36 characters), from the
// kernel's secure random source.
std::string new_uuid_v4();

}  // namespace tarno
