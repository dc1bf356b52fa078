// The named-object lookup of ntdll (NtOpenEvent by an object-manager path)
// and the session of a process (ProcessIdToSessionId).
//
// What callers may rely on:
// - nt_open_event takes "\BaseNamedObjects\<name>" (the global namespace)
//   or "\Sessions\<n>\BaseNamedObjects\<name>" (a session's namespace),
//   compared without regard to case, and opens the named event <name> of
//   platform/sync; here every session shares the one namespace of the
//   named objects. Results are NTSTATUS values: STATUS_SUCCESS with the
//   handle, STATUS_OBJECT_NAME_NOT_FOUND when there is no such event,
//   STATUS_ACCESS_DENIED when its mode refuses the caller,
//   STATUS_OBJECT_PATH_NOT_FOUND for any other path,
//   STATUS_OBJECT_TYPE_MISMATCH when the name belongs to another kind of
//   object.
// - process_session_id: processes of root are in session 0 (where services
//   run), every other process in the console session of the desktop
//   stand-in. FALSE with ERROR_INVALID_PARAMETER for a process that does
//   not exist.
#pragma once

#include "platform/wintypes/wintypes.h"

namespace plat {

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);

constexpr DWORD EVENT_QUERY_STATE = 0x0001;

NTSTATUS nt_open_event(HANDLE* event, DWORD access, const char* object_path);

BOOL process_session_id(DWORD pid, DWORD* session);

}  // namespace plat
