/*
 * Checks a chained hash table with caller-supplied hash, compare and destructor functions: lookup,
 * replacement, ownership, iteration and resizing by a policy. Simple cases store small integers
 * cast to pointers, while the ownership cases store tracked heap objects, so a leak, a double free
 * or a wrong free shows at once. A resize policy is built, checked, handed to a table and then
 * destroyed, and later inserts and removes drive the bucket count. A long random run compares the
 * table with a std::map model after each step.
 */
#include "foundation/data/hash.h"
#include "foundation/log/qxerror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Keys and values told apart by id. Every live object is registered, so the
// destructors catch a double free or a free of a stranger, and the test
// catches leaks.
struct Obj {
  int id;
};

std::set<Obj *> g_live;
// Counts calls made by the table's destructors. Objects the test frees itself through obj_delete
// are not counted, so the two kinds of release can be told apart.
int g_key_frees, g_value_frees;

Obj *obj_new(int id) {
  Obj *o = new Obj{id};
  g_live.insert(o);
  return o;
}

// The object is taken out of the live set first. If it was not there, the assertion returns from
// the function before the delete, so a double free is reported instead of carried out.
void obj_delete(Obj *o) {
  ASSERT_EQ(g_live.erase(o), 1u) << "free of an object not alive: " << o;
  delete o;
}

void key_free(void *p) {
  g_key_frees++;
  obj_delete(static_cast<Obj *>(p));
}

void value_free(void *p) {
  g_value_frees++;
  obj_delete(static_cast<Obj *>(p));
}

// The hash depends on the id alone, so a local probe with the same id finds a key stored at
// another address.
int obj_hash(const void *p, void *) { return static_cast<const Obj *>(p)->id; }

// Zero means equal. The ids used here are small, so the subtraction can't overflow.
int obj_cmp(const void *a, const void *b, void *) {
  return static_cast<const Obj *>(a)->id - static_cast<const Obj *>(b)->id;
}

// An integer carried in the pointer itself, with no object behind it, so it must not be
// dereferenced or freed. small(0) is the null pointer.
void *small(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

// Mirrors the table's rule that values up to 16 are plain integers which are not passed to the
// value destructor.
bool is_obj(const void *v) { return reinterpret_cast<intptr_t>(v) > 16; }

// Each test starts with no live objects and zero counters. A test that keeps its table in the
// fixture leaves the destruction to TearDown; one that destroys it early must set the pointer to
// null.
class HashObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live.clear();
    g_key_frees = g_value_frees = 0;
  }
  void TearDown() override {
    // The table goes first, so that its destructors release the remaining entries. Whatever is
    // still live after that was leaked.
    hash_destroy(table);
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " objects left alive";
  }
  hash_table *make(int size) {
    table = hash_new_ex(size, obj_hash, obj_cmp, value_free, key_free, nullptr);
    return table;
  }
  hash_table *table = nullptr;
};

// Sizes are rounded up to a power of two, so 65 gives 128, and 0 stands for the default of 1024.
TEST(Hash, BucketCountIsNextPowerOfTwo) {
  struct {
    int size, buckets;
  } cases[] = {{1000, 1024}, {0, 1024}, {1, 1}, {2, 2}, {3, 4}, {64, 64}, {65, 128}};
  for (auto c : cases) {
    hash_table *t = hash_new(c.size, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hash_size(t), c.buckets) << "size " << c.size;
    hash_destroy(t);
  }
}

