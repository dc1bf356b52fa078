// Log lines of the objects-database layer: raw lines, written when the
// library trace switch is set or some topic logs at INFO.
#pragma once

#include "foundation/log/qxerror.h"

#define OBJDB_TRACE(...)                                                        \
  do {                                                                          \
    if (QxLibDebug || QxMaxLevel >= QX_LEVEL_INFO) QxPrintRaw(0, 0, __VA_ARGS__); \
  } while (0)
