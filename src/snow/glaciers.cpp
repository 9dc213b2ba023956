// Glacier part and permafrost set-up of the snow model: [ice_firn] and [permafrost], the glacier grids
// and records, the glacier branch of a cell in the step, and the glacier end of the step (mass balance,
// statistics, runoff through the linear storages and the yearly update of dynamic glaciers).
#include "snow/glaciers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/filecodes.h"

GlacierState::~GlacierState() {
  if (firnStackOwned && firnStack) memory_handling{}.FreeMatrix3D(firnStack, firnStackFirst, firnStackLast);
}

// ---------------------------------------------------------------- construction

int schneemodellklasse::SubbasinIndexOf(double zoneValue) const {
  if (zoneValue == nodata) return 0;
  const double code = std::floor(zoneValue + 0.5);
  if (!(code >= 0 && code < double(subbasinCodeMap.size()))) return 0;
  return subbasinCodeMap[size_t(code)];
}

void schneemodellklasse::SetUpGlaciers() {
  glacier = std::make_unique<GlacierState>();
  GlacierState& gs = *glacier;
  OpenControlFile();
  SeekKeyword("[ice_firn]", true);
  ReadValue(controlFile, "%d", &gs.melt.method, "Glacier-Method for ");
  const int method = gs.melt.method;
  if (method != 1 && method != 2 && method != 11 && method != 12 && method != 13)
    ThrowFatal(log, 80,
               "FATAL: \n-----------Fatal Error:----------\nMethod for glacier melt must be 1(resp 11 for dynamic "
               "model; t-index)\n or 2 (resp. 12 for dynamic model; t-index with correction by radiation) or 13 "
               "(dynamic glaciers with T-Index for ice and firn and the melt method used for snow as in the snow "
               "model)");
  gs.debris = BindIfPresent(grids::kDebrisOnGlaciers);
  if (!gs.Dynamic()) {
    glacierGrid = Bind(grids::kIceFirn);
  } else {
    // Glaciers change their area over the whole terrain, so process 0 keeps every row.
    wholeGrid = true;
    if (processNumber == 0) {
      modelFirstRow = 1;
      modelLastRow = nrows;
    }
    glacierGrid = Bind(grids::kGlacierizedCells);
    gs.codes = Bind(grids::kGlacierCodes);
    if (processNumber == 0) CheckGlacierGrids();
  }
  const size_t n = size_t(subbasinCount) + 1;
  gs.subbasins.assign(n, GlacierState::SubbasinGlacier{});
  for (std::vector<double>* a : {&gs.Qice, &gs.Qfirn, &gs.Qsnow, &gs.inIce, &gs.inFirn, &gs.inSnow, &gs.runoff})
    a->assign(n, 0.0);
  gs.iceSums.assign(n, GlacierZoneSums{});
  gs.firnSums.assign(n, GlacierZoneSums{});
  gs.snowSums.assign(n, GlacierZoneSums{});

  ReadGlacierSection();
  CloseControlFile("FATAL: cannot close ");

  CreateTable(gs.statistics[GlacierState::kFirnMelt], "glacier_melt_from_firn_areas__", 5, true);
  CreateTable(gs.statistics[GlacierState::kIceMelt], "glacier_melt_from_ice_areas__", 5, true);
  CreateTable(gs.statistics[GlacierState::kSnowMeltOnIce], "snow_melt_from_ice_areas__", 5, true);
  CreateTable(gs.statistics[GlacierState::kTotalMelt], "glacier_melt_total(firn+ice)__", 5, true);
  CreateTable(gs.statistics[GlacierState::kWithoutGlaciers], "snow_storage_in_mm_WITHOUT_GLACIERS_", 3, false);

  params.aice = SeasonalRange::FromMinMax(gs.Aice_min, gs.Aice_max);
  params.asnow = SeasonalRange::FromMinMax(gs.Asnow_min, gs.Asnow_max);
  if (IsRadiationGlacierMethod(method))
    gs.radiation = registry[FindGridOf3(grids::kGlobalRadiation, grids::kIeffMax, grids::kNoGrid)].grid;

  if (processNumber == 0) RecountSubbasinGlaciers();
  if (gs.Dynamic()) {
    CreateTable(gs.statistics[GlacierState::kFirnWaterEquivalent], "WE_in_firn_[mm_per_subbasin]", 4, true);
    CreateTable(gs.statistics[GlacierState::kBalancePerSubbasin], "glacier_mass_balance_[mm_per_subbasin]", 5, true);
    CreateTable(gs.statistics[GlacierState::kBalanceGlacierPart], "glacier_mass_balance_[mm_GlacierPartOfSubbasin]",
                5, true);
  }
}

// Glaciers are switched on by their grid, not by their section: [ice_firn] without the grid computes no
// glacier, which a user who wrote the section would not guess from the outputs (they have no glacier
// tables and the soil takes the glacier cells' water).
void schneemodellklasse::WarnGlacierSectionUnused() {
  OpenControlFile();
  const bool given = SeekKeyword("[ice_firn]", false);
  CloseControlFile("FATAL: cannot close ");
  if (!given) return;
  *log << "WARNING: " << moduleName << ": [ice_firn] is given, but no grid switches glaciers on (\"ice_firn\" for "
       << "static glaciers, \"GlacierizedCells\" and \"GlacierCodes\" for dynamic ones): no glacier is computed"
       << "[end-entry]";
}

void schneemodellklasse::CheckGlacierGrids() {
  GlacierState& gs = *glacier;
  bool glacierized = false, coded = false;
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (glacierGrid[r][c] > 0.0) {
        glacierized = true;
        // Every glacier cell must belong to a glacier: its area and volume are kept per glacier.
        if (gs.codes[r][c] == nodata)
          ThrowFatal(log, 80,
                     "FATAL: \n-----------Fatal Error:----------\nThere is a cell in the GlacierizedCells-grid having "
                     "no valid value in \n",
                     "GlacierCodes", " (must be an integer ID for each separate glacier) at row ", r, " and col ", c);
      }
      if (subbasinGrid[r][c] != nodata && gs.codes[r][c] > 0.0) coded = true;
    }
  }
  if (!glacierized)
    ThrowFatal(log, 80,
               "FATAL: \n-----------Fatal Error:----------\nThere are no glacierized cells in GlacierizedCells-grid "
               "(all nodata or equal to 0)!");
  if (!coded)
    ThrowFatal(log, 80, "FATAL: \n----------- Fatal Error: ----------\nThe ", "GlacierCodes", " grid (",
               registry[FindGrid(grids::kGlacierCodes)].fileName, ")contains nodata values only. \n",
               "Dynamic glacier modelling will not be possible without \n", "distinct glacier codes for each glacier");
}

