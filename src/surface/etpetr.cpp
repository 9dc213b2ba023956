/*
 * Computes potential evapotranspiration per grid cell as a submodel: it reads a positional
 * control-file section, finds out which inputs exist, and applies one of four formulas from the
 * etp namespace. The constructor reads, checks, binds and registers in that order, since each
 * stage uses what the one before stored. In a step, the sun geometry, sunshine flags and daily
 * factors are prepared first; the cell loop then only reads them while threads share the rows, and
 * statistics and output follow. The daily sunshine grid and its step counter live on between steps
 * and pass through the state file.
 */
#include "surface/etpetr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "framework/outputbuffer.h"
#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/filecloser.h"
#include "framework/formednames.h"
#include "framework/parallel.h"
#include "framework/textformat.h"
#include "tables/codecheck.h"
#include "tables/multilayertable.h"
#include "framework/runfiles.h"

namespace {

const char* const kFrame = "\n\n-----------------------------------------------------------------------\n";
const char* const kModelHead =
    "FATAL: \n---------------------- error in evapotranspiration model ------------------- \n";

// Suffix for the titles of the potential transpiration tables. RegisterGrids calls this after
// CheckInputs has rejected codes outside 1..4, so the default label does not reach a table header.
const char* MethodLabel(int method) {
  switch (method) {
    case etp::kPenmanMonteith: return "(Penman/Monteith)_";
    case etp::kHamon: return "(HAMON)_";
    case etp::kWendling: return "(WENDLING)_";
    case etp::kHaude: return "(HAUDE)_";
    default: return "(unknown_method)_";
  }
}

// Monthly values January..December into a table of 14 with December before and January after them.
void StoreMonthly(const double* v, double* table) {
  // December ends up in entries 0 and 12 and January in entries 1 and 13, so a day in early
  // January can be interpolated between entries 0 and 1 without wrapping the month.
  for (int m = 1; m <= 12; ++m) table[m] = v[m - 1];
  table[0] = v[11];
  table[13] = v[0];
}

// Decides whether albedo, the radiation and sunshine inputs and the sun's sub-intervals are
// needed. HAMON and HAUDE take none of them.
bool RadiationMethod(int m) { return m == etp::kPenmanMonteith || m == etp::kWendling; }

}  // namespace

// ================================================================ construction

verdunstungsmodellklasse::verdunstungsmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, true) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    // Without flow control, registry or zone grid the object stays empty: no section is read and
    // no grid is made. The step, flush, state and release methods test flowControl for the same
    // reason.
    if (flowControl == 0 || !registry || !zoneGrid) return;
    *log << "file " << "etpetr" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    mpiRegions = Bind(grids::kMPIRegions);

    // Entry 0 holds the number of entries in its code, and the layer count is taken from entry 1.
    // No table, an empty table or a count below 1 gives a single layer.
    const MultilayerLanduseEntry* multilayer = multilayerLanduseTable;
    layers = (multilayer && multilayer[0].code >= 1) ? std::max(1, multilayer[1].layerCount) : 1;
    params.layers = layers;
    params.timeStep = timeStep;
    // One more than the number of layers, because index 0 is the whole cell (the totals, or the
    // unlayered land use) and the layers are 1..layers from the top down.
    const size_t perLayer = size_t(layers) + 1;
    for (auto* v : {&landuse, &leafAreaIndex, &rootDepth, &vegetationCoverage, &canopyResistance,
                    &interceptionResistance, &roughnessLength, &potTranspiration, &realTranspiration,
                    &potInterception})
      v->assign(perLayer, nullptr);
    for (auto* v : {&potTranspirationIndex, &realTranspirationIndex, &potInterceptionIndex}) v->assign(perLayer, 0);
    // A step of d minutes has at most d/60 hours of daylight, so this many sub-intervals of an hour or more.
    const size_t subIntervals = std::max<size_t>(24, size_t(std::ceil(std::max(timeStep, 0.0) / 60.0)) + 1);
    // A daily step gives max(24, 24 + 1) = 25 entries, a two-day step 49. PrepareStep still
    // enlarges both vectors should it need more.
    sines.assign(subIntervals, 0.0);
    logTauPerSine.assign(subIntervals, 0.0);

    // The section supplies the method, the file names and the write codes. CheckInputs needs the
    // method, and RegisterGrids needs the names and codes, so the reading comes first.
    ReadSection();
    CloseControlFile();

    // Sets the flags in inputs that BindInputs follows when it takes the pointers. Swapping the
    // two calls would leave the optional inputs unbound.
    CheckInputs();
    BindInputs();
    RegisterGrids();

    // The glacierized-cells grid is preferred and the ice and firn grid is the fallback. With
    // neither of them present the pointer stays null.
    if (!(glacier = BindIfPresent(grids::kGlacierizedCells))) glacier = BindIfPresent(grids::kIceFirn);
    // The reset comes before sigmaDt is set, because the default of sigmaDt is 0 and would wipe
    // out the value. An hourly step gives 5.67e-8, a daily one 24 · 5.67e-8 = 1.3608e-6.
    params.k = etp::Constants{};
    params.k.sigmaDt = timeStep / 60.0 * 5.67e-8;
    // Once masterResponseUnits is bound, ComputeCell works only at cells where it holds a value,
    // and CollectStatistics copies the results to the other cells of the unit.
    if (spinUpSwitch != 0) {
      responseUnitGrid = Bind(grids::kHydrologicResponseUnits);
      masterResponseUnits = Bind(grids::kMasterHydrologicResponseUnits);
    }
    // Has to follow RegisterGrids, because the copy list stores the grid pointers allocated there.
    BuildStatisticCells();
  });
  // CloseControlFile is passed over when reading fails part of the way, so the control file is
  // dropped here as well.
  if (error != 0) DropControlFile();
}

verdunstungsmodellklasse::~verdunstungsmodellklasse() {
  DropControlFile();
  // Without DeleteModule (a failed construction or run) the grids and tables are still freed; the
  // registry may be gone already, so it is not touched.
  if (!released_) {
    // The argument false means that the tables are destroyed without the Release call that
    // DeleteModule makes for pending values.
    ReleaseTables(false);
    ReleaseGrids(false);
  }
}

void verdunstungsmodellklasse::ReadFileAndCode(std::string& file, int32_t& code, const char* label) {
  // Reads one statistics file name and its integer code, then takes the rest of the line into
  // lineRest so that the next read starts on a fresh line.
  FILE* f = controlFile;
  char token[kMaxLine + 1] = {};
  if (!f || std::fscanf(f, "%1199s", token) != 1) ControlFileError(label, moduleName);
  // Looks at the character after the name and puts it back. If it is not white space, the name was
  // cut at 1199 characters, and its tail would otherwise be read as the code.
  const int next = std::fgetc(f);
  if (next != EOF) std::ungetc(next, f);
  if (next != EOF && !std::isspace(next)) ControlFileError(label, moduleName + " (value longer than 1199 characters) ");
  if (ScanInteger(f, code) != IntegerScan::Read) ControlFileError(label, moduleName);
  file = token;
  // With nothing left to read the buffer is emptied, so it does not keep text of an earlier line.
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
}

