#include "driver/submodel/teilmod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "framework/controllines.h"
#include "framework/diaglog.h"
#include "framework/textformat.h"
#include "setup/defltuzr.h"

namespace {
constexpr int kDaysNoLeap[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

double Mod360(double v) { return std::fmod(v, 360.0); }
}  // namespace

void ApplyRunSettings(modelobject& m, const SubmodelSettings& s) {
  static_cast<RunFrame&>(m) = s;  // extent, zones, dates, shared tables, output modes, directories
  m.minToIntEndHours = s.minToIntEnd / 60.0;
  m.SetEndDate(s.endYear, s.endMonth, s.endDay, s.endHour);  // and its DateKey
  m.registry = s.registry;
  m.irrigationTable = s.irrigationTable;
}

teilmodellklasse::teilmodellklasse(const SubmodelSettings& s, const char* name, bool sectionRequired)
    : modelobject(s.log, s.controlFile.c_str(), 0, s.writeAsciiGrids, s.writeDoubleGrids,
                  s.inputDirectory.c_str(), s.outputDirectory.c_str(), s.rowRanges[0], s.rowRanges[1],
                  s.rowRanges[2], s.spinUpSwitch, s.responseUnits) {
  substeps = s.substeps;
  if (!s.zoneCodeMap) return;  // no zone table: the sub-model stays inactive and reads nothing

  ApplyRunSettings(*this, s);
  statRegistry = s.statRegistry;
  statRegistrySize = s.statRegistrySize;
  latitude = s.latitude;
  longitude = s.longitude;
  meridian = s.meridian;
  timeShift = s.timeShift;
  outputListCount = s.outputListCount;
  outputListCodes = s.outputListCodes;
  if (outputListCodes) outputListCodes[0] = outputListCount;
  if (registry) {
    if (int i = LookupGrid(grids::kRelCellArea, false)) relCellArea = registry[i].grid;
    zoneGrid = ZoneGridEntry().grid;
  }
  moduleName = name ? name : "";
  if (moduleName.size() > 100) moduleName.resize(100);

  *log << "DEBUG: initializing module " << moduleName << "[end-entry]";
  OpenControlFile();
  const std::string section = "[" + moduleName + "]";
  // An optional section is looked for without a report: its absence is no failure, and a run that
  // succeeds must not carry a FATAL entry.
  if (!SeekKeyword(section.c_str(), sectionRequired)) {
    flowControl = 0;
    CloseControlFile();
    return;
  }
  ReadValue(controlFile, "%d", &flowControl, "flow control parameter for ");
  ReadValue(controlFile, "%lf", &timeStep, "time interval for ");
  // A model that runs divides by its step (rates per minute, steps per day), sizes tables by it (the hours
  // of daylight of a step) and counts its seconds in int (sub-steps of overland flow): a step lies above 0
  // minutes and is no longer than a leap year. An inactive model may carry any interval.
  constexpr ValueRange kStepRange{0, 366 * 1440.0, true, false};
  if (flowControl != 0 && !kStepRange.Contains(timeStep))
    ControlFileValueError("time interval for ", moduleName + ": ", timeStep, kStepRange, 63);
  // An inactive sub-model is checked too: the shift belongs to the meteorological data of the whole run.
  if (minToIntEnd / 60.0 > timeStep / 60.0 + 0.00001)
    ThrowFatal(log, 63, "FATAL: \n-------- error --------\n\nthe time step ", timeStep,
               " minutes as given in the section for the module ", moduleName,
               " \nis shorter than the parameter min_to_int_end with ", minToIntEnd,
               " minutes\nfrom the [program_output]-section which gives the shift from \nthe hour entry of meteo-data "
               "to the time step end\nthis parameter (the 4-th in the section [program_output])\nshould be set to 0 "
               "if the hour markes the end of the time step\ne.g. like in \"1984 01 01 24\" for daily time steps -> "
               "parameter set to 0\nand it should set to the variable $time, if the hour marks the time step "
               "start\ne.g. like in \"1984 01 01 00\" for daily time steps -> parameter set to 1440 or $time\n\n"
               "-------- error --------");
  stepsPerDay = timeStep > 0 ? 1440.0 / timeStep : 0.0;
  if (flowControl == 0) CloseControlFile();
}

void teilmodellklasse::ReportFpe(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4,
                                 double a5) {
  if (fpeFlag == 1) {
    *log << "INFO: fpe in i1: " << i1 << ", i2: " << i2 << ", i3: " << i3 << ", i4: " << i4 << "\na1: " << a1
         << " a2: " << a2 << " a3: " << a3 << " a4: " << a4 << " a5: " << a5 << " " << "[end-entry]";
    fpeFlag = 2;
  } else {
    fpeFlag = 0;
  }
}

// ---------------------------------------------------------------- solar geometry

int teilmodellklasse::DaysBeforeMonth(long month) {
  int n = 0;
  for (long m = 1; m < month && m <= 12; ++m) n += kDaysNoLeap[m];
  return n;
}

double teilmodellklasse::SolarDeclination(long day, long month) {
  return -23.4 * std::cos((DaysBeforeMonth(month) + day + 10) / 58.09155423);
}

double teilmodellklasse::EquationOfTime(long day, long month) {
  const long m = month < 1 ? 1 : (month > 12 ? 12 : month);
  const double d = kDaysNoLeap[m];
  return ((d - day + 1) / d) * kEquationOfTime[m] / 60.0 + ((day - 1) / d) * kEquationOfTime[m + 1] / 60.0;
}

void teilmodellklasse::SunriseSunset(long day, long month, double* rise, double* set, double lat, double lon) {
  lat = Mod360(lat);
  lon = Mod360(lon);
  const double delta = SolarDeclination(day, month) * kPi / 180.0;
  const double e = EquationOfTime(day, month);
  const double x = std::tan(lat * kPi / 180.0) * std::tan(delta);
  if (std::fabs(x) > 1) {
    *rise = 24;
    *set = 0;
    return;
  }
  const double h = x == 0 ? 6.0 : (12.0 / kPi) * std::acos(x);
  *rise = h + (meridian - lon) / 15.0 - e;
  *set = 24.0 - h + (meridian - lon) / 15.0 - e;
}

double teilmodellklasse::SunElevation(long day, long month, double lat, double lon, double hourOfDay) {
  const double delta = SolarDeclination(day, month) * kPi / 180.0;
  const double t = hourOfDay + (lon - meridian) / 15.0 + EquationOfTime(day, month);
  const double omega = (12.0 - t) * 15.0 * kPi / 180.0;
  const double phi = lat * kPi / 180.0;
  const double s = std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(omega);
  const double z = std::acos(std::clamp(s, -1.0, 1.0)) * 180.0 / kPi;
  return s >= 0 ? 90.0 - z : z - 90.0;
}

void teilmodellklasse::SunAzimuthElevation(long day, long month, double* azimuth, double* elevation, double lat,
                                           double lon, double hourOfDay) {
  lat = Mod360(lat);
  lon = Mod360(lon);
  const double delta = SolarDeclination(day, month) * kPi / 180.0;
  const double t = std::fmod(hourOfDay + (lon - meridian) / 15.0 + EquationOfTime(day, month) + 24.0, 24.0);
  const double omega = (12.0 - t) / 12.0 * kPi;
  const double phi = lat * kPi / 180.0;
  const double s = std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(omega);
  *elevation = kPi / 2.0 - std::acos(std::clamp(s, -1.0, 1.0));
  const double c =
      (std::sin(delta) * std::cos(phi) - std::sin(phi) * std::cos(delta) * std::cos(omega)) / std::sqrt(1.0 - s * s);
  *azimuth = (c > -1 && c < 1) ? std::acos(c) : 3.14159265359;
  if (t > 12) *azimuth = 6.28318530718 - *azimuth;
}

double teilmodellklasse::IncidenceCosine(double a, double tilt, double b, double zenith) {
  return std::cos(zenith) * std::cos(tilt) + std::sin(zenith) * std::sin(tilt) * std::cos(b - a);
}

void teilmodellklasse::DaylightFraction() {
  const double shift = minToIntEndHours;
  const double dt = timeStep;
  const double E = double(hour) + shift;
  const double S = dt > 1440 ? E - 24 : E - dt / 60.0;
  double R, T;
  SunriseSunset(day, month, &R, &T, latitude, longitude);
  R = std::fmod(R + 24, 24);
  T = std::fmod(T + 24, 24);
  sunrise = R;
  sunset = T;
  const double L = dt > 1440 ? 24 : dt / 60.0;
  // Sunrise and sunset collapse to the same hour both in polar day and polar night; only the sign of the
  // day-length argument tells them apart, and in polar night there is no daylight at all.
  const double x = std::tan(Mod360(latitude) * kPi / 180.0) * std::tan(SolarDeclination(day, month) * kPi / 180.0);
  if (x < -1) {
    nightBeforeSunrise = 0;
    nightAfterSunset = L;
    nightFraction = 1;
    dayFraction = 0;
    nightFlag = 1;
    return;
  }
  const double B = (S <= R && R < E) ? R - S : 0.0;
  double A;
  if (T > R) {
    if (R < E && E < T) A = 0;
    else if (S < T && T < E) A = E - T;
    else A = dt / 60.0;
  } else {
    if (T > E) A = 0;
    else if (T > S) A = E - T;
    else if (R > E) A = dt / 60.0;
    else A = 0;
  }
  double N = (A + B) / L;
  if (N > 1) N -= 1;
  nightBeforeSunrise = B;
  nightAfterSunset = A;
  if (N > 0.95) {
    dayFraction = 0;
    nightFraction = 1;
    nightFlag = 1;
  } else {
    dayFraction = 1 - N;
    nightFraction = N;
    nightFlag = dayFraction < 0.05 ? 1 : 0;
  }
}

// ---------------------------------------------------------------- step and progress

void teilmodellklasse::WriteProgress(const char* label, long h, long d, long m, long y, const char* suffix) {
  if (ProgressDue(reportInterval, h, d, m, y, long(minToIntEndHours)))
    *log << std::setw(20) << label << " " << d << "." << m << "." << y << " " << h << ". h "
         << "(time of meteo data)" << suffix << "[end-entry]";
}

void teilmodellklasse::RunStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  hour = h;
  day = d;
  month = m;
  year = y;
  WriteProgress(moduleName.c_str(), h, d, m, y);
}

