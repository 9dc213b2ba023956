// The sections of the compiled control file that concern the whole model: output settings, the output
// list, the geographic position, the meteorological variables, the model time and the grid lists.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "framework/calendar.h"
#include "framework/diaglog.h"
#include "framework/sectionkeys.h"
#include "framework/whitespace.h"
#include "setup/defltuzr.h"

namespace {

// Relative file names are the folder followed by the name: a folder written without its final '/'
// ("output") would put every file beside it, named "output" + name.
std::string AsFolder(std::string directory) {
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory;
}

// The rest of the line of a value just read: the next value starts on the next line.
void PassRestOfLine(defaultini& ini, FILE* f) {
  if (!std::fgets(ini.lineRest, int(kMaxLine), f)) ini.lineRest[0] = '\0';
}

// A value the global sections require, then the rest of its line: its absence ends the run with an empty
// detail in the message; a whole number must also fit its type, a real one lie in its range.
template <class T>
void ReadRequired(defaultini& ini, FILE* f, T& value, const char* label, const ValueRange& range) {
  if constexpr (std::is_integral_v<T>) {
    ini.ReadInteger(f, value, label, "");
  } else {
    const RealScan r = ScanReal(f, value);
    if (r == RealScan::Missing) ini.ControlFileError(label, "");
    if (r == RealScan::NotFinite || !range.Contains(value)) ini.ControlFileValueError(label, "", value, range);
  }
  PassRestOfLine(ini, f);
}

// ---- values inside a line, read like a formatted scan ("%d", "%lf", "%s") but refused rather than
// wrapped or cut when they do not fit ----

bool ParseInt(const char*& p, int32_t& value) {
  while (IsBlank(*p)) ++p;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = int32_t(v);
  p = end;
  return true;
}

// A real number of a key item; one that is no finite number is no value either.
bool ParseDouble(const char*& p, double& value) {
  const char* q = p;
  double v = 0;
  if (ScanReal(q, v) != RealScan::Read) return false;
  value = v;
  p = q;
  return true;
}

bool ParseWord(const char*& p, std::string& word, size_t maxLength) {
  while (IsBlank(*p)) ++p;
  const char* start = p;
  while (*p && !IsBlank(*p)) ++p;
  if (p == start || size_t(p - start) > maxLength) return false;
  word.assign(start, p);
  return true;
}

// The text after the first '=' that follows the first occurrence of key in text, as a whole word
// ("WriteAsciiGridsX" is another key); null when the key does not occur. A key without '=' gives an empty value, which no conversion accepts.
const char* KeyValue(const std::string& text, const char* key) {
  const size_t k = FindWord(text, key);
  if (k == std::string::npos) return nullptr;
  const size_t eq = text.find('=', k + std::strlen(key));
  return eq == std::string::npos ? "" : text.c_str() + eq + 1;
}

// The text after the '=' of the option `key` of a grid line (a whole word before an '=': "readcode" is no
// option of "xreadcode = 0"); null when the line has no such option.
const char* OptionValue(const std::string& text, const char* key) {
  const size_t k = FindKey(text, key, KeyForm::Options);
  if (k != std::string::npos) return text.c_str() + text.find('=', k) + 1;
  // The option's word without its '=': a value that no conversion accepts, so that the line is refused.
  const size_t length = std::strlen(key);
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    if ((at == 0 || IsBlank(text[at - 1])) && (at + length == text.size() || IsBlank(text[at + length]))) return "";
  return nullptr;
}

// One line of any length; false at the end of the file.
bool ReadLine(FILE* file, std::string& line) {
  line.clear();
  char chunk[kMaxLine + 1];
  while (std::fgets(chunk, sizeof chunk, file)) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') return true;
  }
  return !line.empty();
}

