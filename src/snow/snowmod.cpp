#include "snow/snowmod.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "snow/glaciers.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"
#include "framework/runfiles.h"

namespace {

// Little-endian bytes of the dump files, whatever the machine.
template <class T>
void PutLittleEndian(std::vector<unsigned char>& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// ---------------------------------------------------------------- construction

schneemodellklasse::schneemodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name) {
  error = 0;
  modelFirstRow = firstRowOfProcess;
  modelLastRow = lastRowOfProcess;
  if (flowControl == 0 || !registry) return;
  CaptureFailure(error, log, moduleName, [&] {
    *log << "file " << "snowmod" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    // Steps per day are 1440/Δt: a step without length has none.
    if (!(timeStep > 0)) ControlFileError("time interval for ", moduleName);
    params.SetTimeStep(timeStep);
    elevation = ElevationModelEntry().grid;
    RankZones(subbasinGrid, subbasins, subbasinCodeMap, subbasinCount, subbasinLargestCode);
    if (!mpiRegions) {
      mpiRegions = BindIfPresent(grids::kMPIRegions);
      mpiHelper = BindIfPresent(grids::kMPIHelper);
    }
    vegetationLayers = 1;
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      vegetationLayers = std::max(1, multilayerLanduseTable[1].layerCount);
    landuse.assign(size_t(vegetationLayers) + 1, nullptr);

    ReadSection();
    // The tracers of the snow cover are read back by the same switch as its state grids: a warm start
    // continues from what the snow held, tracers included.
    stateFileReadMode = readGrid;
    CloseControlFile("FATAL: cannot close ");

    CreateStatistics();
    params.rmf = SeasonalRange::FromMinMax(RMFMIN, RMFMAX);
    albedo = Bind(grids::kAlbedo);
    snowEvaporation = BindIfPresent(grids::kSnowEvaporation);
    for (int k = 1; k <= vegetationLayers; ++k) landuse[size_t(k)] = Bind(LayerGridName(grids::kLanduse, k));
    if (RegisteredIndex(grids::kIceFirn) || RegisteredIndex(grids::kGlacierizedCells)) SetUpGlaciers();
    else WarnGlacierSectionUnused();
    BindInputs();
    CreateStateGrids();
    if (SlideMethod()) CreateSlideGrids();
    CreateOutputGrids();
    if (glacier) CreateGlacierGrids();
    if (RegisteredIndex(grids::kThawCoeffPermaFrost) && RegisteredIndex(grids::kPermafrostThawDepth)) SetUpPermafrost();
    CheckThresholds();
    SetInitFlag(0);
    if (spinUpSwitch != 0 && !responseUnitGrid) {
      responseUnitGrid = Bind(grids::kHydrologicResponseUnits);
      masterResponseUnits = Bind(grids::kMasterHydrologicResponseUnits);
    }
    BindEndOfStepGrids();
  });
}

schneemodellklasse::~schneemodellklasse() {
  DropControlFile();
  // A model never deleted through DeleteModule (a failed construction) still frees what it owns; the
  // registry may already be gone, so it is not touched.
  if (!released_) ReleaseGrids(false);
}

void schneemodellklasse::ReadStatisticName(StatisticTable& s, const char* label) {
  ReadNameAndCode(label, s.fileName, s.code);
}

void schneemodellklasse::ReadSection() {
  FILE* f = controlFile;
  ReadValue(f, "%d", &params.method, "method for ");
  // The parameters in their order with their physical range: temperatures are any, the width of the
  // rain/snow transition, melt and refreezing factors and lengths are never negative, the water holding
  // capacity is a share of the snow and albedos are shares of the light.
  struct Real {
    double* target;
    const char* label;
    ValueRange range;
  };
  const Real reals[] = {
      {&params.transzone, "transzone for ", kNonNegative},
      {&params.T0R, "T0R for ", kAnyFinite},
      {&params.T0, "T0 for ", kAnyFinite},
      {&params.CWH, "CWH for ", kFraction},
      {&params.CRFR, "CRFR for ", kNonNegative},
      {&params.C0, "C0 for ", kNonNegative},
      {&params.C1, "C1 for ", kNonNegative},
      {&params.C2, "C2 for ", kNonNegative},
      {&params.z0, "z0 for ", kNonNegative},
      {&RMFMIN, "RMFMIN for ", kNonNegative},
      {&RMFMAX, "RMFMAX for ", kNonNegative},
      {&params.ALBsnow_min, "ALBsnow_min for ", kFraction},
      {&params.ALBsnow_max, "ALBsnow_max for ", kFraction},
  };
  for (const Real& v : reals) ReadValue(f, "%lf", v.target, v.label, v.range);
  ReadValue(f, "%s", &rainSpec.fileName, "Name of the rain-grid for ");
  ReadValue(f, "%d", &rainSpec.writeCode, "Writegrid of rain-grid for ");
  ReadStatisticName(statistics[kStatRain], "Name of the rain statistics for ");
  ReadValue(f, "%s", &snowSpec.fileName, "Name of the snow grid for ");
  ReadValue(f, "%d", &snowSpec.writeCode, "Writegrid of the snow grid for ");
  ReadStatisticName(statistics[kStatSnowfall], "Name of the snow statistics for ");
  ReadValue(f, "%s", &daysSpec.fileName, "Name of the snowdays grid for ");
  ReadValue(f, "%d", &daysSpec.writeCode, "Writegrid of the snowdays grid for ");
  ReadStatisticName(statistics[kStatDays], "Name of the snowdays statistics for ");
  ReadValue(f, "%s", &ageSpec.fileName, "Name of the snow age grid for ");
  ReadValue(f, "%d", &ageSpec.writeCode, "Writegrid of the snow age grid for ");
  ReadStatisticName(statistics[kStatAge], "Name of the snow age statistics for ");
  ReadStatisticName(statistics[kStatAlbedo], "name of the albedo statistics for ");
  ReadValue(f, "%s", &outflowSpec.fileName, "Name of the snow outflow grid for ");
  ReadValue(f, "%d", &outflowSpec.writeCode, "Writegrid of the snow outflow grid for ");
  ReadStatisticName(statistics[kStatOutflow], "Name of the snow outflow statistics for ");
  ReadValue(f, "%s", &meltOnlySpec.fileName, "Name of the snow melt only outflow grid for ");
  ReadValue(f, "%d", &meltOnlySpec.writeCode, "Writegrid of the snow melt only outflow grid for ");
  ReadStatisticName(statistics[kStatMeltOnly], "Name of the snow melt only outflow statistics for ");
  ReadValue(f, "%s", &solidSpec.fileName, "Name of the snow storage grids for ");
  ReadValue(f, "%d", &solidSpec.writeCode, "Writegrid of the snow storage grids for ");
  ReadValue(f, "%s", &liquidSpec.fileName, "Name of the liquid storage grids for ");
  ReadValue(f, "%d", &liquidSpec.writeCode, "Writegrid of the liquid storage grids for ");
  ReadStatisticName(statistics[kStatStorage], "Name of the total snow storage statistics for ");
  ReadValue(f, "%s", &totalSpec.fileName, "name of the total snow storage grid for ");
  ReadValue(f, "%d", &totalSpec.writeCode, "Writegrid of the total snow storage grid for ");
  ReadValue(f, "%d", &readGrid, "readgrid forr storage grids for ");

  // Slides walk the whole terrain, so on process 0 the model's grids span every row.
  if (SlideMethod() && processNumber == 0) {
    wholeGrid = true;
    modelFirstRow = 1;
    modelLastRow = nrows;
  }
  if (params.method >= 5) ReadExtraBlock();
}

void schneemodellklasse::ReadExtraBlock() {
  FILE* f = controlFile;
  // The block opens with a whole line whose first word names the snow temperature grid.
  char line[kMaxLine + 1] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
  const size_t length = std::strlen(line);
  char word[kMaxLine + 1] = {};
  if (length < 3 || std::sscanf(line, "%1199s", word) != 1)
    ThrowFatal(log, 404, "FATAL: cannot read additional parameters for snow model methods 5 to 11 from ",
               controlFilePath);
  if (length > 0 && line[length - 1] != '\n') {  // an over-long line: its rest is no value
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
  }
  snowTempSpec.fileName = word;
  ReadValue(f, "%d", &snowTempSpec.writeCode, "Writegrid of the snow pack temperature grid for ");
  ReadStatisticName(statistics[kStatSnowTemp], "Name of the snow pack temperature statistics for ");
  ReadValue(f, "%s", &surfTempSpec.fileName, "Name of the snow surface temperature grid for ");
  ReadValue(f, "%d", &surfTempSpec.writeCode, "Writegrid of the snow surface temperature grid for ");
  ReadStatisticName(statistics[kStatSurfTemp], "Name of the snow surface temperature statistics for ");
  ReadValue(f, "%s", &inputMassSpec.fileName, "Name of the input mass grid for ");
  ReadValue(f, "%d", &inputMassSpec.writeCode, "Writegrid of the input mass grid for ");
  ReadStatisticName(statistics[kStatInputMass], "Name of the input mass statistics for ");
  ReadValue(f, "%s", &mobileMassSpec.fileName, "Name of the mobile mass grid for ");
  ReadValue(f, "%d", &mobileMassSpec.writeCode, "Writegrid of the mobile mass grid for ");
  ReadStatisticName(statistics[kStatMobileMass], "Name of the mobile mass statistics for ");
  ReadValue(f, "%s", &depositionSpec.fileName, "Name of the deposition grid for ");
  ReadValue(f, "%d", &depositionSpec.writeCode, "Writegrid of the deposition grid for ");
  ReadStatisticName(statistics[kStatDeposition], "Name of the deposition statistics for ");

  // Each bound is tested right after its value; a NaN passes none of them.
  ReadValue(f, "%lf", &maxDepositionSlope, "maximum slope for deposition for ");
  if (!(maxDepositionSlope >= 0.0 && maxDepositionSlope <= 90.0))
    ThrowFatal(log, 405, "FATAL: maxDepositionSlope not within parameter bounds of [0...90] Here: ",
               maxDepositionSlope);
  ReadValue(f, "%lf", &maxDepositionFactor, "maximum deposition factor for ");
  if (!(maxDepositionFactor > 0.0))
    ThrowFatal(log, 406, "FATAL: maxDepositionFactor not within parameter bounds of (0...inf). Here: ",
               maxDepositionFactor);
  ReadValue(f, "%lf", &minSlideSlope, "minimum slope for slides for ");
  if (!(minSlideSlope > 0.0 && minSlideSlope <= 90.0))
    ThrowFatal(log, 407, "FATAL: minSlideSlope not within parameter bounds of [0...90]. Here: ", minSlideSlope);
  ReadValue(f, "%lf", &slideMassFrac, "slide mass fraction for ");
  if (!(slideMassFrac > 0.0 && slideMassFrac <= 1.0))
    ThrowFatal(log, 408, "FATAL: slideMassFrac not within parameter bounds of (0...1.0]. Here: ", slideMassFrac);
  ReadValue(f, "%lf", &params.LWINcorr, "incoming long wave radiation correction factor for ");
  if (!(params.LWINcorr > 0.0 && params.LWINcorr <= 3.0))
    ThrowFatal(log, 408,
               "FATAL: incoming long wave radiation correction factor LWINcorr not within parameter bounds of "
               "(0...3.0]. Here: ",
               params.LWINcorr);
  ReadValue(f, "%lf", &params.LWOUTcorr, "outgoing long wave radiation correction factor for ");
  if (!(params.LWOUTcorr > 0.0 && params.LWOUTcorr <= 3.0))
    ThrowFatal(log, 408,
               "FATAL: outgoing long wave radiation correction factor LWOUTcorr not within parameter bounds of "
               "(0...3.0]. Here: ",
               params.LWOUTcorr);
  // The energy-balance scaling is optional: without it the balance is used as computed.
  double scaling = 1.0;
  const RealScan scan = ScanReal(f, scaling);
  if (scan != RealScan::Missing) CheckControlValue(scaling, kNonNegative, "EnBalScaling for ");
  if (scan == RealScan::Read) {
    params.EnBalScaling = scaling;
  } else {
    params.EnBalScaling = 1.0;
    *log << "WARNING: \n------------- warning: -------------\n"
         << "Could not read the optional parameter EnBalScaling (double),\n"
         << "for snow melt methods with energy ba\xF6"
            "ance that will be used for scaling the energy balance (i.e. affect melt rates)\n"
         << "Setting default values of 1.0" << "[end-entry]";
  }
  if (!std::feof(f) && !std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
}

void schneemodellklasse::CreateTable(StatisticTable& s, const char* tableName, int decimals, bool perSubbasin) {
  // Each table accumulates in its own copy of the zone table it reports on.
  if (perSubbasin) {
    s.zones = subbasins;
    for (ZoneRecord& z : s.zones) z.areaSum = z.cellCount = z.areaSum2 = 0.0;
  } else {
    s.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
    for (int z = 0; z <= zoneCount && zoneTable; ++z) {
      s.zones[size_t(z)].code = zoneTable[z].code;
      s.zones[size_t(z)].relArea = zoneTable[z].relArea;
    }
  }
  const int count = perSubbasin ? subbasinCount : zoneCount;
  std::snprintf(s.path.data(), s.path.size(), "%s", s.fileName.c_str());
  int rc = 0;
  s.table = std::make_unique<zonalstatistic>(rc, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), count, s.code, decimals, s.path.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (rc != 0) throw rc;
  s.table->WriteHeader(tableName, moduleName.c_str(), statRegistry, statRegistrySize);
}

void schneemodellklasse::CreateStatistics() {
  const struct {
    Statistic id;
    const char* name;
    int decimals;
    bool on;
  } tables[] = {
      {kStatOutflow, "snow_melt_(effective_outflow_from_snow_cover)___", 4, true},
      {kStatMeltOnly, "snow_melt_only(effective_outflow_from_snow_cover)___", 4, true},
      {kStatStorage, "snow_storage_in_mm___", 3, true},
      {kStatDays, "snow_days____", 3, true},
      {kStatAge, "snow_age____", 3, true},
      {kStatSnowfall, "p_snow____", 3, true},
      {kStatRain, "p_rain____", 3, true},
      {kStatAlbedo, "albedo____", 3, true},
      {kStatSnowTemp, "snowtemp____", 3, EnergyBalanceMethod()},
      {kStatSurfTemp, "surftemp____", 3, EnergyBalanceMethod()},
      {kStatInputMass, "input_mass____", 3, SlideMethod()},
      {kStatMobileMass, "mobile_mass____", 3, SlideMethod()},
      {kStatDeposition, "deposition____", 3, SlideMethod()},
  };
  for (const auto& t : tables)
    if (t.on) CreateTable(statistics[t.id], t.name, t.decimals, false);
}

int schneemodellklasse::TakeFreeEntry() {
  const int i = FreeGridIndex();
  if (i >= kRegistryFull)
    ThrowFatal(log, 12,
               "FATAL: no free grid left. Please contact the author to set the number of available grids to a "
               "larger number ",
               kRegistryFull);
  return i;
}

void schneemodellklasse::BindInputs() {
  const int m = params.method;
  if (m == 4) vaporPressure = Bind(grids::kVaporPressure);
  if (m != 1 && m != 8 && m != 9 && m != 10) wind = Bind(grids::kWindSpeed);
  temperature = registry[FindGridOf3(grids::kCorrTemperature, grids::kTemperature, grids::kTemperature14)].grid;
  // Long steps are computed as a night and a day part, each with its own temperature.
  nightTemperature = timeStep > 720.0 ? Bind(grids::kTemperatureNight) : temperature;
  TakeFreeEntry();
  if (SlideMethod()) {
    for (int k = 1; k <= 4; ++k) slideFraction[k] = Bind(LayerGridName(grids::kSlideFraction, k));
    slopeAngle = Bind(grids::kSlopeAngle);
    RequireBasinValues(slopeAngle, grids::kSlopeAngle.name, registry[FindGrid(grids::kSlopeAngle)].fileName);
  }
  if (IsDepositionMethod(m)) depositionIndex = Bind(grids::kDepositionIndex);
  if (EnergyBalanceMethod()) {
    cloudiness = Bind(grids::kCloudiness);
    airHumidity = Bind(grids::kAirHumidity);
    radiation = Bind(grids::kAspectCorrectedGlobalRadiation);
    surfaceTemperature = BindIfPresent(grids::kSurfacetemperature);
  }
}

double** schneemodellklasse::NewGrid(long first, long last, double inside, double outside, double** mask) {
  if (!mask) mask = zoneGrid;
  double** g = matrix(first, last, 1, ncols, nrows);
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = mask[r][c] == nodata ? outside : inside;
  return g;
}

double** schneemodellklasse::Register(double** grid, long first, long last, const std::string& fileName,
                                      RegistryGridName gridName, int32_t writeCode) {
  // Owned from here on, so a failure below still frees it.
  grids.push_back(GridSlot{grid, 0, first, last, true});
  const int index = TakeFreeEntry();
  RegisterGrid(index, fileName.c_str(), grid, nullptr, 1, gridName, writeCode, first, last);
  grids.back().index = index;
  return grid;
}

double** schneemodellklasse::GridOf(RegistryGridName gridName, const GridSpec& spec, const GridOrigin& origin) {
  if (const int i = RegisteredIndex(gridName)) {
    // Another model provides it: used in place, its owner frees it.
    grids.push_back(GridSlot{registry[i].grid, i, long(registry[i].firstRow), long(registry[i].lastRow), false});
    return registry[i].grid;
  }
  if (origin.read) {
    double** g = nullptr;
    if (origin.complete) {
      ReadGrid(spec.fileName, &g, 0, true, true, 0.0, false, true, false);
      Register(g, 1, nrows, spec.fileName, gridName, spec.writeCode);
      RequireStateValues(g, nullptr, 0, 1, nrows, headerBuffer[5], origin.what ? origin.what : gridName,
                         spec.fileName, origin.mask ? origin.mask : zoneGrid);
    } else {
      ReadGrid(spec.fileName, &g, 2, true, true, origin.fill, false, wholeGrid, false);
      Register(g, 1, nrows, spec.fileName, gridName, spec.writeCode);
    }
    if (origin.what) CheckGridValues(g, 1, nrows, origin.range, 71, origin.what, spec.fileName);
    return g;
  }
  return Register(NewGrid(origin.first, origin.last, origin.inside, origin.outside, origin.mask), origin.first,
                  origin.last, spec.fileName, gridName, spec.writeCode);
}

void schneemodellklasse::CreateStateGrids() {
  const bool read = readGrid == 1;
  const GridOrigin storage{
      .read = read, .first = modelFirstRow, .last = modelLastRow, .outside = nodata, .complete = true};
  // The water of a snow cover (mm) is never less than none.
  auto water = [&](const char* what) {
    GridOrigin o = storage;
    o.range = kStoredAmount;
    o.what = what;
    return o;
  };
  solid = GridOf(grids::kSnowstorageSolid, solidSpec, water("the solid snow storage (mm)"));
  liquid = GridOf(grids::kSnowstorageLiquid, liquidSpec, water("the liquid snow storage (mm)"));
  total = GridOf(grids::kSnowStorageTotal, totalSpec, water("the total snow storage (mm)"));
  daysSnow = GridOf(grids::kDaysSnow, daysSpec, storage);
  snowAge = GridOf(grids::kSnowAge, ageSpec, storage);
  if (EnergyBalanceMethod()) {
    // Unset temperatures (nodata) start a new cover from the air temperature, after a warm start too: a
    // cell the state holds unset (no snow, or a static glacier cell, whose snow the glacier's index melts)
    // is read back unset, as the run that wrote it had it, never as 0 degrees C.
    const GridOrigin temperature{.read = read,
                                 .fill = nodata,
                                 .first = modelFirstRow,
                                 .last = modelLastRow,
                                 .inside = nodata,
                                 .outside = nodata,
                                 // K: -100 to 100 degrees C
                                 .range = Between(173.16, 373.16),
                                 .what = "the snow temperature (K)"};
    snowTemp = GridOf(grids::kSnowtemp, snowTempSpec, temperature);
    surfTemp = GridOf(grids::kSurftemp, surfTempSpec, temperature);
    // Grids without output carry their grid name as file name: an entry without one would end the
    // registry searches that stop at the first unnamed file.
    energyBalance = GridOf(grids::kEnergyBalance, GridSpec{"EnergyBalance", 0},
                           GridOrigin{.first = modelFirstRow, .last = modelLastRow});
  }
}

void schneemodellklasse::CreateSlideGrids() {
  const bool bound = RegisteredIndex(grids::kMaxDeposition) != 0;
  // Grids without output carry their grid name as file name (see CreateStateGrids).
  maxDeposition =
      GridOf(grids::kMaxDeposition, GridSpec{"max_deposition", 0},
             GridOrigin{.first = 1, .last = nrows, .outside = nodata});
  if (!bound) {
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) {
        if (zoneGrid[r][c] == nodata) continue;
        const double slope = slopeAngle[r][c];
        // Steep cells hold no slide snow; below the limit they keep more the flatter they are.
        double d = 0.0;
        if (slope < maxDepositionSlope && maxDepositionSlope > 0.0)
          d = std::max(0.0, maxDepositionFactor * (1.0 - slope / maxDepositionSlope));
        maxDeposition[r][c] = d;
      }
  }
  elevOrderRow =
      Register(NewGrid(1, nrows, 0.0, nodata), 1, nrows, grids::kElevOrderRow.name, grids::kElevOrderRow, 0);
  elevOrderCol =
      Register(NewGrid(1, nrows, 0.0, nodata), 1, nrows, grids::kElevOrderCol.name, grids::kElevOrderCol, 0);
  BuildElevationOrder();
  inputMass = Register(NewGrid(modelFirstRow, modelLastRow, 0.0, nodata), modelFirstRow, modelLastRow,
                       inputMassSpec.fileName, grids::kSnowSlideInputMass, inputMassSpec.writeCode);
  mobileMass = Register(NewGrid(modelFirstRow, modelLastRow, 0.0, nodata), modelFirstRow, modelLastRow,
                        mobileMassSpec.fileName, grids::kSnowSlideMobileMass, mobileMassSpec.writeCode);
  deposition = Register(NewGrid(modelFirstRow, modelLastRow, 0.0, nodata), modelFirstRow, modelLastRow,
                        depositionSpec.fileName, grids::kSnowSlideDeposition, depositionSpec.writeCode);
}

void schneemodellklasse::BuildElevationOrder() {
  // Slides are walked from the lowest cell upwards; cells of equal elevation keep the row-by-row order,
  // so the walk does not depend on how the sort breaks ties.
  struct Cell {
    double z;
    int32_t r, c;
  };
  std::vector<Cell> cells;
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (zoneGrid[r][c] != nodata) cells.push_back({elevation[r][c], int32_t(r), int32_t(c)});
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.z < b.z; });
  size_t k = 0;
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (zoneGrid[r][c] == nodata) {
        elevOrderRow[r][c] = elevOrderCol[r][c] = nodata;
        continue;
      }
      elevOrderRow[r][c] = cells[k].r;
      elevOrderCol[r][c] = cells[k].c;
      ++k;
    }
}

