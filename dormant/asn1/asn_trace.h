// The library's trace line: written through QxPrintRaw only while library
// tracing (QxLibDebug) is on, with its arguments built only then.
#pragma once

#include "foundation/log/qxerror.h"

#define asn_trace(...)                           \
  do {                                           \
    if (QxLibDebug) QxPrintRaw(0, 0, __VA_ARGS__); \
  } while (0)
