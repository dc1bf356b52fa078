// The adapter driver hosted by a benchmark process (kept apart from the
// service's headers, whose names for the same control codes would clash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Loads the driver with one adapter from a device node of service "vnk";
// the adapter's short name, or empty on failure.
std::string bench_driver_load();
void bench_driver_unload();
