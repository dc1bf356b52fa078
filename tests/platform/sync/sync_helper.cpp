// A helper process for the named-object tests:
//   set-event NAME | pulse-event NAME | reset-event NAME
//   wait-event NAME MS          exit 0 signalled, 1 time-out, 2 failure
//   hold-mutex NAME READY       take the mutex, set event READY, wait forever
//   hold-event NAME READY       create the event, set READY, wait forever
//   open-as-nobody NAME         drop to uid 65534, open; exit 0, or the error
//   set-as-nobody NAME          drop to uid 65534, open and set; exit 0, or 2
//   truncate-as-nobody FILE     drop to uid 65534, cut FILE to 0 bytes; exit 0,
//                               or 3 (could not drop), 4 (could not cut)
//   forge-as-nobody FILE        drop to uid 65534, make a segment of its own
//                               with FILE's header and point FILE's last four
//                               bytes (the segment id) at it; exit 0, or 3-5
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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
  if (!std::strcmp(cmd, "set-as-nobody")) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    return set_event(open_named_event(name)) ? 0 : 2;
  }
  if (!std::strcmp(cmd, "truncate-as-nobody")) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    if (truncate(name, 0) == 0) return 0;
    std::perror("truncate");
    return 4;
  }
  if (!std::strcmp(cmd, "forge-as-nobody")) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    int fd = open(name, O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 8) return 4;
    std::vector<char> record(static_cast<size_t>(st.st_size));
    if (pread(fd, record.data(), record.size(), 0) != st.st_size) return 4;
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
    void* m = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (m == reinterpret_cast<void*>(-1)) return 5;
    std::memcpy(m, record.data(), record.size() - 4);
    std::memcpy(record.data() + record.size() - 4, &id, 4);
    return pwrite(fd, record.data(), record.size(), 0) == st.st_size ? 0 : 4;
  }
  if (!std::strcmp(cmd, "open-as-nobody")) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    HANDLE h = open_event(EVENT_ALL_ACCESS, FALSE, name);
    return h ? 0 : static_cast<int>(last_error());
  }
  return 2;
}
