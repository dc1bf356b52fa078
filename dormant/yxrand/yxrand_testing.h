// Seams for the generator's tests: the clock, the system random source and
// the external source, and the calling thread's generator.
#pragma once

#include <stdint.h>

#include "dormant/yxrand/yxrand.h"

// Seconds since 1970; null restores the real clock.
void yxrand_testing_set_clock(uint32_t (*now)());
// Fills up to n bytes, returns how many it gave; null restores the CryptoAPI
// source.
void yxrand_testing_set_system_random(int (*fill)(unsigned char* buffer, int n));
// The external source (none by default).
void yxrand_testing_set_external_source(int (*fill)(unsigned char* buffer, int n));
// The calling thread's generator, null before it is made.
yxyarrow* yxrand_testing_thread_generator();
