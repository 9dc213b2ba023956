// Settings of the model's test hooks for inputs of a few hundred bytes and a few steps. The model reads
// station files in blocks of 2 MiB and keeps 2 MiB of rows per output table: an input would never reach the
// end of a block or fill a buffer, and allocating and clearing the megabytes would take most of its time. With
// blocks of a few records and buffers of a few rows, every input crosses block boundaries and flushes full
// buffers, at a fraction of the cost. A grid file that cannot be opened is tried again without waiting: a
// section may name any file, and a second of waiting for each would take most of the time.
#pragma once

#include "framework/gridformat.h"
#include "framework/outputbuffer.h"
#include "meteo/stationfile.h"

namespace fuzz {

inline void TuneForSmallInputs() {
  meteo::BlockSizes sizes;
  sizes.stationBytes = 640;  // 8 records of 5 stations
  sizes.regressionRecords = 8;
  sizes.headerBytes = 64;
  sizes.lineBytes = 256;
  meteo::SetBlockSizes(sizes);
  output::SetBufferBytes(256);  // 4 rows of a table of two subbasins
  SetGridOpenRetryMs(0);
}

}  // namespace fuzz
