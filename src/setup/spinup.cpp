// SpinUp settings and response units. A SpinUp runs the model period several times so that the storages
// reach equilibrium; to make that cheap, cells of equal properties form a response unit that is computed at
// one cell (its master cell) and copied to the others by the sub-models.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"

namespace {

// One grid that classifies the cells: its class width and whether classes are spaced by the square root.
struct ClassGrid {
  std::string name;
  double width = 1;
  bool squareRoot = false;
  double** grid = nullptr;
};

void SkipLine(FILE* f, char* rest) {
  if (!std::fgets(rest, int(kMaxLine), f)) rest[0] = '\0';
}

// The grids that group the cells into response units, one line each: the grid's name as a grid list gives
// it (or "[elevation_model]"), the width of a class and the spacing of the classes ("sqrt": of the square root
// of the value).
std::vector<ClassGrid> ReadClassGrids(defaultini& ini, FILE* f, int32_t count) {
  std::vector<ClassGrid> grids;
  for (int32_t i = 0; i < count; ++i) {
    char name[kMaxLine + 1], spacing[kMaxLine + 1];
    ClassGrid g;
    if (std::fscanf(f, "%1200s", name) != 1) ini.ControlFileError(" error reading HRU defintions ", "");
    // The class width divides the grid's values: a width of 0 or below makes no classes.
    const RealScan width = ScanReal(f, g.width);
    if (width == RealScan::NotFinite || (width == RealScan::Read && !(g.width > 0)))
      ini.ControlFileValueError(std::string("class width of ") + name + " in [SpinUp]", ini.moduleName + ": ",
                                g.width, kPositive);
    if (width != RealScan::Read || std::fscanf(f, "%1200s", spacing) != 1 ||
        std::strlen(name) > defaultini::kMaxResponseUnitKey || std::strlen(spacing) > defaultini::kMaxResponseUnitKey)
      ini.ControlFileError(" error reading HRU defintions ", "");
    SkipLine(f, ini.lineRest);
    g.name = name;
    g.squareRoot = std::strstr(spacing, "sqrt") != nullptr;
    const std::string bracketed = "[" + g.name + "]";
    g.grid = ini.registry[ini.FindGridOf3(GivenGridName(g.name), GivenGridName(bracketed), GivenGridName(g.name))]
                 .grid;
    if (!g.grid) ThrowFatal(ini.log, 33, "FATAL: ", g.name, " holds no grid values; HRU definitions need grids");
    grids.push_back(g);
  }
  return grids;
}

}  // namespace

