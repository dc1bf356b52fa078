// For the driver's fuzz targets: every topic is logged, into the kernel
// debug ring (which keeps a bounded amount, where the event log would keep
// every line). Call once per input; it starts the ring the first time.
#pragma once

#include "driver/klib/vnk_kdebug.h"

inline void vnk_fuzz_start_ring() {
  static const bool started = [] {
    vnk_kdebug_init();
    vnk_kdebug_buf_init(1 << 16, true);
    vnk_kdebug_mask.store(0xFFFFFFFF);
    return true;
  }();
  (void)started;
}
