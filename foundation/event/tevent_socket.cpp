// Socket registrations: one record per socket and direction, found by hash,
// and the dispatch of the snapshots that the select thread hands over.

#include <new>

#include "foundation/data/hash.h"
#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"
#include "foundation/log/qxerror.h"

namespace ws = plat::sock;

namespace {

// Keeps the select-mode registrations and runs their handlers when a snapshot shows a socket
// ready. A record is found by a hash of socket and direction, and setting, suspending, resuming or
// deleting it also updates the live sets from which snapshots come. T_event_NT_socket_event walks
// the snapshots, checks each record again since it may have changed meanwhile, calls the handlers,
// frees deleted records, runs due timers and signals that the turn is over. Deletion only marks a
// select-mode record, so a handler can delete its own registration while the walk still uses it.
const char *direction_name(int direction) {
  switch (direction) {
    case T_EVENT_IN: return "in";
    case T_EVENT_OUT: return "out";
    default: return "exp";
  }
}

// Does nothing when the socket is in the set already, as when a second handler is added. The
// counts thus stay equal to the set's contents, and the select thread is disturbed only by a real
// change.
void sets_add(T_env *env, T_socket s, int direction) {
  ws::fd_set *set = &env->sets[direction];
  if (ws::fd_set_contains(s, set) || set->fd_count >= ws::WINSOCK_FD_SETSIZE) return;
  ws::fd_set_add(s, set);
  if (s > env->max_socket) env->max_socket = s;
  env->counts[direction]++;
  env->total++;
  env->sets_generation++;
  T_event_wake_if_needed(env);
}

// A socket that is not in the set is ignored, so deleting a suspended record does not count it
// down twice. max_socket is not lowered and is therefore an upper bound, not the exact highest
// socket.
void sets_remove(T_env *env, T_socket s, int direction) {
  ws::fd_set *set = &env->sets[direction];
  if (!ws::fd_set_contains(s, set)) return;
  ws::fd_set_remove(s, set);
  env->counts[direction]--;
  env->total--;
  env->sets_generation++;
  T_event_wake_if_needed(env);
}

// Puts one more handler in front of those the record has, so the newest runs first. Duplicates are
// not looked for: the same callback set twice is called twice. Setting a handler also ends a
// suspension.
int T_event_do_set(T_env *env, T_socket s, T_sock_cb callback, void *argument, int direction) {
  env = T_env_get(env);
  if (!env || !env->sockets) return -1;
  T_event_rec *rec = T_get_event(env, s, direction, true);
  if (!rec) return -1;
  // Must come before the new handler is linked, because reviving frees the whole handler list.
  if (rec->deleted) T_event_revive_rec(env, rec);
  rec->suspended = false;
  T_event_handler *h = new (std::nothrow) T_event_handler{rec->handlers, callback, argument};
  if (!h) {
    lib_trace("T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_handler)));
    return -1;
  }
  rec->handlers = h;
  sets_add(env, s, direction);
  return 0;
}

int T_event_do_suspend(T_env *env, T_socket s, int direction) {
  env = T_env_get(env);
  if (!env) return -1;
  T_event_rec *rec = T_get_event(env, s, direction, false);
  if (!rec) {
    lib_trace("T_event_do_suspend: no event for socket/type: %d/%d ", s, direction);
    return -1;
  }
  rec->suspended = true;
  sets_remove(env, s, direction);
  return 0;
}

// An unknown, active or deleted record is no error here, unlike an unknown one in
// T_event_do_suspend. A deleted record must not return to the live set, since it is about to be
// freed.
int T_event_do_resume(T_env *env, T_socket s, int direction) {
  env = T_env_get(env);
  if (!env) return -1;
  T_event_rec *rec = T_get_event(env, s, direction, false);
  if (!rec || !rec->suspended || rec->deleted) return 0;
  rec->suspended = false;
  sets_add(env, s, direction);
  return 0;
}

}  // namespace

// The record returned may be marked deleted; callers that care must test for it.
T_event_rec *T_get_event(T_env *env, T_socket s, int direction, bool create) {
  if (s < 0 || direction < 0 || direction > 2) {
    lib_trace("T_get_event: bad socket/type: %d/%d", s, direction);
    return nullptr;
  }
  T_event_rec *rec = static_cast<T_event_rec *>(hash_lookup(env->sockets, T_event_key(s, direction)));
  if (rec || !create) return rec;
  // counts follows the live sets, so suspended records and mux records do not use up this limit.
  if (env->counts[direction] >= T_EVENT_MAX_SOCKETS) {
    lib_trace("T_get_event: cannot register socket %d (%d sockets already registered for %s)", s,
              T_EVENT_MAX_SOCKETS, direction_name(direction));
    return nullptr;
  }
  rec = new (std::nothrow) T_event_rec{};
  if (!rec) {
    lib_trace("T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_rec)));
    return nullptr;
  }
  rec->socket = s;
  rec->direction = direction;
  rec->env = env;
  // If snapshot 7 is current, the record gets 7 and the dispatch of snapshot 7 skips it; from
  // snapshot 8 on it is served.
  rec->armed_in = env->snapshot_number;
  if (hash_insert(env->sockets, T_event_key(s, direction), rec) == 0) {
    lib_trace("T_event_do_set: hash_insert()");
    delete rec;
    return nullptr;
  }
  rec->next = env->records;
  if (env->records) env->records->prev = rec;
  env->records = rec;
  QX_LOG("tevent", 5, 0, "T_event_do_set:  setting brand new socket/type: %d/%d ", s, direction);
  return rec;
}

void T_event_free_handlers(T_event_rec *rec) {
  for (T_event_handler *h = rec->handlers; h;) {
    T_event_handler *next = h->next;
    delete h;
    h = next;
  }
  rec->handlers = nullptr;
}

void T_event_revive_rec(T_env *env, T_event_rec *rec) {
  T_event_free_handlers(rec);
  rec->deleted = false;
  // Since deleted is false again, this flag is what tells a dispatch in progress that the handlers
  // it was walking have been freed.
  rec->revived = true;
  rec->armed_in = env->snapshot_number;
}

// Frees the record and what it owns but unlinks nothing; T_event_free_rec takes it out of the hash
// and the list first.
void T_event_rec_destroy(void *p) {
  T_event_rec *rec = static_cast<T_event_rec *>(p);
  T_event_free_handlers(rec);
  if (rec->wsa_event) plat::close_handle(rec->wsa_event);
  delete rec;
}

void T_event_free_rec(T_env *env, T_event_rec *rec) {
  hash_remove(env->sockets, T_event_key(rec->socket, rec->direction));
  if (rec->prev)
    rec->prev->next = rec->next;
  else
    env->records = rec->next;
  if (rec->next) rec->next->prev = rec->prev;
  T_event_rec_destroy(rec);
}

int T_event_do_del(T_env *env, T_socket s, int direction, bool mux) {
  env = T_env_get(env);
  if (!env) return -1;
  T_event_rec *rec = T_get_event(env, s, direction, false);
  if (!rec) {
    lib_trace("T_event_do_del: no event for socket/type: %d/%d ", s, direction);
    return -1;
  }
  // A mux record's event object must leave the wait table with it, whatever
  // call deletes it: the object's callback holds the record.
  if (rec->mux) return T_event_mux_remove(env, rec);
  if (mux) lib_trace("T_event_do_del: failed to remove WSAsocket event");
  QX_LOG("tevent", 5, 0, "T_event_do_del: marking for deletion socket/type: %d/%d ", s, direction);
  // The handlers stay allocated until the record is reaped or revived, because the caller may be
  // one of them.
  rec->deleted = true;
  sets_remove(env, s, direction);
  return 0;
}

void T_event_reap(T_env *env) {
  for (T_event_rec *rec = env->records; rec;) {
    T_event_rec *next = rec->next;
    if (rec->deleted) T_event_free_rec(env, rec);
    rec = next;
  }
}

void T_event_NT_socket_event(T_env *env) {
  for (int direction = 0; direction < 3; ++direction) {
    const ws::fd_set &snapshot = env->snapshots[direction];
    for (unsigned i = 0; i < snapshot.fd_count; ++i) {
      T_socket s = snapshot.fd_array[i];
      // Looked up afresh for each socket, because handlers called earlier in this walk may have
      // deleted or suspended it.
      T_event_rec *rec = static_cast<T_event_rec *>(hash_lookup(env->sockets, T_event_key(s, direction)));
      if (!rec) continue;
      if (rec->deleted) {
        T_event_free_rec(env, rec);
        continue;
      }
      if (rec->suspended) continue;
      // Registered after the snapshot was taken: the readiness may be that
      // of a closed socket whose number the new one got. Select reports
      // the new socket's own readiness next time.
      if (rec->armed_in == env->snapshot_number) continue;
      // A handler may delete, suspend or re-register its record; the walk
      // stops there, before it reads a handler that may be gone.
      rec->revived = false;
      // A handler added during the walk goes to the head of the list, behind the walk, and first
      // runs in a later dispatch.
      for (T_event_handler *h = rec->handlers; h;) {
        h->callback(s, h->argument);
        if (rec->deleted || rec->suspended || rec->revived) break;
        h = h->next;
      }
    }
  }
  T_event_reap(env);
  // A record that a timer callback deletes stays marked until a later reap.
  env->next_delay = T_event_run_due_timers(env);
  // Reset before sync_event is set: in the other order, this reset could wipe out a new signal
  // from a thread that sync_event had just released.
  plat::reset_event(env->socket_event);
  plat::set_event(env->sync_event);
}

int T_event_env_set_in(T_env *env, T_socket s, T_sock_cb cb, void *arg) { return T_event_do_set(env, s, cb, arg, T_EVENT_IN); }
int T_event_env_set_out(T_env *env, T_socket s, T_sock_cb cb, void *arg) { return T_event_do_set(env, s, cb, arg, T_EVENT_OUT); }
int T_event_env_set_exp(T_env *env, T_socket s, T_sock_cb cb, void *arg) { return T_event_do_set(env, s, cb, arg, T_EVENT_EXP); }
int T_event_set_in(T_socket s, T_sock_cb cb, void *arg) { return T_event_do_set(nullptr, s, cb, arg, T_EVENT_IN); }
int T_event_set_exp(T_socket s, T_sock_cb cb, void *arg) { return T_event_do_set(nullptr, s, cb, arg, T_EVENT_EXP); }

int T_event_env_suspend_in(T_env *env, T_socket s) { return T_event_do_suspend(env, s, T_EVENT_IN); }
int T_event_env_suspend_out(T_env *env, T_socket s) { return T_event_do_suspend(env, s, T_EVENT_OUT); }
int T_event_env_suspend_exp(T_env *env, T_socket s) { return T_event_do_suspend(env, s, T_EVENT_EXP); }
int T_event_env_resume_in(T_env *env, T_socket s) { return T_event_do_resume(env, s, T_EVENT_IN); }
int T_event_env_resume_out(T_env *env, T_socket s) { return T_event_do_resume(env, s, T_EVENT_OUT); }
int T_event_env_resume_exp(T_env *env, T_socket s) { return T_event_do_resume(env, s, T_EVENT_EXP); }

// The final argument of T_event_do_del affects only a trace line. The record's own mux flag
// decides the path, so T_event_env_del_in also ends a mux registration.
int T_event_env_del_in(T_env *env, T_socket s) { return T_event_do_del(env, s, T_EVENT_IN, false); }
int T_event_env_del_out(T_env *env, T_socket s) { return T_event_do_del(env, s, T_EVENT_OUT, false); }
int T_event_env_del_exp(T_env *env, T_socket s) { return T_event_do_del(env, s, T_EVENT_EXP, false); }
int T_event_del_in(T_socket s) { return T_event_do_del(nullptr, s, T_EVENT_IN, false); }
int T_event_del_exp(T_socket s) { return T_event_do_del(nullptr, s, T_EVENT_EXP, false); }
