#include "lateral/siltingup.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/exprparser.h"
#include "framework/parallel.h"
#include "framework/responseunit.h"
#include "framework/whitespace.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"

namespace {

constexpr int kZoneTableError = 10;
constexpr int kResponseUnitError = 1030;

constexpr const char* kStatDispositionLabel = "name of the statistics for silting disposition SDISP ";
constexpr const char* kStatRunoffLabel = "name of the statistics for direct runoff from silting up model (QDSU) ";
constexpr const char* kKeyword = "SiltingUpExpressions";

// One line of a file without its line end ("\n" or "\r\n"); `ended` tells whether a line end was read.
// False at the end of the file when nothing was read.
bool ReadLine(FILE* f, std::string& line, bool& ended) {
  line.clear();
  ended = false;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) {
    if (ch == '\n') {
      ended = true;
      break;
    }
    line.push_back(char(ch));
  }
  if (ch == EOF && line.empty()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Evaluates statement i; on a fault `result` receives the evaluator's message text, formed as
// "Error: <message> (col <column>)", and false is returned.
bool Evaluate(ExpressionParser& parser, const CompiledExpressions& statements, size_t i, std::string& result) {
  try {
    parser.Compute(statements, i);
    return true;
  } catch (const Error& e) {
    char text[320];
    std::snprintf(text, sizeof text, "Error: %s (col %i)", e.message, int(e.column));
    result = text;
    return false;
  }
}

// The variable a statement assigns (the name at its start when the operator after it is exactly "="), or
// an empty text. Blanks are already removed from a statement.
std::string AssignedVariable(const std::string& statement) {
  auto letter = [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; };
  if (statement.empty() || !letter(statement[0])) return {};
  size_t i = 1;
  while (i < statement.size() && (letter(statement[i]) || std::isdigit(static_cast<unsigned char>(statement[i])))) ++i;
  if (i >= statement.size() || statement[i] != '=') return {};
  if (i + 1 < statement.size() && std::strchr("&|<>=+/*%^!", statement[i + 1])) return {};
  return statement.substr(0, i);
}

bool SameName(const std::string& a, char b) {
  return a.size() == 1 && std::toupper(static_cast<unsigned char>(a[0])) == b;
}

// A value as the log writes numbers; every NaN is "nan", whatever its sign bit.
std::string ValueText(double v) {
  if (std::isnan(v)) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The evaluator's variables of one row. The list keeps the variables from cell to cell: every statement
// assigns its variable in every cell, so a formula that reads a variable before any statement set it fails
// in the first cell as it would with a list cleared for each cell, and the first cell's values are all
// overwritten in the next. The variables then keep their places in the list, so the cell values are set
// and the results read by place, not by searching the names.
class RowVariables {
public:
  // The cell values A to R in this order, then the results Z, Y, X, W and V.
  enum Name { kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM, kN, kO, kP, kQ, kR, kZ, kY, kX, kW, kV, kCount };
  explicit RowVariables(VariableList& list) : list_(list) {}
  void Set(Name n, double value) {
    if (list_.Layout() == layout_[n] && place_[n] >= 0) {
      list_.SetAt(size_t(place_[n]), kText[n], 1, value);
    } else {
      place_[n] = list_.Set(kText[n], 1, value);
      layout_[n] = list_.Layout();
    }
  }
  // A result the formulas did not set counts as 0.
  double Get(Name n) {
    if (list_.Layout() != layout_[n] || place_[n] < 0) {
      place_[n] = list_.Find(kText[n], 1);
      layout_[n] = list_.Layout();
    }
    return place_[n] >= 0 ? list_.Value(size_t(place_[n])) : 0.0;
  }

private:
  static constexpr const char* kText[kCount] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",
                                                "M", "N", "O", "P", "Q", "R", "Z", "Y", "X", "W", "V"};
  VariableList& list_;
  std::array<long, kCount> place_ = MakePlaces();
  std::array<uint64_t, kCount> layout_{};
  static std::array<long, kCount> MakePlaces() {
    std::array<long, kCount> a;
    a.fill(-1);
    return a;
  }
};

}  // namespace

// What went wrong first (lowest row, then column) in the parallel cell loop; reported after the loop.
struct siltingupclass::CellFailure {
  // kThrown: anything the work of a row threw (an integer code, or no memory for its evaluator: code 0).
  // kResult: a formula result that is no finite number (the statement `index`), or a result Z, W or V
  // below 0 (`variable`, set by the statements before `index`).
  enum Kind { kNone, kFormula, kLanduse, kSoil, kThrown, kResult } kind = kNone;
  long row = 0, column = 0;
  std::string statement, result;
  LanduseFailure landuse;
  double soilValue = 0;
  int code = 0;
  size_t index = 0;
  char variable = 0;  // 0: the statement's own result was not finite
  double value = 0;

