// Construction of the groundwater model: [groundwater_flow], [groundwater_tuning], the bound grids and the
// layer grids it creates with their initial heads.
#include "lateral/gwflow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/sectionkeys.h"
#include "framework/zonalstat.h"
#include "lateral/gwflow_kernels.h"
#include "tables/soiltable.h"

gwflowclass::gwflowclass(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    if (!registry || !zoneGrid || flowControl == 0) return;
    // Response units copy the results of master cells; lateral flow between them has no meaning.
    if (spinUpSwitch != 0 && !responseUnits) {
      flowControl = 0;
      CloseControlFile();
      return;
    }
    if (!mpiRegions) {
      if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
      if (int i = LookupGrid(grids::kMPIHelper, false)) mpiHelper = registry[i].grid;
    }
    *log << "file " << "gwflow" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    ReadSection();
    // The tuning section may stand anywhere in the file: read it from a fresh handle.
    CloseControlFile();
    OpenControlFile();
    ReadTuning();
    BindGrids();
    CreateLayerGrids();
    CheckFixedHeads();
    CreateExchangeGrids();
    CreateBoundaryOutput();
    BuildWaterBox();
    CreateStoreTables();
    CreateControlPointFile();
    SetInitFlag(0);
    InitLakeModel("[lake_model]");
  });
  if (error != 0) DropControlFile();
}

// A model whose run ended early still gives back what it holds; only the end of a run writes files.
gwflowclass::~gwflowclass() {
  FreeTracers(false);
  FreeLayerGrids();
}

void gwflowclass::ReadSection() {
  ReadValue(controlFile, "%d", &method, "method in ");
  // Any other method would run no solver at all: heads that never move, reported as a normal run.
  if (method != 1 && method != 2)
    ThrowFatal(log, 67, "FATAL: in modul ", moduleName, ":\n", "method (", method, ") not valid.\n",
               "Allowed values are 1 (SOR iteration) or 2 (direct line solver).\n");
  ReadValue(controlFile, "%d", &maxiter, "maxiter in ");
  // Every sweep covers the whole layer: a count beyond this keeps a run in one sub-step for ever.
  RequireLoopBound("maxiter in " + moduleName, maxiter, 0, kMaxIterations, 67);
  // An error bound below 0 is never met: every step would run all its iterations.
  ReadValue(controlFile, "%lf", &maxErrorAllowed, "maxerror_allowed in ", kNonNegative);
  ReadValue(controlFile, "%lf", &alpha, "alpha in ");
  ReadValue(controlFile, "%lf", &sorParameter, "sor-parameter in ");
  adaptiveRelaxation = sorParameter <= 0;
  ReadValue(controlFile, "%d", &gridReadParameter, "grid read parameter in ");
  ReadValue(controlFile, "%d", &layerCount, "number of layers in ");
  ReadTwoValues(controlFile, "%d%d", &controlRow, &controlColumn, "control_row/column for control point fluxes in ");
  ReadValue(controlFile, "%s", &controlPointFile, "name of the control point file  ");
  PrefixPath(outputDirectory.c_str(), controlPointFile);

  if (controlRow < 0 || controlRow > nrows)
    ThrowFatal(log, 8, "FATAL: in modul ", moduleName, ":\n", "row index (", controlRow,
               ") for output-cell must be between ", 1, " and ", nrows, " (Input as row col) or 0 0 ");
  if (controlColumn < 0 || controlColumn > ncols)
    ThrowFatal(log, 9, "FATAL: in modul ", moduleName, ":\n", "column index (", controlColumn,
               ") for output-cell must be between ", 1, " and ", ncols, " (Input as row col) ");
  if (controlRow < 1 || controlColumn < 1) controlRow = controlColumn = 0;
  RequireControlPointInBasin(controlRow, controlColumn);
  // The line solver knows no leakage: stacked layers then hold their water each on its own, which a user
  // who gave leakage coefficients would not expect of a multi-layer set-up.
  if (method == 2 && layerCount > 1)
    *log << "WARNING: " << moduleName << ": the line solver (method 2) solves each of the " << layerCount
         << " layers on its own: the layers exchange no water, their leakage coefficients are not used"
         << "[end-entry]";

  ReadPondFlag();

  layers.assign(size_t(layerCount > 0 ? layerCount : 0) + 1, Layer{});
  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
    ReadValue(controlFile, "%s", &l.headFile, "name of grid with hydraulic heads in ");
    ReadValue(controlFile, "%d", &l.headCode, "Writegrid (hydraulic heads) in ");
    ReadValue(controlFile, "%s", &l.xFile, "name of grid with x-transmissivities in ");
    ReadValue(controlFile, "%d", &l.xCode, "Writegrid x-transmissivities in ");
    ReadValue(controlFile, "%s", &l.yFile, "name of grid with y-transmissivities in ");
    ReadValue(controlFile, "%d", &l.yCode, "Writegrid y-transmissivities in ");
    ReadValue(controlFile, "%s", &l.balanceFile, "name of grid with balances in ");
    ReadValue(controlFile, "%d", &l.balanceCode, "Writegrid balances in ");
    l.oldFile = gwflow::DerivedHeadFileName(l.headFile, "_old");
    l.oldOldFile = gwflow::DerivedHeadFileName(l.headFile, "_oldold");
    l.oldIterFile = gwflow::DerivedHeadFileName(l.headFile, "_olditer");
  }
  manyPassesReported.assign(layers.size(), 0);
  if (method == 2) {
    // The line solver's cells and conductances across rows, one layer at a time.
    const size_t cells = size_t(std::max(0, lastRowOfProcess - firstRowOfProcess + 1)) * (size_t(ncols) + 1);
    lineSolvable.assign(cells, 0);
    lineAcrossNorth.assign(cells, 0.0);
    lineAcrossSouth.assign(cells, 0.0);
  }
  if (method == 1 && layerCount > 1) {
    const size_t nodes = size_t(std::max(0, lastRowOfProcess - firstRowOfProcess + 1)) * size_t(ncols);
    leakConductance.assign(size_t(layerCount - 1) * nodes, 0.0);
    leakRate.assign(size_t(layerCount - 1) * nodes, 0.0);
  }
  layerError.assign(layers.size(), 0.0);
  ReadStoreTableLines();
}

