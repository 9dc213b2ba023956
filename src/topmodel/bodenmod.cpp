// Construction of the TOPMODEL-type soil model: [soil_model], the subbasin table, the flow-time zones of
// direct flow, the statistics tables, the state grids and the initial state of every subbasin.
#include "topmodel/bodenmod.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/filecloser.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"
#include "framework/runfiles.h"

namespace {

constexpr int kSubbasinTableError = 10;

// More flow-time zones than this per subbasin would take more memory than any basin justifies; such a
// travel time is an error of the grid.
constexpr double kMaxFlowTimeZones = 1000000;

}  // namespace

// ---------------------------------------------------------------- construction

bodenmodellklasse::bodenmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, true) {
  error = 0;
  if (flowControl == 0 || !registry) return;
  CaptureFailure(error, log, moduleName, [&] {
    // Every per-step conversion divides by the step length.
    if (!(timeStep > 0)) ControlFileError("time interval for ", moduleName);
    *log << "file " << "bodenmod" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    vegetationLayers = 1;
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      vegetationLayers = std::max(1, multilayerLanduseTable[1].layerCount);

    ReadSettings();
    RankZones(subbasinGrid, subbasins, subbasinCodeMap, subbasinCount, subbasinLargestCode);
    // From here on the subbasins are the model's zones.
    zoneTable = subbasins.data();
    zoneCodeMap = subbasinCodeMap.data();
    zoneCount = subbasinCount;
    largestZoneCode = subbasinLargestCode;
    const size_t n1 = size_t(subbasinCount) + 1;
    qvSums.assign(n1, Accumulator{});
    sdSums.assign(n1, Accumulator{});
    qiSums.assign(n1, Accumulator{});
    qbbSums.assign(n1, Accumulator{});

    BindGrids();
    BuildFlowTimeZones();
    CreateStatistics();

    params.assign(n1, topmodel::SubbasinParameters{});
    state.assign(n1, topmodel::SubbasinState{});
    qgData_.assign(2 * (n1 + 1), 0.0);
    qgRows_ = {qgData_.data(), qgData_.data() + (n1 + 1)};
    Qg = qgRows_.data();
    ReadSubbasinTable();
    ReadValue(controlFile, "%d", &stateFileReadMode, "read control parameter for storage grids for ");
    ReadValue(controlFile, "%s", &stateFileName, "name of the storage content file ");
    {
      // Written at the end of the run, but known now: no other output and no input may be this file.
      std::string written = stateFileName;
      PrefixPath(outputDirectory.c_str(), written);
      ClaimEndStateFile(written, "the state file written at the end of the run");
    }
    ReadStoreTableLines();
    CloseControlFile();

    CreateStateGrids();
    for (const StateGrid& g : StateGrids()) ClaimStateGrid(stateFileName, g.name);
    // The snow model, built before this one, caps the root depth by the permafrost thaw depth.
    if (LookupGrid(grids::kSnowFreeDaysGrid, false) && LookupGrid(grids::kPermafrostThawDepth, false))
      rootZoneDepth = matrix(1, nrows, 1, ncols, nrows);
    ConvertConductivity();
    FindGlacierSubbasins();
    InitialiseSubbasins();
    InitLakeModel("[lake_model]");
    if (stateFileReadMode != 0) ReadStorageFile();
    BindStabilityGrids();
  });
}

bodenmodellklasse::~bodenmodellklasse() {
  DropControlFile();
  if (storageFile_) std::fclose(storageFile_);
  storageFile_ = nullptr;
  // A model never deleted through DeleteModule (a failed construction) still frees its grids; the
  // registry may already be gone, so it is not touched.
  if (!released_) ReleaseOwned(false);
}

// ---------------------------------------------------------------- [soil_model]

void bodenmodellklasse::ReadNameAndCode(const char* label, std::array<char, kMaxLine + 1>& name, int32_t& code) {
  std::string text;
  modelobject::ReadNameAndCode(label, text, code);
  std::snprintf(name.data(), name.size(), "%s", text.c_str());
}

