// The records of the event loop, shared by its source files (and by tests
// that look inside). Not for other modules: use tevent.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/event/tevent.h"
#include "platform/file/file.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"

struct hash_table;
struct heap_queue;

// A pending timer; its identity is (callback, argument).
struct T_timer {
  std::int64_t period;  // 0: one-shot
  T_timer_cb callback;
  void *argument;
};

struct T_event_handler {
  T_event_handler *next;
  T_sock_cb callback;
  void *argument;
};

// Forced-readiness marks and WSA suspended bits of a mux record.
enum { T_WSA_IN = 1, T_WSA_OUT = 2 };

// One socket and direction.
struct T_event_rec {
  T_event_rec *next;  // the environment's list, newest first
  T_event_rec *prev;
  T_socket socket;
  int direction;
  bool mux;                   // watched through WSAEventSelect
  plat::HANDLE wsa_event;     // mux: the auto-reset event in the wait table
  long wsa_interest;          // mux: FD_ bits given to WSAEventSelect
  int wsa_suspended;          // mux: T_WSA_IN | T_WSA_OUT
  int forced;                 // mux: T_WSA_IN | T_WSA_OUT
  bool suspended;
  bool deleted;
  bool revived;
  // The snapshot that was current when the record was made or revived: a
  // snapshot of that number was taken before it and may show another
  // socket that had the same number.
  std::uint64_t armed_in;
  T_event_handler *handlers;  // newest first
  T_env *env;
  T_sock_cb wsa_in;
  T_sock_cb wsa_out;
  void *wsa_argument;
};

// Wait-table client types.
enum { NT_CLIENT_THREAD = 3, NT_CLIENT_FILE = 4, NT_CLIENT_OBJECT = 6 };

struct NT_client {
  plat::OVERLAPPED overlapped;  // file reader; first, so the completion finds its client
  int type;
  T_object_cb object_cb;        // waitable object, select thread
  T_file_cb file_cb;            // file reader
  void *argument;
  plat::HANDLE wait_handle;     // the handle in the wait table
  // File reader only.
  plat::HANDLE sync_event;
  plat::HANDLE file;
  plat::HANDLE stop_event;
  plat::HANDLE thread;
  unsigned char *buffer;
  unsigned long buffer_size;
  unsigned long bytes;
  bool read_pending;            // a read is started and its completion has not run
  bool reader_ended;            // the peer is gone: no further read
  unsigned long end_error;
  T_file_end_cb end_cb;         // optional end notice
  std::atomic<bool> end_notice; // the reader ended on a failed read: notice due
  bool in_table;                // wait_handle is in the wait table
  bool remove_after_signal;
  bool remove_now;
  bool removed_by_delete;
  NT_client *next;              // newest first
  T_env *env;
};

struct T_env {
  heap_queue *timers;
  hash_table *sockets;          // key (socket & 0x3FFFFFFF) | (direction << 30)
  T_event_rec *records;         // newest first

  plat::sock::fd_set sets[3];
  T_socket max_socket;
  int counts[3];
  int total;
  plat::sock::fd_set snapshots[3];
  // Counts the snapshots taken (under the sw mutex).
  std::uint64_t snapshot_number;
  // Bumped at every change of the live sets, so the select thread can tell
  // that its snapshot is stale.
  std::uint64_t sets_generation;

  plat::HANDLE wait[T_EVENT_MAX_HANDLES];
  int wait_count;
  NT_client *clients;
  NT_client *dead_clients;      // removed by T_event_NT_del_object, freed after the callback

  plat::HANDLE socket_event;    // manual reset; slot 0
  plat::HANDLE sync_event;      // manual reset
  plat::HANDLE loop_thread;     // a duplicate of the loop thread's handle
  plat::HANDLE sw_thread;       // the select thread
  T_socket wake_read;
  T_socket wake_write;
  plat::HANDLE sw_mutex;        // a kernel mutex: robust if the loop thread ends holding it

  std::atomic<bool> abort;      // stop the select thread
  std::atomic<bool> aborted;    // the select thread has ended
  bool in_callback;             // a wait-table client or completion routine is running
  bool wake_pending;            // under the sw mutex
  // When the select thread's current select ends at the latest (env clock,
  // ms; infinity for none), and whether a timer scheduled in the current
  // callback may be due before it. Both under the sw mutex.
  double sw_deadline;
  bool timer_wake;
  // The select thread is in (or about to enter) the select of its last
  // snapshot, and whether that select has a zero time-out (returns at once
  // by itself). Set with the snapshot; cleared when select returns.
  std::atomic<bool> sw_selecting;
  bool sw_polls;
  // 1 while the select thread waits for the sw mutex or holds it: the loop
  // thread then lets it have the mutex before its next turn
  // (T_event_sw_yield).
  std::atomic<int> sw_turn;
  std::atomic<double> next_delay;

  // Selects started by the select thread (for tests that must know it sits
  // in select).
  std::atomic<unsigned> select_rounds;
  // Bytes written to the wake pair (for tests of when the thread is woken).
  std::atomic<unsigned> wakes;

