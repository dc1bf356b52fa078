// The device's global lock: a named mutex shared by every process, whose
// owner's death leaves it abandoned (acquired by the next waiter).

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "service/vnk/vnk_dev.h"

namespace {

constexpr const char* kTopic = "vnk";

// 1 signalled or abandoned, 0 time-out, -1 another result.
int wait_result(plat::DWORD r) {
  if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED_0) return 1;
  if (r == plat::WAIT_TIMEOUT) return 0;
  QX_LOG(kTopic, 0, 0, "_zqNTlock: Unknown return code %d", static_cast<int>(r));
  return -1;
}

int wait_for(plat::HANDLE mutex, int seconds, int message) {
  int got = wait_result(plat::wait_for_single(mutex, 0));
  if (got != 0 || seconds <= 0) return got;
  if (message) QX_LOG(kTopic, 0, 0, "zqNTlock: going to wait for %d seconds", seconds);
  return wait_result(plat::wait_for_single(mutex, static_cast<plat::DWORD>(seconds) * 1000));
}

}  // namespace

void zqNTlock_name(const char* devname, char* out, std::size_t size) {
  std::string name = "Global\\";
  for (const char* p = devname; *p; ++p)
    if (*p != '\\') name.push_back(*p);
  std::snprintf(out, size, "%s", name.c_str());
}

int zqNTlock(const char* devname, int seconds, int message) {
  char name[64];
  zqNTlock_name(devname, name, sizeof name);
  // The handle stays open for the life of the process: the lock is held as
  // long as the process runs, and a second call of this process finds it
  // already owned (the mutex is recursive).
  plat::HANDLE mutex = plat::open_mutex(plat::SYNCHRONIZE, plat::FALSE, name);
  if (mutex) return wait_for(mutex, seconds, message);
  plat::DWORD err = plat::last_error();
  if (err != plat::ERROR_FILE_NOT_FOUND && err != plat::ERROR_INVALID_NAME) {
    QX_LOG(kTopic, 0, static_cast<int>(err), "_zqNTlock: failed to open mutex %s", name);
    return -1;
  }
  mutex = plat::create_mutex(nullptr, plat::TRUE, name);
  if (!mutex) {
    QX_LOG(kTopic, 0, -1, "_zqNTlock: failed to open mutex %s", name);
    return -1;
  }
  // Another process may have created it between the open and the create:
  // then it is not ours, and we wait for it as for one that existed.
  if (plat::last_error() == plat::ERROR_ALREADY_EXISTS) return wait_for(mutex, seconds, message);
  QX_LOG(kTopic, 0, 0, "_zqNTlock: created and obtained mutex %s", name);
  return 1;
}
