// Private to platform/sync: the waitable states and the named-object store.
//
// Every waitable object is one of two states, which live either in this
// process's memory or in a named object's shared mapping and work the same
// in both:
// - EventState: signalled flag and pulse bookkeeping under a robust,
//   process-shared mutex; `seq` is the futex word waiters sleep on, bumped
//   by every set and pulse.
// - MutexState: a robust, process-shared, recursive pthread mutex, which
//   the kernel marks when its owner dies (FUTEX_OWNER_DIED); waiters sleep
//   on its lock word.
// Waits snapshot the futex words, try the objects, and sleep in one
// futex_waitv over all words (and the thread's APC word), so local and
// named objects mix in one wait.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync/object.h"

namespace plat {

struct EventState {
  pthread_mutex_t lock;    // guards the fields below
  std::uint32_t manual;    // manual-reset event
  std::uint32_t signalled;
  std::uint32_t waiters;   // waits in progress on this event
  std::uint32_t epoch;     // counts pulses that found waiters
  std::uint32_t pulse_left;  // auto reset: releases a pulse still owes
  std::atomic<std::uint32_t> seq;
};

struct MutexState {
  pthread_mutex_t m;             // robust, recursive, process-shared
  std::uint32_t depth;           // acquisitions by the owner (owner only)
  std::atomic<std::uint32_t> abandoned;  // an abandonment not yet reported
};

// Initialises a state in fresh (zeroed) memory.
void event_state_init(EventState* e, bool manual, bool signalled);
void mutex_state_init(MutexState* m);

struct WaitCore {
  enum class Kind { kEvent, kMutex };
  Kind kind = Kind::kEvent;
  EventState* ev = nullptr;
  MutexState* mx = nullptr;
  // Order in which wait-all locks states: named objects by (device, inode),
  // before local ones by address, the same in every process.
  std::uint64_t order_hi = 0;
  std::uint64_t order_lo = 0;
  bool owns_memory = false;  // a local state this core allocated

  ~WaitCore();
  static std::unique_ptr<WaitCore> local_event(bool manual, bool signalled);
  static std::unique_ptr<WaitCore> local_mutex();
};

void event_set(EventState* e);
void event_reset(EventState* e);
void event_pulse(EventState* e);
bool event_is_set(EventState* e);

// Mutex ownership by the calling thread. acquire: true when taken (then
// *abandoned tells whether its previous owner died holding it).
bool mutex_try_acquire(WaitCore* c, bool* abandoned);
// ERROR_SUCCESS or ERROR_NOT_OWNER.
DWORD mutex_release(WaitCore* c);
// Whether a live thread of this process owns it. Such a mutex is on that
// thread's robust list, which the kernel and the C library walk, so its
// memory must stay mapped.
bool mutex_owned_here(MutexState* m);

// The file a named object lives in; its end (last reference in this
// process) removes the file when no other process holds it.
class NamedFile;

class EventObject : public SignalObject {
 public:
  EventObject(bool manual, bool initial) : SignalObject(manual, initial) {}
  EventObject(std::unique_ptr<WaitCore> core, std::shared_ptr<NamedFile> file)
      : SignalObject(std::move(core)), file_(std::move(file)) {}

 private:
  std::shared_ptr<NamedFile> file_;
};

class MutexObject : public Object {
 public:
  MutexObject() : core_(WaitCore::local_mutex()) {}
  MutexObject(std::unique_ptr<WaitCore> core, std::shared_ptr<NamedFile> file)
      : core_(std::move(core)), file_(std::move(file)) {}
  ~MutexObject() override;
  WaitCore* wait_core() override { return core_.get(); }

 private:
  std::unique_ptr<WaitCore> core_;
  std::shared_ptr<NamedFile> file_;
};

enum class NamedKind : std::uint32_t { kEvent = 1, kMutex = 2 };

// The canonical form of an object name (prefix dropped, lower case), or an
// error: ERROR_FILENAME_EXCED_RANGE, ERROR_PATH_NOT_FOUND,
// ERROR_INVALID_NAME.
DWORD canonical_object_name(const char* name, std::string* canonical);

// Opens or (with `create`) creates the named object. On success *existed
// tells whether it was there before. Errors: ERROR_FILE_NOT_FOUND,
// ERROR_INVALID_HANDLE (another kind), ERROR_ACCESS_DENIED, others from
// errno.
DWORD open_named_object(NamedKind kind, const std::string& canonical, bool create, mode_t mode, bool manual,
                        bool initial, std::shared_ptr<Object>* object, bool* existed);

// Futex helpers on shared (not private) futexes, which also match the
// kernel's wake of a dead robust-mutex owner.
void futex_wake_all(void* word);

}  // namespace plat
