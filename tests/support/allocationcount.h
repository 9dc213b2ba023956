// Counts every allocation by operator new of a test program, so that a test can show that a loop makes
// none, and can make one chosen allocation fail, so that a test can show how a failure is reported.
// Include it in one file of a test program only: it replaces the program's global operator new.
// The sanitizer build keeps its own operators (it pairs every allocation with its release itself), and
// TAVREL_COUNTS_ALLOCATIONS stays undefined there.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gAllocations{0};
// The allocation whose count (gAllocations after it) equals this value throws std::bad_alloc; 0: none.
std::atomic<long> gFailingAllocation{0};
}
#ifndef __SANITIZE_ADDRESS__
#define TAVREL_COUNTS_ALLOCATIONS 1
void* operator new(std::size_t bytes) {
  if (++gAllocations == gFailingAllocation) throw std::bad_alloc();
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
