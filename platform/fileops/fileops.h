// More of Windows' file calls over Windows paths: CopyFile, MoveFileEx with
// replacement, RemoveDirectory, FindFirstFile/FindNextFile/FindClose and
// SearchPath.
//
// What callers may rely on:
// - Paths map through platform/paths; failures set the last error to the
//   Win32 code of the host's errno (platform/error).
// - copy_file writes the copy to a new file beside the target and renames
//   it onto the target, so a failed copy never leaves a partial target and
//   a link at the target is replaced, never followed; with fail_if_exists an
//   existing target fails with ERROR_FILE_EXISTS. Files are made as the
//   calling thread's user.
// - move_file_replace renames within one drive, replacing the target
//   (MoveFileEx with MOVEFILE_REPLACE_EXISTING).
// - remove_directory removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
// - find_first_file takes "<folder>\*" (a folder followed by "\*"; no other
//   pattern) and lists the folder's entries, "." and ".." first as Windows
//   does, then the others sorted by name; each entry carries its name and
//   FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL. The end of the
//   listing is ERROR_NO_MORE_FILES.
// - search_path looks for a bare file name in the current folder, the
//   system folder, the Windows folder and the folders of PATH, in that
//   order, and gives the first file's Windows path.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/wintypes/wintypes.h"

namespace plat::fileops {


struct FindData {
  DWORD attributes = 0;
  std::string name;
};
struct FindHandle;

BOOL copy_file(const char* source, const char* target, BOOL fail_if_exists);
BOOL move_file_replace(const char* source, const char* target);
BOOL remove_directory(const char* folder);
FindHandle* find_first_file(const char* pattern, FindData* data);  // null with the last error
BOOL find_next_file(FindHandle* find, FindData* data);
void find_close(FindHandle* find);
// The Windows path of the first `name` found, or empty with the last error.
std::string search_path(const char* name);

}  // namespace plat::fileops
