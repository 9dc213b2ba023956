/*
 * Reads the [substance_transport] section of the control file into a table of tracers and hands
 * its count and address to the caller. The constructor does the whole job: ReadSection opens the
 * file, takes the count, then passes one line per tracer to ReadTracer, which fills that tracer's
 * record. A bad entry ends in ThrowFatal, whose code CaptureFailure turns into the constructor's
 * result. Records are numbered from 1, and the table belongs to the object, so callers may use the
 * pointer only until DeleteModule.
 */
#include "setup/tracerini.h"

#include <cstring>
#include <new>

#include "framework/diaglog.h"

tracer_ini_class::tracer_ini_class(int& result, DiagnosticsLog* logIn, const char* controlFilePathIn, int ignored,
                                   int& tracerCountOut, tracer_info_table*& tableOut, bool writeAscii,
                                   bool writeDouble, const char* inputDir, const char* outputDir, void* rowRanges1,
                                   void* rowRanges2, void* rowRanges3, int spinUp, void* responseUnitTable)
    : modelobject(logIn, controlFilePathIn, ignored, writeAscii, writeDouble, inputDir, outputDir, rowRanges1,
                  rowRanges2, rowRanges3, spinUp, responseUnitTable) {
  moduleName = "tracer_ini";
  result = 0;
  CaptureFailure(result, log, moduleName, [&] {
    // The out values are assigned after the read, so a failure inside ReadSection skips both
    // assignments and the caller's variables keep what they held.
    ReadSection();
    tracerCountOut = tracerCount;
    tableOut = table();
  });
  // Stands outside the captured block so that it also runs after a failed read, which never
  // reaches the CloseControlFile at the end of ReadSection.
  DropControlFile();
}

void tracer_ini_class::ReadSection() {
  OpenControlFile();
  SeekKeyword("[substance_transport]", true);
  int32_t n = 0;
  ReadValue(controlFile, "%i", &n, " number of tracers in ");
  if (n > kMaxTracers)
    ThrowFatal(log, 58,
               "FATAL: not more than 9 tracer species are allowed at one time (they need a very lot of memory!)");
  // Must be set before the loop, because ReadTracer quotes tracerCount in its messages.
  tracerCount = n;
  if (n > 0) {
    // One record more than there are tracers, so that tracer j sits at index j: 3 tracers give 4
    // records, with index 0 unused. The vector gets its full size here and must not grow later,
    // since ReadTracer holds a reference into it and the caller receives its address. With a count
    // of 0 it stays empty and table() returns null.
    records_.assign(size_t(n) + 1, TracerInfo{});
    char line[kMaxLine + 1];
    for (int j = 1; j <= n; ++j) {
      *log << "reading parameters for tracer " << j << " ..." << "[end-entry]";
      if (!std::fgets(line, int(kMaxLine), controlFile))
        ControlFileError("[substance_transport]", "line of tracer " + std::to_string(j) + " ");
      ReadTracer(j, line);
      *log << "done." << "[end-entry]";
    }
  }
  // A tracer's line holds its key word "radioactive" (or "non_radioactive").
  WarnEntryAfterCount("[substance_transport]", n > 0 ? n : 0, "tracers", [](const std::vector<std::string>& words) {
    // A substring match accepts both spellings, since "non_radioactive" contains "radioactive".
    for (const std::string& w : words)
      if (w.find("radioactive") != std::string::npos) return true;
    return false;
  });
  CloseControlFile();
}

namespace {

// The text after the first '=' that follows the key word, or null when there is none.
const char* AfterEquals(const std::string& line, size_t keyPosition) {
  // Blanks between key word and '=' do not matter here. The returned pointer leads into the line's
  // own buffer, so it is valid only while that string lives unchanged.
  const size_t eq = line.find('=', keyPosition);
  return eq == std::string::npos ? nullptr : line.c_str() + eq + 1;
}

}  // namespace

void tracer_ini_class::OutOfRange(const char* key, int j, double value, const ValueRange& range) {
  ThrowFatal(log, 56, "FATAL: error in ", key, " for tracer ", j, ": ", OutOfRangeText(value, range), "!");
}