  void Record(Kind k, long r, long c, const std::string* s, const std::string* res, const LanduseFailure* lf,
              double soil, int thrownCode = 0) {
    Claim(k, r, c, [&] {
      // Copying the texts may itself run out of memory: the failure is then known without them.
      try {
        if (s) statement = *s;
        if (res) result = *res;
      } catch (...) {
        kind = kThrown;
        thrownCode = 0;
      }
      if (lf) landuse = *lf;
      soilValue = soil;
      code = thrownCode;
    });
  }
  void RecordResult(long r, long c, size_t statementIndex, char var, double v) {
    Claim(kResult, r, c, [&] {
      index = statementIndex;
      variable = var;
      value = v;
    });
  }

private:
  // Keeps the failure of cell (r, c) when it comes before the one kept; `details` fills in the rest.
  template <class Details>
  void Claim(Kind k, long r, long c, Details details) {
#pragma omp critical(siltingup_failure)
    {
      if (kind == kNone || r < row || (r == row && c < column)) {
        kind = k;
        row = r;
        column = c;
        details();
      }
    }
  }
};

// ---------------------------------------------------------------- construction

siltingupclass::siltingupclass(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    if (!registry || !zoneGrid || flowControl == 0) return;
    // Rain intensities and capacities are per hour of the step.
    if (!(timeStep > 0)) ControlFileError("time interval for ", moduleName);
    *log << "file " << "siltingup" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    if (LookupGrid(grids::kGlacierizedCells, false) || LookupGrid(grids::kGlacierCodes, false))
      ThrowFatal(log, 2,
                 "FATAL: error: Silting-Up module cannot be used when glacier model is active. Remove grids for "
                 "glacier codes and glaciated cell fractions from the grid list");
    landuseLayers = 1;
    if (multilayerLanduseTable && multilayerLanduseTable[0].code >= 1)
      landuseLayers = std::max<int32_t>(1, multilayerLanduseTable[1].layerCount);
    BindGrids();
    ReadSection();
    CloseControlFile("FATAL: error closing control file \"", "\"");
    // The tracer set-up of the base reads the tracer storages of a warm start by the same switch.
    stateFileReadMode = readGrids;
    PrepareSoils();
    MakeStatTable(dispositionStats, "Silting_up_disposition_");
    MakeStatTable(runoffStats, "Direct_Discharge_Silting_Up");
    CreateGrids();
    setUp_ = true;
  });
}

siltingupclass::~siltingupclass() {
  DropControlFile();
  // A model never deleted through DeleteModule (a failed construction) still frees its grids; the
  // registry may already be gone, so it is not touched.
  if (!released_) ReleaseOwned(false);
}

void siltingupclass::BindGrids() {
  landuse.assign(size_t(landuseLayers) + 1, nullptr);
  cover.assign(size_t(landuseLayers) + 1, nullptr);
  for (int32_t k = 1; k <= landuseLayers; ++k) {
    landuse[size_t(k)] = registry[FindGrid(LayerGridName(grids::kLanduse, k))].grid;
    cover[size_t(k)] = registry[FindGrid(LayerGridName(grids::kVegetationCoverage, k))].grid;
  }
  soilTypes = registry[FindGrid(grids::kSoilTypes)].grid;
  surfaceStorage = registry[FindGrid(grids::kSurfStorSiltingUp)].grid;
  // Water left on the surface (mm), from the grid list or an earlier run: never below 0.
  CheckGridValues(surfaceStorage, 1, nrows, kStoredAmount, 22, "the water on the surface",
                  registry[FindGrid(grids::kSurfStorSiltingUp)].fileName);
  elevation = registry[FindGrid(grids::kElevationModel)].grid;
  if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  if (spinUpSwitch != 0) {
    responseUnitGrid = registry[FindGrid(grids::kHydrologicResponseUnits)].grid;
    masterResponseUnits = registry[FindGrid(grids::kMasterHydrologicResponseUnits)].grid;
  }
}

// ---------------------------------------------------------------- [SiltingUpModel]

void siltingupclass::ReadNameAndCodeFrom(const char* line, const char* label, StatTable& s) {
  char token[kMaxLine + 1] = {};
  int used = 0;
  int code = 0;
  if (std::sscanf(line, "%1199s%n", token, &used) != 1) ControlFileError(label, moduleName);
  if (line[used] != '\0' && !std::isspace(static_cast<unsigned char>(line[used])))
    ControlFileError(label, moduleName + " (value longer than 1199 characters) ");
  const char* rest = line + used;
  if (ScanInteger(rest, code) != IntegerScan::Read) ControlFileError(label, moduleName);
  std::snprintf(s.fileName.data(), s.fileName.size(), "%s", token);
  s.code = code;
}

void siltingupclass::ReadNameAndCode(const char* label, StatTable& s) {
  FILE* f = controlFile;
  char token[kMaxLine + 1] = {};
  int n = f ? std::fscanf(f, "%1199s", token) : 0;
  if (n == 1) {
    const int next = std::fgetc(f);
    if (next != EOF) std::ungetc(next, f);
    if (next != EOF && !std::isspace(next)) ControlFileError(label, moduleName + " (value longer than 1199 characters) ");
    int value = 0;
    if (ScanInteger(f, value) == IntegerScan::Read) {
      ++n;
      s.code = value;
    }
  }
  if (n != 2) ControlFileError(label, moduleName);
  std::snprintf(s.fileName.data(), s.fileName.size(), "%s", token);
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
}

