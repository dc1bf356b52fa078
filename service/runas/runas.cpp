/*
 * Lets a thread act as the logged-on user for a while. FLRunAsInit fills g_api with functions
 * looked up in static tables. GetSecurityContextInformation finds the user by reading the shell's
 * name from the registry, finding a running process of that name and duplicating its token.
 * FLRunFuncAsUser impersonates with the token around one callback, while StartRunAsUser and
 * StopRunAsUser keep the context and a switched flag between two calls. A context without a token
 * means that nothing is switched. Call FLRunAsInit first, and stop before FLRunAsTerm, because
 * reverting needs g_api.
 */
#include "service/runas/runas.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"

using namespace plat;

const char kTopic[] = "RunAs";

namespace {

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// The system's libraries, looked up by name as LoadLibrary and
// GetProcAddress would: userenv and psapi exist only on systems with the NT
// security model (the platform profile's PlatformId).
struct Export {
  const char* name;
  void* fn;
};

// The cast drops the function's type and lookup puts back the type of the pointer it fills, so a
// name here and the decltype of its field in FLRunAsApi must refer to the same function.
#define EXPORT(name, f) Export{name, reinterpret_cast<void*>(&plat::f)}

const Export kAdvapi32[] = {
    EXPORT("OpenProcessToken", open_process_token), EXPORT("DuplicateTokenEx", duplicate_token),
    EXPORT("ImpersonateLoggedOnUser", impersonate_logged_on_user), EXPORT("SetThreadToken", set_thread_token),
    EXPORT("RevertToSelf", revert_to_self), EXPORT("GetTokenInformation", get_token_information),
    EXPORT("IsValidSid", is_valid_sid), EXPORT("GetSidIdentifierAuthority", sid_identifier_authority),
    EXPORT("GetSidSubAuthority", sid_sub_authority), EXPORT("GetSidSubAuthorityCount", sid_sub_authority_count),
};
const Export kUserenv[] = {EXPORT("CreateEnvironmentBlock", create_environment_block),
                           EXPORT("DestroyEnvironmentBlock", destroy_environment_block)};
const Export kPsapi[] = {EXPORT("EnumProcesses", enum_processes), EXPORT("EnumProcessModules", enum_process_modules),
                         EXPORT("GetModuleBaseNameA", module_base_name)};
const Export kKernel32[] = {EXPORT("CreateToolhelp32Snapshot", create_process_snapshot),
                            EXPORT("Process32First", process_snapshot_first),
                            EXPORT("Process32Next", process_snapshot_next)};

struct Module {
  const char* name;
  bool nt_only;
  const Export* exports;
  size_t count;
};
const Module kModules[] = {
    {"Advapi32.dll", false, kAdvapi32, std::size(kAdvapi32)},
    {"Userenv.dll", true, kUserenv, std::size(kUserenv)},
    {"PsApi.dll", true, kPsapi, std::size(kPsapi)},
    {"Kernel32.dll", false, kKernel32, std::size(kKernel32)},
};

bool nt_system() {
  profile::os_version v;
  // A failed version query counts as an NT system; platform_id isn't looked at then.
  return !profile::get_version(&v) || v.platform_id == profile::VER_PLATFORM_WIN32_NT;
}

// Loads nothing: the handle is the address of the table entry, so it needs no release. An NT-only
// module on another system fails with the same error as an unknown name, and FLRunAsInit takes the
// absence of such modules as the sign of a non-NT system.
HMODULE load_library(const char* name) {
  for (const Module& m : kModules) {
    if (strcasecmp(m.name, name) == 0) {
      if (m.nt_only && !nt_system()) {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      return const_cast<Module*>(&m);
    }
  }
  set_last_error(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void* get_proc_address(HMODULE module, const char* name) {
  auto* m = static_cast<const Module*>(module);
  for (size_t i = 0; m && i < m->count; ++i)
    if (std::strcmp(m->exports[i].name, name) == 0) return m->exports[i].fn;
  set_last_error(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

template <typename F>
bool lookup(HMODULE module, const char* name, F** out) {
  *out = reinterpret_cast<F*>(get_proc_address(module, name));
  return *out != nullptr;
}

// Pointers typed after the platform functions they refer to. On a non-NT system just the three
// toolhelp pointers are filled, so code that calls the others checks nt or the pointer first. On
// NT the toolhelp pointers are filled for a WOW64 process.
struct FLRunAsApi {
  int nt = 0;
  HMODULE advapi32 = nullptr, userenv = nullptr, psapi = nullptr, kernel32 = nullptr;
  void* CreateProcessAsUserA = nullptr;  // not on this platform; optional
  decltype(plat::open_process_token)* OpenProcessToken = nullptr;
  decltype(plat::duplicate_token)* DuplicateTokenEx = nullptr;
  decltype(plat::impersonate_logged_on_user)* ImpersonateLoggedOnUser = nullptr;
  decltype(plat::set_thread_token)* SetThreadToken = nullptr;
  decltype(plat::revert_to_self)* RevertToSelf = nullptr;
  decltype(plat::get_token_information)* GetTokenInformation = nullptr;
  decltype(plat::is_valid_sid)* IsValidSid = nullptr;
  decltype(plat::sid_identifier_authority)* GetSidIdentifierAuthority = nullptr;
  decltype(plat::sid_sub_authority)* GetSidSubAuthority = nullptr;
  decltype(plat::sid_sub_authority_count)* GetSidSubAuthorityCount = nullptr;
  decltype(plat::create_environment_block)* CreateEnvironmentBlock = nullptr;
  decltype(plat::destroy_environment_block)* DestroyEnvironmentBlock = nullptr;
  decltype(plat::enum_processes)* EnumProcesses = nullptr;
  decltype(plat::enum_process_modules)* EnumProcessModules = nullptr;
  decltype(plat::module_base_name)* GetModuleBaseNameA = nullptr;
  decltype(plat::create_process_snapshot)* CreateToolhelp32Snapshot = nullptr;
  decltype(plat::process_snapshot_first)* Process32First = nullptr;
  decltype(plat::process_snapshot_next)* Process32Next = nullptr;
};

FLRunAsApi* g_api = nullptr;

// The default context of StartRunAsUser and StopRunAsUser.
security_context* g_default_context = nullptr;
// One flag for the whole process, while impersonation belongs to a thread: start and stop have to
// be called on the same one.
int g_default_switched = 0;

bool map_toolhelp(FLRunAsApi* api) {
  return lookup(api->kernel32, "CreateToolhelp32Snapshot", &api->CreateToolhelp32Snapshot) &&
         lookup(api->kernel32, "Process32First", &api->Process32First) &&
         lookup(api->kernel32, "Process32Next", &api->Process32Next);
}

// A 32-bit process under WOW64 can't list the modules of a 64-bit one, so it goes by the
// snapshot's names. FLRunAsInit maps the toolhelp functions in the same cases; keep the two in
// step. g_api must not be null.
bool use_toolhelp() { return !g_api->nt || IsWow64(); }

// Reverting; a thread that cannot stop acting as the user must not go on.
void revert_or_end_thread() {
  // With g_api null neither attempt is made and the thread ends, so FLRunAsTerm must not come
  // between a switch and its revert.
  if (g_api && g_api->RevertToSelf && g_api->RevertToSelf()) return;
  if (g_api && g_api->SetThreadToken && g_api->SetThreadToken(nullptr, nullptr)) return;
  DWORD err = last_error();
  QX_LOG(kTopic, 0, -1, "FLRunFuncAsUser: FAILED TO REVERT SECURITY TOKEN, TERMINATING THREAD");
  exit_thread(err);
}

bool ends_item(char c) { return c == ',' || c == ';' || c == ' '; }

}  // namespace

int FLRunAsInit() {
  QX_LOG(kTopic, 3, 0, "FLRunAsInit: start...");
  // Calls aren't counted: a second one changes nothing, and a single FLRunAsTerm ends the use for
  // everyone.
  if (g_api) {
    QX_LOG(kTopic, 3, 0, "FLRunAsInit: already initialized");
    return 0;
  }
  auto* api = new (std::nothrow) FLRunAsApi;
  if (!api) {
    QX_LOG(kTopic, 1, 0, "FLRunAsInit: no resources");
    return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  }
  api->advapi32 = load_library("Advapi32.dll");
  api->userenv = load_library("Userenv.dll");
  api->psapi = load_library("PsApi.dll");
  api->kernel32 = load_library("Kernel32.dll");
  bool ok = false;
  if (api->userenv && api->psapi) {
    QX_LOG(kTopic, 3, 0, "FLRunAsInit: Running on an NT system");
    if (!api->advapi32 || !api->kernel32) {
      QX_LOG(kTopic, 1, -1, "FLRunAsInit: Failed to load required Dlls");
    } else {
      api->nt = 1;
      api->CreateProcessAsUserA = get_proc_address(api->advapi32, "CreateProcessAsUserA");
      // All of these are required: the first one missing ends the chain, and the half-filled table
      // is deleted below. CreateProcessAsUserA has no table entry, stays null and has no part in
      // the result.
      ok = lookup(api->advapi32, "OpenProcessToken", &api->OpenProcessToken) &&
           lookup(api->advapi32, "DuplicateTokenEx", &api->DuplicateTokenEx) &&
           lookup(api->advapi32, "ImpersonateLoggedOnUser", &api->ImpersonateLoggedOnUser) &&
           lookup(api->advapi32, "SetThreadToken", &api->SetThreadToken) &&
           lookup(api->advapi32, "RevertToSelf", &api->RevertToSelf) &&
           lookup(api->advapi32, "GetTokenInformation", &api->GetTokenInformation) &&
           lookup(api->advapi32, "IsValidSid", &api->IsValidSid) &&
           lookup(api->advapi32, "GetSidIdentifierAuthority", &api->GetSidIdentifierAuthority) &&
           lookup(api->advapi32, "GetSidSubAuthority", &api->GetSidSubAuthority) &&
           lookup(api->advapi32, "GetSidSubAuthorityCount", &api->GetSidSubAuthorityCount) &&
           lookup(api->userenv, "CreateEnvironmentBlock", &api->CreateEnvironmentBlock) &&
           lookup(api->userenv, "DestroyEnvironmentBlock", &api->DestroyEnvironmentBlock) &&
           lookup(api->psapi, "EnumProcesses", &api->EnumProcesses) &&
           lookup(api->psapi, "EnumProcessModules", &api->EnumProcessModules) &&
           lookup(api->psapi, "GetModuleBaseNameA", &api->GetModuleBaseNameA) &&
           (!profile::is_wow64() || map_toolhelp(api));
      if (!ok) QX_LOG(kTopic, 1, -1, "FLRunAsInit: Failed to map required functions");
    }
  } else {
    QX_LOG(kTopic, 3, 0, "FLRunAsInit: Running on a non-NT system");
    ok = api->kernel32 && map_toolhelp(api);
  }
  if (!ok) {
    DWORD err = last_error();
    delete api;  // the modules need no release here
    // Zero would read as success, so a failure without an error code gets one.
    return static_cast<int>(err ? err : ERROR_PROC_NOT_FOUND);
  }
  g_api = api;
  QX_LOG(kTopic, 3, 0, "FLRunAsInit: Ended");
  return 0;
}

// Leaves the default context and a running impersonation untouched. A context that outlives this
// call can still be freed, as FreeSecurityContextInformation then calls the platform's function
// directly.
int FLRunAsTerm() {
  if (!g_api) return static_cast<int>(ERROR_DLL_INIT_FAILED);
  delete g_api;
  g_api = nullptr;
  QX_LOG(kTopic, 3, 0, "FLRunAsTerm: Ended");
  return 0;
}

int IsWow64() { return profile::is_wow64() ? 1 : 0; }

// Finds the first process of that name, compared without case, that can be opened; others are
// passed over. On success the caller owns the handle in process and has to close it. On failure
// neither output is written.
int GetProcessIdFromName(const char* name, security_context* ctx, DWORD* pid, HANDLE* process) {
  (void)ctx;
  if (!name || !*name || !pid || !process) return static_cast<int>(ERROR_INVALID_PARAMETER);
  QX_LOG(kTopic, 3, 0, "GetProcessIdFromName: Locating PID for %s", name);
  if (!g_api) return static_cast<int>(ERROR_INVALID_FUNCTION);
  constexpr DWORD kAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
  if (use_toolhelp()) {
    HANDLE snap = g_api->CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
      DWORD err = last_error();
      QX_LOG(kTopic, 1, static_cast<int>(err), "GetProcessIdFromName: Failed to CreateToolhelp32Snapshot");
      return static_cast<int>(err);
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = g_api->Process32First(snap, &entry); more; more = g_api->Process32Next(snap, &entry)) {
      if (strcasecmp(entry.szExeFile, name) != 0) continue;
      HANDLE h = open_process(kAccess, FALSE, entry.th32ProcessID);
      if (!h) continue;
      *pid = entry.th32ProcessID;
      *process = h;
      close_handle(snap);
      return 0;
    }
    close_handle(snap);
  } else {
    std::vector<DWORD> ids(1024 / sizeof(DWORD));
    DWORD returned = 0;
    for (;;) {
      DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
      if (!g_api->EnumProcesses(ids.data(), bytes, &returned)) {
        QX_LOG(kTopic, 1, -1, "GetProcessIdFromName: Failed to EnumProcesses");
        return static_cast<int>(last_error());
      }
      // EnumProcesses doesn't say when the buffer was too small. A completely filled one may have
      // cut the list, so it is doubled and the call repeated: 256 ids are 1024 bytes, and 1024
      // returned leads to another try with 512 ids.
      if (returned < bytes) break;
      std::vector<DWORD> bigger;
      try {
        bigger.resize(ids.size() * 2);
      } catch (const std::bad_alloc&) {
        return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
      }
      ids.swap(bigger);
    }
    for (size_t i = 0; i < returned / sizeof(DWORD); ++i) {
      HANDLE h = open_process(kAccess, FALSE, ids[i]);
      if (!h) continue;
      // Room for one module is enough, since the first one listed is the executable itself.
      HMODULE module = nullptr;
      DWORD needed = 0;
      char base[MAX_PATH + 1];
      if (g_api->EnumProcessModules(h, &module, sizeof module, &needed) &&
          g_api->GetModuleBaseNameA(h, module, base, MAX_PATH) > 0 && strcasecmp(base, name) == 0) {
        *pid = ids[i];
        *process = h;
        return 0;
      }
      close_handle(h);
    }
  }
  QX_LOG(kTopic, 3, 0, "GetProcessIdFromName: Process not found");
  return static_cast<int>(ERROR_FILE_NOT_FOUND);
}

int GetCurrentShellProcessId(security_context* ctx, DWORD* pid, char* name, int name_size) {
  if (!pid) return static_cast<int>(ERROR_INVALID_PARAMETER);
  reg::HKEY key = nullptr;
  DWORD rc = reg::open_key(reg::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                           reg::KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    QX_LOG(kTopic, 1, static_cast<int>(rc),
           "GetCurrentShellProcessId: Failed to RegOpenKey Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
    return static_cast<int>(rc);
  }
  char shell[262] = "";
  // One byte less than the buffer, kept for the terminator: a registry string may be stored
  // without one, and size then tells where to put it.
  DWORD size = 261;
  DWORD type = 0;
  rc = reg::query_value(key, "Shell", &type, shell, &size);
  reg::close_key(key);
  if (rc != ERROR_SUCCESS) {
    QX_LOG(kTopic, 1, static_cast<int>(rc), "GetCurrentShellProcessId: Failed to get current shell settings");
    return static_cast<int>(rc);
  }
  shell[std::min<DWORD>(size, 261)] = '\0';
  std::string value = shell;
  // The leading comma makes an empty item, which the search below skips, so EXPLORER.EXE is the
  // one candidate.
  if (value.empty()) value = ",EXPLORER.EXE";

  std::vector<std::string> items;
  // Quotes keep separators inside a path; a missing closing quote takes the rest of the value.
  // Without quotes a path with spaces falls apart, but its end still gives the program: C:\Program
  // Files\x.exe becomes C:\Program and Files\x.exe, hence the names Program and x.exe, tried in
  // that order.
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      size_t end = value.find('"', i + 1);
      if (end == std::string::npos) end = value.size();
      items.push_back(value.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = i;
      while (end < value.size() && !ends_item(value[end]) && value[end] != '"') ++end;
      items.push_back(value.substr(i, end - i));
      // A separator is consumed, a quote is left to start the next item. The loop moves on even
      // when the item is empty, because then a separator stands at i.
      i = end < value.size() && ends_item(value[end]) ? end + 1 : end;
    }
  }
  for (const std::string& item : items) {
    if (item.empty()) continue;
    size_t slash = item.rfind('\\');
    std::string program = slash == std::string::npos ? item : item.substr(slash + 1);
    if (program.empty()) continue;
    HANDLE process = nullptr;
    if (GetProcessIdFromName(program.c_str(), ctx, pid, &process) == 0) {
      close_handle(process);
      QX_LOG(kTopic, 3, 0, "GetCurrentShellProcessId: Current shell located as %s, process %ld", program.c_str(),
             static_cast<long>(*pid));
      // A name that doesn't fit with its terminator isn't cut but left out: the buffer stays as it
      // was and the result is still 0.
      if (name && name_size > 0 && program.size() < static_cast<size_t>(name_size))
        std::snprintf(name, static_cast<size_t>(name_size), "%s", program.c_str());
      return 0;
    }
  }
  QX_LOG(kTopic, 1, 0, "GetCurrentShellProcessId: Failed to locate current shell");
  // Also the result when the lookups failed for another reason, such as a missing FLRunAsInit;
  // their own errors aren't passed on.
  return static_cast<int>(ERROR_NO_MORE_FILES);
}

// Accepts a partly built context, since its fields start as zero. The caller's pointer is cleared,
// so a second call returns an error instead of freeing twice. A sid taken from the context points
// into token_user and goes with it.
int FreeSecurityContextInformation(security_context** cell) {
  if (!cell || !*cell) return static_cast<int>(ERROR_INVALID_PARAMETER);
  security_context* ctx = *cell;
  if (ctx->environment) {
    if (g_api && g_api->DestroyEnvironmentBlock)
      g_api->DestroyEnvironmentBlock(ctx->environment);
    else
      destroy_environment_block(ctx->environment);
  }
  if (ctx->token) close_handle(ctx->token);
  std::free(ctx->token_user);
  std::free(ctx);
  *cell = nullptr;
  return 0;
}

namespace {

// Needs g_api and a SID that IsValidSid accepted. An authority of 5 with the single sub-authority
// 18 gives S-1-5-18.
void sid_text_of(PSID sid, char* out, size_t size) {
  const SID_IDENTIFIER_AUTHORITY* auth = g_api->GetSidIdentifierAuthority(sid);
  int n = std::snprintf(out, size, "S-%lu-", 1UL);
  // The authority is six bytes, highest first. While the upper two are zero the value fits 32 bits
  // and is written in decimal, otherwise all six are written in hex.
  if (auth->Value[0] != 0 || auth->Value[1] != 0) {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "0x%02hx%02hx%02hx%02hx%02hx%02hx",
                       static_cast<unsigned short>(auth->Value[0]), static_cast<unsigned short>(auth->Value[1]),
                       static_cast<unsigned short>(auth->Value[2]), static_cast<unsigned short>(auth->Value[3]),
                       static_cast<unsigned short>(auth->Value[4]), static_cast<unsigned short>(auth->Value[5]));
  } else {
    unsigned long value = plat::bytes::be32(&auth->Value[2]);
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "%lu", value);
  }
  BYTE count = *g_api->GetSidSubAuthorityCount(sid);
  // snprintf returns the length it wanted, so n can pass size. The test then ends the loop before
  // size - n would wrap around, and the text stays cut.
  for (DWORD i = 0; i < count && static_cast<size_t>(n) < size; ++i)
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "-%lu",
                       static_cast<unsigned long>(*g_api->GetSidSubAuthority(sid, i)));
}

}  // namespace

// On success the caller owns the context and frees it with FreeSecurityContextInformation; on
// failure out isn't written. A SELF context has no token, nor has one for the logged-on user while
// g_api is null or not NT.
int GetSecurityContextInformation(const security_context_description* desc, int flags, security_context** out) {
  if (!out) return static_cast<int>(ERROR_INVALID_PARAMETER);
  auto* ctx = static_cast<security_context*>(std::calloc(1, sizeof(security_context)));
  if (!ctx) return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  if (desc) {
    ctx->type = desc->type;
    ctx->second = desc->second;
  } else {
    QX_LOG(kTopic, 3, 0, "GetSecurityContextInformation: NULL security context provided, will use SELF");
    ctx->type = RUNAS_CONTEXT_SELF;
  }
  ctx->flags = flags;
  if (ctx->type == RUNAS_CONTEXT_SELF || (ctx->type == RUNAS_CONTEXT_LOGGED_ON_USER && (!g_api || !g_api->nt))) {
    *out = ctx;
    return 0;
  }
  if (ctx->type != RUNAS_CONTEXT_LOGGED_ON_USER) {
    QX_LOG(kTopic, 1, 0, "GetSecurityContextInformation: Security context not supported");
    std::free(ctx);
    return static_cast<int>(ERROR_NOT_SUPPORTED);
  }
  // The error comes in as a value, read before logging and freeing can change it. Freeing works on
  // a copy of the pointer, and that copy is what gets cleared.
  auto failed = [&](const char* what, DWORD err) {
    QX_LOG(kTopic, 1, static_cast<int>(err), "%s", what);
    security_context* c = ctx;
    FreeSecurityContextInformation(&c);
    return static_cast<int>(err);
  };
  DWORD pid = 0;
  int rc = GetCurrentShellProcessId(ctx, &pid, nullptr, 0);
  if (rc != 0) return failed("GetSecurityContextInformation: Failed to GetCurrentShellProcessId", static_cast<DWORD>(rc));
  HANDLE process = open_process(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return failed("GetSecurityContextInformation: Failed to open shell process", last_error());
  HANDLE shell_token = nullptr;
  if (!g_api->OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &shell_token)) {
    DWORD err = last_error();
    close_handle(process);
    return failed("GetSecurityContextInformation: Failed to open shell token", err);
  }
  close_handle(process);
  BOOL dup = g_api->DuplicateTokenEx(shell_token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                                     &ctx->token);
  DWORD dup_err = last_error();
  close_handle(shell_token);
  if (!dup) {
    // Keeps the cleanup from closing a handle that was not created.
    ctx->token = nullptr;
    return failed("GetSecurityContextInformation: Failed to duplicate shell token", dup_err);
  }
  // FALSE builds the block without the variables of the current process.
  if ((flags & RUNAS_WANT_ENVIRONMENT) && !g_api->CreateEnvironmentBlock(&ctx->environment, ctx->token, FALSE)) {
    ctx->environment = nullptr;
    return failed("GetSecurityContextInformation: Failed to CreateEnvironmentBlock", last_error());
  }
  // The SID is an extra: when it can't be had, that is logged and the call still succeeds with sid
  // null, so whoever asks for it has to check.
  if (flags & RUNAS_WANT_SID) {
    DWORD need = 0;
    // Without a buffer this call just reports the size needed; its failure is expected.
    g_api->GetTokenInformation(ctx->token, TokenUser, nullptr, 0, &need);
    ctx->token_user = need ? static_cast<TOKEN_USER*>(std::malloc(need)) : nullptr;
    if (!ctx->token_user || !g_api->GetTokenInformation(ctx->token, TokenUser, ctx->token_user, need, &need)) {
      QX_LOG(kTopic, 1, -1, "GetSecurityContextInformation: Failed to GetTokenInformation");
    } else if (!g_api->IsValidSid(ctx->token_user->User.Sid)) {
      QX_LOG(kTopic, 1, 0, "GetSecurityContextInformation: Invalid SID");
    } else {
      ctx->sid = ctx->token_user->User.Sid;
      sid_text_of(ctx->sid, ctx->sid_text, sizeof ctx->sid_text);
    }
  }
  *out = ctx;
  return 0;
}

// Returns the callback's result or, when it wasn't run, an error code; the value alone doesn't
// tell the two apart. A null callback counts as one that returned 0.
int FLRunFuncAsUser(const security_context_description* desc, int (*callback)(void*), void* arg) {
  security_context* ctx = nullptr;
  int rc = GetSecurityContextInformation(desc, 0, &ctx);
  if (rc != 0) {
    QX_LOG(kTopic, 1, rc, "FLRunFuncAsUser: Failed to GetSecurityContextInformation");
    return rc;
  }
  int result = 0;
  if (ctx->token) {
    if (!g_api || !g_api->nt) {
      QX_LOG(kTopic, 1, 0, "FLRunFuncAsUser: Impersonation not supported on non-NT systems");
      result = static_cast<int>(ERROR_NOT_SUPPORTED);
    } else if (!g_api->ImpersonateLoggedOnUser(ctx->token)) {
      result = static_cast<int>(last_error());
      QX_LOG(kTopic, 1, result, "FLRunFuncAsUser: Failed to ImpersonateLoggedOnUser");
    } else {
      QX_LOG(kTopic, 3, 0, "FLRunFuncAsUser: Executing function as USER");
      result = callback ? callback(arg) : 0;
      // Comes before the context is freed, and doesn't return when the thread can't be reverted.
      revert_or_end_thread();
    }
  } else {
    QX_LOG(kTopic, 3, 0, "FLRunFuncAsUser: Executing function as SELF");
    result = callback ? callback(arg) : 0;
  }
  FreeSecurityContextInformation(&ctx);
  return result;
}

// Both cells keep their state between calls and must start as null and 0. Success doesn't imply a
// switch: without a token the result is 0 and switched stays 0. When impersonation fails, the
// context stays in cell until the next start or stop frees it.
int StartRunAsUser_ex(const security_context_description* desc, void* ignored, security_context** cell, int* switched) {
  (void)ignored;
  if (!switched || !cell) {
    QX_LOG(kTopic, 1, 0, "FLRunFuncAsUser: bad params");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  // Starts don't nest: the new description is ignored, the first user stays, and one stop ends it.
  if (*switched) {
    QX_LOG(kTopic, 3, 0, "FLRunFuncAsUser: Already switched to user");
    return 0;
  }
  if (*cell) FreeSecurityContextInformation(cell);
  int rc = GetSecurityContextInformation(desc, 0, cell);
  if (rc != 0) return rc;
  if (!(*cell)->token) return 0;
  if (!g_api || !g_api->nt) return static_cast<int>(ERROR_NOT_SUPPORTED);
  if (!g_api->ImpersonateLoggedOnUser((*cell)->token)) {
    rc = static_cast<int>(last_error());
    QX_LOG(kTopic, 1, rc, "FLRunFuncAsUser: Failed to ImpersonateLoggedOnUser");
    return rc;
  }
  *switched = 1;
  return 0;
}

// Can be called without a start and with null arguments; the result is 0 whenever it returns. The
// revert comes first, while the context still holds its token.
int StopRunAsUser_ex(security_context** cell, int* switched) {
  if (switched && *switched) {
    revert_or_end_thread();
    *switched = 0;
  }
  int rc = 0;
  if (cell && *cell) FreeSecurityContextInformation(cell);
  QX_LOG(kTopic, 3, 0, "StopRunAsUser_ex: return (%d)", rc);
  return rc;
}

int StartRunAsUser(const security_context_description* desc, void* ignored) {
  return StartRunAsUser_ex(desc, ignored, &g_default_context, &g_default_switched);
}

int StopRunAsUser() { return StopRunAsUser_ex(&g_default_context, &g_default_switched); }
