/*
 * Turns a finished BLAKE3 digest into text: each byte becomes two lowercase hex digits, high half
 * first, so 0xA5 gives "a5".
 */
#include "protocol_io/protocol_io.hpp"

namespace tarno {

std::string hash_to_hex(blake3_hasher& hasher) {
  static const char* hex = "0123456789abcdef";
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  std::string out(2 * BLAKE3_OUT_LEN, '0');
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace tarno
