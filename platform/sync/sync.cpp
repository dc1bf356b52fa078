#include "platform/sync/sync.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/internal.h"
#include "platform/sync/object.h"

namespace plat {

// ---------------------------------------------------------------------------
// Futexes and clocks

namespace {

static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "robust mutex lock word at offset 0");

constexpr std::uint32_t kTidMask = FUTEX_TID_MASK;

std::uint32_t* lock_word(MutexState* m) { return reinterpret_cast<std::uint32_t*>(&m->m.__data.__lock); }

std::uint32_t this_tid() { return static_cast<std::uint32_t>(::gettid()); }

timespec deadline_after(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps until one of the words is woken or differs from its value, or the
// deadline (null: none). Returns 0, or the errno when it is neither a wake,
// a changed value, an interruption nor the deadline.
int futex_sleep(std::vector<futex_waitv>& words, const timespec* deadline) {
  long r = syscall(SYS_futex_waitv, words.data(), static_cast<unsigned>(words.size()), 0, deadline, CLOCK_MONOTONIC);
  if (r >= 0) return 0;
  int e = errno;
  if (e == EAGAIN || e == ETIMEDOUT || e == EINTR) return 0;
  return e;
}

// The calling thread's wake descriptor for waits that poll (an eventfd,
// made on first use; -1 when none could be made, or after the thread's
// exit closed it), and whether the thread is in such a wait now (its own
// sets need not wake it). Plain thread-locals, closed by a thread-specific
// value's destructor (no thread-exit registration of the C++ runtime).
struct PollWaker {
  int fd = -1;
  bool made = false;
  bool waiting = false;
};
thread_local PollWaker t_waker;

pthread_key_t waker_key() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) {
      ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(p)) - 1);
      t_waker.fd = -1;
    });
    return k;
  }();
  return key;
}

int this_thread_waker() {
  if (!t_waker.made) {
    t_waker.made = true;
    t_waker.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t_waker.fd >= 0 &&
        pthread_setspecific(waker_key(), reinterpret_cast<void*>(static_cast<std::intptr_t>(t_waker.fd) + 1)) != 0) {
      ::close(t_waker.fd);
      t_waker.fd = -1;
    }
  }
  return t_waker.fd;
}

