#include "platform/console/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace plat {

namespace {

struct Console {
  std::mutex mu;
  std::vector<console_handler_fn> handlers;  // in the order added
  int ignore_ctrl_c = 0;
  int pipe_fds[2] = {-1, -1};
  bool started = false;
};

// Never destroyed: the dispatcher thread may run while the process exits.
Console& console() {
  static Console* c = new Console;
  return *c;
}

// The signal's only work: hand its number to the dispatcher thread.
void on_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = write(console().pipe_fds[1], &b, 1);
  (void)ignored;
  errno = saved;
}

DWORD event_of(int signo) {
  switch (signo) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

void dispatch(DWORD type) {
  std::vector<console_handler_fn> handlers;
  bool ignore = false;
  {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mu);
    handlers = c.handlers;
    ignore = type == CTRL_C_EVENT && c.ignore_ctrl_c > 0;
  }
  if (ignore) return;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if ((*it)(type)) return;
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void dispatcher() {
  for (;;) {
    unsigned char b;
    ssize_t n = read(console().pipe_fds[0], &b, 1);
    if (n == 1) {
      dispatch(event_of(b));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Takes the signals over (under the lock).
bool start(Console& c) {
  if (c.started) return true;
  if (pipe2(c.pipe_fds, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(s, &sa, nullptr);
  std::thread(dispatcher).detach();
  c.started = true;
  return true;
}

}  // namespace

BOOL set_console_ctrl_handler(console_handler_fn handler, BOOL add) {
  Console& c = console();
  std::lock_guard<std::mutex> lock(c.mu);
  if (add) {
    if (!start(c)) {
      set_last_error(win32_from_errno(errno));
      return FALSE;
    }
    if (handler)
      c.handlers.push_back(handler);
    else
      ++c.ignore_ctrl_c;
    return TRUE;
  }
  if (!handler) {
    if (c.ignore_ctrl_c > 0) --c.ignore_ctrl_c;
    return TRUE;
  }
  auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
  if (it == c.handlers.rend()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  c.handlers.erase(std::next(it).base());
  return TRUE;
}

}  // namespace plat