void verdunstungsmodellklasse::ReadSection() {
  // The values have no keys and are recognised by position alone: the order of the reads below is
  // the file format, and inserting or swapping one shifts the values after it.
  FILE* f = controlFile;
  auto skipLine = [&] {
    if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  };
  ReadValue(f, "%d", &params.method, "Methode fuer ");
  // The tests here compare with m > 1, so a method of 0 or below passes them and is stopped later
  // in CheckInputs.
  const int m = params.method;
  if (m > 1 && layers > 1)
    ThrowFatal(log, 44, kModelHead,
               "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\nfor unlayered "
               "Vegetation. Actual parameters: method: ",
               m, ", number of layers: ", layers, kFrame);
  // Only a warning: a short step with one of these methods goes on, and HAMON and WENDLING scale
  // their daily amounts with timeStep / 1440.
  if (m > 1 && timeStep < 1440)
    *log << "WARNING: \n---------------------- error in evapotranspiration model ------------------- \n"
         << "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE should only be used\nfor daily time steps "
            "or larger. The actual time step is less than 1440 min.\nactual parameters: method: "
         << m << ", timestep: " << timeStep << " minutes" << kFrame << "[end-entry]";

  // Real numbers one after the other as a formatted read takes them: the count before the first missing
  // one. A number that is no finite one, or lies outside the value's range, is a control-file error.
  auto reals = [&](const char* label, std::initializer_list<double*> targets, const ValueRange& range = kAnyFinite) {
    // Counts the numbers read up to the first missing one; targets after that one are not touched.
    // With 11 numbers where 12 are due it returns 11, and the caller decides whether this is
    // fatal.
    int n = 0;
    for (double* target : targets) {
      const RealScan r = ScanReal(f, *target);
      if (r == RealScan::Missing) break;
      // The range is tested before the value counts as read, so a number out of range stops the
      // run instead of shortening the list.
      CheckControlValue(*target, range, label);
      ++n;
    }
    return n;
  };
  // The monthly factors are one plain read each: nothing but numbers may stand between them and fk. Both
  // multiply a vapour pressure deficit or a saturation pressure: a negative one would make water.
  double v[12] = {};
  auto readTwelve = [&](const char* label) {
    return reals(label, {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]},
                 kNonNegative);
  };
  // Both monthly tables are read whatever the method is, because the reads behind them depend on
  // the position in the file. A run with Penman-Monteith therefore needs them too.
  if (readTwelve("monthly PEC-parameter for HAMON-evaporation") < 12)
    ThrowFatal(log, 45, kModelHead,
               "there have to be 12 (monthly) values for the PEC-parameter for \nHAMON-evaporation in the control "
               "file.",
               kFrame);
  StoreMonthly(v, params.pec);
  if (readTwelve("monthly fh-parameter for HAUDE-evaporation") < 12)
    ThrowFatal(log, 45, kModelHead,
               "there have to be 12 (monthly) values for the fh-parameter for \nHAUDE-evaporation in the control "
               "file.",
               kFrame);
  StoreMonthly(v, params.fh);

  // From here on names, write codes and statistics files alternate. ReadFileAndCode takes those
  // entries whose name and code share a line.
  ReadValue(f, "%lf", &params.fk, "fk - Coastfactor (WENDLING) for");
  ReadValue(f, "%s", &potTranspirationFile, "Name of the ETP-Grids for ");
  ReadValue(f, "%d", &potTranspirationCode, "Writegrid ETP for ");
  ReadFileAndCode(potTranspirationStatFile, potTranspirationStatCode, "Name of ETP-stat.file for ");
  ReadValue(f, "%s", &realTranspirationFile, "Name of the ETR-Grids for ");
  ReadValue(f, "%d", &realTranspirationCode, "Writegrid ETR for    ");
  ReadFileAndCode(realTranspirationStatFile, realTranspirationStatCode, "Name of the ETR-stat.file for ");
  ReadValue(f, "%s", &potEvaporationFile, "Name of the evaporation_potential-grid for ");
  ReadValue(f, "%d", &potEvaporationCode, "Writegrid EVAP for    ");
  ReadFileAndCode(potEvaporationStatFile, potEvaporationStatCode, "Name of the evaporation_potential-stat.files for ");
  ReadValue(f, "%s", &realEvaporationFile, "Name of the evaporation_real grid for ");
  ReadValue(f, "%d", &realEvaporationCode, "Writegrid evaporation real for    ");
  ReadFileAndCode(realEvaporationStatFile, realEvaporationStatCode, "Name of the evaporation_real-stat.files for ");
  ReadValue(f, "%s", &snowEvaporationFile, "Name of the snow evaporation grid for ");
  ReadValue(f, "%d", &snowEvaporationCode, "Writegrid snow evaporation for    ");
  ReadFileAndCode(snowEvaporationStatFile, snowEvaporationStatCode, "Name of the evaporation_real-stat.files for ");
  ReadValue(f, "%s", &interceptionFile, "Name of the EIP-Grids for ");
  ReadValue(f, "%d", &interceptionCode, "Writegrid ETP for ");
  ReadFileAndCode(interceptionStatFile, interceptionStatCode, "Name of EIP-stat.file for ");
  ReadFileAndCode(radiationStatFile, radiationStatCode, "Name of the RGEX-stat.file for ");

  double* c = params.c;
  double* cs = params.cs;
  // The coefficients start at 0, so a list that breaks off leaves zeros at its end. For instance
  // 0.23, 1.77 and -2.28 without a fourth number add up to -0.28, which the test of the sum
  // rejects.
  reals("coefficients of the global radiation", {&c[0], &c[1], &c[2], &c[3]});  // count not tested: checks follow
  // The number scan stops behind the last number it takes. This drops what is left of the line,
  // such as a remark, before the next group is read.
  skipLine();
  reals("coefficients of the sunshine duration", {&cs[0], &cs[1], &cs[2], &cs[3]});
  skipLine();
  reals("tau_a and tau_b", {&params.tauA, &params.tauB});
  skipLine();
  reals("z_A", {&params.zA});
  skipLine();
  // The months are read one at a time and a missing one becomes 0 K. It has to be set explicitly,
  // because v still holds the HAUDE factors from the read above.
  for (int i = 0; i < 12; ++i)
    if (reals("monthly temperature amplitude", {&v[i]}, kNonNegative) < 1) v[i] = 0;
  StoreMonthly(v, params.amplitude);
  skipLine();
  // The count is kept and tested below: both numbers are required, unlike the groups before them.
  const int split = reals("fraction of the temperature amplitude for the day and its annual variability",
                          {&params.fracDay, &params.variability});
  skipLine();

  if (split < 2)
    ThrowFatal(log, 10, "FATAL: error reading fraction for temperature amplitude for day/night\n",
               "or the annual variability\n");
  if (params.fracDay < 0 || params.fracDay > 1)
    ThrowFatal(log, 10,
               "FATAL: \n---------------------------- error in control file --------------------\n\nThe splitting of "
               "the temperature amplitude between day and night\nhas to be done in a way that the fraction for the "
               "bright day is between 0..1\nread: amplitude_fraction_day: ",
               params.fracDay, kFrame);
  // The two shares add up to 1. With 0.3 for the day, the day part is warmed by 0.3 of the
  // amplitude and the night part cooled by 0.7, before the annual term shifts the split.
  params.fracNight = 1 - params.fracDay;
  // c[0] is the cubic's value at a relative sunshine duration of 0, which is the diffuse radiation
  // left under a fully clouded sky. It has to lie within 0.05..0.5, bounds included.
  if (c[0] < 0.05)
    ThrowFatal(log, 10, "FATAL: fraction of diffuse radiation is too small: ", c[0], " (should be 0.05 ... 0.5)\n");
  if (c[0] > 0.5)
    ThrowFatal(log, 10, "FATAL: fraction of diffuse radiation is too large: ", c[0], " (should be 0.05 ... 0.5)\n");
  // The sum is the cubic's value at a relative sunshine duration of 1, where the relative
  // radiation has to be 1 as well. For example 0.23 + 1.77 - 2.28 + 1.28 = 1.00 passes; a
  // deviation of more than 0.01 is fatal.
  const double sum = c[0] + c[1] + c[2] + c[3];
  if (std::fabs(sum - 1) > 0.01)
    ThrowFatal(log, 10,
               "FATAL: die Koeffizienten fuer die Modellierung der Globalstrahlung muessen in ihrer Summe 1 ergeben\n",
               " derzeitige Summe: ", c[0], " + ", c[1], " + ", c[2], " + ", c[3], " = ", sum);
  // Also stores the threshold in params.r0. For the coefficients suggested in the message below,
  // the slope -0.808 + 3.498·x - 0.717·x² is zero at x ≈ 0.243 within 0..1, so the sunshine
  // duration is 0 up to that relative radiation.
  switch (etp::SunshineThreshold(cs, params.r0)) {
    case etp::ThresholdResult::kFound: break;
    case etp::ThresholdResult::kNoRoot:
      ThrowFatal(log, 10,
                 "FATAL: \n----------------------------!! Error !! -----------------------\nThe coefficients for "
                 "sunshine duration modelling are wrong!\nNo null point (root) was found between 0 and 1!\nCS[0]=",
                 cs[0], ", CS[1]=", cs[1], ", CS[2]=", cs[2], ", CS[3]=", cs[3],
                 "\n\nuse e.g.: CS[0]=0.072, CS[1]=-0.808, CS[2]=1.749, CS[3]=-0.239\n"
                 "----------------------------------------------------------------");
    case etp::ThresholdResult::kNotLinear:
      ThrowFatal(log, 10,
                 "FATAL: The coefficients for sunshine duration modelling are wrong!\nThere must be at minimum a "
                 "linear relationship\nbetween radiation and sunshine duration\nCS[0]=",
                 cs[0], ", CS[1]=", cs[1], ", CS[2]=", cs[2], ", CS[3]=", cs[3], "\n\n");
  }

  // Optional last line: the cloudiness statistics; a line of up to two characters (or none) leaves it off.
  char line[kMaxLine + 1] = {};
  if (std::fgets(line, int(sizeof line), f) && std::strlen(line) > 2) {
    char file[kMaxLine + 1] = {};
    int32_t code = 0;
    // Receives the offset behind the file name, where the scan of the code goes on.
    int used = 0;
    const bool named = std::sscanf(line, "%1200s%n", file, &used) == 1;
    const char* rest = line + used;
    // Name and code are stored together or not at all. If either is unreadable, both members keep
    // what they had and the line is passed over without an error.
    if (named && ScanInteger(rest, code) == IntegerScan::Read) {
      cloudinessStatFile = file;
      cloudinessStatCode = code;
    }
  }
}

