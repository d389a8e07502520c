#pragma once
// Memory that an endpoint keeps for reuse rather than handing it back to the system and
// faulting it in again: a page fault costs 6-12 us on the machines this runs on, about
// as much as sending 10 KB.
//
// - RecyclingMemory is what ngtcp2 allocates for the connections. After a lost packet
//   ngtcp2 holds everything that arrives behind the gap in fresh allocations and frees
//   them once the gap is filled; the C library gave that memory back each time
//   (madvise), so the next loss faulted it in again, page by page.
// - BlockArena holds the 64 KiB blocks of stream data (send queues and receive queues),
//   carved from 2 MiB regions that the kernel may back with huge pages: the first MiBs
//   of a transfer cost one fault per region instead of one per 4 KiB.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarno::transport::detail {

constexpr size_t kBlock = 64 * 1024;

class BlockArena {
 public:
  BlockArena() = default;
  ~BlockArena();
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  // A block of kBlock bytes.
  uint8_t* take();
  void give(uint8_t* block);
  // From now on regions whose blocks are all back are returned to the system, until
  // take() is called again.
  void release();
  // Regions mapped now (tests).
  size_t regions() const;

 private:
  static constexpr size_t kRegion = 2 << 20;
  // Free blocks kept while the arena is in use; a region that becomes wholly free beyond
  // this many is unmapped.
  static constexpr size_t kMaxFree = 320;  // a stream window and a half

  bool unmap_if_idle(uintptr_t region);

  mutable std::mutex m_;  // blocks are freed wherever their stream's last handle goes
  std::vector<uint8_t*> free_;
  std::unordered_map<uintptr_t, unsigned> in_use_;  // region -> blocks taken
  bool keep_ = true;
};

// kBlock bytes from an arena, filled from the front; moves, never copies. (A std::vector
// with an allocator of its own copied its bytes one by one, not with memcpy.)
class Block {
 public:
  Block() = default;
  explicit Block(std::shared_ptr<BlockArena> arena) : arena_(std::move(arena)), data_(arena_->take()) {}
  Block(Block&& o) noexcept
      : arena_(std::move(o.arena_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      reset();
      arena_ = std::move(o.arena_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~Block() { reset(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Appends `n` bytes, which must fit in what is left of the block.
  void append(const uint8_t* bytes, size_t n) {
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

 private:
  void reset() {
    if (data_) arena_->give(data_);
    data_ = nullptr;
    size_ = 0;
  }
  std::shared_ptr<BlockArena> arena_;  // keeps the arena for as long as the block lives
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class RecyclingMemory {
 public:
  RecyclingMemory();
  ~RecyclingMemory();
  RecyclingMemory(const RecyclingMemory&) = delete;
  RecyclingMemory& operator=(const RecyclingMemory&) = delete;

  // For ngtcp2_conn_client_new / ngtcp2_conn_server_new; valid while this lives.
  const ngtcp2_mem* mem() const { return &mem_; }
  // Whether freed blocks are kept; turning it off frees what is kept. Off at first: a
  // connection that only shook hands keeps nothing of its handshake's memory.
  void keep(bool on);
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
  bool keep_ = false;
};

}  // namespace tarno::transport::detail