TEST(Hash, PointerKeysWithDefaultsAndSmallIntegers) {
  // A single bucket puts all entries on one chain, so lookups and removals must walk it.
  hash_table *t = hash_new(1, hash_default_fn, hash_default_cmp, nullptr);  // one chain
  int a, b, c;
  // Inserting a new key returns the number of entries after the insert.
  EXPECT_EQ(hash_insert(t, &a, small(1)), 1);
  EXPECT_EQ(hash_insert(t, &b, small(2)), 2);
  EXPECT_EQ(hash_insert(t, &c, &a), 3);
  EXPECT_EQ(hash_insert(t, small(5), small(6)), 4);
  EXPECT_EQ(hash_lookup(t, &b), small(2));
  EXPECT_EQ(hash_lookup(t, small(5)), small(6));
  EXPECT_EQ(hash_lookup(t, &c), &a);
  EXPECT_EQ(hash_lookup_key(t, &c), &c);
  // hash_lookup_ref gives the address of the stored value, so a write through it changes the entry
  // without another insert. For an absent key it is null.
  EXPECT_EQ(*hash_lookup_ref(t, &a), small(1));
  *hash_lookup_ref(t, &a) = small(9);
  EXPECT_EQ(hash_lookup(t, &a), small(9));
  EXPECT_EQ(hash_remove(t, &b), small(2));
  EXPECT_EQ(hash_lookup(t, &b), nullptr);
  EXPECT_EQ(hash_lookup_ref(t, &b), nullptr);
  EXPECT_EQ(hash_remove(t, &b), nullptr);
  EXPECT_EQ(hash_count(t), 3);
  EXPECT_EQ(hash_verify(t), 0);
  hash_destroy(t);
}

TEST(Hash, StringKeysFindEqualTextsAtOtherAddresses) {
  hash_table *t = hash_new(16, hash_str_fn, hash_str_cmp, nullptr);
  std::string k1 = "tunnel", k2 = "lease";
  hash_insert(t, k1.data(), small(1));
  hash_insert(t, k2.data(), small(2));
  char probe[] = "tunnel";
  EXPECT_EQ(hash_lookup(t, probe), small(1));
  // This returns the pointer that was stored, not the equal text used for the search.
  EXPECT_EQ(hash_lookup_key(t, probe), k1.data());
  EXPECT_EQ(hash_lookup(t, "tunne"), nullptr);
  // Replacing returns 1 whatever the count, which is 2 here. The table now holds the address of
  // probe in place of k1's, so probe must outlive that use.
  EXPECT_EQ(hash_insert(t, probe, small(3)), 1);
  EXPECT_EQ(hash_lookup_key(t, "tunnel"), probe);
  EXPECT_EQ(hash_count(t), 2);
  hash_destroy(t);
}

TEST(Hash, StringHashValues) {
  // h = ((h << 5) ^ (h >> 3)) + c over an unsigned 32-bit h, c a signed byte.
  EXPECT_EQ(hash_str_fn("", nullptr), 0);
  EXPECT_EQ(hash_str_fn("a", nullptr), 97);
  // For "ab", 97 << 5 is 3104 and 97 >> 3 is 12; their exclusive or is 3116, and adding 98 gives
  // 3214.
  EXPECT_EQ(hash_str_fn("ab", nullptr), ((97 << 5) ^ (97 >> 3)) + 98);
  const uint32_t h = (0u << 5 ^ 0u >> 3) + uint32_t(-1);  // "\xff" as a signed byte
  EXPECT_EQ(uint32_t(hash_str_fn("\xff", nullptr)), h);
  // The literal is split because the hex escape would otherwise take the a as another digit. With
  // h at 0xFFFFFFFF the result is 0xE0000080.
  EXPECT_EQ(uint32_t(hash_str_fn("\xff" "a", nullptr)), ((h << 5) ^ (h >> 3)) + 97);
}

TEST_F(HashObjTest, ReplaceReturnsOneAndDestroysOnlyWithFreeOnRemove) {
  make(8);
  Obj *k = obj_new(1), *v = obj_new(100);
  ASSERT_EQ(hash_insert(table, k, v), 1);
  ASSERT_EQ(hash_insert(table, obj_new(2), obj_new(200)), 2);

  // Without free-on-remove the displaced pair is the caller's.
  Obj *k1b = obj_new(1), *v1b = obj_new(101);
  EXPECT_EQ(hash_insert(table, k1b, v1b), 1);
  EXPECT_EQ(hash_count(table), 2);
  EXPECT_EQ(g_key_frees + g_value_frees, 0);
  // The replaced pair left the table undestroyed, so it must be freed here or TearDown reports a
  // leak.
  obj_delete(k);
  obj_delete(v);

  // From here on the table itself destroys the key and value that a replacement pushes out.
  hash_set_free_on_remove(table);
  Obj *v1c = obj_new(102);
  EXPECT_EQ(hash_insert(table, obj_new(1), v1c), 1);
  EXPECT_EQ(g_value_frees, 1);  // v1b
  EXPECT_EQ(g_key_frees, 1);    // k1b
  // A local probe is enough for a lookup, since the table compares it and does not keep it.
  Obj probe{1};
  EXPECT_EQ(hash_lookup(table, &probe), v1c);

  // A small integer as the old value is never destroyed.
  EXPECT_EQ(hash_insert(table, hash_lookup_key(table, &probe), small(7)), 1);
  EXPECT_EQ(g_value_frees, 2);  // v1c
  EXPECT_EQ(hash_insert(table, hash_lookup_key(table, &probe), obj_new(103)), 1);
  EXPECT_EQ(g_value_frees, 2);
  EXPECT_EQ(hash_count(table), 2);
}

