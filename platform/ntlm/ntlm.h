// The NTLM authentication package, shaped like SSPI's "NTLM" provider: a
// client credential and a client context that produce the NEGOTIATE message
// and then, from the server's CHALLENGE, the AUTHENTICATE message. The
// package speaks NTLMv2 with extended session security (what current servers
// and proxies expect); it never sends LM or NTLMv1 responses.
//
// What callers may rely on:
// - query_security_package_info("NTLM") gives the package's record with
//   max_token NTLM_MAX_TOKEN (2888): no token is ever larger. Free it with
//   free_context_buffer. Another name: SEC_E_SECPKG_NOT_FOUND.
// - acquire_credentials_handle takes the package name NTLMSP_NAME (any
//   case) and SECPKG_CRED_OUTBOUND. auth_data is either a
//   SecWinntAuthIdentity with SEC_WINNT_AUTH_IDENTITY_ANSI (explicit user,
//   domain and password; the texts are UTF-8, a domain may be empty), or
//   null for the credentials of the user the calling thread acts as
//   (platform/identity; the process's user when it does not impersonate).
//   Those come from the logged-on users' credentials file (below); without
//   them the result is SEC_E_NO_CREDENTIALS and the thread's last error says
//   why: ERROR_FILE_NOT_FOUND (no file), ERROR_ACCESS_DENIED (the file is not
//   root's, not a regular file, or open to group or others), ERROR_NO_SUCH_USER
//   (no entry for the user). The password is turned into its NT hash at
//   once; the handle keeps only that, and freeing the handle wipes it.
//   The digests (MD4, HMAC-MD5) come from OpenSSL; MD4 from its legacy
//   provider, loaded into a library context of the package's own. Without
//   that provider the result is SEC_E_INTERNAL_ERROR.
// - initialize_security_context, first call (ctx null, no input): the output
//   SECBUFFER_TOKEN (the caller's buffer) receives the NEGOTIATE message;
//   SEC_I_CONTINUE_NEEDED, *new_ctx set. Second call (ctx, input
//   SECBUFFER_TOKEN holding the CHALLENGE): the output receives the
//   AUTHENTICATE message for the credential's user; SEC_E_OK, the context is
//   done. A CHALLENGE that is not well formed gives SEC_E_INVALID_TOKEN; a
//   call on a finished context SEC_E_OUT_OF_SEQUENCE; a token buffer too small
//   SEC_E_BUFFER_TOO_SMALL (nothing is written). The package never returns
//   SEC_I_COMPLETE_NEEDED; complete_auth_token accepts any context.
// - Handles are checked: one never made or already freed gives
//   SEC_E_INVALID_HANDLE. Any thread may call; one context is used by one
//   thread at a time.
//
// The logged-on users' credentials file, <state root>/ntlm_credentials, is
// what Windows would take from the user's logon session. It must be a
// regular file owned by root with no access for group or others (mode 0600
// or stricter), else it is refused; it is read as root (a thread that
// impersonates reverts around the read). One entry a line:
//     <login name> <account> <password>
// separated by blanks; the account is DOMAIN\user or user; the password is
// the rest of the line (a trailing CR is dropped). Blank lines and lines
// starting with '#' are skipped. The login name of uid 0 is "root".
#pragma once

#include <cstdint>
#include <string>

#include "platform/tls/tls.h"

namespace plat::ntlm {

using tls::CredHandle;
using tls::CtxtHandle;
using tls::SecBuffer;
using tls::SecBufferDesc;
using tls::SECURITY_STATUS;
using tls::TimeStamp;

using tls::SEC_E_OK;
using tls::SEC_I_CONTINUE_NEEDED;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = tls::sec(0x00090313);
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = tls::sec(0x00090314);
using tls::SEC_E_BUFFER_TOO_SMALL;
using tls::SEC_E_INSUFFICIENT_MEMORY;
using tls::SEC_E_INTERNAL_ERROR;
using tls::SEC_E_INVALID_HANDLE;
using tls::SEC_E_INVALID_TOKEN;
using tls::SEC_E_NO_CREDENTIALS;
using tls::SEC_E_SECPKG_NOT_FOUND;
using tls::SEC_E_UNSUPPORTED_FUNCTION;
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = tls::sec(0x80090310);

using tls::SECBUFFER_EMPTY;
using tls::SECBUFFER_TOKEN;
using tls::SECBUFFER_VERSION;
using tls::SECPKG_CRED_OUTBOUND;
using tls::SECURITY_NATIVE_DREP;

constexpr const char* NTLMSP_NAME = "NTLM";
constexpr DWORD NTLM_MAX_TOKEN = 2888;

constexpr DWORD SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr DWORD SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

// SEC_WINNT_AUTH_IDENTITY_A: lengths in characters, without a NUL.
struct SecWinntAuthIdentity {
  const unsigned char* User;
  DWORD UserLength;
  const unsigned char* Domain;
  DWORD DomainLength;
  const unsigned char* Password;
  DWORD PasswordLength;
  DWORD Flags;
};

struct SecPkgInfo {
  DWORD capabilities;
  unsigned short version;
  unsigned short rpc_id;
  DWORD max_token;
  char* name;
  char* comment;
};

// Message flags the package negotiates (NTLMSSP_NEGOTIATE_*).
constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
constexpr std::uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr std::uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

SECURITY_STATUS query_security_package_info(const char* package, SecPkgInfo** info);
SECURITY_STATUS acquire_credentials_handle(const char* principal, const char* package, DWORD usage,
                                           void* logon_id, const void* auth_data, void* get_key_fn,
                                           void* get_key_arg, CredHandle* cred, TimeStamp* expiry);
SECURITY_STATUS free_credentials_handle(CredHandle* cred);
SECURITY_STATUS initialize_security_context(CredHandle* cred, CtxtHandle* ctx, const char* target, DWORD req_flags,
                                            DWORD reserved1, DWORD data_rep, SecBufferDesc* input,
                                            DWORD reserved2, CtxtHandle* new_ctx, SecBufferDesc* output,
                                            DWORD* attrs, TimeStamp* expiry);
SECURITY_STATUS complete_auth_token(CtxtHandle* ctx, SecBufferDesc* token);
SECURITY_STATUS delete_security_context(CtxtHandle* ctx);
SECURITY_STATUS free_context_buffer(void* buffer);

// The package's function table, as InitSecurityInterface hands it out.
struct SecurityFunctionTable {
  decltype(&acquire_credentials_handle) AcquireCredentialsHandle;
  decltype(&free_credentials_handle) FreeCredentialsHandle;
  decltype(&initialize_security_context) InitializeSecurityContext;
  decltype(&complete_auth_token) CompleteAuthToken;
  decltype(&delete_security_context) DeleteSecurityContext;
  decltype(&query_security_package_info) QuerySecurityPackageInfo;
  decltype(&free_context_buffer) FreeContextBuffer;
};
const SecurityFunctionTable* security_interface();

// The path of the logged-on users' credentials file.
std::string logon_credentials_path();

}  // namespace plat::ntlm
