// Build-time tool: turns every file of the built page into one Brotli stream and writes
// three files that the build compiles in: OUT.bin (the streams, back to back), OUT.S
// (which pulls OUT.bin into .rodata) and OUT.cpp (the sorted file table, the script
// digests and the function FN that returns the table).
//
//   tarno_embed_assets DIST_DIR OUT FN

#include <brotli/encode.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string bytes;
  std::string stored;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_precompressed(const std::string& key) {
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff", ".woff2", ".ico"}) {
    const std::string e = ext;
    if (key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// Images and fonts are compressed already: a low quality keeps the build quick and Brotli
// falls back to uncompressed meta-blocks for them anyway.
std::string brotli(const std::string& in, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

// Octal escapes never run into the next character, unlike hex ones.
std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("/._-+ ()[]{}@#$%^&*=!~,;:<>|'").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tarno_embed_assets DIST_DIR OUT FN\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const std::string out = argv[2];
  const std::string fn = argv[3];
  if (!fs::is_directory(dist)) {
    std::cerr << dist << " is not a folder\n";
    return 1;
  }

  std::vector<Entry> entries;
  for (const auto& it : fs::recursive_directory_iterator(dist)) {
    if (!it.is_regular_file()) continue;
    Entry e;
    e.key = "/" + fs::relative(it.path(), dist).generic_string();
    e.bytes = read_all(it.path());
    e.stored = brotli(e.bytes, is_precompressed(e.key) ? 2 : BROTLI_MAX_QUALITY);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // The script bundle: the module scripts under /assets.
  std::vector<std::string> digests;
  for (const auto& e : entries) {
    if (e.key.rfind("/assets/", 0) == 0 && e.key.size() > 3 && e.key.compare(e.key.size() - 3, 3, ".js") == 0) {
      digests.push_back(sha256_source(e.bytes));
    }
  }

  const std::string sym = "tarno_embedded_" + fn;
  {
    std::ofstream bin(out + ".bin", std::ios::binary);
    for (const auto& e : entries) bin.write(e.stored.data(), static_cast<std::streamsize>(e.stored.size()));
    bin.write("", 1);  // never an empty section
  }
  {
    std::ofstream s(out + ".S");
    s << "  .section .rodata\n  .balign 16\n  .global " << sym << "\n  .type " << sym << ", @object\n"
      << sym << ":\n  .incbin \"" << fs::absolute(out + ".bin").string() << "\"\n"
      << "  .size " << sym << ", .-" << sym << "\n"
      << "  .section .note.GNU-stack,\"\",@progbits\n";
  }
  {
    std::ofstream c(out + ".cpp");
    c << "// Generated from " << dist.string() << "; do not edit.\n"
      << "#include \"context/assets.hpp\"\n\n"
      << "extern \"C\" const unsigned char " << sym << "[];\n\n"
      << "namespace tarno {\nnamespace {\n\n"
      << "using namespace std::string_view_literals;\n\n"
      << "const EmbeddedFile kFiles[] = {\n";
    size_t offset = 0;
    for (const auto& e : entries) {
      c << "  {" << c_string(e.key) << "sv, " << sym << " + " << offset << ", " << e.stored.size() << ", "
        << e.bytes.size() << "},\n";
      offset += e.stored.size();
    }
    if (entries.empty()) c << "  {\"\"sv, nullptr, 0, 0},\n";
    c << "};\n\nconst std::string_view kScriptDigests[] = {\n";
    for (const auto& d : digests) c << "  " << c_string(d) << "sv,\n";
    if (digests.empty()) c << "  \"\"sv,\n";
    c << "};\n\n}  // namespace\n\n"
      << "EmbeddedAssetTable " << fn << "() {\n"
      << "  return EmbeddedAssetTable{std::span(kFiles, " << entries.size() << "), std::span(kScriptDigests, "
      << digests.size() << ")};\n}\n\n}  // namespace tarno\n";
  }
  return 0;
}