void bodenmodellklasse::ReadSettings() {
  FILE* f = controlFile;
  ReadValue(f, "%d", &method, "Methode fuer ");
  // 2 runs the delayed base flow, 1 goes without; any other number would run as 1 without saying so.
  if (method != 1 && method != 2)
    ThrowFatal(log, 17, "FATAL: error in control file, method ", method, " of [", moduleName,
               "]: it must be 1 (without delayed base flow) or 2 (with delayed base flow)!");
  static const char* const kNameLabels[kGridCount] = {
      "Name des Saettigungsdefizit-Grids fuer ", "Name des SUZ-Grids fuer ",   "Name des SIF-Grids fuer ",
      "Name des SBia-Grids fuer ",               "Name des nFKia-Grids fuer ", "Name des SSP-Grids fuer ",
      nullptr,                                   "Name des QD-Grids fuer ",    "Name des QI-Grids fuer ",
      "Name des Peakflow-Grids fuer "};
  static const char* const kCodeLabels[kGridCount] = {
      "Writegrid Saettigungsdefizit in ", "Writegrid Drainage in ", "Writegrid Drainage in ",
      "Writegrid SBia-Grid in ",          "Writegrid nFKia-Grid in ", "Writegrid SSP-Grid in ",
      nullptr,                            "Writegrid QD-Grid in ",  "Writegrid QI-Grid in ",
      nullptr};
  for (int g = 0; g < kGridCount; ++g) {
    if (!kNameLabels[g]) continue;
    ReadValue(f, "%s", &gridFile[size_t(g)], kNameLabels[g]);
    if (kCodeLabels[g]) ReadValue(f, "%d", &gridWriteCode[size_t(g)], kCodeLabels[g]);
  }
  // The copy of the soil storage is never written; the peak flow is written once, at the end of the run.
  gridFile[kGridSBold] = "$$sbold_grid$$";
  gridWriteCode[kGridSBold] = 0;
  gridWriteCode[kGridPeakflow] = 3;
  static const char* const kStatLabels[kFirstStoreTable] = {
      "Name des QDstatfiles fuer ", "Name des QIstatfiles fuer ",  "Name des QBstatfiles fuer ",
      "Name des QBstatfiles fuer ", "Name des Qgstatfiles fuer ",  "Name des SBstatfiles fuer ",
      "Name des SUZstatfiles fuer ", "Name des SIFstatfiles fuer ", "Name des SDstatfiles fuer "};
  for (int t = 0; t < kFirstStoreTable; ++t)
    ReadNameAndCode(kStatLabels[t], stats[size_t(t)].fileName, stats[size_t(t)].code);
}

// ---------------------------------------------------------------- grids

double bodenmodellklasse::RootDepthAt(long r, long c) const {
  double rd = rootDepth[1][r][c];
  for (int32_t k = 2; k <= vegetationLayers; ++k) {
    const double v = rootDepth[size_t(k)][r][c];
    if (v > nodata) rd = std::max(rd, v);
  }
  return rd;
}

double bodenmodellklasse::DrainablePorosityAt(long r, long c) const {
  if (!soilTable || !soilTypes) return 0.0;
  const double v = soilTypes[r][c];
  if (!(v >= 1 && v <= double(soilTable[0].code))) return 0.0;
  return soilTable[long(v)].storageFraction;
}

double bodenmodellklasse::SuctionAt(long r, long c) const {
  if (!soilTable || !soilTypes) return 300.0;
  const double v = soilTypes[r][c];
  if (!(v >= 1 && v <= double(soilTable[0].code))) return 300.0;
  return soilTable[long(v)].suction;
}

void bodenmodellklasse::BindGrids() {
  KS = Bind(grids::kHydraulicConductivity);
  topoOffset = Bind(grids::kTopographicFaktor);
  SB = Bind(grids::kSoilStorage);
  nFK = Bind(grids::kAvailableSoilMoisture);
  rootDepth.assign(size_t(vegetationLayers) + 1, nullptr);
  for (int32_t k = 1; k <= vegetationLayers; ++k) rootDepth[size_t(k)] = Bind(LayerGridName(grids::kRootDepth, k));
  soilTypes = Bind(grids::kSoilTypes);
  solidSnow = BindIfPresent(grids::kSnowstorageSolid);
  if (const int i = LookupGrid(grids::kFlowTimes, false)) {
    flowTimes = registry[i].grid;
    flowTimesFile = registry[i].fileName;
  }
  BindGlacierGrid();
  if (!flowTimes)
    SayNoFlowTimes();
}

