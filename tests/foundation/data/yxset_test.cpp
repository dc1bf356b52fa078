/*
 * Checks the in-memory set: a named, reference-counted object whose attributes hold further sets,
 * so that plain text is a set without attributes. A new set starts with count 0 and storing it in
 * an attribute adds a reference, so the tests hand fresh values straight to their parents and wrap
 * the roots in Owned. Atom does the same job for attribute names passed as atoms. On that base the
 * tests cover replacing, typed access, copying to a chosen depth, cycles and filtered iteration,
 * mostly by comparing pointers and reference counts to tell a shared value from a copied one.
 */
#include "foundation/data/yxset.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An atom that releases itself.
struct Atom {
  explicit Atom(const char* text) { yxatom_from_str(&atom, text); }
  ~Atom() { yxatom_release(&atom); }
  // Two copies would both release the one atom taken in the constructor.
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;
  // The pointer refers to this object's own member, so it must not outlive the Atom.
  const YxAtom* get() const { return &atom; }
  YxAtom atom;
};

// A set that the test owns (one reference), released at the end.
struct Owned {
  // Takes a fresh set from count 0 to 1, so the release in the destructor destroys it unless
  // something else still holds it.
  explicit Owned(yxset* s) : set(s) { yxset_addref(set); }
  ~Owned() { yxset_release(set); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  yxset* set;
};

// Text is held as the name of a set without attributes. The result has count 0, so the attribute
// that stores it becomes its sole owner.
yxset* scalar(const char* name) {
  return yxset_new(name);
}

TEST(YxSet, NewSetHasCountZeroAndValuesCountTheirParents) {
  yxset* shared = scalar("v");
  EXPECT_EQ(shared->refcount, 0);
  Owned p1(yxset_new("p1"));
  Owned p2(yxset_new("p2"));
  Atom a("a");
  ASSERT_EQ(yxset_add_attr(p1.set, a.get(), shared), 0);
  ASSERT_EQ(yxset_add_attr(p2.set, a.get(), shared), 0);
  // One reference from each parent; neither the creation nor the local pointer counts.
  EXPECT_EQ(shared->refcount, 2);
  yxset_release(p1.set);  // destroys p1 (count back to 0)...
  p1.set = reinterpret_cast<yxset*>(1);  // ...and a marker is ignored by release
  EXPECT_EQ(shared->refcount, 1);
  EXPECT_STREQ(yxset_name(yxset_get_attr(p2.set, a.get())), "v");
  EXPECT_EQ(yxset_add_attr(p2.set, a.get(), nullptr), -1);
}

int interned_atoms() {
  int n = -1;
  yxatom_table_stats(&n, nullptr);
  return n;
}

// A destroyed set releases the atoms of its names, so the intern table shows
// whether it is gone.
TEST(YxSet, ReleaseOfAFreshSetDestroysIt) {
  // Must come before the first count, so that the table and this atom are already part of the
  // baseline.
  Atom table("makes the intern table");
  const int before = interned_atoms();
  yxset* s = yxset_new("gone");
  yxset_set_str(s, "child", "c");
  // Three new names: "gone", "child" and "c".
  EXPECT_EQ(interned_atoms(), before + 3);
  // The count is still 0 here, and release destroys the set all the same, together with its child.
  yxset_release(s);
  EXPECT_EQ(interned_atoms(), before);
  // Small integers posing as pointers, with 0 as the null pointer, must be ignored rather than
  // dereferenced.
  for (uintptr_t marker = 0; marker <= 9; marker++) yxset_release(reinterpret_cast<yxset*>(marker));
}

TEST(YxSet, SetAttrReplacesOnlyTheFirstOfEqualNames) {
  Owned s(yxset_new("s"));
  Atom a("a");
  yxset_add_attr(s.set, a.get(), scalar("one"));
  yxset_add_attr(s.set, a.get(), scalar("two"));
  yxset* three = scalar("three");
  // 1 means an existing attribute was replaced, 0 (as for b below) that a new one was added. Of
  // the two attributes named a, the one holding "one" changes and "two" stays in second place.
  EXPECT_EQ(yxset_set_attr(s.set, a.get(), three), 1);
  EXPECT_EQ(yxset_set_attr(s.set, a.get(), three), 1);  // already that value
  // Storing the value that is already there must leave its count alone: a second reference would
  // leak, and a release without one would destroy it.
  EXPECT_EQ(three->refcount, 1);
  ASSERT_EQ(yxset_num_attrs(s.set), 2);
  EXPECT_STREQ(yxset_name(yxset_nth_value(s.set, 0)), "three");
  EXPECT_STREQ(yxset_name(yxset_nth_value(s.set, 1)), "two");
  EXPECT_EQ(yxset_nth_value(s.set, 2), nullptr);
  Atom b("b");
  EXPECT_EQ(yxset_set_attr(s.set, b.get(), scalar("new")), 0);
  EXPECT_EQ(yxset_num_attrs(s.set), 3);
  EXPECT_EQ(yxset_set_attr(s.set, b.get(), nullptr), -1);
}

TEST(YxSet, SetAttrKeepsANewValueHeldOnlyByTheOldOne) {
  // parent.a = old, old.inner = child; storing child in parent.a releases
  // old, which held child's only reference.
  Owned parent(yxset_new("parent"));
  yxset* old = yxset_new("old");
  yxset_set_str(old, "inner", "child");
  yxset_set_attr_val(parent.set, "a", old);
  yxset* child = yxset_get_attr_create(old, "inner", false);
  ASSERT_EQ(child->refcount, 1);
  EXPECT_EQ(yxset_set_attr_val(parent.set, "a", child), 1);
  ASSERT_EQ(yxset_num_attrs(parent.set), 1);
  EXPECT_STREQ(yxset_get_str(parent.set, "a"), "child");
  // The new attribute's reference has to be taken before old is released: the count goes from 1 to
  // 2, then back to 1 when old is destroyed. In the reverse order child would be freed before it
  // is stored.
  EXPECT_EQ(child->refcount, 1);
}

TEST(YxSet, TextAccessors) {
  Owned s(yxset_new("s"));
  // A null attribute name stands for the set's own name, for reading here and for renaming below.
  EXPECT_STREQ(yxset_get_str(s.set, nullptr), "s");
  EXPECT_STREQ(yxset_get_str(s.set, "missing"), "");
  EXPECT_EQ(yxset_set_str(s.set, "k", "v1"), 0);
  EXPECT_EQ(yxset_set_str(s.set, "k", "v2"), 1);
  EXPECT_STREQ(yxset_get_str(s.set, "k"), "v2");
  EXPECT_EQ(yxset_set_str(s.set, nullptr, "renamed"), 0);
  EXPECT_STREQ(yxset_name(s.set), "renamed");

  EXPECT_EQ(yxset_get_attr_create(s.set, "none", false), nullptr);
  // With true a missing attribute is added with an empty-named value; the second call then finds
  // that same value instead of adding another.
  yxset* made = yxset_get_attr_create(s.set, "none", true);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(yxset_name(made), "");
  EXPECT_EQ(yxset_get_attr_create(s.set, "none", true), made);

  Atom empty("");
  yxset_add_attr(s.set, empty.get(), scalar("x"));
  yxset_add_attr(s.set, empty.get(), scalar("y"));
  yxset* y = yxset_find_member(s.set, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(yxset_name(y), "y");
  EXPECT_EQ(yxset_find_member(s.set, "v2"), nullptr);  // a named attribute is no member
}

TEST(YxSet, IntegersAre64BitAndReadInAnyBase) {
  struct Case {
    const char* text;
    int found;
    int64_t value;
  };
  // The prefix chooses the base, so "010" is octal 8. The two large values catch 32-bit handling:
  // 4294967296 would be cut to 0, and 0xFFFFFFFF would turn into -1. Empty text counts as no
  // number.
  const Case cases[] = {
      {"0x10", 1, 16},
      {"010", 1, 8},
      {"42", 1, 42},
      {"-17", 1, -17},
      {"4294967296", 1, 4294967296LL},
      {"0xFFFFFFFF", 1, 0xFFFFFFFFLL},
      {"", 0, 0},
  };
  Owned s(yxset_new("s"));
  for (const Case& c : cases) {
    yxset_set_str(s.set, "n", c.text);
    int64_t v = 0;
    EXPECT_EQ(yxset_get_int(s.set, "n", &v), c.found) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  int64_t v = 0;
  EXPECT_EQ(yxset_get_int(s.set, "missing", &v), 0);

  // Includes values just outside the signed 32-bit range on both sides, such as 1 << 31, and the
  // two ends of the 64-bit range.
  for (int64_t n : {int64_t{0}, int64_t{1} << 31, int64_t{3000000000}, int64_t{-3000000000}, INT64_MAX, INT64_MIN}) {
    ASSERT_EQ(yxset_set_int(s.set, "n", n), s.set);
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, n);
    EXPECT_STREQ(yxset_get_str(s.set, "n"), text);
    EXPECT_EQ(yxset_get_int(s.set, "n", &v), 1);
    EXPECT_EQ(v, n);
  }
  yxset* named = yxset_new("0x20");
  EXPECT_EQ(yxset_get_int(named, nullptr, &v), 1);
  EXPECT_EQ(v, 32);
  yxset_release(named);
}

TEST(YxSet, TypedValues) {
  Owned s(yxset_new("s"));
  int object = 0;
  // For a pointer the argument is itself the value to store, whereas the integer type below is
  // given the address of an int64_t.
  ASSERT_EQ(yxset_set_typed(s.set, "p", YXSET_TYPE_PTR, &object), s.set);
  std::string text = yxset_get_str(s.set, "p");
  EXPECT_EQ(text.rfind("0x", 0), 0u) << text;
  EXPECT_EQ(text.find("0x", 1), std::string::npos) << text;
  // The prefix appears once, followed by two digits for each byte, zero-padded: 18 characters for
  // an 8-byte pointer.
  EXPECT_EQ(text.size(), 2 + 2 * sizeof(void*)) << text;
  int64_t back = 0;
  ASSERT_EQ(yxset_get_int(s.set, "p", &back), 1);
  EXPECT_EQ(static_cast<uintptr_t>(back), reinterpret_cast<uintptr_t>(&object));

  ASSERT_EQ(yxset_set_typed(s.set, "t", YXSET_TYPE_STR, "hello"), s.set);
  EXPECT_STREQ(yxset_get_str(s.set, "t"), "hello");
  int64_t n = 5000000000;
  ASSERT_EQ(yxset_set_typed(s.set, "i", YXSET_TYPE_INT, &n), s.set);
  EXPECT_STREQ(yxset_get_str(s.set, "i"), "5000000000");

  Owned tree(yxset_new("tree"));
  yxset_set_str(tree.set, "leaf", "l");
  // A set is stored as a deep copy, so neither the top nor its leaf is shared with the caller's
  // tree.
  ASSERT_EQ(yxset_set_typed(s.set, "c", YXSET_TYPE_SET, tree.set), s.set);
  yxset* copy = yxset_get_attr_create(s.set, "c", false);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, tree.set);
  EXPECT_NE(yxset_nth_value(copy, 0), yxset_nth_value(tree.set, 0));
  EXPECT_STREQ(yxset_get_str(copy, "leaf"), "l");

  // An unknown type or a null value gives null, and the failed call must not leave an empty
  // attribute x behind.
  EXPECT_EQ(yxset_set_typed(s.set, "x", 17, "v"), nullptr);
  EXPECT_EQ(yxset_set_typed(s.set, "x", YXSET_TYPE_STR, nullptr), nullptr);
  EXPECT_EQ(yxset_get_attr_create(s.set, "x", false), nullptr);
}

TEST(YxSet, AddrefStopsBelowTheLimit) {
  yxset* s = yxset_new("s");
  s->refcount = 0x7FFFFFF5;
  yxset_addref(s);
  // The count saturates here: the first addref reaches this value and the second leaves it
  // unchanged.
  EXPECT_EQ(s->refcount, 0x7FFFFFF6);
  yxset_addref(s);
  EXPECT_EQ(s->refcount, 0x7FFFFFF6);
  // Puts back the count of a single owner, so that the release below really destroys the set.
  s->refcount = 1;
  yxset_release(s);
}

// a -> {x: b -> {y: leaf}, z: b}
struct Tree {
  Tree() : root(yxset_new("a")) {
    b = yxset_new("b");
    yxset_set_str(b, "y", "leaf");
    yxset_set_attr_val(root.set, "x", b);
    Atom z("z");
    yxset_add_attr(root.set, z.get(), b);
  }
  Owned root;
  // Not an owner: b lives through the two references held by root's attributes x and z.
  yxset* b;
};

TEST(YxSet, CopyDepthZeroSharesTheValues) {
  Tree t;
  Owned copy(yxset_copy(t.root.set, 0));
  EXPECT_STREQ(yxset_name(copy.set), "a");
  EXPECT_EQ(yxset_nth_value(copy.set, 0), t.b);
  EXPECT_EQ(yxset_nth_value(copy.set, 1), t.b);
  // Two references from the original's x and z, and two more from the copy's.
  EXPECT_EQ(t.b->refcount, 4);
}

TEST(YxSet, CopyDepthOneCopiesOneLevel) {
  Tree t;
  Owned copy(yxset_copy(t.root.set, 1));
  yxset* x = yxset_nth_value(copy.set, 0);
  yxset* z = yxset_nth_value(copy.set, 1);
  EXPECT_NE(x, t.b);
  EXPECT_NE(x, z);  // without sharing each occurrence is its own copy
  EXPECT_EQ(yxset_nth_value(x, 0), yxset_nth_value(t.b, 0));  // the level below is shared
}

TEST(YxSet, DeepCopySharesNothing) {
  Tree t;
  yxset* leaf = yxset_nth_value(t.b, 0);
  // A depth of -1 copies the whole tree.
  Owned copy(yxset_copy_locked(t.root.set, -1));
  yxset* x = yxset_nth_value(copy.set, 0);
  EXPECT_NE(x, t.b);
  EXPECT_NE(yxset_nth_value(x, 0), leaf);
  EXPECT_STREQ(yxset_get_str(x, "y"), "leaf");
  EXPECT_EQ(leaf->refcount, 1);
  EXPECT_EQ(t.b->refcount, 2);
}

TEST(YxSet, CopyExRenamesAndKeepsSharing) {
  Tree t;
  Atom name("renamed");
  // The last argument keeps sharing: b, reached through both x and z, is copied once and that copy
  // is stored twice, hence its count of 2.
  Owned copy(yxset_copy_ex(t.root.set, -1, name.get(), true));
  EXPECT_STREQ(yxset_name(copy.set), "renamed");
  yxset* x = yxset_nth_value(copy.set, 0);
  EXPECT_NE(x, t.b);
  EXPECT_EQ(yxset_nth_value(copy.set, 1), x);
  EXPECT_EQ(x->refcount, 2);
  EXPECT_STREQ(yxset_name(x), "b");  // only the top takes the new name

  YxAtom null_atom;
  // An atom made from null asks for no new name, so the copy keeps "a".
  yxatom_from_str(&null_atom, nullptr);
  Owned same(yxset_copy_ex(t.root.set, 0, &null_atom, false));
  EXPECT_STREQ(yxset_name(same.set), "a");
}

// a -> {x: b -> {y: leaf, back: a}}: a whole-tree copy, plain, shared or
// through a typed attribute, is refused (none) and leaves the originals as
// they were; a copy of bounded depth still unrolls the cycle.
TEST(YxSet, WholeTreeCopyRefusesACycle) {
  Owned a(yxset_new("a"));
  yxset* b = yxset_new("b");
  yxset_set_str(b, "y", "leaf");
  yxset_set_attr_val(a.set, "x", b);
  yxset_set_attr_val(b, "back", a.set);
  // Compared again after the refusals: a half-built copy that was dropped without giving back its
  // references would show up as a higher count.
  const int refs_a = a.set->refcount, refs_b = b->refcount;

  EXPECT_EQ(yxset_copy(a.set, -1), nullptr);
  EXPECT_EQ(yxset_copy_locked(b, -1), nullptr);
  EXPECT_EQ(yxset_copy_ex(a.set, -1, nullptr, true), nullptr);
  Owned holder(yxset_new("holder"));
  EXPECT_EQ(yxset_set_typed(holder.set, "c", YXSET_TYPE_SET, a.set), nullptr);
  EXPECT_EQ(yxset_get_attr_create(holder.set, "c", false), nullptr);
  EXPECT_EQ(a.set->refcount, refs_a);
  EXPECT_EQ(b->refcount, refs_b);

  {
    // Depth 2 copies the top and two levels below it, then shares what comes next, so the cycle
    // ends at the original b.
    Owned two(yxset_copy(a.set, 2));  // a' -> b' -> a'' -> b (shared)
    ASSERT_NE(two.set, nullptr);
    yxset* b2 = yxset_nth_value(two.set, 0);
    EXPECT_NE(b2, b);
    yxset* a2 = yxset_get_attr_create(b2, "back", false);
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2, a.set);
    EXPECT_EQ(yxset_nth_value(a2, 0), b);
  }
  // A shared sub-object that is no cycle is still copied.
  Owned dag(yxset_new("dag"));
  yxset_set_attr_val(dag.set, "p", b);
  Atom q("q");
  yxset_add_attr(dag.set, q.get(), yxset_nth_value(b, 0));
  // Has to happen before the copy, because dag reaches the cycle through p and would be refused
  // too. It also drops b's reference to a; otherwise a and b would keep each other alive after the
  // test.
  yxset_set_attr_val(b, "back", scalar("end"));  // breaks the cycle
  Owned copy(yxset_copy(dag.set, -1));
  ASSERT_NE(copy.set, nullptr);
  EXPECT_STREQ(yxset_get_str(yxset_nth_value(copy.set, 0), "back"), "end");
}

