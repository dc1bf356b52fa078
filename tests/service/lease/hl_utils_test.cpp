// DNS suffix tracking: what links add to the system's search list, what
// they leave when released, the per-gateway recovery record and the
// recovery after a crash (a killed child process), checked in the registry
// and in the resolver file.
#include "service/lease/hl_utils.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/forked_child.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;
namespace wmi = plat::wmi;

const std::string kDnsKey = "SYSTEM\\CurrentControlSet\\Services\\vnk\\DNS";
constexpr std::uint32_t kGw1 = 0xC0A80101;  // 192.168.1.1
constexpr std::uint32_t kGw2 = 0x0A000001;  // 10.0.0.1

struct Suffixes {
  hl_suffix s[VNK_IF_MAX_SUFFIXES] = {};
  int n = 0;
  Suffixes(std::initializer_list<std::string> list) {
    for (const auto& t : list) std::strncpy(s[n++], t.c_str(), VNK_IF_SUFFIX_SIZE - 1);
  }
};

class HlUtilsTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    set_search_list("");
    ASSERT_EQ(hl_utils_init(1), 0);
  }
  void TearDown() override { hl_utils_fini(); }

  static void set_search_list(const std::string& s) { set_sz(wmi::kTcpipKey, "SearchList", s); }
  static std::string search_list() { return get_sz(wmi::kTcpipKey, "SearchList"); }
  static std::string recovery(std::uint32_t gw) {
    char name[32];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u", gw >> 24, (gw >> 16) & 255, (gw >> 8) & 255, gw & 255);
    return get_sz(kDnsKey + "\\" + name, "AddedDNSSuffixes");
  }
  static std::string search_line() {
    std::string f = qtest::read_file(wmi::resolver_file_path());
    auto p = f.find("search ");
    return p == std::string::npos ? "" : f.substr(p + 7, f.find('\n', p) - p - 7);
  }
  static int add(std::uint32_t gw, const Suffixes& s, int prepend = 1) {
    return hl_utils_add_dns_suffixes_list(gw, prepend, s.s, s.n);
  }
  static int remove(std::uint32_t gw, const Suffixes& s) { return hl_utils_remove_dns_suffixes(gw, s.s, s.n); }
};

TEST_F(HlUtilsTest, PrependKeepsGivenOrderBeforeEarlierEntries) {
  set_search_list("corp.example");
  Suffixes s{"a.example", "b.example", "c.example"};
  EXPECT_EQ(add(kGw1, s), 1);
  EXPECT_EQ(search_list(), "a.example,b.example,c.example,corp.example");
  EXPECT_EQ(search_line(), "a.example b.example c.example corp.example");
  EXPECT_EQ(recovery(kGw1), "a.example;b.example;c.example;");
  EXPECT_EQ(remove(kGw1, s), 0);
  EXPECT_EQ(search_list(), "corp.example");
  EXPECT_EQ(search_line(), "corp.example");
  EXPECT_EQ(recovery(kGw1), "<missing>");  // the value goes, the key stays
  EXPECT_EQ(get_raw(kDnsKey + "\\192.168.1.1", "x"), "<missing>");
  EXPECT_EQ(hl_utils_track_count(), 0);
}

TEST_F(HlUtilsTest, AppendWhenNotPrepending) {
  set_search_list("corp.example");
  Suffixes s{"a.example", "b.example"};
  EXPECT_EQ(add(kGw1, s, 0), 1);
  EXPECT_EQ(search_list(), "corp.example,a.example,b.example");
}

// Two links holding one suffix: the first release keeps it, the second
// removes it; to different gateways and to the same one.
TEST_F(HlUtilsTest, SharedSuffixStaysUntilItsLastHolderGoes) {
  for (std::uint32_t second : {kGw2, kGw1}) {
    SCOPED_TRACE(second == kGw1 ? "same gateway" : "two gateways");
    Suffixes one{"x.example", "a.example"}, two{"x.example", "b.example"};
    ASSERT_EQ(add(kGw1, one), 1);
    ASSERT_EQ(add(second, two), 1);
    EXPECT_EQ(search_list(), "b.example,x.example,a.example");
    if (second == kGw1) {
      // One record for the gateway lists what both links hold.
      EXPECT_EQ(recovery(kGw1), "a.example;b.example;x.example;");
    } else {
      EXPECT_EQ(recovery(kGw1), "a.example;x.example;");
      EXPECT_EQ(recovery(kGw2), "b.example;x.example;");
    }
    EXPECT_EQ(remove(kGw1, one), 0);
    EXPECT_EQ(search_list(), "b.example,x.example");
    EXPECT_EQ(recovery(second), "b.example;x.example;");
    EXPECT_EQ(remove(second, two), 0);
    EXPECT_EQ(search_list(), "");
    EXPECT_EQ(recovery(kGw1), "<missing>");
    EXPECT_EQ(recovery(kGw2), "<missing>");
  }
}

// The system's own suffixes: neither added, nor recorded, nor removed; a
// link that adds nothing reports 0.
TEST_F(HlUtilsTest, SuffixAlreadyPresentIsLeftAlone) {
  set_search_list("a.example,corp.example");
  ASSERT_EQ(hl_utils_refresh_sys_dns_suffixes(), 0);
  EXPECT_EQ(hl_utils_track_count(), 2);
  Suffixes only_present{"a.example", "corp.example"};
  EXPECT_EQ(add(kGw1, only_present), 0);
  EXPECT_EQ(recovery(kGw1), "<missing>");
  Suffixes mixed{"a.example", "new.example"};
  EXPECT_EQ(add(kGw2, mixed), 1);
  EXPECT_EQ(search_list(), "new.example,a.example,corp.example");
  EXPECT_EQ(recovery(kGw2), "new.example;");
  EXPECT_EQ(remove(kGw2, mixed), 0);
  EXPECT_EQ(search_list(), "a.example,corp.example");
}

