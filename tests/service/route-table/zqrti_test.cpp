// The route table interface in a namespace of its own, against iproute2.
#include "service/route-table/zqrti.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "service/ifinfo/zqii.h"
#include "tests/platform/iphlp/net_fixture.h"

using qtest::addr_of;
using qtest::ip_json;
using qtest::mask_of;
using qtest::text_of;

namespace {

// Checks route changes made through the zqrti calls against what the ip tool reports, and checks
// the codes those calls return. Each test body runs inside in_ns. The tests change routes through
// the interface and read them back through ip_json or a raw shell call, so the state they share is
// the route table itself. Both sides are turned into plain strings in a multiset, which makes the
// order of the listing irrelevant while duplicates still count. Since later steps build on the
// routes left by earlier ones, the statements within a test can't be reordered freely.
class ZqrtiTest : public qtest::NetFixture {};

// The main table's routes to `prefix` as "via hop dev name metric m".
std::multiset<std::string> routes_to(const std::string& prefix) {
  // A multiset, because a prefix may have several routes and two equal rows must not collapse into
  // one. A row without a gateway gives "via link", and a row without a metric gives metric 0.
  std::multiset<std::string> out;
  for (auto& r : ip_json("-4 route show table main " + prefix))
    out.insert("via " + (r.contains("gateway") ? r.at("gateway").get<std::string>() : std::string("link")) + " dev " +
               r.at("dev").get<std::string>() + " metric " +
               std::to_string(r.contains("metric") ? r.at("metric").get<unsigned>() : 0u));
  return out;
}

// Callback for zqrti_dump, with arg pointing to the multiset to fill. The string must have exactly
// the form that the test builds from the ip output, or the two sets can't match.
int collect(const zqrti_route* r, void* arg) {
  static_cast<std::multiset<std::string>*>(arg)->insert(
      text_of(r->destination) + "/" + std::to_string(__builtin_popcount(r->mask)) + " via " + text_of(r->next_hop) +
      " dev " + std::to_string(r->if_index) + " metric " + std::to_string(r->metric));
  return r->metric == 77 ? -1 : 0;  // a parser failure does not end the walk
}

TEST_F(ZqrtiTest, AddDeleteAndDumpAgainstIproute) {
  in_ns([&] {
    const unsigned d0 = index_of("d0");
    // No index: the interface whose subnet holds the gateway; metric 1.
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.8.0.1"), ZQRTI_NO_INDEX, ZQRTI_NO_METRIC),
              ZQRTI_OK);
    EXPECT_EQ(routes_to("10.50.0.0/16"), (std::multiset<std::string>{"via 10.8.0.1 dev d1 metric 1"}));
    // The same prefix is accepted a second time because gateway and interface differ. Metric 77
    // also makes collect return -1 for this row during the dump below.
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), static_cast<int>(d0), 77),
              ZQRTI_OK);
    EXPECT_EQ(routes_to("10.50.0.0/16"),
              (std::multiset<std::string>{"via 10.8.0.1 dev d1 metric 1", "via 10.9.0.1 dev d0 metric 77"}));
    // A route on its own subnet through the interface's address is on-link.
    ASSERT_EQ(zqrti_add_route(addr_of("10.9.0.128"), mask_of(25), addr_of("10.9.0.2"), static_cast<int>(d0), 2),
              ZQRTI_OK);
    EXPECT_EQ(routes_to("10.9.0.128/25"), (std::multiset<std::string>{"via link dev d0 metric 2"}));

    std::multiset<std::string> dumped, want;
    // Must return 0 although collect returned -1 for the metric 77 row. Had the walk ended there,
    // the routes after it would be missing from the set.
    ASSERT_EQ(zqrti_dump(collect, &dumped), 0);
    auto links = ip_json("link");
    std::map<std::string, std::string> first_addr;  // what an on-link route without a source shows
    for (auto& l : ip_json("-4 addr"))
      if (!l.at("addr_info").empty()) first_addr[l.at("ifname")] = l.at("addr_info").at(0).at("local");
    for (auto& r : ip_json("-4 route show table main")) {
      std::string dst = r.at("dst");
      // The ip tool prints a host route without a length, while collect always writes one.
      if (dst.find('/') == std::string::npos) dst += "/32";
      std::string dev = r.at("dev");
      unsigned index = 0;
      for (auto& l : links)
        if (l.at("ifname") == dev) index = l.at("ifindex");
      // The dump names an address as next hop even for an on-link route, so the expected hop falls
      // back from the gateway to the preferred source, then to the interface's first address.
      std::string hop = r.contains("gateway")   ? r.at("gateway").get<std::string>()
                        : r.contains("prefsrc") ? r.at("prefsrc").get<std::string>()
                                                : first_addr[dev];
      want.insert(dst + " via " + hop + " dev " + std::to_string(index) + " metric " +
                  std::to_string(r.contains("metric") ? r.at("metric").get<unsigned>() : 0u));
    }
    // Equality of the full sets shows both that no main table route is left out and that nothing
    // from elsewhere is reported.
    EXPECT_EQ(dumped, want);

    ASSERT_EQ(zqrti_delete_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), ZQRTI_NO_INDEX), ZQRTI_OK);
    EXPECT_EQ(routes_to("10.50.0.0/16"), (std::multiset<std::string>{"via 10.8.0.1 dev d1 metric 1"}));
    EXPECT_EQ(zqrti_delete_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), ZQRTI_NO_INDEX),
              ZQRTI_OS_ERROR);
    // The on-link route is deleted with the interface's own address as gateway, the same form in
    // which it was added.
    ASSERT_EQ(zqrti_delete_route(addr_of("10.9.0.128"), mask_of(25), addr_of("10.9.0.2"), static_cast<int>(d0)),
              ZQRTI_OK);
    EXPECT_TRUE(routes_to("10.9.0.128/25").empty());
    EXPECT_EQ(zqii_mode(), -1);  // every call stopped what it started
  });
}