void siltingupclass::ReadMethodAndFirstStatistics() {
  FILE* f = controlFile;
  // The method line is optional: a first line that does not begin with an integer is already the line of
  // the disposition statistics.
  int skipped = std::fscanf(f, " ");
  (void)skipped;
  std::string line;
  bool ended = false;
  if (!ReadLine(f, line, ended)) ControlFileError(kStatDispositionLabel, moduleName);
  int value = 0;
  const char* text = line.c_str();
  const IntegerScan read = ScanInteger(text, value);
  // A method number too large for its type is no statistics line either: the line is unreadable.
  if (read == IntegerScan::OutOfRange) ControlFileError(kStatDispositionLabel, moduleName);
  if (read == IntegerScan::Read) {
    method = value;
    // Any other number runs as method 1, which stored control files may rely on; a typing error must not
    // pass unseen, though.
    if (method < 1 || method > 3)
      *log << "WARNING: method " << method << " of [" << moduleName
           << "] is none of 1 (built-in parameters), 2 (parameters A to H) and 3 (formulas): it runs as method 1"
           << "[end-entry]";
    ReadNameAndCode(kStatDispositionLabel, dispositionStats);
  } else {
    method = 1;
    ReadNameAndCodeFrom(line.c_str(), kStatDispositionLabel, dispositionStats);
  }
}

void siltingupclass::ReadSection() {
  FILE* f = controlFile;
  ReadMethodAndFirstStatistics();
  ReadNameAndCode(kStatRunoffLabel, runoffStats);
  static const char* const kNameLabels[kGridCount] = {"name of the silting-up-disposition-grid, ",
                                                      "name of the RAINPAUSE-grid, ", "name of the EKIN-grid, ",
                                                      "name of the TSBB-grid, ", "name of the QDSU-grid, "};
  static const char* const kCodeLabels[kGridCount] = {"Writegrid for silting-up-disposition-grid, ",
                                                      "Writegrid for RAINPAUSE-grid, ", "Writegrid for EKIN-grid, ",
                                                      "Writegrid for TSBB-grid, ", "Writegrid for QDSU-grid, "};
  for (int g = 0; g < kGridCount; ++g) {
    ReadValue(f, "%s", &gridFile[size_t(g)], kNameLabels[g]);
    ReadValue(f, "%d", &gridWriteCode[size_t(g)], kCodeLabels[g]);
  }
  ReadZoneTable();
  if (ScanInteger(f, readGrids) != IntegerScan::Read)
    ThrowFatal(log, kZoneTableError, "FATAL: \n-----------------error------------\nerror reading readgrid-Parameter for ",
               moduleName, "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block");
  if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  if (method == 2) {
    static const char* const kLabels[8] = {
        "parameter A for method 2 (I_0) ",   "parameter B for method 2 (I_inf) ", "parameter C for method 2 (I_inf) ",
        "parameter D for method 2 (I_inf) ", "parameter E for method 2 (C_v) ",   "parameter F for method 2 (C_v) ",
        "parameter G for method 2 (C_v) ",   "parameter H for method 2 (C_v) "};
    double* targets[8] = {&params.A, &params.B, &params.C, &params.D, &params.E, &params.F, &params.G, &params.H};
    for (int i = 0; i < 8; ++i) ReadValue(f, "%lf", targets[i], kLabels[i]);
  } else if (method == 3) {
    ReadFormulaBlock();
  }
}

void siltingupclass::ReadZoneTable() {
  const int32_t n = zoneCount;
  listedCode.assign(size_t(n) + 1, -1);
  minRainPause.assign(size_t(n) + 1, 0.0);
  // Codes until the largest code of the zone table; each listed zone gets a value of its own.
  for (const int32_t code : ReadSubbasinCodes(zoneCodeMap, largestZoneCode)) listedCode[size_t(zoneCodeMap[code])] = code;
  int32_t firstListed = 0;
  const int listedCount = int(std::count_if(listedCode.begin(), listedCode.end(), [](int32_t c) { return c >= 0; }));
  int read = 0;
  for (int32_t k = 1; k <= n; ++k) {
    if (listedCode[size_t(k)] < 0) continue;
    if (!firstListed) firstListed = k;
    double v = 0;
    const RealScan r = ReadSubbasinValue("RainPause (minimum rainpause)", read, listedCount, v);
    ++read;
    // A pause is a time: never below 0.
    if (r == RealScan::NotFinite || !kNonNegative.Contains(v))
      ThrowFatal(log, kZoneTableError, "FATAL: error in RainPause[", long(zoneTable[k].code), "] for ", moduleName,
                 " (", WrittenHere(), "): ", OutOfRangeText(v, kNonNegative), "!");
    minRainPause[size_t(k)] = v;
  }
  EndSubbasinValues("RainPause (minimum rainpause)", listedCount);
  // The zones below the first listed code take its value; every other zone without a value of its own
  // takes the value of the zone before it.
  for (int32_t k = 1; k < firstListed; ++k) minRainPause[size_t(k)] = minRainPause[size_t(firstListed)];
  for (int32_t k = firstListed + 1; k <= n; ++k)
    if (listedCode[size_t(k)] < 0) minRainPause[size_t(k)] = minRainPause[size_t(k) - 1];
}

