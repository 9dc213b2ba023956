/*
 * Builds, describes and takes down the model that routes water lying on the surface from cell to
 * cell. Construction reads the control section into `set`, fits the sub-step bounds into `params`,
 * creates and registers the working grids, opens six statistics tables and binds the grids of
 * other models through the shared registry. Order matters there: a grid that another model
 * supplies has to be registered before this constructor looks it up. Created grids are noted in
 * `ownedIndex` or by an ownership flag, while grids found in the registry are borrowed and left
 * alone at the end. FinishRun() reports and writes the remaining water first, then unregisters,
 * then frees; the destructor frees what a run that did not get that far has left.
 */
#include "lateral/surfrout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/zonalstat.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"

namespace {
constexpr int kStackLevels = 9;  // levels 0..9 per cell
// Water deeper than this (mm) on a cell at the end of a run is held by the terrain, not on its way (README).
constexpr double kStandingWaterMm = 100;
}

surfaceroutingclass::surfaceroutingclass(int& error, const SubmodelSettings& settings, const char* name,
                                         int32_t soilSubsteps)
    : teilmodellklasse(settings, name) {
  substeps = soilSubsteps;
  Construct(error);
}

surfaceroutingclass::~surfaceroutingclass() {
  DropControlFile();
  // A model that never reached FinishRun (a failed construction or run) still frees what it allocated;
  // the registry may already be gone, so it is not touched.
  if (!released_) ReleaseAll();
}

// Runs the whole set-up inside CaptureFailure, which is given `error` to fill. The order of the
// calls carries data: ReadSection() fills `set`, FitSubstepBounds() turns it into `params`, and
// CreateGrids() and MakeTable() need the method, file names and write codes from it.
void surfaceroutingclass::Construct(int& error) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    // Index 0 from LookupGrid() means the grid is not registered, so it can serve as the condition
    // itself. An mpiRegions that is already bound is kept.
    if (registry && !mpiRegions) {
      if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
      if (int i = LookupGrid(grids::kMPIHelper, false)) mpiHelper = registry[i].grid;
    }
    // Without a registry or zone grid, or when switched off, the constructor returns with error 0
    // and `constructed` not set; no grid has been allocated by then.
    if (!registry || !zoneGrid || flowControl == 0) return;
    *log << "file " << "surfrout" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    // A spin-up run without the response unit grid switches the model off. From then on
    // flowControl 0 makes GetQg() return null and lets FlushStatistics(), ReleaseTracers() and
    // FinishRun() skip this model's own work. The control file is closed here because the section
    // is not read.
    if (spinUpSwitch != 0 && !LookupGrid(grids::kHydrologicResponseUnits, false)) {
      flowControl = 0;
      CloseControlFile();
      return;
    }
    if (LookupGrid(grids::kGlacierizedCells, false) || LookupGrid(grids::kGlacierCodes, false))
      ThrowFatal(log, 2,
                 "FATAL: error: Surface routing module cannot be used when glacier model is active. Remove grids "
                 "for glacier codes and glaciated cell fractions from the grid list");

    // Entry 0 of the multilayer table carries the number of entries in its code, and the layer
    // count is taken from entry 1. Without a table, or with an empty one, a single layer is used.
    int layers = 1;
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      layers = std::max<int32_t>(1, multilayerLanduseTable[1].layerCount);
    // Layers count from 1 and element 0 stays null, so the vector has at least two elements.
    landuse.assign(size_t(layers) + 1, nullptr);
    for (int l = 1; l <= layers; ++l) {
      landuse[size_t(l)] = registry[FindGrid(LayerGridName(grids::kLanduse, l))].grid;
      FindGrid(LayerGridName(grids::kVegetationCoverage, l));
    }
    FindGrid(grids::kSoilTypes);
    // This is the same registry grid the silting-up model binds as its surface storage, so both
    // models work on one amount of water. It is borrowed and must not be freed here.
    surfaceStorage = registry[FindGrid(grids::kSurfStorSiltingUp)].grid;
    // Water left on the surface (mm), from the grid list or an earlier run: never below 0.
    CheckGridValues(surfaceStorage, 1, nrows, kStoredAmount, 22, "the water on the surface",
                    registry[FindGrid(grids::kSurfStorSiltingUp)].fileName);
    // Silting-up is recognised by its registered runoff grid, so that model has to be constructed
    // before this one to be noticed.
    siltingUpPresent = LookupGrid(grids::kDirectRunoffSiltingUp, false) != 0;
    elevation = ElevationModelEntry().grid;

    ReadSection();
    // With 1 the base's tracer set-up reads the initial concentration grids from their files.
    stateFileReadMode = set.readGrid;
    // Must follow ReadSection() and precede any use of `params`, which gets its values there.
    FitSubstepBounds();
    CloseControlFile("FATAL: error closing control file \"", "\"");

    CreateGrids();
    MakeTable(qdTable, set.qdName, set.qdCode, 5, "Direct_Discharge_Surface_Routing");
    MakeTable(qiTable, set.qiName, set.qiCode, 5, "Interflow_Surface_Routing");
    MakeTable(qbTable, set.qbName, set.qbCode, 5, "Baseflow_Surface_Routing");
    MakeTable(qgTable, set.qgName, set.qgCode, 6, "Total_Runoff_Surface_Routing");
    MakeTable(storageTable, set.storageName, set.storageCode, 6, "Surface_Storage_in_SurfaceRouting_Module");
    MakeTable(transitTable, set.transitName, set.transitCode, 6, "Runoff_in_Transit_Surface_Routing");
    FindInputGrids();
    if (set.method == 6) ReportCornerOnlyCells();

    // The first three vectors hold two values for each zone index 0..zoneCount, `loss` holds one.
    // With 3 zones that makes 8 entries each and 4 for `loss`.
    before.assign(2 * (size_t(zoneCount) + 1), 0.0);
    after.assign(2 * (size_t(zoneCount) + 1), 0.0);
    riverIn.assign(2 * (size_t(zoneCount) + 1), 0.0);
    loss.assign(size_t(zoneCount) + 1, 0.0);
    // Set as the last step, so a failure or an early return anywhere above leaves it unset.
    constructed = true;
  });
}

