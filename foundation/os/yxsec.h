// Security attributes given to the system's kernel objects.
//
// The default access list grants BUILTIN\Administrators and Local System
// GENERIC_READ | GENERIC_WRITE | the requested access and CREATOR OWNER
// GENERIC_ALL | the requested access; objects made with it are open to their
// creator and the administrators only. The any-any attributes carry a
// present, NULL DACL: every user may open the object.
#pragma once

#include "platform/security/security.h"

// The size of the default access list: a one-sub-authority SID, the Local
// System and Administrators SIDs, and 32 bytes of headers.
unsigned YxDefaultAclSize();

// Builds the default access list in `acl` (acl_size bytes): 1, or 0 when it
// does not fit or a SID cannot be made.
int BuildDefaultAcl(plat::PACL acl, unsigned acl_size, plat::ACCESS_MASK access);

// Inheritable attributes whose descriptor, built in `buffer` (*size bytes),
// has the default access list for `access` as its DACL. On Windows 9x and ME
// the attributes carry no descriptor. A buffer too small for the descriptor
// and its list gives 0 with *size set to the bytes needed. Callers pass 512.
int YxDefaultSecurityAttributes(plat::SECURITY_ATTRIBUTES* sa, plat::ACCESS_MASK access,
                                void* buffer, unsigned* size);

// Attributes that are not inherited, with a descriptor (built in
// `descriptor`, SECURITY_DESCRIPTOR_MIN_LENGTH bytes) whose DACL is present
// and NULL. 1, or 0 after a log line on topic "pipe".
int create_anyany_ACL(plat::SECURITY_ATTRIBUTES* sa, void* descriptor);