void siltingupclass::ReadFormulaBlock() {
  FILE* f = controlFile;
  const std::string quoted = controlFilePath + "\"";
  auto fail = [&](int code, const char* text) { ThrowFatal(log, code, text, quoted); };
  const char* const kOpening =
      "FATAL: error looking for opening bracket \"{\" after \"SiltingUpExpressions\" in control file \"";
  const char* const kClosing =
      "FATAL: error looking for closing bracket \"}\" after \"SiltingUpExpressions\" in control file \"";
  const char* const kMissing =
      "FATAL: no SiltingUpExpressios found (at least X, Y and Z must be initialized) in control file \"";
  const size_t keywordLength = std::strlen(kKeyword);
  std::string line;
  bool ended = false;
  for (;;) {
    if (!ReadLine(f, line, ended)) fail(402, kMissing);
    if (line.compare(0, keywordLength, kKeyword) != 0) {
      // The block belongs right after the parameters: an empty line or the end of the file ends the search.
      if (line.empty() || !ended) fail(402, kMissing);
      continue;
    }
    // The opening brace: on the keyword's line after blanks, or first on a later line after blank lines.
    size_t p = keywordLength;
    while (p < line.size() && IsBlank(line[p])) ++p;
    std::string rest;
    if (p < line.size()) {
      if (line[p] != '{') fail(400, kOpening);
      rest = line.substr(p + 1);
    } else {
      for (;;) {
        if (!ReadLine(f, line, ended)) fail(400, kOpening);
        size_t q = 0;
        while (q < line.size() && IsBlank(line[q])) ++q;
        if (q == line.size()) continue;
        if (line[q] != '{') fail(400, kOpening);
        rest = line.substr(q + 1);
        break;
      }
    }
    std::string text;
    for (;;) {
      const size_t close = rest.find('}');
      if (close != std::string::npos) {
        text += rest.substr(0, close);
        break;
      }
      text += rest;
      text += '\n';
      if (!ended || !ReadLine(f, rest, ended)) fail(401, kClosing);
    }
    // Statements end with ";"; text after the last one is ignored. A block without any statement does
    // not count, and the search goes on.
    if (text.find(';') == std::string::npos) continue;
    size_t start = 0;
    for (size_t semicolon; (semicolon = text.find(';', start)) != std::string::npos; start = semicolon + 1) {
      std::string statement;
      for (size_t i = start; i < semicolon; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') statement.push_back(c);
      }
      formulas.push_back(statement);
    }
    break;
  }
  capacityStatement = formulas.size();
  for (size_t i = 0; i < formulas.size(); ++i)
    if (formulas[i].find("V=") != std::string::npos) {
      capacityStatement = i;
      break;
    }
  // Scanned and parsed once here rather than for every cell; a statement the evaluator refuses fails at the
  // first cell, as its evaluation would.
  for (const std::string& statement : formulas) compiledFormulas.Add(statement);
}

// ---------------------------------------------------------------- soils, statistics and grids

void siltingupclass::PrepareSoils() {
  const int32_t count = soilTable ? std::max<int32_t>(0, soilTable[0].code) : 0;
  grainDiameter.assign(size_t(count) + 1, 0.0);
  finalCapacity.assign(size_t(count) + 1, 0.0);
  soilDisposition.assign(size_t(count) + 1, 0.0);
  for (int32_t i = 1; i <= count; ++i) {
    const SoilTableEntry& s = soilTable[i];
    const double k = siltingup::MeanGrainDiameter(s.sand, s.silt, s.clay, s.stones1, s.stones2, s.stones3, s.stones4);
    grainDiameter[size_t(i)] = k;
    finalCapacity[size_t(i)] = siltingup::FinalCapacity(params, s.sand, k);
    soilDisposition[size_t(i)] = siltingup::SoilDisposition(params, s.sand, k);
  }
}

void siltingupclass::MakeStatTable(StatTable& s, const char* title) {
  s.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int32_t z = 0; z <= zoneCount; ++z) {
    s.zones[size_t(z)].code = zoneTable[z].code;
    s.zones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  int result = 0;
  s.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), zoneCount, s.code, 4, s.fileName.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  s.table->WriteHeader(title, moduleName.c_str(), statRegistry, statRegistrySize);
}

