// A client in a process of its own: a forked child that runs a test body.
// The child is forked before `prepare` runs, so it starts without the
// threads that prepare starts (a child of a threaded process may inherit
// locks held by threads it does not have, the allocator's among them); it
// waits until prepare is done, then runs body and exits with its result,
// while `after` runs here.
#pragma once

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

}  // namespace qtest