// A bounded word read from the file: false at the end of the file or when the word is longer.
bool ScanWord(FILE* file, std::string& word, size_t maxLength) {
  char buffer[kMaxLine + 1] = {};
  char format[16];
  std::snprintf(format, sizeof format, "%%%zus", maxLength < kMaxLine ? maxLength : kMaxLine);
  if (std::fscanf(file, format, buffer) != 1) return false;
  const int next = std::fgetc(file);
  if (next != EOF) std::ungetc(next, file);
  if (next != EOF && !IsBlank(char(next))) return false;
  word = buffer;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- output settings

void defaultini::ReadOutputSettings(const std::string& path) {
  // The file read here is the run's control file from now on.
  controlFilePath = path;
  ControlFileScope control(*this, "FATAL: Error opening ");
  ReadOutputInterval();
  ReadGlobalLists();
  control.Close();
}

void defaultini::ReadOutputFolder() {
  // The compiled control file is not written yet: [output_interval] is read from its text in memory.
  static char empty[] = "\n";
  DropControlFile();
  controlFile = compiledText.empty() ? ::fmemopen(empty, 1, "r")
                                     : ::fmemopen(compiledText.data(), compiledText.size(), "r");
  if (!controlFile) ThrowFatal(log, 28, "FATAL: Error opening ", controlFilePath, " (", std::strerror(errno), ")");
  try {
    // The reading of the whole control file says the keys no reader takes, once.
    ReadOutputInterval(false);
  } catch (...) {
    DropControlFile();
    throw;
  }
  DropControlFile();
}

void defaultini::ReadOutputInterval(bool sayUnreadKeys) {
  FILE* f = controlFile;
  auto rest = [&] { PassRestOfLine(*this, f); };
  auto required = [&](auto* value, const char* label, const ValueRange& range = kAnyFinite) {
    ReadRequired(*this, f, *value, label, range);
  };
  // Optional whole numbers: a missing value leaves 0, one that does not fit is refused.
  auto optional = [&](int32_t& value, const char* label) {
    const IntegerScan r = ScanInteger(f, value);
    if (r == IntegerScan::OutOfRange) ControlFileRangeError(label, "", INT32_MIN, INT32_MAX);
    if (r != IntegerScan::Read) value = 0;
    rest();
  };

  // [output_interval]: four values, then optional key lines up to the first empty line.
  SeekKeyword("[output_interval]", true);
  int32_t reportHours = 0, warning = 0, third = 0;
  double minutes = 0;
  required(&reportHours, "output control");
  // The other three are optional: a missing value leaves 0.
  optional(warning, "station warning switch in [output_interval]");
  optional(third, "third value in [output_interval]");
  if (ScanReal(f, minutes) == RealScan::NotFinite)
    ControlFileValueError("minutes to the end of the interval in [output_interval]", "", minutes, kAnyFinite);
  rest();
  outputReportInterval = reportHours;
  stationWarningSwitch = warning == 0 ? 0 : 1;
  thirdOutputValue = (third == 0 || third == 1) ? third : 0;
  // Minutes from the hour stamp of the data to the end of the step; never negative.
  minToIntEnd = minutes > 0 ? minutes : 0;
  minToIntEndHours = minToIntEnd / 60.0;

  enum Target { kAscii, kDouble, kInput, kOutput };
  struct Key {
    const char* name;
    Target target;
  };
  static constexpr Key kKeys[] = {{"WriteAsciiGrids", kAscii},
                                  {"WriteDoubleGrids", kDouble},
                                  {"InitialStateDirectory", kInput},
                                  {"DefaultOutputDirectory", kOutput}};
  UnreadKeys unread(sayUnreadKeys ? log : nullptr, "[output_interval]",
                    "WriteAsciiGrids, WriteDoubleGrids, InitialStateDirectory, DefaultOutputDirectory");
  for (std::string line; ReadLine(f, line) && !IsBlank(line);) {
    bool taken = false;
    for (const Key& key : kKeys) {
      const char* p = KeyValue(line, key.name);
      if (!p) continue;
      int32_t flag = 0;
      std::string directory;
      const bool isFlag = key.target == kAscii || key.target == kDouble;
      if (!(isFlag ? ParseInt(p, flag) : ParseWord(p, directory, kMaxLine)))
        ControlFileError(std::string("value of ") + key.name + " in [output_interval]", "");
      switch (key.target) {
        case kAscii: writeAsciiGrids = flag != 0; break;
        case kDouble: writeDoubleGrids = flag != 0; break;
        case kInput: inputDirectory = AsFolder(directory); break;
        case kOutput: outputDirectory = AsFolder(directory); break;
      }
      unread.Taken(key.name);
      taken = true;
      break;  // the first key of the table that occurs in the line counts
    }
    if (!taken) unread.Passed(line);
  }
}

void defaultini::ReadGlobalLists() {
  FILE* f = controlFile;
  auto rest = [&] { PassRestOfLine(*this, f); };
  auto required = [&](auto* value, const char* label, const ValueRange& range = kAnyFinite) {
    ReadRequired(*this, f, *value, label, range);
  };

  // [output_list]: the count, then the codes, which may start on the count's line.
  SeekKeyword("[output_list]", true);
  int32_t count = 0;
  ReadInteger(f, count, "number of subbasins in output list", "");
  outputListCodes.assign(1, 0);
  for (int32_t i = 1; i <= count; ++i) {
    int32_t code = 0;
    required(&code, "codes in output-list");
    outputListCodes.push_back(code);
  }
  WarnEntryAfterCount("[output_list]", count > 0 ? count : 0, "subbasin codes",
                      [](const std::vector<std::string>& words) { return IsWholeNumberWord(words[0]); });
  outputListCount = count > 0 ? count : 0;
  for (int32_t i = 2; i <= outputListCount; ++i)
    if (outputListCodes[i] <= outputListCodes[i - 1])
      ThrowFatal(log, 97,
                 "FATAL: \nError in control file: order of subbasin codes in output_list!\n"
                 "if output should be written for a specified set of subbasins,\n"
                 "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
                 "than the codes has to be arranged in ascendend order\n"
                 ".look in [output_list]\n");

  SeekKeyword("[coordinates]", true);
  // Degrees and hours: a latitude beyond a pole, a longitude beyond a turn or a shift of more than a day
  // would give sun positions of no place and no time.
  required(&latitude, "geographic latitude", Between(-90, 90));
  required(&longitude, "geographic longitude", Between(-360, 360));
  required(&referenceMeridian, "reference meridian", Between(-360, 360));
  required(&timeShift, "time shift of data time to lokal time", Between(-24, 24));

  SeekKeyword("[meteo_data_count]", true);
  int32_t variables = 0;
  required(&variables, "number of meteorological variables");
  meteoCount = variables > 0 ? variables : 0;

  SeekKeyword("[meteo_names]", true);
  meteoNames.assign(1, std::string());
  for (int32_t i = 1; i <= meteoCount; ++i) {
    std::string name;
    if (!ScanWord(f, name, kMaxMeteoNameLength))
      ControlFileError("name of meteorological variable " + std::to_string(i) + " (at most " +
                           std::to_string(kMaxMeteoNameLength) + " characters)",
                       "");
    rest();
    meteoNames.push_back(name);
  }
  // The count stands in [meteo_data_count]; any name after the names it reads is one more input.
  WarnEntryAfterCount("[meteo_names]", meteoCount, "names of [meteo_data_count]",
                      [](const std::vector<std::string>& words) { return !IsNumberWord(words[0]); });
}

// ---------------------------------------------------------------- model time

void defaultini::ReadModelTime() {
  SeekKeyword("[model_time]", true);
  FILE* f = controlFile;
  int64_t v[8] = {};
  static constexpr const char* kLabels[8] = {"starting hour in ", "starting day in ", "starting month in ",
                                             "starting year in ",  "end hour in ",      "and day in ",
                                             "end month in ",      "end year in "};
  for (int i = 0; i < 8; ++i) ReadValue(f, "%ld", &v[i], kLabels[i]);
  int64_t& sHour = v[0];
  int64_t& sDay = v[1];
  int64_t& sMonth = v[2];
  int64_t& sYear = v[3];
  int64_t& eHour = v[4];
  int64_t& eDay = v[5];
  int64_t& eMonth = v[6];
  int64_t& eYear = v[7];
  // Years of up to three digits are years of the 1900s.
  if (sYear <= 999) sYear += 1900;
  if (eYear <= 999) eYear += 1900;
  auto clampMonth = [](int64_t& m) { m = m < 1 ? 1 : (m > 12 ? 12 : m); };
  clampMonth(sMonth);
  clampMonth(eMonth);
  // Each date is made valid in its own year of the one Gregorian calendar.
  auto clampDay = [](int64_t& d, int64_t m, int64_t y) {
    const int64_t last = DaysInMonth(long(m), long(y));
    d = d < 1 ? 1 : (d > last ? last : d);
  };
  clampDay(eDay, eMonth, eYear);
  clampDay(sDay, sMonth, sYear);
  // A run that ends before it starts would still compute one step and report success.
  if (DateKey(eYear, eMonth, eDay, eHour) < DateKey(sYear, sMonth, sDay, sHour))
    ThrowFatal(log, 17, "FATAL: error in control file, [model_time]; the end ", eDay, ".", eMonth, ".", eYear, " hour ",
               eHour, " lies before the start ", sDay, ".", sMonth, ".", sYear, " hour ", sHour, "!");
  startHour = sHour;
  startDay = sDay;
  startMonth = sMonth;
  startYear = sYear;
  endHour = eHour;
  endDay = eDay;
  endMonth = eMonth;
  endYear = eYear;
}

// ---------------------------------------------------------------- grid lists

namespace {

// The settings of a set-up grid before its line is read: not periodic, persistent, read from its file.
void ResetSetupSettings(GridEntry& e) {
  e.fillCode = 0;
  e.readCode = 1;
  e.defaultValue = 0.0;
  e.unitsDigit = 0;
  e.baseFileName.clear();
  e.statisticsFileName.clear();
  e.statisticsCode = 0;
  e.periodicityCount = -1;
  e.periodicityUnit.clear();
  e.periodicityStep = -1;
  e.periodicFileName.clear();
  e.persistent = true;
  e.persistenceSteps = 0;
  e.periodCounter = 0;
  e.stepCounter = 0;
  e.lastWatchedDate = 9999;
  e.rereadActive = false;
  e.stepsSinceReread = 0;
  e.savedCopy = nullptr;
}

}  // namespace

void defaultini::ReadStandardGrid(int32_t number, const std::string& line) {
  GridEntry& e = registry[number + 2];
  ResetSetupSettings(e);

  // Old form: file, identifier, fill code; new form: file and identifier, the fill code as a key.
  const char* p = line.c_str();
  std::string file, identifier;
  if (!ParseWord(p, file, kMaxLine) || !ParseWord(p, identifier, kMaxGridNameLength))
    ControlFileError("\nerror reading a grid name or identifier " + std::to_string(number) + " in\n", moduleName);
  const char* afterWords = p;
  int32_t fillCode = 0;
  const bool oldForm = ParseInt(p, fillCode);
  if (!oldForm) p = afterWords;
  const std::string rest = p;

  // An option no reader takes (a misspelt "readcod = 0") would leave the grid read from its file unseen.
  UnreadKeys(log, "grid " + identifier + " of [standard_grids]",
             {"fillcode", "readcode", "defaultValue", "writecode", "outname", "statfile", "statcode", "periodicity",
              "persistent"},
             "value")
      .Unknown(rest, KeyForm::Options);
  auto fail = [&](const char* key) {
    ControlFileError("\nerror reading the value of " + std::string(key) + " for standard grid " +
                         std::to_string(number) + " in\n",
                     moduleName);
  };
  const char* v = OptionValue(rest, "fillcode");
  if (v) {
    if (!ParseInt(v, fillCode)) fail("fillcode");
  } else if (!oldForm) {
    ControlFileError("\nerror reading the fillcode for standard grid " + std::to_string(number) +
                         " (found neither in old nor in new style standard grid definition) in\n",
                     moduleName);
  }
  e.fillCode = fillCode;
  if ((v = OptionValue(rest, "readcode")) && !ParseInt(v, e.readCode)) fail("readcode");
  if ((v = OptionValue(rest, "defaultValue")) && !ParseDouble(v, e.defaultValue)) fail("defaultValue");
  // Before registration the whole write code stays in the units digit.
  if ((v = OptionValue(rest, "writecode")) && !ParseInt(v, e.unitsDigit)) fail("writecode");
  std::string outName = file;
  if ((v = OptionValue(rest, "outname")) && !ParseWord(v, outName, kMaxLine)) fail("outname");
  if ((v = OptionValue(rest, "statfile")) && !ParseWord(v, e.statisticsFileName, kMaxLine)) fail("statfile");
  if ((v = OptionValue(rest, "statcode")) && !ParseInt(v, e.statisticsCode)) fail("statcode");
  if ((v = OptionValue(rest, "periodicity"))) {
    int32_t n = 0, m = 0;
    std::string unit;
    if (!ParseInt(v, n) || !ParseWord(v, unit, kMaxPeriodUnitLength) || !ParseInt(v, m)) fail("periodicity");
    e.periodicityCount = n;
    e.periodicityUnit = unit;
    e.periodicityStep = m;
  }
  if ((v = OptionValue(rest, "persistent"))) {
    int32_t flag = 1, steps = 0;
    if (!ParseInt(v, flag)) fail("persistent");
    // A grid that is not persistent returns to its saved copy after the given number of steps.
    const bool hasSteps = ParseInt(v, steps);
    if (flag == 0 && !hasSteps) fail("persistent");
    e.persistent = flag != 0;
    e.persistenceSteps = hasSteps ? steps : 0;
  }
  e.fileName = file;
  e.gridName = identifier;
  e.baseFileName = outName;
}

void defaultini::ReadGridLists() {
  FILE* f = controlFile;
  std::string name;
  SeekKeyword("[zone_grid]", true);
  ReadValue(f, "%s", &name, " Name for ");
  ZoneGridEntry().fileName = name;
  ZoneGridEntry().gridName = grids::kZoneGrid;
  SeekKeyword("[elevation_model]", true);
  ReadValue(f, "%s", &name, " Name for ");
  ElevationModelEntry().fileName = name;
  ElevationModelEntry().gridName = grids::kElevationModel;

  SeekKeyword("[standard_grids]", true);
  int32_t count = 0;
  ReadValue(f, "%d", &count, "couner/number of grids ");
  if (count < 0) count = 0;
  // Standard grids occupy entries 3 .. count + 2 of a registry whose last grid entry is 999.
  if (count > kRegistryFull - 3)
    ThrowFatal(log, 12, "FATAL: no free grid found in memory (an Position ", kRegistryFull, ")\n");
  for (int32_t i = 1; i <= count; ++i) {
    std::string line;
    bool got;
    while ((got = ReadLine(f, line)) && IsBlank(line)) {
    }
    if (!got) line.clear();
    ReadStandardGrid(i, line);
  }
  // A grid line reads as file, identifier and fill code (a whole number, or the key "fillcode").
  WarnEntryAfterCount("[standard_grids]", count, "grids", [](const std::vector<std::string>& words) {
    if (words.size() < 3) return false;
    if (IsWholeNumberWord(words[2])) return true;
    for (const std::string& w : words)
      if (w.starts_with("fillcode")) return true;
    return false;
  });
  standardGridCount = count;
}

int32_t defaultini::ReadVariableGrids() {
  ControlFileScope control(*this);
  FILE* f = control.get();

  SeekKeyword("[variable_grids]", true);
  int32_t count = 0;
  ReadValue(f, "%d", &count, " number of variable grids ");
  if (count < 0) count = 0;
  int32_t first = 0;
  if (count > 0) {
    // The variable grids follow in the first free entries; an entry filled since the standard grids
    // were listed (the process grids) is never overwritten.
    first = FreeGridIndex();
    if (first >= kRegistryFull || count > kRegistryFull - first) {
      control.Close();
      ThrowFatal(log, 12, "FATAL: no free grid found in memory (an Position ", kRegistryFull, ")\n");
    }
  }
  for (int32_t j = 1; j <= count; ++j) {
    std::string file, identifier;
    int32_t fillCode = 0, writeCode = 0, readCode = 0;
    double defaultValue = 0;
    if (!ScanWord(f, file, kMaxLine) || !ScanWord(f, identifier, kMaxGridNameLength) ||
        ScanInteger(f, fillCode) != IntegerScan::Read || ScanReal(f, defaultValue) != RealScan::Read)
      ControlFileError("\nfile for vargrid " + std::to_string(j) +
                           " or the identifier or the fillcode or the defaultvalue (which is new in version 7.7) in ",
                       moduleName);
    PassRestOfLine(*this, f);
    // The line takes no options: its write code and read code stand on the two lines after it.
    UnreadKeys(log, "grid " + identifier + " of [variable_grids]",
               "none, the write code and the read code stand on the two lines after the grid's", "value")
        .Unknown(lineRest, KeyForm::Options);
    ReadValue(f, "%d", &writeCode, "Writegrid for a variable grid ");
    ReadValue(f, "%d", &readCode, "Readgrid for a variable grid ");
    GridEntry& e = registry[first + j - 1];
    ResetSetupSettings(e);
    e.fileName = file;
    e.gridName = identifier;
    e.fillCode = fillCode;
    e.defaultValue = defaultValue;
    e.unitsDigit = writeCode;
    e.readCode = readCode;
  }
  // A grid reads as file, identifier, fill code and default value (its two code lines follow).
  WarnEntryAfterCount("[variable_grids]", count, "grids", [](const std::vector<std::string>& words) {
    return words.size() >= 4 && IsWholeNumberWord(words[2]) && IsNumberWord(words[3]);
  });
  firstVariableGridIndex = first;
  variableGridCount = count;
  control.Close();
  return count;
}
