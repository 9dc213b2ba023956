// The control-file sections of the unsaturated zone: [unsatzon_model] with its per-subbasin block,
// [heat_transfer], [unsatzon_tuning], [permafrost] as far as the soil columns use it, [lake_model],
// [LayeredSnowModel] and [LayeredSnowProperties].
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "framework/diaglog.h"
#include "framework/sectionkeys.h"
#include "framework/textformat.h"
#include "tables/tableread.h"
#include "unsatzone/gwtable.h"
#include "unsatzone/unsatzon.h"
#include "framework/runfiles.h"

namespace {

// A failed close of the control file after one of the sections.
const char* const kCloseFailure = "FATAL: control file \"";
const char* const kCloseFailureEnd = "\" cannot be closed";

}  // namespace

// ---------------------------------------------------------------- control file

void unsatzonmodellklasse::ReadStatisticSpec(FileSpec& spec, const char* label) {
  ReadNameAndCode(label, spec.fileName, spec.writeCode);
}

// ---------------------------------------------------------------- [unsatzon_model]

void unsatzonmodellklasse::ReadSection() {
  FILE* f = controlFile;
  ReadValue(f, "%d", &method, " methode of ");
  ReadValue(f, "%d", &surfaceWaterInteraction, " surface water interaction parameter of ");
  ReadValue(f, "%d", &pondParameter, " pond parameter of ");
  ReadValue(f, "%d", &drainageParameter, " drainage parameter of ");
  // 1 places tile drains by their grids, 0 has none; any other number would run without drains and without
  // a word.
  if (drainageParameter != 0 && drainageParameter != 1)
    ThrowFatal(log, 17, "FATAL: error in control file, drainage parameter ", drainageParameter, " of [", moduleName,
               "]: it must be 0 (no tile drains) or 1 (tile drains where the grids drainage_depth and "
               "drainage_distance place them)!");
  ReadValue(f, "%d", &clayParameter, " clay parameter ");
  ReadValue(f, "%lf", &kSatClay, " k_sat. for clay  ", kNonNegative);
  ReadValue(f, "%lf", &iniGwLevel, " ini_gw_level  ");

  static const struct {
    Statistic id;
    const char* label;
  } kStatisticLines[] = {
      {kStatQDRAIN, "name of the QDRAINstatfiles in "}, {kStatGWSTAND, "name of the GWSTANDstatfiles in "},
      {kStatGWN, "name of the GWNstatfiles in "},       {kStatSB1, "name of the SB_1_statfiles in "},
      {kStatSB2, "name of the SB_2_statfiles in "},     {kStatROOT, "name of the ROOTstatfiles in "},
      {kStatINFEX, "name of the INFEXstatfiles in "},   {kStatPOND, "name of the PONDstatfiles in "},
      {kStatQD, "name of the QDstatfiles in "},         {kStatQI, "name of the QIstatfiles in "},
      {kStatQB, "name of the QBstatfiles in "},         {kStatQg, "name of the Qgstatfiles in "},
      {kStatGWIN, "name of the GWINstatfiles in "},     {kStatGWEX, "name of the GWEXstatfiles in "},
      {kStatMACRO, "name of the MACROstatfiles in "},   {kStatINFILT, "name of the INFILTstatfiles in "},
  };
  for (const auto& s : kStatisticLines) ReadStatisticSpec(statistics[s.id].spec, s.label);

  static const struct {
    GridFile id;
    const char* nameLabel;
    const char* codeLabel;
  } kGridLines[] = {
      {kGridSB05, "name of the SB05-Grids in ", "Writegrid SB05-Grid in   "},
      {kGridSB1, "name of the SB1_-Grids in ", "Writegrid SB1_-Grid in   "},
      {kGridWURZ, "name of the WURZ-Grids in ", "Writegrid WURZ-Grid in   "},
      {kStackTheta, "name of the Theta_stacks in ", "Writecode Theta in "},
      {kStackHh, "name of the hh-stacks in ", "Writecode hh in "},
      {kStackHgeo, "name of the hgeo-stacks in ", "Writecode hgeo  in "},
      {kStackQunten, "name of the q_unten-stacks in ", "Writecode qunten in "},
      {kGridGWSTAND, "name of the GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in   "},
      {kGridGWtheta, "name of the GWtheta-Grids in ", "Writegrid GWtheta-Grid in   "},
      {kGridGWN, "name of the GWN-Grids in ", "Writegrid GWN-Grid in   "},
      {kGridGWLEVEL, "name of the GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in   "},
      {kGridQDRAIN, "name of the QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in   "},
      {kGridSaturation, "name of the saturation grid in ", "Writegrid Satt-Merker in "},
      {kGridINFEX, "name of the infiltration excess grid in ", "Writegrid INFEX in "},
      {kGridQD, "name of the QD-Grids in ", "Writegrid QD-Grid in   "},
      {kGridQI, "name of the QI-Grids in ", "Writegrid QI-Grid in   "},
      {kGridDELTAGW, "name of the DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in   "},
      {kGridGWIN, "name of the GWIN-Grids in ", "Writegrid GWIN-Grid in   "},
      {kGridGWEX, "name of the GWEX-Grids in ", "Writegrid GWEX-Grid in   "},
      {kGridPOND, "name of the POND-Grids in ", "Writegrid POND-Grid in   "},
      {kGridUprise, "name of the GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in   "},
      {kGridPercol, "name of the GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in   "},
      {kGridMacropore, "name of MACROPORE-Infiltration-Grids for ", "Writegrid MACROPORE-Infiltration-Grid in   "},
      {kGridIRRIG, "name of the IRRIG-Grids in ", "Writegrid IRRIG-Grid in   "},
  };
  for (const auto& g : kGridLines) {
    ReadValue(f, "%s", &gridFiles[g.id].fileName, g.nameLabel);
    ReadValue(f, "%d", &gridFiles[g.id].writeCode, g.codeLabel);
  }

  ReadTwoValues(f, "%d%d", &controlRow, &controlColumn, "control_row/column for control point in ");
  static const struct {
    ControlFile id;
    const char* label;
  } kPointFiles[] = {
      {kCpQBottom, "Name of the Qbottom-file in "}, {kCpTheta, "Name of the Theta-file in "},
      {kCpHead, "Name of the hhyd-file in "},       {kCpOther, "Name of the Otherdata file in "},
      {kCpEtr, "Name of the etr-detail file in "},  {kCpInterflow, "Name of the interflow file in "},
  };
  for (const auto& p : kPointFiles) {
    ReadValue(f, "%s", &controlPointFiles[p.id], p.label);
    PrefixPath(outputDirectory.c_str(), controlPointFiles[p.id]);
  }

  // A control point outside the grid is a configuration error; 0 0 means none.
  if (controlRow < 0 || controlRow > nrows)
    ThrowFatal(log, 8, "FATAL: in modul ", moduleName, ":\n", "row index (", controlRow,
               ") for output-cell must be between ", 1, " and ", nrows, " (Input as row col) or 0 0 ");
  // A row without a column would name column 0, which is no cell.
  if (controlColumn < 0 || controlColumn > ncols || (controlRow >= 1 && controlColumn < 1))
    ThrowFatal(log, 9, "FATAL: in modul ", moduleName, ":\n", "column index (", controlColumn,
               ") for output-cell must be between ", 1, " and ", ncols, " (Input as row col) ");
  if (method != 2 && method != 3)
    ThrowFatal(log, 91, "FATAL: in modul ", moduleName, ":\n", "invalid method (", method, ")\n",
               "possible values are:\n 2 for Finite Differences with fixed timestep\n 3 for Finite Differences with "
               "dynamically calculated timestep\n");

  ReadSubbasinBlock();

  ReadValue(f, "%d", &readStorageMode, "read control parameter for storage grids for ");
  std::string name;
  ReadValue(f, "%s", &name, "name of the storage content file ");
  char withProcess[kMaxLine + 32];
  std::snprintf(withProcess, sizeof withProcess, "%s_%d", name.c_str(), processNumber);
  // A state file given /dev/null is discarded as it is named (no "/dev/null_0" made in /dev), and the
  // blocks of the other models and the grids beside it with it.
  std::string named = name;
  PrefixPath(outputDirectory.c_str(), named);
  storageFileName = DiscardedOutput(named) ? name : std::string(withProcess);
  if (storageFileName.size() > kMaxLine) storageFileName.resize(kMaxLine);
  {
    // Written at the end of the run, but known now: no other output and no input may be this file.
    std::string written = storageFileName;
    PrefixPath(outputDirectory.c_str(), written);
    ClaimEndStateFile(written, "the state file written at the end of the run");
  }
  if (method == 3) {
    ReadValue(f, "%lf", &dParameterMinStep, "minimum dynamic time step in secounds ");
    // The water sub-steps of a column are at least this long: below a second a fast layer would split a
    // step into millions of them.
    RequireLoopBound("minimum dynamic time step in secounds of " + moduleName, dParameterMinStep, 1.0,
                     std::numeric_limits<double>::infinity(), 17, " s");
    ReadStatisticSpec(statistics[kStatSUBSTEPS].spec, "name of the SUBSTEPSstatfiles in ");
    ReadValue(f, "%s", &gridFiles[kGridSUBSTEPS].fileName, "name of SUBSTEPS-Grids for ");
    ReadValue(f, "%d", &gridFiles[kGridSUBSTEPS].writeCode, "Writegrid SUBSTEPS-Grid in   ");
  }
  // Two optional last lines: the statistics of the water sub-steps whose iteration stopped at
  // max_iterations above its tolerance, and those of the runoff on its way to the outlet in the flow-time
  // zones and the storages; the section ends without them where the next section begins.
  const std::vector<TableLine> optional = ReadOptionalTableLines(
      2, method == 3 ? "the write code of the SUBSTEPS grid" : "the name of the storage content file");
  for (size_t k = 0; k < optional.size(); ++k) {
    FileSpec& spec = statistics[k == 0 ? kStatUNCONV : kStatTransit].spec;
    spec.fileName = optional[k].name;
    spec.writeCode = optional[k].code;
  }
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
}

