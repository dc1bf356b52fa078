// For other stand-ins: how to make an object that a HANDLE refers to, that
// CloseHandle releases and that the waits of sync.h can wait for, and how
// to queue a completion routine to a thread (overlapped I/O).
//
// - handle_new() puts an object in this process's handle table; the object
//   lives while a handle or a shared_ptr refers to it, so a stand-in may keep
//   its own references (a wait in progress keeps one too).
// - A SignalObject is waitable with an event's state. set(), reset() and
//   pulse() behave as SetEvent, ResetEvent and PulseEvent; they may be
//   called from any thread, also from a stand-in's own helper thread.
// - queue_completion() runs fn on the given thread inside its next alertable
//   wait, in queue order, as QueueUserAPC does.
// - A PollSource attached to a SignalObject lets a waiting thread poll the
//   descriptors behind the object itself, where a stand-in's helper thread
//   would otherwise poll them and set the object (WSAEventSelect).
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync/sync.h"

namespace plat {

struct WaitCore;  // the waitable state, in this process's or shared memory

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The waitable state; null when waits on this object fail with
  // ERROR_INVALID_HANDLE.
  virtual WaitCore* wait_core() { return nullptr; }
  // The exit code of a thread or process object (STILL_ACTIVE while it
  // runs); false for other objects.
  virtual bool exit_code(DWORD* code) {
    (void)code;
    return false;
  }
};

// Descriptors whose readiness sets a SignalObject. A wait on local objects
// only (see below) polls them together with a wake descriptor that every
// set, pulse and queued completion routine of its objects writes; any other
// wait leaves them to the stand-in's helper thread.
class PollSource {
 public:
  virtual ~PollSource() = default;
  // Appends the descriptors to poll now. From then on the helper leaves
  // them to the waits that poll, until a wait that cannot poll begins.
  virtual void claim(std::vector<pollfd>* fds) = 0;
  // What poll saw on the entries claim appended: looks again and records,
  // setting the object, as the helper would.
  virtual void polled(const pollfd* fds, size_t count) = 0;
  // A wait on the object that cannot poll begins or ends: the helper
  // watches the descriptors while one is in progress.
  virtual void begin_plain_wait() = 0;
  virtual void end_plain_wait() = 0;
};

// A waitable object with the state of an unnamed event.
class SignalObject : public Object {
 public:
  SignalObject(bool manual_reset, bool initially_set);
  ~SignalObject() override;

  void set();
  void reset();
  void pulse();
  bool is_set() const;

  WaitCore* wait_core() override { return core_.get(); }

  // The object's poll source (null: none).
  void set_poll_source(std::shared_ptr<PollSource> source);
  std::shared_ptr<PollSource> poll_source();
  // A polling wait's wake descriptor (an eventfd), written by every set and
  // pulse while it is added, except a set from the waiting thread itself.
  void add_waker(int fd);
  void remove_waker(int fd);
  // Whether the state lives in this process (no other process sets it).
  bool local() const;

 protected:
  // For objects whose state lives elsewhere (a named event's mapping).
  explicit SignalObject(std::unique_ptr<WaitCore> core);

 private:
  void wake_pollers();

  std::unique_ptr<WaitCore> core_;
  std::mutex poll_mu_;  // guards the two below
  std::shared_ptr<PollSource> source_;
  std::vector<int> wakers_;
};

// A thread of this process, signalled when it ends.
class ThreadObject;

// A new handle to `object`; null with ERROR_NOT_ENOUGH_MEMORY when the
// table is full.
HANDLE handle_new(std::shared_ptr<Object> object);
// The object of a handle (GetCurrentThread() gives the calling thread's);
// null with ERROR_INVALID_HANDLE for a closed or unknown handle.
std::shared_ptr<Object> handle_object(HANDLE h);
template <class T>
std::shared_ptr<T> handle_object_as(HANDLE h) {
  std::shared_ptr<T> p = std::dynamic_pointer_cast<T>(handle_object(h));
  if (!p) set_last_error(ERROR_INVALID_HANDLE);
  return p;
}

// The calling thread's object, made on first use.
std::shared_ptr<ThreadObject> current_thread();
// Queues fn to `thread` (see above); false when the thread has ended.
bool queue_completion(const std::shared_ptr<ThreadObject>& thread, std::function<void()> fn);

}  // namespace plat