  std::atomic<int> refs;
  bool made_here;
  const T_clock *clock;
};

// Socket hash key.
inline void *T_event_key(T_socket s, int direction) {
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>(
      (static_cast<std::uint32_t>(s) & 0x3FFFFFFFu) | (static_cast<std::uint32_t>(direction) << 30)));
}

// The environment, or the default one for none.
T_env *T_env_get(T_env *env);

// The timer heap of a new environment (tevent_timer.cpp).
heap_queue *T_timer_heap_create();

// Record handling (tevent_socket.cpp).
T_event_rec *T_get_event(T_env *env, T_socket s, int direction, bool create);
// Unlinks the record from the hash and the list and frees it.
void T_event_free_rec(T_env *env, T_event_rec *rec);
void T_event_free_handlers(T_event_rec *rec);
// A record deleted in this pass and set again: its old handlers go, and it
// counts as new, so the current select snapshot's readiness is not its own.
void T_event_revive_rec(T_env *env, T_event_rec *rec);
void T_event_NT_socket_event(T_env *env);
// Frees every record marked deleted.
void T_event_reap(T_env *env);
void T_event_rec_destroy(void *rec);
int T_event_do_del(T_env *env, T_socket s, int direction, bool mux);

// Wakes the select thread when it may sit in select with an old snapshot or
// time-out (during a wait-table client's callback).
void T_event_wake_if_needed(T_env *env);
// A timer due at `due` was scheduled: during a wait-table client's callback
// the select thread is woken once the callback and its timer pass are over
// (T_event_wake_after_callback), and only when it sits in a select that
// waits and the earliest timer then pending is due before that select ends.
// A 0 ms timer that the callback's own timer pass runs costs the select
// thread no wake-up, nor does a timer scheduled while the select thread is
// between selects (it takes a new snapshot before the next one).
void T_event_wake_for_timer(T_env *env, double due);
void T_event_wake_after_callback(T_env *env);
// One zero byte on the wake pair (caller holds the sw mutex or no select
// thread runs).
void do_sw_signal(T_env *env);

// The loop's timer passes after a dispatch or a client's turn. A timer
// that a pass leaves due at once (a 0 ms timer scheduled by a callback of
// the pass: on the sub-millisecond clock it is due just after the pass's
// now, so it waits for the next pass) gets further passes here, up to
// T_EVENT_DUE_PASSES in all, rather than one round of the select thread
// per pass (its select with no time-out, the hand-over to the loop and
// back). A connection's read passes over bytes its transport already holds
// (a TLS record after another) are such timers. The bound keeps a timer
// that re-schedules itself at 0 ms from holding the loop: then the select
// thread's round gives the sockets their turn. The next delay.
constexpr int T_EVENT_DUE_PASSES = 32;
constexpr double T_EVENT_DUE_DELAY = 0.000001;  // what a pass returns for a timer already due
double T_event_run_due_timers(T_env *env);

// Called by the loop thread, holding no sw mutex, before it takes the mutex
// for a turn: while the select thread waits for the mutex, waits until it
// has had it. The loop takes the mutex for every turn and releases it
// between turns; without this a busy loop takes it back before the woken
// select thread runs, which is then woken at every release in vain.
void T_event_sw_yield(T_env *env);

// Select thread and clients (tevent_worker.cpp, tevent_clients.cpp).
int NT_add_socket_client(T_env *env);
void NT_remove_socket_client(T_env *env);
NT_client *NT_client_new(T_env *env, int type, plat::HANDLE handle);
int NT_wait_add(T_env *env, plat::HANDLE handle);
void NT_wait_remove(T_env *env, plat::HANDLE handle);
void NT_client_unlink(T_env *env, NT_client *c);
void NT_client_free(NT_client *c);
void NT_free_dead_clients(T_env *env);
void NT_run_client(T_env *env, NT_client *c);
// The select time-out for a next delay: false for none (wait without limit).
bool T_event_select_timeout(double next_delay, timeval *tv);

// Mux mode (tevent_mux.cpp): the waitable-object callback, and the removal
// of a record's WSA registration.
int T_event_WSA_object_cb(void *record);
int T_event_mux_remove(T_env *env, T_event_rec *rec);

// Environment references (tevent_env.cpp).
void T_env_release(T_env *env);

// The sw mutex: 0 when taken (also when abandoned by a thread that ended),
// -1 when the wait failed (then it is not held and must not be released).
[[nodiscard]] int T_event_sw_lock(T_env *env);
void T_event_sw_unlock(T_env *env);

// Holds the sw mutex for a scope: takes it at construction and, when that
// succeeded (held()), releases it at the end; a failed take releases nothing.
class T_sw_lock {
 public:
  explicit T_sw_lock(T_env *env) : env_(T_event_sw_lock(env) == 0 ? env : nullptr) {}
  ~T_sw_lock() {
    if (env_) T_event_sw_unlock(env_);
  }
  T_sw_lock(const T_sw_lock &) = delete;
  T_sw_lock &operator=(const T_sw_lock &) = delete;
  bool held() const { return env_ != nullptr; }

 private:
  T_env *env_;
};