// With free-on-remove set, a pointer that is both old and new must survive the replacement, or the
// table would be left holding freed memory. Key and value are judged separately: the same key with
// a new value frees one value, and a new key with the same value frees one key.
TEST_F(HashObjTest, ReplaceWithTheSamePointersDestroysNothing) {
  make(8);
  hash_set_free_on_remove(table);
  Obj *k = obj_new(1), *v = obj_new(100);
  hash_insert(table, k, v);
  EXPECT_EQ(hash_insert(table, k, v), 1);
  EXPECT_EQ(g_key_frees + g_value_frees, 0);
  Obj *v2 = obj_new(101);
  EXPECT_EQ(hash_insert(table, k, v2), 1);  // same key, new value
  EXPECT_EQ(g_key_frees, 0);
  EXPECT_EQ(g_value_frees, 1);
  Obj *k2 = obj_new(1);
  EXPECT_EQ(hash_insert(table, k2, v2), 1);  // new key, same value
  EXPECT_EQ(g_key_frees, 1);
  EXPECT_EQ(g_value_frees, 1);
  EXPECT_EQ(hash_lookup(table, k2), v2);
  EXPECT_EQ(static_cast<Obj *>(hash_lookup(table, k2))->id, 101);  // still alive
}

TEST_F(HashObjTest, RemoveAbsentKeyAndDestroyRunsDestructorsValueFirst) {
  make(4);
  hash_insert(table, obj_new(1), obj_new(10));
  hash_insert(table, obj_new(2), small(3));
  Obj probe{9};
  EXPECT_EQ(hash_remove(table, &probe), nullptr);
  EXPECT_EQ(hash_count(table), 2);
  // Destroying the table runs the destructors even though free-on-remove was not set. Two keys are
  // freed but one value, because the other is the small integer 3.
  hash_destroy(table);
  table = nullptr;
  EXPECT_EQ(g_key_frees, 2);
  EXPECT_EQ(g_value_frees, 1);
}

TEST(Hash, IteratorVisitsEveryEntryOnce) {
  // Four buckets for 43 entries, so the iterator must follow chains as well as move between
  // buckets.
  hash_table *t = hash_new(4, nullptr, nullptr, nullptr);
  hash_iter *it = hash_iter_create(t);
  // On an empty table the iterator starts at its end, where the key is null and a step returns 0.
  EXPECT_EQ(hash_iter_key(it), nullptr);
  EXPECT_EQ(hash_iter_step(it), 0);
  EXPECT_EQ(hash_iter_next_value(it), nullptr);
  hash_iter_free(it);

  std::set<void *> want;
  // A null key marks the end of the walk, so the keys used here are nonzero. 17 to 59 makes 43
  // entries.
  for (int i = 17; i < 60; i++) {
    hash_insert(t, small(i), small(i + 1000));
    want.insert(small(i));
  }
  std::set<void *> seen;
  it = hash_iter_create(t);
  int n = 0;
  for (void *k; (k = hash_iter_key(it)); hash_iter_step(it), n++) {
    EXPECT_EQ(hash_iter_value(it), small(int(reinterpret_cast<intptr_t>(k)) + 1000));
    seen.insert(k);
  }
  EXPECT_EQ(n, 43);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(hash_iter_step(it), 0);  // stays at the end
  hash_iter_free(it);

  it = hash_iter_create(t);
  seen.clear();
  // The first call already yields the first entry, so no step is needed before the loop.
  while (void *k = hash_iter_next_key(it))
    seen.insert(k);
  EXPECT_EQ(seen, want);
  hash_iter_free(it);
  hash_destroy(t);
}