void siltingupclass::CreateGrids() {
  for (int g = 0; g < kGridCount; ++g) {
    // Each grid takes the next free entry, so an entry another model holds is never overwritten.
    const int index = FreeGridIndex();
    if (index >= kRegistryFull)
      ThrowFatal(log, 12, "FATAL: no free grid left, allowed number of grids is (contact the author)", kRegistryFull,
                 "!");
    double**& grid = grids[size_t(g)];
    if (readGrids == 1 && g != kGridDirectRunoff) {
      // A warm start continues from the states the previous run wrote.
      ReadGrid(gridFile[size_t(g)], &grid, 0, true, true, 0.0, false, true, false);
      gridFirstRow[size_t(g)] = 1;
      gridLastRow[size_t(g)] = nrows;
    } else {
      grid = matrix(firstRowOfProcess, lastRowOfProcess, 1, ncols, nrows);
      for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
        for (long c = 1; c <= ncols; ++c) grid[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
      gridFirstRow[size_t(g)] = firstRowOfProcess;
      gridLastRow[size_t(g)] = lastRowOfProcess;
    }
    const double fileNodata = headerBuffer[5];
    gridIndex[size_t(g)] = index;
    RegisterGrid(index, gridFile[size_t(g)].c_str(), grid, nullptr, 1, kGridNames[g], gridWriteCode[size_t(g)],
                 gridFirstRow[size_t(g)], gridLastRow[size_t(g)]);
    // The previous run left a value at every cell of the basin.
    if (readGrids == 1 && g != kGridDirectRunoff)
      RequireStateValues(grid, nullptr, 0, 1, nrows, fileNodata, std::string("the grid ") + kGridNames[g].name,
                         gridFile[size_t(g)], zoneGrid);
  }
  inputTakenIndex = FreeGridIndex();
  if (inputTakenIndex >= kRegistryFull)
    ThrowFatal(log, 12, "FATAL: no free grid left, allowed number of grids is (contact the author)", kRegistryFull,
               "!");
  inputTaken = matrix(firstRowOfProcess, lastRowOfProcess, 1, ncols, nrows);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c) inputTaken[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
  RegisterGrid(inputTakenIndex, kInputTakenName, inputTaken, nullptr, 1, grids::kSiltingUpInputTaken, 0, firstRowOfProcess,
               lastRowOfProcess);
}

// ---------------------------------------------------------------- wiring and tracers

void siltingupclass::SelectInputGrid(bool interceptionRunsFirst) {
  interceptionFirst = interceptionRunsFirst;
  if (!Active() || inputBound) return;
  input = registry[FindWaterInput(grids::WaterTaker::kSoil, interceptionFirst)].grid;
  inputBound = true;
}

void siltingupclass::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                 int statRegSize) {
  error = 0;
  if (flowControl == 0) return;
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  if (error != 0 || count < 1) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerInput.assign(size_t(count) + 1, nullptr);
    const int water = FindWaterInput(grids::WaterTaker::kSoil, interceptionFirst);
    for (int t = 1; t <= count; ++t) tracerInput[size_t(t)] = registry[FindWaterTracer(water, t)].grid;
  });
}

void siltingupclass::ReleaseTracers() {
  if (flowControl == 0) return;
  teilmodellklasse::ReleaseTracers();
  tracerInput.clear();
}

// ---------------------------------------------------------------- step

int32_t siltingupclass::LanduseOf(double v) const {
  if (!landuseTable || !(v > nodata)) return 0;
  const double position = std::trunc(v);
  return position >= 1 && position <= double(landuseTable[0].GetCode()) ? int32_t(position) : 0;
}

void siltingupclass::RunStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  teilmodellklasse::RunStep(h, d, m, y);
  if (!Active()) return;
  if (!inputBound) SelectInputGrid(interceptionFirst);
  if (!surfaceRoutingChecked) {
    surfaceRouting = LookupGrid(grids::kSurfaceRoutingWeights, false) != 0;
    surfaceRoutingChecked = true;
  }
  dispositionStats.table->ResetStep();
  runoffStats.table->ResetStep();
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) tracers[size_t(t)].statistics->ResetStep();

  // With response units the master cell's surface takes the unit's water: overland flow left it on
  // the unit's cells as the flow brought it, and each cell takes the master's surface after the step.
  if (spinUpSwitch != 0 && masterResponseUnits && responseUnitGrid)
    MeanOverResponseUnits(*this, responseUnitGrid, surfaceStorage, unitSums_);
  // The day of the year is the same for every cell (code 150 for a date outside the year).
  const int32_t dayOfYear = LanduseTableEntry::JulianDay(day, month, year);
  CellFailure failure;
  ComputeCells(dayOfYear, failure);
  switch (failure.kind) {
    case CellFailure::kFormula:
      ThrowFatal(log, 403, "FATAL: \n-----------------error------------\nin instance ", moduleName, "\nexpression ",
                 failure.statement, " could not be parsed correctly. ", "Parser message: ", failure.result);
    case CellFailure::kLanduse:
      ThrowLanduseFailure(log, failure.landuse);
    case CellFailure::kSoil:
      ThrowFatal(log, 32, "FATAL: soil type ", failure.soilValue, " of cell (row ", failure.row, ", column ",
                 failure.column, ") has no entry in the soil table (", moduleName, ")");
    case CellFailure::kResult:
      FormulaResultError(failure);
    case CellFailure::kThrown:
      if (failure.code != 0) throw failure.code;  // its FATAL entry was written where it was thrown
      MemoryError(21);
      break;
    case CellFailure::kNone:
      break;
  }
  AccumulateStatistics();

  dispositionStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  runoffStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  for (int g = 0; g < kGridCount; ++g) AggregateGrid(gridIndex[size_t(g)], 1, false);
  for (int t = 1; t < int(tracers.size()); ++t) {
    TracerRecord& tr = tracers[size_t(t)];
    if (tr.statistics) tr.statistics->WriteStep(long(year), long(month), long(day), long(hour));
    AggregateGrid(tr.fluxIndex, 1, false);
    // The storage's concentration is written like the model's own state grids, so that a warm start, which
    // reads it back, goes on from it; surface routing changes it in the soil sub-steps and writes it then.
    if (!surfaceRouting) AggregateGrid(tr.storageIndex, 1, false);
  }
}

