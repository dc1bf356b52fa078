/*
 * Runs a keyed priority queue through its public calls and checks pop order, counts and who frees
 * which item. Items are made by item_new, which registers them in g_live, and end in item_free,
 * which the heap gets as its free callback and the tests call themselves on what they pop, so both
 * sides share one account. The fixture clears that account before creating the heap and expects it
 * empty after destroying it. The last test plays random operations against a std::map and compares
 * both after each step.
 */
#include "foundation/data/heap_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

// Items told apart by id; every live item is registered, so the free
// function catches a double free or a free of a stranger, and the test
// catches leaks.
struct Item {
  int id;
};

std::set<Item *> g_live;
int g_freed;

Item *item_new(int id) {
  Item *it = new Item{id};
  g_live.insert(it);
  return it;
}

void item_free(void *p) {
  Item *it = static_cast<Item *>(p);
  // A failed ASSERT returns from this void function at once, so an item that is not registered is
  // never deleted.
  ASSERT_EQ(g_live.erase(it), 1u) << "free of an item not alive: " << it;
  g_freed++;
  delete it;
}

int item_hash(const void *p, void *) { return static_cast<const Item *>(p)->id * 7; }

// Gives 0 for a match, as strcmp does, and 1 when the ids differ. It must agree with item_hash,
// which also depends on the id alone, or equal items could be missed in the lookup.
int item_equal(const void *a, const void *b, void *) {
  return static_cast<const Item *>(a)->id != static_cast<const Item *>(b)->id;
}

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live.clear();
    g_freed = 0;
    heap = heap_create(item_hash, item_equal, item_free);
    ASSERT_NE(heap, nullptr);
  }
  void TearDown() override {
    heap_destroy(heap);
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " items left alive";
  }
  heap_queue *heap = nullptr;
};

TEST_F(HeapTest, PopsInKeyOrder) {
  for (auto [id, key] : {std::pair{1, 5.0}, {2, 1.0}, {3, 3.0}})
    ASSERT_EQ(heap_insert(heap, key, item_new(id)), 0);
  double key = 0;
  EXPECT_EQ(static_cast<Item *>(heap_peek(heap, &key))->id, 2);
  EXPECT_EQ(key, 1.0);
  EXPECT_EQ(heap_count(heap), 3);
  for (double want : {1.0, 3.0, 5.0}) {
    Item *it = static_cast<Item *>(heap_pop(heap, &key));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(key, want);
    item_free(it);  // popped items are the caller's
  }
  EXPECT_EQ(heap_pop(heap, &key), nullptr);
  EXPECT_EQ(heap_peek(heap, nullptr), nullptr);
  EXPECT_EQ(g_freed, 3);
}

TEST_F(HeapTest, EqualItemReplacesQueuedOneAndFreesIt) {
  Item *first = item_new(7);
  heap_insert(heap, 10.0, first);
  heap_insert(heap, 20.0, item_new(8));
  Item *second = item_new(7);
  ASSERT_EQ(heap_insert(heap, 30.0, second), 0);
  EXPECT_EQ(heap_count(heap), 2);
  EXPECT_EQ(g_freed, 1);
  // Only the address is looked up, since the item is already deleted. second was allocated while
  // first was alive, so the two cannot share an address.
  EXPECT_FALSE(g_live.count(first));
  double key = 0;
  EXPECT_EQ(static_cast<Item *>(heap_peek(heap, &key))->id, 8);
  EXPECT_EQ(heap_verify(heap), 0);
}

// Queuing a pointer that is already in the heap must not free it, or the heap would keep a
// dangling item. The key goes from 5 to 9, so item 2 with key 7 comes out first.
TEST_F(HeapTest, SameItemQueuedAgainMovesWithoutBeingFreed) {
  Item *a = item_new(1);
  heap_insert(heap, 5.0, a);
  heap_insert(heap, 7.0, item_new(2));
  ASSERT_EQ(heap_insert(heap, 9.0, a), 0);
  EXPECT_EQ(g_freed, 0);
  EXPECT_EQ(heap_count(heap), 2);
  EXPECT_EQ(heap_verify(heap), 0);
  Item *popped = static_cast<Item *>(heap_pop(heap, nullptr));
  EXPECT_EQ(popped->id, 2);
  item_free(popped);
  double key = 0;
  EXPECT_EQ(heap_peek(heap, &key), a);
  EXPECT_EQ(key, 9.0);
}