// The pond flag is an optional line: "1" or "0" as its first character, anything else is the next value.
void gwflowclass::ReadPondFlag() {
  const long position = std::ftell(controlFile);
  const int first = std::fgetc(controlFile);
  if (first == '1' || first == '0') {
    if (!std::fgets(lineRest, int(kMaxLine), controlFile)) lineRest[0] = '\0';
    if (first == '0') {
      pondFlag = 0;
      pondsInUse = false;
      *log << "INFO: in modul " << moduleName << ": Use-Pond-Flag is " << 0
           << "; --> no PONDs will be used in GW-Model" << "[end-entry]";
      return;
    }
    pondFlag = 1;
    if (int i = LookupGrid(grids::kPondingStorage, false)) {
      ponding = registry[i].grid;
      pondsInUse = true;
      *log << "INFO: in modul " << moduleName << ": Use-Pond-Flag is " << 1
           << "\n POND-Grid was found --> PONDs will be used in GW-Model" << "[end-entry]";
    } else {
      pondsInUse = false;
      *log << "INFO: in modul " << moduleName << ": Use-Pond-Flag is " << 1
           << "\n POND-Grid was not found --> no PONDs will be used in GW-Model" << "[end-entry]";
    }
    return;
  }
  std::fseek(controlFile, position, SEEK_SET);
  pondFlag = -1;
  pondsInUse = false;
  *log << "INFO: in modul " << moduleName << ": no POND-Grid will be used because Use-Pond-Flag is not present"
       << "[end-entry]";
}