void unsatzonmodellklasse::ReadSubbasinBlock() {
  const int n = zoneCount;
  for (auto* v : {&subbasinCodes, &kelsqd, &kelsqi, &drainageDensity, &kelsqlat, &qbRedFactor, &snowRunoffFraction})
    v->assign(size_t(n) + 1, 0.0);
  const int32_t smallest = int32_t(subbasins[1].code);
  const int32_t* map = subbasinCodeMap.data();

  // The code line: codes in ascending order up to the largest one. A gap between two codes given means
  // the zones in between take the parameters of the zone before them; a first code above the smallest
  // one makes the first column serve every zone up to it. `given` marks the zones that read a column of
  // their own; every other zone copies the zone before it.
  std::vector<char> given(size_t(n) + 1, 0);
  int32_t previous = smallest;
  for (const int32_t c : ReadSubbasinCodes(map, largestZoneCode)) {
    const int k = map[c];
    given[size_t(k)] = 1;
    const int p = map[previous];
    // The smallest zone not given itself also when the first code names the zone right after it (or when
    // the smallest code is 0, which cannot be given): it must not be left without parameters.
    const bool smallestSkipped = previous == smallest && !given[1] && k > p;
    if (k > p + 1 || smallestSkipped) {
      if (previous > smallest || given[1]) {
        for (int i = p + 1; i < k; ++i) given[size_t(i)] = 0;
      } else {
        given[size_t(p)] = 1;
        for (int i = p + 1; i <= k; ++i) given[size_t(i)] = 0;
      }
    }
    previous = c;
  }

  // The density of the channel network and the largest baseflow are never negative, the snow runoff
  // fraction is a share of the water input; storage constants below 0.001 hours take 0.001 and a negative
  // recession constant means none, so these are only finite.
  struct ParameterLine {
    std::vector<double>* values;
    const char* name;
    int conversion;  // 1 storage constant in hours, 2 reciprocal recession constant, 0 none
    ValueRange range;
  };
  const ParameterLine lines[] = {
      {&kelsqd, "kelsqd", 1, kAnyFinite},
      {&kelsqi, "kelsqi", 1, kAnyFinite},
      {&drainageDensity, "channel network density", 0, kNonNegative},
      {&kelsqlat, "kelsqlat", 2, kAnyFinite},
      {&qbRedFactor, "QB-Red.Faktor", 0, kNonNegative},
      {&snowRunoffFraction, "SnowRunoff_fraction", 0, kFraction},
  };
  const int givenCount = int(std::count(given.begin(), given.end(), char(1)));
  for (const ParameterLine& line : lines) {
    std::vector<double>& v = *line.values;
    int read = 0;
    for (int i = 1; i <= n; ++i) {
      if (given[size_t(i)]) {
        double x = 0;
        const RealScan r = ReadSubbasinValue(line.name, read, givenCount, x);
        ++read;
        if (r == RealScan::NotFinite || !line.range.Contains(x))
          ThrowFatal(log, 10, "FATAL: error in ", line.name, "[", int32_t(subbasins[size_t(i)].code), "] for ",
                     moduleName, " (", WrittenHere(), "): ", OutOfRangeText(x, line.range), "!");
        if (line.conversion == 1) {
          x = x >= 0.001 ? x * 60.0 : 0.06;  // hours to minutes
        } else if (line.conversion == 2) {
          // The reciprocal of the recession constant; a constant of 0 means no lateral drainage at all.
          x = x > 0 ? 1.0 / x : (x == 0 ? kNoLateralDrainage : 0.0);
        }
        v[size_t(i)] = x;
      } else {
        v[size_t(i)] = v[size_t(i) - 1];
      }
    }
    EndSubbasinValues(line.name, givenCount);
  }
  for (int i = 1; i <= n; ++i) subbasinCodes[size_t(i)] = subbasins[size_t(i)].code;
}

