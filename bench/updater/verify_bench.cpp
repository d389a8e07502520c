// Prints how long the minisign check of a package takes, for the default prehashed
// signature ("ED") and the legacy one ("Ed"), at a few package sizes. The signature
// files are built here with libsodium, in minisign's layout.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/minisign.hpp"

namespace {

// Base64-encodes n bytes with libsodium's original, padded alphabet. sodium_base64_ENCODED_LEN
// counts the terminating NUL, and pop_back removes it so the string holds only the encoded text.
std::string b64(const uint8_t* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

int main() {
  // sodium_init has to succeed before the keypair and randombytes calls. A negative return ends
  // the program with status 1.
  if (sodium_init() < 0) return 1;
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const uint8_t key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> key_bytes = {'E', 'd'};
  key_bytes.insert(key_bytes.end(), key_id, key_id + 8);
  key_bytes.insert(key_bytes.end(), pk, pk + sizeof pk);
  // verify_minisign receives the whole two-line key file encoded once more in base64. The file is
  // the comment line, then the base64 of "Ed", the key id and the raw key.
  const std::string public_key =
      b64("untrusted comment: minisign public key 0807060504030201\n" + b64(key_bytes.data(), key_bytes.size()) + "\n");

  for (size_t mib : {8, 32, 128}) {
    // mib << 20 turns MiB into bytes, e.g. 8 << 20 = 8388608.
    std::vector<uint8_t> data(mib << 20);
    randombytes_buf(data.data(), data.size());
    for (bool prehashed : {true, false}) {
      uint8_t sig[crypto_sign_BYTES];
      // In the prehashed case only the 64-byte BLAKE2b digest of the data is signed. The legacy
      // case signs the data itself.
      if (prehashed) {
        uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
      } else {
        crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
      }
      const std::string comment = "bench";
      // The global signature covers the data signature followed by the trusted comment text, so
      // the comment is bound to the same key.
      std::vector<uint8_t> global_in(sig, sig + sizeof sig);
      global_in.insert(global_in.end(), comment.begin(), comment.end());
      uint8_t global[crypto_sign_BYTES];
      crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk);
      // The second byte of the tag picks the variant ("ED" or "Ed"), followed by the key id and
      // the signature.
      std::vector<uint8_t> sig_bytes = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
      sig_bytes.insert(sig_bytes.end(), key_id, key_id + 8);
      sig_bytes.insert(sig_bytes.end(), sig, sig + sizeof sig);
      const std::string signature = b64("untrusted comment: bench\n" + b64(sig_bytes.data(), sig_bytes.size()) +
                                        "\ntrusted comment: " + comment + "\n" + b64(global, sizeof global) + "\n");

      const int rounds = 5;
      // 1e9 ms is above any round here, so the first round always replaces it. Only the fastest of
      // the rounds is printed.
      double best = 1e9;
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto s = tarno::updater::verify_minisign(data, public_key, signature);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // A failed check stops the benchmark with exit status 1 instead of printing a timing.
        if (!s.ok()) {
          std::printf("verification failed: %s\n", s.error().text.c_str());
          return 1;
        }
        best = ms < best ? ms : best;
      }
      // Throughput is MiB over seconds, e.g. 32 MiB in 40.0 ms prints 800 MiB/s.
      std::printf("verify %-9s %4zu MiB: %8.1f ms (%6.0f MiB/s), best of %d\n", prehashed ? "prehashed" : "legacy",
                  mib, best, mib / (best / 1000.0), rounds);
    }
  }
  return 0;
}
