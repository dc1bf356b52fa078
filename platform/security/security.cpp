/*
 * Builds and checks Windows-style SIDs, ACLs and security descriptors in memory the caller
 * supplies, and reduces a descriptor to a POSIX file mode. SIDs and ACLs are packed byte layouts,
 * so the code validates a structure first and then walks it by the sizes stored inside it. ACL
 * entries lie back to back after the header, and both ways of adding one find the end of the used
 * bytes by such a walk. A descriptor holds a pointer to its DACL, which object_file_mode later
 * follows to look for an entry about everyone. Most failures leave a code in the thread's last
 * error.
 */
#include "platform/security/security.h"

#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Windows' SID: revision, count, 48-bit authority (big-endian), then the
// sub-authorities.
struct Sid {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[SID_MAX_SUB_AUTHORITIES];
};
// The size arithmetic below counts 8 bytes before the first sub-authority, and callers' buffers
// are read through this struct, so the layout must match exactly.
static_assert(offsetof(Sid, SubAuthority) == 8);
static_assert(sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4 && offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8);
static_assert(sizeof(SECURITY_ATTRIBUTES) >= 12);

// Bytes of an entry before its SID: the 4-byte header and the 4-byte access mask.
constexpr DWORD kAceFixed = offsetof(ACCESS_ALLOWED_ACE, SidStart);
// AclSize is a 16-bit field, so no ACL can be longer.
constexpr DWORD kMaxAcl = 0xFFFF;

Sid* as_sid(PSID p) { return static_cast<Sid*>(p); }

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

// Reads just the first two bytes. The bound on the count keeps later loops inside SubAuthority,
// but the caller must still know that the memory holds sid_bytes() bytes.
bool valid_sid(PSID p) {
  const Sid* s = as_sid(p);
  return s && s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// For example, S-1-5-32-545 has two sub-authorities and takes 8 + 4 * 2 = 16 bytes.
DWORD sid_bytes(const Sid* s) { return 8 + 4u * s->SubAuthorityCount; }

bool acl_revision_ok(DWORD r) { return r >= ACL_REVISION && r <= ACL_REVISION_DS; }

// Proves that a walk over AceCount entries stays within AclSize, which acl_used, add_ace, get_ace
// and object_file_mode rely on when they walk without checks. AclSize itself is taken on trust:
// the buffer must really be that long.
bool valid_acl(const ACL* acl) {
  if (!acl || !acl_revision_ok(acl->AclRevision) || acl->AclSize < sizeof(ACL)) return false;
  DWORD off = sizeof(ACL);
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (off + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    // A size below the header's would let the walk stall or overlap, and a size that is not a
    // multiple of 4 would misalign the entries after it.
    if (h.AceSize < sizeof(ACE_HEADER) || (h.AceSize & 3) || off + h.AceSize > acl->AclSize) return false;
    off += h.AceSize;
  }
  return true;
}

// Bytes used by the header and entries of a valid ACL.
DWORD acl_used(const ACL* acl) {
  DWORD off = sizeof(ACL);
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + off, sizeof h);
    off += h.AceSize;
  }
  return off;
}

// Adds an entry with a single mask and SID after the last one. Every check comes before the first
// write, so a failed call leaves the ACL as it was.
BOOL append_ace(PACL acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, PSID sid) {
  if (!valid_acl(acl)) return fail(ERROR_INVALID_ACL);
  if (!acl_revision_ok(revision)) return fail(ERROR_REVISION_MISMATCH);
  if (!valid_sid(sid)) return fail(ERROR_INVALID_SID);
  DWORD len = sid_bytes(as_sid(sid));
  DWORD size = kAceFixed + len;
  DWORD used = acl_used(acl);
  if (used + size > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* p = reinterpret_cast<BYTE*>(acl) + used;
  ACE_HEADER h{type, static_cast<BYTE>(flags), static_cast<WORD>(size)};
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p + sizeof h, &mask, sizeof mask);
  std::memcpy(p + kAceFixed, sid, len);
  acl->AceCount++;
  // The revision is raised to the newest one asked for and never lowered.
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

SECURITY_DESCRIPTOR* as_sd(PSECURITY_DESCRIPTOR p) { return static_cast<SECURITY_DESCRIPTOR*>(p); }

// A SID whose holders are "everyone else" in file-mode terms.
bool is_world_sid(PSID p) {
  const Sid* s = as_sid(p);
  auto auth_is = [&](const SID_IDENTIFIER_AUTHORITY& a) {
    return std::memcmp(s->IdentifierAuthority.Value, a.Value, 6) == 0;
  };
  if (s->SubAuthorityCount == 1) {
    DWORD rid = s->SubAuthority[0];
    if (auth_is(SECURITY_WORLD_SID_AUTHORITY) && rid == SECURITY_WORLD_RID) return true;
    if (auth_is(SECURITY_LOCAL_SID_AUTHORITY) && rid == SECURITY_LOCAL_RID) return true;
    if (auth_is(SECURITY_NT_AUTHORITY) && (rid == SECURITY_INTERACTIVE_RID || rid == SECURITY_AUTHENTICATED_USER_RID))
      return true;
  }
  if (s->SubAuthorityCount == 2 && auth_is(SECURITY_NT_AUTHORITY) && s->SubAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID &&
      s->SubAuthority[1] == DOMAIN_ALIAS_RID_USERS)
    return true;
  return false;
}

}  // namespace

