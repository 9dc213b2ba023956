// [soil_table]: old one-line entries and MultipleHorizons blocks, for both soil-model kinds.
#include "tablereader.h"
#include "tables/soiltable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  for (int kind : {1, 2})
    fuzz::ReadTable(data, size, "[soil_table]\n", [kind](modelobject& m) { return ReadSoilTable(m, kind); });
  return 0;
}
