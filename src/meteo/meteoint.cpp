/*
 * Sets up one interpolated input of the model from its control file section and releases it again.
 * The constructor runs the whole set-up in order: cell centres, section, result grid, statistics
 * table, then the station, regression or grid list files the method needs. Later steps rely on
 * earlier ones, above all on the method number read by ReadSection. A failure at any step is
 * caught, everything allocated so far is released by ReleaseAll, and the error code is thrown. The
 * small methods at the end pass settings, coefficients and dates between this object and the
 * interpolation code.
 */
#include "meteo/meteoint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "framework/diaglog.h"

namespace {
constexpr size_t kMaxNameLength = 100;
// 1200 characters and the terminating zero, the longest token that the "%1200s" reads of the
// section deliver.
constexpr size_t kStatisticsNameBytes = 1201;
// Decimals of the statistics tables of the inputs.
constexpr int kStatisticsDecimals = 4;
}  // namespace

meteointerpol::meteointerpol(const SubmodelSettings& s, const char* listEntry, int resultIndexIn, int& error,
                             std::shared_ptr<const CellCentreGrids> centres)
    : modelobject(s.log, s.controlFile.c_str(), 0, s.writeAsciiGrids, s.writeDoubleGrids, s.inputDirectory.c_str(),
                  s.outputDirectory.c_str(), s.rowRanges[0], s.rowRanges[1], s.rowRanges[2], s.spinUpSwitch,
                  s.responseUnits) {
  error = 0;
  settings_ = &s;
  CaptureFailure(error, log, moduleName, [&] {
    // 1. The name is the list entry up to its first blank; it names the section and the result grid.
    name = listEntry ? listEntry : "";
    const size_t blank = name.find_first_of(" \t");
    if (blank != std::string::npos) name.resize(blank);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    moduleName = name;
    resultIndex = resultIndexIn;
    *log << "DEBUG: file " << "meteoint" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    *log << "DEBUG: initializing interpolator for " << name << "[end-entry]";

    // 2. Settings of the run.
    ApplyRunSettings(*this, s);
    zoneGrid = ZoneGridEntry().grid;
    elevation = ElevationModelEntry().grid;
    if (spinUpSwitch != 0 && !responseUnitGrid) {
      responseUnitGrid = registry[FindGrid(grids::kHydrologicResponseUnits)].grid;
      masterResponseUnitGrid = registry[FindGrid(grids::kMasterHydrologicResponseUnits)].grid;
    }

    // 3. No current date yet.
    currentHour = currentDay = currentMonth = currentYear = int64_t(MissingMarker());

    // 4. Statistics weights and cell coordinates.
    if (LookupGrid(grids::kRelCellArea, false) == 0)
      ThrowFatal(log, 74,
                 "FATAL: \n-----------------------------------------------------------\nTavrel-Zemb no longer works "
                 "without a RelCellArea-Grid.\nIf this message appears, then something is wrong with the code,\nso "
                 "please contact the author.\n-----------------------------------------------------------\n\n");
    relCellArea = registry[FindGrid(grids::kRelCellArea)].grid;
    MakeCellCentres(std::move(centres));
    // Without anisotropy the interpolation works on the cell centres themselves.
    // MakeRotatedCoordinateGrids points both at rotated grids when the anisotropy ratio is below
    // 1, so code that measures distances to stations has to use interpX and interpY.
    interpX = coordX;
    interpY = coordY;

    // 6. The section.
    ReadSection();
    // ReadSection applies the same rule to decide how many file lines it reads; the two have to be
    // changed together.
    stationFileCount = (method == kBilinearGradientsResiduals || method == kSplineGradientsResiduals) ? 2 : 1;
    // The regression computed from the stations starts missing: an input stepped before its first
    // computation yields no values rather than zeros.
    if (method == kStationRegression || method == kIdwStationRegression) {
      meteo::RegressionCoefficients none;
      none.SetMissing(MissingMarker());
      SetRegressionCoefficients(none);
    }

    // 7. The result grid, registered under the input's name so other sub-models find it.
    resultFirstRow = method == kReadGrid ? 1 : firstRowOfProcess;
    // A grid read from file covers all rows of the model, while the other methods hold only the
    // rows of this process. ReleaseAll frees the matrix with these stored bounds.
    resultLastRow = method == kReadGrid ? nrows : lastRowOfProcess;
    result = matrix(resultFirstRow, resultLastRow, 1, ncols, nrows);
    for (long r = resultFirstRow; r <= resultLastRow; ++r)
      for (long c = 1; c <= ncols; ++c) result[r][c] = nodata;
    RegisterGrid(resultIndex, resultGridName.c_str(), result, nullptr, 1, GivenGridName(name), writeCode, resultFirstRow,
                 resultLastRow);

    // 8. Month grids of the scenario methods 5 and 6 start with the start month.
    if (scenarioUse == 1 && (scenarioMethod == 5 || scenarioMethod == 6)) LoadScenarioMonthGrid(startMonth);

    // 10. The method.
    if (method < 1 || method > 12)
      ThrowFatal(log, 53, "FATAL: error! interpolation method has to range from 1..12 (here: ", method, ")\n");

    // 11. Statistics table headed by the description of the method.
    FormDescription();
    CreateStatistics();

    // 12. Station files: header, agreement of the two files, start row, record buffer, geometry.
    if (UsesStations()) {
      // Both headers have to be read before the two files can be compared, and the number of
      // stations f.n has to be known before the buffers below are sized.
      for (int k = 0; k < stationFileCount; ++k) ReadStationHeader(k);
      if (stationFileCount == 2) CheckStationFilesAgree();
      for (int k = 0; k < stationFileCount; ++k) {
        SeekStationStart(k);
        meteo::StationFile& f = stations[k];
        f.capacity = meteo::StationBlockCapacity(f.n);
        // Records and stations both count from 1, so slot 0 of each stays unused. With 3 stations
        // and a capacity of 10 records the value buffer holds 11 * 4 = 44 numbers.
        f.recordDates.assign(size_t(f.capacity + 1), meteo::RecordDate{});
        f.recordUnreadable.assign(size_t(f.capacity + 1), 0);
        f.recordValues.assign(size_t((f.capacity + 1) * (f.n + 1)), 0.0);
        f.filled = 0;
        f.nextIndex = f.capacity + 1;  // the first NextRecord refills
      }
      // Needs the station headers and the cell centres. It may redirect interpX and interpY, and
      // for the spline methods it hands these pointers to the mesh surface, so they must not
      // change afterwards.
      PrepareStationGeometry();
      CheckStationsReachTheBasin();
      CheckStationHeights();
      SetCurrentDateFrom(stations[0].date);
    }

    // 13. Regression file.
    if (UsesRegressionFile()) {
      SeekRegressionStart(1);
      regression.capacity = meteo::CurrentBlockSizes().regressionRecords;
      regression.recordDates.assign(size_t(regression.capacity + 1), meteo::RecordDate{});
      regression.recordCoefficients.assign(size_t((regression.capacity + 1) * meteo::kCoefficientCount), 0.0);
      regression.filled = 0;
      regression.nextIndex = regression.capacity + 1;
      // A method that also reads stations has its date from step 12 already; with regression alone
      // this file is the only source of it.
      if (method == kRegression) SetCurrentDateFrom(regression.date);
    }

    // 14. Grid list: its header gives the geometry of GIF grids, its first row the start grid.
    if (method == kReadGrid) {
      ReadStationHeader(0);
      SeekGridListStart();
      meteo::StationFile& f = gridListFile();
      SetGifGeometry(zoneGrid, f.x[1], f.y[1], f.altitude[1]);
      // ReadSection has stored the parameters in the members of this class; the qualified names
      // are the base class's own members of the same name, which need the values as well.
      modelobject::gifF1 = gifF1;
      modelobject::gifX1 = gifX1;
      modelobject::gifThreshold = gifThreshold;
      modelobject::gifF2 = gifF2;
      modelobject::gifX2 = gifX2;
      SetCurrentDateFrom(f.date);
      f.allEqual = 0;
    }

    // 15. A scaling grid registered by now multiplies every result.
    if (const int i = LookupGrid(grids::InputGridName(grids::kScalingGrid, name), false))
      scalingGrid = registry[i].grid;
  });
  // The settings belong to the caller and are held only during construction. Code that can run
  // later has to expect a null pointer here, as CreateStatistics does.
  settings_ = nullptr;
  // A constructor that throws never runs the destructor of its own class, so the grids and
  // registry entries made up to the failure have to be released here before the code is passed on.
  if (error != 0) {
    ReleaseAll();
    throw error;
  }
}