TEST_F(ZqrtiTest, RefusalsGiveTheirCodes) {
  in_ns([&] {
    const int d0 = static_cast<int>(index_of("d0"));
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), d0, 5), ZQRTI_OK);
    struct Case {
      const char* what;
      const char* dest;
      uint32_t mask;
      const char* gateway;
      int index;
      int want;
    } cases[] = {
        {"exists (any metric)", "10.50.0.0", mask_of(16), "10.9.0.1", d0, ZQRTI_EXISTS},
        {"mask not a prefix", "10.51.0.0", addr_of("255.0.255.0"), "10.9.0.1", d0, ZQRTI_INVALID_PARAM},
        {"unknown interface", "10.51.0.0", mask_of(16), "10.9.0.1", 9999, ZQRTI_UNKNOWN_IF},
        {"no interface holds the gateway", "10.51.0.0", mask_of(16), "192.0.2.1", ZQRTI_NO_INDEX, ZQRTI_UNKNOWN_IF},
    };
    // Every row asks for metric 9, while the existing route has metric 5. A different metric alone
    // therefore doesn't make a new route, whereas a different gateway and interface did in the
    // test above.
    for (auto& c : cases)
      EXPECT_EQ(zqrti_add_route(addr_of(c.dest), c.mask, addr_of(c.gateway), c.index, 9), c.want) << c.what;
    // The refused adds must leave the first route as it was, still with metric 5 rather than 9.
    EXPECT_EQ(routes_to("10.50.0.0/16"), (std::multiset<std::string>{"via 10.9.0.1 dev d0 metric 5"}));
    EXPECT_STREQ(zqrti_error_text(ZQRTI_EXISTS), "route already exists");
    EXPECT_STREQ(zqrti_error_text(2), "Unknown");
    EXPECT_STREQ(zqrti_error_text(99), "Unknown");
  });
}

// Before Windows Vista a refused add is not retried: an existing route is
// "Unknown" there.
TEST_F(ZqrtiTest, BeforeVistaTheClassicRefusalStands) {
  in_ns([&] {
    // Set before the first zqrti call, so that all calls of this test see version 5.1.
    qtest::set_os_version(5, 1);
    const int d0 = static_cast<int>(index_of("d0"));
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), d0, 5), ZQRTI_OK);
    // Exactly the same add as the line before. With the default version of the other tests, such a
    // repeat gives ZQRTI_EXISTS.
    EXPECT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), d0, 5), ZQRTI_UNKNOWN);
    EXPECT_EQ(zqrti_add_route(addr_of("10.51.0.0"), addr_of("255.0.255.0"), addr_of("10.9.0.1"), d0, 5),
              ZQRTI_INVALID_PARAM);
    EXPECT_EQ(zqrti_set_interface_metric(d0, 0), ZQRTI_NOT_SUPPORTED);
  });
}