void verdunstungsmodellklasse::CheckInputs() {
  const int m = params.method;
  auto present = [&](RegistryGridName name) { return BindIfPresent(name) != nullptr; };
  // Air pressure is optional, whereas for humidity and vapour pressure at least one has to exist,
  // which is tested at the end of the method.
  if (m == etp::kPenmanMonteith) {
    inputs.pressure = present(grids::kAirPressure);
    inputs.humidity = present(grids::kAirHumidity);
    inputs.vapour = present(grids::kVaporPressure);
  }
  if (RadiationMethod(m)) {
    // Net radiation wins over global radiation, which is not even looked up when net radiation
    // exists. The flag radiation says that either of them is there, netRadiation says which one.
    if (present(grids::kNetRadiation)) {
      inputs.radiation = inputs.netRadiation = true;
    } else {
      inputs.radiation = present(grids::kGlobalRadiation);
    }
    inputs.sunshine = present(grids::kSunshineDuration);
  }
  // HAUDE sets the same two flags from the 14 o'clock grids, so their meaning depends on the
  // method. BindInputs makes the same distinction when it takes the pointers.
  if (m == etp::kHaude) {
    inputs.humidity = present(grids::kAirHumidity14);
    inputs.vapour = present(grids::kVaporPressure14);
  }
  // The check of the inputs is where a method none of the four fails: said as such, not as missing radiation.
  if (m < etp::kPenmanMonteith || m > etp::kHaude)
    ThrowFatal(log, 46, "FATAL: error in control file, method ", m, " of [", moduleName,
               "]: it must be 1 (Penman-Monteith), 2 (HAMON), 3 (WENDLING) or 4 (HAUDE)!");
  // One of radiation and sunshine is enough, since CellRadiation is told through the flags what is
  // missing. After the range test above, only Penman-Monteith and WENDLING can fail here.
  const bool radiationMissing = RadiationMethod(m) ? !(inputs.radiation || inputs.sunshine)
                                                   : !(m == etp::kHamon || m == etp::kHaude);
  if (radiationMissing)
    ThrowFatal(log, 46, "FATAL: --------------------------- ERROR ----------------------------------------\n",
               "Evapotranspiration requires at least one of the following entities\n",
               "erlative sunshine duration (SSD, in 1/1)  or global radiation  (RG, in Wh/m^2).\n",
               "or net radiation (RN, in Wh/m^2) (either RG or RN!)\n",
               "-------------------------------------------------------------------\n");
  if ((m == etp::kPenmanMonteith || m == etp::kHaude) && !inputs.humidity && !inputs.vapour)
    ThrowFatal(log, 46, "FATAL: ---------------------------- ERROR ---------------------------------------\n",
               "Evapotranspiration requires at least one of the following entities\n",
               "vapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1).\n",
               "-------------------------------------------------------------------\n");
}

void verdunstungsmodellklasse::BindInputs() {
  const int m = params.method;
  // HAUDE works with the 14 o'clock temperature. The other methods take the corrected temperature
  // grid if there is one and the plain grid otherwise.
  if (m == etp::kHaude) {
    temperature = Bind(grids::kTemperature14);
  } else if (!(temperature = BindIfPresent(grids::kCorrTemperature))) {
    temperature = Bind(grids::kTemperature);
  }
  elevation = Bind(grids::kElevationModel);
  for (int k = 1; k <= layers; ++k) landuse[size_t(k)] = Bind(LayerGridName(grids::kLanduse, k));
  // The unlayered grid holds each cell's position in the multilayer table. LayerScales looks up
  // the extinction and the LAI scale with it, which it does only for more than one layer.
  if (layers > 1) landuse[0] = Bind(grids::kLanduse);
  if (m == etp::kPenmanMonteith) {
    wind = Bind(grids::kWindSpeed);
    for (int k = 1; k <= layers; ++k) {
      const size_t i = size_t(k);
      leafAreaIndex[i] = Bind(LayerGridName(grids::kLeafAreaIndex, k));
      rootDepth[i] = Bind(LayerGridName(grids::kRootDepth, k));
      vegetationCoverage[i] = Bind(LayerGridName(grids::kVegetationCoverage, k));
      canopyResistance[i] = Bind(LayerGridName(grids::kSurfaceCanopyResistance, k));
      interceptionResistance[i] = Bind(LayerGridName(grids::kSurfaceIntercepResistance, k));
      roughnessLength[i] = Bind(LayerGridName(grids::kRoughnessLength, k));
    }
    evaporationResistance = Bind(grids::kSurfaceEvaporationResistance);
  }
  if (RadiationMethod(m)) albedo = Bind(grids::kAlbedo);
  // A grid of its own is bound only for Penman-Monteith with steps above 720 minutes. Otherwise
  // the pointer is the same as temperature, which is why ComputeCell writes the night temperature
  // only under that same condition.
  nightTemperature =
      (m == etp::kPenmanMonteith && timeStep > 720) ? Bind(grids::kTemperatureNight) : temperature;
  // The pointers below are taken only where CheckInputs has set the flag. An absent input keeps
  // its null pointer, which the cell methods test before they read a value.
  if (inputs.radiation) radiation = BindIfPresent(inputs.netRadiation ? grids::kNetRadiation : grids::kGlobalRadiation);
  if (inputs.sunshine) sunshine = BindIfPresent(grids::kSunshineDuration);
  if (inputs.vapour) vapourPressure = BindIfPresent(m == etp::kHaude ? grids::kVaporPressure14 : grids::kVaporPressure);
  if (inputs.humidity) humidity = BindIfPresent(m == etp::kHaude ? grids::kAirHumidity14 : grids::kAirHumidity);
  if (inputs.pressure) airPressure = BindIfPresent(grids::kAirPressure);

  // Light extinction and LAI scale of every multilayer entry, by the position "landuse" holds.
  const MultilayerLanduseEntry* multilayer = multilayerLanduseTable;
  if (layers > 1 && multilayer) {
    // Entry 0 is the table's header and the entries proper are 1..count, hence the extra element.
    // Its defaults are the same 0.3 and 10 that LayerScales falls back on.
    const int32_t count = multilayer[0].code;
    extinction_.assign(size_t(count) + 1, 0.3);
    laiScale_.assign(size_t(count) + 1, 10.0);
    for (int32_t i = 1; i <= count; ++i) {
      extinction_[size_t(i)] = multilayer[i].k_extinct;
      laiScale_[size_t(i)] = multilayer[i].LAI_scale;
    }
  }
}

