// vellsvc: the tunnel service program.
#include "dormant/asn1/asn_consts.h"
#include "dormant/objdb/objdb.h"
#include "dormant/yxrand/yxrand.h"
#include "service/shell/vellsvc.h"

int main(int argc, char** argv) {
  // The support libraries' global objects: built here, before anything
  // switches library tracing on, and released by their exit handlers.
  yxAsnGlobalsInit();
  yxrand_startup();
  objdb_startup();
  return vellsvc_cmdline(argc, argv);
}
