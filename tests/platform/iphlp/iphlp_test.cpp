// The IP Helper stand-in against what iproute2 reports of the same
// namespace.
#include "platform/iphlp/iphlp.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "tests/platform/iphlp/net_fixture.h"

namespace ip = plat::iphlp;
using qtest::addr_of;
using qtest::ip_json;
using qtest::mask_of;
using qtest::text_of;

namespace {

// Compares the address, interface and route calls with the JSON that iproute2 prints for the same
// network namespace. Both sides are turned into the same text or numbers, so that whole tables can
// be compared at once. The tests change the network from either side, through the calls under test
// or through ip commands, and then read it back from the other. Each test body runs inside
// in_ns(), so a failed ASSERT there leaves only that lambda.
class IphlpTest : public qtest::NetFixture {};

// Reads a table in the Windows manner and checks the size rules on the way. A null buffer gives
// the size needed, one byte less must fail and report the full size again, and the exact size must
// succeed. The network must not change between the calls, or the sizes would differ.
template <class T>
std::vector<unsigned char> read_table(plat::DWORD (*fn)(T*, plat::ULONG*, plat::BOOL)) {
  plat::ULONG size = 0;
  EXPECT_EQ(fn(nullptr, &size, plat::FALSE), plat::ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buf(size);
  plat::ULONG small = size - 1;
  EXPECT_EQ(fn(reinterpret_cast<T*>(buf.data()), &small, plat::FALSE), plat::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, size);
  EXPECT_EQ(fn(reinterpret_cast<T*>(buf.data()), &size, plat::FALSE), ip::NO_ERROR);
  return buf;
}

std::vector<ip::MIB_IPFORWARDROW> forward_rows() {
  auto buf = read_table(ip::get_ip_forward_table);
  auto* t = reinterpret_cast<ip::MIB_IPFORWARDTABLE*>(buf.data());
  // The rows are copied out because the table lies in a local buffer that ends with this function.
  return {t->table, t->table + t->dwNumEntries};
}

// The main table as iproute2 shows it, in the forward table's terms: for
// each row "dest/prefix via hop dev index metric m".
std::multiset<std::string> ip_routes() {
  std::multiset<std::string> out;
  auto links = ip_json("link");
  // iproute2 names a route's device while the forward table gives its number, so names are
  // translated through this map.
  std::map<std::string, unsigned> index;
  for (auto& l : links) index[l.at("ifname")] = l.at("ifindex");
  auto addrs = ip_json("-4 addr");
  std::map<std::string, std::string> first_addr;
  for (auto& l : addrs)
    if (!l.at("addr_info").empty()) first_addr[l.at("ifname")] = l.at("addr_info").at(0).at("local");
  for (auto& r : ip_json("-4 route show table main")) {
    // Entries such as blackhole or unreachable routes are left out of the comparison. iproute2
    // prints no type for a plain unicast route.
    if (r.contains("type") && r.at("type") != "unicast") continue;
    std::string dst = r.at("dst");
    if (dst == "default") dst = "0.0.0.0/0";
    if (dst.find('/') == std::string::npos) dst += "/32";
    std::string dev = r.at("dev");
    std::string hop = r.contains("gateway") ? r.at("gateway").get<std::string>()
                      : r.contains("prefsrc") ? r.at("prefsrc").get<std::string>()
                                              : first_addr[dev];
    unsigned metric = r.contains("metric") ? r.at("metric").get<unsigned>() : 0;
    out.insert(dst + " via " + hop + " dev " + std::to_string(index[dev]) + " metric " + std::to_string(metric));
  }
  return out;
}

std::multiset<std::string> table_routes() {
  std::multiset<std::string> out;
  for (auto& r : forward_rows())
    out.insert(text_of(r.dwForwardDest) + "/" + std::to_string(__builtin_popcount(r.dwForwardMask)) + " via " +
               text_of(r.dwForwardNextHop) + " dev " + std::to_string(r.dwForwardIfIndex) + " metric " +
               std::to_string(r.dwForwardMetric1));
  return out;
}

// Addresses and mask are in network byte order. The type is set to indirect even for a route that
// turns out to be on-link, so a test that reads DIRECT back knows it was worked out from the next
// hop.
ip::MIB_IPFORWARDROW route_row(const char* dest, int prefix, const char* hop, unsigned index, unsigned metric) {
  ip::MIB_IPFORWARDROW row{};
  row.dwForwardDest = addr_of(dest);
  row.dwForwardMask = mask_of(prefix);
  row.dwForwardNextHop = addr_of(hop);
  row.dwForwardIfIndex = index;
  row.dwForwardType = ip::MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = ip::MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = metric;
  return row;
}

TEST_F(IphlpTest, InterfaceFactsEqualIproute) {
  in_ns([&] {
    // DHCP is switched on for d0 alone, so the adapter list below must report 1 for d0 and 0 for
    // d1.
    qtest::set_interface_dword(qtest::kD0Guid, "EnableDHCP", 1);
    auto links = ip_json("link");
    plat::DWORD count = 0;
    ASSERT_EQ(ip::get_number_of_interfaces(&count), ip::NO_ERROR);
    EXPECT_EQ(count, links.size());

    // Address table: one row per IPv4 address.
    auto buf = read_table(ip::get_ip_addr_table);
    auto* at = reinterpret_cast<ip::MIB_IPADDRTABLE*>(buf.data());
    // Sets are compared because the two sides need not list the addresses in the same order.
    std::set<std::string> ours, theirs;
    for (plat::DWORD i = 0; i < at->dwNumEntries; ++i) {
      const auto& r = at->table[i];
      ours.insert(text_of(r.dwAddr) + " " + text_of(r.dwMask) + " " + std::to_string(r.dwIndex));
    }
    for (auto& l : ip_json("-4 addr"))
      for (auto& a : l.at("addr_info"))
        theirs.insert(a.at("local").get<std::string>() + " " + text_of(mask_of(a.at("prefixlen"))) + " " +
                      std::to_string(l.at("ifindex").get<unsigned>()));
    EXPECT_EQ(ours, theirs);

    // Interface entries: MTU, hardware address, description.
    for (auto& l : links) {
      ip::MIB_IFROW row{};
      row.dwIndex = l.at("ifindex");
      ASSERT_EQ(ip::get_if_entry(&row), ip::NO_ERROR);
      EXPECT_EQ(row.dwMtu, l.at("mtu").get<unsigned>());
      std::string name = l.at("ifname");
      bool loop = name == "lo";
      EXPECT_EQ(row.dwType, loop ? ip::MIB_IF_TYPE_LOOPBACK : ip::MIB_IF_TYPE_ETHERNET) << name;
      if (!loop) {
        // Six pairs of digits and five colons make 17 characters, and the terminator makes 18.
        char mac[18];
        ASSERT_EQ(row.dwPhysAddrLen, 6u);
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", row.bPhysAddr[0], row.bPhysAddr[1],
                 row.bPhysAddr[2], row.bPhysAddr[3], row.bPhysAddr[4], row.bPhysAddr[5]);
        EXPECT_EQ(mac, l.at("address").get<std::string>());
      }
      // The description's length counts its terminator, which is taken off here.
      std::string descr(reinterpret_cast<char*>(row.bDescr), row.dwDescrLen - 1);
      // d0 has an alias with a description of its own; an interface without one is described by
      // its name.
      EXPECT_EQ(descr, name == "d0" ? std::string(qtest::kD0Descr) : name);
    }
    ip::MIB_IFROW missing{};
    missing.dwIndex = 9999;
    EXPECT_EQ(ip::get_if_entry(&missing), plat::ERROR_INVALID_DATA);

    // Adapter list: no loopback; the GUID of the alias, DHCP from the store.
    plat::ULONG size = 0;
    // This call reports a short buffer with a different code from the table calls and takes no
    // sort argument, so read_table() cannot be used for it.
    ASSERT_EQ(ip::get_adapters_info(nullptr, &size), plat::ERROR_BUFFER_OVERFLOW);
    std::vector<unsigned char> abuf(size);
    ASSERT_EQ(ip::get_adapters_info(reinterpret_cast<ip::IP_ADAPTER_INFO*>(abuf.data()), &size), ip::NO_ERROR);
    std::map<std::string, const ip::IP_ADAPTER_INFO*> by_name;
    // The entries are linked by pointers inside the buffer, and the map keeps pointers to them, so
    // the buffer must outlive the map's use.
    for (auto* a = reinterpret_cast<const ip::IP_ADAPTER_INFO*>(abuf.data()); a; a = a->Next) by_name[a->AdapterName] = a;
    ASSERT_EQ(by_name.size(), 4u);  // d0, d1 and their peers
    // The two checks come before the lookups by index, which would otherwise insert a null pointer
    // for a missing name and then follow it.
    ASSERT_TRUE(by_name.count(qtest::kD0Guid));
    ASSERT_TRUE(by_name.count("d1"));
    const auto* d0 = by_name[qtest::kD0Guid];
    EXPECT_EQ(d0->Index, index_of("d0"));
    EXPECT_STREQ(d0->Description, qtest::kD0Descr);
    EXPECT_EQ(d0->DhcpEnabled, 1u);
    EXPECT_STREQ(d0->IpAddressList.IpAddress, "10.9.0.2");
    EXPECT_STREQ(d0->IpAddressList.IpMask, "255.255.255.0");
    EXPECT_EQ(by_name["d1"]->DhcpEnabled, 0u);
  });
}

TEST_F(IphlpTest, AdapterListOfLoopbackAloneHasNoData) {
  in_ns([&] {
    ASSERT_EQ(qtest::net_change("link del d0"), 0);  // and its peer
    ASSERT_EQ(qtest::net_change("link del d1"), 0);
    plat::ULONG size = 0;
    // With nothing but loopback left there is no size to report, so even the first call with a
    // null buffer gives "no data" and not an overflow.
    EXPECT_EQ(ip::get_adapters_info(nullptr, &size), plat::ERROR_NO_DATA);
  });
}

TEST_F(IphlpTest, InterfaceListAndBestInterfaceEqualIproute) {
  in_ns([&] {
    // A second address on one interface makes sure the list has an entry per address and not per
    // interface.
    ASSERT_EQ(qtest::net_change("addr add 10.9.0.3/24 dev d0"), 0);
    int err = 0;
    ip::RouteSocket* s = ip::open_route_socket(&err);
    ASSERT_TRUE(s) << err;
    ip::INTERFACE_INFO list[16];
    plat::DWORD bytes = 0;
    // Room for a single entry cannot hold the loopback address and those of d0 and d1, so the call
    // must fail and not return a partial list.
    EXPECT_EQ(ip::get_interface_list(s, list, sizeof(ip::INTERFACE_INFO), &bytes), plat::WSAEFAULT);
    ASSERT_EQ(ip::get_interface_list(s, list, sizeof list, &bytes), 0);
    std::set<std::string> ours, theirs;
    // The call reports its result in bytes, which are divided by the entry size to get the count.
    for (size_t i = 0; i < bytes / sizeof(ip::INTERFACE_INFO); ++i)
      ours.insert(text_of(list[i].iiAddress.AddressIn.sin_addr.s_addr) + " " +
                  text_of(list[i].iiNetmask.AddressIn.sin_addr.s_addr) + " " + std::to_string(list[i].iiFlags));
    for (auto& l : ip_json("-4 addr")) {
      std::set<std::string> flags;
      for (auto& f : l.at("flags")) flags.insert(f);
      // The kernel's flag names are translated into the five Winsock bits. iproute2 may print
      // other names, such as LOWER_UP; they are ignored here, and the equality below means no
      // further bit may be set on our side.
      unsigned want = (flags.count("UP") ? ip::IFF_UP : 0) | (flags.count("BROADCAST") ? ip::IFF_BROADCAST : 0) |
                      (flags.count("LOOPBACK") ? ip::IFF_LOOPBACK : 0) |
                      (flags.count("POINTOPOINT") ? ip::IFF_POINTTOPOINT : 0) |
                      (flags.count("MULTICAST") ? ip::IFF_MULTICAST : 0);
      for (auto& a : l.at("addr_info"))
        theirs.insert(a.at("local").get<std::string>() + " " + text_of(mask_of(a.at("prefixlen"))) + " " +
                      std::to_string(want));
    }
    EXPECT_EQ(ours, theirs);

    ASSERT_EQ(qtest::net_change("route add 172.16.0.0/12 via 10.8.0.1"), 0);
    ASSERT_EQ(qtest::net_change("route add 198.51.100.0/24 dev d0 src 10.9.0.3"), 0);
    for (const char* dest : {"10.9.0.77", "10.8.0.200", "172.20.1.1", "198.51.100.9", "10.9.0.3", "127.0.0.1"}) {
      sockaddr_in to{}, local{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = addr_of(dest);
      // The answer is the local address that would be used to reach the destination, which
      // iproute2 calls prefsrc. The list also has one of the host's own addresses and loopback,
      // which need no outside route.
      ASSERT_EQ(ip::routing_interface_query(s, &to, &local), 0) << dest;
      auto j = ip_json(std::string("route get ") + dest);
      EXPECT_EQ(text_of(local.sin_addr.s_addr), j.at(0).at("prefsrc").get<std::string>()) << dest;
    }
    sockaddr_in to{}, local{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr_of("192.0.2.1");
    // iproute2 must fail as well; this proves that the namespace has no route to the address
    // before the error code is checked.
    EXPECT_NE(qtest::shell("ip route get 192.0.2.1"), 0);
    EXPECT_EQ(ip::routing_interface_query(s, &to, &local), plat::WSAEHOSTUNREACH);
    ip::close_route_socket(s);
  });
}

TEST_F(IphlpTest, RouteAddDeleteAndSetAgainstIproute) {
  in_ns([&] {
    const unsigned d0 = index_of("d0"), d1 = index_of("d1");
    // The two views are compared before any change, so a later difference comes from a change made
    // by this test.
    EXPECT_EQ(table_routes(), ip_routes());

    // Equal prefixes through two gateways: the second is appended.
    auto a = route_row("10.50.0.0", 16, "10.9.0.1", d0, 7);
    auto b = route_row("10.50.0.0", 16, "10.8.0.1", d1, 7);
    ASSERT_EQ(ip::create_ip_forward_entry(&a), ip::NO_ERROR);
    ASSERT_EQ(ip::create_ip_forward_entry(&b), ip::NO_ERROR);
    auto want = ip_routes();
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.9.0.1 dev " + std::to_string(d0) + " metric 7"), 1u);
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.8.0.1 dev " + std::to_string(d1) + " metric 7"), 1u);
    EXPECT_EQ(table_routes(), want);

    // The metric is an attribute: the same route with another metric exists.
    auto a9 = a;
    // To the Linux kernel the metric is part of a route's identity, so it would accept this as a
    // second route. The refusal has to be made by the call itself.
    a9.dwForwardMetric1 = 9;
    EXPECT_EQ(ip::create_ip_forward_entry(&a9), plat::ERROR_OBJECT_ALREADY_EXISTS);
    EXPECT_EQ(ip::create_ip_forward_entry(&a), plat::ERROR_OBJECT_ALREADY_EXISTS);

    // A metric change is an add, then a delete: watch the kernel's order.
    std::string log = "/tmp/qtest-iphlp-monitor-" + std::to_string(getpid());
    std::string out;
    // The monitor runs in the background with its output in the log, and its pid is saved in a
    // file beside it so that it can be stopped later.
    ASSERT_EQ(qtest::shell("(ip -o monitor route > " + log + " 2>&1 & echo $! > " + log + ".pid)", &out), 0);
    // The monitor is listening once it reports a change made after it.
    int probe = 0;
    ASSERT_TRUE(qtest::wait_until([&] {
      // Each try uses a new metric. The kernel refuses a route that already exists and reports no
      // event for it, so repeating the same one might never wake a monitor that started late.
      qtest::net_change("route add 10.99.0.0/16 dev d1 metric " + std::to_string(++probe));
      return qtest::read_file(log).find("10.99.0.0/16") != std::string::npos;
    }));
    ASSERT_EQ(qtest::shell("ip route flush 10.99.0.0/16"), 0);
    auto a12 = a;
    a12.dwForwardMetric1 = 12;
    ASSERT_EQ(ip::set_ip_forward_entry(&a12), ip::NO_ERROR);
    // The delete is expected last, so once it is in the log the add should be there too. The log
    // is filled by another process, which is why it is polled.
    ASSERT_TRUE(qtest::wait_until([&] { return qtest::read_file(log).find("Deleted 10.50.0.0/16 via 10.9.0.1") != std::string::npos; }));
    qtest::shell("kill $(cat " + log + ".pid)");
    std::string text = qtest::read_file(log);
    size_t added = text.find("10.50.0.0/16 via 10.9.0.1 dev d0 proto static metric 12");
    size_t deleted = text.find("Deleted 10.50.0.0/16 via 10.9.0.1 dev d0 proto static metric 7");
    ASSERT_NE(added, std::string::npos) << text;
    ASSERT_NE(deleted, std::string::npos) << text;
    // The monitor writes events as they happen, so the position in the text is the order in time.
    // With the add first, there is no moment at which the prefix lacks a route through this
    // gateway.
    EXPECT_LT(added, deleted) << text;
    unlink(log.c_str());
    unlink((log + ".pid").c_str());
    want = ip_routes();
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.9.0.1 dev " + std::to_string(d0) + " metric 12"), 1u);
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.9.0.1 dev " + std::to_string(d0) + " metric 7"), 0u);
    // The route through the other gateway has the same prefix and must not be touched by the
    // change.
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.8.0.1 dev " + std::to_string(d1) + " metric 7"), 1u);
    EXPECT_EQ(table_routes(), want);
    EXPECT_EQ(ip::set_ip_forward_entry(&a12), ip::NO_ERROR);  // unchanged

    // An on-link route shows the interface's address as its next hop.
    auto link = route_row("10.60.0.0", 16, "10.9.0.2", d0, 3);
    // The next hop is d0's own address, which stands for "no gateway". The kernel's route must
    // therefore have link scope and no gateway, while the forward table shows the address again.
    ASSERT_EQ(ip::create_ip_forward_entry(&link), ip::NO_ERROR);
    auto j = ip_json("route show 10.60.0.0/16");
    ASSERT_EQ(j.size(), 1u);
    EXPECT_FALSE(j.at(0).contains("gateway"));
    EXPECT_EQ(j.at(0).at("scope"), "link");
    // Without this flag the checks in the loop would pass unnoticed if the row were missing.
    bool seen = false;
    for (auto& r : forward_rows())
      if (r.dwForwardDest == addr_of("10.60.0.0")) {
        seen = true;
        EXPECT_EQ(r.dwForwardNextHop, addr_of("10.9.0.2"));
        EXPECT_EQ(r.dwForwardType, ip::MIB_IPROUTE_TYPE_DIRECT);
        EXPECT_EQ(r.dwForwardMetric1, 3u);
      }
    EXPECT_TRUE(seen);
    EXPECT_EQ(table_routes(), ip_routes());

    // Deletes take the route they name and no other.
    ASSERT_EQ(ip::delete_ip_forward_entry(&link), ip::NO_ERROR);
    // The route through d0 shares this prefix, so the delete has to match the gateway and
    // interface too. A second delete must not fall back on the route that is left.
    ASSERT_EQ(ip::delete_ip_forward_entry(&b), ip::NO_ERROR);
    EXPECT_EQ(ip::delete_ip_forward_entry(&b), plat::ERROR_NOT_FOUND);
    want = ip_routes();
    EXPECT_EQ(want.count("10.50.0.0/16 via 10.9.0.1 dev " + std::to_string(d0) + " metric 12"), 1u);
    EXPECT_TRUE(ip_json("route show 10.60.0.0/16").empty());
    EXPECT_EQ(table_routes(), want);
  });
}

TEST_F(IphlpTest, RouteRefusalsMapToWindowsCodes) {
  in_ns([&] {
    const unsigned d0 = index_of("d0");
    struct Case {
      const char* what;
      ip::MIB_IPFORWARDROW row;
      plat::DWORD want;
    } cases[] = {
        {"mask not a prefix", route_row("10.70.0.0", 16, "10.9.0.1", d0, 1), plat::ERROR_INVALID_PARAMETER},
        {"bits outside the mask", route_row("10.70.0.1", 16, "10.9.0.1", d0, 1), plat::ERROR_INVALID_PARAMETER},
        {"gateway not on a link", route_row("10.70.0.0", 16, "192.0.2.1", d0, 1), plat::ERROR_INVALID_PARAMETER},
        {"unknown interface", route_row("10.70.0.0", 16, "10.9.0.1", 9999, 1), plat::ERROR_NOT_FOUND},
    };
    cases[0].row.dwForwardMask = addr_of("255.0.255.0");
    for (auto& c : cases) EXPECT_EQ(ip::create_ip_forward_entry(&c.row), c.want) << c.what;
    ip::MIB_IPFORWARD_ROW2 row2;
    // The newer row is initialized before its fields are set, and it takes a prefix length in
    // place of a mask. Adding it twice must give the same refusal as the older call.
    ip::initialize_ip_forward_entry(&row2);
    row2.InterfaceIndex = d0;
    row2.DestinationPrefix = addr_of("10.71.0.0");
    row2.DestinationPrefixLength = 16;
    row2.NextHop = addr_of("10.9.0.1");
    row2.Metric = 4;
    EXPECT_EQ(ip::create_ip_forward_entry2(&row2), ip::NO_ERROR);
    EXPECT_EQ(ip::create_ip_forward_entry2(&row2), plat::ERROR_OBJECT_ALREADY_EXISTS);
    auto missing = route_row("10.72.0.0", 16, "10.9.0.1", d0, 1);
    // Setting changes a route that exists and never creates one, so a prefix that was not added is
    // not found.
    EXPECT_EQ(ip::set_ip_forward_entry(&missing), plat::ERROR_NOT_FOUND);
    EXPECT_EQ(table_routes(), ip_routes());
  });
}

TEST_F(IphlpTest, InterfaceMetricIsKeptInTheStore) {
  in_ns([&] {
    ip::MIB_IPINTERFACE_ROW row;
    ip::initialize_ip_interface_entry(&row);
    row.InterfaceIndex = index_of("d0");
    ASSERT_EQ(ip::get_ip_interface_entry(&row), ip::NO_ERROR);
    EXPECT_TRUE(row.UseAutomaticMetric);
    row.UseAutomaticMetric = plat::FALSE;
    // A metric of 0 with the automatic metric off must be kept as an explicit choice and not be
    // read back as automatic.
    row.Metric = 0;
    ASSERT_EQ(ip::set_ip_interface_entry(&row), ip::NO_ERROR);
    // A fresh row is used for the second read, so the values can only come from what was stored
    // and not from the row that was written.
    ip::MIB_IPINTERFACE_ROW back;
    ip::initialize_ip_interface_entry(&back);
    back.InterfaceIndex = row.InterfaceIndex;
    ASSERT_EQ(ip::get_ip_interface_entry(&back), ip::NO_ERROR);
    EXPECT_FALSE(back.UseAutomaticMetric);
    EXPECT_EQ(back.Metric, 0u);
    back.InterfaceIndex = 9999;
    EXPECT_EQ(ip::get_ip_interface_entry(&back), plat::ERROR_NOT_FOUND);
  });
}

// AddIPAddress and DeleteIPAddress against `ip -j addr`: the context is the
// address, the adapter list reports it, a second add is refused.
TEST_F(IphlpTest, AddAndDeleteAddressAgainstIproute) {
  in_ns([&] {
    // The addresses are kept in a vector in the order iproute2 prints them, so the comparisons
    // below also check that the new address comes after the first.
    auto addrs = [] {
      std::vector<std::string> out;
      auto j = ip_json("-4 addr show dev d0");
      for (auto& a : j.at(0).at("addr_info"))
        out.push_back(a.at("local").get<std::string>() + "/" + std::to_string(a.at("prefixlen").get<int>()));
      return out;
    };
    plat::ULONG context = 0, instance = 0;
    // The context handed back is the address itself in network byte order. It is what the delete
    // call takes later.
    ASSERT_EQ(ip::add_ip_address(addr_of("10.77.0.5"), mask_of(16), index_of("d0"), &context, &instance), ip::NO_ERROR);
    EXPECT_EQ(context, addr_of("10.77.0.5"));
    EXPECT_EQ(addrs(), (std::vector<std::string>{"10.9.0.2/24", "10.77.0.5/16"}));
    EXPECT_EQ(ip::add_ip_address(addr_of("10.77.0.5"), mask_of(16), index_of("d0"), &context, &instance),
              plat::ERROR_OBJECT_ALREADY_EXISTS);
    // A mask with a gap and an unknown interface fail with different codes, and both use an
    // address not yet present, so the duplicate check cannot be the cause.
    EXPECT_EQ(ip::add_ip_address(addr_of("10.77.0.6"), addr_of("255.0.255.0"), index_of("d0"), &context, &instance),
              plat::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ip::add_ip_address(addr_of("10.77.0.6"), mask_of(16), 9999, &context, &instance), plat::ERROR_NOT_FOUND);
    // The adapter list's contexts delete what they name.
    plat::ULONG size = 0;
    ASSERT_EQ(ip::get_adapters_info(nullptr, &size), plat::ERROR_BUFFER_OVERFLOW);
    std::vector<unsigned char> buf(size);
    auto* info = reinterpret_cast<ip::IP_ADAPTER_INFO*>(buf.data());
    ASSERT_EQ(ip::get_adapters_info(info, &size), ip::NO_ERROR);
    std::vector<plat::ULONG> contexts;
    // The first address is a member of the adapter entry and further ones are linked from it, so
    // the inner loop starts at the member's own address.
    for (auto* a = info; a; a = a->Next)
      if (a->Index == index_of("d0"))
        for (auto* s = &a->IpAddressList; s; s = s->Next) contexts.push_back(s->Context);
    EXPECT_EQ(contexts, (std::vector<plat::ULONG>{addr_of("10.9.0.2"), addr_of("10.77.0.5")}));
    EXPECT_EQ(ip::delete_ip_address(addr_of("10.77.0.5")), ip::NO_ERROR);
    EXPECT_EQ(addrs(), (std::vector<std::string>{"10.9.0.2/24"}));
    // Once the address is gone its context is no longer valid, which is reported as a bad
    // parameter and not, as for routes, as not found.
    EXPECT_EQ(ip::delete_ip_address(addr_of("10.77.0.5")), plat::ERROR_INVALID_PARAMETER);
  });
}

TEST_F(IphlpTest, RoutingInterfaceChangeFiresOnAddressAdd) {
  in_ns([&] {
    int err = 0;
    ip::RouteSocket* s = ip::open_route_socket(&err);
    ASSERT_TRUE(s);
    // The events are auto-reset and start unset: a successful wait clears the event again, and a
    // wait of 0 only looks at its state.
    plat::HANDLE moved = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    plat::HANDLE steady = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    sockaddr_in far{}, near{};
    far.sin_family = near.sin_family = AF_INET;
    far.sin_addr.s_addr = addr_of("10.7.0.9");    // unreachable until 10.7.0.2/24 comes
    near.sin_addr.s_addr = addr_of("10.9.0.77");  // stays on d0
    EXPECT_EQ(ip::routing_interface_change(s, &far, moved), ip::WSA_IO_PENDING);
    EXPECT_EQ(ip::routing_interface_change(s, &near, steady), ip::WSA_IO_PENDING);
    EXPECT_EQ(ip::pending_change_requests(s), 2u);
    ASSERT_EQ(qtest::net_change("addr add 10.7.0.2/24 dev d1"), 0);
    // The news of the change arrives on its own time, hence a limit of ten seconds. The request is
    // used up when it fires, which the count of 1 then shows.
    EXPECT_EQ(plat::wait_for_single(moved, 10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(ip::pending_change_requests(s), 1u);
    // Checking this after the other event has fired matters: the change has been handled by then,
    // and it left this request alone.
    EXPECT_EQ(plat::wait_for_single(steady, 0), plat::WAIT_TIMEOUT);
    // Cancelled requests are gone; closing sets the events of the rest.
    plat::HANDLE any = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    EXPECT_EQ(ip::routing_interface_change(s, &zero, any), ip::WSA_IO_PENDING);
    // Requests are cancelled by their event. The event itself is not set, as the last wait on it
    // shows.
    ip::cancel_routing_interface_change(s, any);
    EXPECT_EQ(ip::pending_change_requests(s), 1u);
    ip::close_route_socket(s);
    // Closing the socket releases whoever still waits on a pending request, though no route has
    // changed for it.
    EXPECT_EQ(plat::wait_for_single(steady, 0), plat::WAIT_OBJECT_0);
    EXPECT_EQ(plat::wait_for_single(any, 0), plat::WAIT_TIMEOUT);
    for (plat::HANDLE h : {moved, steady, any}) plat::close_handle(h);
  });
}

}  // namespace
