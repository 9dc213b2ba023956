// Types shared by everything that works per zone (subbasin): the zone table records, the code-to-zone map
// and the statistics registry through which the external coupling finds the latest row of any
// statistics table by name.
#pragma once

#include <cmath>
#include <cstdint>

// One zone of a zone table. Entry 0 describes the whole area, entries 1..n the zones in ascending code
// order. The two cell counts and the last field double as accumulators of whoever owns the table: a
// statistics table uses areaSum as the sum of cell weights C, cellCount as the weighted value sum S and
// areaSum2 as the area-weighted weight sum W.
struct ZoneRecord {
  double areaSum;    // sum of the relative cell areas of the zone's cells (1 per cell without "RelCellArea")
  double cellCount;  // number of cells
  double code;       // zone code 0..32767 (entry 0: unused)
  double relArea;    // relative area of the zone; entry 0: total area of all zones in km²
  double areaSum2;   // second area sum, an accumulator
};
static_assert(sizeof(ZoneRecord) == 5 * sizeof(double), "a zone record is five doubles");

// The code-to-zone map is an array of kZoneMapSize 32-bit integers indexed by the zone code 0..32767,
// holding the code's entry in the zone table (0 for a code that no cell has).
inline constexpr int kMaxZoneCode = 32767;
inline constexpr int kZoneMapSize = kMaxZoneCode + 1;
// Most zones of the set-up's zone table and of a ranked subbasin table.
inline constexpr int kMaxZones = 16000;
inline constexpr int kMaxSubbasins = 10000;

// Zone code of a zone-grid value: its integer part, where values between -2 and 0 count as code 0 (the
// integer part plus one half, truncated). -1 when the value is no zone code (outside 0..32767, or NaN).
// The ranking and every later look-up through the code map use this one conversion.
inline int32_t ZoneCodeOf(double value) {
  const double code = std::trunc(std::trunc(value) + 0.5);
  return (code >= 0.0 && code <= double(kMaxZoneCode)) ? int32_t(code) : -1;
}

// Entry of the set-up's zone table for a zone-grid value: 0 for a value that is no zone code or whose code
// lies beyond the map (which covers codes 0..largestCode). Every user of that table looks cells up here.
inline int32_t ZoneIndexOf(const int32_t* codeMap, int32_t largestCode, double value) {
  const int32_t code = ZoneCodeOf(value);
  return (codeMap && code >= 0 && code <= largestCode) ? codeMap[code] : 0;
}

// One entry of the statistics registry: ten 64-bit words. A statistics table copies its own block into
// the first free entry (one whose latest-values pointer is null) when it writes its header; the arrays
// stay owned by the table and are shared, so the registry always sees the latest row's values. Columns
// are indexed from 1; the name is "<statistic>_submodel:<module>".
struct StatRegistryEntry {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t hour = 0;
  uint64_t columns = 0;       // column count (zone columns and, for a plain table, the total)
  double* latest = nullptr;   // values of the latest row
  double* second = nullptr;   // second value array (the coupling accumulates its sums here)
  double* areas = nullptr;    // relative area (or the routing model's value) of every column
  char* name = nullptr;       // table name text
  uint64_t* codes = nullptr;  // zone code of every column (0 for the total)
};
static_assert(sizeof(StatRegistryEntry) == 10 * 8, "a registry entry is ten 64-bit words");

// The application owns kStatRegistryCapacity + 1 zeroed entries and hands the table and the capacity to
// every model object.
inline constexpr int kStatRegistryCapacity = 200;
