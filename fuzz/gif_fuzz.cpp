// GIF images read as grids: decoded, resampled onto the extent of the example basin and mapped to values.
#include "gridworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  fuzz::ReadGridInput(data, size, "input.gif", 0);
  return 0;
}