void siltingupclass::FormulaResultError(const CellFailure& f) {
  // The statement that gave the value: the failing one, or the last one before the check that assigns the
  // variable checked.
  size_t i = f.index;
  std::string name;
  if (f.variable) {
    name = std::string(1, f.variable);
    for (size_t k = 0; k < f.index && k < formulas.size(); ++k)
      if (SameName(AssignedVariable(formulas[k]), f.variable)) i = k;
  } else if (i < formulas.size()) {
    name = AssignedVariable(formulas[i]);
  }
  const std::string statement = i < formulas.size() ? formulas[i] : std::string();
  const std::string result = name.empty() ? ValueText(f.value) : name + " = " + ValueText(f.value);
  const char* rule = "a formula result must be a finite number";
  if (f.variable == 'Z') rule = "the disposition Z must not be negative";
  if (f.variable == 'W') rule = "the kinetic energy per mm of rain W must not be negative";
  if (f.variable == 'V') rule = "the infiltration capacity V must not be negative";
  ThrowFatal(log, 403, "FATAL: \n-----------------error------------\nin instance ", moduleName,
             "\nthe formulas of SiltingUpExpressions in control file \"", controlFilePath, "\" give ", result,
             " in the cell of row ", f.row, ", column ", f.column, " (statement ", statement,
             "): ", rule);
}