// ---------------------------------------------------------------- flow-time zones

// The glacier grid marks cells whose water the snow model's glacier part gives. Without that part (snow model
// off) it is only a map: holding back the water of its cells would lose it, so every cell is soil. The soil
// follows the glaciers the snow model computes: dynamic ones (their mass balance runs) by the share of each
// cell in "GlacierizedCells", static ones by the cells of "ice_firn".
void bodenmodellklasse::BindGlacierGrid() {
  const bool dynamic =
      LookupGrid(grids::kGlacierizedCells, false) != 0 && LookupGrid(grids::kGlacierMassBalance, false) != 0;
  const int i = LookupGrid(grids::kIceFirn, false);
  if ((!dynamic && !i) || iceFirn || glacierShare) return;
  if (!GlacierModelRuns()) {
    *log << "WARNING: " << moduleName << ": the glacier grid is not used, no glacier model runs (snow model off): "
         << "the soil of every cell takes all of its water" << "[end-entry]";
    return;
  }
  if (!dynamic) {
    iceFirn = registry[i].grid;
    return;
  }
  glacierizedCells = Bind(grids::kGlacierizedCells);
  glacierShare = matrix(1, nrows, 1, ncols, nrows);
  topoIndex = matrix(1, nrows, 1, ncols, nrows);
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) {
      glacierShare[r][c] = ClampedGlacierShare(glacierizedCells[r][c]);
      topoIndex[r][c] = topoOffset[r][c];
    }
  interceptionStorage = BindIfPresent(LayerGridName(grids::kInterceptionStorage, 0));
  resized.assign(size_t(subbasinCount) + 1, 0.0);
}

void bodenmodellklasse::BuildFlowTimeZones() {
  *log << "looking for longest flow travel time" << "[end-entry]";
  const size_t n1 = size_t(subbasinCount) + 1;
  maxzeit.assign(n1, flowTimes ? 0.0 : 1.0);
  const FlowTimeTexts texts{"modell.log", "Fliesszeitverteilung:\n",
                            "Fliesszeitverteilung wird nicht berechnet (kein FZT-Grid eingelesen)\n",
                            "FATAL: all cells in flow time grid " + flowTimesFile + ", sub basin ", " are NODATA!",
                            "FATAL: Error in flow-travel-time grid: the first time zone of subbasin "};
  if (!flowTimes) {
    zoneFZT.Allocate(1, maxzeit);
    ShareWithoutZones(log, texts, {&zoneFZT}, true);
    return;
  }

  // Travel times (s) become the number of steps to the outlet, in the grid itself. A cell without a
  // travel time (nodata) arrives within the step, as it would without the grid, but gives its subbasin no
  // zone; a travel time below 0 is none that any cell has, one beyond a year none that any basin has.
  CheckGridValues(flowTimes, 1, nrows, kTravelTime, 6, "the flow travel time", flowTimesFile);
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const int32_t k = SubbasinOf(subbasinGrid[r][c]);
      if (k == 0) continue;
      const double t = flowTimes[r][c];
      if (!(t >= 0)) {
        flowTimes[r][c] = 1;
        continue;
      }
      const double z = topmodel::FlowTimeZone(t, timeStep);
      if (z > kMaxFlowTimeZones)
        ThrowFatal(log, 6, "FATAL: the flow travel time ", t, " in ", flowTimesFile, " (row ", r, ", column ", c,
                   ") is longer than ", kMaxFlowTimeZones, " time steps!");
      flowTimes[r][c] = z;
      maxzeit[size_t(k)] = std::max(maxzeit[size_t(k)], z);
    }
  }
  zoneFZT.Allocate(1, maxzeit);
  for (long r = 1; r <= nrows; ++r) {
    *log << ".";
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const int32_t k = SubbasinOf(subbasinGrid[r][c]);
      if (k != 0) zoneFZT.Count(size_t(k), size_t(flowTimes[r][c]), Weight(r, c));
    }
  }
  *log << "[end-entry]";
  ShareZones(log, texts, subbasins.data(), zoneFZT, {}, false, true);
  // Zone z counts the cells of zones z..maxzeit: the direct flow of all of them passes zone z on its way,
  // so zone 1 always holds the whole subbasin's weight.
  zoneFZT.SumTowardsTheLast();
}

