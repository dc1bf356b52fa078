/*
 * Checks the SID, access list and security descriptor calls against known byte sizes, SID texts
 * and error codes, and then the file mode that a DACL is turned into. A DefaultSids object
 * supplies the SIDs, its acl_size() gives the room for a list and its fill() adds the entries.
 * Storage must pass through initialize_acl or initialize_security_descriptor before anything is
 * added to it. Where an error code matters, last_error() is read right after the call that failed.
 * The mode checks come last and join all the parts: SIDs go into a list, the list into a
 * descriptor, the descriptor into object_file_mode.
 */
#include "platform/security/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace plat {
namespace {

// Frees its SID at scope end, also when a failed ASSERT leaves the test early. A holder must not
// be copied, since both copies would free the same pointer.
struct SidHolder {
  PSID sid = nullptr;
  ~SidHolder() { free_sid(sid); }
};

// The three entries of the system's default access list, in its order.
struct DefaultSids {
  SidHolder admins, system, creator;
  // EXPECT rather than ASSERT, because a fatal assertion needs a plain return and is not usable in
  // a constructor.
  DefaultSids() {
    EXPECT_TRUE(allocate_sid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                             DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins.sid));
    EXPECT_TRUE(allocate_sid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                             &system.sid));
    EXPECT_TRUE(allocate_sid(&SECURITY_CREATOR_SID_AUTHORITY, 1, SECURITY_CREATOR_OWNER_RID, 0, 0, 0, 0,
                             0, 0, 0, &creator.sid));
  }
  // GetLengthSid sums + 32, as the default list is sized.
  DWORD acl_size() const {
    // 12 + 12 + 16 + 32 = 72. The 32 is exactly the 8-byte list header plus 8 bytes of header and
    // mask for each of the three entries, so the list has no spare byte.
    return sid_length(creator.sid) + sid_length(system.sid) + sid_length(admins.sid) + 32;
  }
  // The && chain stops at the first entry that fails, and the entries added before it stay in the
  // list.
  BOOL fill(PACL acl, DWORD access) const {
    return add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | access, admins.sid) &&
           add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | access, system.sid) &&
           add_access_allowed_ace(acl, ACL_REVISION, GENERIC_ALL | access, creator.sid);
  }
};

TEST(Security, SidLayoutAndText) {
  DefaultSids s;
  // A SID is 8 bytes plus 4 for each sub-authority: two give 16, one gives 12.
  EXPECT_EQ(sid_length(s.admins.sid), 16u);
  EXPECT_EQ(sid_length(s.system.sid), 12u);
  EXPECT_EQ(sid_to_string(s.admins.sid), "S-1-5-32-544");
  EXPECT_EQ(sid_to_string(s.system.sid), "S-1-5-18");
  EXPECT_EQ(sid_to_string(s.creator.sid), "S-1-3-0");
  EXPECT_EQ(*sid_sub_authority_count(s.admins.sid), 2);
  EXPECT_EQ(*sid_sub_authority(s.admins.sid, 1), 544u);
  // The authority is six bytes with the highest first, so the value 5 sits in the last one.
  EXPECT_EQ(sid_identifier_authority(s.admins.sid)->Value[5], 5);
  EXPECT_EQ(sid_sub_authority(s.admins.sid, 2), nullptr);

  alignas(4) BYTE buf[sid_length_required(SID_MAX_SUB_AUTHORITIES) + 0];
  ASSERT_TRUE(sid_from_string("S-1-5-32-544", buf, sizeof buf));
  EXPECT_TRUE(sids_equal(buf, s.admins.sid));
  EXPECT_FALSE(sids_equal(buf, s.system.sid));
  // In turn: no authority, a wrong revision, an empty last number, a wrong prefix, trailing text,
  // and 2^32, which is one more than a DWORD holds.
  for (const char* bad : {"S-1", "S-2-5-18", "S-1-5-", "X-1-5-18", "S-1-5-18x", "S-1-5-4294967296"})
    EXPECT_FALSE(sid_from_string(bad, buf, sizeof buf)) << bad;
}