// ---------------------------------------------------------------- section

void surfaceroutingclass::ReadSection() {
  // The reads follow the order of the parameters in the control file. Moving one shifts every
  // value after it, and a new parameter has to be read at the place where it stands in the
  // section.
  FILE* f = controlFile;
  ReadValue(f, "%d", &set.method, "method for flowpath-calculation ");
  if (set.method < 1 || set.method > 6)
    ThrowFatal(log, 10, "FATAL: \n-----------------error------------\ninvalid method (", set.method, ") read for ",
               moduleName, "\n");
  ReadNameAndCode("name of the statistics for direct runoff from surface routing (QDSR) ", set.qdName, set.qdCode);
  ReadNameAndCode("name of the statistics for interflow from surface routing (QISR) ", set.qiName, set.qiCode);
  ReadNameAndCode("name of the statistics for baseflow from surface routing (QBSR) ", set.qbName, set.qbCode);
  ReadNameAndCode("name of the statistics for total runoff from surface routing (QGSR) ", set.qgName, set.qgCode);
  ReadValue(f, "%s", &set.velocityFile, "name of the surface-routing-velocity-stack, ");
  ReadValue(f, "%d", &set.velocityCode, "Writegrid for surface-routing-velocity-stack, ");
  ReadValue(f, "%s", &set.fluxFile, "name of the surface-routing-fluxes-stack, ");
  ReadValue(f, "%d", &set.fluxCode, "Writegrid for surface-routing-fluxes-stack, ");
  // Error bounds below 0 are never met; a depth and a concentration factor below 0 are none.
  ReadValue(f, "%lf", &set.epsA, "maximum iteration error for A_NL [m] in ", kNonNegative);
  ReadValue(f, "%d", &set.kA, "maximum iteration steps for A_NL in ");
  ReadValue(f, "%lf", &set.epsV, "maximum iteration error [m/s] for velocity in ", kNonNegative);
  ReadValue(f, "%d", &set.kV, "maximum iteration steps for velocity in ");
  ReadValue(f, "%lf", &set.dtMin, "minimum sub time step [s] in ");
  ReadValue(f, "%lf", &set.dtMax, "maximum sub time step [s] in ");
  // Every sub-step moves the water of the whole grid once, and the sub-step length stays between the two
  // bounds: below a second they would make millions of sub-steps of a soil sub-step.
  constexpr double kAny = std::numeric_limits<double>::infinity();
  RequireLoopBound("minimum sub time step [s] in " + moduleName, set.dtMin, 1.0, kAny, 10, " s");
  RequireLoopBound("maximum sub time step [s] in " + moduleName, set.dtMax, 1.0, kAny, 10, " s");
  // Compares the bounds as the user wrote them, before FitSubstepBounds() changes either. Equal
  // bounds are accepted and fix the sub-step length.
  if (set.dtMin > set.dtMax)
    ThrowFatal(log, 10, "FATAL: error in control file, minimum sub time step ", set.dtMin,
               " s is above the maximum sub time step ", set.dtMax, " s in ", moduleName, "!");
  // The iterations of a cell's flow depth and velocity stop at these counts when they do not settle.
  RequireLoopBound("maximum iteration steps for A_NL in " + moduleName, set.kA, 0, kMaxIterations, 10);
  RequireLoopBound("maximum iteration steps for velocity in " + moduleName, set.kV, 0, kMaxIterations, 10);
  ReadValue(f, "%lf", &set.hCrop, "minimum flow depth to take into account the roughness of the crops [m] in ",
            kNonNegative);
  ReadValue(f, "%lf", &set.phi, "Concentration factor [1/1] in ", kNonNegative);
  int value = 0;
  // Read with ScanInteger() instead of ReadValue() so that the message can name the likely cause,
  // a missing parameter or a stray line break.
  if (ScanInteger(f, value) != IntegerScan::Read)
    ThrowFatal(log, 10, "FATAL: \n-----------------error------------\nerror reading readgrid-Parameter for ",
               moduleName, "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block");
  set.readGrid = value;
  // Consumes what is left of the line behind the number, so that the optional table lines are
  // looked for from the next line on. At the end of the file the buffer is made an empty string
  // instead of keeping old text.
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  // The storage statistics are optional: without a name and write code they are off; so are the
  // statistics of the runoff in transit, on the line after them.
  const std::vector<TableLine> tables = ReadOptionalTableLines(2, "the read control parameter for storage grids");
  set.storageName = tables.size() > 0 ? tables[0].name : "";
  set.storageCode = tables.size() > 0 ? tables[0].code : 0;
  // The two optional lines are told apart by position alone: a single line is taken as the storage
  // statistics, so the transit statistics cannot be given without a storage line before them.
  if (tables.size() > 1) {
    set.transitName = tables[1].name;
    set.transitCode = tables[1].code;
  }
}

