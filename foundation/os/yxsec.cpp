/*
 * Builds Windows security attributes in memory supplied by the caller, with either a three-entry
 * access list or no list at all. YxDefaultSecurityAttributes puts the descriptor at the start of
 * the buffer and has BuildDefaultAcl write the list behind it; create_anyany_ACL needs room for
 * the descriptor alone. The finished attributes point into that memory, so it must stay in place
 * while they are in use.
 */
#include "foundation/os/yxsec.h"

#include "foundation/log/qxerror.h"
#include "foundation/os/yxos.h"

using namespace plat;

namespace {

// A SID allocated for the length of the call.
class Sid {
 public:
  Sid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD s0, DWORD s1 = 0) {
    // A failed allocation leaves null, which get() shows to the caller and the destructor skips.
    if (!allocate_sid(&authority, count, s0, s1, 0, 0, 0, 0, 0, 0, &sid_)) sid_ = nullptr;
  }
  ~Sid() {
    if (sid_) free_sid(sid_);
  }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

unsigned descriptor_offset_of_acl() {
  // The list follows the descriptor, 4-byte aligned as ACLs are.
  return (SECURITY_DESCRIPTOR_MIN_LENGTH + 3) & ~3u;
}

}  // namespace

// Room for SIDs of 12, 12 and 16 bytes, plus 32 for the 8-byte list header and the 8 bytes that
// precede the SID in each of three entries: 72 in all. A further entry needs this sum and the one
// in BuildDefaultAcl raised together.
unsigned YxDefaultAclSize() { return sid_length_required(1) + 12 + 16 + 32; }

int BuildDefaultAcl(PACL acl, unsigned acl_size, ACCESS_MASK access) {
  Sid admins(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  Sid system(SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
  Sid owner(SECURITY_CREATOR_SID_AUTHORITY, 1, SECURITY_CREATOR_OWNER_RID);
  if (!admins.get() || !system.get() || !owner.get()) return 0;
  unsigned needed = sid_length(owner.get()) + sid_length(system.get()) +
                    sid_length(admins.get()) + 32;
  if (!acl || acl_size < needed) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The chain stops at the first failure and may leave a partly filled list, so acl is usable only
  // after a return of 1.
  if (!initialize_acl(acl, needed, ACL_REVISION) ||
      !add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | access, admins.get()) ||
      !add_access_allowed_ace(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | access, system.get()) ||
      !add_access_allowed_ace(acl, ACL_REVISION, GENERIC_ALL | access, owner.get()))
    return 0;
  return 1;
}

int YxDefaultSecurityAttributes(SECURITY_ATTRIBUTES* sa, ACCESS_MASK access, void* buffer,
                                unsigned* size) {
  if (!sa || !size) return 0;
  // Windows 9x has no object security, so a null descriptor is used and neither buffer nor *size
  // is touched. An unknown version, class 0, takes the path below.
  if (YxOsVersion() & YX_OS_9X_MASK) {
    *sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return 1;
  }
  // The descriptor and its list must both fit in the buffer.
  unsigned needed = descriptor_offset_of_acl() + YxDefaultAclSize();
  // A caller can pass a null buffer to learn the size, then call again with that much room.
  if (!buffer || *size < needed) {
    *size = needed;
    return 0;
  }
  BYTE* bytes = static_cast<BYTE*>(buffer);
  PACL acl = reinterpret_cast<PACL>(bytes + descriptor_offset_of_acl());
  if (!initialize_security_descriptor(buffer, SECURITY_DESCRIPTOR_REVISION) ||
      !BuildDefaultAcl(acl, *size - descriptor_offset_of_acl(), access) ||
      !set_security_descriptor_dacl(buffer, TRUE, acl, FALSE))
    return 0;
  *sa = {sizeof(SECURITY_ATTRIBUTES), buffer, TRUE};
  return 1;
}

int create_anyany_ACL(SECURITY_ATTRIBUTES* sa, void* descriptor) {
  if (!sa || !descriptor) return 0;
  if (!initialize_security_descriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    QX_LOG("pipe", 2, -1,
           "%s: [SEVERE]: Failed to InitializeSecurityDescriptor - non-administrators will not "
           "be able to connect",
           "create_anyany_ACL");
    return 0;
  }
  // The list is marked present but is null, which grants access to everyone; an empty list would
  // refuse everyone.
  if (!set_security_descriptor_dacl(descriptor, TRUE, nullptr, FALSE)) {
    QX_LOG("pipe", 2, -1, "%s: [SEVERE]: Failed to SetSecurityDescriptor", "create_anyany_ACL");
    return 0;
  }
  *sa = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  return 1;
}