// ---------------------------------------------------------------- zone ranking

std::string teilmodellklasse::UserControlFile() const {
  const std::string compiled = ".$$$";
  const std::string& path = controlFilePath;
  if (path.size() > compiled.size() && path.compare(path.size() - compiled.size(), compiled.size(), compiled) == 0)
    return path.substr(0, path.size() - compiled.size());
  return path;
}

void teilmodellklasse::RequireWritableSubstep(double seconds, const char* block, const std::string& file) {
  const double longest = timeStep * 60.0, shortest = longest / defaultini::kMaxSubsteps;
  // The writers divide the step in their own order of operations: a last bit off is the same length.
  constexpr double kRounding = 1e-12;
  if (seconds >= shortest * (1 - kRounding) && seconds <= longest * (1 + kRounding)) return;
  ThrowFatal(log, 71, "FATAL: error in storage file content reading the soil sub-step of the block [", block, "]:\n",
             OutOfRangeText(seconds, Between(shortest, longest)), " s: no run with the time interval of ",
             NumberText(timeStep), " minutes writes it (its step over 1 to ", defaultini::kMaxSubsteps,
             " soil sub-steps), in storage file ", file, "\nTavrel throws...");
}

void teilmodellklasse::SayNoFlowTimes() {
  *log << "WARNING: " << moduleName
       << ": There was no flow travel time grid for surface runoff read in (\"flow_times\"): all surface runoff "
          "will be routed immediately to the outlet of the subbasin (except the effects of a linear reservoir); a "
          "flow travel time grid holds each cell's travel time to its subbasin's outlet in seconds, which are "
          "reclassified into model time steps"
       << "[end-entry]";
}

