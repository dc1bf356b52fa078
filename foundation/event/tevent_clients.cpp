// Wait-table clients: the select thread, waitable objects and the file
// reader. Their callbacks run on the loop thread under the sw mutex.

#include <cstdlib>
#include <new>

#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"
#include "foundation/log/qxerror.h"

namespace {

// New clients are pushed at the head of the list, so among identical registrations the newest is
// found first. A deleted client is already unlinked and cannot match.
NT_client *find_object(T_env *env, plat::HANDLE handle, T_object_cb callback, void *argument) {
  for (NT_client *c = env->clients; c; c = c->next)
    if (c->type == NT_CLIENT_OBJECT && c->wait_handle == handle && c->object_cb == callback && c->argument == argument)
      return c;
  return nullptr;
}

// Setting aborted makes the main loop leave at its next check. The trace is kept for an end that
// nobody requested through abort.
void T_event_sw_thread_cb(T_env *env) {
  env->aborted = true;
  if (!env->abort) lib_trace("T_event_mainloop: socket thread aborted");
}

}  // namespace

NT_client *NT_client_new(T_env *env, int type, plat::HANDLE handle) {
  NT_client *c = new (std::nothrow) NT_client{};
  if (!c) return nullptr;
  c->type = type;
  c->wait_handle = handle;
  c->env = env;
  return c;
}

// Slot 0 is reserved for the socket event (a new environment starts with wait_count 1), so clients
// get slots 1 to 63.
int NT_wait_add(T_env *env, plat::HANDLE handle) {
  if (env->wait_count >= T_EVENT_MAX_HANDLES) {
    lib_trace("NT_wait_add: the wait table is full (%d handles)", env->wait_count);
    return -1;
  }
  env->wait[env->wait_count++] = handle;
  return 0;
}

// Starts at 1 to leave the socket event in place. The last handle fills the gap, so slot order is
// not kept: with 5 entries, removing slot 2 moves slot 4 there and leaves 4. One slot goes per
// call, so a handle added twice keeps its other slot.
void NT_wait_remove(T_env *env, plat::HANDLE handle) {
  for (int i = 1; i < env->wait_count; ++i) {
    if (env->wait[i] == handle) {
      env->wait[i] = env->wait[env->wait_count - 1];
      env->wait[--env->wait_count] = nullptr;
      return;
    }
  }
}

void NT_client_unlink(T_env *env, NT_client *c) {
  for (NT_client **p = &env->clients; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      // Cleared because the caller may push the client onto the dead list next, which uses the
      // same link.
      c->next = nullptr;
      return;
    }
  }
}

// The caller must already have taken the client out of the list and the wait table. A waitable
// object's handle is left open, as it belongs to whoever registered it; a file client owns its
// events and buffer, and any of them may be null after a failed setup.
void NT_client_free(NT_client *c) {
  if (c->type == NT_CLIENT_FILE) {
    if (c->thread) {
      // Stop the reader (it may wait for a hand-over that will not come) and
      // wait for it, so that nothing touches the buffer afterwards.
      plat::set_event(c->stop_event);
      plat::wait_for_single(c->thread, plat::INFINITE);
      plat::close_handle(c->thread);
    }
    if (c->wait_handle) plat::close_handle(c->wait_handle);
    if (c->sync_event) plat::close_handle(c->sync_event);
    if (c->stop_event) plat::close_handle(c->stop_event);
    std::free(c->buffer);
  }
  delete c;
}

void NT_free_dead_clients(T_env *env) {
  while (NT_client *c = env->dead_clients) {
    env->dead_clients = c->next;
    NT_client_free(c);
  }
}

// Runs one signalled client on the loop thread. It does not free the client itself: remove_now
// asks NT_client_turn to unlink and free it, since that caller still reads the client's flags
// afterwards.
void NT_run_client(T_env *env, NT_client *c) {
  switch (c->type) {
    case NT_CLIENT_THREAD:
      NT_wait_remove(env, c->wait_handle);
      c->in_table = false;
      T_event_sw_thread_cb(env);
      c->remove_now = true;
      break;
#if !defined(QUILLAN_BUILD_CONTROL)
    case NT_CLIENT_FILE:
      // The acquire pairs with the release store in file_worker_failed, so whatever the reader
      // wrote before ending is visible here.
      if (c->end_notice.load(std::memory_order_acquire)) {
        // The reader has ended: it leaves the table, and its owner hears of it.
        NT_wait_remove(env, c->wait_handle);
        c->in_table = false;
        c->remove_now = true;
        c->end_cb(c->file, c->argument);
        break;
      }
      c->file_cb(c->file, c->argument, c->buffer, c->bytes);
      // The block event must be reset before the reader is let go. In the other order the reader
      // could signal its next block first, this reset would erase that signal, and both threads
      // would wait for each other.
      plat::reset_event(c->wait_handle);
      plat::set_event(c->sync_event);
      break;
#endif
    case NT_CLIENT_OBJECT:
      c->object_cb(c->argument);
      // The callback may have deleted its own registration. The client then sits on the dead list,
      // still readable, and must not be marked for a second free.
      if (c->remove_after_signal && !c->removed_by_delete) {
        if (c->in_table) NT_wait_remove(env, c->wait_handle);
        c->in_table = false;
        c->remove_now = true;
      }
      break;
    default:
      break;
  }
}

