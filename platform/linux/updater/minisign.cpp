/*
 * Verifies a minisign signature with libsodium. The public key comes from Base64 of either the key
 * file or its bare key line. The decoded signature file must have the four-line layout, and its
 * key id must match the key. The file is checked with Ed25519, either directly or through its
 * BLAKE2b-512 hash depending on the algorithm bytes. Finally the global signature is checked over
 * the signature plus the trusted comment, and that comment is returned.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarno::updater {

namespace {

// Key and signature blobs both start with 2 algorithm bytes and then the 8-byte key id.
constexpr size_t kKeyIdBytes = 8;
constexpr size_t kAlgBytes = 2;

// A buffer of text/4×3+3 bytes always fits: 56 characters give 45 bytes, of which 42 are used. The
// whole text must be consumed, so trailing whitespace fails.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends ("\n" or "\r\n"); a final empty line dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// `compare` clamps the length, so a string shorter than `prefix` fails.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct PublicKey {
  std::array<uint8_t, kKeyIdBytes> id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// Takes the first non-empty line that is not the untrusted comment. If the outer decode already
// yields 42 bytes, it is the raw key and `key_line` is ignored. The algorithm must be "Ed".
Result<PublicKey> parse_public_key(std::string_view base64) {
  const Error bad{ErrorKind::invalid_data, "the built-in update key is not a minisign public key"};
  auto decoded = from_base64(base64);
  if (!decoded) return bad;
  std::string key_line;
  const std::string text(decoded->begin(), decoded->end());
  for (const std::string& line : lines_of(text))
    if (!line.empty() && !starts_with(line, "untrusted comment:")) {
      key_line = line;
      break;
    }
  // The bare key line decodes straight to the 42 key bytes.
  std::optional<std::vector<uint8_t>> raw =
      decoded->size() == kAlgBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ? decoded : from_base64(key_line);
  if (!raw || raw->size() != kAlgBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
      (*raw)[1] != 'd')
    return bad;
  PublicKey pk;
  std::memcpy(pk.id.data(), raw->data() + kAlgBytes, kKeyIdBytes);
  std::memcpy(pk.key.data(), raw->data() + kAlgBytes + kKeyIdBytes, pk.key.size());
  return pk;
}

}  // namespace

Result<std::string> verify_minisign(std::span<const uint8_t> data, std::string_view public_key_base64,
                       std::string_view signature_base64) {
  // Returns negative only on failure; repeated calls are allowed.
  if (sodium_init() < 0) return Error{ErrorKind::other, "the signature library failed to start"};
  auto pk = parse_public_key(public_key_base64);
  if (!pk.ok()) return pk.error();

  const Error malformed{ErrorKind::invalid_data, "the update's signature is malformed"};
  auto sig_file = from_base64(signature_base64);
  if (!sig_file) return malformed;
  const auto lines = lines_of(std::string(sig_file->begin(), sig_file->end()));
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Expects the untrusted comment, signature, trusted comment and global signature in that order.
  // Extra lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], kTrusted))
    return malformed;
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 2 + 8 + 64 = 74 signature bytes, and 64 for the global signature.
  if (!sig || sig->size() != kAlgBytes + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return malformed;

  const uint8_t* sig_bytes = sig->data() + kAlgBytes + kKeyIdBytes;
  // The key id is compared before any signature math.
  if (std::memcmp(sig->data() + kAlgBytes, pk->id.data(), kKeyIdBytes) != 0)
    return Error{ErrorKind::invalid_data, "the update was signed with a different key"};

  bool signed_ok = false;
  // "ED" verifies the 64-byte BLAKE2b hash of the whole file; "Ed" verifies the raw bytes.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};  // BLAKE2b-512
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    signed_ok = crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), pk->key.data()) == 0;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    signed_ok = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), pk->key.data()) == 0;
  } else {
    return Error{ErrorKind::invalid_data, "the update's signature uses an unknown algorithm"};
  }
  if (!signed_ok) return Error{ErrorKind::invalid_data, "the update's signature does not match the downloaded file"};

  // The global signature binds the trusted comment to this signature.
  const std::string_view comment = std::string_view(lines[2]).substr(kTrusted.size());
  // The global message is the 64 signature bytes followed by the comment text after its prefix.
  std::vector<uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk->key.data()) != 0)
    return Error{ErrorKind::invalid_data, "the update's trusted comment does not match its signature"};
  // Reached only when both signatures hold.
  return std::string(comment);
}

}  // namespace tarno::updater
