/*
 * Keeps memory for reuse instead of returning it to the system each time. BlockArena maps 2
 * MiB-aligned anonymous regions and cuts each into 64 KiB blocks on one shared free list, counting
 * per region how many blocks are out. A region is unmapped once all its blocks are back, either
 * after release() or when the free list grows too long. RecyclingMemory fills an ngtcp2_mem table
 * whose callbacks lead to allocate, release and reallocate. Each block starts with a Header giving
 * its size class and usable size; freed class blocks wait on per-class lists while keep(true)
 * holds, up to a byte cap.
 */
#include "transport/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarno::transport::detail {

BlockArena::~BlockArena() {
  // Every region still mapped is a key of in_use_, so this unmaps free blocks and blocks still
  // handed out alike.
  for (const auto& [region, n] : in_use_) ::munmap(reinterpret_cast<void*>(region), kRegion);
}

uint8_t* BlockArena::take() {
  std::lock_guard lock(m_);
  // Any take() turns keeping back on after release().
  keep_ = true;
  if (free_.empty()) {
    // Twice the size, so that an aligned region fits; the rest goes back at once.
    void* raw = ::mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to the next 2 MiB boundary. If mmap returns an address 1 MiB past a boundary,
    // region lies 1 MiB further on: 1 MiB is unmapped before it and 1 MiB after it.
    const uintptr_t region = (start + kRegion - 1) & ~(kRegion - 1);
    if (region > start) ::munmap(raw, region - start);
    if (const uintptr_t end = start + 2 * kRegion; end > region + kRegion)
      ::munmap(reinterpret_cast<void*>(region + kRegion), end - (region + kRegion));
    ::madvise(reinterpret_cast<void*>(region), kRegion, MADV_HUGEPAGE);
    // The region's count starts at zero before its 32 blocks go on the free list.
    in_use_[region] = 0;
    // Handed out from the region's start, so that a small transfer touches little of it.
    for (size_t off = kRegion; off > 0; off -= kBlock) free_.push_back(reinterpret_cast<uint8_t*>(region + off - kBlock));
  }
  uint8_t* b = free_.back();
  free_.pop_back();
  // The owning region is found by masking the address down to a 2 MiB boundary, which only works
  // because each region is aligned.
  ++in_use_[reinterpret_cast<uintptr_t>(b) & ~(kRegion - 1)];
  return b;
}

void BlockArena::give(uint8_t* block) {
  std::lock_guard lock(m_);
  const uintptr_t region = reinterpret_cast<uintptr_t>(block) & ~(kRegion - 1);
  const auto it = in_use_.find(region);
  if (it == in_use_.end()) return;  // not ours: cannot happen
  --it->second;
  free_.push_back(block);
  // A region is unmapped only if every one of its blocks is back. A long free list therefore sheds
  // whole idle regions, never single blocks.
  if (!keep_ || free_.size() > kMaxFree) unmap_if_idle(region);
}

void BlockArena::release() {
  std::lock_guard lock(m_);
  keep_ = false;
  // Idle regions are gathered first because unmap_if_idle erases from in_use_, which would break
  // the loop over it.
  std::vector<uintptr_t> idle;
  for (const auto& [region, n] : in_use_)
    if (n == 0) idle.push_back(region);
  for (const uintptr_t region : idle) unmap_if_idle(region);
}

size_t BlockArena::regions() const {
  std::lock_guard lock(m_);
  return in_use_.size();
}

// Called with m_ held. It also drops the region's blocks from free_, so none of them is handed out
// after the unmap.
bool BlockArena::unmap_if_idle(uintptr_t region) {
  const auto it = in_use_.find(region);
  if (it == in_use_.end() || it->second != 0) return false;
  in_use_.erase(it);
  std::erase_if(free_, [&](uint8_t* b) { return (reinterpret_cast<uintptr_t>(b) & ~(kRegion - 1)) == region; });
  ::munmap(reinterpret_cast<void*>(region), kRegion);
  return true;
}

