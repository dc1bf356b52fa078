// Interim interface information: the library is not built yet, so it never
// starts.
#include "foundation/log/qxerror.h"
#include "service/ifinfo/zqii.h"

int zqii_start(int) {
  QX_LOG("zqii", 0, 0, "%s: interface information is not built yet", "zqii_start");
  return -1;
}

void zqii_stop() {}