// ---------------------------------------------------------------- statistics

void bodenmodellklasse::MakeStatTable(StatTable& s, const char* title, const char* module) {
  s.zones.assign(size_t(subbasinCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int32_t z = 0; z <= subbasinCount; ++z) {
    s.zones[size_t(z)].code = subbasins[size_t(z)].code;
    s.zones[size_t(z)].relArea = subbasins[size_t(z)].relArea;
  }
  int result = 0;
  s.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), subbasinCount, s.code, 5, s.fileName.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  s.table->WriteHeader(title, module, statRegistry, statRegistrySize);
}

void bodenmodellklasse::CreateStatistics() {
  static const char* const kTitles[kStatCount] = {
      "gebildeter Direktabfluss in mm je Zone (QD)",
      "gebildeter Interflow in mm je Zone (Summe aus QBB, QB und QI)",
      "gebildeter schneller Basisabfluss in mm je Zone (Summe aus QBB und QB)",
      "gebildeter verzoegerter Basisabfluss in mm je Zone (QBB)",
      "gebildeter Gesamtabfluss in mm je Zone (Summe aus QBB, QB, QI und QD)",
      "Bodenspeicher in 1/1 je Zone ",
      "Drainspeicher in mm je Zone ",
      "Interflowspeicher in mm je Zone ",
      "Saettigungsdefizit in mm je Zone  "};
  for (int t = 0; t < kFirstStoreTable; ++t) {
    if (t == kStatQBB && method != 2) continue;
    MakeStatTable(stats[size_t(t)], kTitles[t], moduleName.c_str());
  }
}

// The optional lines of the store tables: a name and a write code each, in the order of the tables, up to
// the next section.
void bodenmodellklasse::ReadStoreTableLines() {
  static const char* const kTitles[kStatCount - kFirstStoreTable] = {
      "water of the root zone in mm per zone (relative soil storage times the capacity of the day)",
      "water of the inactive soil below the root zone in mm per zone",
      "capacity of the root zone and the inactive soil in mm per zone (the saturated soil below holds what "
      "they do not)",
      "runoff on its way to the outlet in mm per zone (flow-time zones and the direct and delayed base flow "
      "storages)",
      "water the soil and the leaves gain with the ground glaciers give back or take (relative to a full soil), "
      "in mm per zone"};
  const std::vector<TableLine> lines =
      ReadOptionalTableLines(size_t(kStatCount - kFirstStoreTable), "the name of the storage content file");
  for (size_t k = 0; k < lines.size(); ++k) {
    StatTable& s = stats[size_t(kFirstStoreTable) + k];
    std::snprintf(s.fileName.data(), s.fileName.size(), "%s", lines[k].name.c_str());
    s.code = lines[k].code;
    MakeStatTable(s, kTitles[k], moduleName.c_str());
  }
}

// ---------------------------------------------------------------- subbasin table

