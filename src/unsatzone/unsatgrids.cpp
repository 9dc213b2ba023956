// The grids of the unsaturated zone at construction: the grids it borrows, its statistics tables, the
// initial state of the soil columns for each read mode of the state grids, its output grids, the control
// point, the glacier coupling, the heat parameters of the soil table and the stacks of the layered snow
// pack.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/textformat.h"
#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "unsatzone/unsatzon.h"
#include "framework/runfiles.h"

double WaterContentBetweenDepths(const SoilTableEntry& soil, const double* thickness, const double* water,
                                 int layers, int mode, double top, double bottom, double nodata) {
  if (bottom <= 0 || top < -0.0001) return nodata;
  double total = 0;
  for (int j = 1; j <= layers; ++j) total += thickness[j];
  if (bottom > total - 1e-8 || bottom == 9999) bottom = total - 1e-8;
  if (bottom - top <= 1e-8) return 1.0;
  double result = 0;
  double upper = 0;  // depth of the top of layer j
  for (int j = 1; j <= layers; ++j) {
    const double lower = upper + thickness[j];
    // The part of layer j between top and bottom; depths within 1e-8 of a boundary count as on it.
    const double from = std::max(upper, top);
    const double to = std::min(lower, bottom);
    const double part = to - from;
    if (part > 1e-8) {
      if (mode == 1)
        result += part * water[j];
      else
        result += water[j] / soil.theta_sat[size_t(j)] * part / (bottom - top);
    }
    upper = lower;
    if (upper >= bottom - 1e-8) break;
  }
  return result;
}

// ---------------------------------------------------------------- registry

int unsatzonmodellklasse::SubbasinOf(long r, long c) const {
  const double v = subbasinGrid[r][c];
  if (v == nodata) return 0;
  const double code = std::floor(v + 0.5);
  if (!(code >= 0 && code < double(subbasinCodeMap.size()))) return 0;
  return subbasinCodeMap[size_t(code)];
}

int unsatzonmodellklasse::NextIndex() {
  const int i = FreeGridIndex();
  if (i >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no more free grids in memeory, (max. ", kRegistryFull, ")!");
  return i;
}

double** unsatzonmodellklasse::NewGrid(double active, double other) {
  double** g = matrix(1, nrows, 1, ncols, nrows);
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = (r >= firstRowOfProcess && r <= lastRowOfProcess && IsActive(r, c)) ? active : other;
  return g;
}

double*** unsatzonmodellklasse::NewStack(int32_t levels, double active, double other) {
  double*** s = Matrix3D(1, nrows, 1, ncols, levels, nrows);
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) {
      const double v = (r >= firstRowOfProcess && r <= lastRowOfProcess && IsActive(r, c)) ? active : other;
      for (int l = 0; l <= levels; ++l) s[r][c][l] = v;
    }
  return s;
}

void unsatzonmodellklasse::Register(double** grid, double*** stack, int32_t levels, const std::string& fileName,
                                    RegistryGridName name, int32_t writeCode) {
  // Owned from here on, so that a failure below still frees it.
  if (stack && !grid) grid = NewGrid(0.0, nodata);
  slots.push_back(Slot{grid, stack, 0, true});
  const int index = NextIndex();
  RegisterGrid(index, fileName.c_str(), grid, stack, levels, name, writeCode, 1, nrows);
  slots.back().index = index;
}

double** unsatzonmodellklasse::ReadStateGrid(const FileSpec& spec, const ValueRange& range) {
  double** g = nullptr;
  try {
    ReadGrid(spec.fileName, &g, 0, true, true, 0.0, false, true, false);
    CheckStateValues(spec.fileName, g, nullptr, 1, range, false);
  } catch (...) {
    if (g) FreeMatrix(g, 1, nrows, 1, ncols);
    throw;
  }
  return g;
}

double*** unsatzonmodellklasse::ReadStateStack(const FileSpec& spec, int32_t levels, const char* message,
                                                const ValueRange& range, bool emptyLayers) {
  double*** s = nullptr;
  const int32_t read = ReadStack(spec.fileName, &s, true);
  if (read != levels) {
    FreeMatrix3D(s, 1, nrows);
    ThrowFatal(log, 13, message, spec.fileName, " (there are ", read, " level, it must be ", levels);
  }
  try {
    CheckStateValues(spec.fileName, nullptr, s, levels, range, emptyLayers);
  } catch (...) {
    FreeMatrix3D(s, 1, nrows);
    throw;
  }
  return s;
}

// What an earlier run left at a cell it computed: a water content above 1, a negative store or no value at
// all (nodata, taken for a number it would put -9999 mm into the balance) was written by no run (a file
// edited or mixed up), and a warm start would go on from it unnoticed. Checked once at set-up, serially,
// so that the cell named is the first in row order.
void unsatzonmodellklasse::CheckStateValues(const std::string& fileName, double** grid, double*** stack,
                                            int32_t levels, const ValueRange& range, bool emptyLayers,
                                            const std::string& subject) {
  const double fileNodata = headerBuffer[5];  // of the file just read
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = std::max<long>(1, rowExtents[r].first); c <= std::min<long>(ncols, rowExtents[r].last); ++c) {
      if (!IsActive(r, c)) continue;
      for (int32_t l = stack ? 1 : 0; l <= (stack ? levels : 0); ++l) {
        const double v = stack ? stack[r][c][l] : grid[r][c];
        if (v == nodata || v == fileNodata) {
          if (emptyLayers) continue;
          StateHoleError(subject.empty() ? "the state of the soil columns" : subject, fileName, r, c, stack ? l : -1);
        }
        if (range.Contains(v)) continue;
        const std::string where = (subject.empty() ? "" : subject + " at ") +
                                  (stack ? FormatText("row %ld, column %ld, level %d", r, c, int(l))
                                         : FormatText("row %ld, column %ld", r, c));
        StoredValueOutOfRange(log, "", where.c_str(), v, range, fileName);
      }
    }
}

// ---------------------------------------------------------------- borrowed grids