void write_waker(int fd) {
  std::uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

futex_waitv word_of(void* addr, std::uint32_t value) {
  futex_waitv w{};
  w.val = value;
  w.uaddr = reinterpret_cast<std::uintptr_t>(addr);
  w.flags = FUTEX_32;
  return w;
}

void lock_state(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

void init_state_lock(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

}  // namespace

bool mutex_owned_here(MutexState* m) {
  std::uint32_t owner = __atomic_load_n(lock_word(m), __ATOMIC_ACQUIRE) & kTidMask;
  if (owner == 0) return false;
  std::string task = "/proc/self/task/" + std::to_string(owner);
  return ::access(task.c_str(), F_OK) == 0;
}

void futex_wake_all(void* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// ---------------------------------------------------------------------------
// Event and mutex states

void event_state_init(EventState* e, bool manual, bool signalled) {
  init_state_lock(&e->lock, false);
  e->manual = manual ? 1 : 0;
  e->signalled = signalled ? 1 : 0;
  e->waiters = 0;
  e->epoch = 0;
  e->pulse_left = 0;
  new (&e->seq) std::atomic<std::uint32_t>(0);
}

void mutex_state_init(MutexState* m) {
  init_state_lock(&m->m, true);
  m->depth = 0;
  new (&m->abandoned) std::atomic<std::uint32_t>(0);
}

WaitCore::~WaitCore() {
  if (!owns_memory) return;
  if (ev) {
    pthread_mutex_destroy(&ev->lock);
    delete ev;
  }
  // A mutex still owned by a thread here stays on that thread's robust
  // list, which the kernel and the C library walk: its memory must outlive
  // it, so it is kept.
  if (mx) {
    if (!mutex_owned_here(mx)) {
      // One whose owner died is left as the kernel marked it.
      if (__atomic_load_n(lock_word(mx), __ATOMIC_ACQUIRE) == 0) pthread_mutex_destroy(&mx->m);
      delete mx;
      return;
    }
    static std::mutex kept_mu;
    static auto* kept = new std::vector<MutexState*>;
    std::lock_guard<std::mutex> g(kept_mu);
    kept->push_back(mx);
  }
}

std::unique_ptr<WaitCore> WaitCore::local_event(bool manual, bool signalled) {
  auto c = std::make_unique<WaitCore>();
  c->kind = Kind::kEvent;
  c->ev = new EventState();
  event_state_init(c->ev, manual, signalled);
  c->owns_memory = true;
  c->order_hi = UINT64_MAX;
  c->order_lo = reinterpret_cast<std::uintptr_t>(c->ev);
  return c;
}

std::unique_ptr<WaitCore> WaitCore::local_mutex() {
  auto c = std::make_unique<WaitCore>();
  c->kind = Kind::kMutex;
  c->mx = new MutexState();
  mutex_state_init(c->mx);
  c->owns_memory = true;
  c->order_hi = UINT64_MAX;
  c->order_lo = reinterpret_cast<std::uintptr_t>(c->mx);
  return c;
}

void event_set(EventState* e) {
  lock_state(&e->lock);
  e->signalled = 1;
  e->seq.fetch_add(1, std::memory_order_release);
  bool wake = e->waiters != 0;
  pthread_mutex_unlock(&e->lock);
  if (wake) futex_wake_all(&e->seq);
}

void event_reset(EventState* e) {
  lock_state(&e->lock);
  e->signalled = 0;
  pthread_mutex_unlock(&e->lock);
}

void event_pulse(EventState* e) {
  lock_state(&e->lock);
  bool wake = e->waiters != 0;
  if (wake) {
    e->epoch++;
    if (!e->manual) e->pulse_left = std::min(e->pulse_left + 1, e->waiters);
    e->seq.fetch_add(1, std::memory_order_release);
  }
  e->signalled = 0;
  pthread_mutex_unlock(&e->lock);
  if (wake) futex_wake_all(&e->seq);
}

bool event_is_set(EventState* e) {
  lock_state(&e->lock);
  bool s = e->signalled != 0;
  pthread_mutex_unlock(&e->lock);
  return s;
}

namespace {

// With the event's lock held: whether a wait that began at `epoch` may take
// the event now, and taking it when `consume`.
bool event_can_take(EventState* e, std::uint32_t epoch) {
  if (e->signalled) return true;
  return e->epoch != epoch && (e->manual || e->pulse_left > 0);
}

void event_take(EventState* e) {
  if (e->manual) return;
  if (e->signalled)
    e->signalled = 0;
  else if (e->pulse_left > 0)
    e->pulse_left--;
}

std::uint32_t event_begin_wait(EventState* e) {
  lock_state(&e->lock);
  e->waiters++;
  std::uint32_t epoch = e->epoch;
  pthread_mutex_unlock(&e->lock);
  return epoch;
}

void event_end_wait(EventState* e) {
  lock_state(&e->lock);
  if (e->waiters > 0) e->waiters--;
  e->pulse_left = std::min(e->pulse_left, e->waiters);
  pthread_mutex_unlock(&e->lock);
}

}  // namespace

bool mutex_try_acquire(WaitCore* c, bool* abandoned) {
  MutexState* m = c->mx;
  *abandoned = false;
  int r = pthread_mutex_trylock(&m->m);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(&m->m);
    m->depth = 1;
    m->abandoned.store(0);
    *abandoned = true;
    return true;
  }
  if (r != 0) return false;
  if (m->depth == 0) *abandoned = m->abandoned.exchange(0) != 0;
  m->depth++;
  return true;
}

DWORD mutex_release(WaitCore* c) {
  MutexState* m = c->mx;
  std::uint32_t w = __atomic_load_n(lock_word(m), __ATOMIC_RELAXED);
  if ((w & kTidMask) != this_tid()) return ERROR_NOT_OWNER;
  bool last = --m->depth == 0;
  if (pthread_mutex_unlock(&m->m) != 0) {
    // Not ours after all (cannot happen when the lock word said so).
    ++m->depth;
    return ERROR_NOT_OWNER;
  }
  if (last) futex_wake_all(lock_word(m));
  return ERROR_SUCCESS;
}

namespace {

// Gives up an acquisition made inside a wait-all that could not complete,
// keeping a pending abandonment for the next owner.
void mutex_back_out(WaitCore* c, bool abandoned) {
  if (abandoned) c->mx->abandoned.store(1);
  mutex_release(c);
}

// Prepares the lock word of a mutex that could not be taken for sleeping:
// sets FUTEX_WAITERS so that an unlock or the kernel's owner-died handling
// wakes a sleeper. False when the mutex became free meanwhile.
bool mutex_sleep_word(MutexState* m, futex_waitv* out) {
  std::uint32_t* w = lock_word(m);
  for (;;) {
    std::uint32_t v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if ((v & kTidMask) == 0) return false;
    if (v & FUTEX_WAITERS) {
      *out = word_of(w, v);
      return true;
    }
    if (__atomic_compare_exchange_n(w, &v, v | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      *out = word_of(w, v | FUTEX_WAITERS);
      return true;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects and the handle table

Object::~Object() = default;

SignalObject::SignalObject(bool manual_reset, bool initially_set)
    : core_(WaitCore::local_event(manual_reset, initially_set)) {}
SignalObject::SignalObject(std::unique_ptr<WaitCore> core) : core_(std::move(core)) {}
SignalObject::~SignalObject() = default;
void SignalObject::set() {
  event_set(core_->ev);
  wake_pollers();
}
void SignalObject::reset() { event_reset(core_->ev); }
void SignalObject::pulse() {
  event_pulse(core_->ev);
  wake_pollers();
}

// Under poll_mu_: a polling wait adds its waker before it tries its objects,
// so a set either comes before that try or finds the waker here.
void SignalObject::wake_pollers() {
  std::lock_guard<std::mutex> g(poll_mu_);
  for (int fd : wakers_)
    if (!(t_waker.waiting && fd == t_waker.fd)) write_waker(fd);
}

void SignalObject::set_poll_source(std::shared_ptr<PollSource> source) {
  std::lock_guard<std::mutex> g(poll_mu_);
  source_ = std::move(source);
}

std::shared_ptr<PollSource> SignalObject::poll_source() {
  std::lock_guard<std::mutex> g(poll_mu_);
  return source_;
}

void SignalObject::add_waker(int fd) {
  std::lock_guard<std::mutex> g(poll_mu_);
  wakers_.push_back(fd);
}

void SignalObject::remove_waker(int fd) {
  std::lock_guard<std::mutex> g(poll_mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), fd);
  if (it != wakers_.end()) wakers_.erase(it);
}

bool SignalObject::local() const { return core_->owns_memory; }
bool SignalObject::is_set() const { return event_is_set(core_->ev); }

MutexObject::~MutexObject() = default;

class ThreadObject : public SignalObject {
 public:
  ThreadObject() : SignalObject(true, false) {}

  bool exit_code(DWORD* code) override {
    *code = done_.load() ? code_.load() : STILL_ACTIVE;
    return true;
  }

  void set_code(DWORD code) {
    code_.store(code);
    code_set_.store(true);
  }

  std::atomic<std::uint32_t> tid{0};

  // Completion routines.
  std::mutex apc_mu;
  std::deque<std::function<void()>> apcs;
  bool alive = true;  // under apc_mu
  int poll_waker = -1;  // under apc_mu: the waker of a polling wait in progress
  std::atomic<std::uint32_t> apc_seq{0};

  bool queue(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(apc_mu);
      if (!alive) return false;
      apcs.push_back(std::move(fn));
      // Written under the lock: the wait clears it under the lock before
      // its thread may end and close the descriptor.
      if (poll_waker >= 0) write_waker(poll_waker);
    }
    apc_seq.fetch_add(1, std::memory_order_release);
    futex_wake_all(&apc_seq);
    return true;
  }

  void set_poll_waker(int fd) {
    std::lock_guard<std::mutex> g(apc_mu);
    poll_waker = fd;
  }

  bool has_apcs() {
    std::lock_guard<std::mutex> g(apc_mu);
    return !apcs.empty();
  }

  // Runs queued routines until none is left; true when any ran.
  bool run_apcs() {
    bool ran = false;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(apc_mu);
        if (apcs.empty()) break;
        fn = std::move(apcs.front());
        apcs.pop_front();
      }
      fn();
      ran = true;
    }
    return ran;
  }

  // The thread has ended: its pending routines are dropped, waits on it end.
  void ended() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> g(apc_mu);
      alive = false;
      dropped.swap(apcs);
    }
    if (!code_set_.load()) code_.store(0);
    done_.store(true);
    set();
  }

 private:
  std::atomic<DWORD> code_{0};
  std::atomic<bool> code_set_{false};
  std::atomic<bool> done_{false};
};

namespace {

constexpr std::uintptr_t kPseudoProcess = static_cast<std::uintptr_t>(-1);
constexpr std::uintptr_t kPseudoThread = static_cast<std::uintptr_t>(-2);
constexpr std::uint32_t kIndexBits = 20;
constexpr std::uint32_t kMaxHandles = (1u << kIndexBits) - 1;
constexpr std::uint32_t kGenMask = 0x1FF;

struct Slot {
  std::shared_ptr<Object> object;
  std::uint32_t gen = 0;
};

struct HandleTable {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;
  return *t;
}

HANDLE encode(std::uint32_t index, std::uint32_t gen) {
  std::uintptr_t v = ((static_cast<std::uintptr_t>(gen & kGenMask) << kIndexBits) | (index + 1)) << 2;
  return reinterpret_cast<HANDLE>(v);
}

bool decode(HANDLE h, std::uint32_t* index, std::uint32_t* gen) {
  std::uintptr_t v = reinterpret_cast<std::uintptr_t>(h);
  if (v == 0 || (v & 3) || v > (static_cast<std::uintptr_t>(UINT32_MAX) << 2)) return false;
  v >>= 2;
  std::uint32_t idx = static_cast<std::uint32_t>(v & kMaxHandles);
  if (idx == 0) return false;
  *index = idx - 1;
  *gen = static_cast<std::uint32_t>(v >> kIndexBits);
  return true;
}

// The calling thread's object lives in a thread-specific value, whose
// destructor marks the thread ended when it exits.
pthread_key_t thread_key() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) {
      auto* sp = static_cast<std::shared_ptr<ThreadObject>*>(p);
      (*sp)->ended();
      delete sp;
    });
    return k;
  }();
  return key;
}

