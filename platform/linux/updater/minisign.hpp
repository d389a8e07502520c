#pragma once
// Checking a minisign signature with libsodium: the key id, the Ed25519 signature over
// the file ("Ed") or over its BLAKE2b-512 ("ED", minisign's default), and the global
// signature over the signature and the trusted comment.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarno::updater {

// `public_key_base64`: Base64 of the two-line public-key file (the bare key line is
// accepted too). `signature_base64`: Base64 of the .minisig file text. Answers the
// trusted comment, which the signer vouches for as much as for the file.
Result<std::string> verify_minisign(std::span<const uint8_t> data, std::string_view public_key_base64,
                       std::string_view signature_base64);

}  // namespace tarno::updater