void bodenmodellklasse::ReadSubbasinTable() {
  // The code line: listed codes until the largest zone code. Each listed code gets its own column of
  // values; the subbasins between two listed codes take the values of the one below them.
  const long codesAt = std::ftell(controlFile);
  std::vector<int32_t> column;  // subbasin index of each listed code
  std::vector<uint8_t> listed(size_t(subbasinCount) + 1, 0);
  for (const int32_t code : ReadSubbasinCodes(subbasinCodeMap.data(), subbasinLargestCode)) {
    const int32_t k = subbasinCodeMap[size_t(code)];
    column.push_back(k);
    listed[size_t(k)] = 1;
  }
  // The smallest subbasin has no subbasin below it to take its values from.
  if (!listed[1])
    ThrowFatal(log, kSubbasinTableError,
               "FATAL: \n-----------------error------------\nerror! the smallest subbasin code ",
               long(subbasins[1].code), " (from ", WrittenLine(codesAt), ") is not listed for ", moduleName,
               kSubbasinTableHelp);

  using P = topmodel::SubbasinParameters;
  // Each row with its physical range as read: storages, initial contents, the transmissivity scaling
  // and the macropore threshold are not below 0, the reinfiltrating and the snowmelt runoff fractions are
  // shares; storage constants (of which small ones take the smallest allowed) and alpha are only finite.
  // m has its own message and code.
  struct Row {
    const char* name;
    double P::*field;
    ValueRange range;
  };
  static const Row kRows[14] = {
      {"m", &P::m, kAnyFinite},          {"Tkorr", &P::Tkorr, kAnyFinite},     {"Kkorr", &P::Kkorr, kNonNegative},
      {"k_ELS_QD", &P::kElsQD, kAnyFinite}, {"SHmax", &P::SHmax, kNonNegative}, {"k_ELS_QI", &P::kQI, kAnyFinite},
      {"k_ELS_QBB", &P::kElsQBB, kAnyFinite}, {"alpha", &P::alpha, kAnyFinite}, {"QBBini", &P::QBBini, kNonNegative},
      {"SUZini", &P::SUZini, kNonNegative}, {"SDini", &P::SDini, kNonNegative}, {"Pgrenz", &P::Pgrenz, kNonNegative},
      {"Rrueck", &P::Rrueck, kFraction},    {"QDsnow", &P::QDsnow, kFraction}};
  const double dt = timeStep;
  for (const Row& row : kRows) {
    int read = 0;
    for (const int32_t k : column) {
      const double code = subbasins[size_t(k)].code;
      double v = 0;
      const RealScan r = ReadSubbasinValue(row.name, read, int(column.size()), v);
      ++read;
      if (r == RealScan::NotFinite || !row.range.Contains(v))
        ThrowFatal(log, kSubbasinTableError, "FATAL: error in ", row.name, "[", long(code), "] for ", moduleName, " (",
                   WrittenHere(), "): ", OutOfRangeText(v, row.range), "!");
      if (row.field == &P::m) {
        if (!(v > 0))
          ThrowFatal(log, 1, "FATAL: recession parameter m for subbasin ", long(code), " is negative! (", v, ") (",
                     WrittenHere(), ")");
        v *= 1000.0;
      } else if (row.field == &P::Tkorr) {
        // The base flow at zero deficit is the logarithm's argument: a negative scaling has none.
        if (v < 0)
          ThrowFatal(log, 1, "FATAL: transmissivity scaling Tkorr for subbasin ", long(code), " is negative! (", v,
                     ") (", WrittenHere(), ")");
      } else if (row.field == &P::kElsQD || row.field == &P::kElsQBB) {
        v = topmodel::StorageConstantMinutes(v);
      } else if (row.field == &P::kQI) {
        v = topmodel::InterflowFactor(dt, topmodel::StorageConstantMinutes(v));
      } else if (row.field == &P::alpha) {
        v *= dt / 60.0;
      } else if (row.field == &P::Pgrenz) {
        v = topmodel::ThresholdPerStep(v, dt);
      }
      params[size_t(k)].*row.field = v;
    }
    EndSubbasinValues(row.name, int(column.size()));
    for (int32_t k = 2; k <= subbasinCount; ++k)
      if (!listed[size_t(k)]) params[size_t(k)].*row.field = params[size_t(k) - 1].*row.field;
  }
  for (int32_t k = 1; k <= subbasinCount; ++k) params[size_t(k)].code = subbasins[size_t(k)].code;
}

// ---------------------------------------------------------------- state grids and initial state

int bodenmodellklasse::TakeFreeEntry(const char* message) {
  const int i = FreeGridIndex();
  if (i >= kRegistryFull) ThrowFatal(log, 12, message, kRegistryFull);
  return i;
}