void unsatzonmodellklasse::BindGrids() {
  const size_t L = size_t(vegetationLayers);
  for (auto* v : {&landuse, &rootDepth, &vegetationCoverage, &leafAreaIndex, &canopyResistance, &intercepResistance,
                  &roughnessLength, &potTranspiration, &realTranspiration})
    v->assign(L + 1, nullptr);
  const struct {
    std::vector<double**>* grids;
    RegistryGridName stem;
  } perLayer[] = {{&landuse, grids::kLanduse},
                  {&rootDepth, grids::kRootDepth},
                  {&vegetationCoverage, grids::kVegetationCoverage},
                  {&leafAreaIndex, grids::kLeafAreaIndex},
                  {&canopyResistance, grids::kSurfaceCanopyResistance},
                  {&intercepResistance, grids::kSurfaceIntercepResistance},
                  {&roughnessLength, grids::kRoughnessLength}};
  for (const auto& p : perLayer)
    for (size_t l = 1; l <= L; ++l) (*p.grids)[l] = Bind(LayerGridName(p.stem, int(l)));
  for (size_t l = 0; l <= L; ++l) {
    potTranspiration[l] = Bind(LayerGridName(grids::kPotTranspiration, int(l)));
    realTranspiration[l] = Bind(LayerGridName(grids::kRealTranspiration, int(l)));
  }
  surfaceEvaporationResistance = Bind(grids::kSurfaceEvaporationResistance);
  albedo = Bind(grids::kAlbedo);
  potentialEvaporation = Bind(grids::kPotentialEvaporation);
  realEvaporation = Bind(grids::kRealEvaporation);
  slopeAngle = Bind(grids::kSlopeAngle);
  RequireBasinValues(slopeAngle, grids::kSlopeAngle.name, registry[FindGrid(grids::kSlopeAngle)].fileName);
  soilTypes = Bind(grids::kSoilTypes);
  if (irrigationTable) irrigationCodes = Bind(grids::kIrrigationCodes);
  gwStorageCoeff1 = BindIfPresent(LayerGridName(grids::kGwStorageCoeff, 1));
  gwKx1 = BindIfPresent(LayerGridName(grids::kGwKx, 1));
  gwKy1 = BindIfPresent(LayerGridName(grids::kGwKy, 1));
  if (pondParameter == 1) {
    maxPondingStorage = Bind(grids::kMaxPondingStorage);
    // A depth that holds water: a negative one would give water to every cell it ponds on.
    CheckGridValues(maxPondingStorage, 1, nrows, kNonNegative, 22, "the maximum ponding depth",
                    registry[FindGrid(grids::kMaxPondingStorage)].fileName);
    // The grid is given in m; the columns work in mm.
    if (processNumber == 0)
      for (long r = 1; r <= nrows; ++r)
        for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
          if (zoneGrid[r][c] != nodata) maxPondingStorage[r][c] *= 1000.0;
  }
  if (drainageParameter == 1) {
    drainageDepth = Bind(grids::kDrainageDepth);
    drainageDistance = Bind(grids::kDrainageDistance);
  }
  if (clayParameter == 1) clayDepth = Bind(grids::kClayDepth);

  snowstorageSolid = BindIfPresent(grids::kSnowstorageSolid);
  flowTimes = BindIfPresent(grids::kFlowTimes);
  // A travel time below 0 is none that any cell has (nodata marks a cell without one), and one beyond a
  // year none that any basin has.
  if (flowTimes)
    CheckGridValues(flowTimes, firstRowOfProcess, lastRowOfProcess, kTravelTime, 6, "the flow travel time",
                    registry[FindGrid(grids::kFlowTimes)].fileName);
  if (!flowTimes)
    SayNoFlowTimes();
  if (heatTransferSwitch > 0) {
    temperature = Bind(grids::kTemperature);
    if (const int i = LookupGrid(grids::kTLowerBoundaryCondition, false)) {
      lowerBoundaryTemperature = registry[i].grid;
      lowerBoundaryIndex = i;
    }
    if (const int i = LookupGrid(grids::kHeatFluxLowerBoundaryCondition, false)) {
      heatFluxLowerBoundaryGrid = registry[i].grid;
      heatFluxLowerBoundary = 1;
    }
  }
}

// ---------------------------------------------------------------- statistics

void unsatzonmodellklasse::CreateStatistic(Statistic id, const char* title, int precision) {
  StatisticTable& s = statistics[id];
  // Each table accumulates in its own copy of the soil-model zone table.
  s.zones = subbasins;
  for (ZoneRecord& z : s.zones) z.areaSum = z.cellCount = z.areaSum2 = 0.0;
  std::snprintf(s.path.data(), s.path.size(), "%s", s.spec.fileName.c_str());
  int rc = 0;
  s.table = std::make_unique<zonalstatistic>(rc, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), zoneCount, s.spec.writeCode, precision, s.path.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (rc != 0) throw rc;
  s.table->WriteHeader(title, moduleName.c_str(), statRegistry, statRegistrySize);
}

void unsatzonmodellklasse::CreateStatistics() {
  CreateStatistic(kStatGWSTAND, "groundwater level [m below surface] (GWSTAND)", 5);
  CreateStatistic(kStatGWN, "groundwater recharge per zone [mm] (GWN)", 5);
  CreateStatistic(kStatSB1, "rel. soil moisture 0..root depth per zone ", 5);
  CreateStatistic(kStatSB2, "abs. soil moisture 0..profile depth per zone ", 5);
  CreateStatistic(kStatROOT, "root depth [mm per zone] ", 5);
  CreateStatistic(kStatINFEX, "Infiltration excess [mm per zone]  ", 5);
  CreateStatistic(kStatQD, "direct discharge [mm per Zone] (QD)", 6);
  CreateStatistic(kStatQI, "Interflow [mm per zone]", 6);
  CreateStatistic(kStatQB, "base flow [mm per Zone]", 6);
  CreateStatistic(kStatQg, "total runoff [mm per zone] (sum of QB, QI und QD)", 6);
  CreateStatistic(kStatMACRO, "macropore_infiltration_per_zone_[mm] ", 6);
  CreateStatistic(kStatINFILT, "total_infiltration_per_zone_[mm] ", 6);
  if (method == 3) CreateStatistic(kStatSUBSTEPS, "Number_of_Substeps_per_Time_Step[-] ", 6);
  if (!statistics[kStatUNCONV].spec.fileName.empty())
    CreateStatistic(kStatUNCONV, "Number_of_Unconverged_Substeps_per_Time_Step[-] ", 6);
  if (heatTransferSwitch > 0) CreateStatistic(kStatThawDepth, "soil thaw depth [m] ", 5);
  if (!statistics[kStatTransit].spec.fileName.empty())
    CreateStatistic(kStatTransit, "Runoff_in_Transit_Soil_Columns", 6);
}

// ---------------------------------------------------------------- soil table

void unsatzonmodellklasse::ComputeMaxLayers() {
  if (!soilTable || soilTable[0].code < 1)
    ThrowFatal(log, 30, "FATAL: in modul ", moduleName, ":\n", "the soil table ([soil_table]) holds no soil type");
  maxLayers = 0;
  for (int i = 1; i <= soilTable[0].code; ++i) maxLayers = std::max(maxLayers, soilTable[i].layerCount);
  soilTable[0].layerCount = maxLayers;
  if (maxLayers < 1) ThrowFatal(log, 30, "FATAL: in modul ", moduleName, ":\n", "the soil types have no layers");
}

void unsatzonmodellklasse::CheckSoilTypes() {
  // Every column is read with the layers of its soil type up to maxLayers: each active cell needs an entry
  // that has them all.
  const int count = soilTable[0].code;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      const double v = soilTypes[r][c];
      if (!(v >= 1 && v <= count && v == std::floor(v)) || soilTable[long(v)].layerCount != maxLayers)
        ThrowFatal(log, 32, "FATAL: in modul ", moduleName, ":\n", "soil type ", v, " of the cell (row ", r,
                   ", column ", c, ") is no entry of the soil table with ", maxLayers, " layers");
    }
}

