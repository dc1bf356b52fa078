// The allocator in ZQ_CHECK_LEAKS mode. The variable is set before any
// initialiser of the program runs, as it would be in the environment.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "foundation/os/yx_malloc.h"

__attribute__((constructor(101))) static void set_zq_check_leaks() { setenv("ZQ_CHECK_LEAKS", "1", 1); }

namespace {

TEST(YxMallocLeakCheck, CallsAreTheRuntimesMallocAndFree) {
  void *p = yx_malloc(10);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), 10u);  // a runtime block, not a pool block
  yx_page_info pi;
  EXPECT_EQ(yx_malloc_page_info(p, &pi), -1);
  EXPECT_EQ(yx_malloc_pages_in_use(), 0);
  free(p);

  void *q = malloc(24);
  yx_free(q);  // the runtime's free
  void *big = yx_malloc(500);  // no size limit here
  ASSERT_NE(big, nullptr);
  memset(big, 0, 500);
  yx_free(big);
  yx_free(nullptr);
}

}  // namespace