void schneemodellklasse::CreateOutputGrids() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  snowAmount = Register(NewGrid(first, last, 0.0, nodata), first, last, snowSpec.fileName, grids::kSnowFraction,
                        snowSpec.writeCode);
  rainAmount = Register(NewGrid(first, last, 0.0, nodata), first, last, rainSpec.fileName, grids::kRainFraction,
                        rainSpec.writeCode);
  outflow = Register(NewGrid(first, last, 0.0, nodata), first, last, outflowSpec.fileName, grids::kSnowcoverOutflow,
                     outflowSpec.writeCode);
  meltOutflow = Register(NewGrid(first, last, 0.0, nodata), first, last, meltOnlySpec.fileName,
                         grids::kMeltFromSnowcover, meltOnlySpec.writeCode);
}

void schneemodellklasse::CheckThresholds() {
  // Snow that falls must not melt at once: the melt threshold may not lie above the rain/snow threshold.
  if (params.T0 > params.T0R) {
    *log << "ERROR: \n-----------------------------------------------------------------------\n"
         << "   T0R (threshold temperature rain/snow) < T0 (threshold temperature snow melt)  \n"
         << "   because these thresholds are contradicting each other, T0R was set to T0!                    \n"
         << "-----------------------------------------------------------------------" << "[end-entry]";
    params.T0R = params.T0;
  }
}