void bind_current_thread(std::shared_ptr<ThreadObject> t) {
  t->tid.store(this_tid());
  pthread_setspecific(thread_key(), new std::shared_ptr<ThreadObject>(std::move(t)));
}

}  // namespace

std::shared_ptr<ThreadObject> current_thread() {
  auto* sp = static_cast<std::shared_ptr<ThreadObject>*>(pthread_getspecific(thread_key()));
  if (sp) return *sp;
  auto t = std::make_shared<ThreadObject>();
  bind_current_thread(t);
  return t;
}

bool queue_completion(const std::shared_ptr<ThreadObject>& thread, std::function<void()> fn) {
  return thread && thread->queue(std::move(fn));
}

HANDLE handle_new(std::shared_ptr<Object> object) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  std::uint32_t idx;
  if (!t.free.empty()) {
    idx = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxHandles) {
      set_last_error(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    idx = static_cast<std::uint32_t>(t.slots.size());
    t.slots.emplace_back();
  }
  Slot& s = t.slots[idx];
  s.object = std::move(object);
  return encode(idx, s.gen);
}

std::shared_ptr<Object> handle_object(HANDLE h) {
  if (reinterpret_cast<std::uintptr_t>(h) == kPseudoThread) return current_thread();
  std::uint32_t idx, gen;
  if (decode(h, &idx, &gen)) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    if (idx < t.slots.size() && t.slots[idx].object && (t.slots[idx].gen & kGenMask) == gen) return t.slots[idx].object;
  }
  set_last_error(ERROR_INVALID_HANDLE);
  return nullptr;
}