// Replaces both bounds by fractions of the soil sub-step T, so that a whole number of sub-steps
// fills it. With T = 3600 s, 900 s fits four times, while 1000 s would leave 600 s over. Each
// change is logged, since the run then uses another bound than the control file states.
void surfaceroutingclass::FitSubstepBounds() {
  const double T = SoilSubstepSeconds();
  const double oldMax = set.dtMax;
  set.dtMax = surfrout::WholeFraction(T, set.dtMax);
  if (set.dtMax != oldMax)
    *log << "INFO: longest allowed subtimestep changed from " << oldMax << " to " << set.dtMax
         << ". Must be integer fraction of time step in seconds." << "[end-entry]";
  const double oldMin = set.dtMin;
  set.dtMin = surfrout::WholeFraction(T, set.dtMin);
  if (set.dtMin != oldMin)
    *log << "WARNING: shortest allowed subtimestep changed from " << oldMin << " to " << set.dtMin
         << ". Must be integer fraction of time step in seconds." << "[end-entry]";
  // Copied after the fitting, so `params` carries the fitted bounds and not the numbers from the
  // control file. A later change of `set` does not reach `params` by itself.
  params.method = set.method;
  params.cellSize = cellsize;
  params.dtMin = set.dtMin;
  params.dtMax = set.dtMax;
  params.epsV = set.epsV;
  params.kV = set.kV;
  params.epsA = set.epsA;
  params.kA = set.kA;
  params.hCrop = set.hCrop;
  params.phi = set.phi;
}

