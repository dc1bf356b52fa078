#include "foundation/os/mt.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/os/os_internal.h"
#include "foundation/os/yxsec.h"
#include "platform/sync/sync.h"

// ---- locks -----------------------------------------------------------------

struct MtMutex {
  bool recursive = false;
  int depth = 0;                        // nested acquisitions by the owner
  std::atomic<plat::DWORD> owner{0};    // holder of a recursive lock, 0 when free
  plat::HANDLE named = nullptr;         // the kernel mutex of a named lock
  pthread_mutex_t cs;                   // the critical section of an unnamed one
};

namespace {

// The web control's and the utility's builds name their mutexes without
// "Global\".
#if defined(QUILLAN_BUILD_CONTROL) || defined(QUILLAN_BUILD_UTILITY)
constexpr const char* kMutexPrefix = "ZQK_mutex::";
#else
constexpr const char* kMutexPrefix = "Global\\ZQK_mutex::";
#endif
constexpr size_t kMaxKernelName = 259;

plat::DWORD self_id() { return plat::current_thread_id(); }

int acquire(MtMutex* m) {
  if (m->named) {
    plat::DWORD r = plat::wait_for_single(m->named, plat::INFINITE);
    // A holder that died leaves the mutex abandoned: it is ours now.
    return r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED_0 ? 0 : -1;
  }
  return pthread_mutex_lock(&m->cs) == 0 ? 0 : -1;
}

int release(MtMutex* m) {
  if (m->named) return plat::release_mutex(m->named) ? 0 : -1;
  return pthread_mutex_unlock(&m->cs) == 0 ? 0 : -1;
}

}  // namespace

MtMutex* MtMutexCreate(const char* name) { return MtMutexCreateEx(name, 0); }

MtMutex* MtRecursiveMutexCreate(const char* name) { return MtMutexCreateEx(name, 1); }

MtMutex* MtMutexCreateEx(const char* name, int recursive) {
  MtMutex* m = new (std::nothrow) MtMutex;
  if (!m) return nullptr;
  m->recursive = recursive != 0;
  if (name) {
    // A name that does not fit is refused rather than cut, which could make
    // two locks one.
    std::string kernel_name = std::string(kMutexPrefix) + name;
    plat::SECURITY_ATTRIBUTES sa;
    alignas(8) unsigned char descriptor[512];
    unsigned size = sizeof descriptor;
    if (kernel_name.size() > kMaxKernelName) {
      plat::set_last_error(plat::ERROR_FILENAME_EXCED_RANGE);
    } else if (YxDefaultSecurityAttributes(&sa, plat::MUTEX_ALL_ACCESS, descriptor, &size)) {
      m->named = plat::create_mutex(&sa, plat::FALSE, kernel_name.c_str());
    }
    if (!m->named) {
      delete m;
      return nullptr;
    }
    return m;
  }
  // A critical section may be entered again by its owner, as on Windows.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&m->cs, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

int MtMutexLock(MtMutex* m) {
  if (!m) return -1;
  if (!m->recursive) return acquire(m);
  unsigned long me = self_id();
  if (m->owner.load(std::memory_order_relaxed) != me) {
    if (acquire(m) != 0) return -1;
    m->owner.store(me, std::memory_order_relaxed);
  }
  m->depth++;
  return 0;
}

int MtMutexUnlock(MtMutex* m) {
  if (!m) return -1;
  if (!m->recursive) return release(m);
  if (m->owner.load(std::memory_order_relaxed) != self_id()) return -1;
  if (--m->depth > 0) return 0;
  m->owner.store(0, std::memory_order_relaxed);
  return release(m);
}

void MtMutexDestroy(MtMutex* m) {
  if (!m) return;
  if (m->named) plat::close_handle(m->named);
  else pthread_mutex_destroy(&m->cs);
  delete m;
}

// ---- process-wide locks and the thread-object key --------------------------

struct MtKey {
  MtDtor destructor = nullptr;
  pthread_key_t index;
};

namespace {

std::atomic<MtMutex*> g_global_lock{nullptr};
std::atomic<MtMutex*> g_threads_lock{nullptr};
std::atomic<MtKey*> g_thread_key{nullptr};
constinit std::mutex g_init_lock;

void thread_self_dtor(void* record);
void thread_ended(void* record);

MtKey* key_create(MtDtor destructor, void (*at_thread_end)(void*)) {
  MtKey* key = new (std::nothrow) MtKey;
  if (!key) return nullptr;
  key->destructor = destructor;
  if (pthread_key_create(&key->index, at_thread_end) != 0) {
    delete key;
    return nullptr;
  }
  return key;
}

MtKey* thread_key() {
  MtKey* key = g_thread_key.load(std::memory_order_acquire);
  if (!key && MtGlobalsInit() == 0) key = g_thread_key.load(std::memory_order_acquire);
  return key;
}

[[maybe_unused]] const int g_startup = MtGlobalsInit();

}  // namespace

int MtGlobalsInit() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (!g_global_lock.load()) {
    MtMutex* m = MtMutexCreateEx(nullptr, 1);
    if (!m) return -1;
    g_global_lock.store(m, std::memory_order_release);
  }
  if (!g_threads_lock.load()) {
    MtMutex* m = MtMutexCreateEx(nullptr, 0);
    if (!m) return -1;
    g_threads_lock.store(m, std::memory_order_release);
  }
  if (!g_thread_key.load()) {
    // The TLS destructor releases the data of threads that end without
    // MtThreadExit, so that their values are not lost either.
    MtKey* key = key_create(thread_self_dtor, thread_ended);
    if (!key) return -1;
    g_thread_key.store(key, std::memory_order_release);
  }
  return 0;
}