meteointerpol::~meteointerpol() { ReleaseAll(); }

// ---------------------------------------------------------------- section

bool meteointerpol::ReadSectionLine(std::string& line) {
  // Gives the next line that holds more than white space. At the end of the file, or with no file
  // open, the line comes back empty and the result is false, so callers need only one test.
  char buffer[kMaxLine + 1];
  while (controlFile && std::fgets(buffer, sizeof buffer, controlFile)) {
    line = buffer;
    // An over-long line keeps its first 1200 characters; the rest of it is not a line of its own.
    if (!line.empty() && line.back() != '\n') {
      int c;
      while ((c = std::fgetc(controlFile)) != EOF && c != '\n') {
      }
    }
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return true;
  }
  line.clear();
  return false;
}

namespace {

// Real numbers at the start of a section line, as a formatted read counts them: the number read before
// the first that is missing; -1 when one is no finite number (which no parameter line may hold).
int LeadingReals(const char*& p, std::initializer_list<double*> targets) {
  // The position p moves on with each number read, so the caller can continue with the next field
  // of the line. With three targets, "1.5 2 abc" gives 2 and leaves the third target as it was,
  // while "1.5 nan 3" gives -1 even though the first target is already set.
  int n = 0;
  for (double* target : targets) {
    const RealScan r = ScanReal(p, *target);
    if (r == RealScan::NotFinite) return -1;
    if (r == RealScan::Missing) break;
    ++n;
  }
  return n;
}

}  // namespace