struct ResizeCase {
  const char *name;
  // Direction 1 allows growth, 2 shrinking and 3 both. The bucket count is multiplied by factor
  // once the entries reach trigger times the buckets; shrinking divides by trigger.
  int direction, factor, trigger;
  int inserts;                    // entries added one by one
  std::vector<int> sizes_up;      // bucket count after each growth step seen
  int removes;                    // entries then removed one by one
  // Bucket count after each shrink seen during the removals.
  std::vector<int> sizes_down;
};

// Records the bucket count at every resize.
void record_resize(hash_table *t, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(hash_size(t)); }

TEST(HashResize, GrowAndShrinkByPolicy) {
  // In the first case growth comes at 128 entries (64 to 256) and at 512 (256 to 1024); 600 stays
  // short of the next mark, 2048. In the last one it comes at 256, 512 and 1024 entries, doubling
  // each time.
  const ResizeCase cases[] = {
      // The default policy on 64 buckets: four-fold at twice the size, half
      // at a quarter, never below the initial 64.
      {"both", 3, 4, 2, 600, {256, 1024}, 600, {512, 256, 128, 64}},
      {"grow only", 1, 4, 2, 600, {256, 1024}, 600, {}},
      {"shrink only", 2, 4, 2, 600, {}, 600, {}},
      // Shrinking divides by 4, so from 128 it would go below 64 and stops.
      {"factor 2 trigger 4", 3, 2, 4, 1100, {128, 256, 512}, 1100, {128}},
  };
  for (const ResizeCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> sizes;
    // The fourth argument is what record_resize receives as arg, so sizes must outlive the table.
    hash_table *t = hash_new(64, nullptr, nullptr, &sizes);
    HashResizeMode *mode;
    ASSERT_EQ(HashResizeMode_create(&mode), 0);
    ASSERT_EQ(HashResizeMode_set_method(mode, 1, c.factor, c.trigger), 0);
    ASSERT_EQ(HashResizeMode_set_direction(mode, c.direction), 0);
    // The callback is a field set directly, and it has to be in place before the policy is given
    // to the table.
    mode->on_resize = record_resize;
    ASSERT_EQ(hash_set_dynamic_size(t, mode), 0);
    // The table goes on resizing by this policy after the mode is destroyed, so the caller need
    // not keep the mode.
    HashResizeMode_destroy(mode);
    for (int i = 0; i < c.inserts; i++) {
      hash_insert(t, small(1000 + i), small(i));
      // The structure is verified after each insert, so a resize that misplaces an entry is caught
      // at the step that did it.
      ASSERT_EQ(hash_verify(t), 0);
    }
    EXPECT_EQ(sizes, c.sizes_up);
    // Cleared so that growth and shrinking are compared separately.
    sizes.clear();
    for (int i = 0; i < c.removes; i++) {
      ASSERT_EQ(hash_remove(t, small(1000 + i)), small(i));
      ASSERT_EQ(hash_verify(t), 0);
    }
    EXPECT_EQ(sizes, c.sizes_down);
    EXPECT_GE(hash_size(t), 64);
    hash_destroy(t);
  }
}

// A table with the default policy up to max_size buckets.
hash_table *with_default_policy(int size, int max_size) {
  hash_table *t = hash_new(size, nullptr, nullptr, nullptr);
  HashResizeMode *mode;
  HashResizeMode_create(&mode);
  HashResizeMode_set_max_size(mode, max_size);
  // EXPECT is used because ASSERT can't return from a function that yields a value.
  EXPECT_EQ(hash_set_dynamic_size(t, mode), 0);
  HashResizeMode_destroy(mode);
  return t;
}

