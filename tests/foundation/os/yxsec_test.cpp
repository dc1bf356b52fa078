// Security attributes of the system's kernel objects.
#include "foundation/os/yxsec.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using qtest::StateRootTest;

struct Entry {
  std::string sid;
  ACCESS_MASK mask;
};

// The SID lies inside its entry from SidStart on, so the address of that field is the SID itself.
// A failed get_ace ends the walk early, and the caller then sees the fault as a short count.
std::vector<Entry> entries(PACL acl) {
  std::vector<Entry> out;
  for (DWORD i = 0; i < acl->AceCount; i++) {
    void* ace = nullptr;
    if (!get_ace(acl, i, &ace)) break;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    out.push_back({sid_to_string(&a->SidStart), a->Mask});
  }
  return out;
}

TEST_F(StateRootTest, DefaultAttributesCarryTheDefaultList) {
  SECURITY_ATTRIBUTES sa{};
  alignas(8) unsigned char buffer[512];
  unsigned size = sizeof buffer;
  ASSERT_EQ(YxDefaultSecurityAttributes(&sa, MUTEX_ALL_ACCESS, buffer, &size), 1);
  EXPECT_EQ(sa.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(sa.bInheritHandle, TRUE);
  ASSERT_EQ(sa.lpSecurityDescriptor, buffer);
  ASSERT_TRUE(is_valid_security_descriptor(buffer));
  // present starts FALSE, so the TRUE expected below must come from the call and not from the
  // initial value.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(get_security_descriptor_dacl(buffer, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_TRUE(is_valid_acl(dacl));
  // The 8-byte list header is followed by one 24-byte entry and two of 20: an entry is 8 bytes
  // plus its SID, which takes 16 bytes with two subauthorities (544's) and 12 with one. So 8 + 24
  // + 20 + 20 = 72.
  EXPECT_EQ(dacl->AclSize, 72u);
  EXPECT_EQ(YxDefaultAclSize(), 72u);
  std::vector<Entry> e = entries(dacl);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].sid, "S-1-5-32-544");
  EXPECT_EQ(e[0].mask, GENERIC_READ | GENERIC_WRITE | MUTEX_ALL_ACCESS);
  EXPECT_EQ(e[1].sid, "S-1-5-18");
  EXPECT_EQ(e[1].mask, GENERIC_READ | GENERIC_WRITE | MUTEX_ALL_ACCESS);
  EXPECT_EQ(e[2].sid, "S-1-3-0");
  EXPECT_EQ(e[2].mask, GENERIC_ALL | MUTEX_ALL_ACCESS);
  // Objects made with it are the creator's and the administrators'.
  EXPECT_EQ(object_file_mode(&sa), 0600u);
}

// The descriptor and its list must fit: a smaller buffer is refused with the
// size needed, and nothing is written past it.
TEST_F(StateRootTest, DefaultAttributesNeedRoomForDescriptorAndList) {
  SECURITY_ATTRIBUTES sa{};
  alignas(8) unsigned char buffer[512];
  // 20 bytes cannot hold even the 72-byte list. The failed call leaves the needed size in the same
  // variable, and the second call passes it on unchanged, which shows that the reported size is
  // enough.
  unsigned size = 20;
  EXPECT_EQ(YxDefaultSecurityAttributes(&sa, EVENT_ALL_ACCESS, buffer, &size), 0);
  EXPECT_EQ(size, SECURITY_DESCRIPTOR_MIN_LENGTH + 72u);
  EXPECT_EQ(YxDefaultSecurityAttributes(&sa, EVENT_ALL_ACCESS, buffer, &size), 1);
  // Eight bytes hold the list header and none of its entries.
  unsigned char small[8];
  EXPECT_EQ(BuildDefaultAcl(reinterpret_cast<PACL>(small), sizeof small, 0), 0);
}

TEST_F(StateRootTest, NoDescriptorOnWindows9x) {
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, profile::kProfileKey, 0, reg::KEY_ALL_ACCESS, &key,
                            nullptr),
            0u);
  // Platform 1 with version 4.10 is Windows 98, which has no security descriptors. The values must
  // be in the profile before the call below.
  DWORD v = 1, major = 4, minor = 10;
  reg::set_value(key, "PlatformId", reg::REG_DWORD, &v, 4);
  reg::set_value(key, "MajorVersion", reg::REG_DWORD, &major, 4);
  reg::set_value(key, "MinorVersion", reg::REG_DWORD, &minor, 4);
  reg::close_key(key);
  SECURITY_ATTRIBUTES sa{};
  // No buffer and a size of zero still succeed, since there is no descriptor to store.
  unsigned size = 0;
  EXPECT_EQ(YxDefaultSecurityAttributes(&sa, EVENT_ALL_ACCESS, nullptr, &size), 1);
  EXPECT_EQ(sa.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa.bInheritHandle, TRUE);
}

TEST(YxSecurity, AnyAnyHasANullDacl) {
  SECURITY_ATTRIBUTES sa{};
  alignas(8) unsigned char descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  ASSERT_EQ(create_anyany_ACL(&sa, descriptor), 1);
  EXPECT_EQ(sa.bInheritHandle, FALSE);
  BOOL present = FALSE, defaulted = TRUE;
  // A non-null start shows that the call itself writes the null. A list that is present but null
  // grants access to everyone, hence the mode 0666 below.
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(get_security_descriptor_dacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_EQ(object_file_mode(&sa), 0666u);
}

}  // namespace