// ---------------------------------------------------------------- the table per subbasin

const char* const teilmodellklasse::kSubbasinTableHelp =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first AND the last "
    "subbasin code have\nto be specified with all their parameters like this:\n(if the smallest code is 1 and the "
    "largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all "
    "subcatchments with zone-codes ranging from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

namespace {

// Passes the "&" that continue a line, each with what follows it on its line; true when it passed one.
bool PassContinuationsIn(FILE* f) {
  bool passed = false;
  for (;;) {
    int ch = std::getc(f);
    while (ch == ' ' || ch == '\t') ch = std::getc(f);
    if (ch != '&') {
      if (ch != EOF) std::ungetc(ch, f);
      return passed;
    }
    passed = true;
    while ((ch = std::getc(f)) != EOF && ch != '\n') {
    }
  }
}

// True when the current line holds nothing more than blanks (the file is left at its line end).
bool LineEndsHere(FILE* f) {
  int ch = std::getc(f);
  while (ch == ' ' || ch == '\t') ch = std::getc(f);
  if (ch != EOF) std::ungetc(ch, f);
  return ch == EOF || ch == '\n' || ch == '\r';
}

// What stands on the rest of the current line, read without moving the file: the numbers before a "&" and
// whether one stands there, continuing the line on the next. A word that is no number (a comment) ends the
// look: what follows it is comment, a "&" there too.
struct LineRest {
  int numbers = 0;
  std::string first;  // the first of the numbers, as written
  bool goesOn = false;
};
LineRest PeekLineRest(FILE* f) {
  LineRest rest;
  const long at = std::ftell(f);
  std::string line;
  for (int ch; (ch = std::getc(f)) != EOF && ch != '\n';) line.push_back(char(ch));
  std::fseek(f, at, SEEK_SET);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    if (line[i] == '&') {
      rest.goesOn = true;
      break;
    }
    const char* start = line.c_str() + i;
    const char* p = start;
    double v = 0;
    if (ScanReal(p, v) == RealScan::Missing || (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '&'))
      break;
    if (rest.numbers++ == 0) rest.first.assign(start, p);
    i = size_t(p - line.c_str());
  }
  return rest;
}

}  // namespace

