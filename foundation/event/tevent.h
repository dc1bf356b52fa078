// T_event: the single-threaded reactor that the tunnel service (and the web
// control's main-loop thread) runs on.
//
// A T_env holds a timer queue, the sockets registered for read, write or
// exception readiness with their handlers, and a table of up to 64 waitable
// handles. T_event_env_mainloop runs it on the calling thread until nothing
// is registered any more. Socket readiness is found by a second thread that
// runs select() and hands each ready snapshot to the loop thread; handles
// (waitable objects, a file reader, the select thread itself) are waited for
// directly, in an alertable wait. Every callback runs on the loop thread.
//
// Every call that takes an environment accepts none (nullptr) for the
// process's default environment, which is made on first use.
//
// Threads:
// - Registering, suspending, deleting and scheduling are calls of the loop
//   thread (from its callbacks), or of the thread that sets an environment
//   up before its loop runs. The structures have no locks of their own.
// - Another thread hands work to the loop in one of two ways:
//   1. A waitable object: the loop registers an event with
//      T_event_NT_add_object; the other thread calls SetEvent on it; the
//      callback then runs on the loop thread (an auto-reset event is
//      consumed by the wait; a manual-reset one must be reset by the
//      callback). This is how the service hands over its stop request.
//   2. A socket: the loop registers the read end of a connected pair
//      (socketpair of the OS layer) for read; the other thread writes to the
//      other end; the handler runs on the loop thread. The select thread
//      watches it like any other socket. This is what the web control's
//      event triggers do.
//   The loop's own wake pair only interrupts its select thread; it is not a
//   way to run code on the loop.
// - Completion routines of overlapped I/O started on the loop thread run in
//   the loop's alertable wait; the loop runs its due timers right after them.
//   Such a routine may schedule timers and set events; it changes socket
//   registrations only through a timer it schedules.
//
// Time: timers run on the environment's clock, the monotonic clock unless
// T_env_set_clock gave another (foundation/event/clock.h). A step of the wall
// clock does not move them.
#pragma once

#include <cstdint>

#include "foundation/event/clock.h"
#include "platform/sock/sock.h"
#include "platform/wintypes/wintypes.h"

struct T_env;

using T_socket = plat::sock::SOCKET;

// Callback types. Results are ignored.
typedef int (*T_timer_cb)(void *argument);
typedef int (*T_sock_cb)(T_socket socket, void *argument);
typedef int (*T_object_cb)(void *argument);
typedef int (*T_file_cb)(plat::HANDLE file, void *argument, void *buffer, unsigned long bytes);
typedef void (*T_file_end_cb)(plat::HANDLE file, void *argument);

// Registration directions.
enum { T_EVENT_IN = 0, T_EVENT_OUT = 1, T_EVENT_EXP = 2 };

// The most sockets one direction watches, and the most waitable handles
// (the socket event and 63 clients).
constexpr int T_EVENT_MAX_SOCKETS = 1024;
constexpr int T_EVENT_MAX_HANDLES = 64;

// ---- Environment -------------------------------------------------------

// A new environment, or none ("yxd_env_init: calloc failed"). The uptime
// flag is accepted for compatibility; every environment runs on the
// monotonic clock.
T_env *yxd_env_init(int uptime);
T_env *yxd_env_new();  // yxd_env_init(0)
// Drops one reference; the last one closes and frees everything the
// environment holds (timers, registrations, clients, the loop's events and
// wake pair). A select thread left waiting by a loop thread that ended
// inside a callback is told to stop and drops the reference it holds.
void yxd_env_destroy(T_env *env);
// The default environment, made on first use; none when it cannot be made.
// Destroying it makes the next use create a new one.
T_env *T_env_default();

// The clock of the environment's timers (none: the monotonic clock). Set it
// before scheduling; due times already queued keep their values.
void T_env_set_clock(T_env *env, const T_clock *clock);
const T_clock *T_env_get_clock(T_env *env);
// A reading of the environment's clock, in milliseconds.
double T_env_now(T_env *env);

// Runs the loop on the calling thread until nothing is registered (no
// socket, no waitable handle besides the select thread, no timer) or the
// select thread ends: 0; -1 when it could not start or the wait failed.
int T_event_mainloop();
int T_event_env_mainloop(T_env *env);
// Stops the loop: the select thread ends, the loop sees it and returns 0.
// A call of the loop thread (or of the environment's owner while no loop
// runs).
void T_event_sw_abort(T_env *env);

// ---- Timers --------------------------------------------------------------
// A timer is identified by (callback, argument): scheduling one that is
// pending replaces it. Results: non-zero when scheduled.