// ---------------------------------------------------------------- [heat_transfer]

void unsatzonmodellklasse::ReadHeatTransfer() {
  OpenControlFile();
  if (SeekKeyword("[heat_transfer]", false)) {
    FILE* f = controlFile;
    ReadValue(f, "%d", &heatTransferSwitch, "");
    // A negative switch reads like 0: heat transport stays off.
    if (heatTransferSwitch < 1) {
      heatTransferSwitch = 0;
    } else {
      int32_t unused = 0;
      ReadValue(f, "%d", &heatTransferMethod, " method of heat transfer modelling ");
      // Up to 10 explicit heat steps, 11 the implicit scheme, 12 the implicit scheme with the heat the water
      // carries; any other number would run as one of them without saying so.
      if (heatTransferMethod < 0 || heatTransferMethod > 12)
        ThrowFatal(log, 17, "FATAL: error in control file, method of heat transfer modelling ", heatTransferMethod,
                   " in [heat_transfer] of ", moduleName,
                   ": it must be 0 to 10 (explicit), 11 (implicit) or 12 (implicit, with the heat of the water)!");
      ReadValue(f, "%d", &unused, "");
      ReadValue(f, "%d", &unused, "");
      // Temperatures and factors are any; heat capacities, densities, conductivities and the latent heat of
      // the soil, the water and the ice are above 0 (the soil's divide the heat of a layer), the smallest
      // conductivity and the n-factors are not below 0.
      const struct {
        double* target;
        const char* label;
        ValueRange range;
      } values[] = {
          {&dTModLowBoundBase, " dTModLowBoundBase ", kAnyFinite},
          {&dTModLapseRate, " dTModLapseRate ", kAnyFinite},
          {&dTModCDrySoil, " dTModCDrySoil ", kPositive},
          {&dTModRhoDrySoil, " dTModRhoDrySoil ", kPositive},
          {&dTModLamDrySoil, " dTModLamDrySoil ", kPositive},
          {&dTModKmin, " dTModKmin ", kNonNegative},
          {&dTModLamWat, " dTModLamWat ", kPositive},
          {&dTModLamIce, " dTModLamIce ", kPositive},
          {&dTModCWater, " dTModCWater ", kPositive},
          {&dTModCIce20, " dTModCIce20 ", kPositive},
          {&dTModCIce0, " dTModCIce0 ", kPositive},
          {&dTModLatHeat, " dTModLatHeat ", kPositive},
          {&dTModRhoWater, " dTModRhoWater ", kPositive},
          {&dTModFactor, " dTModFactor ", kAnyFinite},
          {&dTModSEForStat, " dTModSEForStat ", kAnyFinite},
          {&dTModShortestStep, " dTModShortestStep ", kAnyFinite},
          {&dTModLongestStep, " dTModLongestStep ", kAnyFinite},
          {&dTModNFactorFreezing, " dTModNFactorFreezing ", kNonNegative},
          {&dTModNFactorThawing, " dTModNFactorThawing ", kNonNegative},
      };
      for (const auto& v : values) ReadValue(f, "%lf", v.target, v.label, v.range);
      // The heat steps of a cell are at least the shortest and at most the longest step long: below a
      // second they would make the count of heat steps (and its search) endless.
      constexpr double kAny = std::numeric_limits<double>::infinity();
      RequireLoopBound("[heat_transfer] dTModShortestStep", dTModShortestStep, 1.0, kAny, 17, " s");
      RequireLoopBound("[heat_transfer] dTModLongestStep", dTModLongestStep, 1.0, kAny, 17, " s");
      ReadValue(f, "%s", &controlPointFiles[kCpTemperature], "Name of the temperature-file in ");
      ReadStatisticSpec(statistics[kStatThawDepth].spec, "name of the temperstatfiles in ");
      ReadValue(f, "%s", &gridFiles[kStackTemperature].fileName, "name of the temper-stacks in ");
      ReadValue(f, "%d", &gridFiles[kStackTemperature].writeCode, "Writecode temper in ");
      ReadValue(f, "%s", &gridFiles[kGridThawDepth].fileName, "name of the thawdepth-grid (heat-tr.mod.) in ");
      ReadValue(f, "%d", &gridFiles[kGridThawDepth].writeCode, "Writecode thawdepth (heat-tr.mod.) in ");
      PrefixPath(outputDirectory.c_str(), controlPointFiles[kCpTemperature]);
    }
  }
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
}

