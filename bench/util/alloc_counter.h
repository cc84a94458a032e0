// Heap allocations of a benchmark binary: linking the alloc counter (the OBJECT
// library vantle_alloc_counter) replaces the global operator new with one that counts,
// so a benchmark reports allocations per operation (AllocationCount() before and after).
#pragma once

#include <cstdint>

// Allocations made through the global operator new since the program started.
uint64_t AllocationCount();