TEST(HashResize, DefaultPolicyStepsAtTheDocumentedCounts) {
  hash_table *t = with_default_policy(64, 0x20000);
  // The mark for 64 buckets is 2 * 64 = 128 entries, so 127 must leave the size alone.
  for (int i = 1; i <= 127; i++)
    hash_insert(t, small(100 + i), small(i));
  EXPECT_EQ(hash_size(t), 64);
  hash_insert(t, small(100 + 128), small(128));  // the 128th entry
  EXPECT_EQ(hash_size(t), 256);
  // Removes entries 128 down to 66 and leaves 65, one above a quarter of 256.
  for (int i = 128; i > 65; i--)
    hash_remove(t, small(100 + i));
  EXPECT_EQ(hash_count(t), 65);
  EXPECT_EQ(hash_size(t), 256);
  hash_remove(t, small(100 + 65));  // leaves 64 entries
  EXPECT_EQ(hash_size(t), 128);
  // 128 buckets shrink to 64 at 32 entries. The size then stays there down to zero, since 64 is
  // the initial size.
  for (int i = 64; i >= 1; i--)
    hash_remove(t, small(100 + i));
  EXPECT_EQ(hash_size(t), 64);
  EXPECT_EQ(hash_count(t), 0);
  hash_destroy(t);
}

TEST(HashResize, GrowPastMaxSizeFailsAndLeavesTheTable) {
  hash_table *t = with_default_policy(64, 128);
  // Growth is refused from the 128th entry on, yet the inserts still succeed and the chains just
  // get longer.
  for (int i = 0; i < 300; i++)
    hash_insert(t, small(100 + i), small(i));
  EXPECT_EQ(hash_size(t), 64);  // 256 would pass 128
  EXPECT_EQ(hash_count(t), 300);
  HashResizeMode *mode;
  HashResizeMode_create(&mode);
  HashResizeMode_set_max_size(mode, 128);
  EXPECT_EQ(hash_do_resize(t, mode), -1);
  EXPECT_EQ(hash_verify(t), 0);
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(hash_lookup(t, small(100 + i)), small(i));

  // A limit under the table's present bucket count is refused when the policy is set.
  HashResizeMode_set_max_size(mode, 32);  // below the current 64
  EXPECT_EQ(hash_set_dynamic_size(t, mode), -1);
  HashResizeMode_set_max_size(mode, 0x20000);
  // A resize by hand returns the new bucket count. One step is enough, as 300 entries are below
  // 512, the next mark for 256 buckets.
  EXPECT_EQ(hash_do_resize(t, mode), 256);
  EXPECT_EQ(hash_size(t), 256);
  EXPECT_EQ(hash_verify(t), 0);
  HashResizeMode_destroy(mode);
  hash_destroy(t);
}