// ---------------------------------------------------------------- [unsatzon_tuning]

void unsatzonmodellklasse::ReadTuning() {
  OpenControlFile();
  const std::string section = std::string("[") + "unsatzon_tuning" + "]";
  if (SeekKeyword(section.c_str(), false)) {
    // Key lines up to the first empty line or the end of the file; a key may stand anywhere in its line, as
    // a whole word, and the last occurrence wins.
    UnreadKeys unread(log, section, "max_error, max_iterations");
    std::string line;
    for (;;) {
      line.clear();
      int ch;
      bool ended = false;
      while ((ch = std::fgetc(controlFile)) != EOF) {
        if (ch == '\n') {
          ended = true;
          break;
        }
        // A line is read into 1200 characters with its line end: a longer one has none and ends the
        // section like an unterminated last line.
        if (line.size() + 2 >= kMaxLine) break;
        line.push_back(char(ch));
      }
      // Only complete lines count: the end of the file, an unterminated or over-long line ends the section.
      if (!ended) break;
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) break;  // an empty line (or one of blanks) ends the section
      line.erase(0, start);
      const char* key = FindWord(line, "max_error") != std::string::npos        ? "max_error"
                        : FindWord(line, "max_iterations") != std::string::npos ? "max_iterations"
                                                                                 : nullptr;
      if (key) {
        unread.Taken(key);
        const size_t eq = line.find('=');
        double value = 0;
        const char* text = eq == std::string::npos ? nullptr : line.c_str() + eq + 1;
        const RealScan r = ScanReal(text, value);
        if (r == RealScan::Missing)
          ControlFileError(std::string(key) + " = <number> in " + section + " of ", moduleName + " ");
        if (r == RealScan::NotFinite)
          ControlFileValueError(std::string(key) + " in " + section + " of ", moduleName + ": ", value, kAnyFinite);
        (std::strcmp(key, "max_error") == 0 ? max_error : max_iterations) = value;
      } else {
        unread.Passed(line);
      }
    }
  }
  // The column iteration stops at this count when it does not settle.
  RequireLoopBound("max_iterations in " + section + " of " + moduleName, max_iterations, 0.0, 100000.0, 17);
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
}