// The SID comes from calloc, so the caller owns it and releases it with free_sid. The limit of 8
// is the number of sub-authority parameters; those past `count` are ignored.
BOOL allocate_sid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                  DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) return fail(ERROR_INVALID_PARAMETER);
  Sid* s = static_cast<Sid*>(std::calloc(1, sid_length_required(count)));
  if (!s) return fail(ERROR_NOT_ENOUGH_MEMORY);
  initialize_sid(s, authority, count);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (BYTE i = 0; i < count; ++i) s->SubAuthority[i] = subs[i];
  *sid = s;
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

// Returns null whatever it is given, and a null SID is fine because free accepts it.
void* free_sid(PSID sid) {
  std::free(sid);
  return nullptr;
}

DWORD sid_length_required(BYTE count) { return 8 + 4u * count; }

// Leaves the sub-authorities unset: the caller fills in `count` of them, in a buffer of at least
// sid_length_required(count) bytes.
BOOL initialize_sid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count) {
  if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) return fail(ERROR_INVALID_PARAMETER);
  Sid* s = as_sid(sid);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = count;
  s->IdentifierAuthority = *authority;
  return TRUE;
}

BOOL is_valid_sid(PSID sid) { return valid_sid(sid) ? TRUE : FALSE; }

DWORD sid_length(PSID sid) { return valid_sid(sid) ? sid_bytes(as_sid(sid)) : 0; }

// FALSE has two meanings, told apart by the last error: ERROR_SUCCESS when the SIDs differ,
// ERROR_INVALID_SID when one cannot be compared.
BOOL sids_equal(PSID a, PSID b) {
  if (!valid_sid(a) || !valid_sid(b)) return fail(ERROR_INVALID_SID);
  set_last_error(ERROR_SUCCESS);
  DWORD la = sid_bytes(as_sid(a));
  return la == sid_bytes(as_sid(b)) && std::memcmp(a, b, la) == 0;
}

BOOL copy_sid(DWORD length, PSID dest, PSID src) {
  if (!valid_sid(src)) return fail(ERROR_INVALID_SID);
  DWORD len = sid_bytes(as_sid(src));
  if (!dest || length < len) return fail(ERROR_INSUFFICIENT_BUFFER);
  // memmove allows the two buffers to overlap.
  std::memmove(dest, src, len);
  return TRUE;
}

// The pointer leads into the SID itself, so writing through it changes the SID. An index at or
// past the current count is refused even if the buffer has room.
DWORD* sid_sub_authority(PSID sid, DWORD index) {
  if (!valid_sid(sid) || index >= as_sid(sid)->SubAuthorityCount) {
    set_last_error(ERROR_INVALID_SID);
    return nullptr;
  }
  return &as_sid(sid)->SubAuthority[index];
}

BYTE* sid_sub_authority_count(PSID sid) {
  if (!valid_sid(sid)) {
    set_last_error(ERROR_INVALID_SID);
    return nullptr;
  }
  return &as_sid(sid)->SubAuthorityCount;
}

SID_IDENTIFIER_AUTHORITY* sid_identifier_authority(PSID sid) {
  if (!valid_sid(sid)) {
    set_last_error(ERROR_INVALID_SID);
    return nullptr;
  }
  return &as_sid(sid)->IdentifierAuthority;
}