double** verdunstungsmodellklasse::NewGrid(long first, long last, double value) {
  // Rows run from first to last and columns from 1 to ncols. ReleaseGrids has to free each grid
  // with the same bounds as it was made with here.
  double** g = matrix(first, last, 1, ncols, nrows);
  for (long r = first; r <= last; ++r)
    for (long c = 1; c <= ncols; ++c) g[r][c] = OwnCell(r, c) ? value : nodata;
  return g;
}

std::unique_ptr<verdunstungsmodellklasse::StatTable> verdunstungsmodellklasse::MakeStatTable(
    const std::string& file, int32_t code, int decimals, const std::string& title, const char* module) {
  auto t = std::make_unique<StatTable>();
  try {
    // Each table gets zone records of its own, 0..zoneCount inclusive, so the sums of one table do
    // not mix with those of another.
    t->zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  } catch (const std::bad_alloc&) {
    MemoryError(1);
  }
  for (int32_t z = 0; z <= zoneCount; ++z) {
    // Only the code and the relative area come from the shared zone table; the other fields start
    // at 0.
    t->zones[size_t(z)].code = zoneTable[z].code;
    t->zones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  std::snprintf(t->fileName, sizeof t->fileName, "%s", file.c_str());
  int result = 0;
  // Records and file name are filled in before this call, because the table is handed pointers to
  // both. They are kept in the same StatTable as the table itself.
  t->table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                              t->zones.data(), zoneCount, code, decimals, t->fileName,
                                              outputDirectory.c_str(), outputListCount, outputListCodes);
  // The constructor reports failure through its result. It is raised as a plain int, and the
  // unique_ptr then frees what was built so far.
  if (result != 0) throw result;
  t->table->WriteHeader(title.c_str(), module, statRegistry, statRegistrySize);
  return t;
}

