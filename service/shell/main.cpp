// vellsvc: the tunnel service program.
#include "dormant/objdb/objdb.h"
#include "dormant/yxrand/yxrand.h"
#include "service/shell/vellsvc.h"

int main(int argc, char** argv) {
  // The support libraries' globals: built here, released by their exit
  // handlers.
  yxrand_startup();
  objdb_startup();
  return vellsvc_cmdline(argc, argv);
}
