// vellsvc whose worker thread is held before it starts the service's
// components until the named event "Global\QuillanTestWorkerGo" is signalled:
// controls that arrive while the worker is still starting.
#include "platform/sync/sync.h"
#include "service/shell/vellsvc.h"

namespace {

MtThreadFunc g_function = nullptr;
void* g_argument = nullptr;

int held_worker(void*) {
  plat::HANDLE go = plat::create_event(nullptr, plat::TRUE, plat::FALSE, "Global\\QuillanTestWorkerGo");
  if (go) {
    plat::wait_for_single(go, plat::INFINITE);
    plat::close_handle(go);
  }
  return g_function(g_argument);
}

MtThread* held_thread(MtThreadFunc function, void* argument) {
  g_function = function;
  g_argument = argument;
  return MtThreadCreate(held_worker, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  zqsvc_set_thread_starter(held_thread);
  return vellsvc_cmdline(argc, argv);
}