// ---------------------------------------------------------------- [permafrost]

void unsatzonmodellklasse::ReadPermafrost() {
  // Without heat transport the snow model's permafrost thaw depth limits the conductivity of the column.
  if (heatTransferSwitch != 0 || !LookupGrid(grids::kPermafrostThawDepth, false) ||
      !LookupGrid(grids::kSnowFreeDaysGrid, false) || !LookupGrid(grids::kThawCoeffPermaFrost, false))
    return;
  permafrostThawDepth = Bind(grids::kPermafrostThawDepth);
  OpenControlFile();
  SeekKeyword("[permafrost]", true);
  FILE* f = controlFile;
  int32_t unusedInt = 0;
  double unusedReal = 0;
  FileSpec unusedSpec;
  // The snow model's values of the section come first.
  ReadValue(f, "%d", &unusedInt, "Permafrost-Method for ");
  ReadValue(f, "%lf", &unusedReal, "Min_Snow_Age_Refreeze for ");
  ReadValue(f, "%lf", &unusedReal, "Max_SWE_SnowFree for ");
  ReadStatisticSpec(unusedSpec, "name of thaw depth statistics file ");
  ReadValue(f, "%lf", &reducedKsat, "reduced k_sat (in m/s)", kNonNegative);
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
}

// ---------------------------------------------------------------- [lake_model]