void schneemodellklasse::ReadGlacierSection() {
  GlacierState& gs = *glacier;
  FILE* f = controlFile;
  auto& st = gs.statistics;
  // Melt factors, storage constants (steps; 0 passes the melt on at once) and initial outflows are never
  // negative: a negative storage constant would make each store grow by itself.
  struct Real {
    double* target;
    const char* label;
  };
  const Real reals[] = {
      {&gs.melt.DDFice, "DDFice  for "},          {&gs.melt.DDFfirn, "DDFfirn for "},
      {&gs.melt.DDFsnow, "DDFsnow for "},         {&gs.melt.MF, "MF  for "},
      {&gs.Aice_min, "Aice_min for "},            {&gs.Aice_max, "Aice_max for "},
      {&gs.Asnow_min, "Asnow_min for "},          {&gs.Asnow_max, "Asnow_max for "},
      {&gs.storage.kice, "kice_els for "},        {&gs.storage.kfirn, "kfirn_els "},
      {&gs.storage.ksnow, "ksnow_els for "},      {&gs.initialQice, "initial Qice_els for "},
      {&gs.initialQfirn, "initial Qfirn_els "},   {&gs.initialQsnow, "initial Qsnow_els for "},
  };
  for (const Real& v : reals) ReadValue(f, "%lf", v.target, v.label, kNonNegative);
  for (size_t i = 1; i < gs.Qice.size(); ++i) {
    gs.Qice[i] = gs.initialQice;
    gs.Qfirn[i] = gs.initialQfirn;
    gs.Qsnow[i] = gs.initialQsnow;
  }
  ReadValue(f, "%s", &gs.firnSpec.fileName, "name of the firn grid for ");
  ReadValue(f, "%d", &gs.firnSpec.writeCode, "write code for firn grid for ");
  ReadStatisticName(st[GlacierState::kFirnMelt], "name of the qfirn-statistic-file for ");
  ReadValue(f, "%s", &gs.iceSpec.fileName, "name of the ice grid for ");
  ReadValue(f, "%d", &gs.iceSpec.writeCode, "write code for ice grid for ");
  ReadStatisticName(st[GlacierState::kIceMelt], "name of the qice-statistic-file for ");
  ReadStatisticName(st[GlacierState::kTotalMelt], "name of the qglac-statistic-file for ");

  if (!gs.Dynamic()) {
    // The snow melt from ice areas goes beside the total glacier melt: stem.ext gives stem_qsgl_.ext.
    // Beside a table given /dev/null it goes there too.
    const std::string& name = st[GlacierState::kTotalMelt].fileName;
    const size_t dot = name.rfind('.');
    if (DiscardedOutputName(name)) {
      st[GlacierState::kSnowMeltOnIce].fileName = name;
    } else if (dot == std::string::npos) {
      ThrowFatal(log, kRefusedFileCode, "FATAL: the name of the qglac-statistic-file ", name,
                 " has no extension ('.'), so the file of the snow melt from ice areas cannot be named after it");
    } else {
      st[GlacierState::kSnowMeltOnIce].fileName = name.substr(0, dot) + "_qsgl_" + name.substr(dot);
    }
    st[GlacierState::kSnowMeltOnIce].code = st[GlacierState::kTotalMelt].code;
    st[GlacierState::kWithoutGlaciers].fileName.clear();
    st[GlacierState::kWithoutGlaciers].code = 0;
    return;
  }

  ReadStatisticName(st[GlacierState::kSnowMeltOnIce], "name of the qSnowOnGlac-statistic-file for ");
  ReadValue(f, "%d", &gs.readGrid, "read grid parameter for glacier model ");
  // Three formatted reads: each stores what it converts and leaves the rest of its line.
  if (ScanInteger(f, gs.melt.firnLevels) != IntegerScan::Read || ScanReal(f, gs.firn_base) != RealScan::Read ||
      ScanReal(f, gs.deltafirnper100m) != RealScan::Read)
    ThrowFatal(log, 80, "FATAL: \n------------- Fatal Error: -------------\n",
               "Could not read the three parameters firn_levels (int),\n",
               "firn_base (double), and deltafirnper100m (double)  \n", "for dynamic glacier modelling ");
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  if (ScanInteger(f, gs.GMBEvalDay) != IntegerScan::Read || ScanInteger(f, gs.GMBEvalMonth) != IntegerScan::Read)
    ThrowFatal(log, 80, "FATAL: \n------------- Fatal Error: -------------\n",
               "Could not read the two parameters GMBEvalDay (int 1...31)\n",
               "and GMBEvalMonth (int 1..12) for dynamic glacier modelling ");
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  // The volume of a glacier is VAscaling times its area to the power VAexponent: a scaling of 0 or below
  // gives no glacier.
  if (ScanReal(f, gs.VAscaling) != RealScan::Read || ScanReal(f, gs.VAexponent) != RealScan::Read ||
      !(gs.VAscaling > 0) || ScanInteger(f, gs.numElevBands) != IntegerScan::Read ||
      ScanInteger(f, gs.extraWeightFactorBand0) != IntegerScan::Read)
    ThrowFatal(log, 80, "FATAL: \n------------- Fatal Error: -------------\n",
               "Could not read the four parameters VAscaling, VAexponent, numElevBands and extraWeightFactorBand0\n",
               "for Volume-Area-Relation in dynamic glacier modelling ");
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  // The stack sizes an allocation: a negative level count is no stack.
  if (gs.melt.firnLevels < 0)
    ThrowFatal(log, 80, "FATAL: \n------------- Fatal Error: -------------\n",
               "Could not read the three parameters firn_levels (int),\n",
               "firn_base (double), and deltafirnper100m (double)  \n", "for dynamic glacier modelling ");
  ReadValue(f, "%s", &gs.firnStackSpec.fileName, "name of the firn stack for ");
  ReadValue(f, "%d", &gs.firnStackSpec.writeCode, "write code for the firn stack in ");
  ReadStatisticName(st[GlacierState::kFirnWaterEquivalent], "name of the firn-statistic-file for ");
  ReadValue(f, "%s", &gs.massBalanceSpec.fileName, "name of the glacier mass balance grid for ");
  ReadValue(f, "%d", &gs.massBalanceSpec.writeCode, "write code for glacier mass balance grid in ");
  ReadValue(f, "%s", &gs.oldMassBalanceSpec.fileName, "name of the glacier mass balance grid (old reference) for ");
  ReadValue(f, "%d", &gs.oldMassBalanceSpec.writeCode,
            "write code for glacier mass balance grid (old reference) in ");
  ReadStatisticName(st[GlacierState::kBalancePerSubbasin], "name of the glacier mass balance statistics file (1) for ");
  ReadStatisticName(st[GlacierState::kBalanceGlacierPart], "name of the glacier mass balance statistics file (2) for ");
  ReadValue(f, "%lf", &gs.melt.debrisScaling,
            "global debris scaling factor (requirede when using a debris_on_glaciers grid) ", kNonNegative);
  debrisScaling = gs.melt.debrisScaling;
  ReadStatisticName(st[GlacierState::kWithoutGlaciers], "name of the sow statistics for snow on glacier for ");
  struct Pair {
    GridSpec* spec;
    const char* nameLabel;
    const char* codeLabel;
  } pairs[] = {
      {&gs.solidOnGlacierSpec,
       "name of the snow storage grid (solid fraction of WE, glacierized fraction of cell) for ",
       "write code for snow storage grid (solid fraction of WE, glacierized fraction of cell) in "},
      {&gs.liquidOnGlacierSpec,
       "name of the snow storage grid (liquid fraction of WE, glacierized fraction of cell) for ",
       "write code for snow storage grid (liquid fraction of WE, glacierized fraction of cell) in "},
      {&gs.totalOnGlacierSpec, "name of the snow storage grid (total on glacierized fraction of cell) for ",
       "write code for snow storage grid (total on glacierized fraction of cell) in "},
      {&gs.snowMeltOnGlacierSpec,
       "name of the snow snow melt grid (incl. rain, total on glacierized fraction of cell) for ",
       "write code for snow melt grid (incl. rain, total on glacierized fraction of cell) in "},
      {&gs.surfTempOnGlacierSpec,
       "name of the snow surface temperature grid (incl. rain, total on glacierized fraction of cell) for ",
       "write code for snow surface temperature  (incl. rain, total on glacierized fraction of cell) in "},
      {&gs.snowTempOnGlacierSpec,
       "name of the snow temperature grid (incl. rain, total on glacierized fraction of cell) for ",
       "write code for snow temperature grid (incl. rain, total on glacierized fraction of cell) in "},
      {&gs.snowEvaporationOnGlacierSpec,
       "name of the snow evaporation grid (incl. rain, total on glacierized fraction of cell) for ",
       "write code for snow evaporation grid (incl. rain, total on glacierized fraction of cell) in "},
  };
  for (const Pair& p : pairs) {
    ReadValue(f, "%s", &p.spec->fileName, p.nameLabel);
    ReadValue(f, "%d", &p.spec->writeCode, p.codeLabel);
  }
  // Optional: how much snow a cell keeps before the rest turns into glacier, and the size of new glaciers.
  // Both are read as one pair; when they are there, the snow left is an amount and the new glacier a share
  // of its cell.
  double snowPack = 0, newShare = 0;
  const RealScan first = ScanReal(f, snowPack);
  const RealScan second = first == RealScan::Read ? ScanReal(f, newShare) : RealScan::Missing;
  if (first != RealScan::Missing) CheckControlValue(snowPack, kNonNegative, "maxSnowPackToCreateGlacier for ");
  if (second != RealScan::Missing) CheckControlValue(newShare, ValueRange{0, 1, true, false}, "relSizeNewGlacier for ");
  if (first == RealScan::Read) maxSnowPackToCreateGlacier = snowPack;
  if (second == RealScan::Read) relSizeNewGlacier = newShare;
  if (second != RealScan::Read)
    *log << "WARNING: \n------------- warning: -------------\n"
         << "Could not read the two optional parameters maxSnowPackToCreateGlacier (double),\n"
         << "and relSizeNewGlacier (double) for dynamic glacier modelling that will be used for creating new "
            "glaciers\n"
         << "Setting default values of 1000 and 0.25, i.e. 1000 mm SWE will rmain on a cell that is partly "
            "glacierized already, the rest is put into the glacier.\n"
         << "For cells with no existing glacier, the amount > 1000 will be used to create a glacier that "
            "encompasses 25% of the cell"
         << "[end-entry]";
}