// ---------------------------------------------------------------- grids

double** surfaceroutingclass::NewGrid(double valid, double outside) {
  // Allocates the rows of this process plus one neighbour row on each side, cut at the edge of the
  // grid: rows 11..20 of 100 give 10..21, rows 1..10 give 1..11. The code that frees these grids
  // computes the same bounds again, so a change here has to be made in FreeTracerGrids() and
  // ReleaseAll() too.
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  double** g = matrix(first, last, 1, ncols, nrows);
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = outside;
  // The neighbour rows are left out on purpose: they keep `outside`, as do the cells of the own
  // rows that are not valid.
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
      if (Valid(r, c)) g[r][c] = valid;
  return g;
}

// Creates a stack and its plain grid together, because a registry entry takes both. The stack is
// returned and the grid comes back through the reference; the two are separate allocations and are
// freed separately. Rows and start values follow the rule of NewGrid().
double*** surfaceroutingclass::NewStack(double valid, double outside, double**& grid) {
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  double*** s = Matrix3D(first, last, 1, ncols, kStackLevels, nrows);
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) {
      const bool v = r >= firstRowOfProcess && r <= lastRowOfProcess && c >= rowExtents[r].first &&
                     c <= rowExtents[r].last && Valid(r, c);
      // The loop includes kStackLevels itself, so ten values per cell are set.
      for (int k = 0; k <= kStackLevels; ++k) s[r][c][k] = v ? valid : outside;
    }
  grid = NewGrid(valid, outside);
  return s;
}