// The section is read by position: each call takes the next value, so the order of the calls is
// the file format. A call moved or left out would shift every value after it into the wrong
// member. The method comes first because it decides the number of station files and the shape of
// the parameter line.
void meteointerpol::ReadSection() {
  OpenControlFile();
  const std::string section = "[" + name + "]";
  SeekKeyword(section.c_str(), true);
  FILE* f = controlFile;

  ReadValue(f, "%d", &method,
            "1 [idw], 2 [regress], [3] [idw+regr], 4 [thiessen] 5 [bilinear] 6 [BIGRES] 7 [bicubic spline] 8 "
            "[SPLINERES] 9 [ReadGrid] 10 [EDR from station data] 11 [IDW + EDR from station data] 12 [Thiessen "
            "combines with elevation gradient] for ");

  // Station files: one per line, the first token the file name, "AdditionalColumns=" anywhere after it.
  const int files = (method == kBilinearGradientsResiduals || method == kSplineGradientsResiduals) ? 2 : 1;
  for (int k = 0; k < files; ++k) {
    std::string line;
    char token[kMaxLine + 1] = {};
    int64_t additional = 0;
    bool ok = ReadSectionLine(line) && std::sscanf(line.c_str(), "%1200s", token) == 1;
    // Without the keyword the count stays 0. With it, a count that is missing, unreadable or
    // negative makes the whole line fail.
    const size_t key = line.find("AdditionalColumns=");
    if (ok && key != std::string::npos) {
      // The keyword has 18 characters including the equals sign, so the scan starts right behind
      // it.
      const char* count = line.c_str() + key + 18;
      ok = ScanInteger(count, additional) == IntegerScan::Read && additional >= 0;
    }
    if (!ok)
      ThrowFatal(log, 49, "FATAL: error reading station data file name nr. ", k, " for interpolation of ", name);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    stations[k].fileName = token;
    PrefixPath(inputDirectory.c_str(), stations[k].fileName);
    stations[k].sectionLine = line;
    stations[k].additionalColumns = additional;
  }

  std::string line;
  // One entry with a form that depends on the method: GIF parameters, inversion parameters, lapse
  // rates or, for each remaining method including plain idw, the name of a regression file.
  if (method == kReadGrid) {
    // The threshold is a whole number between the reals: it goes through the checked reader.
    bool ok = ReadSectionLine(line);
    const char* p = line.c_str();
    // Each scan starts where the one before it stopped, so the parts have to be tested in this
    // order; the first failure ends the chain.
    ok = ok && LeadingReals(p, {&gifF1, &gifX1}) == 2;
    ok = ok && ScanInteger(p, gifThreshold) == IntegerScan::Read && LeadingReals(p, {&gifF2, &gifX2}) == 2;
    if (!ok)
      ThrowFatal(log, 49,
                 "FATAL: error reading the required 5 GIF-Mapping parameters f1 (default=8.916787e-5), x1 "
                 "(0.0767528404), threshold (127), f2 (default=6.00e-006), x2 (0.098) for interpolation of ",
                 name);
  } else if (method == kStationRegression || method == kIdwStationRegression) {
    double lapse = -9999;
    // Values are counted as a formatted read counts them; the overlap is a whole number and goes through
    // the checked reader, so one beyond int32 ends the count there as a word would.
    int n = 0;
    if (ReadSectionLine(line)) {
      const char* p = line.c_str();
      n = LeadingReals(p, {&lowerInversion, &upperInversion, &inversionTolerance});
      if (n == 3 && ScanInteger(p, inversionOverlap) == IntegerScan::Read) {
        // Four values are in hand at this point, so one more makes 5 and a lapse rate as well
        // makes 6. A number that is not finite turns the count into -1, which fails the test below
        // just as a short line does.
        const int more = LeadingReals(p, {&clusterRange, &lapse});
        n = more < 0 ? -1 : 4 + more;
      }
    }
    if (n < 5)
      ThrowFatal(log, 49,
                 "FATAL: error reading the required 5 or 6 regression parameters <lower inversion> <upper inversion> "
                 "<tolerance> <overlap> <clusterrange> [<lapse rate above upper inversion>] for interpolation of ",
                 name);
    // The sixth value is optional; -9999 records that no fixed rate was given.
    upperLapseRateFixed = n >= 6 ? lapse : -9999;
  } else if (method == kThiessenLapseRate) {
    char word[kMaxLine + 1] = {};
    double a = 0, b = 0, c = 0;
    int n = 0;
    if (ReadSectionLine(line)) {
      const char* p = line.c_str();
      n = LeadingReals(p, {&a, &b, &c});
      if (n == 3 && std::sscanf(p, "%1200s", word) == 1) n = 4;
    }
    // One value is a lapse rate alone; three add the inversion height and the rate above it, and a
    // fourth may be a word. "-0.006" gives 1 and leaves the other two at -9999, "-0.006 800" gives
    // 2 and is refused because the height comes without its rate, and "-0.006 800 0.002 P-type"
    // gives 4 and sets the flag. A different fourth word is accepted and leaves the flag at 0.
    if (n != 1 && n != 3 && n != 4)
      ThrowFatal(log, 49,
                 "FATAL: error reading the required parameter \"lapse rate\" and/or optional parameters "
                 "inversion_hight and fix upper lapse rate for interpolation of ",
                 name);
    lapseRate = a;
    inversionHeight = n >= 3 ? b : -9999;
    upperLapseRate = n >= 3 ? c : -9999;
    pTypeFlag = (n == 4 && std::strstr(word, "P-type")) ? 1 : 0;
  } else {
    ReadValue(f, "%s", &regression.fileName, "name of the regression file in ");
    PrefixPath(inputDirectory.c_str(), regression.fileName);
  }

  ReadValue(f, "%s", &resultGridName, "name of the result grid in ");
  ReadValue(f, "%d", &writeCode, "grid write code for result grid in ");
  ReadValue(f, "%lf", &scalingFactor, "scaling factor for ");
  {
    char statName[kMaxLine + 1] = {};
    if (std::fscanf(f, "%1200s", statName) != 1 || ScanInteger(f, statisticsCode) != IntegerScan::Read)
      ControlFileError("name of the statistic result file in ", moduleName);
    statisticsName = statName;
    // The scans above stop behind the code, so the remainder of the line, with any remark in it,
    // is dropped before the next value is read.
    char rest[kMaxLine + 1];
    if (!std::fgets(rest, sizeof rest, f)) rest[0] = '\0';
  }
  ReadValue(f, "%lf", &dataNodata, "nodata value in ");
  // A negative exponent or distance would favour the farthest stations or none at all.
  ReadValue(f, "%lf", &idwWeight, "idw-weight in ", kNonNegative);
  ReadValue(f, "%lf", &idwFraction, "fraction of idw on weighted interpolation (method 3)", kFraction);
  ReadValue(f, "%lf", &maxDistance, "maximum distance in ", kNonNegative);
  // Given in degrees; PrepareStationGeometry converts it to radians. For the bilinear and spline
  // methods this value and the ratio below are replaced there by the orientation found from the
  // stations.
  ReadValue(f, "%lf", &anisotropySlope, "slope of the main axis of the anisotropy ellipse in ");
  ReadValue(f, "%lf", &anisotropyRatio, "anisotropy b/a in ");
  // Used by position: a result below the first is replaced by the second, else one above the third by
  // the fourth. The labels are the ones the control files have always carried.
  ReadValue(f, "%lf", &lowerLimit, "lower limit of results in ");
  ReadValue(f, "%lf", &lowerReplacement, "upper limit of results in ");
  ReadValue(f, "%lf", &upperLimit, "lower replacement for limit-exceeding results in ");
  ReadValue(f, "%lf", &upperReplacement, "upper replacement for limit-exceeding results in ");
  // The limits bound the station values too: crossed, they would leave no value valid.
  if (lowerLimit > upperLimit)
    ThrowFatal(log, 17, "FATAL: [", name, "]: the lower limit of results (", lowerLimit,
               ") lies above the upper limit (", upperLimit, ")");
  ReadValue(f, "%d", &scenarioUse, "SzenUse in ");
  if (scenarioUse == 1) {
    ReadValue(f, "%d", &scenarioMethod, "SzenMeth in ");
    // Scenario methods 5 and 6 take one grid file per month, and any other number takes a table of
    // points with monthly values.
    if (scenarioMethod == 5 || scenarioMethod == 6) {
      // Slot 0 stays empty so that the month number 1 to 12 is the index.
      scenarioMonthFiles.assign(13, std::string());
      for (int m = 1; m <= 12; ++m) {
        char token[kMaxLine + 1] = {};
        // A section head is no file name: the list ended too early.
        if (!ReadSectionLine(line) || std::sscanf(line.c_str(), "%1200s", token) != 1 || token[0] == '[')
          ThrowFatal(log, 17, "FATAL: error in control file: scenario grid for month ", m, " in ", name,
                     " not found!\nThere have to be exactly 12 filenames after the sceario application mode\n"
                     "referring to each of the 12 months if using scenario method 5.\nHowever, if methods 0..4 are "
                     "used, NO FILENAMES are allowed there\n (for backwards compatibility reasons)");
        scenarioMonthFiles[m] = token;  // the grid reader puts the input directory in front
      }
    } else {
      ReadValue(f, "%d", &scenarioCount, "SzenNum in ");
      // A negative count is treated as an empty table, which leaves only the unused slot 0.
      if (scenarioCount < 0) scenarioCount = 0;
      // The points are kept as they are read: a count beyond the rows that follow ends at the first missing
      // row instead of taking memory for points that are not there (a count of 2000000000 would ask for 100 GB).
      scenarioPoints.assign(1, meteo::ScenarioPoint{});
      scenarioPoints.reserve(size_t(std::min(scenarioCount, 4096)) + 1);
      for (int i = 1; i <= scenarioCount; ++i) {
        meteo::ScenarioPoint& p = scenarioPoints.emplace_back();
        // Columns 1 and 2 are the coordinates and columns 3 to 14 the months: fields[m + 1]
        // belongs to month m, so January is column 3. The pointers are taken anew for each row
        // because a vector that grows moves its elements.
        double* fields[14] = {&p.x, &p.y};
        for (int m = 1; m <= 12; ++m) fields[m + 1] = &p.monthly[m];
        for (int c = 1; c <= 14; ++c)
          if (ScanReal(f, *fields[c - 1]) != RealScan::Read)
            ThrowFatal(log, 48, "FATAL: error! scenario-data row ", i, ", column ", c, " in ", name, ": read error!");
        // Percentages become factors.
        if (scenarioMethod == 3)
          for (int m = 1; m <= 12; ++m) p.monthly[m] = p.monthly[m] / 100.0 + 1.0;
      }
      char rest[kMaxLine + 1];
      if (scenarioCount > 0 && !std::fgets(rest, sizeof rest, f)) rest[0] = '\0';
    }
  }
  // With the weight 2 distances are compared squared.
  maxDistanceRead = maxDistance;
  // A limit of 50000 becomes 2.5e9 here, while maxDistanceRead keeps 50000 for code that needs the
  // plain distance.
  if (idwWeight == 2) maxDistance *= maxDistance;

  CloseControlFile();
}

