#include "webcontrol/trigger/event_trigger.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "foundation/data/lib_trace.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/yxsock.h"
#include "platform/error/error.h"
#include "webcontrol/trigger/event_trigger_internal.h"

namespace {

// The trigger state of each environment that used triggers. A state is
// freed only by T_event_trigger_env_destroy, so the pointer and its lock
// stay valid for every thread that found them.
std::mutex g_states_mutex;
std::unordered_map<T_env *, T_trigger_state *> g_states;

std::atomic<std::uint64_t> g_seq{0};
std::uint32_t g_trigger_id = 0;  // under MtGlobalLock

T_env *resolve(T_env *env) { return env ? env : T_env_default(); }

T_trigger_state *find_state(T_env *env, bool create) {
  std::lock_guard<std::mutex> guard(g_states_mutex);
  auto it = g_states.find(env);
  if (it != g_states.end()) return it->second;
  if (!create) return nullptr;
  auto *st = new (std::nothrow) T_trigger_state;
  if (st) g_states.emplace(env, st);
  return st;
}

void *key_ptr(std::uint32_t key) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(key)); }
std::uint32_t ptr_key(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

int key_hash(const void *key, void *) { return static_cast<int>(ptr_key(key)); }
int key_cmp(const void *stored, const void *key, void *) {
  return static_cast<int>(ptr_key(stored) - ptr_key(key));
}

void free_record(void *value) {
  auto *rec = static_cast<T_trigger_key *>(value);
  for (T_trigger_firing *f = rec->firings_head; f;) {
    T_trigger_firing *next = f->next;
    delete f;
    f = next;
  }
  for (T_trigger_listener *l = rec->listeners_head; l;) {
    T_trigger_listener *next = l->next;
    delete l;
    l = next;
  }
  delete rec;
}

// The state with its lock held and its table present, or none. Without
// create, an environment whose triggers are torn down gives none.
T_trigger_state *lock_existing(T_env *env) {
  T_trigger_state *st = find_state(env, false);
  if (!st || !st->lock) return nullptr;
  MtMutexLock(st->lock);
  if (!st->table) {
    MtMutexUnlock(st->lock);
    return nullptr;
  }
  return st;
}

// Creation on first use, under MtGlobalLock. The trigger lock is taken
// before the table is checked, so no thread sees a table whose socket
// pair is still being made, and a teardown that just ran is noticed.
T_trigger_state *lock_or_create(T_env *env) {
  MtGlobalLock();
  T_trigger_state *st = find_state(env, true);
  if (st && !st->lock) st->lock = MtMutexCreate(nullptr);
  if (!st || !st->lock) {
    MtGlobalUnlock();
    return nullptr;
  }
  MtMutexLock(st->lock);
  if (!st->table) {
    st->table = hash_create(1021, key_hash, key_cmp, free_record, nullptr, nullptr, "event_trigger", __LINE__);
    if (st->table) T_event_trigger_set_socket(env);
  }
  MtGlobalUnlock();
  if (!st->table) {
    MtMutexUnlock(st->lock);
    return nullptr;
  }
  return st;
}

T_trigger_key *lookup(T_trigger_state *st, std::uint32_t key) {
  return static_cast<T_trigger_key *>(hash_lookup(st->table, key_ptr(key)));
}

T_trigger_key *insert_record(T_trigger_state *st, std::uint32_t key) {
  auto *rec = new (std::nothrow) T_trigger_key{};
  if (!rec) return nullptr;
  if (hash_insert(st->table, key_ptr(key), rec) == 0) {
    delete rec;
    return nullptr;
  }
  return rec;
}

// Drops a record made by this call when its wake-up failed: no dispatch
// would ever come to drop it.
void drop_if_empty(T_trigger_state *st, std::uint32_t key, T_trigger_key *rec) {
  if (rec->firings_head || rec->listeners_head) return;
  hash_remove(st->table, key_ptr(key));
  delete rec;
}

// Writes all of buffer on the non-blocking socket. A key is 4 bytes and
// must reach the socket whole, or every later key would be read shifted:
// after a short write the rest is sent once the socket takes it.
int send_whole(T_socket s, const char *buffer, int length) {
  int sent = SkSend(s, buffer, length);
  if (sent <= 0 || sent == length) return sent;
  for (int tries = 0; sent < length && tries < 10; tries++) {
    plat::sock::fd_set writable;
    plat::sock::fd_set_zero(&writable);
    plat::sock::fd_set_add(s, &writable);
    timeval wait{1, 0};
    if (SkSelect(0, nullptr, &writable, nullptr, &wait) < 0) break;
    const int n = SkSend(s, buffer + sent, length - sent);
    if (n > 0) sent += n;
    else if (plat::sock::last_socket_error() != plat::WSAEWOULDBLOCK) break;
  }
  return sent;
}

int signal_mainloop(T_env *env, T_trigger_state *st, std::uint32_t key, int reopen) {
  if (st->write_end < 0) {
    lib_trace("T_event_trigger_signal_mainloop : socket is not ready");
    return -1;
  }
  char bytes[4];
  std::memcpy(bytes, &key, 4);
  if (send_whole(st->write_end, bytes, 4) == 4) return 0;
  const int error = plat::sock::last_socket_error();
  lib_trace("T_event_trigger_signal_mainloop : write failed: GetLastError = %u, nReopenSocket = %d",
            static_cast<unsigned>(error), reopen);
  if (error != plat::WSAECONNRESET || !reopen) return -1;
  T_event_trigger_del_socket(env);
  lib_trace("T_event_trigger_signal_mainloop : del_socket succeeded, trying to set_socket.");
  if (T_event_trigger_set_socket(env) != 0) return -1;
  lib_trace("T_event_trigger_signal_mainloop : set_socket succeeded, trying to write again.");
  // One retry only: the reopen switch is this call's argument, so threads
  // on other environments do not share it.
  return signal_mainloop(env, st, key, 0);
}

void close_pair(T_env *env, T_trigger_state *st) {
  if (st->read_end >= 0) {
    T_event_env_del_in(env, st->read_end);
    SkClose(st->read_end);
  }
  if (st->write_end >= 0) SkClose(st->write_end);
  st->read_end = -1;
  st->write_end = -1;
  st->partial_length = 0;
}

}  // namespace