// Resizes and their failures are library trace lines, written only when
// library tracing is on.
TEST(HashResize, TraceLinesWhenLibraryTracingIsOn) {
  // The 128th insert grows the table to 256. The 512th asks for 1024, which passes the limit of
  // 256, so one run produces both a resize line and the failure lines.
  auto grow_to_limit = [] {
    hash_table *t = with_default_policy(64, 256);
    for (int i = 0; i < 512; i++)
      hash_insert(t, small(100 + i), small(i));
    EXPECT_EQ(hash_size(t), 256);
    hash_destroy(t);
  };
  // A global switch, set back to 0 below so that the second run, and later tests, stay silent.
  QxLibDebug = 1;
  testing::internal::CaptureStderr();
  grow_to_limit();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("hash_do_resize: Resizing hash from 64 to 256 (n_elements=128)"), std::string::npos) << err;
  // The text must match the library's message letter for letter, spelling included.
  EXPECT_NE(err.find("hash_resize_calc_new_size: New size (1024) excceeds size limit (256)"), std::string::npos);
  EXPECT_NE(err.find("hash_do_resize: Unable to set new hash size or hash cannot resize"), std::string::npos);
  QxLibDebug = 0;
  testing::internal::CaptureStderr();
  grow_to_limit();
  // A refused null mode must be silent too when tracing is off.
  HashResizeMode_set_direction(nullptr, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HashResize, PolicyChecks) {
  HashResizeMode *mode;
  EXPECT_EQ(HashResizeMode_create(nullptr), -1);
  ASSERT_EQ(HashResizeMode_create(&mode), 0);
  EXPECT_EQ(mode->max_size, 0x20000);
  EXPECT_EQ(mode->method, 1);
  EXPECT_EQ(mode->direction, 3);
  EXPECT_EQ(mode->factor, 4);
  EXPECT_EQ(mode->trigger_ratio, 2);
  // Method 1 is accepted with factor and trigger from 2 to 8. The rows try both ends of the range
  // and the values just outside it.
  struct {
    int method, factor, trigger, result;
  } methods[] = {{1, 2, 8, 0}, {1, 8, 2, 0}, {2, 4, 2, -1}, {1, 1, 2, -1}, {1, 9, 2, -1},
                 {1, 4, 1, -1}, {1, 4, 9, -1}, {1, 0, 4, -1}};
  for (auto m : methods) {
    // Saved before the call, because a refused call must leave the earlier settings untouched.
    const int factor = mode->factor, trigger = mode->trigger_ratio;
    EXPECT_EQ(HashResizeMode_set_method(mode, m.method, m.factor, m.trigger), m.result)
        << m.method << " " << m.factor << " " << m.trigger;
    EXPECT_EQ(mode->method, 1);
    EXPECT_EQ(mode->factor, m.result == 0 ? m.factor : factor);
    EXPECT_EQ(mode->trigger_ratio, m.result == 0 ? m.trigger : trigger);
  }
  for (int d = 0; d <= 3; d++) {
    EXPECT_EQ(HashResizeMode_set_direction(mode, d), 0);
    EXPECT_EQ(mode->direction, d);
  }
  // Starts from 1 so that the change shows: an invalid direction returns -1 and also resets the
  // field to 3.
  mode->direction = 1;
  EXPECT_EQ(HashResizeMode_set_direction(mode, 4), -1);
  EXPECT_EQ(mode->direction, 3);
  EXPECT_EQ(HashResizeMode_set_direction(mode, -1), -1);
  EXPECT_EQ(HashResizeMode_set_max_size(nullptr, 5), -1);
  EXPECT_EQ(HashResizeMode_set_method(nullptr, 1, 4, 2), -1);
  EXPECT_EQ(HashResizeMode_set_direction(nullptr, 1), -1);

  hash_table *t = hash_new(64, nullptr, nullptr, nullptr);
  EXPECT_EQ(hash_set_dynamic_size(t, nullptr), -1);
  EXPECT_EQ(hash_set_dynamic_size(nullptr, mode), -1);
  EXPECT_EQ(hash_do_resize(t, nullptr), -1);
  // Both functions that take a policy check its fields again, so a mode changed directly is
  // refused and the table keeps its size.
  mode->factor = 12;  // set by hand, past the checks
  EXPECT_EQ(hash_set_dynamic_size(t, mode), -1);
  EXPECT_EQ(hash_do_resize(t, mode), -1);
  EXPECT_EQ(hash_size(t), 64);
  HashResizeMode_destroy(mode);
  hash_destroy(t);
}

TEST(HashResize, ShrinkNeverGoesBelowInitialSize) {
  hash_table *t = hash_new(64, nullptr, nullptr, nullptr);
  HashResizeMode *mode;
  HashResizeMode_create(&mode);
  HashResizeMode_set_direction(mode, 2);
  // An empty table is under the shrink mark, so a shrink is attempted, and the floor refuses it.
  EXPECT_EQ(hash_do_resize(t, mode), -1);  // 32 is below the initial 64
  EXPECT_EQ(hash_size(t), 64);
  HashResizeMode_destroy(mode);
  hash_destroy(t);
}

