// ASCII, binary double and binary float grid files (and GIF images, which the same reader takes) read into
// the extent of the example basin, with each of the three nodata modes.
#include <unistd.h>

#include "gridworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  if (fuzz::IsHugeGif(data, size)) return 0;
  fuzz::Log log;
  fuzz::GridWorld& world = fuzz::GridWorld::Get(log.get());
  const std::string path = fuzz::WriteInput("input.grd", data, size);
  // The mode follows the last byte, so that every input reads the same way each time.
  const int mode = size > 0 ? data[size - 1] % 3 : 0;
  double** grid = nullptr;
  try {
    world.ReadGrid(path, &grid, mode, true, false, 0.0, mode == 1, false, false);
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
  if (grid) world.FreeMatrix(grid, 1, world.nrows, 1, world.ncols);
  ::unlink("modell_0.log");  // the fill report of the nodata modes, appended at every read
  world.log = nullptr;
  return 0;
}
