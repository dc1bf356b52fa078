// Event triggers: any thread wakes the thread that runs a T_env loop and has
// a callback run there.
//
// A trigger is a 32-bit key. Listeners register (callback, argument) for a
// key; T_event_trigger_fire queues a value for the key and writes the 4-byte
// key into a loopback socket pair whose read end the environment's loop
// watches; the loop thread then delivers each pending value to the key's
// listeners. Repeated firings of one key with one value before the loop
// runs collapse into one delivery. A sticky firing (flags 2) stays pending
// and also reaches listeners added later, once per registration.
//
// Results: 0 success, negative on failure (-1 no state, no such key or
// listener, or no memory; -2 the wake-up write failed). An environment of
// none means the default environment (T_env_default).
//
// Threads: any thread may add, remove or fire; dispatch and the callbacks
// run on the loop thread, with no trigger lock held, so a callback may add,
// remove or fire, also for its own key. The trigger state of an environment
// is made on first use and its socket pair closed when the last key record
// goes; its lock lives until T_event_trigger_env_destroy, so a teardown
// never races a concurrent add, remove or fire.
//
// Sequence numbers are 64-bit, so they never wrap in the life of a process.
#pragma once

#include <cstdint>

#include "foundation/event/tevent.h"

typedef int (*T_event_trigger_cb)(T_env *env, std::uint32_t key, std::uint32_t value, void *argument);

// Flags of a firing: only the sticky bit is used.
constexpr std::uint8_t T_EVENT_TRIGGER_STICKY = 2;

// The next trigger id (1, 2, ...; 0 is never handed out).
std::uint32_t T_event_trigger_new_id();
// The next sequence number (1, 2, ...): orders every trigger event.
std::uint64_t T_event_trigger_next_seq();

// Adds a listener, or refreshes one with the same callback and argument (it
// then sees pending sticky firings again).
int T_event_trigger_add_listener(T_env *env, std::uint32_t key, T_event_trigger_cb callback, void *argument);
int T_event_trigger_add_listener_global(std::uint32_t key, T_event_trigger_cb callback, void *argument);
// Removes the listener with that callback and argument (-2: removed, but the
// wake-up that lets the loop drop an empty key failed).
int T_event_trigger_remove_listener(T_env *env, std::uint32_t key, T_event_trigger_cb callback, void *argument);

// Queues value for key. A non-sticky firing of a key without listeners
// returns -1 and queues nothing.
int T_event_trigger_fire_ex(T_env *env, std::uint8_t flags, std::uint32_t key, std::uint32_t value);
int T_event_trigger_fire(T_env *env, std::uint32_t key, std::uint32_t value);
int T_event_trigger_fire_global(std::uint32_t key, std::uint32_t value);

// The socket pair, counted by users: made (and its read end registered in
// the loop) by the first user, closed by the last.
int T_event_trigger_set_socket(T_env *env);
void T_event_trigger_del_socket(T_env *env);
// Writes the 4-byte key (host byte order); a reset pair is made anew once.
int T_event_trigger_signal_mainloop(T_env *env, std::uint32_t key);
// The read handler of the read end (loop thread): takes one key from the
// socket (reassembling a key that arrives in pieces) and dispatches it.
int T_event_trigger_socket_rcv_cb(T_socket s, void *env);
// Delivers the pending firings of key (loop thread).
void T_event_trigger_dispatch(T_env *env, std::uint32_t key);
// With the trigger lock held: 0 and the table and socket pair torn down
// when the table holds no key, else -1.
int T_event_trigger_release(T_env *env);

// What destroying the environment does to its trigger state: closes a
// socket pair that is still open (removing its registration), frees the
// key records, listeners and firings and the lock. Call it before
// yxd_env_destroy, when no other thread uses the environment's triggers.
void T_event_trigger_env_destroy(T_env *env);