void unsatzonmodellklasse::CompleteSoilHeatParameters() {
  for (int i = 1; i <= soilTable[0].code; ++i) CompleteHeatParameters(soilTable[i]);
}

// The heat values an entry leaves open (negative) take those of [heat_transfer]; then its suction tables.
void unsatzonmodellklasse::CompleteHeatParameters(SoilTableEntry& e) const {
  for (int l = 1; l <= e.layerCount; ++l) {
    if (e.DryDensity[size_t(l)] < 0) e.DryDensity[size_t(l)] = dTModRhoDrySoil;
    if (e.DryHeatCapacity[size_t(l)] < 0) e.DryHeatCapacity[size_t(l)] = dTModCDrySoil;
    if (e.DryThermalConduct[size_t(l)] < 0) e.DryThermalConduct[size_t(l)] = dTModLamDrySoil;
  }
  if (e.KMinFrozenSoil < 0) e.KMinFrozenSoil = dTModKmin;
  for (int l = 1; l <= e.layerCount; ++l) e.BuildSuctionTables(l, dTModFactor);
}

// ---------------------------------------------------------------- initial state of the columns

void unsatzonmodellklasse::CreateLowerBoundaryTemperature() {
  // The temperature below the deepest layer follows the elevation of the surface.
  double** g = NewGrid(0.0, nodata);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (IsActive(r, c)) g[r][c] = dTModLapseRate * geodeticHeads[r][c][0] + dTModLowBoundBase;
  Register(g, nullptr, 1, "T_Lower_Boundary_Condition", grids::kTLowerBoundaryCondition, 0);
  lowerBoundaryTemperature = g;
  lowerBoundaryFromLapseRate = true;
  lowerBoundaryIndex = slots.back().index;
  char fileName[64];
  std::snprintf(fileName, sizeof fileName, "%s_%.03d", grids::kTLowerBoundaryCondition.name, processNumber);
  WriteGrid(fileName, g, writeAsciiGrids, writeDoubleGrids);
}

void unsatzonmodellklasse::CheckLowerBoundaryTemperature() {
  if (heatTransferSwitch <= 0 || !lowerBoundaryTemperature || (heatFluxLowerBoundary && heatFluxLowerBoundaryGrid))
    return;
  // The ground below the columns lies near the mean air temperature of the place: from some -30 degrees C
  // under polar ice to some 30 degrees C in the tropics. A boundary beyond that (a lapse rate with the
  // wrong sign, in K per 100 m, a base in kelvin) warms or chills every column from below with no other
  // sign of it.
  constexpr double kLowest = -30.0, kHighest = 35.0;  // degrees C
  long outside = 0, cells = 0, firstRow = 0, firstColumn = 0;
  double lowest = 0, highest = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c)) continue;
      ++cells;
      const double T = lowerBoundaryTemperature[r][c];
      if (T >= kLowest && T <= kHighest) continue;
      if (outside++ == 0) {
        firstRow = r;
        firstColumn = c;
        lowest = highest = T;
      }
      lowest = std::min(lowest, T);
      highest = std::max(highest, T);
    }
  if (outside == 0) return;
  *log << "WARNING: " << moduleName << ": the lower boundary temperature of heat transport ("
       << (lowerBoundaryFromLapseRate ? "dTModLowBoundBase + dTModLapseRate x elevation of [heat_transfer]"
                                      : "the grid \"T_Lower_Boundary_Condition\"")
       << ") lies outside " << kLowest << " to " << kHighest << " degrees C at " << outside << " of " << cells
       << " cells, from " << FormatText("%.4g", lowest) << " to " << FormatText("%.4g", highest)
       << " degrees C (the first at row " << firstRow << ", column " << firstColumn << ": "
       << FormatText("%.4g", lowerBoundaryTemperature[firstRow][firstColumn]) << "): "
       << (lowerBoundaryFromLapseRate ? "are dTModLowBoundBase (degrees C at elevation 0) and dTModLapseRate (K per m "
                                        "of elevation, negative where it gets colder uphill) right?"
                                      : "are its values degrees C?")
       << "[end-entry]";
}

// Geodetic heights of the layer bottoms from the elevation model; nodata below the surface elsewhere.
void unsatzonmodellklasse::ComputeInitialColumns(bool tableFromGrid) {
  const int N = maxLayers;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      double* z = geodeticHeads[r][c];
      double* w = theta[r][c];
      double* h = hydraulicHeads[r][c];
      if (!IsActive(r, c)) {
        for (int l = 1; l <= N; ++l) z[l] = w[l] = h[l] = nodata;
        continue;
      }
      const SoilTableEntry& soil = SoilOf(r, c);
      z[0] = elevation[r][c];
      for (int l = 1; l <= N; ++l) z[l] = z[l - 1] - soil.thickness[size_t(l)];
      // The groundwater layer g: the layers above the middle of layer g + 1 start in hydrostatic
      // equilibrium with a water table there, the layers below saturated.
      int g;
      if (tableFromGrid) {
        const double D = -groundwaterDistance[r][c];
        if (D <= z[0] - z[1]) {
          g = 0;
        } else {
          g = N;
          for (int k = 1; k + 1 <= N; ++k)
            if (z[0] - z[k + 1] >= D) {
              g = k;
              break;
            }
        }
      } else {
        const double layer = std::floor((N - 1) / iniGwLevel) + 1.4999;
        g = layer >= N - 1 ? N - 1 : int(layer);
      }
      // The table must lie within the column, at most in the middle of the deepest layer.
      g = std::clamp(g, 0, N - 1);
      const double middleOfTable = z[g + 1] + soil.thickness[size_t(g) + 1] / 2;
      w[0] = soil.theta_sat[1];
      for (int l = 1; l <= g; ++l)
        w[l] = soil.ThetaFromSuction(l, (z[l] + soil.thickness[size_t(l)] / 2) - middleOfTable);
      for (int l = g + 1; l <= N; ++l) w[l] = soil.theta_sat[size_t(l)];
      h[0] = z[0];
      for (int l = 1; l <= N; ++l) h[l] = (z[l - 1] + z[l]) / 2 - soil.SuctionFromTheta(l, w[l]);
    }
}