// ---------------------------------------------------------------- set-up calls of the application

void schneemodellklasse::BindPrecipitation(bool first) {
  if (!flowControl) return;
  interceptionFirst = first;
  if (precipitation) return;
  // Interception running first leaves the throughfall of all layers as the water reaching the snow.
  precipitation = registry[FindWaterInput(grids::WaterTaker::kSnow, first)].grid;
}

void schneemodellklasse::SetIrrigationWater(double** granted) {
  if (!flowControl) return;
  irrigationWater = granted;
  irrigatedPrecipitation = granted ? registry[FindGrid(grids::kPrecipitation)].grid : nullptr;
}

double schneemodellklasse::IrrigationWaterIn(long r, long c) const {
  if (!irrigationWater) return 0.0;
  const double A = irrigationWater[r][c], W = precipitation[r][c];
  if (!(A > 0.0) || !(W > 0.0)) return 0.0;
  if (irrigatedPrecipitation == precipitation) return std::min(A, W);
  // Interception ran first: its throughfall mixes irrigation and precipitation as they reached the crop.
  const double total = irrigatedPrecipitation[r][c];
  return total > 0.0 ? W * std::min(1.0, A / total) : 0.0;
}

void schneemodellklasse::BindSnowLayers(int32_t layered, SoilTableEntry* properties, double offset) {
  layeredSnow = layered != 0;
  if (!layeredSnow || !registry) return;
  snowLayerProperties = properties;
  snowLayerCount = properties ? properties[1].layerCount : 0;
  layerSolid = registry[FindGrid(grids::kSnowWaterEquivalentSolid)].stack;
  layerLiquid = registry[FindGrid(grids::kSnowWaterEquivalentLiquid)].stack;
  upperIndexSnow = registry[FindGrid(grids::kUpperIndexSnow)].grid;
  layerThickness = registry[FindGrid(grids::kSnowLayerThickness)].stack;
  layerDensity = registry[FindGrid(grids::kSnowDensity)].stack;
  if (heatTransferActive) layerTemperature = registry[FindGrid(grids::kTemperatureStackSnow)].stack;
  freshSnowTemperatureOffset = offset;
}

