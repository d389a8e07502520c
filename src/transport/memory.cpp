#include "transport/memory.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tarno::transport::detail {

namespace {

// Every block starts with its class (or kBig), padded so that what ngtcp2 gets keeps the
// C library's alignment.
struct alignas(alignof(std::max_align_t)) Header {
  size_t cls;
  size_t size;  // usable bytes
};
constexpr size_t kBig = ~size_t{0};

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

}  // namespace

RecyclingMemory::RecyclingMemory() {
  mem_.user_data = this;
  mem_.malloc = [](size_t size, void* self) { return static_cast<RecyclingMemory*>(self)->allocate(size); };
  mem_.free = [](void* p, void* self) { static_cast<RecyclingMemory*>(self)->release(p); };
  mem_.calloc = [](size_t n, size_t size, void* self) -> void* {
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
  for (auto& list : free_)
    for (void* p : list) std::free(header_of(p));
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
  }
  const size_t usable = cls < kClasses ? size_t{1} << (kMinShift + cls) : size;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + usable));
  if (!h) return nullptr;
  h->cls = cls < kClasses ? cls : kBig;
  h->size = usable;
  return h + 1;
}

void RecyclingMemory::release(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  if (h->cls != kBig) {
    std::lock_guard lock(m_);
    if (kept_ + h->size <= kMaxKept) {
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
  if (size <= have && header_of(p)->cls != kBig) return p;
  void* q = allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(have, size));
  release(p);
  return q;
}

}  // namespace tarno::transport::detail