void siltingupclass::ComputeCells(int32_t dayOfYear, CellFailure& failure) {
  const double dt = timeStep;
  const double hours = dt / 60.0;
  const bool formulasUsed = method == 3;
  const bool routed = surfaceRouting;
  const siltingup::Parameters q = params;
  const int tracerCount = int(std::min(tracers.size(), tracerInput.size()));
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  double** disposition = grids[kGridDisposition];
  double** pauseGrid = grids[kGridRainPause];
  double** energyGrid = grids[kGridKineticEnergy];
  double** tillageGrid = grids[kGridTillage];
  double** runoffGrid = grids[kGridDirectRunoff];
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols, parallel::Work::kCellModel))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    long c = e.first;
    // Nothing may leave the parallel region: what the work of a row throws ends the run after the loop.
    try {
      // Each row has its own evaluator, so no evaluator state is shared between threads.
      std::unique_ptr<VariableList> variables;
      std::unique_ptr<ExpressionParser> parser;
      std::unique_ptr<RowVariables> cellVariables;
      if (formulasUsed) {
        variables = std::make_unique<VariableList>();
        parser = std::make_unique<ExpressionParser>(variables.get());
        cellVariables = std::make_unique<RowVariables>(*variables);
      }
      std::string message;
      // Statements from..to-1 of the cell; false once one cannot be evaluated or gives no finite number.
      auto EvaluateStatements = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          if (!Evaluate(*parser, compiledFormulas, i, message)) {
            failure.Record(CellFailure::kFormula, r, c, &formulas[i], &message, nullptr, 0.0);
            return false;
          }
          if (const double answer = parser->Answer(); !std::isfinite(answer)) {
            failure.RecordResult(r, c, i, 0, answer);
            return false;
          }
        }
        return true;
      };
      for (; c <= e.last; ++c) {
        if (!IsComputed(r, c)) continue;
        const int32_t zone = ZoneOf(r, c);
        const double I = input[r][c];
        const double S = routed ? surfaceStorage[r][c] : 0.0;
        for (int t = 1; t < tracerCount; ++t) {
          const TracerInfo& info = tracerTable[t];
          double& stored = tracers[size_t(t)].storage[r][c];
          stored = siltingup::TracerAfterInput(stored, info.radioactive ? info.decayFactor : 1.0, S, I,
                                               tracerInput[size_t(t)][r][c]);
        }

        const int32_t lu = LanduseOf(landuse[1][r][c]);
        int32_t tillageCount = 0;
        const int32_t* tillageDays = nullptr;
        if (lu) landuseTable[lu].GetSoilTillage(tillageCount, tillageDays);
        const bool tilled = tillageDays && !(double(tillageDays[0]) < siltingup::kNoTillage);

        const double soilValue = soilTypes[r][c];
        const int32_t soil = SoilOf(soilValue);
        if (!soil) {
          failure.Record(CellFailure::kSoil, r, c, nullptr, nullptr, nullptr, soilValue);
          continue;
        }

        const double O = siltingup::DaysSinceTillage(dayOfYear, tillageCount, tillageDays);
        const double P = I / hours;  // mm/h
        double& pause = pauseGrid[r][c];
        pause = P > siltingup::kRainThreshold ? 0.0 : pause + dt / 1440.0;

        // Soil cover only matters on tilled soil (the kinetic energy of untilled soil is 0).
        double soilCover = 0.0;
        if (O > 0) {
          double residue = 0.0;
          LanduseFailure lf;
          // The residue cover is no monthly value, so the date form would only compute the step's day code again.
          if (!landuseTable[lu].TryEvaluate(LanduseParameter::kResidueCover, dayOfYear, 1, r, c, elevation[r][c],
                                            residue, lf)) {
            failure.Record(CellFailure::kLanduse, r, c, nullptr, nullptr, &lf, 0.0);
            continue;
          }
          int32_t top = 1;
          for (int32_t l = landuseLayers; l >= 1; --l)
            if (LanduseOf(landuse[size_t(l)][r][c])) {
              top = l;
              break;
            }
          const double vcf = cover[size_t(top)][r][c];
          soilCover = std::min(1.0, residue + (vcf > nodata ? vcf : 0.0));
        }

        const double energyBefore = energyGrid[r][c];
        double i0 = 0, iInf = 0, cv = 0, energyPerMm = 0, capacity = 0;
        bool failed = false;
        if (formulasUsed) {
          const SoilTableEntry& st = soilTable[soil];
          RowVariables& v = *cellVariables;
          for (int p = 0; p < 10; ++p) v.Set(RowVariables::Name(RowVariables::kA + p), st.SU_PAR[p + 1]);
          v.Set(RowVariables::kK, grainDiameter[size_t(soil)]);
          v.Set(RowVariables::kL, st.sand);
          v.Set(RowVariables::kM, st.clay);
          v.Set(RowVariables::kN, st.silt);
          v.Set(RowVariables::kO, O);
          v.Set(RowVariables::kP, P);
          v.Set(RowVariables::kQ, energyBefore);
          v.Set(RowVariables::kR, dt);
          failed = !EvaluateStatements(0, capacityStatement);
          cv = v.Get(RowVariables::kZ);
          iInf = v.Get(RowVariables::kY);
          i0 = v.Get(RowVariables::kX);
          energyPerMm = v.Get(RowVariables::kW);
          // A negative disposition or energy would let the capacity grow without bound as the crust forms.
          if (!failed && (cv < 0 || energyPerMm < 0)) {
            failure.RecordResult(r, c, capacityStatement, cv < 0 ? 'Z' : 'W', cv < 0 ? cv : energyPerMm);
            failed = true;
          }
        } else {
          i0 = q.A;
          iInf = finalCapacity[size_t(soil)];
          energyPerMm = siltingup::RainEnergyPerMm(P);
          cv = siltingup::Disposition(q, soilDisposition[size_t(soil)], O);
        }
        if (failed) continue;
        disposition[r][c] = cv;
        const double energy =
            siltingup::KineticEnergy(energyBefore, O, minRainPause[size_t(zone)], pause, P, energyPerMm, soilCover, dt);
        energyGrid[r][c] = energy;
        tillageGrid[r][c] = O;

        if (formulasUsed) {
          RowVariables& v = *cellVariables;
          v.Set(RowVariables::kQ, energy);
          failed = !EvaluateStatements(capacityStatement, formulas.size());
          capacity = v.Get(RowVariables::kV);
          // A negative capacity would turn more water into runoff than there is at the surface.
          if (!failed && capacity < 0) {
            failure.RecordResult(r, c, formulas.size(), 'V', capacity);
            failed = true;
          }
          if (failed) continue;
        } else {
          capacity = siltingup::StepCapacity(i0, iInf, cv, energy, dt);
        }

        const siltingup::SurfaceSplit split = siltingup::SplitSurfaceWater(I, S, capacity, tilled);
        surfaceStorage[r][c] = split.total;
        runoffGrid[r][c] = split.runoff;
        input[r][c] = split.toSoil;
        inputTaken[r][c] = I - split.toSoil;
        // The flux grid holds the concentration of both the direct runoff and the water in the input grid:
        // the soil columns take either at it.
        for (int t = 1; t < tracerCount; ++t) {
          const TracerInfo& info = tracerTable[t];
          tracers[size_t(t)].flux[r][c] = siltingup::TracerLeavingTheSurface(info.evaporating != 0, info.max_conc,
                                                                              tracers[size_t(t)].storage[r][c]);
        }
      }
    } catch (int code) {
      failure.Record(CellFailure::kThrown, r, c, nullptr, nullptr, nullptr, 0.0, code);
    } catch (...) {
      failure.Record(CellFailure::kThrown, r, c, nullptr, nullptr, nullptr, 0.0, 0);
    }
  }
}