void gwflowclass::ReadTuning() {
  if (SeekKeyword("[groundwater_tuning]", false)) {
    UnreadKeys unread(log, "[groundwater_tuning]", "frozenDepthScaling");
    char line[kMaxLine + 1];
    while (std::fgets(line, int(sizeof line), controlFile)) {
      const size_t length = std::strlen(line);
      const bool ended = length > 0 && line[length - 1] == '\n';
      const char* p = line;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '\0' || *p == '\n' || (*p == '\r' && p[1] == '\n')) break;
      // The key as a whole word: "frozenDepthScalingFactor" is another key.
      if (FindWord(p, "frozenDepthScaling") != std::string::npos) {
        unread.Taken("frozenDepthScaling");
        if (const char* eq = std::strchr(p, '=')) {
          // A depth scaling is a number not below 0; none at all after the '=' reads as 0.
          double v = 0;
          const char* value = eq + 1;
          const RealScan r = ScanReal(value, v);
          if (r != RealScan::Missing)
            CheckControlValue(v, kNonNegative, "frozenDepthScaling in [groundwater_tuning] of ");
          frozenDepthScaling = r == RealScan::Read ? v : 0.0;
        }
      } else {
        unread.Passed(p);
      }
      if (!ended) break;  // the last line of the file
    }
  }
  CloseControlFile("FATAL: control file \"", "\" cannot be closed");
}

void gwflowclass::BindGrids() {
  elevation = registry[FindGrid(grids::kElevationModel)].grid;
  recharge = registry[FindGrid(grids::kGroundwaterRecharge)].grid;
  gwDistance = registry[FindGrid(grids::kGroundwaterDistance)].grid;
  soilTypes = registry[FindGrid(grids::kSoilTypes)].grid;
  baseflow = registry[FindGrid(grids::kBaseflow)].grid;
  baseflowGiven = registry[FindGrid(grids::kBaseflowGiven)].grid;
  if (spinUpSwitch != 0) responseUnitGrid = registry[FindGrid(grids::kHydrologicResponseUnits)].grid;
  if (LookupGrid(grids::kRelCellArea, false)) {
    cellSizeX = registry[FindGrid(grids::kCellSizeX)].grid;
    cellSizeY = registry[FindGrid(grids::kCellSizeY)].grid;
  }
  // Without a glacier model the soil columns give the recharge of every cell, which groundwater must take.
  if (GlacierModelRuns()) {
    if (int i = LookupGrid(grids::kGlacierizedCells, false)) glacier = registry[i].grid;
    else if (int j = LookupGrid(grids::kIceFirn, false)) glacier = registry[j].grid;
  }

  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
    auto bind = [&](RegistryGridName stem, int number) { return registry[FindGrid(LayerGridName(stem, number))].grid; };
    l.D = bind(grids::kAquiferThickness, L);
    l.kx = bind(grids::kGwKx, L);
    l.ky = bind(grids::kGwKy, L);
    l.S = bind(grids::kGwStorageCoeff, L);
    l.fixh = bind(grids::kGwBoundaryFixH, L);
    l.fixq = bind(grids::kGwBoundaryFixQ, L);
    if (L < layerCount) l.K = bind(grids::kGwKolmation, L);
  }

  CheckLayerCoefficients();

  // Layer 1 is the soil column: its thickness is the soil depth of the cell's soil type.
  if (layerCount >= 1) {
    double** D = layers[1].D;
    const int32_t soilCount = soilTable ? soilTable[0].code : 0;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (zoneGrid[r][c] == nodata) continue;
        const double type = soilTypes[r][c];
        const long k = std::lround(type);
        // An unknown soil type has no depth: the cell gets no aquifer rather than another type's depth.
        if (D[r][c] == nodata || type == nodata || k < 1 || k > soilCount) D[r][c] = nodata;
        else D[r][c] = soilTable[k].totalThickness;
      }
  }

  if (LookupGrid(grids::kPermafrostThawDepth, false) && LookupGrid(grids::kSnowFreeDaysGrid, false) &&
      LookupGrid(grids::kThawCoeffPermaFrost, false)) {
    thawDepthIndex = LookupGrid(grids::kPermafrostThawDepth, false);
    thawDepth = registry[thawDepthIndex].grid;
  } else if (int i = LookupGrid(grids::kThawDepthTMod, false)) {
    thawDepthIndex = i;
    thawDepth = registry[i].grid;
    frozenSoilIndex = FindGrid(grids::kFrozenSoilInGroundwater);
    frozenSoil = registry[frozenSoilIndex].grid;
  }
  if (!LookupGrid(grids::kDirectRunoffSiltingUp, false))
    if (int i = LookupGrid(grids::kSurfStorSiltingUp, false)) surfaceStorage = registry[i].grid;
  // The soil columns' water contents tell what a column can give; the soil columns register them with the
  // table that groundwater needs, so only a test of the groundwater alone goes without.
  if (int i = LookupGrid(grids::kThetaStack, false))
    if (registry[i].stack && soilTable) {
      columnTheta = registry[i].stack;
      columnLayers = registry[i].levels;
    }
}

