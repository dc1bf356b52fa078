// MtEvent: a pair of kernel events, one manual-reset and one auto-reset, for
// signals between processes and threads. A named pair ("Global\ZQK_event::"
// with "mre::" or "are::" and the name) is shared by every process that
// makes or opens a pair of that name; an unnamed pair is this process's.
#pragma once

#include "platform/sync/sync.h"

struct MtEvent {
  plat::HANDLE manual_reset;
  plat::HANDLE auto_reset;
};

// Signalling modes of MtEventSignal.
enum {
  MT_EVENT_SET_ALL = 1,    // manual event set (stays set), auto event reset
  MT_EVENT_SET_ONE = 2,    // auto event set (one waiter takes it), manual reset
  MT_EVENT_PULSE_ONE = 3,  // releases one current waiter
  MT_EVENT_PULSE_ALL = 4,  // releases every current waiter
};

// Both events, created not signalled, or opened when they exist. Null when
// either cannot be had (nothing is left open then).
MtEvent* MtEventCreate(const char* name);
void MtEventDestroy(MtEvent* event);
// The result of the set or pulse call (non-zero done); other modes do nothing
// and give 0.
int MtEventSignal(MtEvent* event, int mode);
// 0 when either event is signalled, 1 on time-out, -1 when the wait failed.
int MtEventWait(MtEvent* event, unsigned milliseconds);
