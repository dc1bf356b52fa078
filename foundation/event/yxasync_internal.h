// Shared by the connection's source files; not for other modules.
#pragma once

#include "foundation/event/yxasync.h"
#include "foundation/log/qxerror.h"

// Trace lines on topic "yxasync". Rarity 1 for failures, 5 for the routine.
inline constexpr char kYxasyncTopic[] = "yxasync";

struct yxasync_stack_entry {
  yxasync_stack_entry *next;
  yxasync_handler_t handler;
  int resume_state;
  yxasync_end_handler_t end_handler;
  void *opaque;
  yxasync_free_t opaque_free;
};

struct yxasync_transport {
  IOFuncs *funcs;
  void *context;
  yxasync_free_t context_free;
};

// A new connection on `s` in select mode: read, out-of-band and write
// registrations made and the interest computed; none on failure.
yxasync_conn *yxasync_do_new_conn(T_env *env, T_socket s);

// Registration callbacks and timers of the connection (yxasync.cpp).
int yxasync_do_mux_in(T_socket s, void *conn);   // read pass
int yxasync_do_mux_oob(T_socket s, void *conn);  // read pass, out-of-band path
int yxasync_do_mux_out(T_socket s, void *conn);  // write pass

// Cancels the connect time-out and the scheduled "connected" call
// (yxasync_connect.cpp).
void yxasync_cancel_connect_timers(yxasync_conn *conn);