// Fills record j from one line. The name must come first; the other entries are searched from the
// start of the line, so their order is free. Records 1 to j-1 must already be filled, because the
// name is compared with theirs.
void tracer_ini_class::ReadTracer(int j, const std::string& line) {
  TracerInfo& t = records_[j];
  const int n = tracerCount;
  auto has = [&](const char* word) { return line.find(word) != std::string::npos; };

  char name[4] = {};
  std::sscanf(line.c_str(), "%3s", name);
  t.name = name;
  // Short names are padded to three characters: "N" becomes "n__" after lower-casing, while
  // "Chloride" becomes "chl".
  t.name.resize(3, '_');
  for (char& c : t.name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // Only three characters count, so "Chloride" and "Chlorine" clash as "chl". Comparing with
  // earlier records is enough, as each pair is met when its later member is read.
  for (int k = 1; k < j; ++k)
    if (records_[k].name == t.name)
      ThrowFatal(log, 59, "FATAL: \n----------- ERROR in substance_transport ---------\n\nsubstance #", j,
                 " and substance #", k, " have the same\nfirst 3 chars (lowercase) in its name (", t.name, " <-> ",
                 records_[k].name, ")\n\n--------------------------------------------------\n");

  // "radioactive" is also found inside "non_radioactive", hence the two-step test.
  if (!has("radioactive"))
    ThrowFatal(log, 56, "FATAL: error reading parameters for tracer ", j, ":\n need a key word \"", "radioactive",
               "\" or \"", "non_radioactive", "\"\n(may be, the number of tracers (", n, ") is wrong?\n");
  t.radioactive = has("non_radioactive") ? 0 : 1;

  if (t.radioactive) {
    const size_t key = line.find("half_time");
    if (key == std::string::npos)
      ThrowFatal(log, 56, "FATAL: error in tracer_info_table tracer ", j, ": need a \"", "half_time",
                 " = xxxx d\" sequence!");
    const char* value = AfterEquals(line, key);
    if (!value)
      ThrowFatal(log, 56, "FATAL: error reading half_time for tracer ", j, ": no \"", "half_time", " =\" found!");
    char unit[kMaxLine + 1] = {};
    const char* after = value;
    // ScanReal moves the pointer past the number, so the scan that follows finds the unit there.
    const RealScan r = ScanReal(after, t.half_time);
    if (r == RealScan::NotFinite) OutOfRange("half_time", j, t.half_time, kPositive);
    if (r != RealScan::Read || std::sscanf(after, "%1200s", unit) != 1)
      ThrowFatal(log, 56, "FATAL: error reading ", "half_time", " for tracer ", j);
    // The unit must be exactly "d": "half_time = 12.3 d" passes, "12.3 days" is refused.
    if (std::strcmp(unit, "d") != 0)
      ThrowFatal(log, 56, "FATAL: error reading ", "half_time", " for tracer ", j, ": no \"d\" for measure found!");
    if (!(t.half_time > 0))
      ThrowFatal(log, 56, "FATAL: error in ", "half_time", " for tracer ", j, ": must be greater than 0!");
  } else {
    t.half_time = -9999;
  }

  if (!has("evaporating"))
    ThrowFatal(log, 56, "FATAL: error reading parameters for tracer ", j, ":\n need a key word \"", "evaporating",
               "\" or \"", "non_evaporating", "\"\n(may be, the number of tracers (", n, ") is wrong?");
  t.evaporating = has("non_evaporating") ? 0 : 1;

  // key = number, for min_conc, soilini and gwini (concentrations, never below 0); the last two end their
  // read error with "!".
  auto readNumber = [&](const char* key, double& target, const char* readErrorEnd) {
    const size_t at = line.find(key);
    if (at == std::string::npos)
      ThrowFatal(log, 56, "FATAL: error reading parameters for tracer ", j, ":\nneed a key word \"", key, " = xxxx\"");
    const char* value = AfterEquals(line, at);
    if (!value) ThrowFatal(log, 56, "FATAL: error reading ", key, " for tracer ", j, ": no \"", key, " =\" found!");
    const RealScan r = ScanReal(value, target);
    if (r == RealScan::Missing) ThrowFatal(log, 56, "FATAL: error reading ", key, " for tracer ", j, readErrorEnd);
    if (r == RealScan::NotFinite || !kNonNegative.Contains(target)) OutOfRange(key, j, target, kNonNegative);
  };
  readNumber("min_conc", t.min_conc, "");

  {
    const size_t at = line.find("max_conc");
    if (at == std::string::npos)
      ThrowFatal(log, 56, "FATAL: error reading parameters for tracer ", j, ":\nneed a key word \"", "max_conc",
                 " = xxxx\"");
    const char* value = AfterEquals(line, at);
    if (!value)
      ThrowFatal(log, 56, "FATAL: error reading max_conc for tracer ", j, ": no \"", "max_conc", " =\" found!");
    char unit[kMaxLine + 1] = {};
    // Without a unit the value counts as kg/kg; the value itself is never converted.
    const char* after = value;
    const RealScan r = ScanReal(after, t.max_conc);
    // The range is tested only when a number was read; otherwise max_conc still holds its initial
    // 0.
    if (r == RealScan::NotFinite || (r == RealScan::Read && !kNonNegative.Contains(t.max_conc)))
      OutOfRange("max_conc", j, t.max_conc, kNonNegative);
    if (r != RealScan::Read || std::sscanf(after, "%1200s", unit) != 1) std::strcpy(unit, "kg/kg");
    // The unit is checked and then dropped, not stored: "5 mg/l" and "5 g/l" both leave 5 in
    // max_conc.
    if (std::strcmp(unit, "mg/l") != 0 && std::strcmp(unit, "g/l") != 0 && std::strcmp(unit, "kg/kg") != 0 &&
        std::strcmp(unit, "Kg/Kg") != 0)
      ThrowFatal(log, 56, "FATAL: error reading max_conc for tracer ", j,
                 ":\nwrong measure (only mg/l, g/l or kg/kg resp. no measure are allowed!)\nread here: ",
                 std::string(unit));
  }
  // The concentrations of a substance lie between its minimum and its maximum.
  if (t.min_conc > t.max_conc)
    ThrowFatal(log, 56, "FATAL: error in tracer_info_table tracer ", j, ": min_conc ", NumberText(t.min_conc),
               " is above max_conc ", NumberText(t.max_conc), "!");
  readNumber("soilini", t.soilini, "!");
  readNumber("gwini", t.gwini, "!");

  auto keyText = [&](const char* key, const char* word) -> const char* {
    const size_t at = line.find(key);
    if (at == std::string::npos)
      ThrowFatal(log, 56, "FATAL: error reading ", word, " for tracer ", j, ":\nneed a key word \"", word,
                 " = xxxx\"");
    // The key passed in includes its '=', so the text returned starts right after it. Unlike the
    // numeric entries above, these need exactly one blank before the sign: "statcode = 1" is
    // found, "statcode=1" is not.
    return line.c_str() + at + std::strlen(key);
  };
  auto readCode = [&](const char* key, const char* word, int32_t& target) {
    const char* text = keyText(key, word);
    if (ScanInteger(text, target) != IntegerScan::Read)
      ThrowFatal(log, 56, "FATAL: error reading ", word, " for tracer ", j, "!");
  };
  auto readWord = [&](const char* key, const char* word, std::string& target) {
    char text[300] = {};
    // Reads up to the next white space, so a path or extension cannot contain blanks, and at most
    // 299 characters are taken.
    if (std::sscanf(keyText(key, word), "%299s", text) != 1)
      ThrowFatal(log, 56, "FATAL: error reading ", word, " for tracer ", j, "!");
    target = text;
  };
  readCode("statcode =", "statcode", t.statcode);
  readCode("gridcode =", "gridcode", t.gridcode);
  readWord("path =", "path", t.path);
  readWord("statext =", "statext", t.statext);
  readWord("gridext =", "gridext", t.gridext);
}

// Ends the life of the table: pointers handed out by the constructor dangle from here on, while
// table() returns null.
void tracer_ini_class::DeleteModule() {
  records_.clear();
  records_.shrink_to_fit();
  modelobject::DeleteModule();
}