TEST_F(HeapTest, RemoveFreesTheQueuedItemAndDestroyFreesTheRest) {
  for (int id = 1; id <= 5; id++)
    heap_insert(heap, double(6 - id), item_new(id));
  // The probe lives on the stack and is not registered, so freeing it instead of the queued item 3
  // would fail in item_free.
  Item probe{3};
  EXPECT_EQ(heap_remove(heap, &probe), 1);
  EXPECT_EQ(heap_remove(heap, &probe), 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(heap_count(heap), 4);
  EXPECT_EQ(heap_verify(heap), 0);
  heap_destroy(heap);
  heap = nullptr;
  EXPECT_EQ(g_freed, 5);
}

TEST(Heap, PointerIdentityWithoutCallbacks) {
  int a, b;
  heap_queue *heap = heap_create(nullptr, nullptr, nullptr);
  heap_insert(heap, 2.0, &a);
  heap_insert(heap, 1.0, &b);
  // The same address again moves b from 1.0 to 3.0 instead of adding an entry, so a with 2.0 pops
  // first.
  heap_insert(heap, 3.0, &b);
  EXPECT_EQ(heap_count(heap), 2);
  EXPECT_EQ(heap_pop(heap, nullptr), &a);
  EXPECT_EQ(heap_pop(heap, nullptr), &b);
  heap_destroy(heap);
  heap_destroy(nullptr);
}

// Random operations against a model; the heap's structure and the set of
// live items are checked after every one.
TEST_F(HeapTest, RandomOperationsMatchModel) {
  std::mt19937 rng(20240611);
  std::map<int, std::pair<double, Item *>> model;  // id -> (key, queued item)
  auto key_of = [&] { return double(rng() % 50) / 4; };  // ties happen
  for (int step = 0; step < 20000; step++) {
    const int id = int(rng() % 200);
    const auto found = model.find(id);
    switch (rng() % 6) {
      case 0:
      case 1: {  // insert: new id, or an equal item replacing the queued one
        Item *it = item_new(id);
        const double k = key_of();
        ASSERT_EQ(heap_insert(heap, k, it), 0);
        model[id] = {k, it};  // the free function already dropped the old one
        break;
      }
      case 2: {  // the very same item queued again with a new key
        if (found == model.end())
          break;
        const double k = key_of();
        ASSERT_EQ(heap_insert(heap, k, found->second.second), 0);
        found->second.first = k;
        break;
      }
      case 3: {
        Item probe{id};
        ASSERT_EQ(heap_remove(heap, &probe), found != model.end() ? 1 : 0);
        if (found != model.end())
          model.erase(found);
        break;
      }
      case 4: {
        double k = -1;
        Item *it = static_cast<Item *>(heap_pop(heap, &k));
        if (model.empty()) {
          ASSERT_EQ(it, nullptr);
          break;
        }
        ASSERT_NE(it, nullptr);
        // Several items may share the lowest key, so the model predicts only the key. The popped
        // item is then checked to be the one the model holds for that id, with that key.
        double min = 1e9;
        for (auto &[i, e] : model)
          min = std::min(min, e.first);
        ASSERT_EQ(k, min);
        ASSERT_EQ(model.at(it->id).second, it);
        ASSERT_EQ(model.at(it->id).first, k);
        model.erase(it->id);
        item_free(it);
        break;
      }
      case 5: {
        double k = -1;
        void *it = heap_peek(heap, &k);
        ASSERT_EQ(it == nullptr, model.empty());
        break;
      }
    }
    ASSERT_EQ(heap_verify(heap), 0) << "step " << step;
    ASSERT_EQ(heap_count(heap), int(model.size()));
    ASSERT_EQ(g_live.size(), model.size()) << "step " << step;
  }
}

}  // namespace
