// Inspection of the OS layer's private state, for its tests.
#pragma once

// The capacity of the calling thread's destructor list (0 without a record).
int MtThreadDtorCapacity();
