/*
 * Builds one event object from a manual-reset and an auto-reset kernel event. MtEventSignal picks
 * the member that fits the mode, the manual one to release all waiters and the automatic one to
 * release a single waiter, while MtEventWait waits on both and so need not know the mode. With a
 * name, both members are named kernel events that other processes can share.
 */
#include "foundation/os/mtevent.h"

#include <new>
#include <string>

#include "foundation/os/yxsec.h"

using namespace plat;

namespace {

constexpr const char* kEventPrefix = "Global\\ZQK_event::";
constexpr size_t kMaxKernelName = 259;

// One event of the pair: created, or opened when it exists already.
HANDLE make_event(BOOL manual_reset, const char* kind, const char* name,
                  const SECURITY_ATTRIBUTES* sa) {
  if (!name) return create_event(nullptr, manual_reset, FALSE, nullptr);
  std::string kernel_name = std::string(kEventPrefix) + kind + name;
  // Refused rather than cut, since two long names could otherwise end up as the same event.
  if (kernel_name.size() > kMaxKernelName) {
    set_last_error(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  HANDLE h = create_event(sa, manual_reset, FALSE, kernel_name.c_str());
  if (!h && (last_error() == ERROR_ALREADY_EXISTS || last_error() == ERROR_ACCESS_DENIED))
    h = open_event(EVENT_ALL_ACCESS, TRUE, kernel_name.c_str());
  return h;
}

}  // namespace

MtEvent* MtEventCreate(const char* name) {
  SECURITY_ATTRIBUTES sa{};
  alignas(8) unsigned char descriptor[512];
  unsigned size = sizeof descriptor;
  // Only named events use sa; make_event passes null attributes for unnamed ones.
  if (name && !YxDefaultSecurityAttributes(&sa, EVENT_ALL_ACCESS, descriptor, &size)) return nullptr;
  MtEvent* e = new (std::nothrow) MtEvent{nullptr, nullptr};
  if (!e) return nullptr;
  e->manual_reset = make_event(TRUE, "mre::", name, &sa);
  if (e->manual_reset) e->auto_reset = make_event(FALSE, "are::", name, &sa);
  if (!e->manual_reset || !e->auto_reset) {
    // Both handles start as null, so a half-made pair closes only what exists.
    MtEventDestroy(e);
    return nullptr;
  }
  return e;
}

void MtEventDestroy(MtEvent* e) {
  if (!e) return;
  if (e->manual_reset) close_handle(e->manual_reset);
  if (e->auto_reset) close_handle(e->auto_reset);
  delete e;
}

int MtEventSignal(MtEvent* e, int mode) {
  if (!e) return 0;
  switch (mode) {
    case MT_EVENT_SET_ALL:
      // The other member is cleared first, so a signal left from an earlier mode does not let
      // further waiters through.
      reset_event(e->auto_reset);
      return set_event(e->manual_reset);
    case MT_EVENT_SET_ONE:
      reset_event(e->manual_reset);
      return set_event(e->auto_reset);
    case MT_EVENT_PULSE_ONE:
      reset_event(e->manual_reset);
      // A pulse releases only a thread already waiting; unlike a set, it leaves nothing for later
      // waiters.
      return pulse_event(e->auto_reset);
    case MT_EVENT_PULSE_ALL:
      reset_event(e->auto_reset);
      return pulse_event(e->manual_reset);
    default:
      return 0;
  }
}

int MtEventWait(MtEvent* e, unsigned milliseconds) {
  if (!e) return -1;
  HANDLE handles[2] = {e->manual_reset, e->auto_reset};
  DWORD r = wait_for_multiple(2, handles, FALSE, milliseconds);
  if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return 0;
  if (r == WAIT_TIMEOUT) return 1;
  return -1;
}
