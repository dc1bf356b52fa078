// vellsvc: the tunnel service program.
#include "service/shell/vellsvc.h"

int main(int argc, char** argv) { return vellsvc_cmdline(argc, argv); }