void unsatzonmodellklasse::InitLakeModel(const char* sectionName) {
  if (!LookupGrid(grids::kLakeCodes, false)) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << "." << "[end-entry]";
    // Lakes switched on without their grid model no lake at all; the soil columns are the first (and in
    // this program the only) lake reader to say so, once. A missing section or value is nobody's error
    // here: no model reads the section without the grid.
    ControlFileScope control(*this);
    int32_t lakes = 0;
    const bool on = SeekKeyword(sectionName, false) && std::fscanf(controlFile, "%d", &lakes) == 1 && lakes != 0;
    control.Close();
    if (on)
      *log << "WARNING: " << moduleName << ": [lake_model] switches lakes on (flow control parameter "
           << lakes << "), but neither [standard_grids] nor [variable_grids] gives the grid \"lake_codes\": no "
           << "cell is a lake, and the reservoirs of routing are plain reservoirs" << "[end-entry]";
    return;
  }
  const std::string section = sectionName;
  // The control file is closed whichever way this ends.
  ControlFileScope control(*this);
  SeekKeyword(sectionName, true);
  ReadValue(controlFile, "%d", &lakeModel, "flow control parameter for ");
  // Response units group cells by their properties, not by their water: no soil column is a lake.
  if (spinUpSwitch != 0) {
    lakeModel = 0;
    return;
  }
  if (lakeModel == 0) return;
  if (pondParameter == 0) {
    *log << "ERROR:\n\n=======================================\n" << "!!!! ERROR !!!! \n\n"
         << "Error in initialization method for " << section << ".\n" << "pond_use must be set in " << moduleName
         << "\n" << "for using the " << section << "\n\n=======================================\n" << "[end-entry]";
    throw 215;
  }
  ReadValue(controlFile, "%d", &lakeInitMethod, "initialization method for ");
  control.Close("FATAL: error closing ", "after reading initialization method for " + section);
  lakeCodes = Bind(grids::kLakeCodes);
  if (lakeInitMethod != 1 && lakeInitMethod != 2)
    ThrowFatal(log, 215, "FATAL: \n\n=======================================\n", "!!!! ERROR !!!! \n\n ",
               "Error in initialization method for ", section, ".\n",
               "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
               "In either case, theta_soil will be set to saturation,\n",
               "if the cell is marked as lake and POND is > 0. Also, the groudwater level\n", "will be set to 0.",
               "\n\n=======================================\n");
  // Lakes work on the ponding grids, which exist only with ponding switched on.
  if (!pondingStorage || !maxPondingStorage)
    ThrowFatal(log, 215, "FATAL: ", "Error in initialization method for ", section, ".\n",
               "pond_use must be 1 in ", moduleName, " for using the ", section);

  auto own = [&](double**& grid, RegistryGridName name) {
    grid = NewGrid(0.0, nodata);
    RegisterOwned(grid, FileSpec{name.name, 0}, name);
  };
  own(lakeInflow, grids::kLakeInflow);
  own(lakeEvapotranspiration, grids::kLakeEvapotranspiration);
  own(lakeGroundExchange, grids::kLakeGroundExchange);
  own(routedLakeCells, grids::kRoutedLakeCells);

  const bool lower = lakeInitMethod == 2;
  const double threshold = lower ? 0.3 : 1.0;  // mm of ponding water that makes a lake cell saturated
  // Columns read from the files of an earlier run (modes 1 and 3) hold the water that run left under its
  // lakes: saturating them again would make water, and a warm start would not continue the run. Their
  // lake cells are flattened as the cold start flattened all of them.
  const bool continued = readStorageMode == 1 || readStorageMode == 3;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!IsActive(r, c) || !grids::IsLakeCode(lakeCodes[r][c])) continue;
      const bool saturate =
          readStorageMode == 0 || (readStorageMode > 0 && !continued && pondingStorage[r][c] > threshold);
      if (lower && (saturate || continued)) {
        if (drainageLevel) drainageLevel[r][c] = -1;
        slopeAngle[r][c] = 0;
        if (irrigationAmounts) irrigationAmounts[r][c] = 0;
      }
      if (saturate) {
        groundwaterDistance[r][c] = 0;
        groundwaterLevel[r][c] = 1;
        const SoilTableEntry& soil = SoilOf(r, c);
        for (int l = 1; l <= maxLayers - 1; ++l) theta[r][c][l] = soil.theta_sat[size_t(l)];
      }
      // The lake surface lies at the bottom of the maximal ponding depth (mm to m).
      if (lower) elevation[r][c] = elevation[r][c] + maxPondingStorage[r][c] / -1000.0;
    }
  }
}

