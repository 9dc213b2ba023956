// Dump files of the soil column: with the dump mode of the command line, a cell whose water content,
// snow layering, soil temperature or baseflow rate leaves the expected range after the flow of a water
// sub-step gets a binary file of its column state at the start of that sub-step (".dmp") and, with heat
// transport or the layered snow pack, a readable file that sets the current values beside the start values
// (".dmp_asc"). The run then goes on, ends, or repairs the misbehaving values, as the options say.
//
// Column blocks hold the indices -S..N (S snow layers, N the largest number of soil layers) contiguously,
// element 0 of a block being index -S. Snow blocks hold the snow layer numbers 0..S.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Options of the dump mode (from the command line) and the count of events of the run.
struct SoilDumpOptions {
  bool dumpMode = false;
  bool closeAfterDump = false;
  bool repairAfterDump = false;
  int64_t maxDumpFiles = 0;  // 0: no limit
};

// Sizes of a dump: they decide which blocks the files hold.
struct SoilDumpLayout {
  int32_t snowLayers = 0;   // S
  int32_t soilLayers = 0;   // N
  int32_t vegLayers = 0;    // V
  bool heat = false;        // heat transport
  bool layeredSnow = false;
  int32_t ColumnSize() const { return soilLayers + snowLayers + 1; }
};

enum SoilDumpColumn {
  kDumpRiverIn, kDumpRiverOut, kDumpSuctionOld, kDumpThetaOld, kDumpThetaPrev, kDumpHydraulicHead,
  kDumpGeodeticHead, kDumpQDown, kDumpInterflowOut, kDumpThetaSat, kDumpThickness, kDumpThetaWork,
  kDumpThetaRes, kDumpTheta, kDumpColumnBlocks
};
enum SoilDumpHeatColumn {
  kDumpSE, kDumpTemperature, kDumpLambda, kDumpDEdT, kDumpHeatCapacity, kDumpHeatFlux, kDumpTemperatureNew,
  kDumpHeatBlocks
};
enum SoilDumpSnowBlock { kDumpSweSolid, kDumpSweLiquid, kDumpSnowDensity, kDumpSnowThickness, kDumpSnowBlocks };

// The content of a binary dump. The storage is sized once for a layout (per row or thread); filling a
// snapshot then only copies values.
struct SoilDumpRecord {
  explicit SoilDumpRecord(const SoilDumpLayout& layout);
  SoilDumpLayout layout;
  int32_t rootLayer = 0;  // deepest root layer of the last root-uptake call
  double meanSuction = 0;
  double inputFlux = 0;
  double baseflow = 0;
  std::vector<double> realTranspiration;  // 0..V
  std::vector<double> column[kDumpColumnBlocks];
  std::vector<double> heatColumn[kDumpHeatBlocks];  // with heat transport
  double heatStepSeconds = 0;
  std::vector<double> snow[kDumpSnowBlocks];  // with the layered snow pack
  double upperIndexSnow = 0, snowStorageSolid = 0, snowStorageLiquid = 0, snowStorageTotal = 0;
  int32_t soilType = 0;
  std::vector<double> landuse;  // 1..V at element 0..V-1, the current values
  int32_t hour = 0, day = 0, month = 0, year = 0;
  double waterSubsteps = 0;  // N of the cell
  double dt = 0;             // s
  int32_t top = 0;           // top index of the column
  double heatSteps = 0;      // with heat transport
  int32_t heatPerWater = 0;
  double airTemperature = 0;
  double surfaceTemperature = 0;  // current T_surf
};

// Writes the binary dump (native byte order, doubles of 8 and integers of 4 bytes, no gaps). Returns false
// when the file could not be written completely; a file it began is then removed.
bool WriteSoilDump(const char* path, const SoilDumpRecord& r);
// Reads a binary dump of the record's layout into it; false when the file is missing, short or longer.
bool ReadSoilDump(const char* path, SoilDumpRecord& r);

// The events found in the column after the flow. Indices are column indices (-S+1..N), -1 when absent.
struct SoilDumpEvents {
  bool dgw = false;
  bool theta = false;
  bool thetaSnow = false;
  bool heat = false;
  int32_t thetaIndex = 0, thetaSnowIndex = 0, heatIndex = 0;
  bool Any() const { return dgw || theta || thetaSnow || heat; }
};

// Values the checks read. Column pointers are addressed by column index (-S..N).
struct SoilDumpCheckInput {
  int32_t snowLayers = 0, soilLayers = 0;
  double baseflow = 0;
  const double* theta = nullptr;
  const double* thetaSat = nullptr;
  // With heat transport: current and start temperatures, the top index and n-factor times T_surf.
  const double* temperature = nullptr;
  const double* temperatureStart = nullptr;
  int32_t top = 0;
  double surfaceBound = 0;
};
SoilDumpEvents CheckSoilColumn(const SoilDumpCheckInput& in);

// "MPI_0_theta(3)_dump_row_12_col_40_substep_2_2020010106.dmp": the events, the cell, the water sub-step
// (1..N), the date and the extension (".dmp" or ".dmp_asc").
std::string SoilDumpFileName(const SoilDumpEvents& e, int process, long row, long col, int substep, int year,
                             int month, int day, int hour, const char* extension);

// What the run does after an event once the counter has grown (count = events so far, this one included).
enum class SoilDumpAction { kClose, kRepair, kRepairWithMessage, kRepairWithLastMessage, kNothing };
// Whether the files of the event that makes the count 'countBefore + 1' are written.
inline bool SoilDumpWritesFiles(const SoilDumpOptions& o, int64_t countBefore) {
  return o.maxDumpFiles == 0 || countBefore < o.maxDumpFiles;
}
SoilDumpAction SoilDumpAfterEvent(const SoilDumpOptions& o, int64_t count);

// Entries of the log for the actions.
extern const char* const kSoilDumpCloseText;   // FATAL entry, the run ends with kSoilDumpCloseCode
extern const char* const kSoilDumpRepairText;  // DEBUG entry
extern const char* const kSoilDumpRepairLastText;  // added to the last repair message before its end
inline constexpr int kSoilDumpCloseCode = 199;

// Resets the misbehaving values of the events: the baseflow to +-10, water contents of the soil layers to
// 0..theta_sat, temperatures of the soil layers to -70..70 and local extremes to the nearest neighbour
// value. theta, thetaSat, temperature and temperatureStart are addressed by column index.
struct SoilDumpRepairInput {
  int32_t soilLayers = 0;
  double* baseflow = nullptr;
  double* theta = nullptr;
  const double* thetaSat = nullptr;
  double* temperature = nullptr;
  const double* temperatureStart = nullptr;
  double airBound = 0;  // n-factor times the air temperature
};
void RepairSoilColumn(const SoilDumpEvents& e, const SoilDumpRepairInput& in);

// The readable file: current values beside the snapshot's, with heat transport or the layered snow pack.
// current holds the current values in the same blocks as the snapshot. Returns false when the file could
// not be written completely (a file it began is then removed); writes nothing without heat transport and
// layered snow.
bool WriteSoilDumpText(const char* path, const SoilDumpRecord& current, const SoilDumpRecord& snapshot,
                       double snapshotSurfaceTemperature);