void surfaceroutingclass::CreateGrids() {
  // Looked up before anything is allocated, so a full registry ends the set-up with code 12 and no
  // grid created.
  int index = FreeGridIndex();
  if (index >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid anymore, allowed number of grids is ", kRegistryFull, "!");
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  // A grid without a file of its own takes its name as file name: the registry's look-up by name ends at
  // the first entry without one, so an empty name would hide this grid and every grid registered after
  // it (silting-up would no longer see that surface routing keeps the surface storage).
  auto add = [&](const std::string& file, double** grid, double*** stack, int levels, RegistryGridName gridName,
                 int32_t code) {
    // A new free index is needed for each grid, since the registration before has taken the last
    // one.
    index = FreeGridIndex();
    RegisterGrid(index, file.empty() ? gridName.name : file.c_str(), grid, stack, levels, gridName, code, first,
                 last);
    // FinishRun() unregisters exactly the entries listed here. A grid registered without this line
    // would stay in the registry after its memory is freed.
    ownedIndex.push_back(index);
  };
  velocity = NewStack(0.0, nodata, velocityGrid);
  add(set.velocityFile, velocityGrid, velocity, kStackLevels, grids::kSurfaceRoutingVelocity, set.velocityCode);
  fluxes = NewStack(0.0, nodata, fluxGrid);
  add(set.fluxFile, fluxGrid, fluxes, kStackLevels, grids::kSurfaceRoutingFluxes, set.fluxCode);
  weights = NewStack(0.0, 0.0, weightsGrid);
  add("", weightsGrid, weights, kStackLevels, grids::kSurfaceRoutingWeights, 0);
  head = NewGrid(0.0, nodata);
  add("", head, nullptr, 1, grids::kSurfaceRoutingHead, 0);
  // headSweep and the four grids of method 6 below, like outflowFactor, are not registered: they
  // are working space of this model, and ReleaseAll() is where they are freed. Which of them exist
  // depends on the method, so code that uses them must check the method or the pointer.
  headSweep = NewGrid(0.0, nodata);
  if (set.method == 6) {
    headSweepNext = NewGrid(0.0, nodata);
    stepEast = NewGrid(0.0, 0.0);
    stepSouth = NewGrid(0.0, 0.0);
    stepShare = NewGrid(1.0, 1.0);
  }
  if (set.method != 6) outflowFactor = NewGrid(1.0, 1.0);
  headOld = NewGrid(0.0, nodata);
  add("", headOld, nullptr, 1, grids::kSurfaceRoutingHeadOld, 0);
  roughnessX = NewGrid(10.0, 0.0);
  add("", roughnessX, nullptr, 1, grids::kSurfaceRoutingRoughnessX, 0);
  roughnessY = NewGrid(10.0, 0.0);
  add("", roughnessY, nullptr, 1, grids::kSurfaceRoutingRoughnessY, 0);
  manning = NewGrid(0.0, 0.0);
  // Entry 0 of the land-use table holds the number of entries in its code. Without a table the
  // count is 0 and every cell keeps the coefficient 0.
  const int landuseCount = landuseTable ? std::max<int32_t>(0, landuseTable[0].GetCode()) : 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!Valid(r, c)) continue;
      // Searches from the highest layer down, and the first layer that is not -9999 decides. With
      // layers 1..3 holding 2, 4 and -9999, entry 4 is used. A code outside the table also ends
      // the search and leaves 0; lower layers are not tried.
      for (size_t l = landuse.size() - 1; l >= 1; --l) {
        const double v = landuse[l][r][c];
        if (v == -9999) continue;
        const int entry = int(v);
        if (entry >= 1 && entry <= landuseCount) manning[r][c] = landuseTable[entry].GetSrKSt();
        break;
      }
    }
  add("", manning, nullptr, 1, grids::kSurfaceRoutingManningCoeff, 0);
  // A plan curvature that is already registered is used as it is. Otherwise it is computed from
  // the elevation model, and the ownership flag tells ReleaseAll() to free it.
  if (int i = LookupGrid(grids::kPlancurvature, false)) {
    planCurvature = registry[i].grid;
  } else {
    planCurvature = NewGrid(0.0, nodata);
    ownsCurvature_ = true;
    ComputePlanCurvature();
    add("", planCurvature, nullptr, 1, grids::kPlancurvature, 0);
  }
  // Binds a registered grid, or creates and registers one filled with `valid`. `owned` is set just
  // in the second case, so a supplied grid is neither unregistered nor freed by this model.
  auto inputOrNew = [&](RegistryGridName gridName, double valid, double**& grid, bool& owned) {
    if (int i = LookupGrid(gridName, false)) {
      grid = registry[i].grid;
      return;
    }
    grid = NewGrid(valid, nodata);
    owned = true;
    add("", grid, nullptr, 1, gridName, 0);
  };
  inputOrNew(grids::kSurfaceRoutingQIn, 0.0, qIn, ownsQIn_);
  inputOrNew(grids::kSurfaceRoutingQOut, 0.0, qOut, ownsQOut_);
  inputOrNew(grids::kCriticalShearStress, 0.9, criticalShear, ownsShear_);
  // The water on the surface at the start (an earlier run's) is offered to the soil first.
  offered = NewGrid(0.0, nodata);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
      if (Valid(r, c)) offered[r][c] = std::max(0.0, surfaceStorage[r][c]);
  add("", offered, nullptr, 1, grids::kSurfaceWaterOffered, 0);
}

// Gives each table its own zone records with the codes and relative areas of the zone table and
// the sums at 0. The records are complete before their address is handed to the statistics object,
// so t.zones must not be resized afterwards. A file name longer than the buffer is cut.
void surfaceroutingclass::MakeTable(Table& t, const std::string& file, int32_t code, int precision,
                                    const char* header) {
  t.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int z = 0; z <= zoneCount; ++z) {
    t.zones[size_t(z)].code = zoneTable[z].code;
    t.zones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  std::snprintf(t.fileName, sizeof t.fileName, "%s", file.c_str());
  int result = 0;
  t.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             t.zones.data(), zoneCount, code, precision, t.fileName,
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  // The code is thrown as a plain int to the CaptureFailure() around Construct(), before any
  // header is written for the table.
  if (result != 0) throw result;
  t.table->WriteHeader(header, moduleName.c_str(), statRegistry, statRegistrySize);
}

// Flow depth and runoff grids belong to other models and are borrowed. FlowTimes is optional, so
// its pointer has to be checked before use; the two cell size grids are looked up just when a
// relative cell area grid exists.
void surfaceroutingclass::FindInputGrids() {
  directflow = registry[FindGrid(grids::kDirectflow)].grid;
  interflow = registry[FindGrid(grids::kInterflow)].grid;
  riverDepth = registry[FindGrid(grids::kRiverDepth)].grid;
  riverWidth = registry[FindGrid(grids::kRiverWidth)].grid;
  FindGrid(grids::kRiverLinks);
  if (int i = LookupGrid(grids::kFlowTimes, false)) flowTimes = registry[i].grid;
  if (LookupGrid(grids::kRelCellArea, false)) {
    cellSizeX = registry[FindGrid(grids::kCellSizeX)].grid;
    cellSizeY = registry[FindGrid(grids::kCellSizeY)].grid;
  }
}

