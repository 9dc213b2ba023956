// Time-series tables of inflows, abstractions and observed discharge, read row by row to the end with a
// small byte budget, so that the buffer is refilled many times.
#include "framework/timeseries.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  const std::string path = fuzz::WriteInput("table.txt", data, size);
  const uint64_t budget = size > 0 && data[0] % 2 ? 100 : 1000000;
  TimeSeriesReader reader(path, budget);
  double sum = 0;
  for (int steps = 0; (reader.state == TimeSeriesReader::kOpen || reader.state == TimeSeriesReader::kLastRows) &&
                      steps < 100000;
       ++steps) {
    int32_t y, m, d, h;
    reader.GetDate(y, m, d, h);
    for (int64_t c = -1; c <= reader.N; ++c) sum += reader.GetValue(c);
    reader.Next();
  }
  reader.SetRow(-1);
  reader.Next();
  reader.MoveRow(-1);
  reader.FreeBuffers();
  return sum == 12345.678 ? 1 : 0;
}
