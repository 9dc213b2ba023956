// ASCII, binary double and binary float grid files (and GIF images, which the same reader takes) read into
// the extent of the example basin, with each of the three nodata modes.
#include <unistd.h>

#include "gridworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  // The mode follows the last byte, so that every input reads the same way each time.
  fuzz::ReadGridInput(data, size, "input.grd", size > 0 ? data[size - 1] % 3 : 0);
  ::unlink("modell_0.log");  // the fill report of the nodata modes, appended at every read
  return 0;
}