// ---------------------------------------------------------------- description and statistics

void meteointerpol::FormDescription() {
  // The text formed here goes into the header of the statistics table, so a change of wording
  // shows up in the output. The names are pointers into strings of this object and of the zone
  // grid's registry entry, valid only while those strings stay unchanged.
  const char* zoneFile = ZoneGridEntry().fileName.c_str();
  const char* control = controlFilePath.c_str();
  const char* n = name.c_str();
  const char* f0 = stations[0].fileName.c_str();
  const char* f1 = stations[1].fileName.c_str();
  const int a0 = int(stations[0].additionalColumns);
  const int a1 = int(stations[1].additionalColumns);
  // Undoes the squaring at the end of ReadSection, so that the text shows the limit as it was
  // given.
  const double shownDistance = idwWeight == 2 ? std::sqrt(maxDistance) : maxDistance;
  // The buffer grows with the longest permitted line because several file names enter the text;
  // snprintf cuts whatever would still go beyond it.
  std::vector<char> text(8192 + 3 * kMaxLine);
  char* t = text.data();
  const size_t size = text.size();
  switch (method) {
    case kIdw:
      std::snprintf(t, size,
                    "%s interpolated with idw from %s, zones from %s, weighting = %4.1f,  maxentf = %8.0f, control "
                    "file %s, additional columns: %d",
                    n, f0, zoneFile, idwWeight, shownDistance, control, a0);
      break;
    case kRegression: {
      std::string s = std::string(n) + " interpolated with regression from ";
      s += " " + regression.fileName + ",";
      s += std::string(" zones from ") + zoneFile + ", control file: " + control;
      std::snprintf(t, size, "%s", s.c_str());
      break;
    }
    case kIdwRegression:
      std::snprintf(t, size,
                    "%s interpolated with idw+regression from %s, zones from %s,weighting = %4.1f, fraction distance: "
                    "= %4.1f max distance = %8.0f, control file %s, additional columns: %d",
                    n, f0, zoneFile, idwWeight, idwFraction, shownDistance, control, a0);
      break;
    case kThiessen:
      std::snprintf(t, size, "%s interpolated with Thiessen from %s, zones from %s, control file %s, additional columns: %d",
                    n, f0, zoneFile, control, a0);
      break;
    case kBilinear:
      std::snprintf(t, size,
                    "%s interpolated with bilinear interpolation from %s, zones from %s, control file %s, additional "
                    "columns: %d",
                    n, f0, zoneFile, control, a0);
      break;
    case kBilinearGradientsResiduals:
      std::snprintf(t, size,
                    "%s interpolated with bilinear interpolation of gradients (%s, add. col.: %d) and residuals (%s, "
                    "add. col.: %d), linearly combined, zones from %s, control file %s",
                    n, f0, a0, f1, a1, zoneFile, control);
      break;
    case kSpline:
      std::snprintf(t, size,
                    "%s interpolated with bicubic spline interpolation (%s, add. col.: %d), zones from %s, control "
                    "file %s",
                    n, f0, a0, zoneFile, control);
      break;
    case kSplineGradientsResiduals:
      std::snprintf(t, size,
                    "%s interpolated with bicubic spline interpolation of gradients (%s, add. col.: %d) and residuals "
                    "(%s, add. col.: %d), linearly combined, zones from %s, control file %s",
                    n, f0, a0, f1, a1, zoneFile, control);
      break;
    case kReadGrid:
      std::snprintf(t, size,
                    "%s read in from grids containing already interpolated data (%s, add. col.: %d) zones from %s, "
                    "control file %s",
                    n, f0, a0, zoneFile, control);
      break;
    case kStationRegression:
      std::snprintf(t, size, "%s interpolated with elevation dependent regression for values taken from %s, control file %s",
                    n, f0, control);
      break;
    case kIdwStationRegression:
      std::snprintf(t, size,
                    "%s interpolated with elevation dependent regression + idw, all values taken from %s, control "
                    "file %s",
                    n, f0, control);
      break;
    case kThiessenLapseRate:
      std::snprintf(t, size,
                    "%s interpolated with Thiessen plus elevation lapserate, all values taken from %s, control file %s",
                    n, f0, control);
      break;
    // The constructor refuses numbers outside 1 to 12 before this runs and each of those has its
    // case, so this branch only guarantees an empty text.
    default:
      t[0] = '\0';
  }
  description = t;
}

