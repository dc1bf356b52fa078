/*
 * Exercises a doubly linked list of untyped element pointers: pushing, popping, sorted insertion,
 * searching, navigation and removal. Most tests share a fixture whose list owns heap values
 * through a destructor that logs what it frees, so the order and the number of destructions can be
 * compared. Forward contents are read into a vector, and a separate walk checks the back links,
 * the tail pointer and the count after changes. Two tests use lists without a destructor, which
 * lets them store addresses of local variables.
 */
#include "foundation/data/dlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Values in the order in which the list destroyed them. SetUp empties it, so a test sees its own
// destructions alone.
std::vector<int> g_destroyed;

struct Val {
  int v;
};

// The value is logged before the delete, since it can't be read afterwards.
void destroy_val(void *p) {
  g_destroyed.push_back(static_cast<Val *>(p)->v);
  delete static_cast<Val *>(p);
}

// The result differs from strcmp's: 1 means equal, -1 means the key sorts before the element, and
// 0 means it sorts after. Key 3 gives -1 against 5, 1 against 3 and 0 against 1. A comparison that
// returned 0 for equal would break both matching and ordering.
int cmp_val(const void *key, const void *element) {
  const int k = static_cast<const Val *>(key)->v;
  const int e = static_cast<const Val *>(element)->v;
  return k == e ? 1 : (k < e ? -1 : 0);
}

// list_next gives the first node when passed the list and the following node when passed a node,
// so one function both starts and continues the walk.
std::vector<int> values(const dlist *list) {
  std::vector<int> out;
  for (dlist_node *n = list_next(list); n; n = list_next(n))
    out.push_back(static_cast<Val *>(list_data(n))->v);
  return out;
}

// Walks the list backwards through the previous links and checks the count,
// so that a broken link in either direction shows.
void expect_links(const dlist *list) {
  int forward = 0;
  const dlist_node *last = nullptr;
  for (dlist_node *n = list_next(list); n; n = list_next(n)) {
    // The first node must have a null previous link, which is why last starts as null.
    EXPECT_EQ(n->prev, last);
    last = n;
    forward++;
  }
  // After the loop last is the final node, or null for an empty list, and the stored tail must
  // agree.
  EXPECT_EQ(list->shared->last, last);
  EXPECT_EQ(forward, list_count(list));
}

// The list owns its values, so TearDown frees whatever a test leaves in it. A test that destroys
// the list itself must set the pointer to null.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed.clear();
    list = list_create(destroy_val);
    list_set_compare(list, cmp_val);
  }
  void TearDown() override { list_destroy(list); }
  // The returned pointer stays valid until the list removes the element with its destructor.
  Val *add(int v) {
    Val *p = new Val{v};
    list_push_back(list, p);
    return p;
  }
  dlist *list = nullptr;
};

TEST(List, PushOnNoneCreatesAndPopOnEmptyGivesZero) {
  int a = 1, b = 2, c = 3;
  // Pushing onto null makes a list without a destructor, so addresses of local ints can be stored.
  dlist *list = list_push_back(nullptr, &b);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list_push_back(list, &c), list);
  EXPECT_EQ(list_push_front(list, &a), list);
  EXPECT_EQ(list_count(list), 3);
  void *e = nullptr;
  // With 0 as the last argument the pop takes from the back: c out of a, b, c.
  EXPECT_EQ(list_pop(list, &e, 0), 1);
  EXPECT_EQ(e, &c);
  EXPECT_EQ(list_pop_front(list, &e), 1);
  EXPECT_EQ(e, &a);
  EXPECT_EQ(list_pop_front_data(list), &b);
  EXPECT_EQ(list_pop(list, &e, 1), 0);
  EXPECT_EQ(list_pop_front_data(list), nullptr);
  EXPECT_EQ(list_next(list), nullptr);
  EXPECT_EQ(list->shared->last, nullptr);
  EXPECT_EQ(list_count(nullptr), 0);
  EXPECT_EQ(list_next(nullptr), nullptr);
  list_destroy(list);
  list_destroy(nullptr);
}

TEST_F(ListTest, InsertSortedGoesBeforeEqualOnesUnlessUnique) {
  add(1);
  Val *old3 = add(3);
  add(5);
  Val *new3 = new Val{3};
  EXPECT_EQ(list_insert_sorted(list, new3), list);
  EXPECT_EQ(values(list), (std::vector<int>{1, 3, 3, 5}));
  // Both values are 3, so pointer identity is what tells the new element from the old one.
  EXPECT_EQ(list_data(list_nth(list, 2)), new3);
  EXPECT_EQ(list_data(list_nth(list, 3)), old3);

  // A local object will do here because the unique flag keeps it out. Had it been stored,
  // destroy_val would delete stack memory. The list is returned either way, so the contents have
  // to be checked.
  Val dup{3};
  EXPECT_EQ(list_insert_sorted_ex(list, &dup, 1, 1), list);
  EXPECT_EQ(values(list), (std::vector<int>{1, 3, 3, 5}));

  Val *big = new Val{9}, *small = new Val{0};
  list_insert_sorted(list, big);
  list_insert_sorted(list, small);
  EXPECT_EQ(values(list), (std::vector<int>{0, 1, 3, 3, 5, 9}));
  expect_links(list);
}

