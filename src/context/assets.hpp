#pragma once
// The page's files, compiled into the program: each one Brotli stream, looked up by its
// exact key (the path from the root of the built page, with a leading "/") and
// decompressed into a new buffer at every request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno {

struct EmbeddedFile {
  std::string_view key;
  const unsigned char* stored;  // the Brotli stream
  size_t stored_size;
  size_t size;  // bytes once decompressed
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedFile> files;               // sorted by key
  std::span<const std::string_view> script_digests;  // "'sha256-<base64>'" of the script bundle

  // The file's bytes, or nothing when the key is not in the table.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  // The content-security digests of a page: the global script digests; the document has
  // no inline script, so no page adds its own.
  std::vector<std::string_view> csp_hashes(std::string_view page) const;
};

// The built page of this program (generated at build time).
EmbeddedAssetTable embedded_assets();

}  // namespace tarno