void unsatzonmodellklasse::ScanGroundwaterTable(bool keepDistance) {
  const int N = maxLayers;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (!IsActive(r, c)) {
        groundwaterLevel[r][c] = thetaInGwLevel[r][c] = groundwaterDistance[r][c] = nodata;
        continue;
      }
      const SoilTableEntry& soil = SoilOf(r, c);
      const double* z = geodeticHeads[r][c];
      const double* w = theta[r][c];
      thetaInGwLevel[r][c] = w[1];
      if (!keepDistance) groundwaterDistance[r][c] = z[N] - z[0];
      groundwaterLevel[r][c] = 0;
      // Upward from the layer above the deepest: the table lies at the top of the uppermost layer of the
      // saturated run that reaches down to the deepest layers.
      int s = 0;
      for (int l = N - 1; l >= 1; --l) {
        const bool saturated = IsSaturated(w[l], soil.theta_sat[size_t(l)]);
        if (saturated && s != 2) {
          if (!keepDistance) groundwaterDistance[r][c] = z[l - 1] - z[0];
          groundwaterLevel[r][c] = l;
          thetaInGwLevel[r][c] = w[l - 1];
          s = 1;
        } else if (s == 1) {
          s = 2;
        } else if (s == 0 && soil.theta_sat[size_t(l)] != w[N]) {
          s = 2;
        }
      }
    }
}

namespace {

// What a soil column holds at the end of a run, as far as any soil can hold it: temperatures of soil and
// snow layers in degrees C, a groundwater exchange rate (m/s, positive out of the column) no wider than the
// range the dump mode watches for, a hydraulic head (m) from the suction of oven-dry soil to the highest
// summit, a groundwater table (m, negative below the surface) within the deepest aquifer.
inline constexpr ValueRange kLayerTemperature = Between(-100, 100);
inline constexpr ValueRange kBaseflowRate = Between(-10, 10);
inline constexpr ValueRange kHydraulicHead = Between(-1e6, 1e5);
inline constexpr ValueRange kTableDistance = Between(-10000, 1e-6);

}  // namespace

void unsatzonmodellklasse::SetUpState() {
  const int N = maxLayers;
  const bool heat = heatTransferSwitch > 0;
  const bool pond = pondParameter == 1;
  if (readStorageMode == 1 || readStorageMode == 3) {
    const char* kLevels = "FATAL: wrong number of levels in stack ";
    // Water contents are shares of a volume, stores never below 0.
    theta = ReadStateStack(gridFiles[kStackTheta], N, kLevels, kFraction);
    Register(nullptr, theta, N, gridFiles[kStackTheta].fileName, grids::kThetaStack, gridFiles[kStackTheta].writeCode);
    geodeticHeads = ReadStateStack(gridFiles[kStackHgeo], N, kLevels);
    Register(nullptr, geodeticHeads, N, gridFiles[kStackHgeo].fileName, grids::kGeodeticHeads,
             gridFiles[kStackHgeo].writeCode);
    // The surface may have changed since the state was written: the heights follow the elevation model.
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        double* z = geodeticHeads[r][c];
        if (!IsActive(r, c)) {
          for (int l = 1; l <= N; ++l) z[l] = nodata;
          continue;
        }
        const SoilTableEntry& soil = SoilOf(r, c);
        z[0] = elevation[r][c];
        for (int l = 1; l <= N; ++l) z[l] = z[l - 1] - soil.thickness[size_t(l)];
      }
    hydraulicHeads = ReadStateStack(gridFiles[kStackHh], N, kLevels, kHydraulicHead);
    Register(nullptr, hydraulicHeads, N, gridFiles[kStackHh].fileName, grids::kHydraulicHeads,
             gridFiles[kStackHh].writeCode);
    if (heat) {
      if (!lowerBoundaryTemperature) CreateLowerBoundaryTemperature();
      soilTemperature = ReadStateStack(gridFiles[kStackTemperature], N, kLevels, kLayerTemperature);
      Register(nullptr, soilTemperature, N, gridFiles[kStackTemperature].fileName, grids::kSoilTemperatureStack,
               gridFiles[kStackTemperature].writeCode);
    }
    groundwaterDistance = ReadStateGrid(gridFiles[kGridGWSTAND], kTableDistance);
    RegisterOwned(groundwaterDistance, gridFiles[kGridGWSTAND], grids::kGroundwaterDistance);
    groundwaterLevel = ReadStateGrid(gridFiles[kGridGWLEVEL]);
    RegisterOwned(groundwaterLevel, gridFiles[kGridGWLEVEL], grids::kGroundwaterLevel);
    thetaInGwLevel = ReadStateGrid(gridFiles[kGridGWtheta], kFraction);
    RegisterOwned(thetaInGwLevel, gridFiles[kGridGWtheta], grids::kThetaInGWLevel);
    baseflow = ReadStateGrid(gridFiles[kGridDELTAGW], kBaseflowRate);
    RegisterOwned(baseflow, gridFiles[kGridDELTAGW], grids::kBaseflow);
    if (pond) {
      pondingStorage = ReadStateGrid(gridFiles[kGridPOND], kStoredAmount);
      RegisterOwned(pondingStorage, gridFiles[kGridPOND], grids::kPondingStorage);
    }
    return;
  }

  const bool tableFromGrid = readStorageMode == 2;
  if (tableFromGrid) {
    groundwaterDistance = ReadStateGrid(gridFiles[kGridGWSTAND], kTableDistance);
  } else {
    // The initial groundwater layer divides the layers above the deepest one.
    if (!(iniGwLevel > 0) || !std::isfinite(iniGwLevel))
      ThrowFatal(log, 17, "FATAL: in modul ", moduleName, ":\n", "ini_gw_level (", iniGwLevel,
                 ") must be above 0: it divides the soil layers to place the initial groundwater table");
    groundwaterDistance = NewGrid(0.0, nodata);
  }
  RegisterOwned(groundwaterDistance, gridFiles[kGridGWSTAND], grids::kGroundwaterDistance);
  if (pond) {
    pondingStorage = tableFromGrid ? ReadStateGrid(gridFiles[kGridPOND], kStoredAmount) : NewGrid(0.0, nodata);
    RegisterOwned(pondingStorage, gridFiles[kGridPOND], grids::kPondingStorage);
  }
  geodeticHeads = NewStack(N, 0.0, nodata);
  Register(nullptr, geodeticHeads, N, gridFiles[kStackHgeo].fileName, grids::kGeodeticHeads,
           gridFiles[kStackHgeo].writeCode);
  theta = NewStack(N, 0.0, nodata);
  Register(nullptr, theta, N, gridFiles[kStackTheta].fileName, grids::kThetaStack, gridFiles[kStackTheta].writeCode);
  hydraulicHeads = NewStack(N, 0.0, nodata);
  Register(nullptr, hydraulicHeads, N, gridFiles[kStackHh].fileName, grids::kHydraulicHeads,
           gridFiles[kStackHh].writeCode);
  ComputeInitialColumns(tableFromGrid);
  if (heat) {
    if (!lowerBoundaryTemperature) CreateLowerBoundaryTemperature();
    soilTemperature = NewStack(N, 0.0, nodata);
    Register(NewGrid(0.0, nodata), soilTemperature, N, gridFiles[kStackTemperature].fileName,
             grids::kSoilTemperatureStack, gridFiles[kStackTemperature].writeCode);
    soilTemperaturesPending = true;
  }
  baseflow = NewGrid(0.0, nodata);
  RegisterOwned(baseflow, gridFiles[kGridDELTAGW], grids::kBaseflow);
  groundwaterLevel = NewGrid(0.0, nodata);
  RegisterOwned(groundwaterLevel, gridFiles[kGridGWLEVEL], grids::kGroundwaterLevel);
  thetaInGwLevel = NewGrid(0.0, nodata);
  RegisterOwned(thetaInGwLevel, gridFiles[kGridGWtheta], grids::kThetaInGWLevel);
  ScanGroundwaterTable(tableFromGrid);
}

