// Full paths of libraries in the system folder.
#pragma once

#include <stddef.h>

// The path of library `name` in the system folder: the system directory
// (GetSystemDirectory, "C:\Windows\System32"), a backslash and the name.
// Returns the path's length without its NUL, or 0 on failure (no name, no
// system directory, or out_size below that length plus one). With out null
// only the length is returned; otherwise the path is written to out.
size_t AddFullPath(const char* name, char* out, size_t out_size);