void schneemodellklasse::CreateGlacierGrids() {
  GlacierState& gs = *glacier;
  // The glacier grids are created with data where the subbasins are.
  const GridOrigin processRows{
      .first = firstRowOfProcess, .last = lastRowOfProcess, .outside = nodata, .mask = subbasinGrid};
  gs.meltFromFirn = GridOf(grids::kMeltFromFirn, gs.firnSpec, processRows);
  gs.meltFromIce = GridOf(grids::kMeltFromIce, gs.iceSpec, processRows);
  if (gs.Dynamic()) CreateDynamicGlacierGrids();
}

void schneemodellklasse::CreateDynamicGlacierGrids() {
  GlacierState& gs = *glacier;
  const long mf = modelFirstRow, ml = modelLastRow;
  const long pf = firstRowOfProcess, pl = lastRowOfProcess;
  const bool read = gs.readGrid == 1;
  const bool eb = EnergyBalanceMethod();

  // The firn stack with the grid of its totals (level 0), registered together.
  if (const int i = RegisteredIndex(grids::kFirnWEStack)) {
    gs.firnTotal = registry[i].grid;
    gs.firnStack = registry[i].stack;
    gs.melt.firnLevels = registry[i].levels;
    gs.firnStackIndex = i;
    grids.push_back(GridSlot{registry[i].grid, i, long(registry[i].firstRow), long(registry[i].lastRow), false});
  } else {
    long first = mf, last = ml;
    if (read) {
      double*** stack = nullptr;
      gs.melt.firnLevels = ReadStack(gs.firnStackSpec.fileName, &stack, wholeGrid);
      gs.firnStack = stack;
      first = 1;
      last = nrows;
    } else {
      gs.firnStack = Matrix3D(first, last, 1, ncols, gs.melt.firnLevels, nrows);
    }
    gs.firnStackOwned = true;
    gs.firnStackFirst = first;
    gs.firnStackLast = last;
    const int m = gs.melt.firnLevels;
    double** total = matrix(first, last, 1, ncols, nrows);
    grids.push_back(GridSlot{total, 0, first, last, true});
    for (long r = first; r <= last; ++r)
      for (long c = 1; c <= ncols; ++c) {
        double* levels = gs.firnStack[r][c];
        if (!read) {
          // Older firn lies higher up: every level starts with the same depth, growing above firn_base.
          const bool glacierCell = subbasinGrid[r][c] != nodata && glacierGrid[r][c] > 0.0;
          const double level = glacierCell ? std::max(0.0, (elevation[r][c] - gs.firn_base) * gs.deltafirnper100m)
                                           : nodata;
          for (int k = 1; k <= m; ++k) levels[k] = level;
          levels[0] = glacierCell ? level * double(m) : nodata;
        }
        total[r][c] = levels[0];
      }
    gs.firnTotal = total;
    const int index = TakeFreeEntry();
    RegisterGrid(index, gs.firnStackSpec.fileName.c_str(), total, gs.firnStack, m, grids::kFirnWEStack,
                 gs.firnStackSpec.writeCode, first, last);
    grids.back().index = index;
    gs.firnStackIndex = index;
  }

  const GridOrigin modelRows{.read = read, .first = mf, .last = ml, .outside = nodata, .mask = subbasinGrid};
  const GridOrigin processRows{.read = read, .first = pf, .last = pl, .outside = nodata, .mask = subbasinGrid};
  GridOrigin created = modelRows;
  created.read = false;
  gs.massBalance = GridOf(grids::kGlacierMassBalance, gs.massBalanceSpec, modelRows);
  gs.oldMassBalance = GridOf(grids::kOldGlacierMassBalance, gs.oldMassBalanceSpec, modelRows);
  if (read) {
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) {
        double& a = gs.massBalance[r][c];
        double& b = gs.oldMassBalance[r][c];
        if (a == nodata && b != nodata) a = b;
        if (b == nodata && a != nodata) b = a;
      }
  }
  gs.solidOnGlacier = GridOf(grids::kSolidSnowStorageOnGlacier, gs.solidOnGlacierSpec, modelRows);
  gs.liquidOnGlacier = GridOf(grids::kLiquidSnowStorageOnGlacier, gs.liquidOnGlacierSpec, modelRows);
  gs.totalOnGlacier = GridOf(grids::kTotalSnowStorageOnGlacier, gs.totalOnGlacierSpec, modelRows);
  if (eb) {
    GridOrigin temperature = processRows;
    temperature.fill = kZeroCelsiusK;
    gs.surfTempOnGlacier = GridOf(grids::kSurftempOnGlacier, gs.surfTempOnGlacierSpec, temperature);
    gs.snowTempOnGlacier = GridOf(grids::kSnowtempOnGlacier, gs.snowTempOnGlacierSpec, temperature);
    gs.energyBalanceOnGlacier = GridOf(grids::kEnergyBalanceOnGlacier, GridSpec{"EnergyBalance_onGlacier", 0},
                                       GridOrigin{.first = pf, .last = pl, .mask = subbasinGrid});
  }
  // Fraction and codes of the previous step and update.
  gs.fractionOld = GridOf(grids::kGlacierizedCellsOld, GridSpec{"GlacierizedCellsOld", 0}, created);
  gs.codesOld = GridOf(grids::kGlacierCodesOld, GridSpec{"GlacierCodesOld", 0}, created);
  for (long r = mf; r <= ml; ++r)
    for (long c = 1; c <= ncols; ++c) {
      gs.fractionOld[r][c] = glacierGrid[r][c];
      gs.codesOld[r][c] = gs.codes[r][c];
    }
  GridOrigin createdOnProcessRows = processRows;
  createdOnProcessRows.read = false;
  gs.snowMeltOnGlacier = GridOf(grids::kSnowMeltOnGlacier, gs.snowMeltOnGlacierSpec, createdOnProcessRows);
  gs.snowEvaporationOnGlacier =
      GridOf(grids::kSnowEvaporationOnGlacier, gs.snowEvaporationOnGlacierSpec, createdOnProcessRows);

  if (processNumber != 0) return;
  GlacierGrids g;
  g.fraction = glacierGrid;
  g.codes = gs.codes;
  g.fractionOld = gs.fractionOld;
  g.codesOld = gs.codesOld;
  g.massBalance = gs.massBalance;
  g.oldMassBalance = gs.oldMassBalance;
  g.firn = gs.firnStack;
  g.firnTotal = gs.firnTotal;
  g.firnLevels = gs.melt.firnLevels;
  g.elevation = elevation;
  g.subbasins = subbasinGrid;
  g.extents = rowExtents;
  g.nrows = nrows;
  g.ncols = ncols;
  g.cellsize = cellsize;
  GlacierListSettings s;
  s.c = gs.VAscaling;
  s.gamma = gs.VAexponent;
  s.bandCount = gs.numElevBands;
  s.extraWeightBand0 = gs.extraWeightFactorBand0;
  s.relSizeNewGlacier = relSizeNewGlacier;
  gs.list = std::make_unique<GlacierList>(g, s, log);
  gs.list->BuildGlacierList();
  gs.list->InitialiseRecords();
}