T_trigger_state *T_event_trigger_state(T_env *env) { return find_state(resolve(env), false); }

std::uint32_t T_event_trigger_new_id() {
  MtGlobalLock();
  if (++g_trigger_id == 0) ++g_trigger_id;
  const std::uint32_t id = g_trigger_id;
  MtGlobalUnlock();
  return id;
}

std::uint64_t T_event_trigger_next_seq() { return g_seq.fetch_add(1) + 1; }

int T_event_trigger_set_socket(T_env *env) {
  env = resolve(env);
  T_trigger_state *st = find_state(env, true);
  if (!st) return -1;
  if (st->users == 0) {
    T_socket pair[2];
    if (yx::socketpair(AF_INET, SOCK_STREAM, 0, pair) != 0) {
      QxReportError(0, -1, "T_event_trigger_set_socket : Failed to create pipe");
      return -1;
    }
    SkSetNonBlocking(pair[0]);
    SkSetNonBlocking(pair[1]);
    st->read_end = pair[0];
    st->write_end = pair[1];
    st->partial_length = 0;
    if (T_event_env_set_in(env, st->read_end, T_event_trigger_socket_rcv_cb, env) != 0) {
      close_pair(env, st);
      QxReportError(0, -1, "T_event_trigger_set_socket : Failed to create pipe");
      return -1;
    }
  }
  st->users++;
  return 0;
}

void T_event_trigger_del_socket(T_env *env) {
  env = resolve(env);
  T_trigger_state *st = find_state(env, false);
  if (!st) return;
  if (--st->users > 0) return;
  st->users = 0;
  close_pair(env, st);
}

int T_event_trigger_signal_mainloop(T_env *env, std::uint32_t key) {
  env = resolve(env);
  T_trigger_state *st = find_state(env, false);
  if (!st) {
    lib_trace("T_event_trigger_signal_mainloop : socket is not ready");
    return -1;
  }
  return signal_mainloop(env, st, key, 1);
}