int MtGlobalLock() {
  MtMutex* m = g_global_lock.load(std::memory_order_acquire);
  if (!m) {
    if (MtGlobalsInit() != 0) return -1;
    m = g_global_lock.load(std::memory_order_acquire);
  }
  return MtMutexLock(m);
}

int MtGlobalUnlock() { return MtMutexUnlock(g_global_lock.load(std::memory_order_acquire)); }

int MtThreadsLock() { return MtMutexLock(g_threads_lock.load(std::memory_order_acquire)); }

int MtThreadsUnlock() { return MtMutexUnlock(g_threads_lock.load(std::memory_order_acquire)); }

// ---- keys ------------------------------------------------------------------

MtKey* MtKeyCreate(MtDtor destructor) { return key_create(destructor, nullptr); }

int MtKeyGet(MtKey* key, void** value) {
  if (!key || !value) return -1;
  *value = pthread_getspecific(key->index);
  return 0;
}

namespace {
int add_dtor(MtDtor destructor, void* value, MtKey* key);
}  // namespace

int MtKeySet(MtKey* key, void* value) {
  if (!key) return -1;
  void* old = pthread_getspecific(key->index);
  if (pthread_setspecific(key->index, value) != 0) return -1;
  if (!key->destructor) return 0;
  // The new pair first, so that a failure can put the old value back. The
  // same value set again still gets its pair (it is held once), in case it
  // was removed meanwhile.
  if (value && add_dtor(key->destructor, value, key) != 0) {
    pthread_setspecific(key->index, old);
    return -1;
  }
  if (old && old != value) MtThreadRemoveDtor(key->destructor, old);
  return 0;
}

void* MtThreadLocal(MtKey** slot, size_t size, const void* initial) {
  if (!slot) return nullptr;
  MtKey* key = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!key) {
    if (MtThreadsLock() != 0) return nullptr;
    key = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!key) {
      key = MtKeyCreate(std::free);
      __atomic_store_n(slot, key, __ATOMIC_RELEASE);
    }
    MtThreadsUnlock();
    if (!key) return nullptr;
  }
  void* block = nullptr;
  if (MtKeyGet(key, &block) != 0) return nullptr;
  if (block) return block;
  block = std::calloc(1, size ? size : 1);
  if (!block) return nullptr;
  if (initial) std::memcpy(block, initial, size);
  if (MtKeySet(key, block) != 0) {
    std::free(block);
    return nullptr;
  }
  return block;
}

// ---- threads ---------------------------------------------------------------

namespace {

constexpr int kDtorChunk = 100;

struct DtorEntry {
  MtDtor destructor;
  void* value;
  MtKey* key;  // the key holding the value when MtKeySet added it, else none
};

}  // namespace

struct MtThread {
  int exit_value = 0;
  int references = 1;
  DtorEntry* dtors = nullptr;
  int dtor_capacity = 0;
  int dtor_count = 0;
  plat::HANDLE handle = nullptr;  // threads started here; signalled when the thread ends
  plat::DWORD id = 0;
};

namespace {

struct StartBlock {
  MtThreadFunc function;
  void* argument;
  MtThread* record;
};

MtThread* current_record() {
  MtKey* key = thread_key();
  return key ? static_cast<MtThread*>(pthread_getspecific(key->index)) : nullptr;
}

void free_record(MtThread* t) {
  std::free(t->dtors);
  if (t->handle) plat::close_handle(t->handle);
  delete t;
}

void drop_reference(MtThread* t) {
  bool locked = MtThreadsLock() == 0;
  bool last = --t->references == 0;
  if (locked) MtThreadsUnlock();
  if (last) free_record(t);
}

// Runs the thread's destructors, last added first, then drops the thread's
// reference. The record stays the thread-object key's value while the
// destructors run, so that they may use keys themselves.
void release_thread_data(MtThread* t) {
  MtKey* key = thread_key();
  for (int i = t->dtor_count - 1; i >= 0; i--) {
    DtorEntry e = t->dtors[i];
    if (!e.destructor || (e.destructor == thread_self_dtor && e.value == t)) continue;
    t->dtors[i] = {nullptr, nullptr, nullptr};
    // A thread that goes on after the release (the utility's build) must
    // not get the destroyed value from its key again.
    if (e.key && pthread_getspecific(e.key->index) == e.value) pthread_setspecific(e.key->index, nullptr);
    e.destructor(e.value);
  }
  std::free(t->dtors);
  t->dtors = nullptr;
  t->dtor_capacity = t->dtor_count = 0;
  if (key) pthread_setspecific(key->index, nullptr);
  drop_reference(t);
}

// The thread-object key's own destructor: the record's release.
void thread_self_dtor(void* record) { release_thread_data(static_cast<MtThread*>(record)); }

// TLS destructor of the thread-object key: a thread that ends without
// MtThreadExit. The TLS slot is already cleared; the record is put back while
// its destructors run.
void thread_ended(void* record) {
  MtKey* key = g_thread_key.load(std::memory_order_acquire);
  if (key) pthread_setspecific(key->index, record);
  release_thread_data(static_cast<MtThread*>(record));
}

plat::DWORD thread_main(void* arg) {
  StartBlock* start = static_cast<StartBlock*>(arg);
  MtThread* t = start->record;
  MtKey* key = g_thread_key.load(std::memory_order_acquire);
  if (!key || MtKeySet(key, t) != 0) {
    // Without its record the thread can keep no destructors: it ends at
    // once.
    std::free(start);
    drop_reference(t);
    return 0;
  }
  MtThreadFunc function = start->function;
  void* argument = start->argument;
  std::free(start);
  MtThreadExit(function(argument));
#if defined(QUILLAN_BUILD_UTILITY)
  return 0;
#endif
}

}  // namespace

