// vellsvc with start-up failures, as the service manager sees them; each
// macro adds one: VELLSVC_FAIL_WORKER (the worker thread cannot be started),
// VELLSVC_FAIL_RUNNING_REPORT (the report of "running" fails).
#include "service/shell/vellsvc.h"

namespace {
#ifdef VELLSVC_FAIL_RUNNING_REPORT
plat::BOOL refuse_running(plat::SvcStatusHandle handle, const plat::service_status* status) {
  if (status->current_state == plat::SERVICE_RUNNING) return 0;
  return plat::svc_set_status(handle, status);
}
#endif
#ifdef VELLSVC_FAIL_WORKER
MtThread* no_thread(MtThreadFunc, void*) { return nullptr; }
#endif
}  // namespace

int main(int argc, char** argv) {
#ifdef VELLSVC_FAIL_RUNNING_REPORT
  zqsvc_set_status_setter(refuse_running);
#endif
#ifdef VELLSVC_FAIL_WORKER
  zqsvc_set_thread_starter(no_thread);
#endif
  return vellsvc_cmdline(argc, argv);
}
