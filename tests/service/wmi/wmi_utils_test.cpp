// The service's adapter-settings layer: the suffix list read from and
// written to the registry, refusals and failed writes reported as -1, the use
// count, and the clean-up to DHCP.
#include "service/wmi/wmi_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;
namespace wmi = plat::wmi;

// Names the adapter that SetUp creates with index 5. The tests build the per-interface registry
// keys from it.
const char* kGuid = "{22222222-3333-4444-5555-666666666666}";

std::vector<std::string> texts(dlist* l) {
  std::vector<std::string> out;
  void* e = nullptr;
  // The node pointer drives the walk, with null asking for the first node, while the stored string
  // comes back through e.
  for (dlist_node* n = list_next_data(l, nullptr, &e); n; n = list_next_data(l, n, &e))
    out.emplace_back(static_cast<const char*>(e));
  return out;
}

class WmiUtilsTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    make_adapter(5, kGuid);
    // The list is given free as its release function, which fits the strdup in push. A string
    // literal must not be put in directly.
    list_ = list_create(std::free);
  }
  void TearDown() override { list_destroy(list_); }
  void push(const char* s) { list_push_back(list_, strdup(s)); }
  dlist* list_ = nullptr;
};

// Each case starts from a key that exists but has no value, then reads into a fresh list. Empty
// pieces between commas are skipped, and after a failure the list must still be empty.
TEST_F(WmiUtilsTest, SuffixListRoundTrip) {
  const std::string too_long(300, 'x');  // over 260 bytes
  struct Case {
    const char* search_list;
    std::vector<std::string> want;
    int rc;
  };
  std::vector<Case> cases = {
      {"", {}, 0},
      {"a.example", {"a.example"}, 0},
      {"a.example,,b.example", {"a.example", "b.example"}, 0},
      {nullptr, {}, -1},  // no value
  };
  cases.push_back({too_long.c_str(), {}, -1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_list ? c.search_list : "(none)");
    HKEY k = nullptr;
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, wmi::kTcpipKey, 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
    // Removes what the previous case stored; otherwise the row with a null search list would read
    // the old value and not a missing one.
    delete_value(k, "SearchList");
    close_key(k);
    if (c.search_list) set_sz(wmi::kTcpipKey, "SearchList", c.search_list);
    dlist* l = list_create(std::free);
    EXPECT_EQ(wmi_get_dns_suffixes_do(l), c.rc);
    EXPECT_EQ(texts(l), c.want);
    list_destroy(l);
  }
}

// One call writes two forms of the list: joined with commas in the registry and with blanks on the
// search line of the resolver file.
TEST_F(WmiUtilsTest, SetListWritesStoreAndFileAndReportsRefusals) {
  push("one.example");
  push("two.example");
  ASSERT_EQ(wmi_set_dns_suffixes_list(list_), 0);
  EXPECT_EQ(get_sz(wmi::kTcpipKey, "SearchList"), "one.example,two.example");
  EXPECT_NE(qtest::read_file(wmi::resolver_file_path()).find("search one.example two.example\n"),
            std::string::npos);
  dlist* back = list_create(std::free);
  ASSERT_EQ(wmi_get_dns_suffixes_do(back), 0);
  EXPECT_EQ(texts(back), texts(list_));
  list_destroy(back);

  // Characters that would break the stored forms: a comma would split one suffix into two, and a
  // newline would start a new line in the resolver file.
  for (const char* bad : {"x,y", "x;y", "x\ny"}) {
    SCOPED_TRACE(bad);
    dlist* l = list_create(std::free);
    list_push_back(l, strdup(bad));
    EXPECT_EQ(wmi_set_dns_suffixes_list(l), -1);
    list_destroy(l);
    // The earlier value must survive, so the refusal has to come before the store is touched.
    EXPECT_EQ(get_sz(wmi::kTcpipKey, "SearchList"), "one.example,two.example");
  }
}

TEST_F(WmiUtilsTest, ServersWinsAndCleanUp) {
  const char* servers[] = {"10.2.0.1", "10.2.0.2"};
  ASSERT_EQ(wmi_set_static_dns_do(5, 2, servers, 0), 0);
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "10.2.0.1,10.2.0.2");
  const char* bad[] = {"10.2.0.1; rm -rf /"};
  EXPECT_EQ(wmi_set_static_dns_do(5, 1, bad, 0), -1);
  EXPECT_EQ(wmi_set_static_dns_do(6, 2, servers, 0), -1);  // no such adapter
  const std::string wins_key = std::string(wmi::kNetbtKey) + "\\Tcpip_" + kGuid;
  // With no server given the call succeeds and creates no value, which is different from writing
  // an empty one.
  EXPECT_EQ(wmi_set_static_wins_do(5, nullptr, nullptr, 0), 0);
  EXPECT_EQ(get_raw(wins_key, "NameServerList"), "<missing>");
  ASSERT_EQ(wmi_set_static_wins_do(5, "10.3.0.1", nullptr, 0), 0);
  // A multi-string holds a zero after each entry and one more at the end: 8 characters and 2 zeros
  // make 10 bytes. The explicit length keeps the zeros in the expected string.
  EXPECT_EQ(get_raw(wins_key, "NameServerList"), std::string("10.3.0.1\0\0", 10));

  EXPECT_EQ(wmi_clean_static_use_dhcp(5), 0);
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "");
  // After the clean-up the value remains as a lone zero byte, an empty multi-string, and is not
  // deleted.
  EXPECT_EQ(get_raw(wins_key, "NameServerList"), std::string("\0", 1));
  EXPECT_EQ(wmi_clean_static_use_dhcp(6), -1);
  EXPECT_EQ(wmi_trigger_dhcp_event(5, WMI_DHCP_RELEASE), -1);  // no lease
  EXPECT_EQ(wmi_trigger_dhcp_event(5, 3), -1);
}

// Each init needs its own fini. A fini without a matching init returns -1, both before the first
// init and after the last fini, so the count does not drop below zero.
TEST_F(WmiUtilsTest, UseCount) {
  EXPECT_EQ(wmi_utils_fini(), -1);
  EXPECT_EQ(vnk_wmi_utils_init(), 0);
  EXPECT_EQ(vnk_wmi_utils_init(), 0);
  EXPECT_EQ(wmi_utils_fini(), 0);
  EXPECT_EQ(wmi_utils_fini(), 0);
  EXPECT_EQ(wmi_utils_fini(), -1);
  // The expected result depends on the machine that runs the test, so it is worked out from
  // whether a DHCP client is installed.
  EXPECT_EQ(wmi_start_dhcp_client(), wmi::dhcp_client_installed() ? 0 : -1);
}

}  // namespace