void verdunstungsmodellklasse::RegisterGrids() {
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  // As with the grids, index 0 is the table of the whole cell and 1..layers belong to the layers.
  potTranspirationStats.resize(size_t(layers) + 1);
  realTranspirationStats.resize(size_t(layers) + 1);
  interceptionStats.resize(size_t(layers) + 1);
  const char* module = moduleName.c_str();
  for (int k = 0; k <= layers; ++k) {
    const size_t i = size_t(k);
    auto layerName = [&](const std::string& name) { return formednames::LayerFileName(name, k); };

    // The three grids of a layer take the next free entries, which are consecutive in a registry without
    // gaps; an entry freed earlier between used ones is taken rather than overwritten.
    int index = FreeGridIndex();
    if (index >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left", kRegistryFull);
    // The pointer goes into the member before the registration and the index after it. If
    // registering fails, the grid can still be freed, and the index stays 0, so ReleaseGrids does
    // not take it for a registered entry.
    potTranspiration[i] = NewGrid(first, last, 0.0);
    RegisterGrid(index, layerName(potTranspirationFile).c_str(), potTranspiration[i], nullptr, 1,
                 LayerGridName(grids::kPotTranspiration, k), potTranspirationCode, first, last);
    potTranspirationIndex[i] = index;
    potTranspirationStats[i] =
        MakeStatTable(layerName(potTranspirationStatFile), potTranspirationStatCode, 5,
                      LayerGridName(grids::kPotTranspiration, k).str() + MethodLabel(params.method), module);

    index = FreeGridIndex();
    if (index >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free grid left of ", kRegistryFull, "!\n");
    // Real transpiration covers every row: the soil model of process 0 fills it.
    realTranspiration[i] = NewGrid(1, nrows, 0.0);
    RegisterGrid(index, layerName(realTranspirationFile).c_str(), realTranspiration[i], nullptr, 1,
                 LayerGridName(grids::kRealTranspiration, k), realTranspirationCode, 1, nrows);
    realTranspirationIndex[i] = index;
    // The title for k = 0 names the sum because this table stands for the cell's total
    // evapotranspiration, while the others carry the name of their layer's grid.
    realTranspirationStats[i] =
        MakeStatTable(layerName(realTranspirationStatFile), realTranspirationStatCode, 5,
                      k == 0 ? std::string("total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS_")
                             : LayerGridName(grids::kRealTranspiration, k).str(),
                      module);

    index = FreeGridIndex();
    if (index >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no free ghrid left of ", kRegistryFull, "!\n");
    potInterception[i] = NewGrid(first, last, 0.0);
    RegisterGrid(index, layerName(interceptionFile).c_str(), potInterception[i], nullptr, 1,
                 LayerGridName(grids::kPotentialInterceptionEvap, k), interceptionCode, first, last);
    potInterceptionIndex[i] = index;
    interceptionStats[i] = MakeStatTable(layerName(interceptionStatFile), interceptionStatCode, 5,
                                         LayerGridName(grids::kPotentialInterceptionEvap, k).str(), module);
  }

  // Makes a grid that has no layers. The index member is set only after RegisterGrid has returned,
  // for the same reason as in the loop above.
  auto single = [&](double**& grid, int& index, const std::string& file, RegistryGridName name, int32_t code,
                    double value) {
    grid = NewGrid(first, last, value);
    const int at = FreeGridIndex();
    RegisterGrid(at, file.c_str(), grid, nullptr, 1, name, code, first, last);  // full registry: code 12
    index = at;
  };
  single(potEvaporation, potEvaporationIndex, potEvaporationFile, grids::kPotentialEvaporation, potEvaporationCode,
         0.0);
  single(realEvaporation, realEvaporationIndex, realEvaporationFile, grids::kRealEvaporation, realEvaporationCode, 0.0);
  single(snowEvaporation, snowEvaporationIndex, snowEvaporationFile, grids::kSnowEvaporation, snowEvaporationCode, 0.0);
  single(correctedRadiation, correctedRadiationIndex, "correctedradiation", grids::kAspectCorrectedGlobalRadiation, 0,
         0.0);
  single(cloudiness, cloudinessIndex, "cloudiness", grids::kCloudiness, 0, 0.0);
  // Starts at 0.5 instead of 0, so that a night before the first daylight step has a middling
  // sunshine duration for its longwave term.
  single(dailySunshine, dailySunshineIndex, grids::kDailySunshine.name, grids::kDailySunshine, 0, 0.5);

  potEvaporationStats = MakeStatTable(potEvaporationStatFile, potEvaporationStatCode, 5, "potential_evaporation", "");
  realEvaporationStats = MakeStatTable(realEvaporationStatFile, realEvaporationStatCode, 5, "real_evaporation", "");
  snowEvaporationStats = MakeStatTable(snowEvaporationStatFile, snowEvaporationStatCode, 5, "snow_evaporation", "");
  radiationStats =
      MakeStatTable(radiationStatFile, radiationStatCode, 2, "Global_Radiation_corrected_by_Exposition_", module);
  cloudinessStats = MakeStatTable(cloudinessStatFile, cloudinessStatCode, 2, "cloudiness", module);
}

void verdunstungsmodellklasse::BuildStatisticCells() {
  // The cells of this process and their zone indexes are worked out once. CollectStatistics then
  // walks through this list in each step without looking up zone codes again.
  tableCells_.Build(
      firstRowOfProcess, lastRowOfProcess, ncols, rowExtents, [&](long r, long c) { return OwnCell(r, c); },
      [&](long r, long c) { return ZoneIndexOf(zoneCodeMap, largestZoneCode, zoneGrid[r][c]); });
  // Lists what CollectStatistics copies from the master cells: the potential grids of all layers
  // and the total, soil evaporation, corrected radiation and cloudiness. A new result grid
  // computed at master cells only has to be added here.
  potentialCopies_.clear();
  for (int k = 0; k <= layers; ++k)
    for (double** g : {potTranspiration[size_t(k)], potInterception[size_t(k)]}) potentialCopies_.push_back({g});
  for (double** g : {potEvaporation, correctedRadiation, cloudiness}) potentialCopies_.push_back({g});
}

// ================================================================ small operations

void verdunstungsmodellklasse::SetInnerIterations(int32_t count) { substeps = count; }

void verdunstungsmodellklasse::InitTracers(int& error, int count, tracer_info_table* table,
                                           StatRegistryEntry* statReg, int statRegSize) {
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
}

void verdunstungsmodellklasse::ReleaseTracers() { teilmodellklasse::ReleaseTracers(); }

int verdunstungsmodellklasse::QuadraticRoots(double* x1, double* x2, double a, double b) {
  return etp::QuadraticRoots(*x1, *x2, a, b);
}

double verdunstungsmodellklasse::SaturationVapourPressure(double T) { return etp::SaturationVapourPressure(T); }

void verdunstungsmodellklasse::SetSolidSnowStorage(double** grid) {
  // The grid is borrowed: ReleaseGrids does not free it.
  if (flowControl != 0) solidSnowStorage = grid;
}

void verdunstungsmodellklasse::SetCorrectionGrid(double** grid) {
  // A non-null pointer switches the slope and aspect correction on for all cells. The grid is
  // borrowed as well and not freed here.
  if (flowControl != 0) correctionGrid = grid;
}

void verdunstungsmodellklasse::SetSnowMethod(int32_t code) { snowMethod = code; }

void verdunstungsmodellklasse::FlushStatistics() {
  if (flowControl == 0) return;
  output::FlushEach each;
  auto flush = [&](const std::unique_ptr<StatTable>& t) {
    if (t && t->table) each([&] { t->table->Flush(); });
  };
  // The size test keeps the loop away from the vectors when construction failed before they were
  // sized or ReleaseTables has already cleared them.
  for (int k = 0; k <= layers && size_t(k) < potTranspirationStats.size(); ++k) {
    flush(potTranspirationStats[size_t(k)]);
    flush(interceptionStats[size_t(k)]);
    flush(realTranspirationStats[size_t(k)]);
  }
  flush(radiationStats);
  flush(cloudinessStats);
  flush(realEvaporationStats);
  flush(potEvaporationStats);
  flush(snowEvaporationStats);
  each.Done();
}

void verdunstungsmodellklasse::ReleaseTables(bool writePending) {
  auto release = [&](std::unique_ptr<StatTable>& t) {
    if (!t) return;
    // Release has to come before reset, since the reset destroys the table.
    if (writePending && t->table) t->table->Release();
    t.reset();
  };
  for (auto* v : {&potTranspirationStats, &realTranspirationStats, &interceptionStats}) {
    for (auto& t : *v) release(t);
    v->clear();
  }
  for (auto* t : {&potEvaporationStats, &realEvaporationStats, &snowEvaporationStats, &radiationStats,
                  &cloudinessStats})
    release(*t);
}

void verdunstungsmodellklasse::ReleaseGrids(bool unregister) {
  auto release = [&](double**& grid, int& index, long first, long last) {
    // The entry is taken out of the registry before the memory is freed, so the registry does not
    // point to a freed grid. Index and pointer are cleared afterwards, which makes a second call
    // harmless.
    if (unregister && index > 0) UnregisterGrid(index);
    index = 0;
    if (grid) FreeMatrix(grid, first, last, 1, ncols);
    grid = nullptr;
  };
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  for (size_t k = 0; k < potTranspiration.size(); ++k) {
    release(potTranspiration[k], potTranspirationIndex[k], first, last);
    // Real transpiration was allocated for rows 1..nrows and not just for the rows of this
    // process, so it is freed with those bounds.
    release(realTranspiration[k], realTranspirationIndex[k], 1, nrows);
    release(potInterception[k], potInterceptionIndex[k], first, last);
  }
  release(potEvaporation, potEvaporationIndex, first, last);
  release(realEvaporation, realEvaporationIndex, first, last);
  release(snowEvaporation, snowEvaporationIndex, first, last);
  release(correctedRadiation, correctedRadiationIndex, first, last);
  release(cloudiness, cloudinessIndex, first, last);
  release(dailySunshine, dailySunshineIndex, first, last);
}

void verdunstungsmodellklasse::DeleteModule() {
  // The block follows those of the other models in the state file; a run that did not complete has its
  // init flag cleared and writes none. A failed write is raised once everything is released.
  int code = 0;
  if (flowControl > 0) {
    // The state is written while the grids still exist, because WriteStorageFile needs the daily
    // sunshine grid that ReleaseGrids frees.
    if (initFlag) {
      try {
        WriteStorageFile();
      } catch (int c) {
        code = c;
      }
    }
    ReleaseTables(true);
    ReleaseGrids(true);
    sines.clear();
    logTauPerSine.clear();
  }
  // Tells the destructor that tables and grids are already gone. It is set before a stored error
  // code is thrown, so that case does not release them twice either.
  released_ = true;
  modelobject::DeleteModule();
  if (code != 0) throw code;
}

// ================================================================ state file

namespace {
// WriteStorageFile writes this heading and ReadStorageFile searches for it. Changing it makes
// existing state files unreadable for this model.
constexpr const char* kStateHeading = "[evapotranspiration]";
constexpr const char* kDailySunshineGrid = "SSDTemp";
}  // namespace

void verdunstungsmodellklasse::ReadStorageFile(const char* fileName, int32_t readMode) {
  // Leaving here also keeps the state from being written later, because the file name stays empty
  // and WriteStorageFile then returns at once.
  if (flowControl == 0 || !registry || readMode == 2 || readMode == 4 || !fileName || !*fileName) return;
  storageFileName = fileName;
  if (storageFileName.size() > kMaxLine) storageFileName.resize(kMaxLine);
  ClaimStateGrid(storageFileName, kDailySunshineGrid);
  // Mode 0 reads nothing, but the name has been stored above, so the state is still written at the
  // end of the run.
  if (readMode == 0) return;

  std::string name = storageFileName;
  PrefixPath(inputDirectory.c_str(), name);
  auto startAnew = [&](const char* what, const std::string& file) {
    *log << "WARNING: in evapotranspiration model: " << what << file << "[end-entry]";
    *log << "WARNING: the daily mean of the relative sunshine duration starts anew" << "[end-entry]";
  };
  FILE* f = OpenInputFile(name.c_str(), "r");
  if (!f) {
    startAnew("error opening storage content file ", name + " (" + OpenFailure() + ")");
    return;
  }
  FileCloser closer{f};
  char line[kMaxLine + 1];
  // The file holds blocks of several models, so lines are skipped until one contains the heading.
  // The two numbers are then read directly behind it.
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, kStateHeading) != nullptr;
  if (!found) {
    startAnew("[evapotranspiration] not found in storage content file ", name);
    return;
  }
  // A day holds no more daylight steps than steps; the count divides the day's sunshine sum and is counted
  // on, so it is read within that range rather than cut or wrapped.
  const double stepsPerDay = timeStep > 0 ? std::ceil(1440.0 / timeStep) : 1440.0;
  // For hourly steps the count may be 0..24, for daily steps 0 or 1. A value outside is reported
  // rather than limited to the range.
  const ValueRange daylightRange = Between(0, stepsPerDay);
  long long stored = 0;
  const IntegerScan scan = ScanInteger(f, 0, (long long)stepsPerDay, stored);
  if (scan == IntegerScan::Missing)
    StoredValueMissing(log, "(evapotranspiration) ", "daylight steps of the day", name);
  if (scan == IntegerScan::OutOfRange)
    StoredValueOutOfRange(log, "(evapotranspiration) ", "daylight steps of the day", double(stored), daylightRange,
                          name);
  const int32_t steps = int32_t(stored);
  int32_t begun = 0;
  if (ScanInteger(f, begun) != IntegerScan::Read || (begun != 0 && begun != 1))
    StoredValueMissing(log, "(evapotranspiration) ", "daylight of the day begun", name);

  // A missing file, heading or grid only leads to a warning and a new start, whereas unreadable or
  // impossible numbers behind a heading that was found are reported as errors.
  std::string gridPath;
  if (!ReadStateGrid(storageFileName, kDailySunshineGrid, dailySunshine, gridPath)) {
    startAnew("no daily sunshine grid beside the storage content file: ", gridPath);
    return;
  }
  // Count and flag are taken over only once the grid has been read. The grid holds the sum that
  // the count divides, so one without the other would give a wrong daily mean.
  daylightSteps = steps;
  daylightBegun = begun != 0;
}

void verdunstungsmodellklasse::WriteStorageFile() {
  if (storageFileName.empty()) return;
  std::string name = storageFileName;
  PrefixPath(outputDirectory.c_str(), name);
  // The reader expects both numbers right after the heading line, in this order. The remark in
  // brackets is for people and is not parsed.
  const std::string text = FormatText("%s\n%d %d (daylight steps of the day so far, 1 when its daylight has begun)\n\n",
                                      kStateHeading, int(daylightSteps), daylightBegun ? 1 : 0);
  // The file holds the blocks written before this one, so a failed write is reported, not removed.
  WriteStateBlock(name, true, text);
  // The grid goes into a file of its own beside the block, under the name that ReadStorageFile
  // asks for.
  WriteStateGrid(storageFileName, kDailySunshineGrid, dailySunshine);
}

// ================================================================ Penman-Monteith per layer

bool verdunstungsmodellklasse::TopLayer(int k, long r, long c) const {
  // A layer is on top when no layer above it has land use at the cell, so layer 2 counts as top
  // where layer 1 is empty. ComputeCell keeps a flag in its loop for this; single calls use this
  // search.
  for (int j = 1; j < k; ++j)
    if (LayerValid(j, r, c)) return false;
  return true;
}

void verdunstungsmodellklasse::LayerScales(long r, long c, double& kExt, double& laiScale) const {
  // The defaults apply to unlayered vegetation, to cells without a usable code and to positions
  // outside the table.
  kExt = 0.3;
  laiScale = 10.0;
  if (layers > 1 && !extinction_.empty()) {
    int32_t entry = 0;
    if (tables::CellCode(landuse[0][r][c], entry) && entry >= 1 && size_t(entry) < extinction_.size()) {
      kExt = extinction_[size_t(entry)];
      laiScale = laiScale_[size_t(entry)];
    }
  }
}

etp::LayerCell verdunstungsmodellklasse::GatherLayer(int k, long r, long c, double kExt, double laiScale) const {
  const size_t i = size_t(k);
  etp::LayerCell l;
  l.vcf = vegetationCoverage[i][r][c];
  l.lai = leafAreaIndex[i][r][c];
  l.rsc = canopyResistance[i][r][c];
  l.rsi = interceptionResistance[i][r][c];
  l.z0 = roughnessLength[i][r][c];
  l.rse = evaporationResistance[r][c];
  // A layer is also the bottom one where the layer below has no leaf area value: with three layers
  // and nodata in layer 3, layer 2 is the one above the soil. The tests before it keep the index i
  // + 1 within the layers.
  l.bottom = layers == 1 || k == layers || !(leafAreaIndex[i + 1][r][c] > nodata);
  l.kExt = kExt;
  l.laiScale = laiScale;
  // Lake values replace coverage, leaf area, canopy resistance and roughness, but only in the
  // bottom layer, as that is where the open water lies. The other resistances stay as read from
  // the grids.
  if (l.bottom && LakeCell(r, c)) {
    l.lake = true;
    l.vcf = lakeCoverage;
    l.lai = lakeLeafArea;
    l.rsc = lakeCanopyResistance;
    l.z0 = params.openWaterZ0;
  }
  return l;
}

etp::Air verdunstungsmodellklasse::GatherAir(long r, long c, double T, double pressure) const {
  // The caller has already determined the pressure, from a grid or the elevation, so it is passed
  // as given. An absent vapour pressure or humidity is passed as 0, and the flag tells MakeAir
  // which of the two counts.
  return etp::MakeAir(params, T, elevation[r][c], true, pressure,
                      inputs.vapour, vapourPressure ? vapourPressure[r][c] : 0.0, humidity ? humidity[r][c] : 0.0,
                      wind ? wind[r][c] : 0.0);
}

etp::LayerResult verdunstungsmodellklasse::EvaluateLayer(int k, long r, long c, bool daylight, const etp::Air& air,
                                                         double f, bool top, double s, double rsNet, double laiAbove,
                                                         double kExt, double laiScale, etp::CellCarry& carry) const {
  // Bundles the arguments for one layer and one part of the step. The carry is changed by the
  // call: the layers of a cell have to be evaluated from the top down with the same carry, or the
  // radiation left for the lower ones is wrong.
  etp::StepPart part;
  part.daylight = daylight;
  part.top = top;
  part.fraction = f;
  part.sunshine = s;
  part.netShortwave = rsNet;
  part.netRadiationInput = inputs.netRadiation;
  // Stays 0 for global radiation: that input has already gone into rsNet by way of CellRadiation.
  part.netRadiation = (inputs.netRadiation && radiation) ? radiation[r][c] : 0.0;
  part.laiAbove = laiAbove;
  return etp::PenmanMonteith(params, GatherLayer(k, r, c, kExt, laiScale), air, part, carry);
}

double verdunstungsmodellklasse::PenmanMonteithLayer(int k, long row, long col, int half, double T, double f,
                                                     double* ES, double* EI, double* ra1, double* Rn, double* Rd,
                                                     double s, double RsNet, double laiAbove) {
  // The carry comes in through the pointers and goes back through them, so a caller going through
  // the layers has to pass the same three variables from the top layer down. half equal to 1 means
  // daylight, any other value night.
  etp::CellCarry carry{*ra1, *Rn, *Rd};
  double kExt = 0.3, laiScale = 10.0;
  LayerScales(row, col, kExt, laiScale);
  const etp::LayerResult out = EvaluateLayer(k, row, col, half == 1, GatherAir(row, col, T, PressureAt(row, col, T)), f,
                                             TopLayer(k, row, col),
                                             s, RsNet, laiAbove, kExt, laiScale, carry);
  *ra1 = carry.ra1;
  *Rn = carry.rNight;
  *Rd = carry.rDay;
  *ES = out.soil;
  *EI = out.interception;
  return out.transpiration;
}

// ================================================================ the step

void verdunstungsmodellklasse::PotentialEvapotranspiration(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  // The solar geometry works in local time; statistics and output keep the hour of the data.
  hour = int64_t(std::trunc(double(h) + timeShift));
  day = d;
  month = m;
  year = y;
  WriteProgress("pot. evaptranspir.", h, d, m, y);
  dayOfYear = DayOfYear(d, m, y);
  // Only the tables that this step fills are reset. Those of real transpiration, real evaporation
  // and snow evaporation are left alone.
  for (int k = 0; k <= layers; ++k) {
    potTranspirationStats[size_t(k)]->table->ResetStep();
    interceptionStats[size_t(k)]->table->ResetStep();
  }
  potEvaporationStats->table->ResetStep();
  radiationStats->table->ResetStep();
  cloudinessStats->table->ResetStep();

  DaylightFraction();
  // Has to stand between DaylightFraction and PrepareStep, which copies the flag into sun.night.
  // The daylight fraction itself is not changed, and HAMON goes on to use it.
  if (params.method == etp::kHamon || params.method == etp::kHaude) nightFlag = 1;  // no radiation needed
  PrepareStep();
  ComputeCells();
  CollectStatistics();
  hour = h;
  WriteStepOutput();
}

void verdunstungsmodellklasse::PrepareStep() {
  const double dt = timeStep;
  const int m = params.method;
  // Keeps the month within the monthly tables whatever date is passed in.
  const long monthIndex = std::clamp<long>(long(month), 1, 12);
  // Starting from a fresh StepSun leaves no sub-intervals and no clear-sky flag from the step
  // before, in case the block below is skipped.
  sun = etp::StepSun{};
  sun.dayFraction = dayFraction;
  sun.nightFraction = nightFraction;
  sun.night = nightFlag != 0;
  // Upper bound of 1260 W/m² over the daylight hours: 1260 Wh/m² for an hour of full daylight,
  // 1260 · 24 · 0.5 = 15120 for a day with half of it light.
  sun.radiationLimit = 1260.0 * dt / 60.0 * dayFraction;

  // Sun elevation in the daylight part of the step, once for all cells.
  if (RadiationMethod(m) && !sun.night && !(inputs.radiation && inputs.sunshine)) {
    // Clear-sky radiation is needed only while radiation or sunshine is missing, as it links the
    // two; with both given this block is skipped. w is the daylight within the step, in hours.
    const double w = dt / 60.0 * dayFraction;
    // Sub-intervals last at most about an hour: w = 12.48 gives 13 of 0.96 hours each. Subtracting
    // 0.001 keeps rounding noise from adding one, so 12.0005 still gives 12.
    const int32_t count = std::max<int32_t>(0, int32_t(std::ceil(w - 0.001)));
    // Any resizing happens before the data pointers go into sun below. Nothing resizes the vectors
    // during the cell loop, so the pointers stay valid there.
    if (size_t(count) > sines.size()) {
      sines.resize(size_t(count));
      logTauPerSine.resize(size_t(count));
    }
    const double length = count > 0 ? w / count : 0.0;
    // The end of the step less its length, moved on by the dark hours before sunrise. With both
    // offsets at 0, hour 6 of an hourly step starts at 5.0, and a single one-hour sub-interval is
    // evaluated at 5.5.
    const double start = double(hour) + minToIntEndHours - dt / 60.0 + nightBeforeSunrise;
    tau = etp::Transmissivity(params, long(day), monthIndex);
    // With the logarithm taken once, the power of τ in each cell turns into an exponential. A
    // transmissivity of 0 or less gives minus infinity, for which the exponential, and with it the
    // radiation, is 0.
    const double logTau = tau > 0 ? std::log(tau) : -HUGE_VAL;
    for (int32_t i = 0; i < count; ++i) {
      double azimuth = 0, elevationAngle = 0;
      SunAzimuthElevation(long(day), long(month), &azimuth, &elevationAngle, latitude, longitude,
                          start + (i + 0.5) * length);
      // The cosine of the zenith angle, which equals the sine of the elevation.
      const double s = std::cos(kPi / 2 - elevationAngle);
      sines[size_t(i)] = s;
      // With the sun at or below the horizon a 0 is stored, which avoids dividing by zero; such
      // sub-intervals add nothing to the sum anyway.
      logTauPerSine[size_t(i)] = s > 0 ? logTau / s : 0.0;
    }
    sun.count = count;
    sun.length = length;
    sun.sines = sines.data();
    sun.logTauPerSine = logTauPerSine.data();
    // With the sun low in the middle of the daylight part the clear-sky sum is not worth taking.
    sun.clearSky = count > 0 && sines[size_t(count / 2)] > 0.017;
  }

  // The daily mean of the relative sunshine duration, which the night uses for its longwave term.
  resetDailySunshine = averageDailySunshine = false;
  // Short steps add up sunshine over the day: the first daylight step clears the sum and sets the
  // count to 1, later ones raise the count, and the first dark step asks for the mean. Ten hourly
  // steps with a sum of 6.0 give 0.6.
  if (dt < 720) {
    if (dayFraction > 0.05) {
      if (!daylightBegun) {
        resetDailySunshine = true;
        daylightBegun = true;
        daylightSteps = 1;
      } else {
        ++daylightSteps;
      }
    } else if (daylightBegun) {
      // The flag is cleared at once, so the sum is divided in one step only. The count is kept,
      // because ComputeCell still divides by it in this step.
      averageDailySunshine = true;
      daylightBegun = false;
    }
  } else if (dayFraction > 0.05) {
    // A step of half a day or more holds the day's daylight by itself: its own sunshine is the mean.
    resetDailySunshine = true;
  }

  // The same limit of 720 minutes as for the night temperature grid in BindInputs and the
  // temperature split in ComputeCell. The three have to change together.
  if (m == etp::kPenmanMonteith && dt > 720) {
    amplitudeDay = etp::AmplitudeForDay(params, long(day), monthIndex, DaysInMonth(monthIndex, long(year)));
    annualTerm = etp::AnnualAmplitudeTerm(params, dayOfYear);
  }
  if (m == etp::kHamon) pecDay = etp::PecForDay(params, long(day), monthIndex, DaysInMonth(monthIndex, long(year)));
}

// Threads take the rows one at a time. ComputeCell writes only to its own cell of the grids and
// only reads the members set by PrepareStep, so the order of the rows has no influence on the
// result.
void verdunstungsmodellklasse::ComputeCells() {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRowOfProcess, lastRowOfProcess, ncols, parallel::Work::kCellModel))
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) ComputeCell(r, c);
  }
}