void schneemodellklasse::SetDumpOptions(int32_t mode, int32_t close, int32_t repair, int64_t maxFiles) {
  dumpMode = mode != 0;
  closeAfterDump = close != 0;
  repairAfterDump = repair != 0;
  maxDumpFiles = maxFiles;
}

void schneemodellklasse::SetQg(SubbasinFlowArray q) {
  if (!flowControl) return;
  qg = q;
  SetInitFlag(1);
}

void schneemodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                     int statRegSize) {
  error = 0;
  if (!flowControl) return;
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  if (error != 0) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerInput.assign(size_t(std::max(count, 0)) + 1, nullptr);
    for (int i = 1; i <= count; ++i)
      tracerInput[size_t(i)] = registry[FindWaterInputTracer(grids::WaterTaker::kSnow, interceptionFirst, i)].grid;
    if (glacier && count > 0) {
      // The glacier storages start without tracer: their water at a cold start is none that fell as rain or
      // snow the model followed. A warm start reads what they held (ReadStorageFile).
      GlacierState& gs = *glacier;
      const size_t n = size_t(subbasinCount) + 1, rows = size_t(count) + 1;
      gs.storageConcentration.assign(rows, std::vector<GlacierStorageConcentrations>(n));
      gs.runoffConcentration.assign(rows, std::vector<double>(n, 0.0));
      gs.firnTracerSums.assign(rows, std::vector<GlacierZoneSums>(n));
      gs.snowTracerSums.assign(rows, std::vector<GlacierZoneSums>(n));
    }
  });
}

void schneemodellklasse::ReleaseTracers() {
  if (!flowControl) return;
  teilmodellklasse::ReleaseTracers();
  tracerInput.clear();
}

// ---------------------------------------------------------------- layered snow