void bodenmodellklasse::CreateStateGrids() {
  double** zone = ZoneGridEntry().grid;
  auto fresh = [&]() { return matrix(1, nrows, 1, ncols, nrows); };
  for (int g = 0; g < kGridCount; ++g) {
    const int index = TakeFreeEntry("FATAL: no free grid left in memory at position ");
    double**& grid = grids[size_t(g)];
    if (g <= kGridSSP && stateFileReadMode == 1) {
      // A warm start continues from the storages the previous run wrote, a value at every cell it computed.
      ReadGrid(gridFile[size_t(g)], &grid, 0, true, true, 0.0, false, true, false);
      try {
        RequireStateValues(grid, nullptr, 0, 1, nrows, headerBuffer[5], std::string("the grid ") + kGridNames[g].name,
                           gridFile[size_t(g)], subbasinGrid);
      } catch (...) {
        FreeMatrix(grid, 1, nrows, 1, ncols);
        grid = nullptr;
        throw;
      }
    } else {
      grid = fresh();
      for (long r = 1; r <= nrows; ++r)
        for (long c = 1; c <= ncols; ++c) {
          double& v = grid[r][c];
          if (g == kGridSBold) {
            v = SB[r][c];
            continue;
          }
          if (g >= kGridDirectflow) {
            v = subbasinGrid[r][c] == nodata ? nodata : 0.0;
            continue;
          }
          const int32_t k = SubbasinOf(subbasinGrid[r][c]);
          if (zone[r][c] == nodata || k == 0) {
            v = nodata;
            continue;
          }
          switch (g) {
            case kGridSD: v = params[size_t(k)].SDini * nFK[r][c]; break;
            case kGridSUZ: v = 0.0; break;
            case kGridSIF: v = params[size_t(k)].SUZini; break;
            case kGridSBia: v = 1.0; break;
            default: v = 0.0; break;  // nFKia, SSP
          }
        }
    }
    gridIndex[size_t(g)] = index;
    RegisterGrid(index, gridFile[size_t(g)].c_str(), grid, nullptr, 1, kGridNames[g], gridWriteCode[size_t(g)], 1,
                 nrows);
    // The storages of a warm start hold water (mm), never less than none.
    if (stateFileReadMode == 1 && (g == kGridSUZ || g == kGridSIF))
      CheckGridValues(grid, 1, nrows, kStoredAmount, 71,
                      g == kGridSUZ ? "the drainage storage (mm)" : "the interflow storage (mm)", gridFile[size_t(g)]);
  }
}

void bodenmodellklasse::ConvertConductivity() {
  // m/s to mm per step.
  const double factor = timeStep * 60000.0;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = 1; c <= ncols; ++c) {
      const bool valid = c >= e.first && c <= e.last && SubbasinOf(subbasinGrid[r][c]) != 0;
      KS[r][c] = valid ? KS[r][c] * factor : nodata;
    }
  }
}

void bodenmodellklasse::TopographicMeans() {
  const size_t n1 = size_t(subbasinCount) + 1;
  // Weighted means over each subbasin's soil, so that the offsets of the topographic index average to 0 over
  // it and the cells' deficits to the soil's. Glacier ground has no topographic index of the soil: a cell
  // counts by its share of soil. Without dynamic glaciers the index is turned into the offsets in place,
  // once; with them it is kept, and the means follow the soil's area.
  double** index = topoIndex ? topoIndex : topoOffset;
  std::vector<double> sum(n1, 0.0), soilWeight(n1, 0.0);
  ForSubbasinCells([&](long r, long c, int32_t k, double w) {
    const double u = 1.0 - GlacierFractionAt(r, c);
    if (!(u > 0.0)) return;
    sum[size_t(k)] += index[r][c] * (w * u);
    soilWeight[size_t(k)] += w * u;
  });
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    topmodel::SubbasinParameters& p = params[size_t(k)];
    p.TImean = soilWeight[size_t(k)] > 0 ? sum[size_t(k)] / soilWeight[size_t(k)] : nodata;
    p.Q0 = topmodel::BaseFlowAtZeroDeficit(timeStep, p.Tkorr, p.TImean);
  }
  ForSubbasinCells([&](long r, long c, int32_t k, double) {
    const topmodel::SubbasinParameters& p = params[size_t(k)];
    topoOffset[r][c] = (index[r][c] - p.TImean) * p.m;
  });
}

