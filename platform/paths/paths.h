// The state root and the mapping of Windows paths to host paths under it.
//
// All state of the platform lives under one directory: $QUILLAN_ROOT, or
// /var/lib/quillan when it is unset. Its standard folders are made on first
// use. Windows paths map under it:
//   C:\Windows\System32\x   -> <root>/c/Windows/System32/x  (any drive letter)
//   \x\y (rooted, no drive) -> <root>/c/x/y
//   \\.\pipe\name           -> <root>/pipes/name
//   \\.\name                -> <root>/devices/name
//   \\?\C:\x                -> as C:\x
// Windows names are case-insensitive: each component resolves to an existing
// entry that differs only in letter case, so "C:\WINDOWS" finds "Windows".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace plat {

// The state root, created with its standard folders if missing. Read from
// the environment on every call, so a test may point it elsewhere.
std::string state_root();

// The path state_root() gives, without creating anything: $QUILLAN_ROOT
// without trailing slashes, or /var/lib/quillan when it is unset or empty.
std::string state_root_path();

// <root>/<sub>, created (with its parents) if missing. `sub` is a trusted,
// host-style relative path such as "objects" or "c/Windows/Temp".
std::string state_dir(std::string_view sub);

// Maps a Windows path to its host path. `.` and `..` are resolved as Windows
// resolves them: `..` never climbs above the drive (or pipe, device) root.
// Errors: ERROR_INVALID_NAME (empty, NUL, a bad drive form),
// ERROR_BAD_NETPATH (a UNC share, which has no host counterpart).
DWORD map_path(std::string_view windows_path, std::string* host_path);

// True when `rel` is a relative path from outside input that stays inside the
// folder it is joined to: not empty, no NUL, not absolute (no leading slash or
// backslash), no drive letter or other colon, and no component made only of
// dots and blanks beyond a single "." (Windows strips trailing dots and
// blanks, so ".. " and "..." would also climb).
bool is_contained_relative(std::string_view rel);

// Joins a relative path from outside input (with \ or / separators) under
// the host folder `dir`. Refuses what is_contained_relative refuses with
// ERROR_INVALID_NAME and leaves *host_path untouched then.
DWORD join_untrusted(std::string_view dir, std::string_view rel, std::string* host_path);

// The Windows value of a folder variable for the effective user (the one
// the calling thread acts as, see effective_user_id): TEMP, TMP,
// APPDATA, LOCALAPPDATA, USERPROFILE, USERNAME, ProgramFiles,
// ProgramFiles(x86), CommonProgramFiles, ProgramData, ALLUSERSPROFILE,
// SystemRoot, windir, SystemDrive, HOMEDRIVE, HOMEPATH (names match in any
// case). Root is the local system account, whose profile is the system
// profile. Empty when the name is not a folder variable.
std::string folder_variable(std::string_view name);
// The same for the named user ("" is the local system account).
std::string folder_variable(std::string_view name, const std::string& user);

// The user the calling thread acts as: its file-system uid, which is the
// effective uid unless the thread impersonates a user (platform/identity).
uid_t effective_user_id();

// GetSystemDirectory: writes the Windows path of the system folder,
// %SystemRoot%\System32 ("C:\Windows\System32"), into buffer. Returns its
// length without the NUL when it fits in size bytes; otherwise the size
// needed, NUL included, leaving buffer untouched.
DWORD get_system_directory(char* buffer, DWORD size);

// Expands %NAME% references to folder variables as ExpandEnvironmentStrings
// would; a reference to an unknown name is left as it stands.
std::string expand_folder_variables(std::string_view text);

// The Windows path of a host path on a drive of the state root, the reverse
// of map_path: <root>/c/Program Files/x -> "C:\Program Files\x". The host
// path is taken as it stands (make it absolute and resolve links first).
// ERROR_PATH_NOT_FOUND when it does not lie on a drive of the state root.
DWORD windows_path_of(std::string_view host_path, std::string* windows_path);

// GetFullPathName: the absolute Windows path of `path` (a drive path as it
// stands, a rooted one on drive C:, a relative one under the current
// directory, whose Windows path it must have), with "." and ".." resolved
// (never above the drive's root) and separators made backslashes. Its
// length without the NUL when it fits in size bytes, else the size needed
// with the NUL; 0 with ERROR_INVALID_NAME (empty, NUL, UNC) or
// ERROR_PATH_NOT_FOUND (the current directory is not on a drive of the
// state root).
DWORD get_full_path_name(const char* path, DWORD size, char* buffer);

}  // namespace plat
