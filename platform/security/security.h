// A small security model: SIDs, access lists with access-allowed (and
// access-denied) entries, security descriptors with a DACL, and security
// attributes, laid out byte for byte as Windows lays them out so that size
// arithmetic written for Windows holds:
//   SID   8 bytes + 4 per sub-authority (GetLengthSid, at most 15)
//   ACL   8-byte header; an ACE is 4 bytes header + 4 bytes mask + the SID
//   SECURITY_DESCRIPTOR  the absolute form, SECURITY_DESCRIPTOR_MIN_LENGTH
//         bytes (this platform's pointer size)
// so the three entries Administrators + Local System + Creator Owner fit in
// exactly GetLengthSid(creator owner) + GetLengthSid(system) +
// GetLengthSid(administrators) + 32 = 72 bytes.
//
// Its only effect on this platform is the file mode of what a named object
// (and later a named pipe's socket) is stored as; see object_file_mode().
// Failures set the last error as Windows does: ERROR_INVALID_SID,
// ERROR_INVALID_ACL, ERROR_REVISION_MISMATCH, ERROR_ALLOTTED_SPACE_EXCEEDED,
// ERROR_INSUFFICIENT_BUFFER, ERROR_UNKNOWN_REVISION, ERROR_INVALID_PARAMETER.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/wintypes/wintypes.h"

namespace plat {

using ACCESS_MASK = DWORD;
using PSID = void*;

// Generic, standard and object-specific access rights.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;
constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x001F0001;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;
constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001F0FFF;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

// Relative ids of the well-known SIDs: S-1-1-0 Everyone, S-1-2-0 LOCAL,
// S-1-3-0 CREATOR OWNER, S-1-3-1 CREATOR GROUP, S-1-5-4 INTERACTIVE,
// S-1-5-11 Authenticated Users, S-1-5-18 Local System,
// S-1-5-32-544 BUILTIN\Administrators, S-1-5-32-545 BUILTIN\Users.
constexpr DWORD SECURITY_NULL_RID = 0;
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_LOCAL_RID = 0;
constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;
constexpr DWORD SECURITY_CREATOR_GROUP_RID = 1;
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// An access-allowed or access-denied entry: the SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

constexpr DWORD ACL_REVISION = 2;
constexpr DWORD ACL_REVISION_DS = 4;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
constexpr BYTE INHERIT_ONLY_ACE = 0x8;
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// The absolute form of a security descriptor.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// SIDs. AllocateAndInitializeSid takes count sub-authorities from s0..s7
// (count 1 to 8) and returns a SID freed with FreeSid (which returns null).
BOOL allocate_sid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                  DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);  // AllocateAndInitializeSid
void* free_sid(PSID sid);  // FreeSid
DWORD sid_length_required(BYTE sub_authority_count);  // GetSidLengthRequired
BOOL initialize_sid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count);  // InitializeSid
BOOL is_valid_sid(PSID sid);  // IsValidSid
DWORD sid_length(PSID sid);  // GetLengthSid
BOOL sids_equal(PSID a, PSID b);  // EqualSid
BOOL copy_sid(DWORD length, PSID dest, PSID src);  // CopySid
DWORD* sid_sub_authority(PSID sid, DWORD index);  // GetSidSubAuthority
BYTE* sid_sub_authority_count(PSID sid);  // GetSidSubAuthorityCount
SID_IDENTIFIER_AUTHORITY* sid_identifier_authority(PSID sid);  // GetSidIdentifierAuthority

// The text form "S-1-5-32-544" (empty for an invalid SID), and its reverse
// into a SID buffer of at least GetSidLengthRequired(15) bytes (false for a
// text that is not a SID).
std::string sid_to_string(PSID sid);
bool sid_from_string(const std::string& text, PSID sid, DWORD length);

// Access lists. InitializeAcl takes a length of at least sizeof(ACL) and at
// most 65535, rounded down to a multiple of 4; entries are appended in order
// and must fit in that length.
BOOL initialize_acl(PACL acl, DWORD length, DWORD revision);  // InitializeAcl
BOOL is_valid_acl(PACL acl);  // IsValidAcl
BOOL add_access_allowed_ace(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);  // AddAccessAllowedAce
BOOL add_access_allowed_ace_ex(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask,
                               PSID sid);  // AddAccessAllowedAceEx
BOOL add_access_denied_ace(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);  // AddAccessDeniedAce
// Inserts ready-made entries (their total length `length`) before entry
// `start` (MAXDWORD: at the end).
BOOL add_ace(PACL acl, DWORD revision, DWORD start, void* ace_list, DWORD length);  // AddAce
BOOL get_ace(PACL acl, DWORD index, void** ace);  // GetAce

// Security descriptors, in memory the caller provides
// (SECURITY_DESCRIPTOR_MIN_LENGTH bytes). The DACL is referenced, not copied.
BOOL initialize_security_descriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);  // InitializeSecurityDescriptor
BOOL is_valid_security_descriptor(PSECURITY_DESCRIPTOR sd);  // IsValidSecurityDescriptor
BOOL set_security_descriptor_dacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl,
                                  BOOL defaulted);  // SetSecurityDescriptorDacl
BOOL get_security_descriptor_dacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl,
                                  BOOL* defaulted);  // GetSecurityDescriptorDacl

// The host file mode of an object created with `sa`:
//   no attributes, no descriptor, or no DACL present (the creator's default
//   DACL: its owner, Local System and Administrators)          -> 0600
//   a present NULL DACL (everyone)                             -> 0666
//   a DACL: 0666 when the first entry for a "world" SID (Everyone,
//   LOCAL, INTERACTIVE, Authenticated Users, BUILTIN\Users) allows some
//   access, else 0600.
// The owner always keeps read and write: the creator holds its handle with
// full access anyway. Local System and Administrators are root here, whom
// file modes do not restrict; CREATOR OWNER is the file's owner. There is no
// group class, so the result is 0600 or 0666.
mode_t object_file_mode(const SECURITY_ATTRIBUTES* sa);

}  // namespace plat