void meteointerpol::CreateStatistics() {
  // The table accumulates in its own copy of the zone table.
  statisticsZones.assign(size_t(zoneCount) + 1, ZoneRecord{});
  // Entries 0 to zoneCount are copied, hence the one extra element above. Only the code and the
  // relative area are taken over; the other fields keep their default values. Without a zone table
  // all records stay at their defaults.
  for (int i = 0; i <= zoneCount && zoneTable; ++i) {
    statisticsZones[i].code = zoneTable[i].code;
    statisticsZones[i].relArea = zoneTable[i].relArea;
  }
  std::vector<char> fileName(kStatisticsNameBytes, '\0');
  std::snprintf(fileName.data(), fileName.size(), "%s", statisticsName.c_str());
  const SubmodelSettings* s = settings_;
  int rc = 0;
  // The statistics object receives a pointer to the elements of statisticsZones, so this vector
  // must not be resized while the object is in use.
  statistics = std::make_unique<zonalstatistic>(
      rc, log, s ? s->statRegistry : nullptr, s ? s->statRegistrySize : 0, relCellArea, nrows, ncols,
      statisticsZones.data(), zoneCount, statisticsCode, kStatisticsDecimals, fileName.data(),
      outputDirectory.c_str(), s ? s->outputListCount : 0, s ? s->outputListCodes : nullptr);
  // The statistics constructor reports a failure through rc. It is thrown as a plain integer, the
  // form in which this class's constructor passes on its own error code, and before any header is
  // written.
  if (rc != 0) throw rc;
  statistics->WriteHeader(description.c_str(), moduleName.c_str(), s ? s->statRegistry : nullptr,
                          s ? s->statRegistrySize : 0);
}