void schneemodellklasse::SetUpPermafrost() {
  permafrostSection = std::make_unique<PermafrostSection>();
  PermafrostSection& p = *permafrostSection;
  PermafrostSettings& s = permafrostSettings;
  PermafrostGrids& g = permafrostGrids;
  // Without output: the file name is the grid name, as for the other grids the model keeps to itself.
  const GridOrigin processRows{.first = firstRowOfProcess, .last = lastRowOfProcess, .outside = nodata};
  const bool daysGiven = RegisteredIndex(grids::kSnowFreeDaysGrid) != 0;
  g.snowFreeDays = GridOf(grids::kSnowFreeDaysGrid, GridSpec{"SnowFreeDaysGrid", 0}, processRows);
  g.snowCoverDays = GridOf(grids::kSnowCoverDaysGrid, GridSpec{"SnowCoverDaysGrid", 0}, processRows);
  g.thawCoefficient = Bind(grids::kThawCoeffPermaFrost);
  g.thawDepth = Bind(grids::kPermafrostThawDepth);
  g.rootDepth = Bind(LayerGridName(grids::kRootDepth, 1));
  // Every cell thaws by its coefficient from its depth: neither may be missing inside the basin.
  for (RegistryGridName name : {grids::kThawCoeffPermaFrost, grids::kPermafrostThawDepth}) {
    const int i = RegisteredIndex(name);
    RequireBasinValues(registry[i].grid, name.name, registry[i].fileName);
  }

  OpenControlFile();
  SeekKeyword("[permafrost]", true);
  FILE* f = controlFile;
  ReadValue(f, "%d", &s.method, "Permafrost-Method for ");
  if (s.method != 1) ThrowFatal(log, 80, "FATAL: method for permafrost melt must be 1 (alpha*sqrt(time))");
  // Days, mm and m/s: none of them below 0.
  ReadValue(f, "%lf", &s.minSnowAgeRefreeze, "Min_Snow_Age_Refreeze for ", kNonNegative);
  ReadValue(f, "%lf", &s.maxSweSnowFree, "Max_SWE_SnowFree for ", kNonNegative);
  ReadStatisticName(p.thawTable, "name of thaw depth statistics file ");
  ReadValue(f, "%lf", &s.reducedKsat, "reduced k_sat (in m/s)", kNonNegative);
  CreateTable(p.thawTable, "thaw_depth_in_m_", 4, false);
  CloseControlFile("FATAL: cannot close ");
  // The thaw depth of the start grid is where the thaw stands: the snow-free days that give it, so that
  // the first snow-free step deepens it from there (a count given as a grid of its own is taken as it is).
  if (!daysGiven) StartSnowFreeDays();
}

void schneemodellklasse::StartSnowFreeDays() {
  const PermafrostGrids& g = permafrostGrids;
  ForOwnCells(firstRowOfProcess, lastRowOfProcess, [&](long r, long c) {
    g.snowFreeDays[r][c] = SnowFreeDaysOfThawDepth(g.thawDepth[r][c], g.thawCoefficient[r][c]);
  });
}

// ---------------------------------------------------------------- the glacier branch of a cell

bool schneemodellklasse::ComputeGlacierPart(long r, long c, double g, const StepConstants& k, double irrigated) {
  GlacierState& gs = *glacier;
  const bool dynamic = gs.Dynamic();
  gs.meltFromFirn[r][c] = 0.0;
  gs.meltFromIce[r][c] = 0.0;
  if (dynamic) {
    gs.fractionOld[r][c] = glacierGrid[r][c];
    gs.snowMeltOnGlacier[r][c] = 0.0;
  }
  if (!(g > 0.0)) {
    // A cell without glacier has no snow on a glacier part.
    if (dynamic) gs.solidOnGlacier[r][c] = gs.liquidOnGlacier[r][c] = gs.totalOnGlacier[r][c] = 0.0;
    return false;
  }

  const double T = temperature[r][c];
  const bool eb = EnergyBalanceMethod() && gs.melt.method == 13;  // only method 13 melts snow by the snow method
  const SnowCellInput in = CellInput(r, c);
  GlacierCellInput gin;
  if (gs.radiation) gin.radiation = gs.radiation[r][c];
  if (gs.debris) gin.debris = gs.debris[r][c];
  gin.iceFirnCode = dynamic ? 0.0 : glacierGrid[r][c];

  // The cell's own cover holds its tracers as on any cell: on a static glacier it is the snow on the
  // glacier, whose outflow brings them to the glacier's storages; on a dynamic glacier it is the cover of the
  // open part, whose outflow the leaves and the soil there take (and a cell the glaciers give back keeps it).
  const bool ownTracers = tracerCount > 0;
  if (ownTracers) SnowTracersIn(r, c, precipitation[r][c]);
  SnowPrecipitation pr{precipitation[r][c], snowAmount[r][c], rainAmount[r][c], irrigated};
  SnowCellState own = OwnSnowState(r, c, eb);
  SnowCellState onGlacier;
  GlacierCellState state;
  if (dynamic) {
    onGlacier.solid = gs.solidOnGlacier[r][c];
    onGlacier.liquid = gs.liquidOnGlacier[r][c];
    onGlacier.total = gs.totalOnGlacier[r][c];
    if (eb) {
      onGlacier.snowTemp = gs.snowTempOnGlacier[r][c];
      onGlacier.surfTemp = gs.surfTempOnGlacier[r][c];
      onGlacier.sublimation = gs.snowEvaporationOnGlacier[r][c];
      onGlacier.energyBalance = gs.energyBalanceOnGlacier[r][c];
    }
    state.onGlacier = &onGlacier;
    state.firnLevels = gs.firnStack[r][c];
    state.firnTotal = &gs.firnTotal[r][c];
  }
  const StepTemperature temps{T, nightTemperature[r][c], k.dayFraction, k.nightFraction};
  GlacierCellResult res;
  ComputeGlacierCell(params, gs.melt, k.factors, in, gin, temps, pr, own, state, res);

  precipitation[r][c] = pr.P;
  snowAmount[r][c] = pr.snow;
  rainAmount[r][c] = pr.rain;
  for (int t = 0; t < res.snow.transferCount; ++t)
    AddToSnowLayers(r, c, false, res.snow.transfers[t].weight, res.snow.transfers[t].amount, T);
  solid[r][c] = own.solid;
  liquid[r][c] = own.liquid;
  outflow[r][c] = res.outflow;
  meltOutflow[r][c] = res.meltOutflow;
  if (params.layeredSnow && res.ownMelt > 0.0) {
    AddToSnowLayers(r, c, false, 1.0, -res.ownMelt, T);
    layerLiquid[r][c][0] += res.ownMelt;
  }
  if (eb) StoreEnergyBalanceState(r, c, own, res.snow.sublimated);
  if (dynamic) {
    gs.solidOnGlacier[r][c] = onGlacier.solid;
    gs.liquidOnGlacier[r][c] = onGlacier.liquid;
    gs.totalOnGlacier[r][c] = onGlacier.solid + onGlacier.liquid;
    gs.snowMeltOnGlacier[r][c] = res.glacierSnowOutflow;
    if (eb) {
      gs.snowTempOnGlacier[r][c] = onGlacier.snowTemp;
      gs.surfTempOnGlacier[r][c] = onGlacier.surfTemp;
      gs.snowEvaporationOnGlacier[r][c] = res.glacierSnow.sublimated;
      gs.energyBalanceOnGlacier[r][c] = onGlacier.energyBalance;
    }
  }
  if (ownTracers) SnowTracersOut(r, c);
  gs.meltFromFirn[r][c] = res.meltFromFirn;
  gs.meltFromIce[r][c] = res.meltFromIce;
  return true;
}