void bodenmodellklasse::InitialiseSubbasins() {
  const size_t n1 = size_t(subbasinCount) + 1;
  TopographicMeans();
  for (int32_t k = 1; k <= subbasinCount; ++k) state[size_t(k)].QBB = params[size_t(k)].QBBini;

  // The cells' deficits, over the whole subbasin: its glacier part holds none.
  std::vector<double> sum(n1, 0.0), weight(n1, 0.0);
  ForSubbasinCells([&](long r, long c, int32_t k, double w) {
    weight[size_t(k)] += w;
    const double u = 1.0 - GlacierFractionAt(r, c);
    if (u > 0.0) sum[size_t(k)] += SD[r][c] * (w * u);
  });
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    topmodel::SubbasinState& s = state[size_t(k)];
    // Over the whole subbasin: its glacier part holds no deficit.
    s.SDmean = weight[size_t(k)] > 0 ? sum[size_t(k)] / weight[size_t(k)] : 0.0;
    s.QB = topmodel::BaseFlow(params[size_t(k)], s.SDmean, soilShare[size_t(k)]);
  }

  for (Accumulator& a : qiSums) a = Accumulator{};
  ForSubbasinCells([&](long r, long c, int32_t k, double w) {
    // Deficits read back are the cells' own as the last step left them (the infiltration model sees them
    // before the step rebuilds them from the mean); a fresh start spreads the mean by the index.
    if (IsGlacierCell(r, c)) {
      qiSums[size_t(k)].Add(0.0, w);
      return;
    }
    if (stateFileReadMode != 1) SD[r][c] = SoilDeficitOf(k) - topoOffset[r][c];
    qiSums[size_t(k)].AddShare((1.0 - params[size_t(k)].kQI) * SIF[r][c], w, 1.0 - GlacierFractionAt(r, c));
  });
  for (int32_t k = 1; k <= subbasinCount; ++k) Qg[0][k] = qiSums[size_t(k)].Mean() + state[size_t(k)].QB;
}

void bodenmodellklasse::FindGlacierSubbasins() {
  soilShare.assign(size_t(subbasinCount) + 1, 1.0);
  if (!iceFirn && !glacierShare) return;
  glacierFlag.assign(size_t(subbasinCount) + 1, 0);
  std::vector<double> weight(size_t(subbasinCount) + 1, 0.0), glacierWeight(weight);
  ForSubbasinCells([&](long r, long c, int32_t k, double w) {
    weight[size_t(k)] += w;
    const double g = GlacierFractionAt(r, c);
    if (!(g > 0.0)) return;
    glacierFlag[size_t(k)] = 1;
    glacierWeight[size_t(k)] += w * g;
  });
  for (int32_t k = 1; k <= subbasinCount; ++k)
    if (glacierFlag[size_t(k)])
      soilShare[size_t(k)] = weight[size_t(k)] > 0 ? std::max(0.0, 1.0 - glacierWeight[size_t(k)] / weight[size_t(k)]) : 0.0;
}

void bodenmodellklasse::BindStabilityGrids() {
  using namespace grids;
  static constexpr RegistryGridName kNames[7] = {kRootCohesion, kSoilCohesion,         kWetSoilDensity,
                                                 kInternalFrictionAngle, kSoilDepth, kSoilStabilityIndex,
                                                 kSlopeAngle};
  int index[7];
  for (int i = 0; i < 7; ++i) {
    index[i] = LookupGrid(kNames[i], false);
    if (index[i] == 0) {
      stability = false;
      return;
    }
  }
  rootCohesion = registry[index[0]].grid;
  soilCohesion = registry[index[1]].grid;
  wetDensity = registry[index[2]].grid;
  frictionAngle = registry[index[3]].grid;
  soilDepth = registry[index[4]].grid;
  stabilityIndex = registry[index[5]].grid;
  slopeAngle = registry[index[6]].grid;
  RequireBasinValues(slopeAngle, grids::kSlopeAngle.name, registry[index[6]].fileName);
  stability = true;
}