HANDLE current_process_handle() { return reinterpret_cast<HANDLE>(kPseudoProcess); }
HANDLE current_thread_handle() { return reinterpret_cast<HANDLE>(kPseudoThread); }
DWORD current_process_id() { return static_cast<DWORD>(::getpid()); }
DWORD current_thread_id() { return this_tid(); }

BOOL close_handle(HANDLE h) {
  std::uintptr_t v = reinterpret_cast<std::uintptr_t>(h);
  if (v == kPseudoProcess || v == kPseudoThread) return TRUE;
  std::shared_ptr<Object> dropped;  // released outside the table's lock
  std::uint32_t idx, gen;
  if (decode(h, &idx, &gen)) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    if (idx < t.slots.size() && t.slots[idx].object && (t.slots[idx].gen & kGenMask) == gen) {
      dropped = std::move(t.slots[idx].object);
      t.slots[idx].object.reset();
      t.slots[idx].gen++;
      t.free.push_back(idx);
    }
  }
  if (!dropped) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  dropped.reset();
  return TRUE;
}

BOOL duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, DWORD access,
                      BOOL inherit, DWORD options) {
  (void)access;
  (void)inherit;
  if (source_process != current_process_handle() || target_process != current_process_handle()) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<Object> obj = handle_object(source);
  if (options & DUPLICATE_CLOSE_SOURCE) close_handle(source);
  if (!obj) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!target) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE h = handle_new(std::move(obj));
  if (!h) return FALSE;
  *target = h;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Events and mutexes

