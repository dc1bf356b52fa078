// A client in a process of its own: a forked child that runs a test body.
// The child is forked before `prepare` runs, so it starts without the
// threads that prepare starts (a child of a threaded process may inherit
// locks held by threads it does not have, the allocator's among them); it
// waits until prepare is done, then runs body and exits with its result,
// while `after` runs here.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qtest {

// The child's exit status, or -1 when it could not be run or did not exit.
template <class Prepare, class Body, class After>
int run_forked_child(Prepare prepare, Body body, After after) {
  int go[2];
  if (pipe(go) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(99);
    _exit(body());
  }
  ::close(go[0]);
  prepare();
  bool told = ::write(go[1], "g", 1) == 1;
  ::close(go[1]);
  if (told) after();
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The kill -9 of a process in the middle of its work: a forked child runs
// `body` (which returns 0 when it did its part, else the child exits with
// that status), tells it is ready and waits; it is killed then. Whether it
// got ready and died by the kill.
template <class Body>
bool run_child_then_kill(Body body) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    if (int rc = body()) _exit(rc);
    if (::write(ready[1], "r", 1) != 1) _exit(99);
    pause();
    _exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  bool got_ready = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  return waitpid(child, &status, 0) == child && got_ready && WIFSIGNALED(status);
}

}  // namespace qtest