// ---------------------------------------------------------------- end of step

void schneemodellklasse::ResetGlacierStatistics() {
  if (glacier)
    for (StatisticTable& s : glacier->statistics)
      if (s.table) s.table->ResetStep();
  if (permafrostSection && permafrostSection->thawTable.table) permafrostSection->thawTable.table->ResetStep();
}

void schneemodellklasse::FlushGlacierStatistics() {
  output::FlushEach each;
  if (glacier)
    for (StatisticTable& s : glacier->statistics)
      if (s.table) each([&] { s.table->Flush(); });
  if (permafrostSection && permafrostSection->thawTable.table)
    each([&] { permafrostSection->thawTable.table->Flush(); });
  each.Done();
}

void schneemodellklasse::ReleaseGlacierStatistics() {
  auto release = [](StatisticTable& s) {
    if (!s.table) return;
    s.table->Release();
    s.table.reset();
    s.zones.clear();
  };
  if (glacier)
    for (StatisticTable& s : glacier->statistics) release(s);
  if (permafrostSection) release(permafrostSection->thawTable);
}

void schneemodellklasse::GlacierEndStep() {
  if (glacier) {
    GlacierStatistics();
    GlacierRunoff();
  }
  if (permafrostSection) {
    PermafrostSection& p = *permafrostSection;
    if (zonalstatistic* t = p.thawTable.table.get()) {
      ForOwnCells(modelFirstRow, modelLastRow, [&](long r, long c) {
        const long z = ZoneIndexOf(zoneGrid[r][c]);
        if (z > 0) t->Add(r, c, z, permafrostGrids.thawDepth[r][c], 1.0);
      });
      t->WriteStep(long(year), long(month), long(day), long(hour), 1);
    }
  }
}

void schneemodellklasse::GlacierStatistics() {
  GlacierState& gs = *glacier;
  const bool dynamic = gs.Dynamic();
  auto table = [&](GlacierState::Table t) { return gs.statistics[size_t(t)].table.get(); };
  zonalstatistic* without = table(GlacierState::kWithoutGlaciers);
  zonalstatistic* firn = table(GlacierState::kFirnMelt);
  zonalstatistic* ice = table(GlacierState::kIceMelt);
  zonalstatistic* snowOnIce = table(GlacierState::kSnowMeltOnIce);
  zonalstatistic* firnWE = table(GlacierState::kFirnWaterEquivalent);
  zonalstatistic* balance = table(GlacierState::kBalancePerSubbasin);
  zonalstatistic* balanceGlacier = table(GlacierState::kBalanceGlacierPart);
  for (size_t i = 0; i < gs.iceSums.size(); ++i) gs.iceSums[i] = gs.firnSums[i] = gs.snowSums[i] = GlacierZoneSums{};
  const int T = gs.TracerCount();
  for (int t = 1; t <= T; ++t)
    for (size_t i = 0; i < gs.firnTracerSums[size_t(t)].size(); ++i)
      gs.firnTracerSums[size_t(t)][i] = gs.snowTracerSums[size_t(t)][i] = GlacierZoneSums{};
  auto add = [&](zonalstatistic* t, long r, long c, long s, double v, double w) {
    if (t) t->Add(r, c, s, v, w);
  };

  // Statistics tables accumulate in shared zone records, so the cells are added on this thread.
  ForOwnCells(modelFirstRow, modelLastRow, [&](long r, long c) {
    const double g = std::clamp(glacierGrid[r][c], 0.0, 1.0);
    if (dynamic && g > 0.0) {
      // Change of the glacier's mass on its glacierized part (mm w.e.): what fell on it minus what left.
      double& mb = gs.massBalance[r][c];
      mb += snowAmount[r][c] + rainAmount[r][c] - gs.snowMeltOnGlacier[r][c] - gs.meltFromFirn[r][c] -
            gs.meltFromIce[r][c];
      if (inputMass && mobileMass && deposition) mb += deposition[r][c] + mobileMass[r][c] - inputMass[r][c];
      if (gs.snowEvaporationOnGlacier) mb -= gs.snowEvaporationOnGlacier[r][c];
    }
    const long z = ZoneIndexOf(zoneGrid[r][c]);
    if (without && z > 0) {
      without->Add(r, c, z, solid[r][c] + liquid[r][c], 1.0 - g);
      without->Add(r, c, z, 0.0, g);
    }
    const long s = SubbasinIndexOf(subbasinGrid[r][c]);
    if (s <= 0) return;
    GlacierZoneSums& iceSum = gs.iceSums[size_t(s)];
    GlacierZoneSums& firnSum = gs.firnSums[size_t(s)];
    GlacierZoneSums& snowSum = gs.snowSums[size_t(s)];
    if (!(g > 0.0)) {
      for (zonalstatistic* t : {firn, ice, snowOnIce}) add(t, r, c, s, 0.0, 1.0);
      if (dynamic)
        for (zonalstatistic* t : {firnWE, balance}) add(t, r, c, s, 0.0, 1.0);
      for (GlacierZoneSums* sum : {&iceSum, &firnSum, &snowSum}) sum->Add(relCellArea, r, c, 0.0, 1.0);
      for (int t = 1; t <= T; ++t) {
        gs.firnTracerSums[size_t(t)][size_t(s)].Add(relCellArea, r, c, 0.0, 1.0);
        gs.snowTracerSums[size_t(t)][size_t(s)].Add(relCellArea, r, c, 0.0, 1.0);
      }
      return;
    }
    // Snow melt of the glacier part goes with the firn where firn lies under it, else with the ice. A
    // static glacier cell is glacier as a whole: its own cover is the snow on it, ice (1) or firn (2).
    double snowMelt, firnAreaSnow, iceAreaSnow;
    if (dynamic) {
      snowMelt = gs.snowMeltOnGlacier[r][c];
      const bool underFirn = gs.firnTotal[r][c] > 0.0;
      firnAreaSnow = underFirn ? snowMelt : 0.0;
      iceAreaSnow = underFirn ? 0.0 : snowMelt;
    } else {
      snowMelt = outflow[r][c];
      const bool firnCell = std::lround(glacierGrid[r][c]) == 2;
      firnAreaSnow = firnCell ? snowMelt : 0.0;
      iceAreaSnow = firnCell ? 0.0 : snowMelt;
    }
    const double firnValue = gs.meltFromFirn[r][c] + firnAreaSnow;
    const double iceValue = gs.meltFromIce[r][c];
    // The table of snow melt shows all that a static glacier's cells took from the snow storage (the firn
    // cells' outflow goes on into the firn's storage): less that, the glacier runoff is the water of the
    // glaciers themselves, and the basin's balance closes from the tables.
    const double snowTableValue = dynamic ? iceAreaSnow : snowMelt;
    add(firn, r, c, s, firnValue, g);
    add(firn, r, c, s, 0.0, 1.0 - g);
    add(ice, r, c, s, iceValue, g);
    add(ice, r, c, s, 0.0, 1.0 - g);
    add(snowOnIce, r, c, s, snowTableValue, g);
    add(snowOnIce, r, c, s, 0.0, 1.0 - g);
    firnSum.Add(relCellArea, r, c, firnValue, g);
    firnSum.Add(relCellArea, r, c, 0.0, 1.0 - g);
    iceSum.Add(relCellArea, r, c, iceValue, g);
    iceSum.Add(relCellArea, r, c, 0.0, 1.0 - g);
    snowSum.Add(relCellArea, r, c, iceAreaSnow, g);
    snowSum.Add(relCellArea, r, c, 0.0, 1.0 - g);
    // The tracer the snow cover's outflow brings, with the same weights as its water: on firn cells into
    // the firn's storage, on ice cells into the storage of the snow melt.
    const bool onFirn = !dynamic && std::lround(glacierGrid[r][c]) == 2;
    for (int t = 1; t <= T; ++t) {
      const double amount = dynamic ? 0.0 : outflow[r][c] * tracers[size_t(t)].flux[r][c];
      GlacierZoneSums& firnTracer = gs.firnTracerSums[size_t(t)][size_t(s)];
      GlacierZoneSums& snowTracer = gs.snowTracerSums[size_t(t)][size_t(s)];
      firnTracer.Add(relCellArea, r, c, onFirn ? amount : 0.0, g);
      firnTracer.Add(relCellArea, r, c, 0.0, 1.0 - g);
      snowTracer.Add(relCellArea, r, c, onFirn ? 0.0 : amount, g);
      snowTracer.Add(relCellArea, r, c, 0.0, 1.0 - g);
    }
    if (dynamic) {
      add(firnWE, r, c, s, gs.firnTotal[r][c], g);
      add(firnWE, r, c, s, 0.0, 1.0 - g);
      add(balance, r, c, s, gs.massBalance[r][c], g);
      add(balance, r, c, s, 0.0, 1.0 - g);
      add(balanceGlacier, r, c, s, gs.massBalance[r][c], g);
    }
  });
  for (GlacierState::Table t : {GlacierState::kWithoutGlaciers, GlacierState::kFirnMelt, GlacierState::kIceMelt,
                                GlacierState::kSnowMeltOnIce, GlacierState::kFirnWaterEquivalent,
                                GlacierState::kBalancePerSubbasin, GlacierState::kBalanceGlacierPart})
    if (zonalstatistic* z = table(t)) z->WriteStep(long(year), long(month), long(day), long(hour), 1);
}