// ---------------------------------------------------------------- output grids

namespace {

// Drains lie in the first layer whose bottom reaches their depth less this much (m).
constexpr double kDrainLayerTolerance = 0.01;

}  // namespace

void unsatzonmodellklasse::CreateOutputGrids() {
  const int N = maxLayers;
  auto own = [&](double**& grid, const FileSpec& spec, RegistryGridName name, double active, double other) {
    grid = NewGrid(active, other);
    RegisterOwned(grid, spec, name);
  };
  auto unnamed = [](const char* name) { return FileSpec{name, 0}; };

  qDown = NewStack(N, 0.0, nodata);
  Register(nullptr, qDown, N, gridFiles[kStackQunten].fileName, grids::kQDown, gridFiles[kStackQunten].writeCode);
  // The flux below the deepest layer: a grid registered with the layer count but without a stack.
  qDownExt = NewGrid(0.0, nodata);
  Register(qDownExt, nullptr, N, grids::kQDownExt.name, grids::kQDownExt, 0);

  own(sb1, gridFiles[kGridSB05], grids::kSB1Grid, 0.0, nodata);
  own(meanThetaInRootZone, unnamed(grids::kMeanThetaInRootZone), grids::kMeanThetaInRootZone, 0.0, nodata);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (!IsActive(r, c)) continue;
      const SoilTableEntry& soil = SoilOf(r, c);
      const double rd = rootDepth[1][r][c];
      sb1[r][c] = rd > 0 ? WaterContentBetweenDepths(soil, soil.thickness.data(), theta[r][c], N, 1, 0.0, rd, nodata) / rd
                         : theta[r][c][1];
      meanThetaInRootZone[r][c] = soil.SuctionFromTheta(1, sb1[r][c]);
    }

  if (irrigationTable) {
    own(irrigationAmounts, gridFiles[kGridIRRIG], grids::kIrrigationAmounts, 0.0, nodata);
    own(maxPumping, unnamed(grids::kMaxPumping), grids::kMaxPumping, 0.0, nodata);
    // Irrigation writes what it pumps at each cell (mm per step); the column takes it out of its saturated
    // part in the first soil sub-step and leaves there what it gave.
    own(pumpedIrrigation, unnamed(grids::kIrrigationPumped), grids::kIrrigationPumped, 0.0, nodata);
    own(sbLow, unnamed(grids::kSBLowGrid), grids::kSBLowGrid, nodata, nodata);
    own(sbHigh, unnamed(grids::kSBHighGrid), grids::kSBHighGrid, nodata, nodata);
    const int entries = irrigationTable[0].code;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c)) continue;
        // Codes at or below 0 mean no irrigation; the set-up replaced the others by entry numbers.
        const double code = irrigationCodes[r][c];
        if (!(code >= 1 && code <= entries)) continue;
        const IrrigationTableEntry& entry = irrigationTable[long(code)];
        const SoilTableEntry& soil = SoilOf(r, c);
        // The second layer decides; a single-layer soil uses its only layer.
        const int layer = std::min(2, N);
        sbLow[r][c] = soil.ThetaFromSuction(layer, entry.psi_dry);
        double wet = entry.psi_wet;
        if (entry.method == 4 && landuseTable) {
          const double use = landuse[1][r][c];
          if (use >= 1 && use <= landuseTable[0].GetCode()) wet = landuseTable[long(use)].GetHReduDry();
        }
        sbHigh[r][c] = soil.ThetaFromSuction(layer, wet);
      }
    if (!LookupGrid(grids::kETR2ETP, false)) {
      etr2etp = NewGrid(1.0, nodata);
      Register(etr2etp, nullptr, 1, "", grids::kETR2ETP, 0);
    }
  }
  if (!etr2etp) etr2etp = BindIfPresent(grids::kETR2ETP);
  own(gwTableExtern, unnamed(grids::kGWTableExtern), grids::kGWTableExtern, 0.0, 0.0);
  own(balance, unnamed("Balance"), grids::kBalance, 0.0, 0.0);
  own(tangensBeta, unnamed("tangens_beta"), grids::kTangensBeta, 0.0, nodata);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (IsActive(r, c)) tangensBeta[r][c] = slopeAngle[r][c] * std::numbers::pi / 180.0;
  own(sb2, gridFiles[kGridSB1], grids::kSB2Grid, 0.0, nodata);
  own(macroporeInfiltration, gridFiles[kGridMacropore], grids::kMacroporeInfiltration, 0.0, nodata);
  if (method == 3) own(numberOfSubsteps, gridFiles[kGridSUBSTEPS], grids::kNumberOfSubsteps, 0.0, nodata);
  // The water sub-steps of each cell whose iteration stopped unconverged, for the UNCONV statistics.
  unconvergedSubsteps = NewGrid(0.0, nodata);
  slots.push_back(Slot{unconvergedSubsteps, nullptr, 0, true});
  own(rootGrid, gridFiles[kGridWURZ], grids::kRootGrid, 0.0, nodata);
  own(groundwaterRecharge, gridFiles[kGridGWN], grids::kGroundwaterRecharge, 0.0, nodata);
  own(capillarUprise, gridFiles[kGridUprise], grids::kCapillarUprise, 0.0, nodata);
  own(percolation, gridFiles[kGridPercol], grids::kPercolation, 0.0, nodata);
  siltingUpGrid = BindIfPresent(grids::kDirectRunoffSiltingUp);
  if (!siltingUpGrid) {
    siltingUpGrid = BindIfPresent(grids::kSurfStorSiltingUp);
    siltingUpIsStorage = siltingUpGrid != nullptr;
  }
  own(baseflowGiven, unnamed(grids::kBaseflowGiven), grids::kBaseflowGiven, 0.0, nodata);
  own(directflow, gridFiles[kGridQD], grids::kDirectflow, 0.0, nodata);
  own(interflow, gridFiles[kGridQI], grids::kInterflow, 0.0, nodata);
  own(infiltrationExcess, gridFiles[kGridINFEX], grids::kInfiltrationExcess, 0.0, nodata);
  own(totalInfiltration, unnamed("total_infiltration"), grids::kTotalInfiltration, 0.0, nodata);
  own(infiltrationSaturation, gridFiles[kGridSaturation], grids::kInfiltrationSaturation, 0.0, nodata);
  if (heatTransferSwitch > 0) {
    if (gwKx1 && gwKy1) {
      own(frozenSoilInGroundwater, unnamed(grids::kFrozenSoilInGroundwater), grids::kFrozenSoilInGroundwater, 0.0,
          nodata);
      for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
        for (long c = 1; c <= ncols; ++c)
          if (IsActive(r, c)) frozenSoilInGroundwater[r][c] = geodeticHeads[r][c][0] - geodeticHeads[r][c][N];
    }
    own(thawDepthTMod, gridFiles[kGridThawDepth], grids::kThawDepthTMod, 0.0, nodata);
  }
  if (drainageParameter == 1) {
    own(drainageFlow, gridFiles[kGridQDRAIN], grids::kDrainageFlow, 0.0, nodata);
    own(drainageLevel, unnamed("drainage_level"), grids::kDrainageLevel, 0.0, nodata);
    CheckDrains();
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (!IsActive(r, c)) continue;
        // A cell without drains gets layer 0, which holds none.
        if (!HasDrains(drainageDepth[r][c], drainageDistance[r][c])) {
          drainageLevel[r][c] = 0;
          continue;
        }
        const double* z = geodeticHeads[r][c];
        const double target = drainageDepth[r][c] - kDrainLayerTolerance;
        int k = N;
        for (int j = 0; j <= N; ++j)
          if ((j == 0 ? 0.0 : z[0] - z[j]) >= target) {
            k = j;
            break;
          }
        drainageLevel[r][c] = k;
      }
    CreateStatistic(kStatQDRAIN, "drainage discharge [mm per zone] (QDRAIN)", 5);
  }
  if (pondParameter == 1) CreateStatistic(kStatPOND, "ponding water storage content [mm per zone]  ", 5);
}

