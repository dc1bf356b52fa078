// The debug registry of tables, on with ZQ_HASH_DEBUG in the environment
// (set here before any initialiser of the program runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "foundation/data/hash.h"

// Priorities up to 100 are reserved for the implementation, so 101 is the earliest a program may
// use. It runs ahead of ordinary static initialisers.
__attribute__((constructor(101))) static void set_zq_hash_debug() { setenv("ZQ_HASH_DEBUG", "1", 1); }

namespace {

std::vector<hash_table *> registered() {
  // Room for more than the registry's 1024 entries, so a full registry is not cut short. The
  // returned count then trims the vector.
  std::vector<hash_table *> v(1100);
  v.resize(size_t(hash_debug_tables(v.data(), int(v.size()))));
  return v;
}

TEST(HashDebug, CreatedTablesAreRegisteredAndTheLastFillsAGap) {
  hash_table *a = hash_create_nofree(8, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  hash_table *b = hash_create(8, hash_str_fn, hash_str_cmp, free, nullptr, nullptr, __FILE__, __LINE__);
  hash_table *c = hash_create_nofree(8, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  // hash_new does not register its table, hence the index of -1 below.
  hash_table *plain = hash_new(8, nullptr, nullptr, nullptr);
  EXPECT_EQ(registered(), (std::vector<hash_table *>{a, b, c}));
  EXPECT_EQ(hash_debug_index(b), 1);
  EXPECT_EQ(hash_debug_index(plain), -1);
  hash_destroy(a);
  // Removing a from slot 0 moves the last table, c, into it, while b keeps slot 1.
  EXPECT_EQ(registered(), (std::vector<hash_table *>{c, b}));
  EXPECT_EQ(hash_debug_index(c), 0);
  hash_destroy(b);
  hash_destroy(plain);
  EXPECT_EQ(registered(), (std::vector<hash_table *>{c}));
  hash_destroy(c);
  EXPECT_TRUE(registered().empty());
}

TEST(HashDebug, AFullRegistryLeavesNewTablesOut) {
  std::vector<hash_table *> tables;
  for (int i = 0; i < 1024; i++)
    tables.push_back(hash_create_nofree(1, nullptr, nullptr, nullptr, __FILE__, __LINE__));
  // The table beyond the limit is still created and must be destroyed, though it has no index.
  hash_table *extra = hash_create_nofree(1, nullptr, nullptr, nullptr, __FILE__, __LINE__);
  EXPECT_EQ(hash_debug_index(extra), -1);
  EXPECT_EQ(registered().size(), 1024u);
  hash_destroy(extra);
  hash_destroy(tables[10]);
  // Slot 10 was freed, so the table from the last slot, 1023, now sits there.
  EXPECT_EQ(hash_debug_index(tables[1023]), 10);
  EXPECT_EQ(registered().size(), 1023u);
  for (int i = 0; i < 1024; i++)
    if (i != 10)
      hash_destroy(tables[size_t(i)]);
  EXPECT_TRUE(registered().empty());
}

}  // namespace