// ---------------------------------------------------------------- scenario month grids

void meteointerpol::LoadScenarioMonthGrid(long month) {
  // Brings any month number into 1 to 12: 13 gives 0 and then 1, 12 gives 11 and then 12, and 0
  // gives -1, which becomes 11 and then 12. The extra step for negative values is needed because
  // the remainder in C++ takes the sign of the dividend.
  long m = (month - 1) % 12;
  if (m < 0) m += 12;
  ++m;
  const std::string& file = scenarioMonthFiles[size_t(m)];
  // The grid of another month is replaced at the same registry entry.
  if (scenarioGrid) {
    // The entry is cleared only if it still holds this very grid, and before the memory is freed,
    // so that the registry never points to freed rows.
    if (scenarioIndex > 0 && registry[scenarioIndex].grid == scenarioGrid) UnregisterGrid(scenarioIndex);
    FreeMatrix(scenarioGrid, 1, nrows, 1, ncols);
    scenarioGrid = nullptr;
  } else {
    // At the first load the entry right behind the result grid is preferred. It counts as free
    // only when both its names are empty; otherwise, or beyond the end of the registry, a free
    // entry is searched for. Later loads keep the index found here.
    scenarioIndex = resultIndex + 1;
    if (scenarioIndex >= kRegistryFull || !registry[scenarioIndex].fileName.empty() ||
        !registry[scenarioIndex].gridName.empty())
      scenarioIndex = FreeGridIndex();
  }
  // The month grid spans all rows of the model and not just those of the process; the registration
  // below and both places that free it rely on the bounds 1 to nrows.
  ReadGrid(file, &scenarioGrid, 0, true, true, 0.0, false, true, false);
  const FormedGridName gridName = grids::InputGridName(grids::kScenarioGrid, name);
  RegisterGrid(scenarioIndex, file.c_str(), scenarioGrid, nullptr, 1, gridName, 0, 1, nrows);
  // Set last, so that a read that throws does not leave the new month marked as loaded.
  scenarioMonthLoaded = int32_t(m);
}