std::string sid_to_string(PSID sid) {
  if (!valid_sid(sid)) return std::string();
  const Sid* s = as_sid(sid);
  unsigned long long auth = 0;
  // The authority is big-endian: bytes 0,0,0,0,0,5 become 5.
  for (BYTE b : s->IdentifierAuthority.Value) auth = (auth << 8) | b;
  std::string out = "S-" + std::to_string(s->Revision) + "-" + std::to_string(auth);
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) out += "-" + std::to_string(s->SubAuthority[i]);
  return out;
}

// Parses decimal parts split by dashes: "S-1-5-32-545" gives parts 1, 5, 32, 545, so the authority
// is 5 and the count is 4 - 2 = 2. The buffer is not written until the whole text has been
// accepted. Failure returns false without setting the last error.
bool sid_from_string(const std::string& text, PSID sid, DWORD length) {
  if (!sid || text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  unsigned long long parts[2 + SID_MAX_SUB_AUTHORITIES];
  size_t n = 0, i = 2;
  // The bound includes text.size() so that a trailing dash starts one more, empty part, which is
  // then rejected.
  while (i <= text.size()) {
    if (n == sizeof parts / sizeof parts[0]) return false;
    size_t j = i;
    unsigned long long v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[j] - '0');
      // 48 bits is the authority's width. Testing after each digit also keeps v * 10 from
      // overflowing 64 bits.
      if (v > 0xFFFFFFFFFFFFULL) return false;
      ++j;
    }
    if (j == i) return false;
    parts[n++] = v;
    if (j == text.size()) break;
    if (text[j] != '-') return false;
    i = j + 1;
  }
  if (n < 2 || parts[0] != SID_REVISION) return false;
  BYTE count = static_cast<BYTE>(n - 2);
  if (length < sid_length_required(count)) return false;
  SID_IDENTIFIER_AUTHORITY auth;
  // Stores the low byte last, giving the big-endian order that sid_to_string reads.
  for (int k = 5; k >= 0; --k) {
    auth.Value[k] = static_cast<BYTE>(parts[1] & 0xFF);
    parts[1] >>= 8;
  }
  // Sub-authorities are 32 bits wide, so the 48-bit cap used while parsing is too loose for them.
  for (size_t k = 2; k < n; ++k)
    if (parts[k] > 0xFFFFFFFFULL) return false;
  initialize_sid(sid, &auth, count);
  for (BYTE k = 0; k < count; ++k) as_sid(sid)->SubAuthority[k] = static_cast<DWORD>(parts[2 + k]);
  return true;
}