int surfaceroutingclass::ZoneIndex(long r, long c) const {
  return ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]);
}

// ---------------------------------------------------------------- method 6 and water that stands

// Method 6 moves water across the four faces of a cell only. A cell whose every lower neighbour lies across
// a corner (a sink filled the usual 8-connected way leaves many) fills like a pit until its level rises
// over the lowest face neighbour: water stands there, and the basin's outlet sees less of it.
void surfaceroutingclass::ReportCornerOnlyCells() {
  // Counts the cells of this process's rows that have a lower neighbour across a corner but none
  // across a face. A cell without any lower neighbour is an ordinary pit and is not counted. The
  // result is a log entry; no elevation is changed.
  long count = 0, firstRow = 0, firstColumn = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = std::max<long>(1, rowExtents[r].first); c <= std::min<long>(ncols, rowExtents[r].last); ++c) {
      if (!Valid(r, c) || IsRiver(r, c)) continue;
      const double z = elevation[r][c];
      bool face = false, corner = false;
      for (long dr = -1; dr <= 1; ++dr)
        for (long dc = -1; dc <= 1; ++dc) {
          // Lower means strictly lower. A cell at 10 m with 10 m to the south, 9 m to the
          // south-east and higher ground elsewhere is counted, because the level neighbour gives
          // it no way down. Neighbour6() stands before the elevation is read so that an excluded
          // neighbour is not looked at.
          if ((dr == 0 && dc == 0) || !Neighbour6(r, c, r + dr, c + dc) || !(elevation[r + dr][c + dc] < z)) continue;
          (dr == 0 || dc == 0 ? face : corner) = true;
        }
      if (!corner || face) continue;
      if (count++ == 0) firstRow = r, firstColumn = c;
    }
  if (count == 0) return;
  *log << "WARNING: [" << moduleName << "], flowpath method 6: " << count
       << (count == 1 ? " cell of the basin has" : " cells of the basin have")
       << " lower neighbours only across a corner (" << (count == 1 ? "at" : "the first at") << " row "
       << firstRow << ", column " << firstColumn
       << "); method 6 moves water across cell faces only, so water stands in such a cell as in a pit until it "
          "rises over a face neighbour. Remove the elevation model's sinks along faces (4-connected) for method 6 "
          "(README: Overland flow on coarse grids)"
       << "[end-entry]";
}

void surfaceroutingclass::ReportStandingWater() {
  long count = 0, deepRow = 0, deepColumn = 0;
  double deepest = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = std::max<long>(1, rowExtents[r].first); c <= std::min<long>(ncols, rowExtents[r].last); ++c) {
      if (!Valid(r, c)) continue;
      const double mm = surfaceStorage[r][c];
      // A depth of exactly the limit is not reported. Written as a negation, the test also skips a
      // value that is not a number.
      if (!(mm > kStandingWaterMm)) continue;
      ++count;
      // With equal depths the first cell in scan order is kept.
      if (mm > deepest) deepest = mm, deepRow = r, deepColumn = c;
    }
  if (count == 0) return;
  *log << "WARNING: [" << moduleName << "]: at the end of the run water stands deeper than "
       << kStandingWaterMm << " mm on " << count << (count == 1 ? " cell" : " cells")
       << " of the basin, the deepest " << deepest << " mm at row " << deepRow << ", column " << deepColumn
       << ": pits or flats of the elevation model hold it (README: Overland flow on coarse grids)" << "[end-entry]";
}

// ---------------------------------------------------------------- plan curvature

