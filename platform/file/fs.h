// Files and folders named by Windows paths: fopen, GetFileAttributes and
// CreateDirectory in the shape of the Windows calls.
//
// What callers may rely on:
// - Paths are Windows paths, mapped under the state root by
//   platform/paths (letter case does not matter for existing entries). A
//   path that does not map fails with ERROR_INVALID_NAME (or the mapping's
//   own error) and touches nothing.
// - Failures set the thread's last error to the Win32 code of the host's
//   errno (platform/error): a missing file ERROR_FILE_NOT_FOUND, a missing
//   folder on the way ERROR_PATH_NOT_FOUND, a refused access
//   ERROR_ACCESS_DENIED.
// - open_file_stream takes fopen's modes ("r", "w", "a", "rb", "r+", ...)
//   and returns a stream the caller closes with fclose.
// - get_file_attributes gives FILE_ATTRIBUTE_DIRECTORY for a folder,
//   FILE_ATTRIBUTE_NORMAL for a file, FILE_ATTRIBUTE_READONLY for one whose
//   owner may not write it; INVALID_FILE_ATTRIBUTES when the path names
//   nothing.
// - get_temp_file_name and delete_file act as the calling thread's user
//   (platform/identity): the file is created, owned and removed as that user.
// - create_directory makes one folder (mode 0755; the security attributes
//   are not applied). Its parent must exist (ERROR_PATH_NOT_FOUND
//   otherwise); an existing entry of that name fails with
//   ERROR_ALREADY_EXISTS.
#pragma once

#include <cstdio>

#include "platform/security/security.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

FILE* open_file_stream(const char* windows_path, const char* mode);  // fopen
DWORD get_file_attributes(const char* windows_path);  // GetFileAttributes
BOOL create_directory(const char* windows_path, const SECURITY_ATTRIBUTES* sa);  // CreateDirectory

// GetTempFileName with a zero unique number: creates an empty file
// "<dir>\<first three characters of prefix><4 hex digits>.tmp" that did not
// exist before (O_EXCL), owned by the calling thread's user, and writes its
// Windows path (at most MAX_PATH characters with the NUL) into `out`.
// Returns the unique number, or 0 with the last error set (the folder's
// mapping or creation error; ERROR_FILE_EXISTS when every name is taken).
UINT get_temp_file_name(const char* windows_dir, const char* prefix, UINT unique, char* out);

// DeleteFile: removes a file (not a folder: ERROR_ACCESS_DENIED), checked
// as the calling thread's user.
BOOL delete_file(const char* windows_path);

}  // namespace plat
