/*
 * Checks that equal texts share one reference-counted record and that the record leaves the intern
 * table with its last reference. Each test takes references by interning or copying, drops them by
 * release or assign, and most read the effect through interned(). That count covers the whole
 * process, so a test must give back everything it took or the counts in later tests go wrong.
 * Growth of the table, use under the lock and use by many threads follow.
 */
#include "foundation/data/yxatom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int interned() {
  // Starting at -1 keeps a call that failed to write the count from passing as an empty table.
  int count = -1;
  EXPECT_EQ(yxatom_table_stats(&count, nullptr), 0);
  return count;
}

TEST(YxAtom, EqualTextsGiveOneAtom) {
  std::string t1 = "gateway", t2 = "gateway";
  YxAtom a, b, c;
  yxatom_from_str(&a, t1.c_str());
  yxatom_from_str(&b, t2.c_str());
  yxatom_from_str(&c, "gateways");
  EXPECT_TRUE(yxatom_eq(&a, &b));
  EXPECT_EQ(a.rec, b.rec);
  EXPECT_FALSE(yxatom_eq(&a, &c));
  EXPECT_EQ(interned(), 2);
  t1.assign("changed");  // the atom keeps its own copy of the text
  yxatom_release(&a);
  EXPECT_TRUE(yxatom_is_null(&a));
  EXPECT_STREQ(yxatom_str(&b), "gateway");
  EXPECT_EQ(interned(), 2);
  yxatom_release(&b);
  yxatom_release(&c);
  EXPECT_EQ(interned(), 0);
}

TEST(YxAtom, StaticAtoms) {
  YxAtom e, n, z{};
  yxatom_from_str(&e, "");
  yxatom_from_str(&n, nullptr);
  EXPECT_TRUE(yxatom_eq(&e, &yxatom_empty_atom));
  EXPECT_TRUE(yxatom_eq(&n, &yxatom_null_atom));
  EXPECT_FALSE(yxatom_eq(&e, &n));
  EXPECT_TRUE(yxatom_is_null(&n));
  EXPECT_FALSE(yxatom_is_null(&e));
  EXPECT_TRUE(yxatom_is_null(&z));
  EXPECT_TRUE(yxatom_eq(&z, &yxatom_null_atom));
  EXPECT_STREQ(yxatom_str(&e), "");
  EXPECT_EQ(yxatom_str(&n), nullptr);
  YxAtom more;
  yxatom_empty(&more);
  EXPECT_TRUE(yxatom_eq(&more, &e));
  for (int i = 0; i < 5; i++) {  // never freed, however often released
    YxAtom x;
    yxatom_copy(&x, &yxatom_empty_atom);
    yxatom_release(&x);
    yxatom_release(&more);
  }
  EXPECT_STREQ(yxatom_str(&yxatom_empty_atom), "");
  yxatom_release(&n);
  EXPECT_TRUE(yxatom_is_null(&yxatom_null_atom));
}

TEST(YxAtom, ReinterningAfterTheLastReleaseMakesANewRecord) {
  YxAtom a, b;
  yxatom_from_str(&a, "route");
  yxatom_copy(&b, &a);  // two references
  yxatom_release(&a);
  yxatom_release(&b);
  EXPECT_EQ(interned(), 0);  // the record is gone
  YxAtom c;
  yxatom_from_str(&c, "route");
  EXPECT_EQ(interned(), 1);
  EXPECT_STREQ(yxatom_str(&c), "route");
  yxatom_release(&c);  // a count of 1: one release frees it
  EXPECT_EQ(interned(), 0);
}

TEST(YxAtom, CopyAndAssignCountReferences) {
  YxAtom a, b, c;
  yxatom_from_str(&a, "dns");
  yxatom_from_str(&b, "wins");
  yxatom_copy(&c, &a);
  yxatom_assign(&c, &c);  // itself: unchanged
  EXPECT_TRUE(yxatom_eq(&c, &a));
  yxatom_release(&a);
  // The self-assignment above kept c's reference: with a released, c is the only holder of "dns"
  // and still reads it.
  EXPECT_STREQ(yxatom_str(&c), "dns");
  yxatom_assign(&c, &b);  // drops the last reference of "dns"
  EXPECT_EQ(interned(), 1);
  EXPECT_TRUE(yxatom_eq(&c, &b));
  yxatom_release(&b);
  EXPECT_STREQ(yxatom_str(&c), "wins");
  // Static atoms are not counted in the table, so replacing the last "wins" leaves it empty.
  yxatom_assign(&c, &yxatom_empty_atom);
  EXPECT_EQ(interned(), 0);
  YxAtom d;
  yxatom_from_str(&d, "x");
  yxatom_assign(&c, &d);  // from a static atom to an interned one
  yxatom_release(&d);
  EXPECT_STREQ(yxatom_str(&c), "x");
  yxatom_release(&c);
  EXPECT_EQ(interned(), 0);
}