void schneemodellklasse::GlacierRunoff() {
  GlacierState& gs = *glacier;
  if (processNumber != 0) return;
  GlacierState::StatisticTable& total = gs.statistics[GlacierState::kTotalMelt];
  const bool totalOn = total.table && total.zones.size() == size_t(subbasinCount) + 1;
  const int T = gs.TracerCount();
  for (long i = 1; i <= subbasinCount; ++i) {
    const GlacierZoneSums& ice = gs.iceSums[size_t(i)];
    const GlacierState::SubbasinGlacier& sb = gs.subbasins[size_t(i)];
    double R = 0.0;
    if (sb.hasGlacier) {
      const double f = sb.Share();
      // Mean melt of the subbasin's ice areas, firn areas and snow on ice areas (mm per step).
      gs.inIce[size_t(i)] = ice.Mean();
      gs.inFirn[size_t(i)] = gs.firnSums[size_t(i)].Mean();
      gs.inSnow[size_t(i)] = gs.snowSums[size_t(i)].Mean();
      GlacierStorageOutflows q{gs.Qice[size_t(i)], gs.Qfirn[size_t(i)], gs.Qsnow[size_t(i)]};
      const GlacierStorageOutflows before = q;
      R = GlacierLinearStorageStep(gs.storage, f, gs.inIce[size_t(i)], gs.inFirn[size_t(i)], gs.inSnow[size_t(i)], q) *
          ice.C;
      gs.Qice[size_t(i)] = q.Qice;
      gs.Qfirn[size_t(i)] = q.Qfirn;
      gs.Qsnow[size_t(i)] = q.Qsnow;
      gs.runoff[size_t(i)] = ice.W != 0.0 ? R / ice.W : 0.0;
      for (int t = 1; t <= T; ++t) {
        GlacierStorageConcentrations& c = gs.storageConcentration[size_t(t)][size_t(i)];
        GlacierStorageTracerStep(gs.storage, f, before, q, gs.firnTracerSums[size_t(t)][size_t(i)].Mean(),
                                 gs.snowTracerSums[size_t(t)][size_t(i)].Mean(), c);
        gs.runoffConcentration[size_t(t)][size_t(i)] = GlacierRunoffConcentration(q, c);
      }
      // The soil model adds its own runoff to this after the snow model's end of step, and mixes its
      // concentrations with these by the water of each.
      if (qg)
        for (int t = 0; t <= T; ++t)
          qg[t][i] = t == 0 ? gs.runoff[size_t(i)] : gs.runoffConcentration[size_t(t)][size_t(i)];
    } else {
      gs.runoff[size_t(i)] = 0.0;
      for (int t = 1; t <= T; ++t) gs.runoffConcentration[size_t(t)][size_t(i)] = 0.0;
    }
    if (totalOn) {
      ZoneRecord& z = total.zones[size_t(i)];
      z.areaSum = ice.C;
      z.areaSum2 = ice.W;
      z.cellCount = R;
    }
  }
  if (total.table) total.table->WriteStep(long(year), long(month), long(day), long(hour), 1);
}

std::span<const double> schneemodellklasse::GetGlacierRunoff(int row) const {
  if (!flowControl || !glacier) return {};
  if (row == 0) return glacier->runoff;
  if (row < 0 || row > glacier->TracerCount()) return {};
  return glacier->runoffConcentration[size_t(row)];
}

bool schneemodellklasse::IsGlacierUpdateStep() const {
  const GlacierState& gs = *glacier;
  if (!gs.Dynamic()) return false;
  // The step of the evaluation date whose end passes the end of that day.
  return day == gs.GMBEvalDay && month == gs.GMBEvalMonth &&
         double(hour) + (timeStep + minToIntEnd) / 60.0 > 24.001;
}