bool teilmodellklasse::PassContinuations() { return controlFile && PassContinuationsIn(controlFile); }

std::string teilmodellklasse::WrittenLine(long at) {
  int64_t line = 1;
  if (FILE* f = controlFile) {
    const long here = std::ftell(f);
    std::rewind(f);
    for (long i = 0; i < at; ++i) {
      const int ch = std::getc(f);
      if (ch == EOF) break;
      if (ch == '\n') ++line;
    }
    std::fseek(f, here, SEEK_SET);
  }
  const std::string user = UserControlFile();
  // The compiled copy leaves out comment lines and symbol definitions: its line is found in the user's file.
  if (user != controlFilePath) {
    if (const int64_t written = UserLineOfCompiledLine(user, line)) return user + ", line " + std::to_string(written);
    return controlFilePath + ", line " + std::to_string(line);
  }
  return user + ", line " + std::to_string(line);
}

std::vector<int32_t> teilmodellklasse::ReadSubbasinCodes(const int32_t* map, int32_t largest) {
  FILE* f = controlFile;
  std::vector<int32_t> codes;
  auto isCode = [&](long long c) { return c >= 1 && c <= largest && map[c] != 0; };
  auto given = [&](long long c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
  auto fail = [&](long at, const auto&... what) {
    ThrowFatal(log, 10, "FATAL: error in control file ", WrittenLine(at), ", [", moduleName,
               "]: the line of subbasin codes of the table per subbasin ", what...,
               ": it lists codes of the zone grid rising up to its largest one, each once (a code left out takes "
               "the values of the code before it); the run ends");
  };
  auto noCode = [&](long at, const std::string& code) {
    ThrowFatal(log, 10, "FATAL: \n-----------------error------------\nerror! there is no code ", code, " (from ",
               WrittenLine(at), ") for a subbasin in ", moduleName, kSubbasinTableHelp);
  };
  // A code after a "&", or on the line of the code before it, that does not rise: given twice, or out of order.
  auto notRising = [&](long at, long long c, int32_t before) {
    if (given(c)) fail(at, "gives code ", c, " twice");
    fail(at, "gives code ", c, " after code ", before);
  };
  long lastAt = 0;
  for (;;) {
    // Whether a code would continue the line of codes: one on the same line, or on the next after a "&". Codes
    // that end before the largest one (a comment after them, or values of the next line, which do not rise)
    // leave that code without values.
    bool onTheLine = true;
    if (!codes.empty()) {
      const bool continued = PassContinuationsIn(f);
      onTheLine = continued || !LineEndsHere(f);
    }
    int32_t c = 0;
    const IntegerScan scan = ScanInteger(f, c);
    const long at = std::ftell(f);
    if (!codes.empty()) {
      const int32_t before = codes.back();
      if (scan == IntegerScan::Read && c <= before && onTheLine) notRising(at, c, before);
      if (scan == IntegerScan::Missing || (scan == IntegerScan::Read && c <= before)) {
        // The subbasins' grid, which the set-up always registers; the zone grid stands in for it otherwise.
        const int index = LookupGrid(grids::kZonegridSoilmodel, false);
        const GridEntry& entry = index ? registry[index] : ZoneGridEntry();
        double** zones = entry.grid;
        std::string where;
        for (long r = 1; zones && r <= nrows && where.empty(); ++r)
          for (long col = 1; zones[r] && col <= ncols; ++col)
            if (zones[r][col] != nodata && std::floor(zones[r][col] + 0.5) == largest) {
              where = " (at row " + std::to_string(r) + ", column " + std::to_string(col) + ", for one)";
              break;
            }
        std::string file = entry.fileName;  // as the set-up read it, from the input folder
        PrefixPath(inputDirectory.c_str(), file);
        fail(lastAt, "ends after code ", before, ", but the zone grid ", file, " holds subbasin code ", largest, where);
      }
    }
    if (scan != IntegerScan::Read)
      ThrowFatal(log, 10, "FATAL: \n-----------------error------------\nerror reading code[",
                 codes.empty() ? 0 : codes.back(), "] (from ", WrittenLine(at), ") for ", moduleName,
                 kSubbasinTableHelp);
    if (!isCode(c)) noCode(at, std::to_string(c));
    codes.push_back(c);
    lastAt = at;
    if (c >= largest) break;
  }
  // Codes that go on after the largest one, on its line or after a "&", can only be codes given already or
  // none of the zone grid: passed over, they would leave the user's table a column longer than the one read
  // (over a "&" the values of the next line would take their place).
  if (const LineRest rest = PeekLineRest(f); rest.goesOn || rest.numbers > 0) {
    long at = std::ftell(f);
    std::string next = rest.first;
    if (next.empty()) {
      PassContinuationsIn(f);
      int32_t c = 0;
      if (ScanInteger(f, c) == IntegerScan::Read) next = std::to_string(c);
      at = std::ftell(f);
      if (next.empty()) fail(at, "goes on after the largest code ", largest, " over a \"&\" with no code");
    }
    char* end = nullptr;
    const long long c = std::strtoll(next.c_str(), &end, 10);
    if (*end == '\0' && isCode(c)) notRising(at, c, largest);
    noCode(at, next);
  }
  SkipRestOfLine(f);
  return codes;
}

RealScan teilmodellklasse::ReadSubbasinValue(const std::string& parameter, int read, int expected, double& value) {
  FILE* f = controlFile;
  PassContinuationsIn(f);
  // A value missing from its line would be taken from the next line, and every line below would shift.
  const RealScan r = LineEndsHere(f) ? RealScan::Missing : ScanReal(f, value);
  if (r == RealScan::Missing)
    ThrowFatal(log, 10, "FATAL: error in control file ", WrittenHere(), ", [", moduleName, "]: the line of ", parameter,
               " in the table per subbasin holds ", read, read == 1 ? " value" : " values",
               ", but the line of subbasin codes gives ", expected, expected == 1 ? " code" : " codes",
               ": a line holds one value for each code given; the run ends");
  return r;
}

void teilmodellklasse::EndSubbasinValues(const std::string& parameter, int expected) {
  FILE* f = controlFile;
  // Values after the last one, or a "&" that continues the line, would hand the next line's values to this
  // one's: every later line would shift by as many values. Numbers after the last value on its own line
  // belong to no code: passed over, the user's table would be a column longer than the one read. A word
  // after the values is the line's label, and what follows it is label too.
  const LineRest rest = PeekLineRest(f);
  if (!rest.goesOn && rest.numbers > 0) {
    const int held = expected + rest.numbers;
    ThrowFatal(log, 10, "FATAL: error in control file ", WrittenHere(), ", [", moduleName, "]: the line of ",
               parameter, " in the table per subbasin holds ", held, " values, but the line of subbasin codes gives ",
               expected, expected == 1 ? " code" : " codes", ": a line holds one value for each code given; the run ends");
  }
  if (rest.goesOn) {
    const int held = expected + rest.numbers;
    ThrowFatal(log, 10, "FATAL: error in control file ", WrittenHere(), ", [", moduleName, "]: the line of ",
               parameter, " in the table per subbasin holds ", held, held == 1 ? " value" : " values",
               " and goes on over a \"&\", but the line of subbasin codes gives ", expected,
               expected == 1 ? " code" : " codes",
               ": a line holds one value for each code given, and a \"&\" after them continues them on the next "
               "line; the run ends");
  }
  SkipRestOfLine(f);
}

void teilmodellklasse::RequireControlPointInBasin(long row, long column) {
  if (row < 1 || column < 1 || row > nrows || column > ncols || !zoneGrid || zoneGrid[row][column] != nodata) return;
  std::string file = ZoneGridEntry().fileName;  // as the set-up read it, from the input folder
  PrefixPath(inputDirectory.c_str(), file);
  ThrowFatal(log, 8, "FATAL: in modul ", moduleName, ":\nthe control point (row ", row, ", column ", column,
             ") lies in a cell outside the basin: the zone grid ", file,
             " holds nodata there; give a cell of the basin (Input as row col) or 0 0 for none");
}

void teilmodellklasse::RankZones(double**& zoneGridOut, std::vector<ZoneRecord>& zonesOut,
                                 std::vector<int32_t>& codeMapOut, int32_t& zoneCountOut, int32_t& largestCodeOut) {
  const int index = FindGrid(grids::kZonegridSoilmodel);
  double** grid = registry[index].grid;
  const std::string& file = registry[index].fileName;
  zoneGridOut = grid;
  *log << "ranking zones from " << file << " for " << moduleName << "[end-entry]";
  if (processNumber != 0) return;

  // Codes are bounded (0..32767), so marking them and walking the marks gives the ascending order in
  // linear time.
  std::vector<uint8_t> present(kZoneMapSize, 0);
  int32_t count = 0, largest = 0;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const double v = grid[r][c];
      if (v == nodata) continue;
      const double code = std::floor(v + 0.5);
      if (code < 0 || code > kMaxZoneCode)
        ThrowFatal(log, 3, "FATAL: wrong zone index in ", file, "!\n Zones have to range from 0 to ", kMaxZoneCode,
                   "!");
      const int k = int(code);
      if (!present[k]) {
        present[k] = 1;
        if (++count > kMaxZones)
          ThrowFatal(log, 4, "FATAL: too much zones in ", file, ", (max. ", kMaxZones, "!)");
        largest = std::max(largest, k);
      }
    }
  }
  zonesOut.assign(size_t(count) + 1, ZoneRecord{0, 0, 0, 0, 0});
  zonesOut[0] = ZoneRecord{0, 0, 1, 1, 0};
  codeMapOut.assign(size_t(largest) + 1, 0);
  int32_t n = 0;
  for (int k = 0; k <= largest; ++k)
    if (present[k]) {
      codeMapOut[k] = ++n;
      zonesOut[n].code = k;
    }
  double total = 0;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const double v = grid[r][c];
      if (v == nodata) continue;
      ZoneRecord& z = zonesOut[codeMapOut[int(std::floor(v + 0.5))]];
      const double w = relCellArea ? relCellArea[r][c] : 1.0;
      z.cellCount += 1;
      z.areaSum += w;
      z.areaSum2 += w;
      total += 1;
    }
  }
  if (total <= 0) ThrowFatal(log, 7, "FATAL: all cells in ", file, " are NODATA!");
  for (int32_t i = 1; i <= count; ++i) zonesOut[i].relArea = zonesOut[i].areaSum / total;
  zonesOut[0].relArea = total * cellsize * cellsize / 1000000.0;
  if (count > kMaxSubbasins)
    ThrowFatal(log, 4, "FATAL: too much subbasins (", count, ") in ", moduleName, " (max. ", kMaxSubbasins,
               "). Ende!");
  zoneCountOut = count;
  largestCodeOut = largest;
}

