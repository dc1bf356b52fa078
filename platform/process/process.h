// Processes in the shape of CreateProcess, over posix_spawn.
//
// What callers may rely on:
// - The command line is split into argv by the rules of Microsoft's C
//   runtime (split_command_line below); the child gets exactly that argv.
// - The program: `application` when given (a Windows or relative path, no
//   search, no extension added), else the program token of the command
//   line (".exe" added when it has no extension). A token with a directory
//   is taken as it stands; a bare name is searched for in the directory of
//   the calling program, the current directory, C:\Windows\System32,
//   C:\Windows\System, C:\Windows and then each entry of PATH (entries
//   separated by ';'; host entries "/..." are taken as they stand). Windows
//   paths map through plat::map_path; "name.exe" also finds a host program
//   "name". A few Windows programs run our own stand-ins through a table
//   keyed by base name (add_program_alias). An unquoted program token with
//   blanks is not probed prefix by prefix as Windows does (that finds
//   "C:\Program.exe" for "C:\Program Files\x.exe"): quote such paths.
// - Errors: ERROR_FILE_NOT_FOUND (no such program), ERROR_PATH_NOT_FOUND
//   (its folder is missing), ERROR_ACCESS_DENIED (not executable or a
//   folder), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (bad working directory),
//   ERROR_INVALID_PARAMETER.
// - Descriptors are close-on-exec: the child gets standard input, output
//   and error and, with inherit_handles, the descriptors the caller marked
//   inheritable (cleared FD_CLOEXEC on); without it every other descriptor
//   is closed. CREATE_NO_WINDOW and DETACHED_PROCESS (no console) give the
//   child /dev/null as standard input, output and error; DETACHED_PROCESS
//   also starts a new session. `environment` is a Windows block
//   ("A=1\0B=2\0\0"; null: the caller's environment); `current_directory` a
//   Windows path (null: the caller's).
// - The process handle is a pidfd-backed object, signalled when the process
//   ends; the thread handle refers to the same process (waits and
//   GetExitCodeThread give the process's). Both are closed with CloseHandle.
//
// Exit codes keep their 32 bits between our programs: a program of ours
// that ends through ExitProcess writes {pid, code} on an exit channel, a
// pipe the parent passes down (descriptor named in QUILLAN_EXIT_CHANNEL,
// which the child's platform layer takes out of its environment at start),
// before it exits with code & 0xFF. A foreign program, or one of ours that
// returns from main, gives its 8-bit exit status (a child that the program
// let the system reap, SIGCHLD ignored, gives its channel's code or 0).
// Death by a signal maps to an NTSTATUS:
//   SIGSEGV 0xC0000005 (access violation)
//   SIGBUS  0xC0000006 (in-page error)
//   SIGILL  0xC000001D (illegal instruction)
//   SIGFPE  0xC0000094 (integer divide by zero); for our programs, which
//           report the fault's si_code on the exit channel before they die:
//           FPE_INTOVF 0xC0000095, FPE_FLTDIV 0xC000008E, FPE_FLTINV
//           0xC0000090, FPE_FLTOVF 0xC0000091, FPE_FLTUND 0xC0000093,
//           FPE_FLTRES 0xC000008F, FPE_FLTSUB 0xC000008C
//   SIGABRT 0xC0000409 (fail fast)
//   SIGTRAP 0x80000003 (breakpoint)
//   SIGINT  0xC000013A (control-C exit)
//   SIGKILL the code given to TerminateProcess when it came from there, else 1
//   any other signal (SIGTERM, SIGHUP, ...): 1, as a TerminateProcess from
//   outside would give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security.h"
#include "platform/sync/sync.h"

