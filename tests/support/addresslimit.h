// Limits the address space of the calling process to what it has mapped now plus `extraBytes`, so that a
// test run in a death-test child can show that a reader does not reserve memory its input only promises.
// The address sanitizer reserves far more address space than such a limit leaves: its builds skip it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace testutil {

inline void LimitAddressSpace(rlim_t extraBytes) {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + extraBytes;
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace testutil