// ---------------------------------------------------------------- tracers

void teilmodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                   int statRegSize) {
  error = 0;
  tracerCount = count;
  if (count < 1) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerTable = table;
    tracers.resize(size_t(count) + 1);
    for (int i = 1; i <= count; ++i) {
      TracerInfo& info = table[i];
      TracerRecord& t = tracers[i];
      if (info.radioactive)
        info.decayFactor = std::exp(-(timeStep / 60.0 / 24.0) / (1.442695041111 * info.half_time));
      t.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
      for (int z = 0; z <= zoneCount; ++z) {
        t.zones[z].code = zoneTable[z].code;
        t.zones[z].relArea = zoneTable[z].relArea;
      }
      CopyName(log, t.statisticsFileName, sizeof t.statisticsFileName,
               FormatText("%s%.3s%.5s.%.3s", info.path.c_str(), info.name.c_str(), moduleName.c_str(),
                          info.statext.c_str()),
               "the statistics table of tracer " + info.name);
      int result = 0;
      t.statistics = std::make_unique<zonalstatistic>(
          result, log, statReg, statRegSize, relCellArea, nrows, ncols, t.zones.data(), zoneCount, info.statcode, 99,
          t.statisticsFileName, outputDirectory.c_str(), outputListCount, outputListCodes);
      if (result != 0) throw result;
      char header[200];
      std::snprintf(header, sizeof header, "tracer concentration for tracer %d (%s) ", i, info.name.c_str());
      t.statistics->WriteHeader(header, moduleName.c_str(), statReg, statRegSize);

      const int free = FreeGridIndex();
      if (free >= kRegistryFull - 1)
        ThrowFatal(log, 12,
                   "FATAL: no free grid left. Please contact the author to set the number of available grids to a "
                   "larger value ",
                   kRegistryFull);
      const std::string file =
          FormatText("%s%.3s%.5s.%.3s", info.path.c_str(), info.name.c_str(), moduleName.c_str(), info.gridext.c_str());
      t.storageFileName = file;
      if (stateFileReadMode == 1) {
        // A warm start continues from the storages the previous run wrote, a value at every cell of the basin.
        ReadGrid(file, &t.storage, 0, true, true, 0.0, false, true, false);
        try {
          RequireStateValues(t.storage, nullptr, 0, 1, nrows, headerBuffer[5],
                             "the stored concentration of tracer " + std::to_string(i), file, zoneGrid);
          // A concentration is never below 0 (but for the rounding of the run that wrote it).
          CheckGridValues(t.storage, 1, nrows, kStoredAmount, 71,
                          "the stored concentration of tracer " + std::to_string(i), file);
        } catch (...) {
          FreeMatrix(t.storage, 1, nrows, 1, ncols);
          t.storage = nullptr;
          throw;
        }
      } else {
        t.storage = matrix(1, nrows, 1, ncols, nrows);
        for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
          for (long c = 1; c <= ncols; ++c) t.storage[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
      }
      t.storageIndex = free;
      RegisterGrid(free, file.c_str(), t.storage, nullptr, 1, grids::TracerStorageName(i, moduleName.c_str()),
                   info.gridcode, 1, nrows);
      t.flux = matrix(1, nrows, 1, ncols, nrows);
      t.fluxIndex = free + 1;
      RegisterGrid(free + 1, file.c_str(), t.flux, nullptr, 1, grids::TracerFluxName(i, moduleName.c_str()), 0, 1,
                   nrows);
    }
  });
}

teilmodellklasse::~teilmodellklasse() {
  for (TracerRecord& t : tracers) {
    if (t.storage) FreeMatrix(t.storage, 1, nrows, 1, ncols);
    if (t.flux) FreeMatrix(t.flux, 1, nrows, 1, ncols);
  }
}

void teilmodellklasse::ReleaseTracers() {
  for (int i = 1; i < int(tracers.size()); ++i) {
    TracerRecord& t = tracers[i];
    if (t.storage) {
      UnregisterGrid(t.storageIndex);
      FreeMatrix(t.storage, 1, nrows, 1, ncols);
      t.storage = nullptr;
    }
    if (t.flux) {
      UnregisterGrid(t.fluxIndex);
      FreeMatrix(t.flux, 1, nrows, 1, ncols);
      t.flux = nullptr;
    }
    if (t.statistics) {
      t.statistics->Release();
      t.statistics.reset();
    }
  }
  tracers.clear();
}
