#include "foundation/os/yx_malloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

yx_page_info info(const void *block) {
  yx_page_info pi{};
  EXPECT_EQ(yx_malloc_page_info(block, &pi), 0);
  return pi;
}

std::vector<const void *> class_pages(size_t size) {
  const void *pages[16];
  const int n = yx_malloc_class_pages(size, pages, 16);
  return std::vector<const void *>(pages, pages + std::min(n, 16));
}

// The number of blocks of `block_size` bytes a page at `page` holds: 256-byte
// chunks from the first boundary at least 32 bytes (the header) into the
// 4092-byte page, each starting with an 8-byte page address.
int expected_capacity(uintptr_t page, int block_size) {
  const uintptr_t end = page + 4092;
  int n = 0;
  for (uintptr_t c = (page + 32 + 255) & ~uintptr_t(255); c + 8 < end; c += 256) {
    const uintptr_t limit = std::min(c + 256, end);
    n += int((limit - c - 8) / block_size);
  }
  return n;
}

// Takes every block of a fresh page of the class serving `size`.
std::vector<void *> fill_page(size_t size) {
  std::vector<void *> blocks{yx_malloc(size)};
  const yx_page_info pi = info(blocks[0]);
  while (int(blocks.size()) < pi.capacity)
    blocks.push_back(yx_malloc(size));
  return blocks;
}

TEST(YxMalloc, SizeClassesOfFourByteWords) {
  struct {
    size_t size;
    int block;
  } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {24, 24}, {25, 28}, {96, 96}, {97, 100}, {100, 100}};
  for (auto c : cases) {
    void *p = yx_malloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(info(p).block_size, c.block) << c.size << " bytes";
    memset(p, 0xAB, c.block);
    yx_free(p);
  }
  // 1, 4 and 3 bytes share one page of the 4-byte class.
  void *a = yx_malloc(1), *b = yx_malloc(4), *c = yx_malloc(3);
  EXPECT_EQ(info(a).page, info(b).page);
  EXPECT_EQ(info(a).page, info(c).page);
  EXPECT_EQ(info(a).free_blocks, info(a).capacity - 3);
  yx_free(a);
  yx_free(b);
  yx_free(c);
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
}

TEST(YxMalloc, PageLayoutForEveryClass) {
  for (int cls = 1; cls <= 25; cls++) {
    SCOPED_TRACE(cls);
    const int bsize = 4 * cls;
    std::vector<void *> blocks = fill_page(size_t(bsize));
    const yx_page_info pi = info(blocks[0]);
    const uintptr_t page = addr(pi.page);
    EXPECT_EQ(pi.capacity, expected_capacity(page, bsize));
    EXPECT_EQ(pi.free_blocks, 0);
    if (cls == 1) {
      EXPECT_GE(pi.capacity, 14 * 62);  // 62 blocks in each full chunk
    } else if (cls == 25) {
      EXPECT_GE(pi.capacity, 14 * 2);  // two 100-byte blocks per chunk
    }
    // Handed out from the highest address down; inside the page, clear of
    // the header and of every chunk's first word, never across a chunk.
    std::set<uintptr_t> seen;
    for (size_t i = 0; i < blocks.size(); i++) {
      const uintptr_t b = addr(blocks[i]);
      if (i > 0) {
        EXPECT_LT(b, addr(blocks[i - 1]));
      }
      EXPECT_GE(b, page + 32);
      EXPECT_LE(b + bsize, page + 4092);
      EXPECT_GE(b % 256, 8u);
      EXPECT_EQ(b / 256, (b + bsize - 1) / 256);
      EXPECT_EQ(b % 4, 0u);
      if (bsize % 8 == 0) {
        EXPECT_EQ(b % 8, 0u);
      }
      EXPECT_EQ(info(blocks[i]).page, pi.page);
      seen.insert(b);
    }
    EXPECT_EQ(seen.size(), blocks.size());
    // Writing every block whole disturbs no other block nor the page words.
    for (size_t i = 0; i < blocks.size(); i++)
      memset(blocks[i], int(i & 0xFF), bsize);
    for (size_t i = 0; i < blocks.size(); i++) {
      const unsigned char *p = static_cast<unsigned char *>(blocks[i]);
      for (int j = 0; j < bsize; j++)
        ASSERT_EQ(p[j], i & 0xFF);
    }
    EXPECT_EQ(info(blocks.back()).page, pi.page);
    for (void *b : blocks)
      yx_free(b);
    EXPECT_EQ(yx_malloc_pages_in_use(), 0);
  }
}

TEST(YxMalloc, FreeListIsLastInFirstOut) {
  void *a = yx_malloc(16), *b = yx_malloc(16), *c = yx_malloc(16);
  yx_free(b);
  yx_free(a);
  EXPECT_EQ(yx_malloc(16), a);
  EXPECT_EQ(yx_malloc(16), b);
  yx_free(a);
  yx_free(b);
  yx_free(c);
}