void schneemodellklasse::MoveExcessSnowToGlacier(long r, long c, double g, double e) {
  // e mm leave the cell's own cover (over 1 − g of the cell) and lie as (1 − g)/g · e mm on the glacier
  // part (over g), liquid and solid in their shares of the cover.
  GlacierState& gs = *glacier;
  const double tot = solid[r][c] + liquid[r][c];
  const double liquidShare = tot > 0.0 ? liquid[r][c] / tot : 0.0;
  const double eLiquid = e * liquidShare, eSolid = e - eLiquid;
  const double ratio = (1.0 - g) / g;
  gs.liquidOnGlacier[r][c] += ratio * eLiquid;
  gs.solidOnGlacier[r][c] += ratio * eSolid;
  gs.totalOnGlacier[r][c] = gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c];
  liquid[r][c] -= eLiquid;
  solid[r][c] -= eSolid;
  ScaleOwnCoverTracers(r, c, tot, solid[r][c] + liquid[r][c]);
  total[r][c] = solid[r][c] + liquid[r][c];
  // The mass balance is mm over the glacierized part, as the snow it gains.
  gs.massBalance[r][c] += ratio * e;
  if (params.layeredSnow) AddToSnowLayers(r, c, false, 1.0, -e, temperature[r][c]);
}

void schneemodellklasse::ScaleOwnCoverTracers(long r, long c, double before, double after) {
  // The tracer stays dissolved in the water that stays: an amount follows the water, a concentration (an
  // evaporating tracer's) does not change. What goes onto a glacier part leaves with its share, as the
  // glaciers' own snow and firn follow none; old firn given back to open ground brings none.
  for (int i = 1; i <= tracerCount; ++i) {
    if (tracerTable[i].evaporating) continue;
    double& v = tracers[size_t(i)].storage[r][c];
    v = before > 0.0 ? v * (after / before) : (after > 0.0 ? v : 0.0);
  }
}

void schneemodellklasse::YearlyGlacierUpdate() {
  GlacierState& gs = *glacier;
  const int m = gs.melt.firnLevels;
  const double S = maxSnowPackToCreateGlacier;
  // Last year's snow on the glacier becomes the youngest firn level; the oldest level turns into ice.
  auto snowToFirn = [&](long r, long c) {
    double* levels = gs.firnStack[r][c];
    for (int k = m; k >= 2; --k) levels[k] = levels[k - 1];
    if (m >= 1) levels[1] = gs.totalOnGlacier ? gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c]
                                              : solid[r][c] + liquid[r][c];
    double sum = 0.0;
    for (int k = 1; k <= m; ++k) sum += levels[k] > nodata ? levels[k] : 0.0;
    levels[0] = gs.firnTotal[r][c] = sum;
    gs.solidOnGlacier[r][c] = gs.liquidOnGlacier[r][c] = gs.totalOnGlacier[r][c] = 0.0;
  };
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (!IsComputed(r, c) || subbasinGrid[r][c] == nodata) continue;
      const double g = std::clamp(glacierGrid[r][c], 0.0, 1.0);
      const double own = solid[r][c] + liquid[r][c];
      if (g > 0.0) {
        if (g >= 1.0) {
          ScaleOwnCoverTracers(r, c, own, 0.0);
          solid[r][c] = liquid[r][c] = total[r][c] = 0.0;
        } else if (own > S) {
          MoveExcessSnowToGlacier(r, c, g, own - S);
        }
        gs.codesOld[r][c] = gs.codes[r][c];
        snowToFirn(r, c);
      } else if (own > S && !(gs.list && gs.list->OnLake(r, c))) {
        // Snow that lasts beyond the limit starts a glacier on part of the cell (a dry lake's cell keeps
        // its snow: no glacier takes a lake cell). Code 0 names no glacier,
        // so such a cell is marked for the glacier rebuild like one without a code.
        if (gs.codes[r][c] > 0.0)
          gs.codesOld[r][c] = gs.codes[r][c];
        else
          gs.codes[r][c] = -1.0;
        const double rel = relSizeNewGlacier;
        glacierGrid[r][c] = gs.fractionOld[r][c] = rel;
        gs.solidOnGlacier[r][c] = solid[r][c];
        gs.liquidOnGlacier[r][c] = liquid[r][c];
        MoveExcessSnowToGlacier(r, c, rel, own - S);
        // The new glacier part starts with one level of firn: the snow it takes over.
        double* levels = gs.firnStack[r][c];
        for (int k = 2; k <= m; ++k) levels[k] = 0.0;
        const double firnNew = gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c];
        if (m >= 1) levels[1] = firnNew;
        levels[0] = gs.firnTotal[r][c] = m >= 1 ? firnNew : 0.0;
        gs.solidOnGlacier[r][c] = gs.liquidOnGlacier[r][c] = gs.totalOnGlacier[r][c] = 0.0;
        gs.massBalance[r][c] = gs.oldMassBalance[r][c] = gs.firnTotal[r][c];
      }
    }
  }
  if (processNumber == 0 && gs.list) {
    std::vector<GlacierCellWater> before;
    SnapshotGlacierWater(before);
    gs.list->UpdateGlaciers();
    gs.list->RedistributeLostMassBalance(-1);
    KeepGlacierWater(before);
  }
  *log << "DEBUG: glaciers changed, updating glaicerlist now..." << "[end-entry]";
  // The three linear storages hold their water over the subbasin: their outflows are mm per step over the
  // glacierized area, so they are rescaled to the area the glaciers have now.
  std::vector<double> before(gs.subbasins.size(), 0.0);
  for (size_t i = 1; i < gs.subbasins.size(); ++i) before[i] = gs.subbasins[i].Share();
  RecountSubbasinGlaciers();
  for (size_t i = 1; i < gs.subbasins.size(); ++i) {
    const double now = gs.subbasins[i].Share();
    if (!(now > 0.0) || !(before[i] > 0.0) || now == before[i]) continue;
    const double k = before[i] / now;
    gs.Qice[i] *= k;
    gs.Qfirn[i] *= k;
    gs.Qsnow[i] *= k;
  }
  for (long r = modelFirstRow; r <= modelLastRow; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (subbasinGrid[r][c] == nodata || !(glacierGrid[r][c] > 0.0)) {
        gs.massBalance[r][c] = gs.oldMassBalance[r][c] = 0.0;
      } else {
        gs.oldMassBalance[r][c] = gs.massBalance[r][c];
      }
    }
}

namespace {

// Glacier codes are whole numbers held in a grid of doubles.
int GlacierCodeOf(double v) { return int(std::lround(v)); }

}  // namespace

void schneemodellklasse::SnapshotGlacierWater(std::vector<GlacierCellWater>& before) const {
  const GlacierState& gs = *glacier;
  before.assign(size_t(modelLastRow - modelFirstRow + 1) * size_t(ncols + 1), GlacierCellWater{});
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (subbasinGrid[r][c] == nodata) continue;
      GlacierCellWater& w = before[size_t(r - modelFirstRow) * size_t(ncols + 1) + size_t(c)];
      w.g = std::clamp(glacierGrid[r][c], 0.0, 1.0);
      w.code = gs.codes[r][c];
      w.own = solid[r][c] + liquid[r][c];
      w.firn = gs.firnTotal[r][c] > nodata ? gs.firnTotal[r][c] : 0.0;
    }
  }
}