// The drains of a cell lie within its soil column, below the ground and no deeper than the column's bottom,
// and lie some metres apart: a depth in cm, a depth below a shallow soil or a negative spacing would drain
// nothing (or everything) without a word. A cell without drains holds nodata or 0 in either grid (drain grids
// are made with 0 where none lie); a depth or a spacing with nodata in the other grid is a drain half given.
// Drains within the layer tolerance of the ground take no layer and drain nothing, as a depth of 0 does; a
// run that gave them has run so, and goes on so, but is told once.
void unsatzonmodellklasse::CheckDrains() {
  const std::string depthFile = registry[FindGrid(grids::kDrainageDepth)].fileName;
  const std::string spacingFile = registry[FindGrid(grids::kDrainageDistance)].fileName;
  auto path = [&](std::string name) {
    PrefixPath(inputDirectory.c_str(), name);
    return name;
  };
  long shallow = 0, drained = 0, firstRow = 0, firstColumn = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (!IsActive(r, c)) continue;
      const double depth = drainageDepth[r][c], spacing = drainageDistance[r][c];
      if (HasDrains(depth, spacing)) {
        ++drained;
        if (depth <= kDrainLayerTolerance && shallow++ == 0) {
          firstRow = r;
          firstColumn = c;
        }
      }
      if (depth != nodata) {
        const double bottom = geodeticHeads[r][c][0] - geodeticHeads[r][c][maxLayers];
        // The layers' heights are the elevation less their thicknesses, whose round-off may leave the column a
        // hair shorter than its depth given for the drains (the example's 2.4 m column under 712.5 m reaches
        // 2.39999999999975 m): a micrometre more is still its bottom.
        if (!(depth >= 0) || !(depth <= bottom + 1e-6))
          ThrowFatal(log, 22, "FATAL: the drain depth in ", path(depthFile), " (grid ", grids::kDrainageDepth.name,
                     ") at row ", r, ", column ", c, ": ", depth, " m lies ",
                     depth > 0 ? "below the bottom of the soil column" : "above the ground", " (the column reaches ",
                     bottom, " m below the ground): give the depth of the drains in m below the ground, within the "
                     "soil column, 0 where none lie!");
      }
      if (spacing != nodata && !(spacing >= 0))
        ThrowFatal(log, 22, "FATAL: the drain spacing in ", path(spacingFile), " (grid ",
                   grids::kDrainageDistance.name, ") at row ", r, ", column ", c, ": ", spacing,
                   " m: give the distance between two drains in m, above 0, 0 where none lie!");
      if ((depth == nodata && spacing != nodata && spacing != 0) ||
          (spacing == nodata && depth != nodata && depth != 0)) {
        const bool noDepth = depth == nodata;
        ThrowFatal(log, 22, "FATAL: the grid ", noDepth ? grids::kDrainageDepth.name : grids::kDrainageDistance.name,
                   " (", path(noDepth ? depthFile : spacingFile), ") holds no value (nodata) at row ", r, ", column ",
                   c, " where the grid ", noDepth ? grids::kDrainageDistance.name : grids::kDrainageDepth.name,
                   " gives the cell drains: give both grids a value where drains lie, nodata or 0 where none do!");
      }
    }
  if (shallow == 0) return;
  *log << "WARNING: " << moduleName << ": the drain depth in " << path(depthFile) << " (grid "
       << grids::kDrainageDepth.name << ") lies within " << kDrainLayerTolerance << " m of the ground at " << shallow
       << " of " << drained << " cells with drains (the first at row " << firstRow << ", column " << firstColumn
       << ": " << drainageDepth[firstRow][firstColumn] << " m): drains so close to the ground lie in no layer of "
       << "the soil column, so these cells have no drains, as with a depth of 0. Is the depth in m below the "
       << "ground?" << "[end-entry]";
}

// ---------------------------------------------------------------- control point