void defaultini::ReadSpinUp(int32_t& spinUpSwitchOut, int32_t& doTemperaturePreSpinUp, int32_t& repeatCount,
                            ResponseUnitTable& units) {
  *log << "DEBUG: Creating HRUs" << "[end-entry]";
  units.assign(1, ResponseUnit{});
  processNumber = 0;
  processCount = 1;

  ControlFileScope file(*this, "FATAL: Error opening ");
  FILE* f = file.get();
  if (!SeekKeyword("[SpinUp]", false)) {
    spinUpSwitchOut = doTemperaturePreSpinUp = repeatCount = 0;
    file.Close();
    return;
  }
  ReadInteger(f, spinUpSwitchOut, "SpinUp-switch not found", "");
  SkipLine(f, lineRest);
  if (spinUpSwitchOut == 0) {
    file.Close();
    return;
  }
  // The flag's line is not skipped: the repeat count may follow on the same line.
  ReadInteger(f, doTemperaturePreSpinUp, "doTemperaturePreSpinUp not found", "");
  ReadInteger(f, repeatCount, "repeatCnt not found", "");
  SkipLine(f, lineRest);
  int32_t numGrids = 0;
  ReadInteger(f, numGrids, "numGrids not found", "");
  SkipLine(f, lineRest);

  double** zone = ZoneGridEntry().grid;
  double** regions = mpiRegionsIndex > 0 ? registry[mpiRegionsIndex].grid : nullptr;
  std::unordered_map<std::string, int64_t> known;  // key -> unit number
  std::string key;
  key.reserve(kMaxResponseUnitKey + 1);
  // A key is one line of text in the table; a longer one is refused, never cut (two units would merge).
  auto keyTooLong = [&](int32_t r, int32_t c) {
    ThrowFatal(log, 1031, "FATAL: Creating HRUs resulted in a key of more than ", int(kMaxResponseUnitKey),
               " characters at row=", r, " and col=", c,
               ". Use fewer grids or larger class widths to reduce the length of the HRU keys.");
  };
  // The unit of the key just built: a new key makes a new unit with this cell as its master cell.
  auto unitOf = [&](int32_t r, int32_t c, bool& isNew) {
    const auto [it, inserted] = known.try_emplace(key, int64_t(units.size()));
    isNew = inserted;
    if (inserted) units.push_back(ResponseUnit{it->second, key, r, c});
    return double(it->second);
  };

  // A unit is computed at its master cell and copied to its other cells, so its cells must exchange water
  // with nothing but what the master's column exchanges with. Two kinds of cell exchange with more:
  // - A cell where groundwater's layer 1 (the saturated part of the soil columns) holds a fixed head drains
  //   its column to that head through the model's boundary. As a member of a unit its column would be its
  //   master's again after every sub-step and would drain a whole column through the boundary each time;
  //   as a master it would hand its drainage to every cell of its unit. It forms a unit of its own.
  // - A cell with a river link gives groundwater to that river and takes river water: a unit holds cells
  //   of one river or cells without a river, never both, so that every cell of a unit has the master's
  //   river (the soil columns book what a unit takes from its river for each of its cells).
  // - A glacier cell leaves its water to the glaciers' storages, which the soil columns of other cells
  //   never see: a unit holds cells of one kind of glacier or cells without one, never both. A member of
  //   another kind than its master would take the master's snow cover and column: the snow that melts on a
  //   cell without glacier under a glacier master would reach neither its soil nor a glacier storage, and a
  //   glacier cell under a master without glacier would give its melt twice. Static glaciers are of the kind
  //   their code in "ice_firn" says (ice or firn).
  // - With dynamic glaciers every cell forms a unit of its own: their yearly update moves snow, firn and
  //   ground cell by cell (only on computed cells, the masters) and grows, shrinks and starts glaciers on
  //   single cells of any kind, so after it no unit would hold cells of one glacier share.
  const int fixedHeadIndex = SetupGridIndex(LayerGridName(grids::kGwBoundaryFixH, 1));
  double** fixedHead = fixedHeadIndex > 0 ? registry[fixedHeadIndex].grid : nullptr;
  const int riverLinksIndex = SetupGridIndex(grids::kRiverLinks);
  double** riverLinks = riverLinksIndex > 0 ? registry[riverLinksIndex].grid : nullptr;
  const int iceFirnIndex = SetupGridIndex(grids::kIceFirn);
  double** iceFirn = iceFirnIndex > 0 ? registry[iceFirnIndex].grid : nullptr;
  const int glacierizedIndex = SetupGridIndex(grids::kGlacierizedCells);
  double** glacierized = glacierizedIndex > 0 ? registry[glacierizedIndex].grid : nullptr;
  char placeKey[160];
  // True for a cell that forms a unit of its own (a fixed head; with dynamic glaciers every cell), whose key
  // is `placeKey` alone; otherwise `placeKey` is what the cell's river and static glacier add to its key
  // (empty without either).
  auto placeOf = [&](int32_t r, int32_t c) {
    placeKey[0] = '\0';
    if (zone[r][c] == nodata) return false;
    if (fixedHead && fixedHead[r][c] != nodata) {
      std::snprintf(placeKey, sizeof placeKey, "fixed head at row %d, column %d", r, c);
      return true;
    }
    if (glacierized) {
      std::snprintf(placeKey, sizeof placeKey, "dynamic glaciers: row %d, column %d", r, c);
      return true;
    }
    int n = 0;
    if (riverLinks && riverLinks[r][c] > 0) n = std::snprintf(placeKey, sizeof placeKey, " river %.0f", riverLinks[r][c]);
    n = std::clamp(n, 0, int(sizeof placeKey) - 1);  // river links are subbasin codes, far shorter
    if (iceFirn && iceFirn[r][c] != nodata && iceFirn[r][c] > 0) {
      std::snprintf(placeKey + n, sizeof placeKey - size_t(n), " glacier %.17g", iceFirn[r][c]);
    }
    return false;
  };
  auto appendPlace = [&](int32_t r, int32_t c) {
    if (key.size() + std::strlen(placeKey) > kMaxResponseUnitKey) keyTooLong(r, c);
    key += placeKey;
  };

  if (numGrids != 0) {
    const std::vector<ClassGrid> grids = ReadClassGrids(*this, f, numGrids);
    file.Close();

    int index = FreeGridIndex();
    if (index >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: when trying to create HRU grid: no free grid found in memory (max position ",
                 kRegistryFull, ")");
    responseUnitGrid = RegisterSetupGrid(index, "All_HydrologicResponseUnits", grids::kHydrologicResponseUnits);
    responseUnitIndex = index;
    index = FreeGridIndex();
    masterResponseUnitGrid =
        RegisterSetupGrid(index, "Master_HydrologicResponseUnits", grids::kMasterHydrologicResponseUnits);
    masterResponseUnitIndex = index;

    char piece[kMaxResponseUnitKey + 16];
    for (int32_t r = 1; r <= nrows; ++r) {
      const RowExtent e = rowExtents[r];
      for (int32_t c = std::max(1, e.first); c <= std::min(ncols, e.last); ++c) {
        responseUnitGrid[r][c] = masterResponseUnitGrid[r][c] = nodata;
        key.clear();
        if (zone[r][c] == nodata || (regions && regions[r][c] != processNumber)) continue;
        if (placeOf(r, c)) {
          key = placeKey;
          bool isNew = false;
          responseUnitGrid[r][c] = masterResponseUnitGrid[r][c] = unitOf(r, c, isNew);
          continue;
        }
        if (grids.empty() || grids[0].grid[r][c] == nodata) continue;
        responseUnitGrid[r][c] = 0;  // classified
        for (size_t k = 0; k < grids.size(); ++k) {
          double x = grids[k].grid[r][c];
          if (k > 0 && x == nodata) break;  // the key holds the classes of the grids before it
          if (grids[k].squareRoot) x = std::sqrt(std::fabs(x));
          const double cls = std::floor(x / grids[k].width);
          if (cls > 9999)
            ThrowFatal(log, 1031, "FATAL: Creating HRUs resulted in a re-classify result of ", cls, " for grid ",
                       grids[k].name, " at row=", r, " and col=", c,
                       ". Only 10'000 Classes are allowed for each grid. Choose a larger class width or use lg2 "
                       "spacing to reduce the amount of HRUs.");
          const int n = std::snprintf(piece, sizeof piece, "%04.0lf'", cls);
          if (n < 0 || key.size() + size_t(n) > kMaxResponseUnitKey) keyTooLong(r, c);
          key.append(piece, size_t(n));
        }
        appendPlace(r, c);
        bool isNew = false;
        const double unit = unitOf(r, c, isNew);
        responseUnitGrid[r][c] = unit;
        if (isNew) masterResponseUnitGrid[r][c] = unit;
      }
    }
  } else {
    file.Close();
    responseUnitIndex = SetupGridIndex(grids::kHydrologicResponseUnits);
    if (responseUnitIndex == 0)
      ThrowFatal(log, 1030, "FATAL: standard grid with identifier ", "HydrologicResponseUnits",
                 " not found (Hydrologic Respond Units, HRU; used for SpinUp mode)");
    responseUnitGrid = registry[responseUnitIndex].grid;
    const int index = FreeGridIndex();
    if (index >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: when trying to create HRUMaster grid: no free grid found in memory (max position ",
                 kRegistryFull, ")");
    masterResponseUnitGrid = RegisterSetupGrid(index, grids::kMasterHydrologicResponseUnits.name,
                                               grids::kMasterHydrologicResponseUnits);
    masterResponseUnitIndex = index;

    // The ready grid is renumbered to consecutive units in the order of first appearance. Its values are not
    // tested: nodata cells inside the active columns form a unit of their own.
    char text[kMaxResponseUnitKey + 16];
    for (int32_t r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      const RowExtent e = rowExtents[r];
      for (int32_t c = std::max(1, e.first); c <= std::min(ncols, e.last); ++c) {
        masterResponseUnitGrid[r][c] = nodata;
        if (placeOf(r, c)) {
          key = placeKey;
        } else {
          const int n = std::snprintf(text, sizeof text, "%0.lf", responseUnitGrid[r][c]);
          if (n < 0 || size_t(n) > kMaxResponseUnitKey) keyTooLong(r, c);
          key.assign(text, size_t(n));
          appendPlace(r, c);
        }
        bool isNew = false;
        const double unit = unitOf(r, c, isNew);
        responseUnitGrid[r][c] = unit;
        if (isNew) masterResponseUnitGrid[r][c] = unit;
      }
    }
  }

  if (processNumber == 0) {
    WriteGrid(registry[responseUnitIndex].fileName, responseUnitGrid, writeAsciiGrids, writeDoubleGrids);
    WriteGrid(registry[masterResponseUnitIndex].fileName, masterResponseUnitGrid, writeAsciiGrids, writeDoubleGrids);
  }
  WarnLakesLeftOut();
}

// Response units group cells by their properties, not by their water, so with SpinUp no cell is a lake:
// every model that reads [lake_model] leaves it out. The run says so once, here, where SpinUp is decided.
void defaultini::WarnLakesLeftOut() {
  if (SetupGridIndex(grids::kLakeCodes) == 0) return;
  ControlFileScope file(*this, "FATAL: Error opening ");
  int32_t lakes = 0;
  // A missing section or value is the lake models' to report.
  const bool on = SeekKeyword("[lake_model]", false) && std::fscanf(file.get(), "%d", &lakes) == 1 && lakes != 0;
  file.Close();
  if (!on) return;
  *log << "WARNING: " << moduleName << ": [SpinUp] is on, so no cell is a lake: the lakes of [lake_model] (grid "
       << "\"lake_codes\") are left out of this run, their cells are soil columns with ponds" << "[end-entry]";
}