TEST_F(ListTest, InsertSortedDescending) {
  // The third argument 0 selects descending order, and the fourth turns uniqueness on or off.
  for (int v : {4, 8, 1, 8, 6})
    list_insert_sorted_ex(list, new Val{v}, 0, 0);
  EXPECT_EQ(values(list), (std::vector<int>{8, 8, 6, 4, 1}));
  Val dup{6};
  list_insert_sorted_ex(list, &dup, 0, 1);
  EXPECT_EQ(list_count(list), 5);
  expect_links(list);
}

TEST(List, InsertSortedWithoutCallbackOrdersPointers) {
  // Slots of one array have ordered addresses, so the expected order is well defined.
  int slots[4];
  dlist *list = list_insert_sorted(nullptr, &slots[2]);
  list_insert_sorted(list, &slots[0]);
  list_insert_sorted(list, &slots[3]);
  list_insert_sorted(list, &slots[1]);
  list_insert_sorted_ex(list, &slots[1], 1, 1);  // same pointer: unique keeps one
  std::vector<void *> got;
  for (dlist_node *n = list_next(list); n; n = list_next(n))
    got.push_back(list_data(n));
  EXPECT_EQ(got, (std::vector<void *>{&slots[0], &slots[1], &slots[2], &slots[3]}));
  list_destroy(list);
}

TEST_F(ListTest, RemoveMatchAllOrFirstRunsDestructorOnEach) {
  for (int v : {2, 7, 2, 3, 2})
    add(v);
  Val key{2};
  // list_remove takes the first match alone, leaving 7, 2, 3, 2. list_remove_match with 0 takes
  // all the rest and returns -1 once nothing matches.
  EXPECT_EQ(list_remove(list, &key), 0);
  EXPECT_EQ(values(list), (std::vector<int>{7, 2, 3, 2}));
  EXPECT_EQ(list_remove_match(list, &key, 0), 0);
  EXPECT_EQ(values(list), (std::vector<int>{7, 3}));
  EXPECT_EQ(g_destroyed, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(list_remove_match(list, &key, 0), -1);
  expect_links(list);
}

TEST_F(ListTest, NthFindAndNavigation) {
  for (int v : {10, 20, 30, 20})
    add(v);
  // Positions count from 1, so both 0 and 5 are outside a list of four.
  EXPECT_EQ(list_nth(list, 1), list_next(list));
  EXPECT_EQ(static_cast<Val *>(list_data(list_nth(list, 4)))->v, 20);
  EXPECT_EQ(list_nth(list, 5), nullptr);
  EXPECT_EQ(list_nth(list, 0), nullptr);

  Val key{20};
  void *e = nullptr;
  // A null start searches from the head, while a given node is itself skipped: starting from the
  // second node finds the fourth.
  dlist_node *first = list_find(list, nullptr, &key, &e);
  ASSERT_EQ(first, list_nth(list, 2));
  EXPECT_EQ(e, list_data(first));
  EXPECT_EQ(list_find(list, first, &key, &e), list_nth(list, 4));
  EXPECT_EQ(list_find(list, list_nth(list, 4), &key, &e), nullptr);

  EXPECT_EQ(list_next_data(list, nullptr, &e), list_nth(list, 1));
  EXPECT_EQ(static_cast<Val *>(e)->v, 10);
  EXPECT_EQ(list_next_data(list, list_nth(list, 3), &e), list_nth(list, 4));
  EXPECT_EQ(list_next_data(list, list_nth(list, 4), &e), nullptr);
}

TEST_F(ListTest, RemoveNodeAtEveryPlaceKeepsLinks) {
  for (int v : {1, 2, 3, 4, 5})
    add(v);
  // Positions shift after a removal: 1 2 3 4 5 becomes 1 2 4 5, then 2 4 5, so the last call
  // removes 5.
  EXPECT_EQ(list_remove_node(list, list_nth(list, 3)), 0);  // middle
  EXPECT_EQ(list_remove_node(list, list_nth(list, 1)), 0);  // first
  EXPECT_EQ(list_remove_node(list, list_nth(list, 3)), 0);  // last
  EXPECT_EQ(values(list), (std::vector<int>{2, 4}));
  EXPECT_EQ(g_destroyed, (std::vector<int>{3, 1, 5}));
  expect_links(list);
  EXPECT_EQ(list_remove_node(list, nullptr), -1);
  EXPECT_EQ(list_remove_node(nullptr, list_nth(list, 1)), -1);
  // Appending after the tail was removed shows that the tail pointer had moved back to 4.
  add(6);
  EXPECT_EQ(values(list), (std::vector<int>{2, 4, 6}));
  expect_links(list);
}

TEST_F(ListTest, DestroyRunsDestructorOnEveryElementAndPopDoesNot) {
  add(1);
  add(2);
  add(3);
  // Popping hands the element to the caller without running the destructor, so the test deletes
  // it.
  Val *popped = static_cast<Val *>(list_pop_front_data(list));
  EXPECT_TRUE(g_destroyed.empty());
  delete popped;
  list_destroy(list);
  // Keeps TearDown from destroying the list a second time.
  list = nullptr;
  EXPECT_EQ(g_destroyed, (std::vector<int>{2, 3}));
}

}  // namespace
