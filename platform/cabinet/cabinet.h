// Cabinet files in the shape of SetupAPI's SetupIterateCabinet, over
// libmspack.
//
// What callers may rely on:
// - The callback gets SPFILENOTIFY_FILEINCABINET for each entry, in the
//   cabinet's order, with a FILE_IN_CABINET_INFO (param1) and the cabinet's
//   path (param2). It answers FILEOP_DOIT after writing a Windows path into
//   FullTargetName, FILEOP_SKIP, or FILEOP_ABORT. After an entry is written
//   it gets SPFILENOTIFY_FILEEXTRACTED with a FILEPATHS (param1); an answer
//   other than NO_ERROR ends the iteration with that error.
// - Entry names are checked before anything is written: a name that is
//   empty, begins with "\" or "/", holds ":" (a drive letter or a stream),
//   or has an empty, "." or ".." component fails the whole cabinet with
//   ERROR_INVALID_DATA, so no entry of such a cabinet reaches the disk.
// - The target's folder must exist. An entry is written to a new file of
//   the target's folder and renamed onto the target, so a failed entry never
//   leaves a partial target and a link planted at the target is replaced,
//   never followed. Files are created as the calling thread's user
//   (platform/identity).
// - Failures return FALSE with the last error: the cabinet's read error,
//   ERROR_INVALID_DATA (not a cabinet, bad data, a hostile name),
//   ERROR_CANCELLED (the callback aborted), or the target's error.
// - iterate_cabinet_image runs over a cabinet already held in memory (so a
//   caller extracts exactly the bytes it verified); `cabinet_name` is what
//   the callbacks get as the cabinet's path.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "platform/wintypes/wintypes.h"

namespace plat::cabinet {

constexpr UINT SPFILENOTIFY_FILEINCABINET = 0x11;
constexpr UINT SPFILENOTIFY_FILEEXTRACTED = 0x13;
constexpr UINT FILEOP_ABORT = 0;
constexpr UINT FILEOP_DOIT = 1;
constexpr UINT FILEOP_SKIP = 2;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_WRITE_FAULT = 29;
using UINT_PTR = std::uintptr_t;
constexpr std::size_t kMaxTarget = 260;

struct FILE_IN_CABINET_INFO {
  const char* NameInCabinet;
  DWORD FileSize;
  DWORD Win32Error;
  WORD DosDate;
  WORD DosTime;
  WORD DosAttribs;
  char FullTargetName[kMaxTarget];
};

struct FILEPATHS {
  const char* Target;
  const char* Source;
  UINT Win32Error;
  DWORD Flags;
};

using PSP_FILE_CALLBACK = UINT (*)(void* context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// SetupIterateCabinet: the cabinet named by a Windows path.
BOOL setup_iterate_cabinet(const char* cabinet_file, DWORD reserved, PSP_FILE_CALLBACK callback, void* context);

// The same over the cabinet's bytes.
BOOL iterate_cabinet_image(std::span<const std::uint8_t> image, const char* cabinet_name,
                           PSP_FILE_CALLBACK callback, void* context);

// Extracts the entry of that name (exactly, with case) into the open
// descriptor `fd` (from its current offset); FALSE with the last error when
// the cabinet fails or holds no such entry (ERROR_FILE_NOT_FOUND).
BOOL read_entry_image(std::span<const std::uint8_t> image, const char* name, int fd);

// Whether an entry name stays inside the folder it is extracted into.
bool entry_name_is_safe(const char* name);

}  // namespace plat::cabinet