void meteointerpol::WriteOutput() { AggregateGrid(resultIndex, 1, false); }

// ---------------------------------------------------------------- small operations

void meteointerpol::SetCurrentDateFrom(const meteo::RecordDate& d) {
  currentYear = d.year;
  currentMonth = d.month;
  currentDay = d.day;
  currentHour = d.hour;
}

// Until a start record has set the date, all four results are the missing marker.
void meteointerpol::GetDate(long* hourOut, long* dayOut, long* monthOut, long* yearOut) {
  *hourOut = long(currentHour);
  *dayOut = long(currentDay);
  *monthOut = long(currentMonth);
  *yearOut = long(currentYear);
}

meteo::MethodSettings meteointerpol::MethodSettingsOf() const {
  meteo::MethodSettings m;
  m.method = method;
  m.stationNodata = dataNodata;
  m.modelNodata = nodata;
  // The limit goes in as it was read, because maxDistance already holds the square when the weight
  // is 2.
  m.idw = meteo::MakeIdwSettings(idwWeight, maxDistanceRead, anisotropyRatio);
  m.idwFraction = idwFraction;
  m.lapse = meteo::MakeLapseRateSettings(lapseRate, inversionHeight, upperLapseRate, pTypeFlag != 0);
  return m;
}

// Copies the eleven coefficients from the flat array, addressed by named positions, into the
// struct, whose arrays count from 1. It has to mirror SetRegressionCoefficients: a coefficient
// added to only one of the two would be lost on the way.
void meteointerpol::GetRegressionCoefficients(meteo::RegressionCoefficients& k) const {
  const double* c = regression.coefficients;
  k.a[1] = c[meteo::kA1];
  k.b[1] = c[meteo::kB1];
  k.h1 = c[meteo::kH1];
  k.a[2] = c[meteo::kA2];
  k.b[2] = c[meteo::kB2];
  k.h2 = c[meteo::kH2];
  k.a[3] = c[meteo::kA3];
  k.b[3] = c[meteo::kB3];
  k.c0 = c[meteo::kC0];
  k.cx = c[meteo::kCx];
  k.cy = c[meteo::kCy];
}

// Overwrites all eleven entries, so a caller that wants to change a single one has to fetch the
// whole set first.
void meteointerpol::SetRegressionCoefficients(const meteo::RegressionCoefficients& k) {
  double* c = regression.coefficients;
  c[meteo::kA1] = k.a[1];
  c[meteo::kB1] = k.b[1];
  c[meteo::kH1] = k.h1;
  c[meteo::kA2] = k.a[2];
  c[meteo::kB2] = k.b[2];
  c[meteo::kH2] = k.h2;
  c[meteo::kA3] = k.a[3];
  c[meteo::kB3] = k.b[3];
  c[meteo::kC0] = k.c0;
  c[meteo::kCx] = k.cx;
  c[meteo::kCy] = k.cy;
}

// Runs when the last interpolator sharing the pair lets go of it. The bounds have to be those used
// for the allocation in MakeCellCentres, which is why the struct carries them itself.
CellCentreGrids::~CellCentreGrids() {
  memory_handling m;
  m.FreeMatrix(x, firstRow, lastRow, 1, lastColumn);
  m.FreeMatrix(y, firstRow, lastRow, 1, lastColumn);
}