namespace {

// Every block starts with its class (or kBig), padded so that what ngtcp2 gets keeps the
// C library's alignment.
struct alignas(alignof(std::max_align_t)) Header {
  // An index into free_, or kBig for a block sized exactly to its request and never kept.
  size_t cls;
  size_t size;  // usable bytes
};
constexpr size_t kBig = ~size_t{0};

// The caller's pointer sits just past its Header, so stepping back one Header finds it.
Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

}  // namespace

RecyclingMemory::RecyclingMemory() {
  mem_.user_data = this;
  // Captureless lambdas become the plain function pointers that ngtcp2_mem holds. `this` comes
  // back as user_data, so the object must stay where it is while the table is in use.
  mem_.malloc = [](size_t size, void* self) { return static_cast<RecyclingMemory*>(self)->allocate(size); };
  mem_.free = [](void* p, void* self) { static_cast<RecyclingMemory*>(self)->release(p); };
  mem_.calloc = [](size_t n, size_t size, void* self) -> void* {
    // Refuses products that would wrap: with size 16, any n above SIZE_MAX / 16 returns null
    // instead of a short block.
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = static_cast<RecyclingMemory*>(self)->allocate(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  };
  mem_.realloc = [](void* p, size_t size, void* self) {
    return static_cast<RecyclingMemory*>(self)->reallocate(p, size);
  };
}

RecyclingMemory::~RecyclingMemory() {
  // Only kept blocks are freed here; blocks still handed out belong to their holders.
  for (auto& list : free_)
    for (void* p : list) std::free(header_of(p));
}

void RecyclingMemory::keep(bool on) {
  std::lock_guard lock(m_);
  keep_ = on;
  if (on) return;
  for (auto& list : free_) {
    for (void* p : list) std::free(header_of(p));
    list.clear();
  }
  kept_ = 0;
}

size_t RecyclingMemory::kept() const {
  std::lock_guard lock(m_);
  return kept_;
}

void* RecyclingMemory::allocate(size_t size) {
  size_t cls = 0;
  while (cls < kClasses && (size_t{1} << (kMinShift + cls)) < size) ++cls;
  if (cls < kClasses) {
    std::lock_guard lock(m_);
    if (!free_[cls].empty()) {
      void* p = free_[cls].back();
      free_[cls].pop_back();
      kept_ -= header_of(p)->size;
      return p;
    }
    // While nothing is kept, sizes are not rounded up to their class: what a connection
    // holds for its whole life then costs no more than before.
    if (!keep_) cls = kClasses;
  }
  // A class block gets its full class size; any other gets exactly the bytes asked for.
  const size_t usable = cls < kClasses ? size_t{1} << (kMinShift + cls) : size;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + usable));
  if (!h) return nullptr;
  // Blocks made while keeping was off are marked kBig, so release() always returns them to the C
  // library.
  h->cls = cls < kClasses ? cls : kBig;
  h->size = usable;
  return h + 1;
}

void RecyclingMemory::release(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  if (h->cls != kBig) {
    std::lock_guard lock(m_);
    // Keeps the block only while keeping is on and the total stays within kMaxKept; otherwise it
    // falls through to free.
    if (keep_ && kept_ + h->size <= kMaxKept) {
      free_[h->cls].push_back(p);
      kept_ += h->size;
      return;
    }
  }
  std::free(h);
}

void* RecyclingMemory::reallocate(void* p, size_t size) {
  if (!p) return allocate(size);
  const size_t have = header_of(p)->size;
  // A class block that is large enough is returned unchanged. A kBig block always moves, even to
  // shrink, because its size is exact.
  if (size <= have && header_of(p)->cls != kBig) return p;
  void* q = allocate(size);
  if (!q) return nullptr;
  // If allocate fails, p is left untouched and still owned by the caller.
  std::memcpy(q, p, std::min(have, size));
  release(p);
  return q;
}

}  // namespace tarno::transport::detail