void siltingupclass::AccumulateStatistics() {
  const bool units = spinUpSwitch != 0 && masterResponseUnits && responseUnitGrid;
  if (units) {
    const auto* table = static_cast<const ResponseUnitTable*>(responseUnits);
    double** own[] = {surfaceStorage,          grids[kGridTillage], grids[kGridRainPause], grids[kGridKineticEnergy],
                      grids[kGridDisposition], input,               grids[kGridDirectRunoff]};
    for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c) {
        if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != double(processNumber))) continue;
        if (masterResponseUnits[r][c] != nodata) continue;
        // A member cell of a response unit takes the state of the unit's master cell.
        long mr = 0, mc = 0;
        const double unit = responseUnitGrid[r][c];
        if (!MasterCellOf(table, unit, mr, mc) || mr < firstRowOfProcess || mr > lastRowOfProcess || mc < 1 ||
            mc > ncols)
          ThrowFatal(log, kResponseUnitError, "FATAL: response unit ", unit, " of cell (row ", r, ", column ", c,
                     ") is not in the response-unit table; ", moduleName);
        for (double** g : own) g[r][c] = g[mr][mc];
      }
    }
  }
  if (!zoneRuns.Built())
    zoneRuns.Build(firstRowOfProcess, lastRowOfProcess, rowExtents, zoneCount, [&](long r, long c) {
      if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != double(processNumber))) return -1;
      return int(ZoneOf(r, c));
    });
  // Each zone's sums grow over its cells in the order of the grid, whichever thread adds that zone.
  double** disposition = grids[kGridDisposition];
  double** runoff = grids[kGridDirectRunoff];
  zonalstatistic& dispositionTable = *dispositionStats.table;
  zonalstatistic& runoffTable = *runoffStats.table;
#pragma omp parallel for schedule(dynamic, 1) num_threads(zoneRuns.Team())
  for (int z = 0; z <= zoneCount; ++z) {
    const std::vector<ZoneRuns::Run>& runs = zoneRuns.Of(z);
    {
      zonalstatistic::ZoneAdder d(dispositionTable, z), q(runoffTable, z);
      for (const ZoneRuns::Run& run : runs)
        for (long c = run.first; c <= run.last; ++c) {
          d.Add(run.row, c, disposition[run.row][c], 1.0);
          q.Add(run.row, c, runoff[run.row][c], 1.0);
        }
    }
    // Tracer tables: the load of the direct runoff (flux concentration × runoff × relative cell area)
    // over the runoff weighted by the relative cell area, i.e. the runoff's mean concentration.
    for (int t = 1; t < int(tracers.size()); ++t) {
      TracerRecord& tr = tracers[size_t(t)];
      if (!tr.statistics || !tr.flux) continue;
      zonalstatistic::ZoneAdder a(*tr.statistics, z);
      for (const ZoneRuns::Run& run : runs)
        for (long c = run.first; c <= run.last; ++c) a.Add(run.row, c, tr.flux[run.row][c], runoff[run.row][c]);
    }
  }
}

void siltingupclass::FlushStatistics() {
  if (!Active()) return;
  output::FlushEach each;
  if (dispositionStats.table) each([&] { dispositionStats.table->Flush(); });
  if (runoffStats.table) each([&] { runoffStats.table->Flush(); });
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) each([&] { tracers[size_t(t)].statistics->Flush(); });
  each.Done();
}

// ---------------------------------------------------------------- end of run

void siltingupclass::ReleaseOwned(bool unregister) {
  std::vector<double>().swap(minRainPause);
  std::vector<int32_t>().swap(listedCode);
  for (StatTable* s : {&dispositionStats, &runoffStats}) {
    if (s->table && unregister) s->table->Release();
    s->table.reset();
    std::vector<ZoneRecord>().swap(s->zones);
  }
  for (int g = 0; g < kGridCount; ++g) {
    double**& grid = grids[size_t(g)];
    if (!grid) continue;
    if (unregister && gridIndex[size_t(g)]) UnregisterGrid(gridIndex[size_t(g)]);
    FreeMatrix(grid, gridFirstRow[size_t(g)], gridLastRow[size_t(g)], 1, ncols);
    grid = nullptr;
    gridIndex[size_t(g)] = 0;
  }
  if (inputTaken) {
    if (unregister && inputTakenIndex) UnregisterGrid(inputTakenIndex);
    FreeMatrix(inputTaken, firstRowOfProcess, lastRowOfProcess, 1, ncols);
    inputTaken = nullptr;
    inputTakenIndex = 0;
  }
  landuse.clear();
  cover.clear();
  std::vector<std::string>().swap(formulas);
  compiledFormulas = CompiledExpressions();
  released_ = true;
}

void siltingupclass::DeleteModule() {
  if (flowControl != 0 && !released_) ReleaseOwned(true);
  modelobject::DeleteModule();
}