int T_event_NT_add_object(T_env *env, plat::HANDLE handle, T_object_cb callback, void *argument,
                          int remove_after_signal) {
  env = T_env_get(env);
  if (!env) return -1;
  NT_client *c = NT_client_new(env, NT_CLIENT_OBJECT, handle);
  if (!c) {
    QxReportError(0, -1, "T_event_NT_add_object: failed to allocate memory");
    return -1;
  }
  c->object_cb = callback;
  c->argument = argument;
  c->remove_after_signal = remove_after_signal != 0;
  // The wait table is tried before the client is linked, so on a full table a plain delete undoes
  // everything.
  if (NT_wait_add(env, handle) != 0) {
    delete c;
    return -1;
  }
  c->in_table = true;
  c->next = env->clients;
  env->clients = c;
  return 0;
}

int T_event_add_object(plat::HANDLE handle, T_object_cb callback, void *argument, int remove_after_signal) {
  return T_event_NT_add_object(nullptr, handle, callback, argument, remove_after_signal);
}

int T_event_NT_del_object(T_env *env, plat::HANDLE handle, T_object_cb callback, void *argument) {
  env = T_env_get(env);
  if (!env) return -1;
  NT_client *c = find_object(env, handle, callback, argument);
  if (!c) return -1;
  NT_client_unlink(env, c);
  if (c->in_table) NT_wait_remove(env, c->wait_handle);
  c->in_table = false;
  // Tells NT_run_client and NT_client_turn that the dead list now owns this client.
  c->removed_by_delete = true;
  // Freed once no callback runs any more: the callback being run may be
  // this client's own.
  c->next = env->dead_clients;
  env->dead_clients = c;
  return 0;
}

int T_event_del_object(plat::HANDLE handle, T_object_cb callback, void *argument) {
  return T_event_NT_del_object(nullptr, handle, callback, argument);
}

#if !defined(QUILLAN_BUILD_CONTROL)