// Both routes share prefix and metric, so only gateway and interface tell them apart. The change
// is relative: +1 takes the d1 route from 5 to 6, and -1 brings it back to 5, the second time
// without an index.
TEST_F(ZqrtiTest, MetricChangeTakesTheNamedRouteOnly) {
  in_ns([&] {
    const int d0 = static_cast<int>(index_of("d0")), d1 = static_cast<int>(index_of("d1"));
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.1"), d0, 5), ZQRTI_OK);
    ASSERT_EQ(zqrti_add_route(addr_of("10.50.0.0"), mask_of(16), addr_of("10.8.0.1"), d1, 5), ZQRTI_OK);
    // The second route of the prefix, not the first one listed.
    ASSERT_EQ(zqrti_change_route_metric(addr_of("10.50.0.0"), mask_of(16), addr_of("10.8.0.1"), d1, +1), ZQRTI_OK);
    EXPECT_EQ(routes_to("10.50.0.0/16"),
              (std::multiset<std::string>{"via 10.9.0.1 dev d0 metric 5", "via 10.8.0.1 dev d1 metric 6"}));
    ASSERT_EQ(zqrti_change_route_metric(addr_of("10.50.0.0"), mask_of(16), addr_of("10.8.0.1"), ZQRTI_NO_INDEX, -1),
              ZQRTI_OK);
    EXPECT_EQ(routes_to("10.50.0.0/16"),
              (std::multiset<std::string>{"via 10.9.0.1 dev d0 metric 5", "via 10.8.0.1 dev d1 metric 5"}));
    // A route not in the table: 0, and the table as it was.
    std::string before;
    // Compares the raw listing of all tables, which is stricter than routes_to: a route that
    // strayed into another table would show up too.
    ASSERT_EQ(qtest::shell("ip -j route show table all", &before), 0);
    // Two ways to miss: a prefix that has no route at all, and a known prefix with a gateway that
    // none of its routes uses.
    EXPECT_EQ(zqrti_change_route_metric(addr_of("10.60.0.0"), mask_of(16), addr_of("10.9.0.1"), d0, +1), ZQRTI_OK);
    EXPECT_EQ(zqrti_change_route_metric(addr_of("10.50.0.0"), mask_of(16), addr_of("10.9.0.9"), d0, +1), ZQRTI_OK);
    std::string after;
    ASSERT_EQ(qtest::shell("ip -j route show table all", &after), 0);
    EXPECT_EQ(after, before);
  });
}

TEST_F(ZqrtiTest, InterfaceMetricAndStaticTable) {
  in_ns([&] {
    const int d0 = static_cast<int>(index_of("d0"));
    EXPECT_EQ(zqrti_set_interface_metric(0, 5), ZQRTI_INVALID_PARAM);
    EXPECT_EQ(zqrti_set_interface_metric(9999, 5), ZQRTI_UNKNOWN_IF);
    // Metric 0 is a valid value here, unlike interface index 0 above. It is expected to end up in
    // the registry as a plain 0.
    ASSERT_EQ(zqrti_set_interface_metric(d0, 0), ZQRTI_OK);
    plat::reg::HKEY key;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + qtest::kD0Guid;
    ASSERT_EQ(plat::reg::open_key(plat::reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, plat::reg::KEY_READ, &key), 0u);
    // Starts at 99 so that the 0 expected below can only come from the query itself.
    plat::DWORD v = 99, type = 0, size = sizeof v;
    ASSERT_EQ(plat::reg::query_value(key, "InterfaceMetric", &type, &v, &size), 0u);
    plat::reg::close_key(key);
    EXPECT_EQ(v, 0u);

    EXPECT_EQ(zqrti_DeleteStaticIfTable(), ZQRTI_OK);  // none yet
    ASSERT_EQ(zqrti_CreateStaticIfTable(), ZQRTI_OK);
    // The kept table does not see an address added after it was taken.
    ASSERT_EQ(qtest::net_change("addr add 10.6.0.2/24 dev d1"), 0);
    // No index is given, so the interface must be found by the subnet holding 10.6.0.1. The kept
    // table predates that address, hence the unknown interface.
    ASSERT_EQ(zqrti_add_route(addr_of("10.51.0.0"), mask_of(16), addr_of("10.6.0.1"), ZQRTI_NO_INDEX, 3),
              ZQRTI_UNKNOWN_IF);
    // Once the kept table is dropped, the lookup sees the current addresses, and the very same add
    // succeeds through d1.
    EXPECT_EQ(zqrti_DeleteStaticIfTable(), ZQRTI_OK);
    ASSERT_EQ(zqrti_add_route(addr_of("10.51.0.0"), mask_of(16), addr_of("10.6.0.1"), ZQRTI_NO_INDEX, 3), ZQRTI_OK);
    EXPECT_EQ(routes_to("10.51.0.0/16"), (std::multiset<std::string>{"via 10.6.0.1 dev d1 metric 3"}));
  });
}

}  // namespace
