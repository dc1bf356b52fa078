// Library trace lines: unfiltered raw lines, written only when library
// tracing is on (QxLibDebug set, or the ALL level at least INFO).
#pragma once

#include "foundation/log/qxerror.h"

#define lib_trace(...)                \
  do {                                \
    if (QxLibTraceEnabled())               \
      QxPrintRaw(0, 0, __VA_ARGS__);  \
  } while (0)

// The same with the text of the thread's last OS error appended.
#define lib_trace_os_error(...)       \
  do {                                \
    if (QxLibTraceEnabled())               \
      QxPrintRaw(0, -1, __VA_ARGS__); \
  } while (0)
