#include "platform/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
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
  int signal_fd = -1;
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
  exit_process(STATUS_CONTROL_C_EXIT);
}

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Signals reach the dispatcher two ways: taken from the process's pending
// set (signal_fd; every thread started after the take-over blocks them), or
// through the handler of a thread that did not block them (the pipe).
void dispatcher() {
  Console& c = console();
  for (;;) {
    pollfd fds[2] = {{c.signal_fd, POLLIN, 0}, {c.pipe_fds[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(c.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        dispatch(event_of(static_cast<int>(info.ssi_signo)));
    }
    if (fds[1].revents & POLLIN) {
      unsigned char b;
      if (read(c.pipe_fds[0], &b, 1) == 1) dispatch(event_of(b));
    }
  }
}

// Takes the signals over (under the lock): the calling thread, and so every
// thread it starts from now on, blocks them, and the dispatcher takes them
// from the pending set. A thread started before keeps them unblocked; the
// handler hands what it gets to the dispatcher.
bool start(Console& c) {
  if (c.started) return true;
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  if (pipe2(c.pipe_fds, O_CLOEXEC) != 0) return false;
  c.signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (c.signal_fd < 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
