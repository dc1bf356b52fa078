// vellsvc with one start-up failure, as the service manager sees it:
// built with VELLSVC_FAIL_RUNNING_REPORT the report of "running" fails,
// otherwise the worker thread cannot be started.
#include "service/shell/vellsvc.h"

namespace {
#ifdef VELLSVC_FAIL_RUNNING_REPORT
plat::BOOL refuse_running(plat::SvcStatusHandle handle, const plat::service_status* status) {
  if (status->current_state == plat::SERVICE_RUNNING) return 0;
  return plat::svc_set_status(handle, status);
}
#else
MtThread* no_thread(MtThreadFunc, void*) { return nullptr; }
#endif
}  // namespace

int main(int argc, char** argv) {
#ifdef VELLSVC_FAIL_RUNNING_REPORT
  zqsvc_set_status_setter(refuse_running);
#else
  zqsvc_set_thread_starter(no_thread);
#endif
  return vellsvc_cmdline(argc, argv);
}
