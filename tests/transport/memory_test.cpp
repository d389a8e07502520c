// The memory an endpoint keeps: ngtcp2's freed blocks come back for the next request of
// their size class, contents survive a reallocation, and what is kept has a ceiling;
// stream blocks come from shared regions that go back to the system once released.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/memory.hpp"

namespace tarno::transport::detail {
namespace {

TEST(RecyclingMemory, FreedBlocksAreReusedWithinTheirClass) {
  RecyclingMemory m;
  const ngtcp2_mem* mem = m.mem();
  // Nothing is kept until asked for.
  mem->free(mem->malloc(100, mem->user_data), mem->user_data);
  EXPECT_EQ(m.kept(), 0u);
  m.keep(true);
  void* a = mem->malloc(8000, mem->user_data);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5a, 8000);
  mem->free(a, mem->user_data);
  EXPECT_EQ(m.kept(), 8192u);
  // Another request of the same class (8 KiB) gets the same block back.
  void* b = mem->malloc(5000, mem->user_data);
  EXPECT_EQ(b, a);
  EXPECT_EQ(m.kept(), 0u);
  // calloc zeroes a reused block too.
  mem->free(b, mem->user_data);
  auto* c = static_cast<unsigned char*>(mem->calloc(1000, 8, mem->user_data));
  ASSERT_EQ(static_cast<void*>(c), a);
  for (size_t i = 0; i < 8000; ++i) ASSERT_EQ(c[i], 0) << i;
  mem->free(c, mem->user_data);
  m.keep(false);
  EXPECT_EQ(m.kept(), 0u);
}

TEST(RecyclingMemory, ReallocationKeepsTheBytes) {
  RecyclingMemory m;
  m.keep(true);
  const ngtcp2_mem* mem = m.mem();
  auto* p = static_cast<unsigned char*>(mem->malloc(100, mem->user_data));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
  // Within its class (128 B) the block stays where it is; beyond, the bytes move along.
  EXPECT_EQ(mem->realloc(p, 120, mem->user_data), p);
  p = static_cast<unsigned char*>(mem->realloc(p, 300000, mem->user_data));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);
  mem->free(p, mem->user_data);
  // The 128 B block it left is kept; one beyond the largest class is not.
  EXPECT_EQ(m.kept(), 128u);
  mem->free(nullptr, mem->user_data);
}

TEST(RecyclingMemory, WhatIsKeptHasACeiling) {
  RecyclingMemory m;
  m.keep(true);
  const ngtcp2_mem* mem = m.mem();
  std::vector<void*> blocks;
  for (int i = 0; i < 400; ++i) blocks.push_back(mem->malloc(65536, mem->user_data));
  for (void* b : blocks) mem->free(b, mem->user_data);
  EXPECT_EQ(m.kept(), 16u << 20);
}

TEST(BlockArena, BlocksShareRegionsUntilReleased) {
  auto arena = std::make_shared<BlockArena>();
  std::vector<Block> blocks;
  for (int i = 0; i < 40; ++i) {
    Block b(arena);
    const std::vector<uint8_t> bytes(kBlock, static_cast<uint8_t>(i));
    b.append(bytes.data(), bytes.size());
    blocks.push_back(std::move(b));
  }
  EXPECT_EQ(arena->regions(), 2u);  // 32 blocks of 64 KiB to a 2 MiB region
  for (int i = 0; i < 40; ++i) ASSERT_EQ(blocks[i].data()[kBlock - 1], i);
  blocks.resize(20);
  EXPECT_EQ(arena->regions(), 2u);  // freed blocks are kept while the arena is in use
  arena->release();
  EXPECT_EQ(arena->regions(), 1u);  // the second region was idle
  blocks.clear();
  EXPECT_EQ(arena->regions(), 0u);
}

}  // namespace
}  // namespace tarno::transport::detail
