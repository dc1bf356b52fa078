// Locks, thread-local keys and threads of the OS layer.
//
// MtMutex: an in-process critical section, or, with a name, a kernel mutex
// shared by every process that makes a lock of that name ("Global\ZQK_mutex::"
// and the name; "ZQK_mutex::" and the name in the web control's and the
// adapter utility's builds). A recursive lock may be taken again by its owner
// and is released by the matching number of unlocks; an unlock by a thread
// that does not hold it is refused. A named lock whose holder died counts as
// acquired by the next locker.
//
// MtKey: a thread-local value with an optional destructor, run for the
// thread's last value when the thread ends (MtThreadExit, or the end of a
// thread started elsewhere).
//
// MtThread: a reference-counted thread with an int exit value; the creator
// joins it and releases it, in either order.
//
// Results: 0 done, -1 failed; creators give null on failure and leave nothing
// behind.
#pragma once

#include <cstddef>

struct MtMutex;

MtMutex* MtMutexCreate(const char* name);           // non-recursive; name may be null
MtMutex* MtRecursiveMutexCreate(const char* name);  // recursive
MtMutex* MtMutexCreateEx(const char* name, int recursive);
int MtMutexLock(MtMutex* lock);    // waits without time limit
int MtMutexUnlock(MtMutex* lock);  // -1 also when the caller does not hold a recursive lock
void MtMutexDestroy(MtMutex* lock);

// The process-wide locks: the global lock (recursive), under which lazily
// made singletons and tables are created, and the thread-bookkeeping lock.
// MtGlobalsInit runs at start-up and makes them once.
int MtGlobalsInit();
int MtGlobalLock();
int MtGlobalUnlock();
int MtThreadsLock();
int MtThreadsUnlock();

typedef void (*MtDtor)(void* value);

struct MtKey;

MtKey* MtKeyCreate(MtDtor destructor);  // null when no TLS index is left
int MtKeyGet(MtKey* key, void** value);  // *value null when never set
int MtKeySet(MtKey* key, void* value);   // keeps the thread's destructor list in step

// The calling thread's block of `*slot`'s key: made on first use (the key
// too, once per slot), zeroed or copied from `initial` (size bytes), and
// freed when the thread ends. Null when the key or block cannot be made.
void* MtThreadLocal(MtKey** slot, size_t size, const void* initial);

struct MtThread;

typedef int (*MtThreadFunc)(void* argument);

// Starts function(argument) on a new thread; its result becomes the exit
// value. Null on failure.
MtThread* MtThreadCreate(MtThreadFunc function, void* argument);
// Waits for the thread to end and copies its exit value.
int MtThreadJoin(MtThread* thread, int* exit_value);
// Drops the caller's reference; the last one frees the record.
void MtThreadRelease(MtThread* thread);
// Sets the exit value, runs the thread's destructors (last added first) and
// drops the thread's reference, then ends the calling thread. In the adapter
// utility's build (QUILLAN_BUILD_UTILITY) it returns to the caller instead,
// after the same release.
#if defined(QUILLAN_BUILD_UTILITY)
void MtThreadExit(int value);
#else
[[noreturn]] void MtThreadExit(int value);
#endif
// Gives up the rest of the time slice.
void MtThreadYield();

// The calling thread's destructor list (MtKeySet keeps it): a pair is held
// once; removing clears every equal entry.
int MtThreadAddDtor(MtDtor destructor, void* value);
void MtThreadRemoveDtor(MtDtor destructor, void* value);