int T_event_env_sched(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument);
int T_event_sched(std::int64_t ms, T_timer_cb callback, void *argument);
// First due after ms, then every ms counted from the start of the pass that
// ran it. A period of 0 or less is refused (it would run without end within
// one pass): 0.
int T_event_env_sched_periodic(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument);
int T_event_sched_periodic(std::int64_t ms, T_timer_cb callback, void *argument);
int T_event_env_resched(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument);
// 1 when a pending timer with that identity was removed, else 0.
int T_event_env_desched(T_env *env, T_timer_cb callback, void *argument);
int T_event_desched(T_timer_cb callback, void *argument);
// One timer pass: runs every due timer; returns the milliseconds until the
// next one plus 0.000001 (at least 0.000001), or 0 when none is pending.
// The loop runs it itself; tests with a fake clock call it directly.
double T_event_run_timers(T_env *env);

// ---- Sockets -------------------------------------------------------------
// A socket has at most one record per direction; registering again adds a
// handler (called newest first). Handlers get (socket, argument). A handler
// may delete its own registration; the record is freed by the loop later.
// Results: 0 done, -1 refused or failed.

int T_event_env_set_in(T_env *env, T_socket s, T_sock_cb callback, void *argument);
int T_event_env_set_out(T_env *env, T_socket s, T_sock_cb callback, void *argument);
int T_event_env_set_exp(T_env *env, T_socket s, T_sock_cb callback, void *argument);
int T_event_set_in(T_socket s, T_sock_cb callback, void *argument);
int T_event_set_exp(T_socket s, T_sock_cb callback, void *argument);

int T_event_env_suspend_in(T_env *env, T_socket s);
int T_event_env_suspend_out(T_env *env, T_socket s);
int T_event_env_suspend_exp(T_env *env, T_socket s);
int T_event_env_resume_in(T_env *env, T_socket s);
int T_event_env_resume_out(T_env *env, T_socket s);
int T_event_env_resume_exp(T_env *env, T_socket s);

int T_event_env_del_in(T_env *env, T_socket s);
int T_event_env_del_out(T_env *env, T_socket s);
int T_event_env_del_exp(T_env *env, T_socket s);
int T_event_del_in(T_socket s);
int T_event_del_exp(T_socket s);

// ---- Mux mode (WSAEventSelect) -------------------------------------------
// The socket is watched through an event object in the wait table instead
// of through select: FD_READ or FD_CLOSE calls the in-handler, FD_WRITE the
// out-handler, both with (socket, argument). Resuming a direction forces one
// handler call even when no new network event comes. When the in-handler
// deletes the registration, the out-handler of that round is not called.

int T_event_mux_set(T_env *env, T_socket s, T_sock_cb in_callback, T_sock_cb out_callback, void *argument);
int T_event_env_mux_set_in(T_env *env, T_socket s, T_sock_cb in_callback, T_sock_cb out_callback,
                           void *argument);
int T_event_WSA_suspend_in(T_env *env, T_socket s);
int T_event_WSA_suspend_out(T_env *env, T_socket s);
int T_event_WSA_resume_in(T_env *env, T_socket s);
int T_event_WSA_resume_out(T_env *env, T_socket s);
int T_event_env_del_mux(T_env *env, T_socket s);

// ---- Waitable objects ----------------------------------------------------
// The callback runs on the loop thread, with (argument), each time the handle
// is signalled; with remove_after_signal only the first time. 0, or -1 (no
// memory, or the wait table is full).
int T_event_NT_add_object(T_env *env, plat::HANDLE handle, T_object_cb callback, void *argument,
                          int remove_after_signal);
int T_event_add_object(plat::HANDLE handle, T_object_cb callback, void *argument, int remove_after_signal);
// Removes the first waitable object with these three values (a callback may
// remove its own): 0, or -1 when there is none.
int T_event_NT_del_object(T_env *env, plat::HANDLE handle, T_object_cb callback, void *argument);
int T_event_del_object(plat::HANDLE handle, T_object_cb callback, void *argument);

#if !defined(QUILLAN_BUILD_CONTROL)
// ---- File reader ---------------------------------------------------------
// Reads `file` (a handle of platform/file) on a thread of its own, one
// overlapped read of up to buffer_size bytes at a time, and hands each block
// whole to callback(file, argument, buffer, bytes) on the loop thread; the
// next read starts when the callback has returned. A read of 0 bytes is not
// delivered. The reader ends when a read fails: the peer closed, the handle
// was closed, or the environment was destroyed. 1 started, 0 failed.
int T_event_set_file_ex_e(T_env *env, plat::HANDLE file, T_file_cb callback, void *argument,
                          int buffer_size);
// The same with an end notice: when the reader ends because a read failed
// (the peer closed, the handle was closed), end_callback(file, argument)
// runs once on the loop thread and the reader leaves the wait table; the
// handle stays the caller's. A reader stopped with its environment gives no
// notice. end_callback null: as T_event_set_file_ex_e.
int T_event_set_file_ex_end_e(T_env *env, plat::HANDLE file, T_file_cb callback, T_file_end_cb end_callback,
                              void *argument, int buffer_size);
#endif