void unsatzonmodellklasse::SetUpControlPoint() {
  controlPointActive = false;
  if (controlRow < 1) return;
  RequireControlPointInBasin(controlRow, controlColumn);
  if (mpiRegions && mpiRegions[controlRow][controlColumn] != double(processNumber)) return;
  controlPointActive = true;
  const int N = maxLayers;
  const bool heat = heatTransferSwitch > 0;
  for (int k = 0; k < kCpCount; ++k) {
    if (k == kCpTemperature && !heat) continue;
    ControlPointBuffer& b = controlPoint[size_t(k)];
    b.valueCount = k == kCpOther ? 6 * vegetationLayers + 19 : N + 1;
    b.capacity = std::max<int64_t>(1, int64_t(output::BufferBytes()) / (int64_t(b.valueCount) * 8 + 32));
    b.fill = 0;
    b.dates.assign(size_t(b.capacity) * 4, 0);
    b.steps.assign(size_t(b.capacity), 0);
    b.values.assign(size_t(b.capacity) * size_t(b.valueCount), 0.0);
  }
  const int r = controlRow, c = controlColumn;
  auto create = [&](ControlFile which, const char* failure, auto&& header) {
    const std::string& name = controlPointFiles[which];
    FILE* f =
        OpenOutputFile(name, "wt", "the control-point file " + std::to_string(int(which) + 1) + " of " + moduleName);
    if (!f) {
      if (which == kCpQBottom)
        ThrowFatal(log, 62, "FATAL: error opening file ", name,
                   " for q_bottom (single point) \n-> check disk space or user rights (", OpenFailure(), ")");
      ThrowFatal(log, 62, failure, "\n", name, " (", OpenFailure(), ")");
    }
    header(f);
    if (std::ferror(f) != 0 || std::fclose(f) != 0) WriteError(name, std::strerror(errno));
  };
  auto layers = [&](FILE* f, int from) {
    for (int l = from; l <= N; ++l) std::fprintf(f, "[%d]\t", l);
    std::fprintf(f, "\n");
  };
  create(kCpHead, "FATAL: error opening file for hydraulic head (single point) \n-> check disk space or user rights",
         [&](FILE* f) {
           std::fprintf(f, "YY\tMM\tDD\tHH\thhyd[%d][%d]", r, c);
           layers(f, 1);
         });
  create(kCpOther,
         "FATAL: error opening file for other detail data (single point) \n-> check disk space or user rights",
         [&](FILE* f) {
           std::fprintf(f, "YY\tMM\tDD\tHH\totherdata[%d][%d]", r, c);
           std::fprintf(f, "QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\tPERCOL\tMACR\tQDRAIN\tACT_POND\tINFEX\tGWST\t"
                           "GWLEVEL\tROOT");
           std::fprintf(f, "\tAlbedo\tRSE");
           for (int l = 1; l <= vegetationLayers; ++l)
             std::fprintf(f, "\tLAI_%d\tVCF_%d\tRSC_%d\tRSI_%d\tROOT_%d\tZ0_%d", l, l, l, l, l, l);
           std::fprintf(f, "\n");
         });
  create(kCpTheta, "FATAL: error opening file for soil theta (single point) \n-> check disk space or user rights",
         [&](FILE* f) {
           std::fprintf(f, "YY\tMM\tDD\tHH\ttheta[%d][%d]", r, c);
           layers(f, 1);
         });
  create(kCpQBottom, "", [&](FILE* f) {
    std::fprintf(f, "YY\tMM\tDD\tHH\tq_bottom[%d][%d]", r, c);
    layers(f, 1);
  });
  create(kCpEtr,
         "FATAL: error opening file for transpiration/evaporation per layer (single point) \n-> check disk space or "
         "user rights",
         [&](FILE* f) {
           std::fprintf(f, "YY\tMM\tDD\tHH\tetr[%d][%d](etr[0] is evaporation from first layer)", r, c);
           layers(f, 0);
         });
  create(kCpInterflow, "FATAL: error opening file for interflow (single point) \n-> check disk space or user rights",
         [&](FILE* f) {
           std::fprintf(f, "YY\tMM\tDD\tHH\tinterflow_per_layer[%d][%d]", r, c);
           layers(f, 1);
         });
  if (heat)
    create(kCpTemperature,
           "FATAL: error opening file for soil temperatures (single point details) \n-> check disk space or user "
           "rights",
           [&](FILE* f) {
             std::fprintf(f, "YY\tMM\tDD\tHH\ttemper[%d][%d]", r, c);
             layers(f, 1);
           });
}

// ---------------------------------------------------------------- glaciers

void unsatzonmodellklasse::SetUpGlacierCoupling() {
  if (!LookupGrid(grids::kIceFirn, false) && !LookupGrid(grids::kGlacierMassBalance, false)) return;
  // The glacierized share of a cell gives its water through the snow model's glacier part. Without it a
  // glacier map is only a map: skipping the glacierized shares would lose the water falling on them, so
  // every cell's soil takes all of its water.
  if (!GlacierModelRuns()) {
    *log << "WARNING: " << moduleName << ": the glacier grid is not used, no glacier model runs (snow model off): "
         << "the soil of every cell takes all of its water" << "[end-entry]";
    return;
  }
  if (LookupGrid(grids::kGlacierizedCells, false) && LookupGrid(grids::kGlacierMassBalance, false)) {
    glacierFraction = Bind(grids::kGlacierizedCells);
    // The snow model's share of each cell as its step began, which it sets anew every step: the share the
    // columns took is theirs to keep (columnGlacierShare).
    glacierizedCellsOld = Bind(grids::kGlacierizedCellsOld);
    // The share each column starts with, which FollowGlaciers compares with the share the glaciers' yearly
    // update leaves; the water still to be booked of a resizing at the end of the run continued may have
    // come with the state block.
    columnGlacierShare = NewGrid(0.0, 0.0);
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
        if (IsActive(r, c)) columnGlacierShare[r][c] = GlacierFractionAt(r, c);
    interceptionStorage = BindIfPresent(LayerGridName(grids::kInterceptionStorage, 0));
    resizedWater.resize(size_t(zoneCount) + 1, 0.0);
    // Soil water set free or bound when glaciers change their area, in a table beside SB_2_'s.
    StatisticTable& immo = statistics[kStatImmobile];
    const std::string& base = statistics[kStatSB2].spec.fileName;
    // Its name is the SB_2_ name with "_immo" before the extension (beside a table given /dev/null, that
    // name itself); a name without one cannot be formed and ends the construction like any other failure
    // of it.
    const size_t dot = base.rfind('.');
    if (DiscardedOutputName(base)) {
      immo.spec.fileName = base;
    } else if (dot == std::string::npos) {
      ThrowFatal(log, kRefusedFileCode, "FATAL: in modul ", moduleName, ":\n", "the name of the SB_2_statfiles (", base,
                 ") has no \".\": the statistics file of glacier resizing cannot be named");
    } else {
      immo.spec.fileName = base.substr(0, dot) + "_immo" + base.substr(dot);
    }
    immo.spec.writeCode = statistics[kStatSB2].spec.writeCode;
    CreateStatistic(kStatImmobile,
                    "immobilised or mobilised soil water by glacier resizing 0..profile depth per zone ", 5);
  } else {
    glacierFraction = Bind(grids::kIceFirn);
  }
  CountGlacierZones();
}

void unsatzonmodellklasse::CountGlacierZones() {
  glacierZones.assign(size_t(zoneCount) + 1, GlacierZone{});
  if (processNumber != 0) return;
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (zoneGrid[r][c] == nodata) continue;
      const int z = SubbasinOf(r, c);
      if (z == 0) continue;
      GlacierZone& zone = glacierZones[size_t(z)];
      const double g = glacierFraction[r][c];
      if (g > 0) {
        zone.hasGlacier = true;
        zone.glacierized += g;
        zone.unglacierized += 1 - g;
      } else {
        zone.unglacierized += 1;
      }
    }
}