// ---------------------------------------------------------------- [LayeredSnowModel]

int32_t unsatzonmodellklasse::ReadLayeredSnowModel() {
  OpenControlFile();
  layeredSnowSwitch = 0;
  if (SeekKeyword("[LayeredSnowModel]", false)) {
    FILE* f = controlFile;
    ReadValue(f, "%d", &layeredSnowSwitch, "");
    if (layeredSnowSwitch > 0) {
      if (heatTransferSwitch <= 0) {
        CloseControlFile(kCloseFailure, kCloseFailureEnd);
        *log << "ERROR:\n-----------------\n Error in model configuration: when using [LayeredSnowModel], "
                "[heat_transfer] must be used as well.\n"
             << "It is currently not implemented to rout water through the snow without accounting\n"
             << "for the temperature of the snow pack. So you need to either switch heat_transfer on or "
                "LayeredSnowModel off\n-----------------\n"
             << "[end-entry]";
        throw 1041;
      }
      ReadValue(f, "%d", &layeredSnowMethod, " method of layered snow model ");
      // Densities of snow are above 0, its water holding capacity a share of it.
      ReadValue(f, "%lf", &dLayeredSnowMaxDensity[0], " dLayeredSnowMaxDensity", kPositive);
      ReadValue(f, "%lf", &dLayeredSnowMaxDensity[1], " dLayeredSnowMaxDensity", kPositive);
      ReadValue(f, "%lf", &dTOffsetFreshSnow, " dTOffsetFreshSnow");
      ReadValue(f, "%lf", &dDrainageDensitiySnow, " dDrainageDensitiySnow", kNonNegative);
      ReadValue(f, "%lf", &dWaterHoldingCapacity, " dWaterHoldingCapacity", kFraction);
      // The share of the ice effect: the factor 1 - e (1 - unfrozen share) reads the curves at a share of
      // the water content, never below none.
      ReadValue(f, "%lf", &dSEeffectiveness, " dSEeffectiveness", kFraction);
      ReadValue(f, "%lf", &dSEeffectivenessSoil, " dSEeffectivenessSoil", kFraction);
      static const struct {
        SnowFile id;
        const char* nameLabel;
        const char* codeLabel;
      } kSnowLines[] = {
          {kSnowSWES, "name of the SWES-stack in ", "Writecode swes-stack in "},
          {kSnowSWEL, "name of the SWEL-stack in ", "Writecode swel-stack in "},
          {kSnowTemper, "name of the temperSnow-stack in ", "Writecode temperSnow-stack in "},
          {kSnowTheta, "name of the thetaSnow-stack in ", "Writecode thetaSnow-stack in "},
          {kSnowHhyd, "name of the hhydSnow-stack in ", "Writecode hhydSnow-stack in "},
          {kSnowHgeo, "name of the hgeoSnow-stack in ", "Writecode hgeoSnow-stack in "},
          {kSnowQu, "name of the quSnow-stack in ", "Writecode quSnow-stack in "},
          {kSnowThick, "name of the thickSnow-stack in ", "Writecode thickSnow-stack in "},
          {kSnowDens, "name of the densSnow-stack in ", "Writecode densSnow-stack in "},
          {kSnowUpperIndex, "name of the upperIndexSnow_grid in ", "Writecode upperIndexSnow_writegrid in "},
      };
      for (const auto& s : kSnowLines) {
        ReadValue(f, "%s", &snowFiles[s.id].fileName, s.nameLabel);
        ReadValue(f, "%d", &snowFiles[s.id].writeCode, s.codeLabel);
      }
    }
  }
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
  return layeredSnowSwitch;
}

