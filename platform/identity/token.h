// User tokens, impersonation and the process lists, in the shapes of
// advapi32, userenv, psapi and kernel32's toolhelp, over platform/identity.
//
// What callers may rely on:
// - OpenProcess gives a handle to any running process (ERROR_INVALID_PARAMETER
//   for a pid that is not running); it names the process for
//   OpenProcessToken, EnumProcessModules and GetModuleBaseNameA and is closed
//   with CloseHandle. OpenProcessToken also takes GetCurrentProcess() and
//   the handles of CreateProcess.
// - A token is the process's identity at the time it was opened (effective
//   uid and gid, groups); DuplicateTokenEx copies it. Access masks, levels
//   and token types are accepted and not enforced.
// - ImpersonateLoggedOnUser and SetThreadToken(null, token) make the calling
//   thread act as the token's user (platform/identity); RevertToSelf and
//   SetThreadToken(null, null) end it. Only root can impersonate
//   (ERROR_PRIVILEGE_NOT_HELD). Another thread than the caller's cannot be
//   given a token (ERROR_NOT_SUPPORTED).
// - GetTokenInformation answers TokenUser: a TOKEN_USER followed by the SID
//   of the registry's user mapping (S-1-5-18 for root, S-1-5-21-...-<uid>).
// - CreateEnvironmentBlock gives the user's environment as a block
//   "A=1\0B=2\0\0" (platform/identity user_environment), freed with
//   DestroyEnvironmentBlock.
// - A process's single module is its executable: EnumProcessModules gives one
//   module handle, GetModuleBaseNameA its base name. Process32First/Next walk
//   a snapshot of the processes with their executable names.
#pragma once

#include "platform/security/security.h"
#include "platform/sync/sync.h"

namespace plat {

using HMODULE = void*;

constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
constexpr DWORD PROCESS_VM_READ = 0x0010;

enum SECURITY_IMPERSONATION_LEVEL { SecurityAnonymous, SecurityIdentification, SecurityImpersonation, SecurityDelegation };
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

HANDLE open_process(DWORD access, BOOL inherit, DWORD pid);  // OpenProcess
BOOL open_process_token(HANDLE process, DWORD access, HANDLE* token);  // OpenProcessToken
BOOL duplicate_token(HANDLE token, DWORD access, const SECURITY_ATTRIBUTES* sa, SECURITY_IMPERSONATION_LEVEL level,
                     TOKEN_TYPE type, HANDLE* new_token);  // DuplicateTokenEx
BOOL impersonate_logged_on_user(HANDLE token);  // ImpersonateLoggedOnUser
BOOL set_thread_token(HANDLE* thread, HANDLE token);  // SetThreadToken
BOOL revert_to_self();  // RevertToSelf
BOOL get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD length,
                           DWORD* returned);  // GetTokenInformation
BOOL create_environment_block(void** environment, HANDLE token, BOOL inherit);  // CreateEnvironmentBlock
BOOL destroy_environment_block(void* environment);  // DestroyEnvironmentBlock

BOOL enum_processes(DWORD* ids, DWORD bytes, DWORD* returned);  // EnumProcesses
BOOL enum_process_modules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed);  // EnumProcessModules
DWORD module_base_name(HANDLE process, HMODULE module, char* name, DWORD size);  // GetModuleBaseNameA

constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
constexpr int MAX_PATH = 260;
struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  char szExeFile[MAX_PATH];
};
HANDLE create_process_snapshot(DWORD flags, DWORD pid);  // CreateToolhelp32Snapshot
BOOL process_snapshot_first(HANDLE snapshot, PROCESSENTRY32* entry);  // Process32First
BOOL process_snapshot_next(HANDLE snapshot, PROCESSENTRY32* entry);  // Process32Next

}  // namespace plat
