/*
 * Checks the system version, architecture, user and browser facts that the profile functions
 * report. A test that wants other answers writes values under kProfileKey in HKEY_LOCAL_MACHINE
 * through the fixture's helpers, then calls the getters, which show the new values with no reload
 * step between. Missing values give defaults. A version value of the wrong type makes get_version
 * fail as a whole, while the other getters tested with a wrong type fall back to their defaults.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using namespace plat::profile;
namespace reg = plat::reg;

class Profile : public qtest::StateRootTest {
 protected:
  // An ASSERT here leaves just this helper: a failed write marks the test as failed, but the
  // test's own body runs on.
  void set(const char* name, DWORD type, const void* data, DWORD size) {
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, kProfileKey, 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(reg::set_value(k, name, type, data, size), ERROR_SUCCESS);
    reg::close_key(k);
  }
  void set_dword(const char* name, DWORD v) { set(name, reg::REG_DWORD, &v, 4); }
  void set_string(const char* name, const char* text) {
    set(name, reg::REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
  }
};

TEST_F(Profile, DefaultsAreWindows7WorkstationOn32Bit) {
  os_version v;
  ASSERT_TRUE(get_version(&v));
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 7601u);
  EXPECT_EQ(v.platform_id, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.product_type, VER_NT_WORKSTATION);
  EXPECT_EQ(v.csd_version, "Service Pack 1");
  EXPECT_EQ(v.service_pack_major, 1);
  EXPECT_EQ(v.service_pack_minor, 0);
  EXPECT_FALSE(is_wow64());
  EXPECT_EQ(native_architecture(), PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(user_is_admin(), geteuid() == 0);
  EXPECT_FALSE(protected_mode());
  EXPECT_EQ(browser_version(), "8.0.7601.17514");
  EXPECT_EQ(browser_major_version(), 8);
  EXPECT_EQ(logged_on_user(), "");
}

TEST_F(Profile, ValuesChangeWhatIsReported) {
  set_dword("MajorVersion", 5);
  set_dword("MinorVersion", 1);
  set_dword("BuildNumber", 2600);
  set_dword("ProductType", VER_NT_SERVER);
  set_string("CSDVersion", "Service Pack 3");
  set_dword("ServicePackMajor", 3);
  set_dword("Wow64", 1);
  // The stored value is the opposite of the default, which is true for root, so the check below
  // cannot pass by falling back.
  set_dword("IsAdmin", geteuid() == 0 ? 0 : 1);
  set_dword("ProtectedMode", 1);
  set_string("BrowserVersion", "7.0.5730.13");
  set_string("LoggedOnUser", "alice");
  os_version v;
  ASSERT_TRUE(get_version(&v));
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 2600u);
  EXPECT_EQ(v.product_type, VER_NT_SERVER);
  EXPECT_EQ(v.csd_version, "Service Pack 3");
  EXPECT_EQ(v.service_pack_major, 3);
  EXPECT_TRUE(is_wow64());
  EXPECT_EQ(native_architecture(), PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(user_is_admin(), geteuid() != 0);
  EXPECT_TRUE(protected_mode());
  EXPECT_EQ(browser_major_version(), 7);
  EXPECT_EQ(logged_on_user(), "alice");
  // A 9x system: platform 1, the build's low word carries the build.
  set_dword("PlatformId", VER_PLATFORM_WIN32_WINDOWS);
  set_dword("MajorVersion", 4);
  set_dword("MinorVersion", 10);
  // The high word 0x040A repeats version 4.10; the low word 0x08AE is 2222.
  set_dword("BuildNumber", 0x040A08AE);
  ASSERT_TRUE(get_version(&v));
  EXPECT_EQ(v.platform_id, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(v.build & 0xFFFF, 2222u);
}

TEST_F(Profile, WrongTypesFailTheVersionAndDefaultTheRest) {
  set_string("MajorVersion", "6");
  set_string("Wow64", "1");
  set_dword("BrowserVersion", 9);
  os_version v;
  // A marker no stored value uses, to show that a failed call leaves the caller's struct alone.
  v.major = 99;
  set_last_error(0);
  EXPECT_FALSE(get_version(&v));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
  EXPECT_EQ(v.major, 99u);  // untouched
  EXPECT_FALSE(is_wow64());
  EXPECT_EQ(browser_version(), "8.0.7601.17514");
  // A DWORD of the wrong size is wrong too.
  set("MajorVersion", reg::REG_DWORD, "\x06\x00", 2);
  EXPECT_FALSE(get_version(&v));
  set_dword("MajorVersion", 6);
  EXPECT_TRUE(get_version(&v));
  set_string("BrowserVersion", "unknown");
  // Text without a leading number gives 0, not the default 8: the string has the right type, so it
  // is used as it stands.
  EXPECT_EQ(browser_major_version(), 0);
}

}  // namespace
