// Starting programs and waiting for their end.
//
// Command lines are Windows command lines (platform/process/process.h splits
// them by Microsoft's rules); program paths are Windows paths. Exit codes
// keep their 32 bits; a program that died of a crash ends with its NTSTATUS
// (0xC0000005 for an access violation, ...).
#pragma once

#include "platform/sync/sync.h"

// YxCreateProcess flags.
enum {
  YX_PROC_NO_WINDOW = 1,   // CREATE_NO_WINDOW; handles are not inherited
  YX_PROC_DETACHED = 4,    // DETACHED_PROCESS (wins over NO_WINDOW); not inherited
  YX_PROC_NO_ERROR_BOXES = 16,  // critical-error and fault boxes off for the call
};

// Starts `application` (a Windows path, or null to take the command line's
// program) with `command_line` and `environment` (a Windows block, or null
// for ours) in our working folder. Non-zero when started, with the process
// handle in *process (close it with CloseHandle).
int YxCreateProcess(int flags, plat::HANDLE* process, const char* application,
                    const char* command_line, const void* environment);

// Looks for `file` in the folders of the environment variable `variable`
// (split at `separator`): 1 when found, with the folder in `directory` (when
// given; *size bytes) and *size set to its length; 0 when not found or when
// the folder does not fit (*size is then its length too).
int YxPathSearch(const char* variable, int* size, char separator, const char* file,
                 char* directory);

// Starts a command line: the program is its first token (quoted, or up to a
// blank or tab), with ".exe" added when it names neither ".exe" nor ".bat";
// a program not found as given is looked for along PATH. 1 started, 0 not
// (no line is logged). A line longer than 1023 characters is refused.
int YxSpawn(const char* command_line, plat::HANDLE* process, int flags);

// The class of an exit code: 0 for a normal end; for crash codes (0xC000xxxx,
// and the 0x8000xxxx exceptions such as a breakpoint): 2 access violation or
// array bounds, 256 illegal instruction, 128 floating-point faults, 1024
// stack faults, 2048 integer divide by zero, 4096 any other.
int YxExitClass(plat::DWORD exit_code);

// 1 when the process has ended and its exit code was read (class and code
// stored when the pointers are given); waits without time limit, or only
// tests when `poll` is set.
int YxWaitProcess(plat::HANDLE process, int* exit_class, plat::DWORD* exit_code, int poll);
// 1 when YxWaitProcess succeeded with class 0.
int YxWaitProcessOk(plat::HANDLE process, plat::DWORD* exit_code, int poll);

// YxSpawn, then, when `wait` is set, YxWaitProcessOk: 1 when started (and
// ended normally), else 0. The process handle is closed.
int YxRunCommand(const char* command_line, plat::DWORD* exit_code, int wait);
