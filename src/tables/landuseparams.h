// Land-use parameters in time: the names of the vegetation parameters that a land-use entry evaluates
// for a day and a cell, and the record of an evaluation that failed.
//
// The evaluators themselves are members of LanduseTableEntry (landusetable.h, defined in
// landuseparams.cpp). They are pure functions of the entry, the per-cell phenology grids it refers to and
// their arguments: the corrected fixpoint days and the February length of each call live on the stack,
// so sub-models may call them on one shared entry from parallel cell loops.
//
// Every evaluator comes in two forms. The Try... forms never throw and never write the log: they return
// false and fill a LanduseFailure, which a parallel loop keeps and reports after the loop with
// ThrowLanduseFailure. The named forms (AlbedoForDay, RootDepthForDate, ...) are for the main thread: they
// write the failure's entries to the log and throw its code.
#pragma once

#include <cstdint>

class DiagnosticsLog;

// Vegetation parameters given per fixpoint, each a row of the land-use entry.
enum class LanduseParameter : int32_t {
  kAlbedo,          // "Albedo"
  kLai,             // "LAI", leaf area index
  kVcf,             // "VCF", vegetation cover fraction
  kRoughness,       // "Z0", roughness length, m
  kRootDepth,       // "RootDepth", m
  kStemDiameter,    // "SR_StemDiameter"
  kResidueCover,    // "SR_ResidCovrg"
  kRsEvaporation,   // "rs_evaporation", soil surface resistance, s/m
  kRsInterception,  // "rs_interception", s/m
  kRsc,             // "rsc", canopy resistance, s/m
};

// Elevation to which the table days of the fixpoints refer, m; also the elevation of a cell where there is
// no elevation model.
inline constexpr double kLanduseReferenceElevation = 400.0;

// Failure codes of the evaluation.
inline constexpr int32_t kDayCodeOutsideYear = 150;     // a date whose day code is not within 0..366
inline constexpr int32_t kCorrectedDayOutsideYear = 152;  // an altitude-corrected fixpoint day not within -1..366
inline constexpr int32_t kMonthOutsideYear = 154;       // a month not within 1..12 for the monthly rows

// What an evaluation that failed reports. Code 152 names the corrected day and its fixpoint; when the
// root depth was being evaluated, the cell, layer, elevation, day code, land-use code and preset start day
// are kept for the second entry that names the cell.
struct LanduseFailure {
  int32_t code = 0;
  int32_t correctedDay = 0;
  int32_t fixpoint = 0;
  // Code 152: how the day came about, for a message that leads to the table entry: the land use (its name
  // belongs to the table, which outlives the failure), the fixpoint's table day and AltDep (days per m),
  // the cell's elevation (m), or the dynamic start day when the fixpoint follows it.
  const char* landuseName = "";
  int32_t tableDay = 0;
  double altDep = 0;
  bool placedByStart = false;
  int32_t placedStartDay = 0;
  bool rootDepth = false;
  long row = 0;
  long column = 0;
  int32_t layer = 0;
  double elevation = 0;
  int32_t dayCode = 0;
  int32_t landuseCode = 0;
  int32_t tStart = 0;
};

// The first failure of a parallel loop over cells in row, column and layer order: the one that a loop over
// the cells in that order would have met first, whatever the number of threads. Record may be called from
// several threads; the loop's owner reports `failure` after the loop when `failed` is set.
struct FirstLanduseFailure {
  bool failed = false;
  long row = 0, column = 0;
  int32_t layer = 0;
  LanduseFailure failure;

  void Record(long row, long column, int32_t layer, const LanduseFailure& failure);
};

// Writes the log entries of a failure (none for codes 150 and 154) and throws its code.
[[noreturn]] void ThrowLanduseFailure(DiagnosticsLog* log, const LanduseFailure& failure);

// The day code of a date: January 1 is 1, December 31 is 365 or 366 (Gregorian calendar). A month above
// 12 counts as 12; the day is not checked against its month, so day 31 of a 30-day month gives the code of
// the next month's first day. False when the code lies outside 0..366.
bool LanduseDayCode(int64_t day, int64_t month, int64_t year, int32_t& code);
