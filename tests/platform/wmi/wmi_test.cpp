// Adapter settings: the registry store and the resolver file kept in step,
// the resolver file's path setting, and refused entries that change nothing.
#include <gtest/gtest.h>

#include "platform/wmi/wmi.h"
#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;
namespace wmi = plat::wmi;

const char* kGuidA = "{11111111-2222-3333-4444-555555555555}";
const char* kGuidB = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
// The resolver file is compared whole, so this line must match the written header byte for byte,
// line end included.
const std::string kHeader = "# Written by Quillan from its registry; changes here are replaced.\n";

class WmiTest : public qtest::StateRootTest {
 protected:
  // Index 3 stands for adapter A and 12 for B throughout. The refusal cases count on 4 and 99
  // staying unused, so an adapter added here must not take those numbers.
  void SetUp() override {
    make_adapter(3, kGuidA);
    make_adapter(12, kGuidB);
  }
  // Asks for the path on each read, so it follows a changed ResolverFile value.
  std::string resolver() { return qtest::read_file(wmi::resolver_file_path()); }
};

TEST_F(WmiTest, ResolverPathIsInsideTheStateRootUnlessSet) {
  std::string p = wmi::resolver_file_path();
  // Not covered by the next check: with an empty root() that one would still pass, while p would
  // be the machine's own resolver file.
  EXPECT_NE(p, "/etc/resolv.conf");
  EXPECT_EQ(p, root() + "/etc/resolv.conf");
  ASSERT_EQ(wmi::set_dns_suffix_search_order({"corp.example"}), 0u);
  EXPECT_EQ(resolver(), kHeader + "search corp.example\n");

  std::string other = root() + "/elsewhere/r.conf";
  // The setting must take effect on the next call, with nothing reloaded in between.
  set_sz(wmi::kWmiKey, "ResolverFile", other);
  EXPECT_EQ(wmi::resolver_file_path(), other);
  ASSERT_EQ(wmi::set_dns_suffix_search_order({"b.example"}), 0u);
  EXPECT_EQ(qtest::read_file(other), kHeader + "search b.example\n");
}

// Each step applies one call; the registry and the file must agree after it.
TEST_F(WmiTest, RegistryAndResolverFileKeptInStep) {
  // ns_a and ns_b are the NameServer values of adapters 3 and 12. "<missing>" means the value was
  // never written, "" that it was written empty. The file column leaves out the header.
  struct Step {
    const char* what;
    std::function<DWORD()> call;
    const char* search_list;
    const char* ns_a;
    const char* ns_b;
    const char* file;
  };
  std::vector<Step> steps = {
      {"suffixes", [] { return wmi::set_dns_suffix_search_order({"a.example", "b.example"}); },
       "a.example,b.example", "<missing>", "<missing>", "search a.example b.example\n"},
      {"servers of A", [] { return wmi::set_dns_server_search_order(3, {"10.0.0.1", "fd00::1"}); },
       "a.example,b.example", "10.0.0.1,fd00::1", "<missing>",
       "nameserver 10.0.0.1\nnameserver fd00::1\nsearch a.example b.example\n"},
      {"servers of B, one shared",
       [] { return wmi::set_dns_server_search_order(12, {"10.0.0.1", "192.0.2.53"}); },
       "a.example,b.example", "10.0.0.1,fd00::1", "10.0.0.1,192.0.2.53",
       "nameserver 10.0.0.1\nnameserver fd00::1\nnameserver 192.0.2.53\n"
       "search a.example b.example\n"},
      {"A cleared with an empty list", [] { return wmi::set_dns_server_search_order(3, {}); },
       "a.example,b.example", "", "10.0.0.1,192.0.2.53",
       "nameserver 10.0.0.1\nnameserver 192.0.2.53\nsearch a.example b.example\n"},
      {"suffixes emptied", [] { return wmi::set_dns_suffix_search_order({}); }, "", "",
       "10.0.0.1,192.0.2.53", "nameserver 10.0.0.1\nnameserver 192.0.2.53\n"},
      {"B back to DHCP", [] { return wmi::enable_dhcp(12); }, "", "", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.call(), 0u);
    EXPECT_EQ(get_sz(wmi::kTcpipKey, "SearchList"), s.search_list);
    EXPECT_EQ(get_sz(if_key(kGuidA), "NameServer"), s.ns_a);
    EXPECT_EQ(get_sz(if_key(kGuidB), "NameServer"), s.ns_b);
    EXPECT_EQ(resolver(), kHeader + s.file);
  }
}

