// A helper process for the named-object tests:
//   set-event NAME | pulse-event NAME | reset-event NAME
//   wait-event NAME MS          exit 0 signalled, 1 time-out, 2 failure
//   hold-mutex NAME READY       take the mutex, set event READY, wait forever
//   hold-event NAME READY       create the event, set READY, wait forever
//   open-as-nobody NAME         drop to uid 65534, open; exit 0, or the error
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sync/sync.h"

using namespace plat;

namespace {

HANDLE open_named_event(const char* name) {
  HANDLE h = open_event(EVENT_ALL_ACCESS, FALSE, name);
  if (!h) {
    std::fprintf(stderr, "OpenEvent(%s) failed: %u\n", name, last_error());
    std::exit(2);
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* cmd = argv[1];
  const char* name = argv[2];
  if (!std::strcmp(cmd, "set-event")) return set_event(open_named_event(name)) ? 0 : 2;
  if (!std::strcmp(cmd, "pulse-event")) return pulse_event(open_named_event(name)) ? 0 : 2;
  if (!std::strcmp(cmd, "reset-event")) return reset_event(open_named_event(name)) ? 0 : 2;
  if (!std::strcmp(cmd, "wait-event") && argc == 4) {
    DWORD r = wait_for_single(open_named_event(name), static_cast<DWORD>(std::atoi(argv[3])));
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2;
  }
  if (!std::strcmp(cmd, "hold-mutex") && argc == 4) {
    HANDLE m = open_mutex(MUTEX_ALL_ACCESS, FALSE, name);
    if (!m || wait_for_single(m, INFINITE) != WAIT_OBJECT_0) return 2;
    set_event(open_named_event(argv[3]));
    for (;;) pause();
  }
  if (!std::strcmp(cmd, "hold-event") && argc == 4) {
    HANDLE e = create_event(nullptr, TRUE, FALSE, name);
    if (!e) return 2;
    set_event(open_named_event(argv[3]));
    for (;;) pause();
  }
  if (!std::strcmp(cmd, "open-as-nobody")) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    HANDLE h = open_event(EVENT_ALL_ACCESS, FALSE, name);
    return h ? 0 : static_cast<int>(last_error());
  }
  return 2;
}