// A fixed head below the layer's bottom holds no water of the layer: the cell drains there to the bottom
// (and a soil column no further than it can), while its neighbours see the head. Said once per layer, as
// a head meant below the ground (the grids hold m above sea level) would end up there.
void gwflowclass::CheckFixedHeads() {
  for (int L = 1; L <= layerCount; ++L) {
    const Layer& l = layers[size_t(L)];
    long count = 0, firstRow = 0, firstColumn = 0;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (!Own(r, c) || l.fixh[r][c] == nodata || l.D[r][c] == nodata) continue;
        if (!(l.fixh[r][c] < l.top[r][c] - l.D[r][c])) continue;
        if (count++ == 0) firstRow = r, firstColumn = c;
      }
    if (count > 0) {
      const double bottom = l.top[firstRow][firstColumn] - l.D[firstRow][firstColumn];
      *log << "WARNING: " << moduleName << ": the fixed head of layer " << L << " (gw_boundary_fix_h_" << L
           << ", m above sea level) lies below the layer's bottom at " << count << " cells, the first at row "
           << firstRow << ", column " << firstColumn << ": " << l.fixh[firstRow][firstColumn] << " m, bottom at "
           << bottom << " m; the layer drains there no lower than its bottom" << "[end-entry]";
    }
    CheckFixedHeadsUnderGlaciers(L);
  }
}

// A glacierized cell exchanges no groundwater with its neighbours (its own transmissivity is 0), and a cell
// that is all glacier is not computed at all: a fixed head there passes only the water of its own cell,
// and nothing where the glacier covers the whole cell. Said once per layer at set-up, with the glaciers as
// they stand then, as a head meant to drain a valley would otherwise give nothing without a word.
void gwflowclass::CheckFixedHeadsUnderGlaciers(int L) {
  if (!glacier) return;
  const Layer& l = layers[size_t(L)];
  long count = 0, whole = 0, firstRow = 0, firstColumn = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (!Own(r, c) || l.fixh[r][c] == nodata || !(Glacier(r, c) > 0)) continue;
      if (count++ == 0) firstRow = r, firstColumn = c;
      if (Glacier(r, c) >= 1) ++whole;
    }
  if (count == 0) return;
  *log << "WARNING: " << moduleName << ": the fixed head of layer " << L << " (gw_boundary_fix_h_" << L
       << ") lies under a glacier at " << count << " cells (" << whole
       << " of them covered whole), the first at row " << firstRow << ", column " << firstColumn
       << ": a glacierized cell exchanges no groundwater with its neighbours, so the head passes only the water "
          "of its own cell there, and nothing while a glacier covers the whole cell"
       << "[end-entry]";
}

// Storage turns a flow into a change of head: without it (0) a cell has no equation of its own, and a
// value above 1 or no number makes water. Layer 1 takes the drainable porosity of the soil columns every
// sub-step; the lower layers keep what their grids hold, checked once here. So are the leakage
// coefficients where the relaxation uses them: a negative one or no number (nodata) would drive water
// against the heads.
void gwflowclass::CheckLayerCoefficients() {
  for (int L = 2; L <= layerCount; ++L) {
    double** S = layers[size_t(L)].S;
    double** K = method == 1 ? layers[size_t(L - 1)].K : nullptr;
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (!Own(r, c)) continue;
        const double s = S[r][c];
        if (!(s > 0 && s <= 1))
          ThrowFatal(log, 67, "FATAL: in modul ", moduleName, ":\n", "the storage coefficient of layer ", L, " (", s,
                     ") at row ", r, ", column ", c, " must be above 0 and at most 1.\n");
        if (K && !(K[r][c] >= 0 && std::isfinite(K[r][c])))
          ThrowFatal(log, 67, "FATAL: in modul ", moduleName, ":\n", "the leakage coefficient between layers ", L - 1,
                     " and ", L, " (gw_kolmation_", L - 1, ", ", K[r][c], ") at row ", r, ", column ", c,
                     " must be a number of at least 0 (1/s).\n");
      }
  }
}

