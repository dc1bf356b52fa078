// vellsvc whose worker thread cannot be started: the service's start
// failure as the service manager sees it.
#include "service/shell/vellsvc.h"

namespace {
MtThread* no_thread(MtThreadFunc, void*) { return nullptr; }
}  // namespace

int main(int argc, char** argv) {
  zqsvc_set_thread_starter(no_thread);
  return vellsvc_cmdline(argc, argv);
}