void schneemodellklasse::AddToSnowLayers(long r, long c, bool secondCall, double b, double a, double T) {
  if (secondCall || !layeredSnow || !layerSolid) return;
  const SoilTableEntry& p = snowLayerProperties[1];
  const long n = snowLayerCount;
  double* sol = layerSolid[r][c];
  double* liq = layerLiquid[r][c];
  double* thick = layerThickness[r][c];
  double* dens = layerDensity[r][c];
  double* temp = layerTemperature ? layerTemperature[r][c] : nullptr;
  const double empty = nodata;
  long e = long(upperIndexSnow[r][c]);  // topmost layer holding snow; above n: none
  double kept = 0.0;                     // liquid of emptied layers that stays in the pack
  if (a >= 0.0) {
    // New snow fills the layers from the topmost one with room upwards; layer 1 takes whatever is left.
    double q = b * a;
    if (e > n) e = n;
    while (e >= 1 && q > 0.0) {
      // Density of fresh snow relative to water. A snow type without DryDensity has the dry soil's (1500
      // kg/m³): snow is never denser than water, so a layer is never thinner than its water, as the pack's
      // compaction holds it.
      const double rho = std::min(1.0, p.DryDensity[size_t(e)] / 1000.0);
      const double thickness = thick[e] == empty ? 0.0 : thick[e];
      double x = q;
      if (e != 1) {
        const double capacity = (p.thickness[size_t(e)] - thickness) * rho * 1000.0;  // mm
        if (capacity <= 0.0) {
          --e;
          continue;
        }
        x = std::min(q, capacity);
      }
      if (temp) {
        // New snow enters at the air temperature shifted by the offset, never above 0 °C.
        const double Tnew = freshSnowTemperatureOffset + T <= 0.0 ? freshSnowTemperatureOffset + T : 0.0;
        temp[e] = (temp[e] * sol[e] + Tnew * x) / (sol[e] + x);
      }
      sol[e] += x;
      thick[e] = thickness + x / 1000.0 / rho;
      dens[e] = thick[e] != 0.0 ? (sol[e] + liq[e]) / (thick[e] * 1000.0) : 0.0;
      q -= x;
      if (e != 1 && q > 0.0) --e;
    }
  } else {
    // Snow is taken from the top; an emptied layer hands its liquid water to the collector (level 0), which
    // the columns take in their step. After it the collector is theirs no more (the next snow step empties
    // it), and the water is kept for the layers below.
    double q = -b * a;
    if (e < 1) e = 1;
    while (e <= n && q > 0.0) {
      const double s = sol[e];
      if (q >= s) {
        sol[e] = 0.0;
        if (afterColumns_)
          kept += liq[e];
        else
          liq[0] += liq[e];
        liq[e] = 0.0;
        thick[e] = dens[e] = empty;
        if (temp) temp[e] = empty;
        q -= s;
        ++e;
      } else {
        sol[e] = s - q;
        if (dens[e] > 0.0) thick[e] = (sol[e] + liq[e]) / dens[e] / 1000.0;
        q = 0.0;
      }
    }
  }
  if (kept > 0.0) {
    // Into the highest layer that still holds snow; with none left, the lowest holds it as water.
    const long k = std::min(e, n);
    liq[k] += kept;
    if (thick[k] == empty || !(thick[k] > 0.0)) {
      thick[k] = liq[k] / 1000.0;
      if (temp) temp[k] = 0.0;
    }
    dens[k] = (sol[k] + liq[k]) / (thick[k] * 1000.0);
  }
  double sum = 0.0;
  for (long k = 1; k <= n; ++k) sum += sol[k];
  sol[0] = sum;
  upperIndexSnow[r][c] = double(e);
}

// ---------------------------------------------------------------- step

void schneemodellklasse::LoopFailure::Record(Kind k, long r, long c, const LanduseFailure* f, int thrownCode) {
#pragma omp critical(snow_step_failure)
  {
    if (kind == kNone || r < row || (r == row && c < col)) {
      kind = k;
      row = r;
      col = c;
      if (f) landuse = *f;
      code = thrownCode;
    }
  }
}

int schneemodellklasse::ZoneIndexOf(double zoneValue) const {
  return ::ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneValue);
}

void schneemodellklasse::ComputeStep(long h, long d, long m, long y) {
  teilmodellklasse::RunStep(h, d, m, y);
  if (flowControl == 0) return;
  afterColumns_ = false;
  if (!precipitation) BindPrecipitation(interceptionFirst);

  params.heatTransfer = heatTransferActive;
  params.layeredSnow = layeredSnow && layerSolid;
  params.surfaceTemperatureGrid = surfaceTemperature != nullptr;
  params.correctionGrid = correctionGrid != nullptr;
  params.lakeModel = lakeFlowControl != 0 && lakeCodes && pondingStorage;

  StepConstants k;
  k.factors = SeasonalFactorsOfDay(params, d, m, y);
  DaylightFraction();
  k.dayFraction = dayFraction;
  k.nightFraction = nightFraction;
  k.day = d;
  k.month = m;
  k.year = y;
  k.hour = h;

  for (Statistic s : {kStatStorage, kStatOutflow, kStatMeltOnly, kStatDays, kStatAge, kStatSnowfall, kStatRain,
                      kStatAlbedo, kStatSnowTemp, kStatSurfTemp, kStatInputMass, kStatMobileMass, kStatDeposition,
                      kStatThawDepth})
    if (statistics[s].table) statistics[s].table->ResetStep();
  if (glacier || permafrostSection) ResetGlacierStatistics();
  for (int i = 1; i < int(tracers.size()); ++i)
    if (tracers[size_t(i)].statistics) tracers[size_t(i)].statistics->ResetStep();

  LoopFailure failure;
  std::vector<DumpEvent> events;
  const long first = modelFirstRow, last = modelLastRow;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kCellModel))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    long c = e.first;
    // Nothing may leave the parallel region: what a cell's work throws ends the run after the loop.
    try {
      for (; c <= e.last; ++c) {
        if (!IsComputed(r, c)) continue;
        ComputeCell(r, c, k, failure, events);
      }
    } catch (int code) {
      failure.Record(LoopFailure::kThrown, r, c, nullptr, code);
    } catch (...) {
      failure.Record(LoopFailure::kThrown, r, c, nullptr, 0);
    }
  }

  // A dump whose name is a file of the run was not written: the run ends before its warning.
  ThrowIfLateOutputRefused();
  if (!events.empty()) {
    std::stable_sort(events.begin(), events.end(), [](const DumpEvent& a, const DumpEvent& b) {
      return a.row < b.row || (a.row == b.row && a.col < b.col);
    });
    for (const DumpEvent& ev : events) {
      switch (ev.kind) {
        case DumpEvent::kRepair:
          *log << "DEBUG: \n ---- Snow model: command line option -repairAfterDump active! --------\n"
               << "nothing to here" << "[end-entry]";
          break;
        case DumpEvent::kLimitReached:
          *log << "DEBUG: \n ---- Snow model: command line option -dumpmode:<maxDumpFiles> with maxDumpFiles="
               << ev.counter << " active! --------\n"
               << "\n " << ev.counter
               << " has now be written. Continuing from now on without writing dump files for this instance and "
                  "MPI-rank..."
               << "[end-entry]";
          break;
        case DumpEvent::kWriteFailed:
          *log << "WARNING: the dump file " << ev.fileName << " could not be written completely and was removed"
               << "[end-entry]";
          break;
      }
    }
  }
  if (failure.kind != LoopFailure::kNone) RaiseLoopFailure(failure);
}