TEST_F(WmiTest, RefusedEntriesChangeNothing) {
  ASSERT_EQ(wmi::set_dns_suffix_search_order({"good.example"}), 0u);
  ASSERT_EQ(wmi::set_dns_server_search_order(3, {"10.0.0.1"}), 0u);
  // The baseline holds one suffix and one server, so a refused call that clears or replaces either
  // one shows up.
  const std::string before = resolver();
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD result;
  };
  // A bad suffix gives 73, a bad address 70, an unknown adapter 84 and a release without a lease
  // 83. The separators matter because suffixes are joined by commas in SearchList and by spaces in
  // the file; a newline let through would start a nameserver line of its own.
  std::vector<Case> cases = {
      {"newline in a suffix",
       [] { return wmi::set_dns_suffix_search_order({"x.example\nnameserver 6.6.6.6"}); }, 73},
      {"comma in a suffix", [] { return wmi::set_dns_suffix_search_order({"a,b"}); }, 73},
      {"semicolon in a suffix", [] { return wmi::set_dns_suffix_search_order({"a;b"}); }, 73},
      {"space in a suffix", [] { return wmi::set_dns_suffix_search_order({"a b"}); }, 73},
      {"empty suffix", [] { return wmi::set_dns_suffix_search_order({""}); }, 73},
      {"too long", [] { return wmi::set_dns_suffix_search_order({std::string(256, 'a')}); }, 73},
      {"server not an address",
       [] { return wmi::set_dns_server_search_order(3, {"10.0.0.1\nsearch evil"}); }, 70},
      {"server a name", [] { return wmi::set_dns_server_search_order(3, {"dns.example"}); }, 70},
      {"no such adapter", [] { return wmi::set_dns_server_search_order(4, {"10.0.0.9"}); }, 84},
      {"WINS not an address", [] { return wmi::set_wins_server(3, "x;y", ""); }, 70},
      {"renew of no adapter", [] { return wmi::renew_dhcp_lease(99); }, 84},
      {"release without a lease", [] { return wmi::release_dhcp_lease(3); }, 83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    // Checked after every case without restoring the baseline, so the trace names the first call
    // that did damage; later cases then fail as well.
    EXPECT_EQ(get_sz(wmi::kTcpipKey, "SearchList"), "good.example");
    EXPECT_EQ(get_sz(if_key(kGuidA), "NameServer"), "10.0.0.1");
    EXPECT_EQ(resolver(), before);
  }
}

TEST_F(WmiTest, WinsServersAsMultiString) {
  const std::string key = std::string(wmi::kNetbtKey) + "\\Tcpip_" + kGuidA;
  DWORD type = 0;
  ASSERT_EQ(wmi::set_wins_server(3, "10.1.1.1", "10.1.1.2"), 0u);
  // The length is given because the text holds NULs: 8 + 1 + 8 + 1 characters and the list's
  // closing NUL make 19. The literal is split after the first \0 because "\010" would be read as a
  // single octal escape.
  EXPECT_EQ(get_raw(key, "NameServerList", &type), std::string("10.1.1.1\0" "10.1.1.2\0\0", 19));
  EXPECT_EQ(type, REG_MULTI_SZ);
  ASSERT_EQ(wmi::set_wins_server(3, "", ""), 0u);
  // Two empty servers leave an empty list, which is just its closing NUL. get_raw is needed here,
  // since get_sz would strip that byte.
  EXPECT_EQ(get_raw(key, "NameServerList"), std::string("\0", 1));
}

TEST_F(WmiTest, FlushCounts) {
  // Only the difference is checked, so the test does not depend on the count starting at zero.
  long n = wmi::dns_flush_count();
  EXPECT_TRUE(wmi::dns_flush_resolver_cache());
  EXPECT_TRUE(wmi::dns_flush_resolver_cache());
  EXPECT_EQ(wmi::dns_flush_count(), n + 2);
}

}  // namespace