void gwflowclass::CreateLayerGrids() {
  if (layerCount < 1) return;
  if (FreeGridIndex() >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid (gridmaxanzahl must be larger than ", kRegistryFull, ")!\n");
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  // Registers at the first free entry (the entries follow each other in a registry without holes).
  auto registerGrid = [&](Layer& l, int slot, const std::string& file, double** grid, const char* prefix, int L,
                          int32_t code) {
    const int i = FreeGridIndex();
    RegisterGrid(i, file.c_str(), grid, nullptr, 1, LayerGridName(RegistryGridName{prefix}, L), code,
                 l.firstRow[slot], l.lastRow[slot]);
    l.index[size_t(slot)] = i;
  };
  // The heads at the start of the step go beside the heads, under a name formed from theirs; beside heads
  // given /dev/null they go there too (a warm start reads them under the formed name all the same).
  auto writtenOldFile = [&](const Layer& l) { return DiscardedOutputName(l.headFile) ? l.headFile : l.oldFile; };

  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
    if (gridReadParameter == 1) {
      ReadGrid(l.headFile, &l.h, 0, true, true, 0.0, false, true, false);
      l.firstRow[0] = 1, l.lastRow[0] = nrows;
      registerGrid(l, 0, l.headFile, l.h, grids::kGwHead, L, l.headCode);
      RequireStateValues(l.h, nullptr, 0, 1, nrows, headerBuffer[5], "the groundwater head (m)", l.headFile,
                         zoneGrid);
      ReadGrid(l.oldFile, &l.h0, 0, true, true, 0.0, false, true, false);
      l.firstRow[1] = 1, l.lastRow[1] = nrows;
      registerGrid(l, 1, writtenOldFile(l), l.h0, "gw_head_old_", L, l.headCode);
      RequireStateValues(l.h0, nullptr, 0, 1, nrows, headerBuffer[5], "the groundwater head (m)", l.oldFile,
                         zoneGrid);
      // Heads of a warm start are levels (m above sea level) between the deepest shore and the highest summit.
      constexpr ValueRange kHead = Between(-500, 9000);
      CheckGridValues(l.h, 1, nrows, kHead, 71, "the groundwater head (m)", l.headFile);
      CheckGridValues(l.h0, 1, nrows, kHead, 71, "the groundwater head (m)", l.oldFile);
    } else {
      l.h = matrix(r1, r2, 1, ncols, nrows);
      l.firstRow[0] = r1, l.lastRow[0] = r2;
      registerGrid(l, 0, l.headFile, l.h, grids::kGwHead, L, l.headCode);
      l.h0 = matrix(r1, r2, 1, ncols, nrows);
      l.firstRow[1] = r1, l.lastRow[1] = r2;
      registerGrid(l, 1, writtenOldFile(l), l.h0, "gw_head_old_", L, l.headCode);
      // Every layer starts at the groundwater table of the soil column, with surface water on top when
      // the table is at the surface.
      for (long r = r1; r <= r2; ++r)
        for (long c = 1; c <= ncols; ++c) {
          if (zoneGrid[r][c] == nodata) {
            l.h0[r][c] = nodata;
            continue;
          }
          const double gd = gwDistance[r][c];
          double hs = elevation[r][c] + gd;
          if (std::fabs(gd) < 0.001) {
            if (pondsInUse) hs += ponding[r][c] / 1000.0;
            else if (surfaceStorage && surfaceStorage[r][c] > 0) hs += surfaceStorage[r][c] / 1000.0;
          }
          l.h[r][c] = l.h0[r][c] = hs;
        }
    }
  }

  for (int L = 1; L <= layerCount; ++L) {
    Layer& l = layers[size_t(L)];
    double*** slots[9] = {&l.h00, &l.hit, &l.TX, &l.TY, &l.qx, &l.qy, &l.bal, &l.leak, &l.top};
    for (int k = 0; k < 9; ++k) {
      *slots[k] = matrix(r1, r2, 1, ncols, nrows);
      l.firstRow[k + 2] = r1;
      l.lastRow[k + 2] = r2;
    }
    l.flowEast = matrix(r1, r2, 1, ncols, nrows);
    l.flowSouth = matrix(r1, r2, 1, ncols, nrows);
    const Layer* above = L > 1 ? &layers[size_t(L - 1)] : nullptr;
    for (long r = r1; r <= r2; ++r)
      for (long c = 1; c <= ncols; ++c) {
        const bool valid = zoneGrid[r][c] != nodata;
        const double gd = gwDistance[r][c];
        l.h00[r][c] = valid ? l.h[r][c] : nodata;
        l.hit[r][c] = valid ? l.h[r][c] : nodata;
        l.TX[r][c] = valid ? (l.D[r][c] + gd) * l.kx[r][c] : nodata;
        l.TY[r][c] = valid ? (l.D[r][c] + gd) * l.ky[r][c] : nodata;
        l.qx[r][c] = l.qy[r][c] = l.bal[r][c] = l.leak[r][c] = valid ? 0.0 : nodata;
        l.top[r][c] = !valid ? nodata : (above ? above->top[r][c] - above->D[r][c] : elevation[r][c]);
      }
    registerGrid(l, 2, "gw_head_old_old_", l.h00, "gw_head_old_old_", L, 0);
    registerGrid(l, 3, "gw_head_old_old_", l.hit, "gw_head_old_old_", L, 0);
    registerGrid(l, 4, "gw_transmissivity_x_" + std::to_string(L), l.TX, "gw_transmissivity_x_", L, 0);
    registerGrid(l, 5, "gw_transmissivity_y_" + std::to_string(L), l.TY, "gw_transmissivity_y_", L, 0);
    registerGrid(l, 6, l.xFile, l.qx, "gw_flow_x_", L, l.xCode);
    registerGrid(l, 7, l.yFile, l.qy, "gw_flow_y_", L, l.yCode);
    registerGrid(l, 8, l.balanceFile, l.bal, "gw_balance", L, l.balanceCode);
    registerGrid(l, 9, "gw_leakage_" + std::to_string(L), l.leak, "gw_leakage_", L, 0);
    registerGrid(l, 10, "aquifer_upper_limit" + std::to_string(L), l.top, "aquifer_upper_limit", L, 0);
  }
}

