// ASCII, binary double and binary float stack files read into the extent of the example basin.
#include "gridworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  fuzz::Log log;
  fuzz::GridWorld& world = fuzz::GridWorld::Get(log.get());
  const std::string path = fuzz::WriteInput("input.stk", data, size);
  double*** stack = nullptr;
  try {
    world.ReadStack(path, &stack, size > 0 && data[size - 1] % 2 == 0);
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
  if (stack) world.FreeMatrix3D(stack, 1, world.nrows);
  world.log = nullptr;
  return 0;
}
