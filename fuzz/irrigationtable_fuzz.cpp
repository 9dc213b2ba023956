// [irrigation_table]: fixed schedules, schedule rules and the two kinds of demand.
#include "tablereader.h"
#include "tables/irrigationtable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  fuzz::ReadTable(data, size, "[irrigation]\n1 irrigation on\n[irrigation_table]\n", [](modelobject& m) {
    int32_t flag = 0;
    return ReadIrrigationTable(m, 2, flag);
  });
  return 0;
}