// Takes over the pair of another input if it covers exactly the same rows and columns, and
// otherwise computes its own. Sharing saves two grids per input, and since several inputs may use
// them, their contents must not be altered after this.
void meteointerpol::MakeCellCentres(std::shared_ptr<const CellCentreGrids> shared) {
  double** corners[2] = {registry[FindGrid(grids::kCoordX)].grid, registry[FindGrid(grids::kCoordY)].grid};
  // The cell size grids are optional: an index of 0 means not registered, and a null pointer is
  // then handed on.
  const int sx = LookupGrid(grids::kCellSizeX, false), sy = LookupGrid(grids::kCellSizeY, false);
  const long r0 = firstRowOfProcess, r1 = lastRowOfProcess;
  // The centres follow from the set-up's grids alone, which every input of the run sees alike.
  if (!shared || shared->firstRow != r0 || shared->lastRow != r1 || shared->lastColumn != ncols) {
    auto own = std::make_shared<CellCentreGrids>();
    own->firstRow = r0;
    own->lastRow = r1;
    own->lastColumn = ncols;
    own->x = matrix(r0, r1, 1, ncols, nrows);
    own->y = matrix(r0, r1, 1, ncols, nrows);
    meteo::CellCentres(Geometry(), r0, r1, corners[0], corners[1], sx ? registry[sx].grid : nullptr,
                       sy ? registry[sy].grid : nullptr, own->x, own->y);
    shared = std::move(own);
  }
  // The shared pointer keeps the grids alive, while coordX and coordY are plain views into them.
  // ReleaseAll therefore clears those two without freeing them.
  centres_ = std::move(shared);
  coordX = centres_->x;
  coordY = centres_->y;
}

void meteointerpol::SetStopDate() { SetEndDate(currentYear, currentMonth, currentDay, currentHour); }

void meteointerpol::FlushStatistics() {
  // After ReleaseAll there is no table left, and the call does nothing.
  if (statistics) statistics->Flush();
}

void meteointerpol::DeleteModule() {
  *log << "DEBUG: deleting interpolator for " << name << "[end-entry]";
  // Comes before the base class cleans up, because the release still uses the registry and the
  // matrix routines inherited from it.
  ReleaseAll();
  modelobject::DeleteModule();
}

void meteointerpol::ReleaseAll() {
  // This method can be reached from a failed construction, from DeleteModule and from the
  // destructor. The flag is set before any work, so a second call returns at once and nothing is
  // freed twice.
  if (released_) return;
  released_ = true;
  // Clears a registry entry only if it still holds the given grid, since the index may have gone
  // to another grid meanwhile. It has to be called before the grid is freed and its pointer set to
  // null.
  auto unregister = [&](int& index, double**& grid) {
    if (index > 0 && registry && registry[index].grid == grid) UnregisterGrid(index);
    index = 0;
  };
  if (scenarioGrid) {
    unregister(scenarioIndex, scenarioGrid);
    FreeMatrix(scenarioGrid, 1, nrows, 1, ncols);
    scenarioGrid = nullptr;
  }
  scenarioMonthFiles.clear();
  scenarioPoints.clear();
  if (result) {
    // The helper sets the index it receives to 0; the copy leaves resultIndex itself unchanged.
    int index = resultIndex;
    unregister(index, result);
    FreeMatrix(result, resultFirstRow, resultLastRow, 1, ncols);
    result = nullptr;
  }
  if (rotatedX) {
    unregister(rotatedXIndex, rotatedX);
    FreeMatrix(rotatedX, firstRowOfProcess, lastRowOfProcess, 1, ncols);
    rotatedX = nullptr;
  }
  if (rotatedY) {
    unregister(rotatedYIndex, rotatedY);
    FreeMatrix(rotatedY, firstRowOfProcess, lastRowOfProcess, 1, ncols);
    rotatedY = nullptr;
  }
  centres_.reset();
  coordX = coordY = nullptr;
  interpX = interpY = nullptr;
  if (statistics) {
    statistics->Release();
    statistics.reset();
  }
  // The surface keeps a pointer to the mesh and so has to go before the mesh is replaced by an
  // empty one.
  splineSurface.reset();
  mesh = meteo::StationMesh{};
  lookup = meteo::LookupGrid{};
  if (secondResultGrid) {
    FreeMatrix(secondResultGrid, firstRowOfProcess, lastRowOfProcess, 1, ncols);
    secondResultGrid = nullptr;
  }
  // Clearing a vector alone keeps its memory, so shrink_to_fit follows to ask for it back. Only
  // the record buffers are dropped; names and coordinates of the stations stay in place.
  for (meteo::StationFile& f : stations) {
    f.recordDates.clear();
    f.recordDates.shrink_to_fit();
    f.recordUnreadable.clear();
    f.recordUnreadable.shrink_to_fit();
    f.recordValues.clear();
    f.recordValues.shrink_to_fit();
  }
  regression.recordDates.clear();
  regression.recordDates.shrink_to_fit();
  regression.recordCoefficients.clear();
  regression.recordCoefficients.shrink_to_fit();
  if (gridList.file) {
    std::fclose(gridList.file);
    gridList.file = nullptr;
  }
  // An error thrown inside ReadSection skips the closing at its end, so the control file may still
  // be open here.
  DropControlFile();
}