void schneemodellklasse::KeepGlacierWater(const std::vector<GlacierCellWater>& before) {
  GlacierState& gs = *glacier;
  const int m = gs.melt.firnLevels;
  auto weight = [&](long r, long c) { return relCellArea && relCellArea[r][c] > nodata ? relCellArea[r][c] : 1.0; };
  auto at = [&](long r, long c) -> const GlacierCellWater& {
    return before[size_t(r - modelFirstRow) * size_t(ncols + 1) + size_t(c)];
  };
  // The glacier a cell's firn belonged to: its code, or, for new ice still marked -1, the glacier the
  // update joined it to.
  auto ownerBefore = [&](const GlacierCellWater& b, double codeNow) {
    if (b.code > 0.0) return GlacierCodeOf(b.code);
    return b.g > 0.0 && codeNow > 0.0 ? GlacierCodeOf(codeNow) : 0;
  };
  // Firn water (mm times relative cell area) of each glacier before and after, and its area after.
  struct Sums {
    double before = 0.0, after = 0.0, area = 0.0;
  };
  std::map<int, Sums> firn;
  // Cells whose firn had no glacier to go to: their own firn water goes back to the ground.
  std::vector<std::pair<long, long>> orphans;

  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (subbasinGrid[r][c] == nodata) continue;
      const GlacierCellWater& b = at(r, c);
      const double g1 = std::clamp(glacierGrid[r][c], 0.0, 1.0);
      const double codeNow = gs.codes[r][c];
      const double w = weight(r, c);

      // Own snow. Where the glacier took open ground, the snow on that ground now lies on the glacier;
      // where it gave ground back, the snow of the open part spreads over the larger open part.
      if (g1 != b.g && b.own > 0.0) {
        const double liquidShare = liquid[r][c] / b.own;
        double ownNow = b.own;
        if (g1 > b.g) {
          const double moved = (g1 - b.g) * b.own / g1;  // mm over the glacierized part
          gs.liquidOnGlacier[r][c] += moved * liquidShare;
          gs.solidOnGlacier[r][c] += moved * (1.0 - liquidShare);
          gs.totalOnGlacier[r][c] = gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c];
          // The glacier's water grows by it; the reference of next year's balance below takes it too, so the
          // glaciers' volume does not.
          gs.massBalance[r][c] += moved;
          if (g1 >= 1.0) ownNow = 0.0;
        } else {
          ownNow = b.own * (1.0 - b.g) / (1.0 - g1);
        }
        ScaleOwnCoverTracers(r, c, b.own, ownNow);
        liquid[r][c] = ownNow * liquidShare;
        solid[r][c] = ownNow - liquid[r][c];
        total[r][c] = ownNow;
        if (params.layeredSnow) AddToSnowLayers(r, c, false, 1.0, ownNow - b.own, temperature[r][c]);
      }

      // Firn: summed per glacier here, spread below. A glacier part that belongs to no glacier of the list
      // (its code is 0) keeps its own firn, as water over the part it has now; only a cell left without a
      // glacier part gives it back.
      const int owner = ownerBefore(b, codeNow);
      if (b.g > 0.0 && b.firn > 0.0) {
        if (owner > 0) {
          firn[owner].before += w * b.g * b.firn;
        } else if (g1 > 0.0) {
          if (g1 != b.g) {
            double* levels = gs.firnStack[r][c];
            for (int k = 0; k <= m; ++k)
              if (levels[k] > nodata) levels[k] *= b.g / g1;
            gs.firnTotal[r][c] = levels[0];
          }
        } else {
          orphans.emplace_back(r, c);
        }
      }
      if (g1 > 0.0 && codeNow > 0.0) {
        // A cell that joined a glacier without firn of its own holds none.
        double* levels = gs.firnStack[r][c];
        double sum = 0.0;
        for (int k = 1; k <= m; ++k) {
          if (!(levels[k] > nodata)) levels[k] = 0.0;
          sum += levels[k];
        }
        levels[0] = gs.firnTotal[r][c] = sum;
        Sums& s = firn[GlacierCodeOf(codeNow)];
        s.after += w * g1 * sum;
        s.area += w * g1;
      }
    }
  }

  // Each glacier's firn keeps its water over the area the glacier has now: the depths are scaled, and
  // where the new area holds no firn at all, spread evenly. A glacier without area left gives its firn
  // back to the cells it covered.
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (subbasinGrid[r][c] == nodata) continue;
      const double g1 = std::clamp(glacierGrid[r][c], 0.0, 1.0);
      const double codeNow = gs.codes[r][c];
      if (!(g1 > 0.0 && codeNow > 0.0)) continue;
      const Sums& s = firn[GlacierCodeOf(codeNow)];
      if (s.before == s.after) continue;
      double* levels = gs.firnStack[r][c];
      if (s.after > 0.0) {
        const double k = s.before / s.after;
        for (int i = 1; i <= m; ++i) levels[i] *= k;
        levels[0] *= k;
      } else if (m >= 1) {
        const double depth = s.before / s.area;  // mm over the glacierized part
        for (int i = 1; i <= m; ++i) levels[i] = depth / double(m);
        levels[0] = depth;
      }
      gs.firnTotal[r][c] = levels[0];
    }
  }
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (subbasinGrid[r][c] == nodata) continue;
      const GlacierCellWater& b = at(r, c);
      const int owner = ownerBefore(b, gs.codes[r][c]);
      if (owner > 0 && b.g > 0.0 && b.firn > 0.0 && firn[owner].area <= 0.0) orphans.emplace_back(r, c);
    }
  }
  for (const auto& [r, c] : orphans) {
    const GlacierCellWater& b = at(r, c);
    const double water = b.g * b.firn;  // mm over the cell
    const double g1 = std::clamp(glacierGrid[r][c], 0.0, 1.0);
    if (g1 < 1.0) {
      // Old firn lying on open ground is snow of the cell's own cover.
      const double add = water / (1.0 - g1);
      solid[r][c] += add;
      total[r][c] = solid[r][c] + liquid[r][c];
      if (params.layeredSnow) AddToSnowLayers(r, c, false, 1.0, add, temperature[r][c]);
    } else if (m >= 1) {
      double* levels = gs.firnStack[r][c];
      levels[1] = (levels[1] > nodata ? levels[1] : 0.0) + water;
      double sum = 0.0;
      for (int k = 1; k <= m; ++k) sum += levels[k] > nodata ? levels[k] : 0.0;
      levels[0] = gs.firnTotal[r][c] = sum;
    }
  }
}

void schneemodellklasse::RecountSubbasinGlaciers() {
  GlacierState& gs = *glacier;
  // Glacierized and open area of every subbasin, in cells, at the start and after each yearly update: a
  // subbasin whose first glacier appeared this year passes its glacier melt on from now on.
  for (GlacierState::SubbasinGlacier& sb : gs.subbasins) sb = GlacierState::SubbasinGlacier{};
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const int i = SubbasinIndexOf(subbasinGrid[r][c]);
      if (i <= 0) continue;
      const double v = glacierGrid[r][c];
      const double f = std::clamp(v, 0.0, 1.0);
      if (v > 0.0) gs.subbasins[size_t(i)].hasGlacier = 1;
      gs.subbasins[size_t(i)].glacierizedArea += f;
      gs.subbasins[size_t(i)].openArea += 1.0 - f;
    }
  }
}

void schneemodellklasse::WriteGlacierOutput() {
  GlacierState& gs = *glacier;
  OutputGrid(gs.meltFromFirn);
  OutputGrid(gs.meltFromIce);
  if (!gs.Dynamic()) return;
  WriteRegisteredStack(gs.firnStackIndex);
  for (double** g : {gs.massBalance, gs.oldMassBalance, gs.solidOnGlacier, gs.liquidOnGlacier, gs.totalOnGlacier,
                     gs.snowMeltOnGlacier, gs.surfTempOnGlacier, gs.snowTempOnGlacier, gs.snowEvaporationOnGlacier})
    OutputGrid(g);
}