namespace {

// On the reader thread, in its alertable wait: a read is done.
void CompletionRoutineCB(plat::DWORD error, plat::DWORD bytes, plat::OVERLAPPED *overlapped) {
  // The cast works because overlapped sits at the very start of NT_client; moving that member
  // would break it.
  NT_client *c = reinterpret_cast<NT_client *>(overlapped);
  c->read_pending = false;
  if (error != plat::ERROR_SUCCESS) {
    // The peer closed or the data ended: nothing more will come, so the
    // reader stops instead of reading again.
    if (error == plat::ERROR_BROKEN_PIPE || error == plat::ERROR_HANDLE_EOF) {
      c->reader_ended = true;
      c->end_error = error;
    }
    // Any other error, such as the one from a cancelled read, leaves reader_ended false, and
    // file_worker goes on to finish its stop or to try another read.
    return;
  }
  if (bytes == 0) return;
  // Hand the block to the loop thread and wait until its callback is done
  // with the buffer (or the environment goes away).
  c->bytes = bytes;
  // The byte count is stored before the signal, because the loop thread reads it as soon as it
  // wakes.
  plat::set_event(c->wait_handle);
  // Index 0 means the callback is done, index 1 that the client is being freed. The stop event is
  // manual-reset and is not reset here, so file_worker's own wait still sees it after this routine
  // returns.
  plat::HANDLE handles[2] = {c->sync_event, c->stop_event};
  plat::DWORD r = plat::wait_for_multiple(2, handles, plat::FALSE, plat::INFINITE);
  if (r == plat::WAIT_OBJECT_0) {
    plat::reset_event(c->sync_event);
  } else if (r != plat::WAIT_OBJECT_0 + 1) {
    QxReportError(0, -1, "CompletionRoutineCB: wait for sync event failed");
  }
}

// The reader ends on a failed read: with an end notice, the loop thread is
// woken for it (the client event, as for a block; nothing else follows).
plat::DWORD file_worker_failed(NT_client *c) {
  // Without an end callback the loop is not woken, and the client keeps its table slot until the
  // environment is destroyed.
  if (c->end_cb) {
    c->end_notice.store(true, std::memory_order_release);
    plat::set_event(c->wait_handle);
  }
  return 1;
}

plat::DWORD file_worker(void *argument) {
  NT_client *c = static_cast<NT_client *>(argument);
  for (;;) {
    if (c->reader_ended) {
      lib_trace("file_worker: end of data on %d (error=%lu)", static_cast<int>(reinterpret_cast<std::intptr_t>(c->file)),
                c->end_error);
      return file_worker_failed(c);
    }
    // Set before the read starts, and cleared by the completion routine. That routine runs on this
    // same thread inside an alertable wait, so no lock is needed. If the read cannot start, no
    // completion will come and the flag is cleared by hand.
    c->read_pending = true;
    if (!plat::read_file_ex(c->file, c->buffer, static_cast<plat::DWORD>(c->buffer_size), &c->overlapped,
                            CompletionRoutineCB)) {
      c->read_pending = false;
      QxReportError(0, -1, "file_worker: ReadFileEx(%d) failed. error=%d",
                    static_cast<int>(reinterpret_cast<std::intptr_t>(c->file)), static_cast<int>(plat::last_error()));
      return file_worker_failed(c);
    }
    // An alertable wait can also return for some other completion, so the flag, not the wait
    // result, decides whether the read is done. Since the routine waits for the loop's callback
    // before returning, the next read cannot overwrite a block in use.
    while (c->read_pending) {
      plat::DWORD r = plat::wait_for_single_ex(c->stop_event, plat::INFINITE, plat::TRUE);
      if (r == plat::WAIT_OBJECT_0) {
        // Take the read back before the thread ends, so the buffer is free.
        plat::cancel_io(c->file);
        while (c->read_pending) plat::sleep_ex(plat::INFINITE, plat::TRUE);
        lib_trace("%s: done", "file_worker");
        return 0;
      }
      if (r != plat::WAIT_IO_COMPLETION) {
        QxReportError(0, -1, "file_worker: wait failed");
        return file_worker_failed(c);
      }
    }
  }
}

NT_client *NT_add_file_client_ex_e(T_env *env, plat::HANDLE file, T_file_cb callback, T_file_end_cb end_callback,
                                   void *argument, int buffer_size) {
  NT_client *c = NT_client_new(env, NT_CLIENT_FILE, nullptr);
  if (!c) {
    QxReportError(0, -1, "NT_add_file_client_ex_e: c_data: malloc failed");
    return nullptr;
  }
  c->file = file;
  c->file_cb = callback;
  c->end_cb = end_callback;
  c->argument = argument;
  c->buffer_size = static_cast<unsigned long>(buffer_size);
  const char *failure = nullptr;
  // All three events are manual-reset. The chain stops at the first failure, and NT_client_free
  // then releases just what was made; thread is still null, so it waits for nobody.
  if (!(c->wait_handle = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr)))
    failure = "NT_add_file_client_ex_e Create Client Event failed";
  else if (!(c->sync_event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr)))
    failure = "NT_add_file_client_ex_e Create Client Sync Event failed";
  else if (!(c->stop_event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr)))
    failure = "NT_add_file_client Create Client Sync Event failed";
  else if (!(c->buffer = static_cast<unsigned char *>(std::malloc(buffer_size > 0 ? buffer_size : 1))))
    failure = "NT_add_file_client_ex_e: (c_data->OverLap).hEvent: malloc failed";
  if (failure) {
    QxReportError(0, -1, "%s", failure);
    NT_client_free(c);
    return nullptr;
  }
  c->overlapped.hEvent = c->buffer;
  return c;
}

}  // namespace

int T_event_set_file_ex_e(T_env *env, plat::HANDLE file, T_file_cb callback, void *argument, int buffer_size) {
  return T_event_set_file_ex_end_e(env, file, callback, nullptr, argument, buffer_size);
}

// Returns 0 for a null callback or a buffer size of 0 or less. The file handle is used but never
// closed here.
int T_event_set_file_ex_end_e(T_env *env, plat::HANDLE file, T_file_cb callback, T_file_end_cb end_callback,
                              void *argument, int buffer_size) {
  env = T_env_get(env);
  if (!env || !callback || buffer_size <= 0) return 0;
  NT_client *c = NT_add_file_client_ex_e(env, file, callback, end_callback, argument, buffer_size);
  if (!c) return 0;
  if (NT_wait_add(env, c->wait_handle) != 0) {
    NT_client_free(c);
    return 0;
  }
  c->in_table = true;
  c->next = env->clients;
  env->clients = c;
  // The thread starts last, when the client is complete, linked and in the wait table, because the
  // reader may signal its first block at once.
  c->thread = plat::create_thread(nullptr, 0, file_worker, c, 0, nullptr);
  if (!c->thread) {
    QxReportError(0, -1, "T_event_set_file_ex_e: CreateThread() failed");
    // No reader is running, so the registration can be undone and the client freed directly,
    // without the dead list.
    NT_client_unlink(env, c);
    NT_wait_remove(env, c->wait_handle);
    NT_client_free(c);
    return 0;
  }
  return 1;
}

#endif  // !QUILLAN_BUILD_CONTROL

