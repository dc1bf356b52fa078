// vellsvc: the tunnel service program.
#include "dormant/asn1/asn_consts.h"
#include "service/shell/vellsvc.h"

int main(int argc, char** argv) {
  // The ASN.1 library's global objects, built before anything switches
  // library tracing on and destroyed at exit.
  yxAsnGlobalsInit();
  return vellsvc_cmdline(argc, argv);
}