void gwflowclass::CreateExchangeGrids() {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  shortfall = matrix(r1, r2, 1, ncols, nrows);
  available = matrix(r1, r2, 1, ncols, nrows);
  if (method == 1 && layerCount > 1) {
    // At least what the soil columns ever make of it (a drainable porosity of 0.01).
    drainable = matrix(r1, r2, 1, ncols, nrows);
    for (long r = r1; r <= r2; ++r)
      for (long c = 1; c <= ncols; ++c) {
        const double s = layers[1].S[r][c];
        drainable[r][c] = std::isfinite(s) && s > 0.01 ? s : 0.01;
      }
  }
  for (long r = r1; r <= r2; ++r)
    for (long c = 1; c <= ncols; ++c) shortfall[r][c] = zoneGrid[r][c] != nodata ? 0.0 : nodata;
  shortfallIndex = FreeGridIndex();
  if (shortfallIndex >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid (gridmaxanzahl must be larger than ", kRegistryFull, ")!\n");
  RegisterGrid(shortfallIndex, grids::kGwBaseflowShortfall, shortfall, nullptr, 1, grids::kGwBaseflowShortfall, 0, r1,
               r2);
}

void gwflowclass::BuildWaterBox() {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  boxLayers.assign(size_t(std::max(0, layerCount)), gwflow::BoxLayer{});
  for (int L = 1; L <= layerCount; ++L) {
    const Layer& l = layers[size_t(L)];
    gwflow::BoxLayer& b = boxLayers[size_t(L - 1)];
    b.store.top = l.top;
    b.store.D = l.D;
    b.store.S = l.S;
    if (Convertible(L)) {
      b.store.drained = L == 1 ? l.S : drainable;
      b.store.surface = L == 1;
    }
    b.h0 = l.h0;
    b.h = l.h;
    b.east = l.flowEast;
    b.south = l.flowSouth;
    b.leak = l.leak;
    b.K = l.K;
    b.fixh = l.fixh;
    b.fixq = l.fixq;
    b.bal = l.bal;
    b.own = L == 1 ? available : nullptr;
  }
  water.box = gwflow::CellBox{layerCount, r1, r2, ncols};
  water.layer = boxLayers.data();
  cellClass.assign(size_t(std::max(0L, r2 - r1 + 1)) * size_t(ncols), gwflow::kOutside);
  water.cells = cellClass.data();
  water.dx = cellSizeX;
  water.dy = cellSizeY;
  water.cellsize = cellsize;
  water.dt = SubstepSeconds();
  water.nodata = nodata;
  water.boundaryOut = boundaryOut;
  water.soil = baseflow;
  water.owed = shortfall;
  water.glacier = glacier;
  limitWork.Size(water.box);
}

void gwflowclass::CreateBoundaryOutput() {
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  boundaryOut = matrix(r1, r2, 1, ncols, nrows);
  for (long r = r1; r <= r2; ++r)
    for (long c = 1; c <= ncols; ++c) boundaryOut[r][c] = zoneGrid[r][c] != nodata ? 0.0 : nodata;
  boundaryOutIndex = FreeGridIndex();
  if (boundaryOutIndex >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid (gridmaxanzahl must be larger than ", kRegistryFull, ")!\n");
  RegisterGrid(boundaryOutIndex, grids::kGwBoundaryOutflow, boundaryOut, nullptr, 1, grids::kGwBoundaryOutflow, 0,
               r1, r2);

  // Mean over the zones of the soil model's subbasins, every step, like the soil columns' runoff tables.
  boundaryZones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int z = 0; z <= zoneCount; ++z) {
    boundaryZones[size_t(z)].code = zoneTable[z].code;
    boundaryZones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  int result = 0;
  boundaryStatistics = std::make_unique<zonalstatistic>(
      result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols, boundaryZones.data(), zoneCount, 2001, 6,
      boundaryStatisticsFileName, outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  boundaryStatistics->WriteHeader("groundwater leaving through fixed heads less fixed inflow [mm per zone] (GWBOUND)",
                                  moduleName.c_str(), statRegistry, statRegistrySize);
}

void gwflowclass::FreeLayerGrids() {
  for (size_t L = 1; L < layers.size(); ++L) {
    Layer& l = layers[L];
    double*** slots[11] = {&l.h, &l.h0, &l.h00, &l.hit, &l.TX, &l.TY, &l.qx, &l.qy, &l.bal, &l.leak, &l.top};
    for (int k = 0; k < 11; ++k) {
      if (!*slots[k]) continue;
      if (l.index[size_t(k)] > 0 && registry && registry[l.index[size_t(k)]].grid == *slots[k])
        UnregisterGrid(l.index[size_t(k)]);
      l.index[size_t(k)] = 0;
      FreeMatrix(*slots[k], l.firstRow[k], l.lastRow[k], 1, ncols);
      *slots[k] = nullptr;
    }
    for (double*** flow : {&l.flowEast, &l.flowSouth})
      if (*flow) {
        FreeMatrix(*flow, firstRowOfProcess, lastRowOfProcess, 1, ncols);
        *flow = nullptr;
      }
  }
  layers.clear();
  boxLayers.clear();
  water.layer = nullptr;
  const long r1 = firstRowOfProcess, r2 = lastRowOfProcess;
  if (shortfall) {
    if (shortfallIndex > 0 && registry && registry[shortfallIndex].grid == shortfall) UnregisterGrid(shortfallIndex);
    shortfallIndex = 0;
    FreeMatrix(shortfall, r1, r2, 1, ncols);
    shortfall = nullptr;
  }
  for (double*** g : {&available, &drainable})
    if (*g) {
      FreeMatrix(*g, r1, r2, 1, ncols);
      *g = nullptr;
    }
  if (boundaryOut) {
    if (boundaryOutIndex > 0 && registry && registry[boundaryOutIndex].grid == boundaryOut)
      UnregisterGrid(boundaryOutIndex);
    boundaryOutIndex = 0;
    FreeMatrix(boundaryOut, r1, r2, 1, ncols);
    boundaryOut = nullptr;
  }
}