TEST(YxSet, IterationWithFilters) {
  // (r :item (one :id (1)) :other (two :id (2)) :item (three) :item (four :id (4)))
  Owned r(yxset_new("r"));
  Atom item("item"), other("other"), id("id");
  const struct {
    const YxAtom* attr;
    const char* name;
    bool has_id;
  } members[] = {{item.get(), "one", true}, {other.get(), "two", true}, {item.get(), "three", false},
                 {item.get(), "four", true}};
  for (const auto& m : members) {
    yxset* v = yxset_new(m.name);
    // The value is the same everywhere, since the expected results depend only on whether id is
    // present.
    if (m.has_id) yxset_set_str(v, "id", "x");
    yxset_add_attr(r.set, m.attr, v);
  }
  // Lists what the iterator visits as "attribute=value name". The first filter selects by
  // attribute name, the second keeps values that themselves have the given attribute; null leaves
  // that filter off. With both set a value must pass both, so "three" drops out for lack of an id
  // and "two" for its attribute name.
  auto run = [&](const YxAtom* attr, const YxAtom* inner) {
    std::vector<std::string> seen;
    yxset_iter it;
    if (attr || inner) {
      yxset_iter_init_filter(&it, r.set, attr, inner);
    } else {
      yxset_iter_init(&it, r.set);
    }
    while (yxset* v = yxset_iter_next(&it)) seen.push_back(std::string(yxset_iter_attr_name(&it)) + "=" + yxset_name(v));
    yxset_iter_destroy(&it);
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(run(nullptr, nullptr), (V{"item=one", "other=two", "item=three", "item=four"}));
  EXPECT_EQ(run(item.get(), nullptr), (V{"item=one", "item=three", "item=four"}));
  EXPECT_EQ(run(item.get(), id.get()), (V{"item=one", "item=four"}));
  EXPECT_EQ(run(nullptr, id.get()), (V{"item=one", "other=two", "item=four"}));
}

TEST(YxSet, InitTakesNameAndPairs) {
  yxset* s = yxset_new("");
  Atom name("built");
  yxset_pair pairs[2];
  yxatom_from_str(&pairs[0].attr, "a");
  pairs[0].value = scalar("1");
  yxatom_from_str(&pairs[1].attr, "b");
  pairs[1].value = scalar("2");
  // Fills a set that already exists, replacing its empty name and adding the pairs in array order.
  yxset_init(s, name.get(), pairs, 2);
  EXPECT_STREQ(yxset_name(s), "built");
  EXPECT_STREQ(yxset_get_str(s, "a"), "1");
  EXPECT_STREQ(yxset_get_str(s, "b"), "2");
  // The value came in with count 0, so the set's attribute holds the one reference and the release
  // below frees it too.
  EXPECT_EQ(yxset_nth_value(s, 1)->refcount, 1);
  yxset_release(s);
}

}  // namespace