void verdunstungsmodellklasse::ComputeCell(long r, long c) {
  const bool own = OwnCell(r, c);
  if (own) {
    // Reset or mean comes before this step's sunshine is added further down, so the first daylight
    // step starts from 0 and not from yesterday's mean. A count of 0 falls back on 0.5 instead of
    // dividing by zero.
    double& ssd = dailySunshine[r][c];
    if (resetDailySunshine) ssd = 0;
    if (averageDailySunshine) ssd = daylightSteps > 0 ? ssd / daylightSteps : 0.5;
  }
  // Cells outside the domain keep nodata. Cells that are not the master of their response unit get
  // it only for now, until CollectStatistics copies the master's values over them.
  if (!own || (masterResponseUnits && masterResponseUnits[r][c] == nodata)) {
    for (int k = 0; k <= layers; ++k) {
      potTranspiration[size_t(k)][r][c] = nodata;
      potInterception[size_t(k)][r][c] = nodata;
    }
    return;
  }

  const int m = params.method;
  // Kept beside T, which a daily step changes below, so that the pressure found for the input
  // temperature can be recognised as still usable.
  const double inputT = temperature[r][c];
  double T = inputT;
  const double z = elevation[r][c];
  double cellAlbedo = 0;
  if (RadiationMethod(m)) cellAlbedo = LakeCell(r, c) ? params.openWaterAlbedo : albedo[r][c];

  // The negative value means not computed yet, as an air pressure cannot be below 0.
  double pressure = -1;  // hPa at the input temperature, once known
  etp::RadiationCell in;
  in.dailySunshine = dailySunshine[r][c];
  // At night the inputs keep their defaults and CellRadiation has the daily sunshine to go by.
  if (!sun.night) {
    if (radiation) in.radiation = radiation[r][c];
    if (sunshine) in.sunshine = sunshine[r][c];
    if (correctionGrid) in.correction = correctionGrid[r][c];
    if (sun.clearSky) {
      pressure = PressureAt(r, c, T);
      in.clearSky = etp::ClearSkyRadiation(sun, pressure, params.k.standardPressure);
    }
    in.albedo = cellAlbedo;
  }
  const etp::RadiationResult rad = etp::CellRadiation(params, inputs, correctionGrid != nullptr, sun, in);
  // Writes the slope-corrected radiation back into the bound input grid, so whatever reads that
  // grid afterwards gets the corrected value. It is the value before the limit; the limited one
  // goes into correctedRadiation.
  if (rad.overwriteInput) radiation[r][c] = rad.corrected;
  // Short steps build up the sum of the day here. Steps of 720 minutes or more were reset above,
  // so they are left with their own sunshine as the mean.
  if (!sun.night) dailySunshine[r][c] += rad.sunshine;
  correctedRadiation[r][c] = rad.limited;
  cloudiness[r][c] = rad.cloudiness;
  potEvaporation[r][c] = 0;
  realEvaporation[r][c] = 0;
  snowEvaporation[r][c] = 0;

  if (m == etp::kPenmanMonteith) {
    double Tn = T;
    if (timeStep > 720) {
      // A daily step splits the day's temperature amplitude into a warmer day and a cooler night part.
      const double amplitude = rad.relative * amplitudeDay * std::exp(-z / params.zA);
      // With relative radiation 0.8, a day amplitude of 10 K, z = 0 and fracDay = 0.3, the
      // amplitude is 8 K: without an annual term the day is warmed by 2.4 K and the night cooled
      // by 5.6 K. The annual term only shifts the split, as both shares still add up to 1.
      T += (params.fracDay + annualTerm) * amplitude;
      // Both adjusted temperatures go back into the bound grids, so reading them later in the step
      // yields the day and night values, not the input.
      temperature[r][c] = T;
      Tn = nightTemperature[r][c] - (params.fracNight - annualTerm) * amplitude;
      nightTemperature[r][c] = Tn;
    }
    double transpirationSum = 0, interceptionSum = 0, soil = 0, laiAbove = 0;
    realTranspiration[0][r][c] = 0;
    // The air of each part and the light scales are the same for every layer of the cell.
    const bool nightPart = nightFraction >= 0.01, dayPart = dayFraction >= 0.01;
    etp::Air dayAir, nightAir;
    // The pressure of the clear-sky sum holds for a part whose temperature is the input's.
    auto pressureFor = [&](double t) { return (pressure >= 0 && t == inputT) ? pressure : PressureAt(r, c, t); };
    // A part with less than 1 % of the step is not evaluated, and its air is not built.
    if (dayPart) dayAir = GatherAir(r, c, T, pressureFor(T));
    // For steps up to 720 minutes both temperatures are equal, so the air of the day part is
    // reused instead of being worked out twice.
    if (nightPart) nightAir = (dayPart && Tn == T) ? dayAir : GatherAir(r, c, Tn, pressureFor(Tn));
    double kExt = 0.3, laiScale = 10.0;
    LayerScales(r, c, kExt, laiScale);
    // Starts empty for each cell and is shared by all its layers, with separate radiation
    // remainders for night and day. The loop has to run from layer 1 downwards for it to be right.
    etp::CellCarry carry;
    bool topFound = false;
    for (int k = 1; k <= layers; ++k) {
      const size_t i = size_t(k);
      // A layer without land use yields zeros and leaves the carry alone, so the next valid layer
      // below can become the top one.
      if (!LayerValid(k, r, c)) {
        potTranspiration[i][r][c] = 0;
        potInterception[i][r][c] = 0;
        continue;
      }
      if (k > 1) laiAbove += leafAreaIndex[i - 1][r][c];
      const bool top = !topFound;
      topFound = true;
      etp::LayerResult night, daylight;
      if (nightPart)
        night = EvaluateLayer(k, r, c, false, nightAir, nightFraction, top, rad.sunshine, rad.netShortwave, laiAbove,
                              kExt, laiScale, carry);
      if (dayPart)
        daylight = EvaluateLayer(k, r, c, true, dayAir, dayFraction, top, rad.sunshine, rad.netShortwave, laiAbove,
                                 kExt, laiScale, carry);
      // The parts are added before the limit at 0, so a negative night lowers the day's amount:
      // -0.1 and 0.5 mm give 0.4 mm. Only a negative total becomes 0.
      const double tr = std::max(night.transpiration + daylight.transpiration, 0.0);
      const double ei = std::max(night.interception + daylight.interception, 0.0);
      soil += night.soil + daylight.soil;
      potTranspiration[i][r][c] = tr;
      potInterception[i][r][c] = ei;
      realTranspiration[i][r][c] = 0;
      transpirationSum += tr;
      interceptionSum += ei;
    }
    potEvaporation[r][c] = soil;
    // The total includes soil evaporation, which potEvaporation also holds on its own. Adding the
    // two would count it twice.
    potTranspiration[0][r][c] = transpirationSum + soil;
    potInterception[0][r][c] = interceptionSum;
    return;
  }

  // ReadSection permits these methods only with a single layer, so indexes 0 and 1 are the whole
  // cell and its one layer and receive the same value.
  double value = 0;
  if (m == etp::kHamon) {
    value = etp::Hamon(params, pecDay, T, dayFraction);
  } else if (m == etp::kWendling) {
    value = etp::Wendling(params, rad.limited, cellAlbedo, T);
  } else if (m == etp::kHaude) {
    value = etp::Haude(params, std::clamp<long>(long(month), 1, 12), T, inputs.humidity,
                       humidity ? humidity[r][c] : 0.0, vapourPressure ? vapourPressure[r][c] : 0.0);
  }
  // The formulas can turn negative, for instance WENDLING below -22 °C, where its factor 22 + T
  // changes sign.
  value = std::max(value, 0.0);
  potTranspiration[0][r][c] = value;
  // These methods do not separate interception, so its potential rate is set equal to the
  // evapotranspiration.
  potInterception[0][r][c] = value;
  realTranspiration[0][r][c] = 0;
  realTranspiration[1][r][c] = 0;
  potTranspiration[1][r][c] = value;
  potInterception[1][r][c] = value;
}