void surfaceroutingclass::ComputePlanCurvature() {
  // Computes the curvature where the full 3 by 3 window has elevations and marks the rest nodata,
  // then fills the marked cells that have an elevation from their neighbours. The edge rows and
  // columns are marked first because their window reaches outside the grid.
  double** z = elevation;
  double** k = planCurvature;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  if (first == 1)
    for (long c = 1; c <= ncols; ++c) k[1][c] = nodata;
  if (last == nrows)
    for (long c = 1; c <= ncols; ++c) k[nrows][c] = nodata;
  const double L = cellsize;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kLateral))
  // Each pass writes its own row of k and just reads z, so the rows can run in any order. The
  // window reads rows r-1 and r+1, so the elevation grid must hold one row beyond the rows of this
  // process.
  for (long r = std::max<long>(2, first); r <= std::min<long>(nrows - 1, last); ++r) {
    k[r][1] = nodata;
    k[r][ncols] = nodata;
    for (long c = 2; c <= ncols - 1; ++c) {
      double w[9];
      w[0] = z[r][c];
      // One missing elevation among the nine is enough to leave the cell to the filling below.
      bool complete = w[0] != nodata;
      for (int d = 1; d <= 8; ++d) {
        w[d] = z[r + surfrout::kRowOffset[d]][c + surfrout::kColOffset[d]];
        if (w[d] == nodata) complete = false;
      }
      k[r][c] = complete ? surfrout::PlanCurvature(w, L) : nodata;
    }
  }
  // Filling runs in scan order and in place, so a cell filled earlier counts for the cells after it.
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (z[r][c] != nodata && k[r][c] == nodata) FillFromNeighbours(r, c, k);
}

// Sets the cell to the mean of its neighbours that hold a value; without one it keeps nodata. In a
// complete grid at least four columns wide, cell (1,1) takes the value of (2,2) alone, and (1,2)
// then averages (1,1), (2,2) and (2,3), the first of which was itself just filled.
void surfaceroutingclass::FillFromNeighbours(long r, long c, double** grid) {
  double sum = 0;
  int n = 0;
  for (int d = 1; d <= 8; ++d) {
    const long rr = r + surfrout::kRowOffset[d], cc = c + surfrout::kColOffset[d];
    if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) continue;
    const double v = grid[rr][cc];
    // The neighbour rows of another process still hold the nodata from NewGrid(), so they add
    // nothing to the mean.
    if (v == nodata) continue;
    sum += v;
    ++n;
  }
  if (n > 0) grid[r][c] = sum / n;
}

// ---------------------------------------------------------------- accessors and end of run

SubbasinFlowArray surfaceroutingclass::GetQg() {
  // The array stays the property of this model and is freed in ReleaseAll(), so a caller must not
  // keep it beyond FinishRun().
  if (flowControl == 0) return nullptr;
  if (!qg)
    ThrowFatal(log, 57,
               "FATAL: Qg (surface routing) not initialized (may be, tracer module not linked? -> programmers error!)");
  if (!qg[0])
    ThrowFatal(log, 57,
               "FATAL: Qg[0] (surface routing) not initialized (may be, tracer module not linked? -> programmers "
               "error!)");
  return qg;
}

void surfaceroutingclass::ReleaseTracers() {
  if (flowControl == 0) return;
  FreeTracerGrids(true);
  teilmodellklasse::ReleaseTracers();
}

// Frees the tracer grids and empties the vectors, so a second call finds nothing to do;
// ReleaseAll() relies on this after ReleaseTracers(). With `unregister` false the registry is not
// touched, because it may be gone already. The index and surface vectors must be as long as
// concStor, whose size drives the loop.
void surfaceroutingclass::FreeTracerGrids(bool unregister) {
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  for (size_t k = 1; k < concStor.size(); ++k) {
    // Index 0 means there is no registry entry of this model for the tracer; such a storage grid
    // is not freed here.
    if (concStorIndex[k] != 0) {
      if (unregister && registry) {
        // The registry entry forgets the grid; it is freed here.
        registry[concStorIndex[k]].grid = nullptr;
        UnregisterGrid(concStorIndex[k]);
      }
      if (concStor[k]) FreeMatrix(concStor[k], first, last, 1, ncols);
    }
    if (concSurface[k]) FreeMatrix(concSurface[k], first, last, 1, ncols);
    if (concSurfaceOld[k]) FreeMatrix(concSurfaceOld[k], first, last, 1, ncols);
  }
  concQD.clear();
  concQI.clear();
  concStor.clear();
  concStorIndex.clear();
  concStorOutput.clear();
  concSurface.clear();
  concSurfaceOld.clear();
  tracerDecay = false;
}


