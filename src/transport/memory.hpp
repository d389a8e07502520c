#pragma once
// The memory ngtcp2 allocates for an endpoint's connections. What ngtcp2 frees is kept for
// reuse, in size classes, instead of going back to the C library: after a lost packet
// ngtcp2 holds everything that arrives behind the gap in freshly allocated buffers and
// frees them once the gap is filled, and the C library handed that memory back to the
// system each time (madvise), so the next loss faulted it in again, page by page.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tarno::transport::detail {

class RecyclingMemory {
 public:
  RecyclingMemory();
  ~RecyclingMemory();
  RecyclingMemory(const RecyclingMemory&) = delete;
  RecyclingMemory& operator=(const RecyclingMemory&) = delete;

  // For ngtcp2_conn_client_new / ngtcp2_conn_server_new; valid while this lives.
  const ngtcp2_mem* mem() const { return &mem_; }
  // Bytes kept for reuse now (tests).
  size_t kept() const;

  void* allocate(size_t size);
  void release(void* p);
  void* reallocate(void* p, size_t size);

 private:
  // Classes of 64 B to 64 KiB, each twice the one before; larger requests are passed to
  // the C library as they are.
  static constexpr size_t kMinShift = 6;
  static constexpr size_t kClasses = 11;
  // Kept in all, at most; beyond it freed blocks go back to the C library.
  static constexpr size_t kMaxKept = 16 << 20;

  ngtcp2_mem mem_;
  mutable std::mutex m_;  // ngtcp2_conn_del may run on a thread without the endpoint's lock
  std::array<std::vector<void*>, kClasses> free_;
  size_t kept_ = 0;
};

}  // namespace tarno::transport::detail
