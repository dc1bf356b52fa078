// The OS layer's small utilities: version classes, formatting, addresses,
// the TCP/IP parameters key and the localhost entry.
#include "foundation/os/yxos.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/log/qxerror.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

using qtest::StateRootTest;

// One row of the table below: the arguments of YxOsVersionClass in call order, then the class it
// must return.
struct VersionCase {
  unsigned platform, major, minor, build, product;
  int expected;
};

// The product number separates workstation from server where the version is shared: 6.1 with
// product 1 is YX_OS_WIN7, with product 2 YX_OS_2008R2. An expected 0 means no class fits, as for
// platform 3 or version 5.3, while versions above 6.2 take the classes of 6.2.
TEST(YxOsVersion, ClassTable) {
  const VersionCase cases[] = {
      {0, 3, 10, 0, 0, YX_OS_WIN32S},
      {1, 4, 0, 950, 0, YX_OS_W95},
      {1, 4, 0, 0x04000438, 0, YX_OS_W95},  // build 1080 in the low 16 bits
      {1, 4, 0, 1111, 0, YX_OS_W95_OSR2},
      {1, 4, 10, 1998, 0, YX_OS_W98},
      {1, 4, 10, 2222, 0, YX_OS_W98_SE},
      {1, 4, 90, 3000, 0, YX_OS_WME},
      {1, 4, 20, 0, 0, YX_OS_W98},
      {2, 4, 0, 1381, 1, YX_OS_NT4},
      {2, 3, 51, 1057, 1, YX_OS_NT4},
      {2, 5, 0, 2195, 1, YX_OS_W2K},
      {2, 5, 1, 2600, 1, YX_OS_XP},
      {2, 5, 2, 3790, 3, YX_OS_2003},
      {2, 6, 0, 6002, 1, YX_OS_VISTA},
      {2, 6, 0, 6002, 3, YX_OS_2008},
      {2, 6, 1, 7601, 1, YX_OS_WIN7},
      {2, 6, 1, 7601, 2, YX_OS_2008R2},
      {2, 6, 2, 9200, 1, YX_OS_WIN8},
      {2, 6, 2, 9200, 3, YX_OS_2012},
      // Newer than the table: Vista or later, not "unknown".
      {2, 6, 3, 9600, 1, YX_OS_WIN8},
      {2, 6, 3, 9600, 3, YX_OS_2012},
      {2, 10, 0, 19045, 1, YX_OS_WIN8},
      {2, 10, 0, 20348, 3, YX_OS_2012},
      {3, 10, 0, 0, 1, 0},
      {2, 5, 3, 0, 1, 0},
  };
  for (const VersionCase& c : cases) {
    int cls = YxOsVersionClass(c.platform, c.major, c.minor, c.build, c.product);
    EXPECT_EQ(cls, c.expected) << c.platform << " " << c.major << "." << c.minor << " " << c.build;
  }
}

// Writes one number into the profile key, creating the key if needed. A failed ASSERT here only
// leaves this helper; the calling test goes on.
void set_profile(const char* name, plat::DWORD value) {
  plat::reg::HKEY key;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, 0,
                                  plat::reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  ASSERT_EQ(plat::reg::set_value(key, name, plat::reg::REG_DWORD, &value, sizeof value), 0u);
  plat::reg::close_key(key);
}

// Read from the operating-system profile once, then kept.
TEST_F(StateRootTest, OsVersionFromTheProfile) {
  set_profile("MajorVersion", 10);
  set_profile("MinorVersion", 0);
  set_profile("ProductType", 1);
  EXPECT_EQ(YxOsVersion(), YX_OS_WIN8);
  // The class values are ordered, so "Vista or later" can be tested with a plain comparison.
  EXPECT_GE(YxOsVersion(), YX_OS_VISTA);
  set_profile("MajorVersion", 5);
  // Version 5.0 is now in the profile, but the answer must still be the class worked out from 10.0
  // at the first call.
  EXPECT_EQ(YxOsVersion(), YX_OS_WIN8);
}

// Nothing is written to the profile here, so this is the class a program sees without any version
// settings.
TEST_F(StateRootTest, OsVersionDefaultIsWindows7) { EXPECT_EQ(YxOsVersion(), YX_OS_WIN7); }

TEST_F(StateRootTest, UnreadableVersionIsZero) {
  plat::reg::HKEY key;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, 0,
                                  plat::reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  // A text value where a number is expected; the size 2 covers the digit and its NUL. The result
  // must be 0, not the Windows 7 default.
  ASSERT_EQ(plat::reg::set_value(key, "MajorVersion", plat::reg::REG_SZ, "6", 2), 0u);
  plat::reg::close_key(key);
  EXPECT_EQ(YxOsVersion(), 0);
}

TEST(YxSnprintf, ReportsACut) {
  char buf[8];
  EXPECT_EQ(YxSnprintf(buf, sizeof buf, "%s", "1234567"), 7);
  EXPECT_STREQ(buf, "1234567");
  // Eight characters leave no room for the NUL, so the result is -1, yet the buffer still holds
  // the first seven, terminated.
  EXPECT_EQ(YxSnprintf(buf, sizeof buf, "%s", "12345678"), -1);  // exactly size characters
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(YxSnprintf(buf, sizeof buf, "%d-%d", 1, 2), 3);
}