void verdunstungsmodellklasse::CollectStatistics() {
  // A response unit is computed at its master cell only; the other cells take its results.
  if (masterResponseUnits) CopyFromMasterCells(*this, responseUnitGrid, masterResponseUnits, potentialCopies_);

  // One job per table that is on, filled side by side.
  struct Job {
    zonalstatistic* table;
    double** grid;
    int layer;  // > 0: a cell without land use in this layer adds 0
  };
  std::vector<Job> jobs;
  // The largest possible number of jobs: two tables for each layer and the five single ones below.
  jobs.reserve(size_t(2 * layers + 5));
  auto add = [&](const std::unique_ptr<StatTable>& t, double** grid, int layer) {
    if (t->table->IsOn()) jobs.push_back(Job{t->table.get(), grid, layer});
  };
  // Tables per layer are filled for Penman-Monteith only. For the other methods the single layer
  // has the same values as the total.
  if (params.method == etp::kPenmanMonteith)
    for (int k = 1; k <= layers; ++k) {
      add(potTranspirationStats[size_t(k)], potTranspiration[size_t(k)], k);
      add(interceptionStats[size_t(k)], potInterception[size_t(k)], k);
    }
  add(potTranspirationStats[0], potTranspiration[0], 0);
  add(interceptionStats[0], potInterception[0], 0);
  add(potEvaporationStats, potEvaporation, 0);
  add(radiationStats, correctedRadiation, 0);
  add(cloudinessStats, cloudiness, 0);
  tableCells_.ForTables(int(jobs.size()), [&](int j, long r, long c, int32_t zone) {
    const Job& job = jobs[size_t(j)];
    // Where a layer has no land use the cell still counts, with 0 mm, so the zone's mean refers to
    // its whole area and not just to the part the layer covers.
    const bool empty = job.layer > 0 && !(landuse[size_t(job.layer)][r][c] > nodata);
    job.table->Add(r, c, zone, empty ? 0.0 : job.grid[r][c], 1);
  });
}

void verdunstungsmodellklasse::WriteStepOutput() {
  // Statistics and grid output go out for the total and for every layer. By now the hour is that
  // of the data again, not the local time used for the sun.
  for (int k = 0; k <= layers; ++k) {
    const size_t i = size_t(k);
    potTranspirationStats[i]->table->WriteStep(long(year), long(month), long(day), long(hour));
    interceptionStats[i]->table->WriteStep(long(year), long(month), long(day), long(hour));
    AggregateOutput(potTranspirationIndex[i]);
    AggregateOutput(potInterceptionIndex[i]);
  }
  potEvaporationStats->table->WriteStep(long(year), long(month), long(day), long(hour));
  AggregateOutput(potEvaporationIndex);
  // The corrected radiation and the cloudiness have write code 0: statistics only.
  radiationStats->table->WriteStep(long(year), long(month), long(day), long(hour));
  cloudinessStats->table->WriteStep(long(year), long(month), long(day), long(hour));
}

void verdunstungsmodellklasse::AggregateOutput(int index) { AggregateGrid(index, 1, false); }
