// Route packages without touching the route table: ids, exclusions and the
// checks of a route addition. No driver runs, so nothing is recorded.
#include <gtest/gtest.h>

#include <set>

#include "service/route/vnkrtm.h"
#include "tests/support/state_root.h"

namespace {

// Exercises the bookkeeping of route packages: how ids are handed out and returned, and which
// exclusions and routes a package accepts. The usual path is init, allocate, exclude, add, apply,
// release, and the tests probe the refusals along it. Failure is 0 when allocating and -1
// elsewhere. Addresses are plain numbers with the first octet on top, so this gateway is
// 172.30.0.1.
constexpr std::uint32_t kVgw = 0xAC1E0001;

// The manager's state outlives a single test, and a second init without a fini fails. Each test
// therefore has to end in TearDown, or the next SetUp would stop with -1.
class VnkrtmPackage : public qtest::StateRootTest {
 protected:
  void SetUp() override { ASSERT_EQ(vnkrtm_init(1), 0); }
  void TearDown() override { vnkrtm_fini(); }
};

TEST_F(VnkrtmPackage, ASecondInitFailsAndFiniAllowsAnother) {
  EXPECT_EQ(vnkrtm_init(1), -1);
  vnkrtm_fini();
  EXPECT_EQ(vnkrtm_init(1), 0);
}

// Ten connections that fail before their routes are applied must not use up
// the ids: each release gives -1 but frees its id.
TEST_F(VnkrtmPackage, NeverAppliedPackagesGiveTheirIdsBack) {
  // Later rounds are the real check: if a release returning -1 kept its id, the second round would
  // get 0 at its first allocation.
  for (int round = 0; round < 3; ++round) {
    std::set<int> ids;
    for (int i = 0; i < VNKRTM_MAX_PACKAGES; ++i) {
      int id = vnkrtm_allocate_route_package(CLASSIC, kVgw);
      ASSERT_GE(id, 1);
      ASSERT_LE(id, VNKRTM_MAX_PACKAGES);
      ids.insert(id);
    }
    // A set drops duplicates, so ten entries prove that all ids handed out were different.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(vnkrtm_allocate_route_package(CLASSIC, kVgw), 0);  // the eleventh
    for (int id : ids) EXPECT_EQ(vnkrtm_release_route_package(id), -1);
    EXPECT_EQ(vnkrtm_release_route_package(*ids.begin()), -1);  // already free
  }
}

TEST_F(VnkrtmPackage, ProfileTypes) {
  EXPECT_EQ(vnkrtm_allocate_route_package(3, kVgw), 0);
  EXPECT_EQ(vnkrtm_allocate_route_package(-1, kVgw), 0);
  vnkrtm_route r{0x0A000000, 0xFF000000, 0, -1, 0};
  for (int type : {DONT_CHANGE_ROUTING, ALL_TRAFIC_THRU_GW}) {
    int id = vnkrtm_allocate_route_package(type, kVgw);
    ASSERT_NE(id, 0);
    EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &r, 0, nullptr), -1) << type;  // no manual additions
  }
  int id = vnkrtm_allocate_route_package(CLASSIC, kVgw);
  EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &r, 0, nullptr), 0);
}

TEST_F(VnkrtmPackage, ExclusionsComeFirstAndAreAtMostTen) {
  int id = vnkrtm_allocate_route_package(CLASSIC, kVgw);
  ASSERT_NE(id, 0);
  EXPECT_EQ(vnkrtm_exclude_subnet(id, nullptr), -1);
  EXPECT_EQ(vnkrtm_exclude_subnet(id + 1, nullptr), -1);
  for (std::uint32_t i = 0; i < 10; ++i) {
    vnkrtm_subnet s{0x0A000000 | i << 8, 0xFFFFFF00};
    EXPECT_EQ(vnkrtm_exclude_subnet(id, &s), 0) << i;
  }
  vnkrtm_subnet eleventh{0x0B000000, 0xFF000000};
  EXPECT_EQ(vnkrtm_exclude_subnet(id, &eleventh), -1);

  // A fresh package, so that the refusal below comes from the route already added and not from the
  // limit of ten.
  int other = vnkrtm_allocate_route_package(CLASSIC, kVgw);
  vnkrtm_route r{0x0A000000, 0xFF000000, 0, -1, 0};
  ASSERT_EQ(vnkrtm_add_route_entry_ex(other, &r, 0, nullptr), 0);
  vnkrtm_subnet late{0x0A010000, 0xFFFF0000};
  EXPECT_EQ(vnkrtm_exclude_subnet(other, &late), -1);  // after the first route
}

TEST_F(VnkrtmPackage, RouteAdditionChecks) {
  int id = vnkrtm_allocate_route_package(CLASSIC, kVgw);
  ASSERT_NE(id, 0);
  struct Case {
    const char* what;
    vnkrtm_route route;
    bool with_exclusion;
    vnkrtm_subnet exclusion;
    int want;
  } cases[] = {
      {"a plain route", {0x0A000000, 0xFF000000, 0, -1, 0}, false, {}, 0},
      {"host bits in the destination", {0x0A000001, 0xFF000000, 0, -1, 0}, false, {}, -1},
      {"host bits in the exclusion", {0x0A000000, 0xFF000000, 0, -1, 0}, true, {0x0A010001, 0xFFFF0000}, -1},
      {"an exclusion equal to the route", {0x0B000000, 0xFF000000, 0, -1, 0}, true, {0x0B000000, 0xFF000000}, 0},
      {"a partially overlapping exclusion", {0x0A000000, 0xFF000000, 0, -1, 0}, true, {0x0A800000, 0xFE8000FF}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &c.route, 0, c.with_exclusion ? &c.exclusion : nullptr), c.want) << c.what;
  EXPECT_EQ(vnkrtm_add_route_entry_ex(id, nullptr, 0, nullptr), -1);
  // Ids run from 1 to 10, so 0 and 11 are the nearest values outside.
  EXPECT_EQ(vnkrtm_add_route_entry_ex(0, &cases[0].route, 0, nullptr), -1);
  EXPECT_EQ(vnkrtm_add_route_entry_ex(11, &cases[0].route, 0, nullptr), -1);
  EXPECT_EQ(vnkrtm_apply_route_requests(0, 1), -1);
  EXPECT_EQ(vnkrtm_release_route_package(11), -1);
}

}  // namespace