TEST(Security, DefaultListFitsItsComputedSize) {
  DefaultSids s;
  DWORD size = s.acl_size();
  EXPECT_EQ(size, 72u);
  // A vector of DWORDs, here 18 of them, gives the list the 4-byte alignment it needs.
  std::vector<DWORD> mem(size / 4);
  PACL acl = reinterpret_cast<PACL>(mem.data());
  ASSERT_TRUE(initialize_acl(acl, size, ACL_REVISION));
  ASSERT_TRUE(s.fill(acl, EVENT_ALL_ACCESS));
  EXPECT_EQ(acl->AceCount, 3);
  EXPECT_TRUE(is_valid_acl(acl));
  void* ace = nullptr;
  ASSERT_TRUE(get_ace(acl, 2, &ace));
  auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  // 8 bytes of header and mask plus the 12-byte creator SID. The mask on the next line comes back
  // as it was passed, with the generic bits unmapped.
  EXPECT_EQ(a->Header.AceSize, 20);
  EXPECT_EQ(a->Mask, GENERIC_ALL | EVENT_ALL_ACCESS);
  EXPECT_TRUE(sids_equal(&a->SidStart, s.creator.sid));

  // Four bytes less and the last entry does not fit.
  ASSERT_TRUE(initialize_acl(acl, size - 4, ACL_REVISION));
  // In 68 bytes the header and the first two entries take 8 + 24 + 20 = 52, which leaves 16 for an
  // entry of 20.
  EXPECT_FALSE(s.fill(acl, EVENT_ALL_ACCESS));
  EXPECT_EQ(last_error(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  EXPECT_EQ(acl->AceCount, 2);
}

TEST(Security, AclArgumentErrors) {
  DefaultSids s;
  DWORD mem[32];
  PACL acl = reinterpret_cast<PACL>(mem);
  // Four bytes cannot hold the 8-byte list header. 0x10000 below fails for the opposite reason:
  // AclSize is a WORD and ends at 0xFFFF.
  EXPECT_FALSE(initialize_acl(acl, 4, ACL_REVISION));
  EXPECT_EQ(last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(initialize_acl(acl, 0x10000, ACL_REVISION));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(initialize_acl(acl, 66, ACL_REVISION));
  EXPECT_EQ(acl->AclSize, 64);  // rounded down to whole DWORDs
  EXPECT_FALSE(add_access_allowed_ace(acl, 7, GENERIC_READ, s.system.sid));
  EXPECT_EQ(last_error(), ERROR_REVISION_MISMATCH);
  // The first byte is the revision, and 9 is not a valid one. The array still covers the 12 bytes
  // that its count of 1 calls for, so only the revision is wrong.
  BYTE bad_sid[12] = {9, 1};
  EXPECT_FALSE(add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ, bad_sid));
  EXPECT_EQ(last_error(), ERROR_INVALID_SID);
}

TEST(Security, AddAceInsertsReadyMadeEntries) {
  DefaultSids s;
  DWORD mem[64];
  PACL acl = reinterpret_cast<PACL>(mem);
  ASSERT_TRUE(initialize_acl(acl, sizeof mem, ACL_REVISION));
  ASSERT_TRUE(add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ, s.system.sid));
  // An inheritable entry for LOCAL built by hand, inserted first.
  SidHolder local;
  ASSERT_TRUE(allocate_sid(&SECURITY_LOCAL_SID_AUTHORITY, 1, SECURITY_LOCAL_RID, 0, 0, 0, 0, 0, 0, 0,
                           &local.sid));
  DWORD ace_mem[8] = {};
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace_mem);
  // 8 + 12 = 20 bytes. The same length goes into the entry's header and into the add_ace call, and
  // the two have to agree.
  DWORD len = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid_length(local.sid);
  ace->Header = {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, static_cast<WORD>(len)};
  ace->Mask = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
  ASSERT_TRUE(copy_sid(sid_length(local.sid), &ace->SidStart, local.sid));
  // Index 0 puts the entry in front, so the system entry moves to index 1.
  ASSERT_TRUE(add_ace(acl, ACL_REVISION, 0, ace, len));
  EXPECT_EQ(acl->AceCount, 2);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_TRUE(get_ace(acl, 0, &first));
  ASSERT_TRUE(get_ace(acl, 1, &second));
  EXPECT_TRUE(sids_equal(&static_cast<ACCESS_ALLOWED_ACE*>(first)->SidStart, local.sid));
  EXPECT_TRUE(sids_equal(&static_cast<ACCESS_ALLOWED_ACE*>(second)->SidStart, s.system.sid));
  // A list that is not whole entries is refused.
  EXPECT_FALSE(add_ace(acl, ACL_REVISION, MAXDWORD, ace, len - 2));
}

