// Kernel-object stand-ins: handles, events, mutexes, waits, completion
// routines (APCs) and threads, in the shape of the Windows calls.
//
// What callers may rely on:
// - Handles are per process. CloseHandle releases one; an object lives while
//   a handle (or a wait in progress) refers to it. A closed or unknown handle
//   gives ERROR_INVALID_HANDLE. Inheritance flags are kept but no object
//   crosses exec; a child reaches a named object by its name.
// - Events are manual or auto reset. An auto-reset event that is set is
//   consumed by exactly one wait. PulseEvent releases only the threads
//   waiting at that moment (manual reset: all of them; auto reset: one) and
//   leaves the event reset; a wait that starts later is not released.
// - Mutexes are recursive for their owner thread and robust: a thread or
//   process that ends while owning one leaves it abandoned; the next wait
//   acquires it and reports WAIT_ABANDONED_0 + i. ReleaseMutex by a thread
//   that does not own it fails with ERROR_NOT_OWNER.
// - Waits take 1 to 64 (MAXIMUM_WAIT_OBJECTS) handles of events, mutexes,
//   threads and processes, local or named, mixed. Wait-any returns
//   WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) for the lowest index that is
//   signalled, consuming only that object; wait-all returns when all are
//   signalled at once and consumes them together. WAIT_TIMEOUT after the
//   time-out (milliseconds on the monotonic clock, INFINITE for none; 0
//   only tests). WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE,
//   ERROR_INVALID_PARAMETER for a count of 0 or above 64 or a handle given
//   twice to wait-all).
// - An alertable wait (the *Ex forms, SleepEx) first runs the completion
//   routines queued to the calling thread (QueueUserAPC, and the
//   completions of overlapped I/O started on it) and then returns
//   WAIT_IO_COMPLETION; routines never run outside an alertable wait.
// - A thread handle is signalled when the thread ends, for threads made by
//   CreateThread and for any other thread that was given a handle
//   (DuplicateHandle of GetCurrentThread()).
//
// Named objects: names are case-insensitive; "Global\" and "Local\"
// prefixes are accepted and name the same one namespace (as on systems
// before Windows Vista, where services and the console user share a
// session). A name is at most 259 characters and holds no backslash after
// its prefix (ERROR_FILENAME_EXCED_RANGE, ERROR_PATH_NOT_FOUND). Each named
// object is a file in $QUILLAN_ROOT/objects/ shared by every process; its
// mode comes from the creator's security attributes (object_file_mode in
// platform/security/security.h), so an open that the mode refuses fails with
// ERROR_ACCESS_DENIED. The object's state lives beside the file, in memory
// of a fixed size: whoever may open the file cannot shrink the state under
// its holders; a file that was cut or rewritten only makes later opens fail
// (ERROR_INVALID_HANDLE). Create of an existing name returns that object with
// the last error ERROR_ALREADY_EXISTS (its creation arguments are ignored),
// and ERROR_INVALID_HANDLE when the name belongs to another kind of object;
// a fresh create sets the last error to 0. Open of a missing name fails with
// ERROR_FILE_NOT_FOUND. A named object ends with the last handle to it in
// any process, or with the end of the last process that held one, even when
// that process was killed: a later open does not find it. Set, reset,
// pulse, release and waits behave across processes as they do inside one.
// Access masks given to Open* are not checked per handle.
#pragma once

#include "platform/security/security.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in platform/error/error.h.
constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;

// Pseudo handles for the calling process and thread; valid without closing.
HANDLE current_process_handle();  // GetCurrentProcess
HANDLE current_thread_handle();  // GetCurrentThread
DWORD current_process_id();  // GetCurrentProcessId
DWORD current_thread_id();  // GetCurrentThreadId

BOOL close_handle(HANDLE h);  // CloseHandle
// Duplicates a handle within this process (both process handles must be
// GetCurrentProcess()); a duplicate of GetCurrentThread() is a real handle
// to the calling thread. DUPLICATE_CLOSE_SOURCE closes `source` even when
// the duplicate cannot be made.
BOOL duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                      DWORD access, BOOL inherit, DWORD options);  // DuplicateHandle

// Events.
HANDLE create_event(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state,
                    const char* name);  // CreateEvent
HANDLE open_event(DWORD access, BOOL inherit, const char* name);  // OpenEvent
BOOL set_event(HANDLE event);  // SetEvent
BOOL reset_event(HANDLE event);  // ResetEvent
BOOL pulse_event(HANDLE event);  // PulseEvent

// Mutexes. A mutex created with initial_owner is owned by the calling thread
// (not when it already existed).
HANDLE create_mutex(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name);  // CreateMutex
HANDLE open_mutex(DWORD access, BOOL inherit, const char* name);  // OpenMutex
BOOL release_mutex(HANDLE mutex);  // ReleaseMutex

// Waits.
DWORD wait_for_single(HANDLE h, DWORD milliseconds);  // WaitForSingleObject
DWORD wait_for_single_ex(HANDLE h, DWORD milliseconds, BOOL alertable);  // WaitForSingleObjectEx
DWORD wait_for_multiple(DWORD count, const HANDLE* handles, BOOL wait_all,
                        DWORD milliseconds);  // WaitForMultipleObjects
DWORD wait_for_multiple_ex(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                           BOOL alertable);  // WaitForMultipleObjectsEx

// Completion routines. QueueUserAPC queues fn(data) to the thread and
// returns non-zero; 0 with ERROR_INVALID_HANDLE when the handle is not a
// thread of this process, ERROR_GEN_FAILURE when that thread has ended.
// Routines run in queue order, on that thread, in its next alertable wait.
using PAPCFUNC = void (*)(ULONG_PTR data);
DWORD queue_apc(PAPCFUNC fn, HANDLE thread, ULONG_PTR data);  // QueueUserAPC

// Sleeps. SleepEx returns 0 after the time, or WAIT_IO_COMPLETION when it
// was alertable and ran completion routines. Sleep(0) and SwitchToThread
// give up the rest of the time slice.
void sleep_ms(DWORD milliseconds);  // Sleep
DWORD sleep_ex(DWORD milliseconds, BOOL alertable);  // SleepEx
BOOL yield_thread();  // SwitchToThread

// Threads. CreateThread starts fn(arg) at once (CREATE_SUSPENDED is refused
// with ERROR_NOT_SUPPORTED); the thread's exit code is fn's result, or the
// code given to ExitThread. `stack_size` 0 takes the default. The thread id
// is the kernel's thread id, as GetCurrentThreadId gives it inside the
// thread. GetExitCodeThread gives STILL_ACTIVE while the thread runs (also
// for the thread handle of a process made by CreateProcess, whose code is the
// process's).
using LPTHREAD_START_ROUTINE = DWORD (*)(void* arg);
HANDLE create_thread(const SECURITY_ATTRIBUTES* sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn, void* arg,
                     DWORD flags, DWORD* thread_id);  // CreateThread
[[noreturn]] void exit_thread(DWORD exit_code);  // ExitThread
BOOL thread_exit_code(HANDLE thread, DWORD* exit_code);  // GetExitCodeThread
DWORD thread_id_of(HANDLE thread);  // GetThreadId

}  // namespace plat
