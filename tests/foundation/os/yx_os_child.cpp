// Test helper for the OS layer's tests of processes, named locks and named
// events. The first argument is the action:
//   args                 writes its argv, one per line, to $YX_CHILD_OUT; exit 0
//   exit CODE            ends with CODE (32 bits, through ExitProcess)
//   report-exit CODE     ends with CODE through QxReportError
//   signal NAME          dies of SIGSEGV, SIGFPE or SIGILL
//   lock NAME            takes the named MtMutex, writes "locked", waits for
//                        standard input to close, releases it, exit 0
//   hold NAME            takes the named MtMutex, writes "locked", sleeps until
//                        killed
//   wait NAME MS         writes "ready", waits on the named MtEvent pair and
//                        writes the result (0 signalled, 1 time-out)
//   signal-event NAME M  signals the named MtEvent pair with mode M, exit 0
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "foundation/os/mtevent.h"
#include "platform/process/process.h"

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

int die_of(const char* name) {
  int sig = !std::strcmp(name, "SIGSEGV") ? SIGSEGV
            : !std::strcmp(name, "SIGFPE") ? SIGFPE
            : !std::strcmp(name, "SIGILL") ? SIGILL
                                           : 0;
  if (!sig) return 100;
  // The default action, not a sanitizer's report: the process dies of it.
  signal(sig, SIG_DFL);
  raise(sig);
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string action = argv[1];
  if (action == "args") {
    const char* out = std::getenv("YX_CHILD_OUT");
    if (!out) return 102;
    FILE* f = std::fopen(out, "w");
    if (!f) return 103;
    for (int i = 0; i < argc; i++) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
  }
  if (action == "exit" && argc > 2) plat::exit_process(static_cast<plat::UINT>(std::strtoul(argv[2], nullptr, 0)));
  if (action == "report-exit" && argc > 2) QxReportError(std::atoi(argv[2]), 0, "ending");
  if (action == "signal" && argc > 2) return die_of(argv[2]);
  if ((action == "lock" || action == "hold") && argc > 2) {
    MtMutex* m = MtMutexCreate(argv[2]);
    if (!m || MtMutexLock(m) != 0) return 104;
    say("locked");
    if (action == "hold") {
      for (;;) pause();
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    int r = MtMutexUnlock(m);
    MtMutexDestroy(m);
    return r == 0 ? 0 : 105;
  }
  if (action == "wait" && argc > 3) {
    MtEvent* e = MtEventCreate(argv[2]);
    if (!e) return 106;
    say("ready");
    int r = MtEventWait(e, static_cast<unsigned>(std::atoi(argv[3])));
    std::printf("%d\n", r);
    std::fflush(stdout);
    MtEventDestroy(e);
    return 0;
  }
  if (action == "signal-event" && argc > 3) {
    MtEvent* e = MtEventCreate(argv[2]);
    if (!e) return 107;
    int r = MtEventSignal(e, std::atoi(argv[3]));
    MtEventDestroy(e);
    return r ? 0 : 108;
  }
  return 100;
}