// Random operations against a model; the table's structure and the set of
// live keys and values are checked after every one.
TEST_F(HashObjTest, RandomOperationsMatchModel) {
  // A fixed seed makes a failing step repeatable.
  std::mt19937 rng(777);
  make(4);
  // The exact pointers the table should hold for an id, so that results are compared by identity
  // and not just by id.
  struct Stored {
    Obj *key;
    void *value;
  };
  std::map<int, Stored> model;
  // Follows the table's own flag and must be changed together with it, since it decides who frees
  // displaced objects.
  bool free_on_remove = false;
  // About a quarter of the values are integers from 0 to 16, the range that is not destroyed. 0 is
  // a null value for a present key.
  auto new_value = [&](int id) -> void * { return rng() % 4 == 0 ? small(int(rng() % 17)) : obj_new(id + 10000); };
  auto drop_value = [&](void *v) {
    if (is_obj(v))
      obj_delete(static_cast<Obj *>(v));
  };
  // What the table displaced: the caller's to free unless free-on-remove is set.
  auto displaced = [&](Obj *old_key, void *old_value, Obj *new_key, void *new_value) {
    // With the flag set the table has already freed the displaced pair, and freeing it again would
    // fail in obj_delete.
    if (free_on_remove)
      return;
    if (old_key != new_key)
      obj_delete(old_key);
    if (old_value != new_value)
      drop_value(old_value);
  };

  for (int step = 0; step < 30000; step++) {
    // With 300 ids, many inserts hit a present key, so replacement is tried as often as adding.
    const int id = int(rng() % 300);
    auto found = model.find(id);
    const bool present = found != model.end();
    Obj probe{id};
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2: {  // insert or replace with a new key object and value
        Obj *k = obj_new(id);
        void *v = new_value(id);
        const int r = hash_insert(table, k, v);
        if (present) {
          ASSERT_EQ(r, 1);
          displaced(found->second.key, found->second.value, k, v);
        } else {
          ASSERT_EQ(r, int(model.size()) + 1);
        }
        model[id] = {k, v};
        break;
      }
      case 3: {  // replace storing the same key and maybe the same value
        if (!present)
          break;
        Stored &s = found->second;
        void *v = rng() % 2 ? s.value : new_value(id);
        ASSERT_EQ(hash_insert(table, s.key, v), 1);
        // Called before s.value changes, because it needs the old value. The key is passed as both
        // old and new, so it is kept.
        displaced(s.key, s.value, s.key, v);
        s.value = v;
        break;
      }
      case 4:
      case 5: {
        void *r = hash_remove(table, &probe);
        if (!present) {
          ASSERT_EQ(r, nullptr);
          break;
        }
        // With free-on-remove set the returned value may already be destroyed, so it is compared
        // as a pointer and not read.
        ASSERT_EQ(r, found->second.value);
        if (!free_on_remove) {
          obj_delete(found->second.key);
          drop_value(found->second.value);
        }
        model.erase(found);
        break;
      }
      case 6:
        ASSERT_EQ(hash_lookup(table, &probe), present ? found->second.value : nullptr);
        ASSERT_EQ(hash_lookup_key(table, &probe), present ? found->second.key : nullptr);
        // A present key may hold a null value, which hash_lookup can't tell from an absent key.
        // The reference can.
        ASSERT_EQ(hash_lookup_ref(table, &probe) != nullptr, present);
        break;
      case 7:
        if (rng() % 20 == 0) {
          free_on_remove = !free_on_remove;
          free_on_remove ? hash_set_free_on_remove(table) : hash_clear_free_on_remove(table);
        }
        if (rng() % 50 == 0) {
          HashResizeMode *mode;
          HashResizeMode_create(&mode);
          // 2 + 0..6 covers the accepted range 2 to 8 for both numbers. The size limit below is
          // 256, 512, 1024 or 2048.
          HashResizeMode_set_method(mode, 1, 2 + int(rng() % 7), 2 + int(rng() % 7));
          HashResizeMode_set_direction(mode, int(rng() % 4));
          HashResizeMode_set_max_size(mode, 1 << (8 + rng() % 4));
          hash_set_dynamic_size(table, mode);  // refused when below the current size
          HashResizeMode_destroy(mode);
        }
        break;
      case 8: {
        // A full walk is costly, so about one in twenty of these steps makes it.
        if (rng() % 20)
          break;
        std::map<int, Stored> seen;
        hash_iter *it = hash_iter_create(table);
        for (; hash_iter_key(it); hash_iter_step(it)) {
          Obj *k = static_cast<Obj *>(hash_iter_key(it));
          // emplace fails on a repeated id, which would mean the iterator gave an entry twice.
          // With equal sizes and each model id found, none is missing either.
          ASSERT_TRUE(seen.emplace(k->id, Stored{k, hash_iter_value(it)}).second);
        }
        hash_iter_free(it);
        ASSERT_EQ(seen.size(), model.size());
        for (auto &[i, s] : model) {
          ASSERT_EQ(seen.at(i).key, s.key);
          ASSERT_EQ(seen.at(i).value, s.value);
        }
        break;
      }
    }
    ASSERT_EQ(hash_verify(table), 0) << "step " << step;
    ASSERT_EQ(hash_count(table), int(model.size()));
    size_t objects = 0;
    for (auto &[i, s] : model)
      objects += 1 + is_obj(s.value);
    ASSERT_EQ(g_live.size(), objects) << "step " << step;
  }
}

}  // namespace
