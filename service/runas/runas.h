// Acting as the logged-on user: the user of the shell process, whose token
// the calling thread impersonates around a callback or between a start and
// a stop call. Log topic "RunAs".
#pragma once

#include <cstdint>

#include "platform/identity/token.h"

// Types of a security context description.
constexpr std::uint32_t RUNAS_CONTEXT_SELF = 1;
constexpr std::uint32_t RUNAS_CONTEXT_LOGGED_ON_USER = 10;

// Flags of GetSecurityContextInformation.
constexpr int RUNAS_WANT_ENVIRONMENT = 2;
constexpr int RUNAS_WANT_SID = 4;

// What a caller asks for (8 bytes).
struct security_context_description {
  std::uint32_t type;
  std::uint32_t second;  // copied along
};

struct security_context {
  std::uint32_t type;
  std::uint32_t second;
  plat::HANDLE token;      // primary token of the shell process (type 10)
  void* environment;       // with RUNAS_WANT_ENVIRONMENT
  plat::PSID sid;          // with RUNAS_WANT_SID; points into token_user
  char sid_text[256];
  plat::TOKEN_USER* token_user;
  int flags;
};

int FLRunAsInit();
int FLRunAsTerm();
int IsWow64();

int GetProcessIdFromName(const char* name, security_context* ctx, plat::DWORD* pid, plat::HANDLE* process);
int GetCurrentShellProcessId(security_context* ctx, plat::DWORD* pid, char* name, int name_size);

int GetSecurityContextInformation(const security_context_description* desc, int flags, security_context** out);
int FreeSecurityContextInformation(security_context** cell);

int FLRunFuncAsUser(const security_context_description* desc, int (*callback)(void*), void* arg);

int StartRunAsUser_ex(const security_context_description* desc, void* ignored, security_context** cell, int* switched);
int StopRunAsUser_ex(security_context** cell, int* switched);
int StartRunAsUser(const security_context_description* desc, void* ignored);
int StopRunAsUser();
