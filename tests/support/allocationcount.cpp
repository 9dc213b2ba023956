// The global operator new of every test program: counts the allocations and fails the one a test chose
// (allocationcount.h).
#include "allocationcount.h"

#ifdef TAVREL_COUNTS_ALLOCATIONS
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