MtThread* MtThreadCreate(MtThreadFunc function, void* argument) {
  if (!function || MtGlobalsInit() != 0) return nullptr;
  plat::SECURITY_ATTRIBUTES sa;
  alignas(8) unsigned char descriptor[512];
  unsigned size = sizeof descriptor;
  if (!YxDefaultSecurityAttributes(&sa, plat::THREAD_ALL_ACCESS, descriptor, &size)) return nullptr;
  MtThread* t = new (std::nothrow) MtThread;
  StartBlock* start = static_cast<StartBlock*>(std::malloc(sizeof(StartBlock)));
  if (!t || !start) {
    delete t;
    std::free(start);
    return nullptr;
  }
  t->references = 2;  // the creator's and the thread's own
  *start = {function, argument, t};
  // The thread may end and drop its reference before CreateThread returns;
  // the creator's reference keeps the record for the handle and id.
  plat::DWORD id = 0;
  plat::HANDLE h = plat::create_thread(nullptr, 0, thread_main, start, 0, &id);
  if (!h) {
    std::free(start);
    delete t;
    return nullptr;
  }
  t->handle = h;
  t->id = id;
  return t;
}

int MtThreadJoin(MtThread* t, int* exit_value) {
  if (!t || !t->handle) return -1;
  if (plat::wait_for_single(t->handle, plat::INFINITE) != plat::WAIT_OBJECT_0) return -1;
  if (exit_value) *exit_value = t->exit_value;
  return 0;
}

void MtThreadRelease(MtThread* t) {
  if (t) drop_reference(t);
}

void MtThreadExit(int value) {
  if (MtThread* t = current_record()) {
    t->exit_value = value;
    release_thread_data(t);
  }
#if !defined(QUILLAN_BUILD_UTILITY)
  plat::exit_thread(0);
#endif
}

void MtThreadYield() { plat::sleep_ms(0); }
int MtThreadAddDtor(MtDtor destructor, void* value) { return add_dtor(destructor, value, nullptr); }

namespace {

int add_dtor(MtDtor destructor, void* value, MtKey* holder) {
  MtKey* key = thread_key();
  if (!key) return -1;
  MtThread* t = static_cast<MtThread*>(pthread_getspecific(key->index));
  if (!t) {
    t = new (std::nothrow) MtThread;
    if (!t) return -1;
    // Setting the record adds its own pair to its list.
    if (MtKeySet(key, t) != 0) {
      free_record(t);
      return -1;
    }
  }
  DtorEntry* free_slot = nullptr;
  for (int i = 0; i < t->dtor_count; i++) {
    DtorEntry& e = t->dtors[i];
    if (e.destructor == destructor && e.value == value) {
      if (holder) e.key = holder;
      return 0;
    }
    if (!e.destructor && !e.value && !free_slot) free_slot = &e;
  }
  // A cleared entry is used again, so that setting and clearing keys does not
  // grow the list without end.
  if (free_slot) {
    *free_slot = {destructor, value, holder};
    return 0;
  }
  if (t->dtor_count == t->dtor_capacity) {
    int capacity = t->dtor_capacity + kDtorChunk;
    void* grown = std::realloc(t->dtors, capacity * sizeof(DtorEntry));
    if (!grown) return -1;
    t->dtors = static_cast<DtorEntry*>(grown);
    t->dtor_capacity = capacity;
  }
  t->dtors[t->dtor_count++] = {destructor, value, holder};
  return 0;
}

}  // namespace

void MtThreadRemoveDtor(MtDtor destructor, void* value) {
  MtThread* t = current_record();
  if (!t) return;
  for (int i = 0; i < t->dtor_count; i++)
    if (t->dtors[i].destructor == destructor && t->dtors[i].value == value)
      t->dtors[i] = {nullptr, nullptr, nullptr};
}

int MtThreadDtorCapacity() {
  MtThread* t = current_record();
  return t ? t->dtor_capacity : 0;
}