void schneemodellklasse::RaiseLoopFailure(const LoopFailure& failure) {
  if (failure.kind == LoopFailure::kLanduse) ThrowLanduseFailure(log, failure.landuse);
  if (failure.kind == LoopFailure::kThrown) {
    if (failure.code != 0) throw failure.code;  // its FATAL entry was written where it was thrown
    MemoryError(20);
  }
  ThrowFatal(log, 199,
             "FATAL: \n\n -------- Snowm odel: command line option -closeAfterDump active! "
             "---------------------------------------------\n\n",
             " a dumpfile has been written and Tavrel aborts now.\n",
             "-------------------------------------------------------------\n\n");
}

bool schneemodellklasse::UpdateAlbedo(long r, long c, const StepConstants& k, double threshold, LanduseFailure& f) {
  const double stored = solid[r][c] + liquid[r][c];
  if (!AlbedoOfLandUse(stored, threshold)) {
    albedo[r][c] = SnowCoverAlbedo(params, snowAge[r][c], temperature[r][c]);
    return true;
  }
  // A thin or no snow cover shows the land use of the first vegetation layer.
  if (!landuseTable || !landuse[1]) return true;
  const LanduseTableEntry* entry = LanduseEntryOf(landuseTable, landuseTable[0].GetCode(), landuse[1][r][c], nodata);
  if (!entry) return true;
  double a = 0;
  if (!entry->TryEvaluateForDate(LanduseParameter::kAlbedo, k.day, k.month, k.year, 1, elevation[r][c], r, c, a, f))
    return false;
  albedo[r][c] = a;
  return true;
}

void schneemodellklasse::SnowTracersIn(long r, long c, double P) {
  const double stored = solid[r][c] + liquid[r][c];  // before this step's precipitation
  for (int i = 1; i <= tracerCount; ++i) {
    const TracerInfo& info = tracerTable[i];
    if (info.radioactive) tracers[size_t(i)].storage[r][c] *= info.decayFactor;
  }
  if (!(P > 0.0)) return;
  for (int i = 1; i <= tracerCount; ++i) {
    const TracerInfo& info = tracerTable[i];
    double& v = tracers[size_t(i)].storage[r][c];
    const double input = tracerInput[size_t(i)][r][c];
    // Non-evaporating tracers are kept as amounts, evaporating ones as concentrations of the snow water.
    v = info.evaporating ? WeightedMean(v, input, stored, P) : P * input + v;
  }
}

void schneemodellklasse::SnowTracersOut(long r, long c) {
  const double q = outflow[r][c];
  const double tot = q + liquid[r][c] + solid[r][c];
  for (int i = 1; i <= tracerCount; ++i) {
    const TracerInfo& info = tracerTable[i];
    double& v = tracers[size_t(i)].storage[r][c];
    double& conc = tracers[size_t(i)].flux[r][c];
    if (info.evaporating) {
      conc = v;
      continue;
    }
    double released;
    if (tot > 0.0) {
      released = std::min(q * info.max_conc, v * q / tot);
    } else {
      released = q * info.max_conc < 0.0 ? q * info.max_conc : 0.0;
    }
    v -= released;
    conc = q > 0.0 ? released / q : 0.0;
  }
}

SnowCellInput schneemodellklasse::CellInput(long r, long c) const {
  SnowCellInput in;
  if (wind) in.wind = wind[r][c];
  if (vaporPressure) in.vaporPressure = vaporPressure[r][c];
  if (EnergyBalanceMethod()) {
    in.relHumidity = airHumidity[r][c];
    in.cloudiness = cloudiness[r][c];
    in.radiation = radiation[r][c];
    in.albedo = albedo[r][c];
    in.elevation = elevation[r][c];
  }
  if (surfaceTemperature) in.surfaceTemperature = surfaceTemperature[r][c];
  if (correctionGrid) in.correctionFactor = correctionGrid[r][c];
  if (depositionIndex) in.depositionIndex = depositionIndex[r][c];
  if (params.lakeModel) {
    in.lakeCode = lakeCodes[r][c];
    in.pondingStorage = pondingStorage[r][c];
  }
  return in;
}

SnowCellState schneemodellklasse::OwnSnowState(long r, long c, bool withEnergyBalance) const {
  SnowCellState st;
  st.solid = solid[r][c];
  st.liquid = liquid[r][c];
  st.total = total[r][c];
  if (withEnergyBalance) {
    st.snowTemp = snowTemp[r][c];
    st.surfTemp = surfTemp[r][c];
    if (snowEvaporation) st.sublimation = snowEvaporation[r][c];
    if (heatTransferActive) st.energyBalance = energyBalance[r][c];
  }
  return st;
}

void schneemodellklasse::StoreEnergyBalanceState(long r, long c, const SnowCellState& st, double sublimated) {
  snowTemp[r][c] = st.snowTemp;
  surfTemp[r][c] = st.surfTemp;
  // The snow evaporation of the step is what sublimation took from the pack over all its parts (negative
  // for condensation), so the water balance of the cover closes with it.
  if (snowEvaporation) snowEvaporation[r][c] = sublimated;
  if (heatTransferActive) energyBalance[r][c] = st.energyBalance;
}

void schneemodellklasse::ComputeCell(long r, long c, const StepConstants& k, LoopFailure& failure,
                                     std::vector<DumpEvent>& events) {
  const double T = temperature[r][c];
  const bool eb = EnergyBalanceMethod();
  const double g = glacierGrid ? std::clamp(glacierGrid[r][c], 0.0, 1.0) : 0.0;

  if (params.layeredSnow) {
    layerLiquid[r][c][0] = 0.0;
    // Evapotranspiration took this snow evaporation from the solid storage before the step; the layers
    // follow. The energy-balance methods sublimate inside the step and hand that over themselves.
    if (!eb && snowEvaporation) {
      const double e = snowEvaporation[r][c];
      if (e > 0.0) AddToSnowLayers(r, c, false, 1.0, -e, T);
    }
  }
  outflow[r][c] = 0.0;
  meltOutflow[r][c] = 0.0;
  LanduseFailure lf;
  if (!UpdateAlbedo(r, c, k, kAlbedoSnowThresholdStart, lf)) {
    failure.Record(LoopFailure::kLanduse, r, c, &lf);
    return;
  }

  const double irrigated = IrrigationWaterIn(r, c);
  if (!(glacier && ComputeGlacierPart(r, c, g, k, irrigated))) {
    double P = precipitation[r][c];
    if (tracerCount > 0) SnowTracersIn(r, c, P);

    const SnowCellInput in = CellInput(r, c);
    SnowPrecipitation pr{P, snowAmount[r][c], rainAmount[r][c], irrigated};
    SnowCellState st = OwnSnowState(r, c, eb);
    const StepTemperature temps{T, nightTemperature[r][c], k.dayFraction, k.nightFraction};
    SnowCellResult res;
    const double M = ComputeSnowCellStep(params, k.factors, in, temps, false, pr, st, res);
    precipitation[r][c] = pr.P;
    snowAmount[r][c] = pr.snow;
    rainAmount[r][c] = pr.rain;
    for (int t = 0; t < res.transferCount; ++t)
      AddToSnowLayers(r, c, false, res.transfers[t].weight, res.transfers[t].amount, T);
    if (eb) StoreEnergyBalanceState(r, c, st, res.sublimated);

    double s = st.solid, l = st.liquid;
    const MeltRuleResult mr = ApplySnowMeltRule(M, params.CWH, s, l);
    solid[r][c] = s;
    liquid[r][c] = l;
    outflow[r][c] = mr.outflow;
    if (mr.melt > 0.0) meltOutflow[r][c] = mr.meltOutflow;
    if (params.layeredSnow && mr.melt > 0.0) {
      // The melt leaves the layers as solid snow and enters the liquid collector.
      AddToSnowLayers(r, c, false, 1.0, -mr.melt, T);
      layerLiquid[r][c][0] += mr.melt;
    }
    if (tracerCount > 0) SnowTracersOut(r, c);
  }

  const double stored = solid[r][c] + liquid[r][c];
  double days = daysSnow[r][c], age = snowAge[r][c];
  // Irrigation water is no fresh snow.
  UpdateSnowDaysAndAge(params, T, precipitation[r][c] - irrigated, stored, days, age);
  daysSnow[r][c] = days;
  snowAge[r][c] = age;
  if (!UpdateAlbedo(r, c, k, kAlbedoSnowThresholdEnd, lf)) failure.Record(LoopFailure::kLanduse, r, c, &lf);
  total[r][c] = stored;
  UpdatePermafrost(r, c);
  if (dumpMode && params.layeredSnow && snowLayerCount > 1) CheckLayeredSnow(r, c, k, failure, events);
}

