/*
 * Puts handles in front of the identity and process calls: opened processes, tokens and process
 * snapshots are objects in the handle table, holding data taken when they were made. A process
 * handle leads to a pid and the pid to an identity; a token keeps that identity and later supplies
 * it for impersonation, the user's SID or an environment block. Codes returned by the identity
 * functions become the thread's last error here, and the result itself only says that the call
 * failed.
 */
#include "platform/identity/token.h"

#include <signal.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "platform/sync/object.h"

namespace plat {

namespace {

// Holds just the number, so questions asked through the handle are answered from /proc at the time
// of each call.
class OpenedProcess : public Object {
 public:
  explicit OpenedProcess(pid_t pid) : pid(pid) {}
  const pid_t pid;
};

// The identity is const: a token does not follow later changes in the process it came from.
class TokenObject : public Object {
 public:
  explicit TokenObject(identity::Identity who) : who(std::move(who)) {}
  const identity::Identity who;
};

struct SnapshotEntry {
  pid_t pid;
  std::string name;
};

// `next` belongs to the snapshot and not to the caller, so all users of one handle share a single
// position.
class Snapshot : public Object {
 public:
  std::vector<SnapshotEntry> entries;
  size_t next = 0;
};

// The pid a process handle names; 0 (with the last error set) for others.
pid_t pid_of(HANDLE process) {
  // The current-process handle is recognised by value, before the handle table is consulted.
  if (process == current_process_handle()) return getpid();
  std::shared_ptr<Object> obj = handle_object(process);
  if (!obj) return 0;
  if (auto* p = dynamic_cast<OpenedProcess*>(obj.get())) return p->pid;
  DWORD pid = process_id_of(process);  // a handle of CreateProcess
  if (!pid) set_last_error(ERROR_INVALID_HANDLE);
  return static_cast<pid_t>(pid);
}

std::shared_ptr<TokenObject> token_of(HANDLE token) { return handle_object_as<TokenObject>(token); }

BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

}  // namespace

HANDLE open_process(DWORD access, BOOL inherit, DWORD pid) {
  (void)access;
  (void)inherit;
  // Signal 0 sends nothing and only tests the target; EPERM means the process exists but belongs
  // to someone else. Pid 0 is refused first because kill() would take it as the caller's own
  // process group.
  if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handle_new(std::make_shared<OpenedProcess>(static_cast<pid_t>(pid)));
}

BOOL open_process_token(HANDLE process, DWORD access, HANDLE* token) {
  (void)access;
  if (!token) return fail(ERROR_INVALID_PARAMETER);
  pid_t pid = pid_of(process);
  if (!pid) return FALSE;
  identity::Identity who;
  DWORD rc = identity::process_identity(pid, &who);
  if (rc != ERROR_SUCCESS) return fail(rc);
  // The handle is made before `*token` is written, so the caller's variable is untouched on
  // failure.
  HANDLE h = handle_new(std::make_shared<TokenObject>(who));
  if (!h) return FALSE;
  *token = h;
  return TRUE;
}

BOOL duplicate_token(HANDLE token, DWORD access, const SECURITY_ATTRIBUTES* sa, SECURITY_IMPERSONATION_LEVEL level,
                     TOKEN_TYPE type, HANDLE* new_token) {
  (void)access;
  (void)sa;
  (void)level;
  if (!new_token || (type != TokenPrimary && type != TokenImpersonation)) return fail(ERROR_INVALID_PARAMETER);
  auto t = token_of(token);
  if (!t) return FALSE;
  // The new object has its own copy of the identity, so either handle can be closed without
  // affecting the other.
  HANDLE h = handle_new(std::make_shared<TokenObject>(t->who));
  if (!h) return FALSE;
  *new_token = h;
  return TRUE;
}

BOOL impersonate_logged_on_user(HANDLE token) {
  auto t = token_of(token);
  if (!t) return FALSE;
  DWORD rc = identity::impersonate(t->who);
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL set_thread_token(HANDLE* thread, HANDLE token) {
  // Impersonation works on the calling thread alone, so only a null pointer or the current-thread
  // handle is accepted.
  if (thread && *thread != current_thread_handle()) return fail(ERROR_NOT_SUPPORTED);
  if (!token) {
    DWORD rc = identity::revert();
    return rc == ERROR_SUCCESS ? TRUE : fail(rc);
  }
  return impersonate_logged_on_user(token);
}

BOOL revert_to_self() {
  DWORD rc = identity::revert();
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL get_token_information(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD length, DWORD* returned) {
  auto t = token_of(token);
  if (!t) return FALSE;
  if (cls != TokenUser || !returned) return fail(ERROR_INVALID_PARAMETER);
  // Room for the longest possible SID; the actual length is measured after conversion.
  std::vector<BYTE> sid(sid_length_required(SID_MAX_SUB_AUTHORITIES));
  if (!sid_from_string(reg::user_sid(t->who.uid), sid.data(), static_cast<DWORD>(sid.size())))
    return fail(ERROR_INVALID_DATA);
  DWORD sid_len = sid_length(sid.data());
  // On a 64-bit host the structure takes 16 bytes and root's S-1-5-18 takes 12, so 28 are needed.
  DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + sid_len;
  *returned = need;
  // The needed size is already stored at this point, so a caller can ask with a null buffer,
  // allocate, and call again.
  if (!info || length < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* tu = static_cast<TOKEN_USER*>(info);
  // The SID lies right behind the structure and `Sid` points at it inside the caller's buffer. The
  // pointer is good only as long as that buffer, and a byte copy of the buffer would still point
  // into the old one.
  BYTE* sid_at = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  std::memcpy(sid_at, sid.data(), sid_len);
  tu->User.Sid = sid_at;
  tu->User.Attributes = 0;
  return TRUE;
}

BOOL create_environment_block(void** environment, HANDLE token, BOOL inherit) {
  (void)inherit;
  if (!environment) return fail(ERROR_INVALID_PARAMETER);
  identity::Identity who;
  if (token) {
    auto t = token_of(token);
    if (!t) return FALSE;
    who = t->who;
  } else {
    // Without a token the block describes the process's effective user, even while the thread
    // impersonates another, because impersonation leaves geteuid() alone.
    identity::user_identity(geteuid(), &who);
  }
  std::string block;
  for (const std::string& e : identity::user_environment(who)) {
    block += e;
    block += '\0';
  }
  // The extra NUL ends the list. The string's size counts embedded NULs, so "A=1" and "B=2" give 4
  // + 4 + 1 = 9 bytes to copy.
  block += '\0';
  // Must come from malloc, because destroy_environment_block() releases it with free.
  void* mem = std::malloc(block.size());
  if (!mem) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(mem, block.data(), block.size());
  *environment = mem;
  return TRUE;
}

BOOL destroy_environment_block(void* environment) {
  std::free(environment);
  return TRUE;
}

BOOL enum_processes(DWORD* ids, DWORD bytes, DWORD* returned) {
  if (!ids || !returned) return fail(ERROR_INVALID_PARAMETER);
  std::vector<pid_t> all = identity::process_ids();
  // Only whole ids are stored: 10 bytes hold two. A result that fills the buffer may be cut short,
  // so the caller should retry with a larger one to be sure.
  size_t n = std::min<size_t>(all.size(), bytes / sizeof(DWORD));
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<DWORD>(all[i]);
  *returned = static_cast<DWORD>(n * sizeof(DWORD));
  return TRUE;
}

BOOL enum_process_modules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* needed) {
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  pid_t pid = pid_of(process);
  if (!pid) return FALSE;
  if (identity::process_image_name(pid).empty()) return fail(ERROR_PARTIAL_COPY);  // gone meanwhile
  *needed = sizeof(HMODULE);
  // A fixed value that is no address to read from; module_base_name() ignores the module it is
  // given. The needed size is reported and the call succeeds even when the buffer is missing or
  // too small.
  if (modules && bytes >= sizeof(HMODULE)) modules[0] = reinterpret_cast<HMODULE>(std::uintptr_t{0x400000});
  return TRUE;
}

DWORD module_base_name(HANDLE process, HMODULE module, char* name, DWORD size) {
  (void)module;
  pid_t pid = pid_of(process);
  if (!pid || !name || size == 0) {
    // When the pid is 0, pid_of() has failed and its error is left in place.
    if (pid) set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base = identity::process_image_name(pid);
  if (base.empty()) {
    set_last_error(ERROR_PARTIAL_COPY);
    return 0;
  }
  // Keeps one byte for the NUL: with a size of 8, "longprocess" becomes "longpro" and 7 is
  // returned.
  size_t n = std::min<size_t>(base.size(), size - 1);
  std::memcpy(name, base.data(), n);
  name[n] = '\0';
  return static_cast<DWORD>(n);
}

HANDLE create_process_snapshot(DWORD flags, DWORD pid) {
  (void)pid;
  if (!(flags & TH32CS_SNAPPROCESS)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<Snapshot>();
  for (pid_t p : identity::process_ids()) {
    std::string name = identity::process_image_name(p);
    // A process can end between the listing and the reading of its name; it is then left out.
    if (!name.empty()) snap->entries.push_back({p, name});
  }
  HANDLE h = handle_new(snap);
  // Callers of the toolhelp API test for INVALID_HANDLE_VALUE, so a null handle is converted.
  return h ? h : INVALID_HANDLE_VALUE;
}

namespace {

BOOL snapshot_entry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
  auto snap = handle_object_as<Snapshot>(snapshot);
  if (!snap) return FALSE;
  // The caller must set dwSize before the call, as with the Windows structure.
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32)) return fail(ERROR_INVALID_PARAMETER);
  // Asking for the first entry rewinds, so one snapshot can be walked repeatedly.
  if (first) snap->next = 0;
  if (snap->next >= snap->entries.size()) return fail(ERROR_NO_MORE_FILES);
  const SnapshotEntry& e = snap->entries[snap->next++];
  // Saved across the memset so that the caller can pass the same entry to the next call.
  DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof *entry);
  entry->dwSize = size;
  entry->th32ProcessID = static_cast<DWORD>(e.pid);
  // A constant, not a count of threads; the fields not set here, such as the parent's id, stay
  // zero.
  entry->cntThreads = 1;
  // Names longer than 259 characters are cut to leave room for the NUL.
  std::snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", e.name.c_str());
  return TRUE;
}

}  // namespace

BOOL process_snapshot_first(HANDLE snapshot, PROCESSENTRY32* entry) { return snapshot_entry(snapshot, entry, true); }
BOOL process_snapshot_next(HANDLE snapshot, PROCESSENTRY32* entry) { return snapshot_entry(snapshot, entry, false); }

}  // namespace plat