int T_event_trigger_add_listener(T_env *env, std::uint32_t key, T_event_trigger_cb callback, void *argument) {
  env = resolve(env);
  if (!env) return -1;
  T_trigger_state *st = lock_or_create(env);
  if (!st) return -1;
  T_trigger_key *rec = lookup(st, key);
  const bool made = rec == nullptr;
  if (made && (rec = insert_record(st, key)) == nullptr) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  if (signal_mainloop(env, st, key, 1) != 0) {
    if (made) drop_if_empty(st, key, rec);
    MtMutexUnlock(st->lock);
    return -2;
  }
  bool refreshed = false;
  for (T_trigger_listener *l = rec->listeners_head; l; l = l->next) {
    if (l->callback == callback && l->argument == argument) {
      l->delivered = 0;
      l->seq = T_event_trigger_next_seq();
      refreshed = true;
    }
  }
  if (refreshed) {
    MtMutexUnlock(st->lock);
    return 0;
  }
  auto *l = new (std::nothrow) T_trigger_listener{callback, argument, T_event_trigger_next_seq(), 0, nullptr};
  if (!l) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  if (rec->listeners_tail)
    rec->listeners_tail->next = l;
  else
    rec->listeners_head = l;
  rec->listeners_tail = l;
  MtMutexUnlock(st->lock);
  return 0;
}

int T_event_trigger_add_listener_global(std::uint32_t key, T_event_trigger_cb callback, void *argument) {
  T_env *env = T_env_default();
  if (!env) return -1;
  return T_event_trigger_add_listener(env, key, callback, argument);
}

int T_event_trigger_remove_listener(T_env *env, std::uint32_t key, T_event_trigger_cb callback,
                                    void *argument) {
  env = resolve(env);
  if (!env) return -1;
  T_trigger_state *st = lock_existing(env);
  if (!st) return -1;
  T_trigger_key *rec = lookup(st, key);
  if (!rec) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  T_trigger_listener *prev = nullptr, *l = rec->listeners_head;
  while (l && !(l->callback == callback && l->argument == argument)) {
    prev = l;
    l = l->next;
  }
  if (!l) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  (prev ? prev->next : rec->listeners_head) = l->next;
  if (rec->listeners_tail == l) rec->listeners_tail = prev;
  delete l;
  // The wake-up lets the loop drop a key record that is now empty.
  const int r = signal_mainloop(env, st, key, 1) == 0 ? 0 : -2;
  MtMutexUnlock(st->lock);
  return r;
}

int T_event_trigger_fire_ex(T_env *env, std::uint8_t flags, std::uint32_t key, std::uint32_t value) {
  env = resolve(env);
  if (!env) return -1;
  const std::uint8_t sticky = flags & T_EVENT_TRIGGER_STICKY;
  T_trigger_state *st = sticky ? lock_or_create(env) : lock_existing(env);
  if (!st) return -1;
  T_trigger_key *rec = lookup(st, key);
  bool made = false;
  if (!sticky && (!rec || !rec->listeners_head)) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  if (!rec) {
    if ((rec = insert_record(st, key)) == nullptr) {
      MtMutexUnlock(st->lock);
      return -1;
    }
    made = true;
  }
  if (signal_mainloop(env, st, key, 1) != 0) {
    if (made) drop_if_empty(st, key, rec);
    MtMutexUnlock(st->lock);
    return -2;
  }
  T_trigger_firing *prev = nullptr, *f = rec->firings_head;
  while (f && f->value != value) {
    prev = f;
    f = f->next;
  }
  if (f && (f->flags & T_EVENT_TRIGGER_STICKY)) {
    MtMutexUnlock(st->lock);
    return 0;
  }
  if (f) {
    // An equal firing still pending: it moves to the tail with this call's
    // sequence, so the two collapse into one delivery.
    (prev ? prev->next : rec->firings_head) = f->next;
    if (rec->firings_tail == f) rec->firings_tail = prev;
  } else if ((f = new (std::nothrow) T_trigger_firing{}) == nullptr) {
    MtMutexUnlock(st->lock);
    return -1;
  }
  f->value = value;
  f->seq = T_event_trigger_next_seq();
  f->flags = sticky;
  f->next = nullptr;
  if (rec->firings_tail)
    rec->firings_tail->next = f;
  else
    rec->firings_head = f;
  rec->firings_tail = f;
  MtMutexUnlock(st->lock);
  return 0;
}