// ---------------------------------------------------------------- [LayeredSnowProperties]

void unsatzonmodellklasse::ReadLayeredSnowProperties() {
  OpenControlFile();
  SeekKeyword("[LayeredSnowProperties]", true);
  FILE* f = controlFile;
  int32_t count = 0;
  ReadValue(f, "%d", &count, "number of snow types in [LayeredSnowProperties] of ");
  // The snow layers of every cell take record 1: there must be one.
  if (count < 1) ControlFileError("number of snow types (at least 1) in [LayeredSnowProperties] of ", moduleName);
  snowLayerProperties.clear();
  snowLayerProperties.reserve(size_t(count) + 1);
  for (int32_t k = 0; k <= count; ++k) snowLayerProperties.emplace_back(k == 0 ? count : k);

  std::string line;
  int32_t largest = 0;
  for (int32_t k = 1; k <= count; ++k) {
    const std::string entry = "snow type " + std::to_string(k) + " of " + moduleName;
    tables::ReadEntryLine(*this, "[LayeredSnowProperties]", entry, line);
    if (line.find("MultipleHorizons") == std::string::npos && line.find("method") == std::string::npos &&
        line.find('{') == std::string::npos)
      ThrowFatal(log, 30,
                 "FATAL: entries in [LayeredSnowProperties] must use the MultipleHorizons syntax, i.e. no "
                 "very-old-style soil table entries are allowed here\n\n");
    tables::ReadToClosingBrace(*this, "[LayeredSnowProperties]", entry, line);
    SoilTableEntry& e = snowLayerProperties[size_t(k)];
    e.ParseMultipleHorizons(log, line, "MultipleHorizons", "snow type", "[LayeredSnowProperties]");
    e.code = k;
    e.snowType = true;
    if (k > 1 && e.layerCount != snowLayerProperties[size_t(k) - 1].layerCount) {
      const SoilTableEntry& before = snowLayerProperties[size_t(k) - 1];
      ThrowFatal(log, 30, "FATAL: the numbers of snow layers has to be equal for all snow types\n(here: snow type ",
                 e.code, ": ", e.layerCount, " layers, but snow type ", before.code, ": ", before.layerCount,
                 " layers)\n\n");
    }
    largest = std::max(largest, e.layerCount);
  }
  CloseControlFile(kCloseFailure, kCloseFailureEnd);
  snowLayerProperties[0].layerCount = largest;

  for (int32_t k = 1; k <= count; ++k) CompleteHeatParameters(snowLayerProperties[size_t(k)]);
}