namespace {

HANDLE created(std::shared_ptr<Object> obj, bool existed) {
  HANDLE h = handle_new(std::move(obj));
  if (h) set_last_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE open_or_create(NamedKind kind, const char* name, bool create, const SECURITY_ATTRIBUTES* sa, bool manual,
                      bool initial, bool* fresh_out) {
  std::string canonical;
  DWORD err = canonical_object_name(name, &canonical);
  if (err != ERROR_SUCCESS) {
    set_last_error(err);
    return nullptr;
  }
  std::shared_ptr<Object> obj;
  bool existed = false;
  err = open_named_object(kind, canonical, create, object_file_mode(sa), manual, initial, &obj, &existed);
  if (err != ERROR_SUCCESS) {
    set_last_error(err);
    return nullptr;
  }
  if (fresh_out) *fresh_out = !existed;
  return created(std::move(obj), existed);
}

bool unnamed(const char* name) { return !name || !*name; }

}  // namespace

HANDLE create_event(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name) {
  if (unnamed(name)) return created(std::make_shared<EventObject>(manual_reset != 0, initial_state != 0), false);
  return open_or_create(NamedKind::kEvent, name, true, sa, manual_reset != 0, initial_state != 0, nullptr);
}

HANDLE open_event(DWORD access, BOOL inherit, const char* name) {
  (void)access;
  (void)inherit;
  if (unnamed(name)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_or_create(NamedKind::kEvent, name, false, nullptr, false, false, nullptr);
}

namespace {

template <class F>
BOOL with_event(HANDLE h, F f) {
  auto ev = handle_object_as<EventObject>(h);
  if (!ev) return FALSE;
  f(*ev);
  return TRUE;
}

}  // namespace

BOOL set_event(HANDLE event) {
  return with_event(event, [](EventObject& e) { e.set(); });
}
BOOL reset_event(HANDLE event) {
  return with_event(event, [](EventObject& e) { e.reset(); });
}
BOOL pulse_event(HANDLE event) {
  return with_event(event, [](EventObject& e) { e.pulse(); });
}

HANDLE create_mutex(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name) {
  if (unnamed(name)) {
    auto m = std::make_shared<MutexObject>();
    bool abandoned;
    if (initial_owner) mutex_try_acquire(m->wait_core(), &abandoned);
    return created(std::move(m), false);
  }
  // A fresh mutex is taken for the caller while it is created (no other
  // process sees it unowned); an existing one is not.
  return open_or_create(NamedKind::kMutex, name, true, sa, false, initial_owner != 0, nullptr);
}

HANDLE open_mutex(DWORD access, BOOL inherit, const char* name) {
  (void)access;
  (void)inherit;
  if (unnamed(name)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_or_create(NamedKind::kMutex, name, false, nullptr, false, false, nullptr);
}

BOOL release_mutex(HANDLE mutex) {
  auto m = handle_object_as<MutexObject>(mutex);
  if (!m) return FALSE;
  DWORD err = mutex_release(m->wait_core());
  if (err != ERROR_SUCCESS) {
    set_last_error(err);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Waits

namespace {

struct WaitItem {
  std::shared_ptr<Object> object;
  WaitCore* core;
  std::uint32_t epoch = 0;     // events: the epoch the wait began in
  std::uint32_t snapshot = 0;  // events: seq before the last try
  bool slept_on = false;       // mutexes: we slept on its lock word
};

// One try of a wait-any, in index order. WAIT_TIMEOUT when nothing could be
// taken.
DWORD try_any(std::vector<WaitItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    WaitCore* c = items[i].core;
    if (c->kind == WaitCore::Kind::kEvent) {
      EventState* e = c->ev;
      lock_state(&e->lock);
      bool ok = event_can_take(e, items[i].epoch);
      if (ok) event_take(e);
      pthread_mutex_unlock(&e->lock);
      if (ok) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    } else {
      bool abandoned;
      if (mutex_try_acquire(c, &abandoned))
        return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
    }
  }
  return WAIT_TIMEOUT;
}

// One try of a wait-all: every object at once or none.
DWORD try_all(std::vector<WaitItem>& items) {
  std::vector<size_t> events;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].core->kind == WaitCore::Kind::kEvent) events.push_back(i);
  std::sort(events.begin(), events.end(), [&](size_t a, size_t b) {
    const WaitCore* x = items[a].core;
    const WaitCore* y = items[b].core;
    return x->order_hi != y->order_hi ? x->order_hi < y->order_hi : x->order_lo < y->order_lo;
  });
  for (size_t i : events) lock_state(&items[i].core->ev->lock);
  bool ok = true;
  for (size_t i : events) ok = ok && event_can_take(items[i].core->ev, items[i].epoch);
  DWORD result = WAIT_OBJECT_0;
  if (ok) {
    std::vector<std::pair<size_t, bool>> taken;
    for (size_t i = 0; i < items.size() && ok; ++i) {
      if (items[i].core->kind != WaitCore::Kind::kMutex) continue;
      bool abandoned;
      if (mutex_try_acquire(items[i].core, &abandoned))
        taken.emplace_back(i, abandoned);
      else
        ok = false;
    }
    if (ok) {
      for (size_t i : events) event_take(items[i].core->ev);
      for (auto& [i, abandoned] : taken)
        if (abandoned && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
    } else {
      for (auto& [i, abandoned] : taken) mutex_back_out(items[i].core, abandoned);
    }
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) pthread_mutex_unlock(&items[*it].core->ev->lock);
  return ok ? result : WAIT_TIMEOUT;
}

DWORD wait_failed(DWORD err) {
  set_last_error(err);
  return WAIT_FAILED;
}

// The poll sources of a wait, and whether the wait can poll them itself:
// a wait-any whose objects are all local SignalObjects, so that every set,
// pulse and completion routine that ends it can write its waker.
struct PollPlan {
  std::vector<std::shared_ptr<PollSource>> sources;
  std::vector<SignalObject*> objects;
  bool poll = false;
};

PollPlan plan_poll(const std::vector<WaitItem>& items, bool wait_all) {
  PollPlan plan;
  bool all_local = !wait_all;
  for (const WaitItem& it : items) {
    auto* sig = dynamic_cast<SignalObject*>(it.object.get());
    if (!sig || !sig->local()) {
      all_local = false;
      continue;
    }
    plan.objects.push_back(sig);
    if (std::shared_ptr<PollSource> src = sig->poll_source())
      if (std::find(plan.sources.begin(), plan.sources.end(), src) == plan.sources.end())
        plan.sources.push_back(std::move(src));
  }
  plan.poll = all_local && !plan.sources.empty() && this_thread_waker() >= 0;
  return plan;
}

// One sleep of a polling wait: the sources' descriptors and the waker, up
// to the deadline (null: none; `now`: a look without sleeping). Returns 0
// or an errno.
int poll_sleep(PollPlan& plan, std::vector<pollfd>& fds, std::vector<size_t>& ends, const timespec* deadline,
               bool now) {
  fds.assign(1, pollfd{t_waker.fd, POLLIN, 0});
  ends.clear();
  for (auto& src : plan.sources) {
    src->claim(&fds);
    ends.push_back(fds.size());
  }
  timespec left{0, 0};
  if (deadline && !now) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    left.tv_sec = deadline->tv_sec - t.tv_sec;
    left.tv_nsec = deadline->tv_nsec - t.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) left = timespec{0, 0};
  }
  int r = ::ppoll(fds.data(), fds.size(), (deadline || now) ? &left : nullptr, nullptr);
  if (r < 0) return errno == EINTR ? 0 : errno;
  if (r == 0) return 0;
  if (fds[0].revents) {
    std::uint64_t v;
    ssize_t n = ::read(t_waker.fd, &v, sizeof v);
    (void)n;
  }
  size_t begin = 1;
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    size_t end = ends[i];
    for (size_t k = begin; k < end; ++k) {
      if (fds[k].revents) {
        plan.sources[i]->polled(fds.data() + begin, end - begin);
        break;
      }
    }
    begin = end;
  }
  return 0;
}

DWORD wait_objects(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms, bool alertable) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) return wait_failed(ERROR_INVALID_PARAMETER);
  std::vector<WaitItem> items;
  items.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<Object> obj = handle_object(handles[i]);
    WaitCore* core = obj ? obj->wait_core() : nullptr;
    if (!core) return wait_failed(ERROR_INVALID_HANDLE);
    if (wait_all)
      for (const WaitItem& it : items)
        if (it.core == core) return wait_failed(ERROR_INVALID_PARAMETER);
    items.push_back(WaitItem{std::move(obj), core});
  }
  std::shared_ptr<ThreadObject> self = alertable ? current_thread() : nullptr;
  const bool timed = ms != INFINITE;
  const timespec deadline = timed ? deadline_after(ms) : timespec{};

  // Sockets behind the objects are polled by this thread itself when it can
  // be woken through its waker by everything else that ends the wait;
  // otherwise their helper thread watches them while the wait lasts.
  PollPlan plan = plan_poll(items, wait_all);
  if (plan.poll) {
    for (SignalObject* o : plan.objects) o->add_waker(t_waker.fd);
    if (self) self->set_poll_waker(t_waker.fd);
    t_waker.waiting = true;
  } else {
    for (auto& src : plan.sources) src->begin_plain_wait();
  }
  std::vector<pollfd> fds;
  std::vector<size_t> ends;
  bool looked = false;  // a zero time-out poll done after the deadline

  for (WaitItem& it : items)
    if (it.core->kind == WaitCore::Kind::kEvent) it.epoch = event_begin_wait(it.core->ev);

  DWORD result = WAIT_TIMEOUT;
  std::vector<futex_waitv> words;
  for (;;) {
    std::uint32_t apc_snapshot = 0;
    if (self) {
      apc_snapshot = self->apc_seq.load(std::memory_order_acquire);
      if (self->has_apcs()) {
        result = WAIT_IO_COMPLETION;
        break;
      }
    }
    for (WaitItem& it : items)
      if (it.core->kind == WaitCore::Kind::kEvent) it.snapshot = it.core->ev->seq.load(std::memory_order_acquire);
    if (!items.empty()) {
      result = wait_all ? try_all(items) : try_any(items);
      if (result != WAIT_TIMEOUT) break;
    }
    bool expired = timed && (ms == 0 || passed(deadline));
    if (expired && (!plan.poll || looked)) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (plan.poll) {
      // After the deadline, one look at the sockets (what the helper would
      // have recorded by now), then one more try.
      int err = poll_sleep(plan, fds, ends, timed ? &deadline : nullptr, expired);
      if (err != 0) {
        result = wait_failed(win32_from_errno(err));
        break;
      }
      looked = expired;
      continue;
    }
    words.clear();
    bool retry = false;
    for (WaitItem& it : items) {
      if (it.core->kind == WaitCore::Kind::kEvent) {
        words.push_back(word_of(&it.core->ev->seq, it.snapshot));
      } else {
        futex_waitv w;
        if (!mutex_sleep_word(it.core->mx, &w)) {
          // Free now: a wait-any takes it on the next try; a wait-all waits
          // for its other objects.
          if (!wait_all) {
            retry = true;
            break;
          }
          continue;
        }
        it.slept_on = true;
        words.push_back(w);
      }
    }
    if (retry) continue;
    if (self) words.push_back(word_of(&self->apc_seq, apc_snapshot));
    // Only mutexes that have just become free: try again.
    if (words.empty()) continue;
    int err = futex_sleep(words, timed ? &deadline : nullptr);
    if (err != 0) {
      result = wait_failed(win32_from_errno(err));
      break;
    }
  }

  for (WaitItem& it : items)
    if (it.core->kind == WaitCore::Kind::kEvent) event_end_wait(it.core->ev);
  if (plan.poll) {
    t_waker.waiting = false;
    if (self) self->set_poll_waker(-1);
    for (SignalObject* o : plan.objects) o->remove_waker(t_waker.fd);
  } else {
    for (auto& src : plan.sources) src->end_plain_wait();
  }
  // A sleeper on a mutex word may have taken the one wake an unlock or an
  // owner's death gave; pass it on when leaving without that mutex.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].slept_on) continue;
    bool took = (result == WAIT_OBJECT_0 + i || result == WAIT_ABANDONED_0 + i) ||
                (wait_all && (result < WAIT_ABANDONED_0 + count));
    if (!took) futex_wake_all(lock_word(items[i].core->mx));
  }
  if (result == WAIT_IO_COMPLETION) self->run_apcs();
  return result;
}

}  // namespace

