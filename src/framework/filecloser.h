// A file that is closed however the scope is left, unchecked: a state or series file that was only read,
// or one written whose reader closes it with a check (and sets the handle to null) on the way out of success.
#pragma once

#include <cstdio>

struct FileCloser {
  std::FILE*& f;
  ~FileCloser() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};