// ---------------------------------------------------------------- dump files

void schneemodellklasse::CheckLayeredSnow(long r, long c, const StepConstants& k, LoopFailure& failure,
                                          std::vector<DumpEvent>& events) {
  const long n = snowLayerCount;
  const double* s = layerSolid[r][c];
  const double* l = layerLiquid[r][c];
  long swes = 0, swel = 0;
  for (long i = 1; i < n && !swes; ++i)
    if (s[i] > 0.0 && s[i + 1] <= 0.0) swes = i;  // snow above an empty layer
  for (long j = 1; j < n && !swel; ++j)
    if (l[j] > 0.0 && s[j] <= 0.0) swel = j;  // liquid water without snow
  if (!swes && !swel) return;

  int64_t before;
#pragma omp atomic capture
  before = dumpCounter++;
  const int64_t after = before + 1;
  if (before < maxDumpFiles || maxDumpFiles == 0) {
    char name[256];
    int len = std::snprintf(name, sizeof name, "MPI_%d_", int(processNumber));
    if (swes) len += std::snprintf(name + len, sizeof name - size_t(len), "swes(%ld)_", swes);
    if (swel) len += std::snprintf(name + len, sizeof name - size_t(len), "swel(%ld)_", swel);
    std::snprintf(name + len, sizeof name - size_t(len), "dump_row_%ld_col_%ld_%ld%02ld%02ld%02ld.dmp", r, c,
                  k.year, k.month, k.day, k.hour);
    if (!WriteDumpFile(name, r, c, k)) AddDumpEvent(events, {r, c, DumpEvent::kWriteFailed, after, name});
  }
  if (closeAfterDump) {
    failure.Record(LoopFailure::kCloseAfterDump, r, c, nullptr);
  } else if (after < maxDumpFiles && repairAfterDump) {
    AddDumpEvent(events, {r, c, DumpEvent::kRepair, after, {}});
  } else if (after == maxDumpFiles) {
    AddDumpEvent(events, {r, c, DumpEvent::kLimitReached, after, {}});
  }
}

// Called from the parallel cell loop. Nothing may leave a critical section (that ends the process): a list
// that cannot grow is reported once outside it, as the cell's failure.
void schneemodellklasse::AddDumpEvent(std::vector<DumpEvent>& events, DumpEvent&& event) {
  bool added = true;
#pragma omp critical(snow_dump_events)
  {
    try {
      events.push_back(std::move(event));
    } catch (...) {
      added = false;
    }
  }
  if (!added) throw std::bad_alloc();
}