namespace plat {

// Creation flags (values as Windows has them).
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// Start-up information: only cb is read; the window and standard-handle
// fields are accepted and have no effect here.
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
struct STARTUPINFOA {
  DWORD cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using STARTUPINFO = STARTUPINFOA;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;  // the process id: the main thread's id
};

// Error modes (SetErrorMode records the mode and returns the previous one;
// no dialog exists here for it to suppress).
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// NTSTATUS codes a process can end with.
constexpr DWORD STATUS_BREAKPOINT = 0x80000003;
constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD STATUS_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD STATUS_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD STATUS_FLOAT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD STATUS_FLOAT_OVERFLOW = 0xC0000091;
constexpr DWORD STATUS_FLOAT_STACK_CHECK = 0xC0000092;
constexpr DWORD STATUS_FLOAT_UNDERFLOW = 0xC0000093;
constexpr DWORD STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD STATUS_INTEGER_OVERFLOW = 0xC0000095;
constexpr DWORD STATUS_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013A;
constexpr DWORD STATUS_STACK_BUFFER_OVERRUN = 0xC0000409;

// Starts a process (see above). `command_line` may be null when
// `application` is given (argv is then just the application). `process_sa`
// and `thread_sa` are accepted and have no effect. On success both handles
// and ids are filled in.
BOOL create_process(const char* application, const char* command_line, const SECURITY_ATTRIBUTES* process_sa,
                    const SECURITY_ATTRIBUTES* thread_sa, BOOL inherit_handles, DWORD flags,
                    const void* environment, const char* current_directory, const STARTUPINFOA* startup,
                    PROCESS_INFORMATION* info);  // CreateProcess

// STILL_ACTIVE while the process runs, then its exit code (see above).
BOOL process_exit_code(HANDLE process, DWORD* exit_code);  // GetExitCodeProcess
// Kills the process (SIGKILL); its exit code becomes `exit_code`. Fails
// with ERROR_ACCESS_DENIED when it has already ended.
BOOL terminate_process(HANDLE process, UINT exit_code);  // TerminateProcess
DWORD process_id_of(HANDLE process);  // GetProcessId

// Ends the calling process with a 32-bit exit code (see above); atexit
// handlers and static destructors run as with exit().
[[noreturn]] void exit_process(UINT exit_code);  // ExitProcess

UINT set_error_mode(UINT mode);  // SetErrorMode

// Priority classes (SetPriorityClass).
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;

// SetPriorityClass of the calling process (GetCurrentProcess() only): the
// class becomes the nice value of every thread of the process and of the
// threads it starts later (idle 19, below normal 10, normal 0, above normal
// -5, high -10, real time -20). ERROR_INVALID_PARAMETER for another class,
// ERROR_INVALID_HANDLE for another process, ERROR_ACCESS_DENIED when the
// caller may not raise its priority.
BOOL set_priority_class(HANDLE process, DWORD priority_class);

// GetModuleFileName of the program (module null): the Windows path of the
// running program on a drive of the state root (windows_path_of in
// platform/paths/paths.h). Its length without the NUL when it fits in size
// bytes; otherwise size with the path cut and ERROR_INSUFFICIENT_BUFFER, as
// Windows does. 0 with ERROR_PATH_NOT_FOUND when the program does not lie on
// a drive of the state root (it has no Windows path then).
DWORD module_file_name(char* buffer, DWORD size);

// The program a host process runs code for. Where code that expects to run
// in a program's own process runs in a helper process of that program
// instead (the deployment control in the browser engine's web process, on
// behalf of the browser program), the helper names the program here, and
// module_file_name(NULL) then reports that program (its Windows path, by
// the rules above) rather than the helper's own image, as it would for the
// code loaded into the program's process. `host_path`: the program's
// absolute host path with links resolved, which the helper takes from the
// program itself (never from content the program shows); null or empty
// goes back to the process's own image. Set by the helper before the code
// it hosts runs; readable from any thread. FALSE with
// ERROR_INVALID_PARAMETER for a relative path (the setting is unchanged).
BOOL set_host_program(const char* host_path);

// argv of a Windows command line, as Microsoft's C runtime builds it:
// - the program token: up to the first blank or tab outside double quotes;
//   quotes only group and are dropped; backslashes are plain characters;
// - other arguments are separated by blanks and tabs; 2n backslashes before
//   a double quote give n backslashes and the quote opens or closes a
//   quoted part; 2n+1 backslashes give n backslashes and a literal quote;
//   backslashes not before a quote are plain; inside a quoted part, two
//   double quotes give one literal quote and end the quoted part; "" alone
//   is an empty argument; an unclosed quote runs to the end of the line.
// An empty or blank line gives no arguments.
std::vector<std::string> split_command_line(std::string_view command_line);

// Maps a Windows program, by base name in any case and with or without
// ".exe", to a host program of ours (msiexec, netsh and similar stand-ins).
// Later entries replace earlier ones.
void add_program_alias(std::string_view windows_name, std::string host_path);

}  // namespace plat
