#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tarno {

std::optional<std::vector<uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files.end() || it->key != key || it->stored == nullptr) return std::nullopt;
  std::vector<uint8_t> out(it->size);
  uint8_t empty = 0;
  size_t size = it->size;
  // An empty file still decodes into a valid (if unused) buffer.
  uint8_t* dst = out.empty() ? &empty : out.data();
  if (BrotliDecoderDecompress(it->stored_size, it->stored, &size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->size) {
    return std::nullopt;  // a build defect; the page sees not-found rather than garbage
  }
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& f : files) out.push_back(f.key);
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::csp_hashes(std::string_view) const {
  return {script_digests.begin(), script_digests.end()};
}

}  // namespace tarno