void unsatzonmodellklasse::BuildMethodTag() {
  methodTag.clear();
  if (flowTimes) methodTag += "+ft,";
  if (irrigationTable) methodTag += "+ir,";
  if (surfaceWaterInteraction == 1) methodTag += "+srf1";
  if (surfaceWaterInteraction == 2) methodTag += "+srf2,";
  if (drainageParameter == 1) methodTag += "+dr,";
  if (clayParameter == 1) methodTag += "+cl,";
  if (pondParameter == 1) methodTag += "+po,";
  if (methodTag.size() > 29) methodTag.resize(29);
}

// ---------------------------------------------------------------- layered snow

void unsatzonmodellklasse::BindSnowLayerGrids() {
  snowSurfTemp = BindIfPresent(grids::kSurftemp);
  snowSurfTempGlacier = BindIfPresent(grids::kSurftempOnGlacier);
  snowEnergyBalance = BindIfPresent(grids::kEnergyBalance);
  snowEnergyBalanceGlacier = BindIfPresent(grids::kEnergyBalanceOnGlacier);
  snowRainFraction = BindIfPresent(grids::kRainFraction);
  snowOutflow = BindIfPresent(grids::kSnowcoverOutflow);
  siltingUpInputTaken = BindIfPresent(grids::kSiltingUpInputTaken);
  snowstorageSolid = BindIfPresent(grids::kSnowstorageSolid);
  snowstorageLiquid = BindIfPresent(grids::kSnowstorageLiquid);
  snowStorageTotal = BindIfPresent(grids::kSnowStorageTotal);
  snowMelt = BindIfPresent(grids::kMeltFromSnowcover);
  NextIndex();
  const int Ns = snowLayerProperties[0].layerCount;
  snowLayers = Ns;
  const bool heat = heatTransferSwitch > 0;
  const SoilTableEntry& p = snowLayerProperties[1];
  auto reg = [&](double*** stack, SnowFile file, RegistryGridName name) {
    Register(nullptr, stack, Ns, snowFiles[file].fileName, name, snowFiles[file].writeCode);
  };

  if (readStorageMode == 1 || readStorageMode == 3) {
    const char* kSnowLevels = "FATAL: wrong number of snow levels in stack ";
    thetaSnow = ReadStateStack(snowFiles[kSnowTheta], Ns, kSnowLevels, kFraction, true);
    reg(thetaSnow, kSnowTheta, grids::kThetaSnow);
    geodeticHeightSnow = ReadStateStack(snowFiles[kSnowHgeo], Ns, kSnowLevels, kAnyFinite, true);
    reg(geodeticHeightSnow, kSnowHgeo, grids::kGeodeticHeightSnow);
    hydraulicHeadsSnow = ReadStateStack(snowFiles[kSnowHhyd], Ns, kSnowLevels, kHydraulicHead, true);
    reg(hydraulicHeadsSnow, kSnowHhyd, grids::kHydraulicHeadsSnow);
    snowSolid = ReadStateStack(snowFiles[kSnowSWES], Ns, kSnowLevels, kStoredAmount, true);
    reg(snowSolid, kSnowSWES, grids::kSnowWaterEquivalentSolid);
    snowLiquid = ReadStateStack(snowFiles[kSnowSWEL], Ns, kSnowLevels, kStoredAmount, true);
    reg(snowLiquid, kSnowSWEL, grids::kSnowWaterEquivalentLiquid);
    snowThickness = ReadStateStack(snowFiles[kSnowThick], Ns, kSnowLevels, kStoredAmount, true);
    reg(snowThickness, kSnowThick, grids::kSnowLayerThickness);
    snowDensity = ReadStateStack(snowFiles[kSnowDens], Ns, kSnowLevels, kStoredAmount, true);
    reg(snowDensity, kSnowDens, grids::kSnowDensity);
    // The uppermost layer that holds snow, Ns + 1 for none: another index would name a layer the pack has not.
    upperIndexSnow = ReadStateGrid(snowFiles[kSnowUpperIndex], Between(1, Ns + 1));
    RegisterOwned(upperIndexSnow, snowFiles[kSnowUpperIndex], grids::kUpperIndexSnow);
    if (heat) {
      snowTemperature = ReadStateStack(snowFiles[kSnowTemper], Ns, "FATAL: wrong number of levels in stack ",
                                       kLayerTemperature, true);
      reg(snowTemperature, kSnowTemper, grids::kTemperatureStackSnow);
    }
    // The flux below each snow layer is no state: it starts at 0.
    qDownSnow = NewStack(Ns, 0.0, nodata);
    reg(qDownSnow, kSnowQu, grids::kQDownSnow);
    return;
  }

  geodeticHeightSnow = NewStack(Ns, 0.0, nodata);
  thetaSnow = NewStack(Ns, 0.0, nodata);
  hydraulicHeadsSnow = NewStack(Ns, 0.0, nodata);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (!IsActive(r, c)) continue;
      double* z = geodeticHeightSnow[r][c];
      double* w = thetaSnow[r][c];
      double* h = hydraulicHeadsSnow[r][c];
      // Level Ns lies on the soil; the levels above stack up with the nominal thicknesses.
      z[Ns] = geodeticHeads[r][c][0];
      for (int k = Ns - 1; k >= 0; --k) z[k] = z[k + 1] + p.thickness[size_t(k)];
      for (int k = 1; k <= Ns; ++k) w[k] = p.theta_res[size_t(k)];
      for (int k = Ns; k >= 1; --k) h[k] = (z[k - 1] + z[k]) / 2 - p.SuctionFromTheta(k, w[k]);
      h[0] = h[1] + p.thickness[1] / 2;
    }
  reg(geodeticHeightSnow, kSnowHgeo, grids::kGeodeticHeightSnow);
  reg(thetaSnow, kSnowTheta, grids::kThetaSnow);
  reg(hydraulicHeadsSnow, kSnowHhyd, grids::kHydraulicHeadsSnow);
  snowSolid = NewStack(Ns, 0.0, nodata);
  reg(snowSolid, kSnowSWES, grids::kSnowWaterEquivalentSolid);
  snowLiquid = NewStack(Ns, 0.0, nodata);
  reg(snowLiquid, kSnowSWEL, grids::kSnowWaterEquivalentLiquid);
  snowThickness = NewStack(Ns, nodata, nodata);
  reg(snowThickness, kSnowThick, grids::kSnowLayerThickness);
  snowDensity = NewStack(Ns, nodata, nodata);
  reg(snowDensity, kSnowDens, grids::kSnowDensity);
  upperIndexSnow = NewGrid(double(Ns), nodata);
  RegisterOwned(upperIndexSnow, snowFiles[kSnowUpperIndex], grids::kUpperIndexSnow);
  if (heat) {
    snowTemperature = NewStack(Ns, nodata, nodata);
    reg(snowTemperature, kSnowTemper, grids::kTemperatureStackSnow);
  }
  qDownSnow = NewStack(Ns, 0.0, nodata);
  reg(qDownSnow, kSnowQu, grids::kQDownSnow);
  snowTemperaturesPending = heat;
}
