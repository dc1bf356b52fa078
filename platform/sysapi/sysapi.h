// Small Windows calls of the support libraries that have no other home:
// CryptoAPI's random source, ExitWindowsEx, the C runtime's _popen and
// Winsock's service and protocol database lookups.
//
// What callers may rely on:
// - CryptoAPI: one provider exists, the default provider of type
//   PROV_RSA_FULL, a software provider; only a verify context
//   (CRYPT_VERIFYCONTEXT) can be acquired, since no key containers exist
//   (NTE_BAD_KEYSET otherwise); another provider name or type gives
//   NTE_KEYSET_NOT_DEF. crypt_gen_random fills the buffer from the kernel's
//   random source (getrandom). Failures set the last error and give FALSE.
// - exit_windows never shuts down or restarts anything: it records the
//   request under HKEY_LOCAL_MACHINE\SOFTWARE\QuillanPlatform\ExitWindows
//   (REG_DWORD values "Requests", a count, and "LastFlags", "LastReason"),
//   which exit_windows_last reads back, and returns TRUE; FALSE with the
//   registry's error when the record cannot be written.
// - crt_popen runs the command with /bin/sh and gives its output (mode
//   "r") or input (mode "w"); crt_pclose waits for it and gives its status.
// - The database lookups read the host's services and protocols databases
//   and give entries that belong to the calling thread, valid until its
//   next call of the same function; null when nothing matches. Ports are in
//   network byte order, as in Winsock.
#pragma once

#include <netdb.h>
#include <stdio.h>

#include "platform/wintypes/wintypes.h"

namespace plat::sysapi {

// ---- CryptoAPI random source ----

using HCRYPTPROV = ULONG_PTR;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_INTEL_SEC = 22;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;

constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
constexpr DWORD CRYPT_IMPL_MIXED = 3;
constexpr DWORD CRYPT_IMPL_UNKNOWN = 4;

constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;

// The default provider's name, as Windows names it.
inline constexpr const char* MS_DEF_PROV = "Microsoft Base Cryptographic Provider v1.0";

// CryptAcquireContext: provider null means the default provider.
BOOL crypt_acquire_context(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                           DWORD flags);
// CryptGetProvParam: PP_NAME (text with its NUL), PP_IMPTYPE and PP_VERSION
// (a DWORD; the version as major << 8 | minor). With data null, *size gets
// the size needed; a small buffer gives ERROR_MORE_DATA.
BOOL crypt_get_prov_param(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* size, DWORD flags);
// CryptGenRandom.
BOOL crypt_gen_random(HCRYPTPROV prov, DWORD length, BYTE* buffer);
// CryptReleaseContext.
BOOL crypt_release_context(HCRYPTPROV prov, DWORD flags);

// ---- ExitWindowsEx ----

constexpr UINT EWX_LOGOFF = 0x0;
constexpr UINT EWX_SHUTDOWN = 0x1;
constexpr UINT EWX_REBOOT = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr UINT EWX_POWEROFF = 0x8;

inline constexpr const char* EXIT_WINDOWS_KEY = "SOFTWARE\\QuillanPlatform\\ExitWindows";

BOOL exit_windows(UINT flags, DWORD reason);
// The recorded requests: false when none was recorded.
bool exit_windows_last(DWORD* count, UINT* flags, DWORD* reason);

// ---- C runtime ----

FILE* crt_popen(const char* command, const char* mode);  // _popen
int crt_pclose(FILE* stream);                          // _pclose

// ---- Winsock's database lookups ----

// getservbyname: protocol null matches any protocol.
servent* getservbyname(const char* name, const char* protocol);
// getservbyport: port in network byte order.
servent* getservbyport(int port, const char* protocol);
protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int number);

}  // namespace plat::sysapi
