// [landuse_table] (old one-line entries and the blocks of every method, both soil-model kinds) and
// [multilayer_landuse], each read from the same input.
#include "tablereader.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  for (int kind : {1, 2})
    fuzz::ReadTable(data, size, "[landuse_table]\n", [kind](modelobject& m) { return ReadLanduseTable(m, kind); });
  fuzz::ReadTable(data, size, "[multilayer_landuse]\n", [](modelobject& m) { return ReadMultilayerLanduseTable(m); });
  return 0;
}
