/*
 * Carries out a few Windows calls on top of getrandom, the registry layer, popen and the reentrant
 * netdb functions. The provider context is a single constant, so acquiring it allocates nothing,
 * releasing it frees nothing, and the calls in between merely compare the handle with it.
 * exit_windows and exit_windows_last meet through three registry values, while the database
 * lookups return pointers into per-thread storage.
 */
#include "platform/sysapi/sysapi.h"

#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/error/error.h"
#include "platform/reg/reg.h"

namespace plat::sysapi {

namespace {

// The one context handle a verify context gets; contexts hold no state.
constexpr HCRYPTPROV kVerifyContext = 0x5A51;
constexpr DWORD kProviderVersion = 0x0200;  // 2.0

BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

}  // namespace

BOOL crypt_acquire_context(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                           DWORD flags) {
  if (!prov) return fail(ERROR_INVALID_PARAMETER);
  if (provider && strcasecmp(provider, MS_DEF_PROV) != 0) return fail(NTE_KEYSET_NOT_DEF);
  // The error depends on how the provider was chosen: PROV_INTEL_SEC with the default provider
  // named gives NTE_BAD_TYPE, but with a null provider it gives NTE_KEYSET_NOT_DEF.
  if (type != PROV_RSA_FULL) return fail(provider ? NTE_BAD_TYPE : NTE_KEYSET_NOT_DEF);
  if (!(flags & CRYPT_VERIFYCONTEXT) || container) return fail(NTE_BAD_KEYSET);
  *prov = kVerifyContext;
  return TRUE;
}

BOOL crypt_get_prov_param(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* size, DWORD) {
  if (prov != kVerifyContext) return fail(ERROR_INVALID_HANDLE);
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  BYTE word[4];
  // src and n describe the answer whatever the parameter, so the size query, the length check and
  // the copy below are written once.
  const void* src = word;
  DWORD n = 4;
  switch (param) {
    case PP_NAME:
      src = MS_DEF_PROV;
      n = static_cast<DWORD>(std::strlen(MS_DEF_PROV) + 1);
      break;
    case PP_IMPTYPE:
    case PP_VERSION: {
      DWORD v = param == PP_IMPTYPE ? CRYPT_IMPL_SOFTWARE : kProviderVersion;
      std::memcpy(word, &v, 4);
      break;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  if (!data) {
    *size = n;
    return TRUE;
  }
  // The needed size is stored and data stays untouched, so the caller can retry with a larger
  // buffer.
  if (*size < n) {
    *size = n;
    return fail(ERROR_MORE_DATA);
  }
  std::memcpy(data, src, n);
  *size = n;
  return TRUE;
}

BOOL crypt_gen_random(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  if (prov != kVerifyContext) return fail(ERROR_INVALID_HANDLE);
  if (!buffer && length) return fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from done. A length of 0 succeeds even with a null buffer.
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno(errno);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL crypt_release_context(HCRYPTPROV prov, DWORD) {
  if (prov != kVerifyContext) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// ---- ExitWindowsEx ----

BOOL exit_windows(UINT flags, DWORD reason) {
  reg::HKEY key = nullptr;
  DWORD e = reg::create_key(reg::HKEY_LOCAL_MACHINE, EXIT_WINDOWS_KEY, reg::REG_OPTION_NON_VOLATILE,
                            reg::KEY_ALL_ACCESS, &key, nullptr);
  if (e != ERROR_SUCCESS) return fail(e);
  DWORD count = 0, size = sizeof(count), type = 0;
  // A missing, unreadable or wrongly typed count restarts at 0, so that request is stored as
  // number 1.
  if (reg::query_value(key, "Requests", &type, &count, &size) != ERROR_SUCCESS || type != reg::REG_DWORD)
    count = 0;
  ++count;
  DWORD f = flags;
  e = reg::set_value(key, "LastFlags", reg::REG_DWORD, &f, sizeof(f));
  if (e == ERROR_SUCCESS) e = reg::set_value(key, "LastReason", reg::REG_DWORD, &reason, sizeof(reason));
  // The count goes last: when writing the flags or the reason fails, the number of requests has
  // not moved.
  if (e == ERROR_SUCCESS) e = reg::set_value(key, "Requests", reg::REG_DWORD, &count, sizeof(count));
  reg::close_key(key);
  if (e != ERROR_SUCCESS) return fail(e);
  return TRUE;
}

bool exit_windows_last(DWORD* count, UINT* flags, DWORD* reason) {
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, EXIT_WINDOWS_KEY, 0, reg::KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD values[3] = {0, 0, 0};
  const char* names[3] = {"Requests", "LastFlags", "LastReason"};
  bool ok = true;
  // The outputs are written after all three values were read, so a false return leaves the
  // caller's variables as they were.
  for (int i = 0; i < 3 && ok; ++i) {
    DWORD size = sizeof(DWORD);
    ok = reg::query_value(key, names[i], nullptr, &values[i], &size) == ERROR_SUCCESS;
  }
  reg::close_key(key);
  if (!ok || values[0] == 0) return false;
  if (count) *count = values[0];
  if (flags) *flags = values[1];
  if (reason) *reason = values[2];
  return true;
}

// ---- C runtime ----

FILE* crt_popen(const char* command, const char* mode) {
  if (!command || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  // The "e" makes the pipe's descriptor close on exec. Just the first letter of mode counts: "wb"
  // becomes "we" and "rt" becomes "re", as popen does not take the Windows text and binary
  // letters.
  return ::popen(command, mode[0] == 'w' ? "we" : "re");
}

int crt_pclose(FILE* stream) { return stream ? ::pclose(stream) : -1; }

// ---- Winsock's database lookups ----

namespace {

constexpr size_t kEntryBuffer = 8192;

// The pointers inside entry lead into buffer, so the two must live equally long.
struct ServEntry {
  servent entry;
  char buffer[kEntryBuffer];
};
struct ProtoEntry {
  protoent entry;
  char buffer[kEntryBuffer];
};

// getservbyname and getservbyport fill this same slot, so a result must be used or copied before
// the thread calls either again.
ServEntry& serv_slot() {
  thread_local ServEntry slot;
  return slot;
}
ProtoEntry& proto_slot() {
  thread_local ProtoEntry slot;
  return slot;
}

}  // namespace

servent* getservbyname(const char* name, const char* protocol) {
  if (!name) return nullptr;
  ServEntry& s = serv_slot();
  servent* out = nullptr;
  // No match is reported as 0 with out left null. An entry too large for the buffer gives an error
  // code, so both cases end as null.
  if (getservbyname_r(name, protocol, &s.entry, s.buffer, sizeof(s.buffer), &out) != 0) return nullptr;
  return out;
}

servent* getservbyport(int port, const char* protocol) {
  ServEntry& s = serv_slot();
  servent* out = nullptr;
  if (getservbyport_r(port, protocol, &s.entry, s.buffer, sizeof(s.buffer), &out) != 0) return nullptr;
  return out;
}

protoent* getprotobyname(const char* name) {
  if (!name) return nullptr;
  ProtoEntry& p = proto_slot();
  protoent* out = nullptr;
  if (getprotobyname_r(name, &p.entry, p.buffer, sizeof(p.buffer), &out) != 0) return nullptr;
  return out;
}

protoent* getprotobynumber(int number) {
  ProtoEntry& p = proto_slot();
  protoent* out = nullptr;
  if (getprotobynumber_r(number, &p.entry, p.buffer, sizeof(p.buffer), &out) != 0) return nullptr;
  return out;
}

}  // namespace plat::sysapi