void surfaceroutingclass::FlushStatistics() {
  if (flowControl == 0) return;
  output::FlushEach each;
  // Tables that do not exist are skipped, as a set-up that ended early leaves the later ones null.
  for (Table* t : {&qdTable, &qiTable, &qbTable, &qgTable, &storageTable, &transitTable})
    if (t->table) each([&] { t->table->Flush(); });
  for (size_t i = 1; i < tracers.size(); ++i)
    if (tracers[i].statistics) each([&] { tracers[i].statistics->Flush(); });
  each.Done();
}

// The report and the storage file come first because they need the grids. ReleaseTracers() must
// run before ReleaseAll(), which would clear the tracer indices without unregistering them and
// leave registry entries pointing at freed memory. The base part is taken down in any case, also
// when the model is switched off.
void surfaceroutingclass::FinishRun(bool stateFileStarted) {
  if (flowControl != 0) {
    if (initFlag) ReportStandingWater();
    if (initFlag) WriteStorageFile(stateFileStarted);
    ReleaseTracers();
    for (Table* t : {&qdTable, &qiTable, &qbTable, &qgTable, &storageTable, &transitTable})
      if (t->table) t->table->Release();
    for (int i : ownedIndex) {
      // The registry entry forgets the grid; this model frees it below.
      registry[i].grid = nullptr;
      registry[i].stack = nullptr;
      UnregisterGrid(i);
    }
    ownedIndex.clear();
    ReleaseAll();
  }
  teilmodellklasse::DeleteModule();
}

// Frees rows 0..tracerCount, so tracerCount must still be the count the array was allocated with.
// The pointer is set to null, which makes a second call harmless.
void surfaceroutingclass::FreeArray(SubbasinFlowArray& a) {
  if (!a) return;
  for (int r = 0; r <= tracerCount; ++r) delete[] a[r];
  delete[] a;
  a = nullptr;
}

void surfaceroutingclass::ReleaseAll() {
  // Set first, so that the destructor does not free everything again after FinishRun().
  released_ = true;
  FreeTracerGrids(false);
  const long first = std::max<long>(1, firstRowOfProcess - 1), last = std::min<long>(nrows, lastRowOfProcess + 1);
  // The pointer is cleared whether or not the grid is owned, so no borrowed grid stays reachable
  // through this model. Null pointers are skipped, which covers grids the chosen method did not
  // create.
  auto freeGrid = [&](double**& g, bool owned) {
    if (g && owned) FreeMatrix(g, first, last, 1, ncols);
    g = nullptr;
  };
  auto freeStack = [&](double***& s) {
    if (s) FreeMatrix3D(s, first, last);
    s = nullptr;
  };
  // Grids found as input instead of created are not this model's to free.
  freeStack(velocity);
  freeStack(fluxes);
  freeStack(weights);
  freeGrid(velocityGrid, true);
  freeGrid(fluxGrid, true);
  freeGrid(weightsGrid, true);
  freeGrid(head, true);
  freeGrid(headOld, true);
  freeGrid(headSweep, true);
  freeGrid(headSweepNext, true);
  freeGrid(stepEast, true);
  freeGrid(stepSouth, true);
  freeGrid(stepShare, true);
  freeGrid(outflowFactor, true);
  freeGrid(roughnessX, true);
  freeGrid(roughnessY, true);
  freeGrid(manning, true);
  freeGrid(planCurvature, ownsCurvature_);
  freeGrid(qIn, ownsQIn_);
  freeGrid(qOut, ownsQOut_);
  freeGrid(criticalShear, ownsShear_);
  freeGrid(offered, true);
  FreeArray(qg);
  // The inflow arrays may belong to another model, so their ownership flags decide; the outflow
  // arrays and qg are freed unconditionally.
  if (ownsQdIn_) FreeArray(qdIn);
  FreeArray(qdOut);
  if (ownsQiIn_) FreeArray(qiIn);
  FreeArray(qiOut);
}