bool schneemodellklasse::WriteDumpFile(const std::string& name, long r, long c, const StepConstants& k) {
  if (!LateOutputAllowed(name, "a dump file of the snow pack")) return false;
  const long n = snowLayerCount;
  std::vector<unsigned char> bytes;
  auto d = [&](double v) { PutLittleEndian(bytes, v); };
  auto at = [&](double** grid) { return grid ? grid[r][c] : nodata; };
  for (double*** stack : {layerSolid, layerLiquid, layerThickness, layerDensity})
    for (long i = 0; i <= n; ++i) d(stack[r][c][i]);
  d(upperIndexSnow[r][c]);
  d(at(snowEvaporation));
  d(solid[r][c]);
  d(liquid[r][c]);
  d(total[r][c]);
  d(temperature[r][c]);
  d(albedo[r][c]);
  for (int layer = 1; layer <= vegetationLayers; ++layer) d(at(landuse[size_t(layer)]));
  d(at(elevation));
  d(precipitation[r][c]);
  if (glacierGrid) d(glacierGrid[r][c]);
  if (glacier && glacier->solidOnGlacier) {
    d(glacier->solidOnGlacier[r][c]);
    d(glacier->liquidOnGlacier[r][c]);
    d(at(glacier->snowEvaporationOnGlacier));
    if (EnergyBalanceMethod()) {
      d(at(glacier->snowTempOnGlacier));
      d(at(glacier->surfTempOnGlacier));
      d(at(glacier->energyBalanceOnGlacier));
    }
  }
  if (EnergyBalanceMethod()) {
    d(snowTemp[r][c]);
    d(surfTemp[r][c]);
    d(energyBalance[r][c]);
    d(airHumidity[r][c]);
    d(cloudiness[r][c]);
    d(radiation[r][c]);
  }
  if (glacier && glacier->Dynamic() && glacier->firnStack)
    for (int level = 0; level <= glacier->melt.firnLevels; ++level) d(glacier->firnStack[r][c][level]);
  if (params.lakeModel) {
    d(lakeCodes[r][c]);
    d(pondingStorage[r][c]);
  }
  if (wind) d(wind[r][c]);
  if (correctionGrid) d(correctionGrid[r][c]);
  for (long v : {k.hour, k.day, k.month, k.year}) PutLittleEndian(bytes, int32_t(uint32_t(uint64_t(v))));

  // Made anew, never through a link; a dump that cannot be written whole is removed rather than left
  // looking complete.
  return WriteFormedFile(name, bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- points where later parts join the step


// ---------------------------------------------------------------- end of step

void schneemodellklasse::EndStep(long h, long d, long m, long y) {
  teilmodellklasse::RunStep(h, d, m, y);
  if (flowControl == 0) return;
  afterColumns_ = true;
  if (spinUpSwitch != 0) CopyResponseUnits();
  if (spinUpSwitch == 0 && SlideMethod()) SlidesAndDeposition();
  AddStatistics();
  if (glacier || permafrostSection) GlacierEndStep();
  if (!closeStepLate_) CloseStep();
}

void schneemodellklasse::CloseStepLate() { closeStepLate_ = flowControl != 0 && glacier && glacier->Dynamic(); }

void schneemodellklasse::CloseLateStep() {
  if (closeStepLate_) CloseStep();
}

void schneemodellklasse::CloseStep() {
  if (flowControl == 0) return;
  if (glacier) {
    if (IsGlacierUpdateStep()) YearlyGlacierUpdate();
    WriteGlacierOutput();
  }
  WriteOutput();
}

void schneemodellklasse::AddStatistics() {
  const bool eb = EnergyBalanceMethod(), slides = SlideMethod();
  auto table = [&](Statistic s) { return statistics[size_t(s)].table.get(); };
  zonalstatistic* storage = table(kStatStorage);
  zonalstatistic* out = table(kStatOutflow);
  zonalstatistic* meltOnly = table(kStatMeltOnly);
  zonalstatistic* days = table(kStatDays);
  zonalstatistic* age = table(kStatAge);
  zonalstatistic* snow = table(kStatSnowfall);
  zonalstatistic* rain = table(kStatRain);
  zonalstatistic* alb = table(kStatAlbedo);
  // Statistics tables accumulate in shared zone records, so the cells are added on this thread.
  ForOwnCells(modelFirstRow, modelLastRow, [&](long r, long c) {
    const long z = ZoneIndexOf(zoneGrid[r][c]);
    if (z <= 0) return;
    const double stored = solid[r][c] + liquid[r][c];
    storage->Add(r, c, z, stored, 1.0);
    out->Add(r, c, z, outflow[r][c], 1.0);
    meltOnly->Add(r, c, z, meltOutflow[r][c], 1.0);
    days->Add(r, c, z, daysSnow[r][c], 1.0);
    age->Add(r, c, z, snowAge[r][c], 1.0);
    snow->Add(r, c, z, snowAmount[r][c], 1.0);
    rain->Add(r, c, z, rainAmount[r][c], 1.0);
    alb->Add(r, c, z, albedo[r][c], 1.0);
    if (eb) {
      // Unset temperatures (no snow) do not enter the means.
      if (snowTemp[r][c] > nodata + 1) table(kStatSnowTemp)->Add(r, c, z, snowTemp[r][c], 1.0);
      if (surfTemp[r][c] > nodata + 1) table(kStatSurfTemp)->Add(r, c, z, surfTemp[r][c], 1.0);
    }
    if (slides) {
      table(kStatInputMass)->Add(r, c, z, inputMass[r][c], 1.0);
      table(kStatMobileMass)->Add(r, c, z, mobileMass[r][c], 1.0);
      table(kStatDeposition)->Add(r, c, z, deposition[r][c], 1.0);
    }
    if (permafrostGrids.thawDepth)
      if (zonalstatistic* t = table(kStatThawDepth)) t->Add(r, c, z, permafrostGrids.thawDepth[r][c], 1.0);
    // The snow on a static glacier is the cell's own cover; the cover of a dynamic glacier's cell lies on
    // its open part only, and the table shows the cells without glacier.
    const double g = glacierGrid ? std::clamp(glacierGrid[r][c], 0.0, 1.0) : 0.0;
    if (g == 0.0 || !glacier->Dynamic())
      for (int i = 1; i < int(tracers.size()); ++i) {
        TracerRecord& t = tracers[size_t(i)];
        if (!t.statistics) continue;
        // The concentration of the snow's water, by that water: the storage of a tracer that does not
        // evaporate is its amount (mg/l x mm). A zone without snow shows 0.
        const double W = std::max(0.0, stored), v = t.storage[r][c];
        t.statistics->Add(r, c, z, tracerTable[i].evaporating ? v : (W > 0 ? v / W : 0.0), W);
      }
  });
  for (Statistic s : {kStatStorage, kStatOutflow, kStatMeltOnly, kStatDays, kStatAge, kStatSnowfall, kStatRain,
                      kStatAlbedo, kStatSnowTemp, kStatSurfTemp, kStatInputMass, kStatMobileMass, kStatDeposition,
                      kStatThawDepth})
    if (zonalstatistic* t = table(s)) t->WriteStep(long(year), long(month), long(day), long(hour), 1);
}

void schneemodellklasse::OutputGrid(double** grid) {
  if (!grid) return;
  for (const GridSlot& s : grids)
    if (s.grid == grid) {
      AggregateGrid(s.index, 1, false);
      return;
    }
}

void schneemodellklasse::WriteOutput() {
  for (double** g : {total, solid, liquid, daysSnow, snowAge, snowAmount, rainAmount, outflow, meltOutflow})
    OutputGrid(g);
  if (SlideMethod())
    for (double** g : {inputMass, mobileMass, deposition}) OutputGrid(g);
  if (EnergyBalanceMethod())
    for (double** g : {snowTemp, surfTemp}) OutputGrid(g);
  for (int i = 1; i < int(tracers.size()); ++i) {
    TracerRecord& t = tracers[size_t(i)];
    if (t.statistics) t.statistics->WriteStep(long(year), long(month), long(day), long(hour), 1);
    if (t.storage) AggregateGrid(t.storageIndex, 1, false);
  }
}

// ---------------------------------------------------------------- statistics flush and release

void schneemodellklasse::FlushStatistics() {
  if (!flowControl) return;
  output::FlushEach each;
  for (Statistic s : {kStatOutflow, kStatMeltOnly, kStatStorage, kStatDays, kStatAge, kStatSnowfall, kStatRain,
                      kStatAlbedo, kStatSnowTemp, kStatSurfTemp, kStatInputMass, kStatMobileMass, kStatDeposition,
                      kStatThawDepth})
    if (statistics[s].table) each([&] { statistics[s].table->Flush(); });
  each([&] { FlushGlacierStatistics(); });
  for (int i = 1; i < int(tracers.size()); ++i)
    if (tracers[size_t(i)].statistics) each([&] { tracers[size_t(i)].statistics->Flush(); });
  each.Done();
}

void schneemodellklasse::ReleaseStatistics() {
  ReleaseGlacierStatistics();
  for (StatisticTable& s : statistics) {
    if (!s.table) continue;
    s.table->Release();
    s.table.reset();
    s.zones.clear();
  }
}

void schneemodellklasse::ReleaseGrids(bool unregister) {
  for (auto it = grids.rbegin(); it != grids.rend(); ++it) {
    if (!it->owned || !it->grid) continue;
    if (unregister && it->index > 0 && registry && registry[it->index].grid == it->grid) UnregisterGrid(it->index);
    FreeMatrix(it->grid, it->first, it->last, 1, ncols);
  }
  grids.clear();
  released_ = true;
}

void schneemodellklasse::DeleteModule() {
  // Snow appends its block last, after the other models wrote theirs; a run that did not complete has its
  // init flag cleared and writes none. A failed write is raised once everything is released.
  int code = 0;
  if (flowControl != 0) {
    if (initFlag) {
      try {
        WriteStorageFile(true);
      } catch (int c) {
        code = c;
      }
    }
    ReleaseStatistics();
    ReleaseGrids(true);
    glacier.reset();  // frees the firn stack, the glacier list and the per-subbasin arrays
    permafrostSection.reset();
  }
  teilmodellklasse::DeleteModule();
  if (code != 0) throw code;
}