TEST(YxMalloc, FullPageLeavesTheClassListAndRejoinsAtTheTail) {
  std::vector<void *> first = fill_page(40);
  const void *page1 = info(first[0]).page;
  EXPECT_TRUE(class_pages(40).empty());
  void *extra = yx_malloc(40);  // the class has no page with a free block
  const void *page2 = info(extra).page;
  EXPECT_NE(page2, page1);
  EXPECT_EQ(yx_malloc_pages_in_use(), 2);
  EXPECT_EQ(class_pages(40), std::vector<const void *>{page2});

  yx_free(first[5]);
  EXPECT_EQ(class_pages(40), (std::vector<const void *>{page2, page1}));
  EXPECT_EQ(info(first[0]).free_blocks, 1);
  // The head page serves the next request.
  void *again = yx_malloc(40);
  EXPECT_EQ(info(again).page, page2);

  // Freeing every block of a page returns it at once.
  yx_free(extra);
  yx_free(again);
  EXPECT_EQ(yx_malloc_pages_in_use(), 1);
  EXPECT_EQ(class_pages(40), std::vector<const void *>{page1});
  for (size_t i = 0; i < first.size(); i++)
    if (i != 5)
      yx_free(first[i]);
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
  EXPECT_TRUE(class_pages(40).empty());
  // The next allocation of the class makes a new page.
  void *fresh = yx_malloc(40);
  EXPECT_EQ(yx_malloc_pages_in_use(), 1);
  EXPECT_EQ(info(fresh).free_blocks, info(fresh).capacity - 1);
  yx_free(fresh);
}

TEST(YxMalloc, NoneIsIgnored) {
  yx_free(nullptr);
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
}

TEST(YxMallocDeathTest, RequestAboveHundredBytesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(yx_malloc(101), "");
}

TEST(YxMalloc, HolderOfTheLockAllocatesWithoutBlocking) {
  ASSERT_EQ(yx_malloc_lock(), 0);
  std::vector<void *> blocks;
  for (int i = 0; i < 1000; i++)
    blocks.push_back(yx_malloc(size_t(1 + i % 100)));
  for (void *b : blocks)
    yx_free(b);
  void *other = nullptr;
  std::thread t([&] { other = yx_malloc(8); });  // waits for the unlock
  EXPECT_EQ(yx_malloc_unlock(), 0);
  t.join();
  EXPECT_NE(other, nullptr);
  yx_free(other);
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(YxMalloc, FreeBlocksArePoisonedForAddressSanitizer) {
  void *a = yx_malloc(24), *b = yx_malloc(24);
  EXPECT_FALSE(__asan_address_is_poisoned(a));
  yx_free(a);
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char *>(a) + 23));
  EXPECT_FALSE(__asan_address_is_poisoned(b));
  void *c = yx_malloc(24);
  EXPECT_EQ(c, a);
  EXPECT_EQ(__asan_region_is_poisoned(c, 24), nullptr);
  yx_free(b);
  yx_free(c);
}

TEST(YxMallocDeathTest, WriteToFreedBlockIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void *keep = yx_malloc(32);
  void *a = yx_malloc(32);
  yx_free(a);
  EXPECT_DEATH(static_cast<volatile char *>(a)[4] = 1, "use-after-poison");
  yx_free(keep);
}
#endif

// Threads allocate, fill, check and free blocks of random sizes, hand some to
// other threads to free, and one takes the lock for batches; overlapping
// blocks or a lost update of the pools show as a wrong fill or a page left.
TEST(YxMallocStress, ThreadsShareThePools) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 20000;
  struct Block {
    unsigned char *p;
    size_t n;
    unsigned char fill;
  };
  std::mutex handoff_mu;
  std::vector<Block> handoff;
  auto check_free = [](const Block &b) {
    for (size_t i = 0; i < b.n; i++)
      if (b.p[i] != b.fill)
        return false;
    yx_free(b.p);
    return true;
  };
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(unsigned(t) * 7919u + 1);
      std::vector<Block> mine;
      for (int step = 0; step < kSteps; step++) {
        const unsigned r = rng() % 100;
        if (r < 55 || mine.empty()) {
          const size_t n = 1 + rng() % 100;
          Block b{static_cast<unsigned char *>(yx_malloc(n)), n, static_cast<unsigned char>(rng())};
          memset(b.p, b.fill, n);
          mine.push_back(b);
        } else if (r < 90) {
          const size_t i = rng() % mine.size();
          bad[t] += !check_free(mine[i]);
          mine[i] = mine.back();
          mine.pop_back();
        } else if (r < 97) {
          std::lock_guard<std::mutex> g(handoff_mu);
          if (!handoff.empty() && rng() % 2) {
            bad[t] += !check_free(handoff.back());
            handoff.pop_back();
          } else {
            handoff.push_back(mine.back());
            mine.pop_back();
          }
        } else if (t == 0) {
          yx_malloc_lock();
          for (int i = 0; i < 20; i++) {
            const size_t n = 1 + rng() % 100;
            Block b{static_cast<unsigned char *>(yx_malloc(n)), n, 0x5A};
            memset(b.p, b.fill, n);
            mine.push_back(b);
          }
          yx_malloc_unlock();
        }
      }
      for (const Block &b : mine)
        bad[t] += !check_free(b);
    });
  }
  for (auto &th : threads)
    th.join();
  for (const Block &b : handoff)
    EXPECT_TRUE(check_free(b));
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
}

}  // namespace
