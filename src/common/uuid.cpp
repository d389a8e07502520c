/*
 * Fills 16 bytes from getrandom, marks them as version 4, variant 1, and prints them as 36
 * lowercase hex characters with hyphens.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

namespace tarno {

std::string new_uuid_v4() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0F];
  }
  return s;
}

}  // namespace tarno