int T_event_trigger_fire(T_env *env, std::uint32_t key, std::uint32_t value) {
  return T_event_trigger_fire_ex(env, 0, key, value);
}

int T_event_trigger_fire_global(std::uint32_t key, std::uint32_t value) {
  T_env *env = T_env_default();
  if (!env) return -1;
  return T_event_trigger_fire(env, key, value);
}

int T_event_trigger_socket_rcv_cb(T_socket s, void *arg) {
  auto *env = static_cast<T_env *>(arg);
  T_trigger_state *st = lock_existing(env);
  if (!st) return 0;
  bool whole = false;
  std::uint32_t key = 0;
  const int n = SkRecv(s, reinterpret_cast<char *>(st->partial) + st->partial_length, 4 - st->partial_length);
  if (n > 0) {
    // A key may arrive in pieces: keep them until all 4 bytes are in.
    st->partial_length += n;
    if (st->partial_length == 4) {
      std::memcpy(&key, st->partial, 4);
      st->partial_length = 0;
      whole = true;
    }
  } else if (n == 0) {
    // The write end is gone: stop watching, or the loop would spin on the
    // end of stream. The next wake-up finds the pair reset and makes it anew.
    T_event_env_del_in(env, s);
  }
  MtMutexUnlock(st->lock);
  if (whole) T_event_trigger_dispatch(env, key);
  return 0;
}

void T_event_trigger_dispatch(T_env *env, std::uint32_t key) {
  env = resolve(env);
  if (!env) return;
  const std::uint64_t now = T_event_trigger_next_seq();
  for (;;) {
    T_trigger_state *st = lock_existing(env);
    if (!st) return;
    T_trigger_key *rec = lookup(st, key);
    if (!rec) {
      MtMutexUnlock(st->lock);
      return;
    }
    T_event_trigger_cb callback = nullptr;
    void *argument = nullptr;
    std::uint32_t value = 0;
    T_trigger_firing *prev = nullptr, *f = rec->firings_head;
    while (f) {
      if (f->seq > now) {  // left for the wake-up its own call wrote
        prev = f;
        f = f->next;
        continue;
      }
      const bool sticky = f->flags & T_EVENT_TRIGGER_STICKY;
      for (T_trigger_listener *l = rec->listeners_head; l; l = l->next) {
        if (l->seq > now) continue;
        if ((f->seq > l->seq || sticky) && f->seq > l->delivered) {
          l->delivered = f->seq;
          callback = l->callback;
          argument = l->argument;
          value = f->value;
          break;
        }
      }
      if (callback) break;
      T_trigger_firing *next = f->next;
      if (!sticky) {
        // Delivered to everyone it reaches.
        (prev ? prev->next : rec->firings_head) = next;
        if (rec->firings_tail == f) rec->firings_tail = prev;
        delete f;
      } else {
        prev = f;
      }
      f = next;
    }
    if (callback) {
      MtMutexUnlock(st->lock);
      callback(env, key, value, argument);
      continue;
    }
    if (!rec->firings_head && !rec->listeners_head) {
      hash_remove(st->table, key_ptr(key));
      delete rec;
      if (T_event_trigger_release(env) == 0) return;  // it released the lock
    }
    MtMutexUnlock(st->lock);
    return;
  }
}

int T_event_trigger_release(T_env *env) {
  env = resolve(env);
  T_trigger_state *st = find_state(env, false);
  if (!st || !st->table || hash_count(st->table) > 0) return -1;
  hash_destroy(st->table);
  st->table = nullptr;
  T_event_trigger_del_socket(env);
  // The lock stays with the state (until the environment goes): a thread
  // that found the state may be about to take it, and finds no table.
  MtMutexUnlock(st->lock);
  return 0;
}

void T_event_trigger_env_destroy(T_env *env) {
  env = resolve(env);
  T_trigger_state *st = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_states_mutex);
    auto it = g_states.find(env);
    if (it == g_states.end()) return;
    st = it->second;
    g_states.erase(it);
  }
  if (st->table) hash_destroy(st->table);
  close_pair(env, st);
  if (st->lock) MtMutexDestroy(st->lock);
  delete st;
}
