// Mux mode: a socket watched through WSAEventSelect and an event object in
// the wait table, with one in-handler and one out-handler.

#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"

namespace ws = plat::sock;

namespace {

// Watches a socket through one auto-reset event in the environment's wait table instead of through
// the select sets. Registration finds or makes the socket's record, ties the event to it and
// probes the socket at once. When the event is signalled, T_event_WSA_object_cb asks which network
// events occurred and runs the in-handler, the out-handler or both. A call that must happen
// without a network event is requested by a bit in the record's forced field and a manual signal
// of the event. Suspend and resume change the interest mask on that same event, and removal leaves
// the record marked deleted, to be freed later.
constexpr long T_MUX_INTEREST = ws::FD_READ | ws::FD_WRITE | ws::FD_CLOSE;  // 35

// Zero-time-out test of one socket: SOCKET_ERROR, 0, or > 0 when ready.
int probe(T_socket s, bool for_write, long usec) {
  ws::fd_set set;
  ws::fd_set_zero(&set);
  ws::fd_set_add(s, &set);
  timeval tv{0, usec};
  return ws::select(s + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
}

int T_event_WSAEventSelect(T_env *env, T_event_rec *rec) {
  rec->wsa_interest = T_MUX_INTEREST;
  plat::HANDLE event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  if (!event) {
    lib_trace("T_event_WSAEventSelect: failed to create event");
    return -1;
  }
  if (ws::select_network_events(rec->socket, event, rec->wsa_interest) != 0) {
    lib_trace("T_event_WSAEventSelect: WSAEventSelect failed");
    plat::close_handle(event);
    return -1;
  }
  // The event joins the wait table of the record's own environment, not the
  // default one: its callback must run on the loop thread that owns the
  // record and its handlers, whichever environment that is.
  if (T_event_NT_add_object(env, event, T_event_WSA_object_cb, rec, 0) != 0) {
    lib_trace("T_event_WSAEventSelect: T_event_NT_add_object failed ");
    // Undone in reverse order: the socket lets go of the event before the handle is closed.
    ws::select_network_events(rec->socket, nullptr, 0);
    plat::close_handle(event);
    return -1;
  }
  // Stored only after every step has succeeded, so a non-null wsa_event means there is a
  // registration that T_event_mux_remove has to undo.
  rec->wsa_event = event;
  // A socket that is ready already gets its first call through the forced bits. With nothing to
  // read but room to send, readable is 0 and writable is 1, so forced becomes T_WSA_OUT and the
  // event is signalled.
  int readable = probe(rec->socket, false, 0);
  int writable = probe(rec->socket, true, 0);
  if (readable > 0 || writable > 0) {
    if (!plat::set_event(event)) lib_trace("T_event_WSAEventSelect: SetEvent failed");
    if (readable > 0) rec->forced |= T_WSA_IN;
    if (writable > 0) rec->forced |= T_WSA_OUT;
  }
  return 0;
}

// A mux record is kept under T_EVENT_IN although it serves both directions, so suspending or
// resuming output looks there too. A record in select mode or marked deleted counts as not found.
T_event_rec *mux_record(T_env *env, T_socket s) {
  env = T_env_get(env);
  if (!env) return nullptr;
  T_event_rec *rec = T_get_event(env, s, T_EVENT_IN, false);
  return (rec && rec->mux && !rec->deleted) ? rec : nullptr;
}

// Takes one direction out of the interest mask and drops its outstanding forced call. Suspending
// input turns 35 into 34: FD_CLOSE stays in the mask, so a close still runs the in-handler.
int WSA_suspend(T_env *env, T_socket s, int bit) {
  T_event_rec *rec = mux_record(env, s);
  if (!rec) return -1;
  rec->wsa_suspended |= bit;
  rec->forced &= ~bit;
  rec->wsa_interest &= ~(bit == T_WSA_IN ? ws::FD_READ : ws::FD_WRITE);
  if (ws::select_network_events(s, rec->wsa_event, rec->wsa_interest) != 0) {
    lib_trace("T_event_do_WSAEventSelect: WSAEventSelect failed");
    return -1;
  }
  return 0;
}

int WSA_resume(T_env *env, T_socket s, int bit) {
  T_event_rec *rec = mux_record(env, s);
  if (!rec) return -1;
  if (!(rec->wsa_suspended & bit)) {
    lib_trace("T_event_do_WSAresume: not resuming %s operation - it was not suspended", bit == T_WSA_IN ? "IN" : "OUT");
    return 0;
  }
  int tested = probe(s, bit == T_WSA_OUT, bit == T_WSA_OUT ? 1 : 0);
  // Read at once, because the WSAEventSelect call below may overwrite the thread's last socket
  // error. A test result of 0, not ready, also leads to the forced call; only WSAEWOULDBLOCK holds
  // it back.
  int test_error = tested == ws::SOCKET_ERROR ? ws::last_socket_error() : 0;
  rec->wsa_interest |= (bit == T_WSA_IN ? ws::FD_READ : ws::FD_WRITE);
  if (ws::select_network_events(s, rec->wsa_event, rec->wsa_interest) == 0)
    rec->wsa_suspended &= ~bit;
  else
    lib_trace("T_event_do_WSAresume: WSAEventSelect failed");
  // The network event may have been consumed while suspended (it is edge
  // triggered): force one handler call.
  if (test_error != plat::WSAEWOULDBLOCK) {
    if (plat::set_event(rec->wsa_event))
      rec->forced |= bit;
    else
      lib_trace("T_event_do_WSAresume: SetEvent failed");
  }
  return 0;
}

// After a handler: the record is gone or no longer the one we called for.
bool mux_ended(const T_event_rec *rec) { return rec->deleted || rec->revived || !rec->mux; }

}  // namespace

int T_event_mux_set(T_env *env, T_socket s, T_sock_cb in_callback, T_sock_cb out_callback, void *argument) {
  env = T_env_get(env);
  if (!env || !env->sockets) return -1;
  T_event_rec *rec = T_get_event(env, s, T_EVENT_IN, true);
  if (!rec) return -1;
  if (rec->deleted) T_event_revive_rec(env, rec);
  if (rec->mux && rec->wsa_event) {
    // Set again while registered: the old registration goes first.
    T_event_mux_remove(env, rec);
    // T_event_mux_remove marks the record deleted; without clearing that, the next reap would free
    // the record being set up here.
    rec->deleted = false;
  }
  rec->suspended = false;
  rec->wsa_interest = 0;
  rec->wsa_suspended = 0;
  rec->forced = 0;
  rec->wsa_in = in_callback;
  rec->wsa_out = out_callback;
  rec->wsa_argument = argument;
  rec->mux = true;
  if (T_event_WSAEventSelect(env, rec) != 0) {
    lib_trace("T_event_do_set: WSAEventSelect failed");
    rec->mux = false;
    rec->wsa_in = rec->wsa_out = nullptr;
    // Left for T_event_reap to free, unless a new registration revives the record first.
    rec->deleted = true;
    return -1;
  }
  return 0;
}

int T_event_env_mux_set_in(T_env *env, T_socket s, T_sock_cb in_callback, T_sock_cb out_callback, void *argument) {
  return T_event_mux_set(env, s, in_callback, out_callback, argument);
}

int T_event_WSA_object_cb(void *record) {
  T_event_rec *rec = static_cast<T_event_rec *>(record);
  T_env *env = rec->env;
  if (rec->deleted) {
    T_event_mux_remove(env, rec);
    T_event_free_rec(env, rec);
    return 0;
  }
  if (rec->suspended) return 0;
  const T_socket s = rec->socket;
  void *argument = rec->wsa_argument;
  ws::WSANETWORKEVENTS events{};
  if (ws::enum_network_events(s, rec->wsa_event, &events) != 0) {
    lib_trace("WSAEnumNetworkEvents failed \n");
    return 0;
  }
  // Cleared before any handler runs, so that finding it true afterwards means a handler deleted
  // the socket and registered it again during this call.
  rec->revived = false;
  if (events.lNetworkEvents & (ws::FD_READ | ws::FD_CLOSE)) {
    if (rec->wsa_in) rec->wsa_in(s, argument);
    // The in-handler may have ended the connection: its out-handler must
    // not run for it.
    if (mux_ended(rec)) return 0;
  }
  if (events.lNetworkEvents & ws::FD_WRITE) {
    if (rec->wsa_out) rec->wsa_out(s, argument);
    return 0;
  }
  // Forced calls are made only in a turn that brought no network event. If both bits are set, the
  // out-handler runs first and then the in-handler. A suspended direction is passed over because
  // its interest bit is gone.
  if (events.lNetworkEvents == 0) {
    if ((rec->wsa_interest & ws::FD_WRITE) && (rec->forced & T_WSA_OUT)) {
      rec->forced &= ~T_WSA_OUT;
      if (rec->wsa_out) rec->wsa_out(s, argument);
      if (mux_ended(rec)) return 0;
    }
    if ((rec->wsa_interest & ws::FD_READ) && (rec->forced & T_WSA_IN)) {
      rec->forced &= ~T_WSA_IN;
      if (rec->wsa_in) rec->wsa_in(s, argument);
    }
  }
  return 0;
}

// The event leaves the wait table first, and only then is its handle closed, so the table never
// waits on a closed handle. The deleted mark is set before anything else, which lets mux_ended
// notice a removal made inside a handler.
int T_event_mux_remove(T_env *env, T_event_rec *rec) {
  rec->deleted = true;
  if (!rec->wsa_event) return 0;
  if (T_event_NT_del_object(env, rec->wsa_event, T_event_WSA_object_cb, rec) != 0) {
    lib_trace("T_event_do_del: failed to remove WSAsocket event");
    return -1;
  }
  ws::select_network_events(rec->socket, nullptr, 0);
  plat::close_handle(rec->wsa_event);
  rec->wsa_event = nullptr;
  rec->wsa_interest = 0;
  rec->wsa_suspended = 0;
  rec->forced = 0;
  rec->wsa_in = rec->wsa_out = nullptr;
  rec->mux = false;
  return 0;
}

int T_event_WSA_suspend_in(T_env *env, T_socket s) { return WSA_suspend(env, s, T_WSA_IN); }
int T_event_WSA_suspend_out(T_env *env, T_socket s) { return WSA_suspend(env, s, T_WSA_OUT); }
int T_event_WSA_resume_in(T_env *env, T_socket s) { return WSA_resume(env, s, T_WSA_IN); }
int T_event_WSA_resume_out(T_env *env, T_socket s) { return WSA_resume(env, s, T_WSA_OUT); }

int T_event_env_del_mux(T_env *env, T_socket s) { return T_event_do_del(env, s, T_EVENT_IN, true); }