TEST(YxAtom, LongTextsAreInterned) {
  const std::string big(5000, 'q');
  YxAtom a, b;
  yxatom_from_str(&a, big.c_str());
  yxatom_from_str(&b, (big.substr(0, 4999) + "q").c_str());
  EXPECT_TRUE(yxatom_eq(&a, &b));
  EXPECT_EQ(strlen(yxatom_str(&a)), 5000u);
  yxatom_release(&a);
  yxatom_release(&b);
}

TEST(YxAtom, InternTableGrowsAtTwiceItsBuckets) {
  // 0x8000 atoms are twice the 0x4000 buckets. The check at index 0x7FFE sees 0x7FFF atoms and no
  // growth yet; the next atom doubles the buckets. Buckets are kept once added, so no earlier test
  // in the process may have interned this many.
  std::vector<YxAtom> atoms(0x8000);
  int buckets = 0;
  for (int i = 0; i < 0x8000; i++) {
    yxatom_from_str(&atoms[i], ("a" + std::to_string(i)).c_str());
    if (i == 0x7FFE) {
      yxatom_table_stats(nullptr, &buckets);
      EXPECT_EQ(buckets, 0x4000);  // 0x7FFF atoms
    }
  }
  yxatom_table_stats(nullptr, &buckets);
  EXPECT_EQ(buckets, 0x8000);
  // After the growth, 33 samples are interned again to see that their records are still found and
  // not duplicated.
  for (int i = 0; i < 0x8000; i += 997) {
    YxAtom again;
    yxatom_from_str(&again, ("a" + std::to_string(i)).c_str());
    EXPECT_TRUE(yxatom_eq(&again, &atoms[i]));
    yxatom_release(&again);
  }
  for (YxAtom &a : atoms)
    yxatom_release(&a);
  EXPECT_EQ(interned(), 0);
  yxatom_table_stats(nullptr, &buckets);
  EXPECT_EQ(buckets, 0x8000);  // grow only
}

TEST(YxAtom, HolderOfTheLockWorksWithoutBlocking) {
  ASSERT_EQ(yxatom_lock(), 0);
  YxAtom a, b;
  yxatom_from_str(&a, "locked");
  yxatom_copy(&b, &a);
  yxatom_release(&a);
  YxAtom other{};
  // The holder's own calls above went through while the lock was held. This thread can finish only
  // after the unlock, and other is read after join, so the two threads never touch it at once.
  std::thread t([&] { yxatom_from_str(&other, "locked"); });  // waits for the unlock
  yxatom_unlock();
  t.join();
  EXPECT_TRUE(yxatom_eq(&other, &b));
  yxatom_release(&other);
  yxatom_release(&b);
  EXPECT_EQ(interned(), 0);
}

// Threads intern, copy, assign and release atoms of a few shared texts; every
// atom of a text must be the same record, and nothing stays interned.
TEST(YxAtomStress, ThreadsShareTheInternTable) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 16;
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; i++)
    texts.push_back("text" + std::to_string(i));
  YxAtom pinned[kTexts];  // held throughout, to compare against
  for (int i = 0; i < kTexts; i++)
    yxatom_from_str(&pinned[i], texts[i].c_str());
  // Each thread writes only its own slot, so no lock is needed, and the main thread reads after
  // the joins.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(unsigned(t) + 11);
      std::vector<std::pair<int, YxAtom>> mine;
      for (int step = 0; step < 8000; step++) {
        const int i = int(rng() % kTexts);
        switch (rng() % 4) {
          case 0: {
            YxAtom a;
            yxatom_from_str(&a, texts[i].c_str());
            bad[t] += !yxatom_eq(&a, &pinned[i]);
            // The reference moves into mine with the atom, so a is not released here.
            mine.emplace_back(i, a);
            break;
          }
          case 1:
            if (!mine.empty()) {
              YxAtom c;
              yxatom_copy(&c, &mine.back().second);
              mine.emplace_back(mine.back().first, c);
            }
            break;
          case 2:
            if (!mine.empty()) {
              auto &[j, a] = mine[rng() % mine.size()];
              yxatom_assign(&a, &pinned[i]);
              // The index must change with the atom, or case 3 would compare it with the wrong
              // text.
              j = i;
            }
            break;
          case 3:
            if (!mine.empty()) {
              auto &[j, a] = mine.back();
              bad[t] += strcmp(yxatom_str(&a), texts[j].c_str()) != 0;
              yxatom_release(&a);
              mine.pop_back();
            }
            break;
        }
        // Texts nobody pins come and go.
        YxAtom transient;
        // The names carry the thread number and step % 5, so no other thread holds them and each
        // release removes the record while the others search the table.
        yxatom_from_str(&transient, ("t" + std::to_string(t) + "_" + std::to_string(step % 5)).c_str());
        yxatom_release(&transient);
      }
      for (auto &[j, a] : mine)
        yxatom_release(&a);
    });
  }
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(bad[t], 0) << "thread " << t;
  // All threads have dropped what was in mine, so just the 16 pinned texts remain.
  EXPECT_EQ(interned(), kTexts);
  for (YxAtom &a : pinned)
    yxatom_release(&a);
  EXPECT_EQ(interned(), 0);
}

}  // namespace