TEST(Security, DescriptorDacl) {
  alignas(8) BYTE sd[SECURITY_DESCRIPTOR_MIN_LENGTH];
  EXPECT_FALSE(initialize_security_descriptor(sd, 2));
  EXPECT_EQ(last_error(), ERROR_UNKNOWN_REVISION);
  ASSERT_TRUE(initialize_security_descriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  // The flags start TRUE and the pointer non-null, so that the checks below do not pass on
  // untouched outputs.
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(get_security_descriptor_dacl(sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  // A present but null DACL is not the same as an absent one: it grants access to everyone, and
  // the getter must keep the two apart.
  ASSERT_TRUE(set_security_descriptor_dacl(sd, TRUE, nullptr, FALSE));
  ASSERT_TRUE(get_security_descriptor_dacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_TRUE(is_valid_security_descriptor(sd));
}

TEST(Security, ObjectFileModes) {
  DefaultSids s;
  // The descriptor lives only inside the lambda, which is enough because the mode is returned by
  // value.
  auto mode_with = [](PACL dacl, bool present) {
    alignas(8) BYTE sd[SECURITY_DESCRIPTOR_MIN_LENGTH];
    initialize_security_descriptor(sd, SECURITY_DESCRIPTOR_REVISION);
    if (present) set_security_descriptor_dacl(sd, TRUE, dacl, FALSE);
    SECURITY_ATTRIBUTES sa{12, sd, FALSE};
    return object_file_mode(&sa);
  };
  // No attributes, no descriptor and no DACL all end in the same owner-only mode.
  EXPECT_EQ(object_file_mode(nullptr), 0600u);
  SECURITY_ATTRIBUTES no_sd{12, nullptr, TRUE};
  EXPECT_EQ(object_file_mode(&no_sd), 0600u);
  EXPECT_EQ(mode_with(nullptr, false), 0600u);
  EXPECT_EQ(mode_with(nullptr, true), 0666u);  // NULL DACL: everyone

  DWORD mem[64];
  PACL acl = reinterpret_cast<PACL>(mem);
  initialize_acl(acl, s.acl_size(), ACL_REVISION);
  ASSERT_TRUE(s.fill(acl, EVENT_ALL_ACCESS));
  EXPECT_EQ(mode_with(acl, true), 0600u);  // Administrators + System + Creator Owner

  struct Case {
    const char* sid;
    bool deny_first;
    mode_t mode;
  } cases[] = {
      {"S-1-1-0", false, 0666}, {"S-1-2-0", false, 0666},      {"S-1-5-11", false, 0666},
      {"S-1-5-32-545", false, 0666}, {"S-1-5-32-544", false, 0600}, {"S-1-1-0", true, 0600},
  };
  for (const Case& c : cases) {
    alignas(4) BYTE sid[sid_length_required(SID_MAX_SUB_AUTHORITIES) + 0];
    ASSERT_TRUE(sid_from_string(c.sid, sid, sizeof sid));
    // Starting the list afresh drops the entries of the previous case.
    initialize_acl(acl, sizeof mem, ACL_REVISION);
    // Entries are weighed in order, so a denial placed first wins over the grant after it: S-1-1-0
    // gives 0666 alone but 0600 here.
    if (c.deny_first) add_access_denied_ace(acl, ACL_REVISION, GENERIC_ALL, sid);
    add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, sid);
    EXPECT_EQ(mode_with(acl, true), c.mode) << c.sid << " deny_first=" << c.deny_first;
  }
  // An empty list grants nobody else.
  initialize_acl(acl, sizeof mem, ACL_REVISION);
  EXPECT_EQ(mode_with(acl, true), 0600u);
}

}  // namespace
}  // namespace plat
