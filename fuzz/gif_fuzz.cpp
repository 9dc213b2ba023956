// GIF images read as grids: decoded, resampled onto the extent of the example basin and mapped to values.
#include "gridworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  if (fuzz::IsHugeGif(data, size)) return 0;
  fuzz::Log log;
  fuzz::GridWorld& world = fuzz::GridWorld::Get(log.get());
  const std::string path = fuzz::WriteInput("input.gif", data, size);
  double** grid = nullptr;
  try {
    world.ReadGrid(path, &grid, 0, true, false, 0.0, false, false, false);
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
  if (grid) world.FreeMatrix(grid, 1, world.nrows, 1, world.ncols);
  world.log = nullptr;
  return 0;
}