TEST_F(HlUtilsTest, SingleSuffixWithEmptyTableIsLeftToDhcp) {
  Suffixes s{"only.example"};
  EXPECT_EQ(add(kGw1, s), 0);
  EXPECT_EQ(search_list(), "");
  EXPECT_EQ(recovery(kGw1), "<missing>");
  Suffixes none{};
  EXPECT_EQ(add(kGw1, none), 0);
  // With the system's suffixes tracked, one suffix is added.
  set_search_list("corp.example");
  ASSERT_EQ(hl_utils_refresh_sys_dns_suffixes(), 0);
  EXPECT_EQ(add(kGw1, s), 1);
  EXPECT_EQ(search_list(), "only.example,corp.example");
}

// Texts from the gateway that would break the list or the record, or
// overflow the 260-byte list, are refused; the rest still go in.
TEST_F(HlUtilsTest, BadSuffixTextsAreRefused) {
  const std::string long_a(200, 'a'), long_b(100, 'b');
  Suffixes s{"ok.example", "x,y.example", "p;q.example", long_a, long_b};
  EXPECT_EQ(add(kGw1, s, 0), 1);
  EXPECT_EQ(search_list(), "ok.example," + long_a);
  EXPECT_EQ(recovery(kGw1), long_a + ";ok.example;");  // in text order
  EXPECT_LE(search_list().size() + 1, 260u);
  EXPECT_EQ(remove(kGw1, s), 0);
  EXPECT_EQ(search_list(), "");
}

// A list that cannot be written: -1, nothing held, the old list kept.
TEST_F(HlUtilsTest, FailedWriteHoldsNothing) {
  set_search_list("corp.example");
  qtest::write_file(root() + "/blocker", "x");
  set_sz(wmi::kWmiKey, "ResolverFile", root() + "/blocker/resolv.conf");
  Suffixes s{"a.example", "b.example"};
  EXPECT_EQ(add(kGw1, s), -1);
  EXPECT_EQ(hl_utils_track_count(), 0);
  set_sz(wmi::kWmiKey, "ResolverFile", root() + "/etc/resolv.conf");
  // The registry may hold the half-written list; the record says what to
  // take out again.
  if (search_list() != "corp.example") {
    EXPECT_EQ(recovery(kGw1), "a.example;b.example;");
  }
  EXPECT_EQ(hl_utils_clean_obsolete_dns_suffixes(1), 0);
  EXPECT_EQ(search_list(), "corp.example");
}

// A service killed with suffixes of two gateways in place: the next start's
// recovery removes them all and deletes both values; the keys stay.
TEST_F(HlUtilsTest, RecoveryAfterKillRemovesRecordedSuffixes) {
  set_search_list("corp.example");
  hl_utils_fini();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (hl_utils_init(1) != 0) _exit(2);
    Suffixes a{"a.example", "b.example"}, b{"c.example", "d.example"};
    if (add(kGw1, a) != 1 || add(kGw2, b) != 1) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(search_list(), "c.example,d.example,a.example,b.example,corp.example");

  EXPECT_EQ(hl_utils_clean_obsolete_dns_suffixes(1), 0);
  EXPECT_EQ(search_list(), "corp.example");
  EXPECT_EQ(search_line(), "corp.example");
  EXPECT_EQ(recovery(kGw1), "<missing>");
  EXPECT_EQ(recovery(kGw2), "<missing>");
  HKEY k = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, (kDnsKey + "\\10.0.0.1").c_str(), 0, KEY_READ, &k), 0u);
  close_key(k);
  // Nothing left: a second run changes nothing.
  EXPECT_EQ(hl_utils_clean_obsolete_dns_suffixes(1), 0);
  EXPECT_EQ(search_list(), "corp.example");
  ASSERT_EQ(hl_utils_init(1), 0);
}

TEST_F(HlUtilsTest, ProductKeys) {
  EXPECT_EQ(hl_utils_product_key(1), "SYSTEM\\CurrentControlSet\\Services\\vnk");
  EXPECT_EQ(hl_utils_product_key(2), "SYSTEM\\CurrentControlSet\\Services\\vnk_ts");
  EXPECT_EQ(hl_utils_product_key(0), "");  // no CurrentVersion
  set_sz("SOFTWARE\\Zorquin\\Farlink", "CurrentVersion", "3.1");
  EXPECT_EQ(hl_utils_product_key(0), "SOFTWARE\\Zorquin\\Farlink\\3.1");
  EXPECT_EQ(hl_utils_product_key(3), "");
  EXPECT_EQ(hl_utils_clean_obsolete_dns_suffixes(3), -1);
}

TEST_F(HlUtilsTest, NameServerListsAreNotManaged) {
  std::uint32_t dns[1] = {0x0A000035};
  EXPECT_EQ(hl_utils_remove_nameservers_list(kGw1, dns, 0), 0);
  EXPECT_EQ(hl_utils_remove_nameservers_list(kGw1, dns, 1), -1);
}

}  // namespace