BOOL initialize_acl(PACL acl, DWORD length, DWORD revision) {
  if (!acl) return fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (length > kMaxAcl) return fail(ERROR_INVALID_PARAMETER);
  if (!acl_revision_ok(revision)) return fail(ERROR_INVALID_PARAMETER);
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  // Rounded down to whole DWORDs, as entries are: a length of 30 gives a usable size of 28.
  acl->AclSize = static_cast<WORD>(length & ~3u);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL is_valid_acl(PACL acl) { return valid_acl(acl) ? TRUE : FALSE; }

BOOL add_access_allowed_ace(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return append_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}

BOOL add_access_allowed_ace_ex(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return append_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

BOOL add_access_denied_ace(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return append_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

// Inserts a run of ready-made entries before entry `start`. A `start` at or beyond AceCount
// appends them.
BOOL add_ace(PACL acl, DWORD revision, DWORD start, void* ace_list, DWORD length) {
  if (!valid_acl(acl)) return fail(ERROR_INVALID_ACL);
  if (!acl_revision_ok(revision)) return fail(ERROR_REVISION_MISMATCH);
  if (!ace_list && length) return fail(ERROR_INVALID_PARAMETER);
  // The list must be whole entries.
  WORD count = 0;
  const BYTE* list = static_cast<const BYTE*>(ace_list);
  for (DWORD off = 0; off < length; ++count) {
    if (off + sizeof(ACE_HEADER) > length) return fail(ERROR_INVALID_PARAMETER);
    ACE_HEADER h;
    std::memcpy(&h, list + off, sizeof h);
    if (h.AceSize < sizeof(ACE_HEADER) || (h.AceSize & 3) || off + h.AceSize > length)
      return fail(ERROR_INVALID_PARAMETER);
    off += h.AceSize;
  }
  DWORD used = acl_used(acl);
  if (used + length > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  // Offset of entry `start` (or the end).
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  DWORD at = sizeof(ACL);
  for (DWORD i = 0; i < acl->AceCount && i < start; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  // Opens the gap before filling it. With 48 bytes used, an insertion at 28 and a 20-byte list,
  // bytes 28 to 47 move to 48 and the list takes their place.
  std::memmove(base + at + length, base + at, used - at);
  std::memcpy(base + at, list, length);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

// Hands out a pointer into the ACL, not a copy; a later add_ace in front of this entry shifts the
// entries, and the pointer then no longer leads to the same one.
BOOL get_ace(PACL acl, DWORD index, void** ace) {
  if (!valid_acl(acl) || !ace) return fail(ERROR_INVALID_PARAMETER);
  if (index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  DWORD at = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  *ace = base + at;
  return TRUE;
}

BOOL initialize_security_descriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  as_sd(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL is_valid_security_descriptor(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR* d = as_sd(sd);
  if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_INVALID_SECURITY_DESCR);
  // A DACL marked present with a null pointer passes: it is a legal state, meaning no
  // restrictions.
  if ((d->Control & SE_DACL_PRESENT) && d->Dacl && !valid_acl(d->Dacl)) return fail(ERROR_INVALID_SECURITY_DESCR);
  return TRUE;
}

// Stores the pointer without copying, so the ACL must outlive the descriptor's use.
BOOL set_security_descriptor_dacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  SECURITY_DESCRIPTOR* d = as_sd(sd);
  if (!d) return fail(ERROR_INVALID_PARAMETER);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  if (present && dacl && !valid_acl(dacl)) return fail(ERROR_INVALID_ACL);
  if (present) {
    d->Control = static_cast<WORD>(d->Control | SE_DACL_PRESENT);
    d->Dacl = dacl;
    if (defaulted)
      d->Control = static_cast<WORD>(d->Control | SE_DACL_DEFAULTED);
    else
      d->Control = static_cast<WORD>(d->Control & ~SE_DACL_DEFAULTED);
  } else {
    d->Control = static_cast<WORD>(d->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    d->Dacl = nullptr;
  }
  return TRUE;
}

BOOL get_security_descriptor_dacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted) {
  SECURITY_DESCRIPTOR* d = as_sd(sd);
  if (!d || !present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  *present = (d->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = *present ? d->Dacl : nullptr;
  *defaulted = (d->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

// Chooses between 0600 and 0666. Without a usable descriptor or DACL the file stays with its
// owner, while a DACL that is present but null opens it to everyone, as on Windows.
mode_t object_file_mode(const SECURITY_ATTRIBUTES* sa) {
  constexpr mode_t kOwnerOnly = 0600;
  constexpr mode_t kEveryone = 0666;
  if (!sa || !sa->lpSecurityDescriptor) return kOwnerOnly;
  const SECURITY_DESCRIPTOR* d = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION || !(d->Control & SE_DACL_PRESENT)) return kOwnerOnly;
  if (!d->Dacl) return kEveryone;
  if (!valid_acl(d->Dacl)) return kOwnerOnly;
  BYTE* base = reinterpret_cast<BYTE*>(d->Dacl);
  DWORD at = sizeof(ACL);
  for (WORD i = 0; i < d->Dacl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    // Inherit-only entries do not apply to the object itself. The size test makes sure that the
    // SID's fixed 8 bytes lie inside the entry before valid_sid reads them.
    if ((h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) && !(h.AceFlags & INHERIT_ONLY_ACE) &&
        h.AceSize >= kAceFixed + 8) {
      PSID sid = base + at + kAceFixed;
      ACCESS_MASK mask;
      std::memcpy(&mask, base + at + sizeof h, sizeof mask);
      // The SID's full length is checked against the entry before its sub-authorities are read.
      // The first entry that names a world SID decides, so a denial placed ahead of a grant gives
      // 0600.
      if (valid_sid(sid) && kAceFixed + sid_bytes(as_sid(sid)) <= h.AceSize && is_world_sid(sid))
        return (h.AceType == ACCESS_ALLOWED_ACE_TYPE && mask != 0) ? kEveryone : kOwnerOnly;
    }
    at += h.AceSize;
  }
  return kOwnerOnly;
}

}  // namespace plat