TEST(YxAddresses, TextAndNetworks) {
  uint32_t a = inet_addr("10.1.2.3"), b = inet_addr("192.168.200.1");
  char own[16];
  EXPECT_STREQ(YxIpToStr(own, a), "10.1.2.3");
  // With a null buffer each function returns text it keeps itself. The two must not share that
  // storage, or the second call would overwrite s1.
  const char* s1 = YxIpToStr(nullptr, a);
  const char* s2 = YxIpToStr2(nullptr, b);
  EXPECT_STREQ(s1, "10.1.2.3");  // two addresses for one line
  EXPECT_STREQ(s2, "192.168.200.1");
  std::string other;
  // The text is copied into a std::string inside the thread, because storage owned by a thread may
  // end with it.
  std::thread([&] { other = YxIpToStr(nullptr, b); }).join();
  EXPECT_EQ(other, "192.168.200.1");
  EXPECT_STREQ(s1, "10.1.2.3");  // another thread's text is its own
  // The number is in host order, with 10 as the top byte 0x0A, whereas YxIpToStr takes the network
  // order that inet_addr gives.
  EXPECT_EQ(YxStrToIp("10.1.2.3"), 0x0A010203u);
  // Text that is no address gives all ones, the same 32 bits as 255.255.255.255.
  EXPECT_EQ(YxStrToIp("bogus"), 0xFFFFFFFFu);
  EXPECT_TRUE(YxIpInNet(inet_addr("10.1.2.3"), inet_addr("10.1.0.0"), inet_addr("255.255.0.0")));
  EXPECT_FALSE(YxIpInNet(inet_addr("10.2.2.3"), inet_addr("10.1.0.0"), inet_addr("255.255.0.0")));
}

TEST(YxMemory, CopyOverlapsAndZero) {
  char buf[] = "abcdefgh";
  // The source comes first, as in bcopy. This copy moves "abcde" up by two and the next moves it
  // back down, so both directions of overlap are covered; a plain forward copy would spoil the
  // first.
  YxBcopy(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  YxBcopy(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "abcdedeh");
  YxBzero(buf + 1, 3);
  // memcmp looks at all 8 bytes; a string comparison would stop at the first zero.
  EXPECT_EQ(std::memcmp(buf, "a\0\0\0edeh", 8), 0);
}

TEST(YxTime, WallClockToTheMillisecond) {
  YxTimeval tv;
  YxGetTimeOfDay(&tv);
  // The microseconds field carries whole milliseconds, so it is a multiple of 1000.
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  // The two clocks are read one after the other, so a second may turn in between.
  EXPECT_LE(std::labs(tv.tv_sec - static_cast<long>(time(nullptr))), 2);
}

TEST(YxRandom, SeededSequenceRepeats) {
  YxSrand(77);
  unsigned a = YxRand32(), b = YxRand32();
  YxSrand(77);
  EXPECT_EQ(YxRand32(), a);
  EXPECT_EQ(YxRand32(), b);
}

TEST(YxLibrary, FreeUnloadsAndFreesTheHolder) {
  // The holder comes from malloc because YxLibraryFree releases it along with the module; it must
  // not be touched after that call.
  auto* holder = static_cast<YxLibraryHolder*>(std::malloc(sizeof(YxLibraryHolder)));
  holder->module = dlopen("libm.so.6", RTLD_NOW);
  ASSERT_NE(holder->module, nullptr);
  EXPECT_EQ(YxLibraryFree(holder), 0);
  EXPECT_EQ(YxLibraryFree(nullptr), 0);
}

TEST_F(StateRootTest, TcpipParameters) {
  plat::reg::HKEY key;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                                  plat::reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  // An array, not a pointer, so that sizeof counts the text with its NUL.
  const char path[] = "%SystemRoot%\\System32\\drivers\\etc";
  ASSERT_EQ(plat::reg::set_value(key, "DataBasePath", plat::reg::REG_EXPAND_SZ, path, sizeof path), 0u);
  plat::reg::close_key(key);
  char buf[256];
  unsigned size = sizeof buf;
  ASSERT_EQ(YxTcpipParamRead("DataBasePath", buf, &size), 0);
  EXPECT_EQ(size, sizeof path);
  // The value comes back as stored: %SystemRoot% is not expanded, although the type is
  // REG_EXPAND_SZ.
  EXPECT_STREQ(buf, path);
  // The size is the capacity on the way in and the value's length on the way out, so it is set
  // again before each call.
  size = sizeof buf;
  QxSetTopic("ALL", QX_LEVEL_NONE, 5);  // no error lines on the test's output
  EXPECT_EQ(YxTcpipParamRead("Missing", buf, &size), -1);
  size = 4;
  EXPECT_EQ(YxTcpipParamRead("DataBasePath", buf, &size), -1);  // too small
  // A refused read still reports the bytes needed, which lets a caller retry with a larger buffer.
  EXPECT_EQ(size, sizeof path);
}

TEST_F(StateRootTest, TcpipParametersWithoutTheKey) {
  char buf[16];
  unsigned size = sizeof buf;
  // A missing key gives the same -1 as a missing value.
  EXPECT_EQ(YxTcpipParamRead("Domain", buf, &size), -1);
}

TEST(YxResolver, LocalhostEntry) {
  // The name is compared with case, so only the lower-case spelling gets the entry.
  EXPECT_EQ(resolver_retrieve_hostent_if_localhost("LOCALHOST"), nullptr);
  EXPECT_EQ(resolver_retrieve_hostent_if_localhost(nullptr), nullptr);
  struct hostent* h = resolver_retrieve_hostent_if_localhost("localhost");
  ASSERT_NE(h, nullptr);
  char host[257] = {};
  // One byte is held back and the array starts zeroed, since gethostname need not terminate a name
  // it cuts.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(h->h_name, host);
  EXPECT_EQ(h->h_aliases[0], nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  uint32_t a;
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  // Callers share this one entry, so none of them may free or change it.
  EXPECT_EQ(resolver_retrieve_hostent_if_localhost("localhost"), h);  // built once
}


}  // namespace