DWORD wait_for_single(HANDLE h, DWORD ms) { return wait_objects(1, &h, false, ms, false); }

DWORD wait_for_single_ex(HANDLE h, DWORD ms, BOOL alertable) { return wait_objects(1, &h, false, ms, alertable != 0); }

DWORD wait_for_multiple(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0) return wait_failed(ERROR_INVALID_PARAMETER);
  return wait_objects(count, handles, wait_all != 0, ms, false);
}

DWORD wait_for_multiple_ex(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, BOOL alertable) {
  if (count == 0) return wait_failed(ERROR_INVALID_PARAMETER);
  return wait_objects(count, handles, wait_all != 0, ms, alertable != 0);
}

DWORD queue_apc(PAPCFUNC fn, HANDLE thread, ULONG_PTR data) {
  auto t = handle_object_as<ThreadObject>(thread);
  if (!t) return 0;
  if (!fn) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!t->queue([fn, data] { fn(data); })) {
    set_last_error(ERROR_GEN_FAILURE);
    return 0;
  }
  return 1;
}

void sleep_ms(DWORD ms) { sleep_ex(ms, FALSE); }

DWORD sleep_ex(DWORD ms, BOOL alertable) {
  if (!alertable) {
    if (ms == 0) {
      sched_yield();
      return 0;
    }
    if (ms == INFINITE) {
      for (;;) pause();
    }
    timespec deadline = deadline_after(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return 0;
  }
  DWORD r = wait_objects(0, nullptr, false, ms, true);
  return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

BOOL yield_thread() {
  sched_yield();
  return TRUE;
}

// ---------------------------------------------------------------------------
// Threads

namespace {

struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE fn;
  void* arg;
};

void* thread_start(void* p) {
  std::unique_ptr<StartBlock> b(static_cast<StartBlock*>(p));
  std::shared_ptr<ThreadObject> self = b->thread;
  bind_current_thread(self);
  self->tid.notify_all();
  LPTHREAD_START_ROUTINE fn = b->fn;
  void* arg = b->arg;
  b.reset();
  DWORD code = fn(arg);
  self->set_code(code);
  return nullptr;
}

}  // namespace

HANDLE create_thread(const SECURITY_ATTRIBUTES* sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn, void* arg,
                     DWORD flags, DWORD* thread_id) {
  (void)sa;
  if (!fn) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & CREATE_SUSPENDED) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto t = std::make_shared<ThreadObject>();
  HANDLE h = handle_new(t);
  if (!h) return nullptr;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stack_size, PTHREAD_STACK_MIN));
  auto* block = new StartBlock{t, fn, arg};
  pthread_t pt;
  int r = pthread_create(&pt, &attr, thread_start, block);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete block;
    close_handle(h);
    set_last_error(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32_from_errno(r));
    return nullptr;
  }
  // The id is the kernel's, known once the thread runs.
  t->tid.wait(0);
  if (thread_id) *thread_id = t->tid.load();
  return h;
}

void exit_thread(DWORD exit_code) {
  current_thread()->set_code(exit_code);
  pthread_exit(nullptr);
}

BOOL thread_exit_code(HANDLE thread, DWORD* exit_code) {
  std::shared_ptr<Object> obj = handle_object(thread);
  if (!obj) return FALSE;
  if (!exit_code) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!obj->exit_code(exit_code)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD thread_id_of(HANDLE thread) {
  auto t = handle_object_as<ThreadObject>(thread);
  return t ? t->tid.load() : 0;
}

}  // namespace plat
