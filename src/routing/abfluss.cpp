#include "routing/abfluss.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/signals.h"
#include "framework/textformat.h"
#include "routing/coldstart.h"
#include "routing/desctext.h"
#include "framework/runfiles.h"
#include "framework/sectionkeys.h"

namespace {

// A line that starts a routing description: "TG" names its outlet.
bool StartsDescription(const std::string& line) { return FindKeyword(line, "TG", 0) != std::string::npos; }

// The key in front of each channel value, in the order the values are read: storage constants of the main
// channel (h) and of the flood plain (v), widths B, bank-full depth T, Manning roughness M, slope I,
// length L, catchment area AE.
constexpr const char* kChannelKeys[10] = {"kh", "kv", "Bh", "Bv", "Th", "Mh", "Mv", "I", "L", "AE"};
constexpr const char* kChannelLabels[10] = {"storage_mean", "storage_flood", "width_mean",    "width_flood",
                                            "depth_mean",   "manning_mean",  "manning_flood", "slope",
                                            "channel_length", "catchment_area"};
// Storage constants (h) and the bank-full depth of 0 stand for the smallest ones the tables take; widths,
// roughness, slope, length and area of a channel must be there to carry water.
constexpr ValueRange kChannelRanges[10] = {kNonNegative, kNonNegative, kPositive, kPositive, kNonNegative,
                                           kPositive,    kPositive,    kPositive, kPositive, kPositive};

// Where the brackets of a description's element lists fail to pair: the position of a "(" that the next
// "(" or the end of the text finds still open, or of a ")" that closes none; npos when every list closes.
size_t UnpairedBracket(const std::string& text) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      if (open != std::string::npos) return open;
      open = i;
    } else if (text[i] == ')') {
      if (open == std::string::npos) return i;
      open = std::string::npos;
    }
  }
  return open;
}

// The element whose text holds position `at`: its token and what follows it up to `at` ("OL 1"), or
// the description's start when no token stands before it.
std::string ElementBefore(const std::string& text, size_t at, const std::vector<size_t>& lineStarts) {
  size_t best = std::string::npos;
  for (const char* t : kElementKeywords)
    for (size_t p = FindKeyword(text, t, 0, &lineStarts); p != std::string::npos && p < at;
         p = FindKeyword(text, t, p + 1, &lineStarts))
      if (best == std::string::npos || p > best) best = p;
  if (best == std::string::npos) return "the start of the description";
  std::string element = text.substr(best, at - best);
  while (!element.empty() && std::isspace(static_cast<unsigned char>(element.back()))) element.pop_back();
  return element;
}

}  // namespace

abflussmodellklasse::abflussmodellklasse(int& error, const SubmodelSettings& settings, const char* name,
                                         int32_t storageReadMode, int tracerCountIn, tracer_info_table* tracerTableIn)
    : teilmodellklasse(settings, name) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    Construct(storageReadMode, tracerCountIn, tracerTableIn);
  });
  if (error != 0) DropControlFile();
}

abflussmodellklasse::~abflussmodellklasse() {
  DropControlFile();
  if (precOnLakes_) FreeMatrix(precOnLakes_, 1, nrows, 1, ncols);
}

int32_t abflussmodellklasse::CountToken(const std::string& text, const char* token,
                                        const std::vector<size_t>* lineStarts) {
  if (!token || !*token) return 0;
  if (std::strcmp(token, "&") == 0) return CountJoinedCodes(text, lineStarts);
  int32_t count = 0;
  for (size_t p = FindKeyword(text, token, 0, lineStarts); p != std::string::npos;
       p = FindKeyword(text, token, p + 1, lineStarts))
    ++count;
  return count;
}

// ---------------------------------------------------------------- construction

bool abflussmodellklasse::ReadLine(std::string& line, size_t limit, bool& complete) {
  std::vector<char> buffer(limit + 1, '\0');
  if (!std::fgets(buffer.data(), int(limit + 1), controlFile)) return false;
  line = buffer.data();
  complete = !line.empty() && line.back() == '\n';
  return true;
}

void abflussmodellklasse::Construct(int32_t storageReadMode, int tracerCountIn, tracer_info_table* tracerTableIn) {
  readgrids_ = storageReadMode;
  if (processNumber != 0) {
    processFlag_ = flowControl;
    flowControl = 0;
    CloseControlFile();
    return;
  }
  processFlag_ = 1;
  if (flowControl == 0) return;

  *log << "file " << "abfluss" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  observedSubstitution_ = flowControl == 2 ? 1 : 0;

  const int32_t n = zoneCount;
  abfrelStore_[0].assign(size_t(n) + 1, 0.0);
  abfrelStore_[1].assign(size_t(n) + 1, 1.0);
  for (int32_t i = 0; i <= n; ++i) abfrelStore_[0][i] = zoneTable[i].relArea;  // entry 0: basin area, km²
  abfrelRows_ = {abfrelStore_[0].data(), abfrelStore_[1].data()};
  targetStore_[0].assign(size_t(2 * n) + 2, 0);
  targetStore_[1].assign(size_t(n) + 1, 0);
  targetStore_[2].assign(size_t(n) + 1, 0);
  targetRows_ = {targetStore_[0].data(), targetStore_[1].data(), targetStore_[2].data()};
  columnMap_.assign(size_t(n) + 1, 0);

  ReadSettings();
  CountDescriptions();

  int tracerError = 0;
  InitTracers(tracerError, tracerCountIn, tracerTableIn, statRegistry, statRegistrySize);
  if (tracerError != 0) throw tracerError;

  maxirrig_.Assign(size_t(tracerCount) + 1, size_t(n) + 1);
  maxirrigFromReservoirs_.Assign(size_t(tracerCount) + 1, size_t(n) + 1);
  irrigatedConc_.Assign(size_t(tracerCount) + 1, size_t(n) + 1);
  subbasinWork_.assign(size_t(n) + 1, 0.0);
  owed_.assign(size_t(n) + 1, 0.0);
  owedConc_.Assign(size_t(tracerCount) + 1, size_t(n) + 1);
  debited_.assign(size_t(n) + 1, 0);
  descriptions_.resize(size_t(descriptionCount_) + 1);

  ReadLakeModelSection("[lake_model]");

  // Precipitation on lakes, filled every step where lake modelling is on.
  const int free = FreeGridIndex();
  if (free >= kRegistryFull) ThrowFatal(log, 12, "FATAL: no more free grids in memory, (max. ", kRegistryFull, ")!");
  precOnLakes_ = matrix(1, nrows, 1, ncols, nrows);
  precOnLakesIndex_ = free;
  RegisterGrid(free, grids::kPrecOnLakes, precOnLakes_, nullptr, 1, grids::kPrecOnLakes, 0, 1, nrows);

  // Back to the descriptions: the section's settings take one line each, a column descriptor too.
  SeekKeyword("[routing_model]", true);
  for (int32_t i = 0; i < columnDescriptors_ + 7 + (storeLine_ ? 1 : 0); ++i) {
    std::string line;
    bool complete = false;
    if (std::feof(controlFile) || !ReadLine(line, kMaxLine, complete))
      ThrowFatal(log, 38, "FATAL: error searching the second time for routing descriptions\nthe first run was ok., "
                          "but not the second");
    while (!complete && ReadLine(line, kMaxLine, complete)) {
    }
  }

  linear_.assign(routstatistic::kShifts, std::vector<GoodnessOfFitSums>(size_t(n) + 1, GoodnessOfFitSums{}));
  logarithmic_.assign(routstatistic::kShifts, std::vector<GoodnessOfFitSums>(size_t(n) + 1, GoodnessOfFitSums{}));

  std::string first;
  bool complete = false;
  if (std::feof(controlFile) || !ReadLine(first, kMaxLine, complete))
    ThrowFatal(log, 38, "FATAL: rerror reading routing description \n2nd run, (1st run: o.k.)");
  ParseDescriptions(first);

  // Operating rules of reservoirs and abstractions follow all descriptions in the control file.
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    descriptions_[k]->ReadReservoirRules(controlFile);
    descriptions_[k]->ReadAbstractionRules(controlFile);
  }

  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    descriptions_[k]->AdoptSubbasinAreas();
    descriptions_[k]->WriteWqTables();
    descriptions_[k]->SetMaxIrrigationArrays(maxirrig_.get(), maxirrigFromReservoirs_.get(), irrigatedConc_.get());
    descriptions_[k]->SetWithdrawalArrays(owed_.data(), debited_.data(), owedConc_.get());
  }

  WarnUnroutedSubbasins();

  // The routed-discharge table keeps its own copy of the zone table: its accumulators are the table's.
  routedZones_.assign(zoneTable, zoneTable + n + 1);
  std::vector<char> routedName(kMaxLine + 1, '\0');
  std::snprintf(routedName.data(), routedName.size(), "%s", routedFileName_.c_str());
  int result = 0;
  routed_ = std::make_unique<routstatistic>(result, log, statRegistry, statRegistrySize, nullptr, 1, 1,
                                            routedZones_.data(), abfrelStore_[0].data(), n, routedWriteCode_, 5,
                                            routedName.data(), outputDirectory.c_str(), outputListCount,
                                            outputListCodes);
  if (result != 0) throw result;

  SeekKeyword("[output_interval]", true);
  for (int i = 0; i < 2; ++i) {
    std::string skipped;
    bool whole = false;
    while (ReadLine(skipped, kMaxLine, whole) && !whole) {
    }
  }
  ReadValue(controlFile, "%d", &outputUnit_, "unit of the routed discharge (0 mm, 1 m3/s) for ");
  const char* title = outputUnit_ == 0   ? "routed discharge [mm per subbasin] "
                      : outputUnit_ == 1 ? "routed discharge [ m3 per sec ] "
                                         : "routed discharge (unknown measure)";
  observedIndex_ = routed_->WriteHeader(title, moduleName.c_str(), statRegistry, statRegistrySize);
  CreateStoreTable();

  // Channel registers (bound by the descriptions) and the sub-interval input.
  const size_t columns = size_t(n) + size_t(totalZL_) + 1;
  registerStore_.assign((size_t(tracerCount) + 1) * columns, nullptr);
  registerRows_.assign(size_t(tracerCount) + 1, nullptr);
  for (int32_t r = 0; r <= tracerCount; ++r) registerRows_[r] = registerStore_.data() + size_t(r) * columns;
  const size_t levels = size_t(nsub_) + 1;
  inputStore_.assign((size_t(tracerCount) + 1) * levels * columns, 0.0);
  inputRows_.assign((size_t(tracerCount) + 1) * levels, nullptr);
  inputLevels_.assign(size_t(tracerCount) + 1, nullptr);
  for (int32_t r = 0; r <= tracerCount; ++r) {
    inputLevels_[r] = inputRows_.data() + size_t(r) * levels;
    for (size_t s = 0; s < levels; ++s) inputLevels_[r][s] = inputStore_.data() + (size_t(r) * levels + s) * columns;
  }

  OpenObservedDischarge();

  stepCounter_ = 0;
  CloseControlFile();
}

void abflussmodellklasse::ReadSettings() {
  const int32_t n = zoneCount;
  // Every conversion between m³/s and mm per step divides by the step length.
  if (!(timeStep > 0))
    ThrowFatal(log, 17, "FATAL: the time interval of ", moduleName, " must be positive (found ", timeStep,
               " minutes)");
  if (std::fscanf(controlFile, "%lf%lf%lf", &qmin_, &qmax_, &intervals_) != 3 ||
      ScanInteger(controlFile, nsub_) != IntegerScan::Read)
    ThrowFatal(log, 17, "FATAL: values for min/max specific discharge and/or discharge and time interval splitting   "
                        "\nnot found in control file");
  std::fgets(lineRest, int(kMaxLine), controlFile);
  // The table runs from qmin to qmax on a logarithmic scale in at least one interval, and a step is
  // split into at least one sub-interval.
  if (!kPositive.Contains(qmin_) || !kPositive.Contains(qmax_) || !(intervals_ >= 1) ||
      nsub_ < 1 || intervals_ > 1e6 || nsub_ > 100000)
    ThrowFatal(log, 17, "FATAL: values for min/max specific discharge and/or discharge and time interval splitting   "
                        "\nnot valid in control file (", qmin_, " ", qmax_, " ", intervals_, " ", nsub_,
               "; both discharges and the number of intervals must be positive, the intervals at least 1)");
  // The tables run from the lowest to the highest specific discharge (one discharge when both are equal).
  if (qmin_ > qmax_)
    ThrowFatal(log, 17, "FATAL: values for min/max specific discharge and/or discharge and time interval splitting   "
                        "\nnot valid in control file (", qmin_, " ", qmax_, " ", intervals_, " ", nsub_,
               "; the minimum specific discharge must not lie above the maximum)");

  char name[kMaxLine + 1] = {};
  if (std::fscanf(controlFile, "%1200s", name) != 1 || ScanInteger(controlFile, routedWriteCode_) != IntegerScan::Read)
    ControlFileError("name of the Qstatfiles for ", moduleName);
  std::fgets(lineRest, int(kMaxLine), controlFile);
  routedFileName_ = name;
  ReadValue(controlFile, "%s", &observedFileName_, "name of spec.discharge files for ");
  ReadValue(controlFile, "%d", &columnDescriptors_, "number column descriptors for", workBuffer);
  // The count's own line was consumed by the read; descriptors follow one per line.
  if (columnDescriptors_ < 0) columnDescriptors_ = 0;
  for (int32_t i = 0; i < columnDescriptors_; ++i) {
    int32_t code = 0, column = 0;
    if (ScanInteger(controlFile, code) != IntegerScan::Read)
      ThrowFatal(log, 17, "FATAL: error reading a subbasin index for column indexing in routing model");
    if (ScanInteger(controlFile, column) != IntegerScan::Read)
      ThrowFatal(log, 17, "FATAL: error reading a column number for column indexing in routing model");
    const int32_t idx = code >= 0 && code <= largestZoneCode ? zoneCodeMap[code] : 0;
    if (idx < 1 || idx > n)
      ThrowFatal(log, 17, "FATAL: error reading a subbasin index for column indexing in routing model",
                 " (there is no subbasin with code ", code, ")");
    columnMap_[idx] = std::max(0, column);
  }
  if (columnDescriptors_ > 0) std::fgets(lineRest, int(kMaxLine), controlFile);
  ReadValue(controlFile, "%d", &rSquareOffset_, "Zeitoffset fuer Beginn der R-square-Berechnung fuer ");
  // The first routing description follows, or before it the optional table of the water the network holds
  // (a line of a name and a write code). Anything else there would end the descriptions before the first:
  // the network would vanish, its subbasins' runoff passed to no channel. `nextLine` reads the next line
  // whole and puts the file back before it; its result shows the line in a message.
  auto nextLine = [&](std::string& line) {
    const long start = std::ftell(controlFile);
    bool complete = false;
    std::string piece;
    line.clear();
    const bool read = ReadLine(line, kMaxLine, complete);
    while (read && !complete && ReadLine(piece, kMaxLine, complete)) line += piece;
    std::fseek(controlFile, start, SEEK_SET);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!read) return std::string("the end of the control file");
    return "the line \"" + (line.size() > 200 ? line.substr(0, 200) + "..." : line) + "\"";
  };
  const char* kDescription = "the first routing description (a line with \"TG\")";
  std::string line;
  const std::string afterOffset = nextLine(line);
  if (StartsDescription(line)) return;
  TableLine table;
  if (!ParseTableLine(line, table))
    ThrowFatal(log, 38, "FATAL: error in control file, [routing_model]: ", afterOffset, " after the R-square offset ",
               "is neither ", kDescription, " nor the table of the water the network holds (a statistics file name "
               "and its write code, a whole number 0 to 2147483647)!");
  storeFileName_ = table.name;
  storeWriteCode_ = table.code;
  storeLine_ = true;
  std::string rest;
  bool complete = false;
  while (ReadLine(rest, kMaxLine, complete) && !complete) {
  }
  const std::string afterTable = nextLine(line);
  if (!StartsDescription(line))
    ThrowFatal(log, 38, "FATAL: error in control file, [routing_model]: ", afterTable, " after the table line \"",
               table.name, " ", table.code, "\" is no routing description: ", kDescription,
               " follows the table line!");
}

void abflussmodellklasse::CreateStoreTable() {
  if (!storeLine_) return;
  const int32_t n = zoneCount;
  storeZones_.assign(zoneTable, zoneTable + n + 1);
  for (ZoneRecord& z : storeZones_) z.cellCount = z.areaSum = z.areaSum2 = 0;
  std::vector<char> name(kMaxLine + 1, '\0');
  std::snprintf(name.data(), name.size(), "%s", storeFileName_.c_str());
  int result = 0;
  store_ = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, nullptr, 1, 1,
                                            storeZones_.data(), n, storeWriteCode_, 6, name.data(),
                                            outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  store_->WriteHeader("water held by the river network in mm per subbasin (channels, inflow registers, reservoirs, "
                      "water on its way to an inflow, less what a river owes)",
                      moduleName.c_str(), statRegistry, statRegistrySize);
}

std::vector<double> abflussmodellklasse::NetworkWaterM3() {
  const int32_t n = zoneCount;
  std::vector<double> m3(size_t(n) + 1, 0.0);
  if (flowControl == 0) return m3;
  const double basinArea = abfrelRows_[0][0];  // km²
  double** Q = Q_.get();
  const double stepSeconds = timeStep * 60.0;
  // The description whose internal abstraction feeds inflow `number`.
  auto sourceOf = [&](int32_t number) {
    for (int32_t k = 1; k <= descriptionCount_; ++k)
      for (int32_t a = 1; a <= descriptions_[k]->AbstractionCount(); ++a) {
        const AL_class& al = descriptions_[k]->Abstraction(a);
        if (al.IsInternal() && al.number == number) return k;
      }
    return 0;
  };
  std::vector<char> outlet(size_t(n) + 1, 0);
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    const routingclass& d = *descriptions_[k];
    const int32_t tg = d.ElementColumn(0);
    if (tg < 1 || tg > n) continue;
    outlet[size_t(tg)] = 1;
    double held = 0;
    for (int32_t e = 1; e <= d.ElementCount(); ++e) held += d.ElementWaterM3(e, basinArea);
    // What an abstraction of a later description delivered this step is in the inflow's step discharge
    // (m³/s) and reaches its channel in the next step.
    for (int32_t z = 1; z <= d.InflowCount(); ++z) {
      const int32_t number = d.Inflow(z).number;
      if (Q && sourceOf(number) > k) held += Q[0][d.InflowColumn(number)] * stepSeconds;
    }
    for (int32_t l = 1; l <= d.ReservoirCount(); ++l) {
      const SP_class& sp = d.Reservoir(l);
      if (!sp.content.empty()) held += sp.content[0] - sp.owedIrrigation - sp.owedAbstraction;
    }
    m3[size_t(tg)] += held;
  }
  // What a river owes is a depth in the unit of its discharge column: over the outlet's conversion area for
  // the outlet of a description, over the subbasin otherwise.
  for (int32_t i = 1; i <= n; ++i) {
    double area = zoneTable[i].relArea * basinArea;
    if (outlet[size_t(i)])
      for (int32_t k = 1; k <= descriptionCount_; ++k)
        if (descriptions_[k]->ElementColumn(0) == i)
          area = descriptions_[k]->CatchmentArea() / descriptions_[k]->AreaFactor();
    m3[size_t(i)] -= owed_[size_t(i)] * area * 1000.0;
  }
  for (int32_t i = 1; i <= n; ++i) m3[0] += m3[size_t(i)];
  return m3;
}

void abflussmodellklasse::WriteStoreStep() {
  if (!store_) return;
  const std::vector<double> m3 = NetworkWaterM3();
  const double basinArea = abfrelRows_[0][0];
  store_->ResetStep();
  // mm over each subbasin's own area, weighted by it: the total is the depth over the basin.
  for (int32_t i = 1; i <= zoneCount; ++i) {
    const double rel = zoneTable[i].relArea;
    const double mm = rel > 0 && basinArea > 0 ? m3[size_t(i)] / (rel * basinArea * 1000.0) : 0.0;
    store_->Add(0, 0, i, mm, rel);
  }
  store_->WriteStep(year, month, day, hour);
}

void abflussmodellklasse::CountDescriptions() {
  static const char* kEof = "FATAL: error reading a routing description from control file! (eof reached).";
  descriptionCount_ = totalOL_ = totalZL_ = totalAL_ = totalSP_ = totalSUMTRIB_ = totalAmp_ = 0;
  if (std::feof(controlFile)) ThrowFatal(log, 38, kEof);
  for (;;) {
    std::string line;
    bool complete = false;
    if (!ReadLine(line, kMaxLine, complete)) ThrowFatal(log, 38, kEof);
    if (!HasElementKeyword(line)) {
      RefuseElementsAfterTheEnd(line);
      break;
    }
    if (StartsDescription(line)) ++descriptionCount_;
    totalOL_ += CountToken(line, "OL");
    totalAmp_ += CountToken(line, "&");
    totalSUMTRIB_ += CountToken(line, "SUMTRIB");
    totalZL_ += CountToken(line, "ZL");
    totalAL_ += CountToken(line, "AL");
    totalSP_ += CountToken(line, "SP");
  }
  *log << "number inbetween areas (routings)    : " << descriptionCount_ << "[end-entry]";
  *log << "number tributaries  total      (OL)  : " << totalAmp_ + totalOL_ + totalSUMTRIB_ << "[end-entry]";
  *log << " - flowing into another at the end   : " << totalOL_ << "[end-entry]";
  *log << " - flowing into another at the start : " << totalSUMTRIB_ + totalAmp_ << "[end-entry]";
  *log << "so the total of routingchannels is   : " << totalSUMTRIB_ + totalOL_ << "[end-entry]";
  *log << "number of inflows              (ZL)  : " << totalZL_ << "[end-entry]";
  *log << "number of abstractions         (AL)  : " << totalAL_ << "[end-entry]";
  *log << "number reservoirs              (SP)  : " << totalSP_ << "[end-entry]";
}

void abflussmodellklasse::RefuseElementsAfterTheEnd(const std::string& end) {
  // The first line without an element ends the descriptions, and nothing reads the section's lines after
  // it. A line among the descriptions (blank, the rest of a comment, a note) would drop every element
  // below it without a word: channels, abstractions and reservoirs would vanish from the network. So the
  // lines up to the next section must hold no element.
  auto quoted = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Appended piece by piece: GCC 12 takes a text put in front of a temporary string for an overlapping
    // copy (a false -Wrestrict warning, GCC bugs 105329 and 105651).
    std::string result = "\"";
    result += text.size() > 200 ? text.substr(0, 200) + "..." : text;
    result += '"';
    return result;
  };
  auto startsSection = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    return first != std::string::npos && text[first] == '[';
  };
  if (startsSection(end)) return;
  std::string line;
  bool complete = false;
  while (ReadLine(line, kMaxLine, complete)) {
    if (startsSection(line)) return;
    if (HasElementKeyword(line))
      ThrowFatal(log, 38, "FATAL: error in control file, [routing_model]: the line ", quoted(end),
                 " ends the routing descriptions, but the line ", quoted(line), " after it holds an element (\"TG\", "
                 "\"OL\", \"SUMTRIB\", \"ZL\", \"AL\" or \"SP\"): the lines of the descriptions follow each "
                 "other without any other line, a blank one or one of a comment, among them!");
    while (!complete && ReadLine(line, kMaxLine, complete)) {
    }
  }
}

void abflussmodellklasse::WarnUnroutedSubbasins() {
  // A subbasin that is neither an outlet nor a tributary of one hands its runoff to no channel: its water
  // reaches no outlet downstream, and the basin's routed discharge lacks it.
  std::string codes;
  int32_t count = 0;
  for (int32_t i = 1; i <= zoneCount; ++i)
    if (targetRows_[2][i] == 0 && targetRows_[1][i] == 0) {
      codes += (count++ == 0 ? "" : ", ") + std::to_string(int32_t(zoneTable[i].code));
    }
  if (count == 0) return;
  *log << "WARNING: " << (count == 1 ? "subbasin " : "subbasins ") << codes
       << (count == 1 ? " is" : " are") << " named by no routing description, neither as an outlet (TG) nor as a "
       << "tributary (OL, SUMTRIB, \"&\"): " << (count == 1 ? "its" : "their")
       << " runoff reaches no outlet downstream" << "[end-entry]";
}

void abflussmodellklasse::ParseDescriptions(std::string next) {
  int32_t k = 0;
  while (StartsDescription(next)) {
    ++k;
    *log << "reading routing description " << k << "[end-entry]";
    std::string text;
    std::vector<size_t> lineStarts;
    std::string line = next;
    for (;;) {
      if (line.empty() || line.back() != '\n')
        ThrowFatal(log, 40, "FATAL: string is too long (max. ", int(kMaxLine), " chars):\n", line);
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lineStarts.push_back(text.size());
      text += line;
      bool complete = false;
      if (std::feof(controlFile) || !ReadLine(line, kMaxLine, complete))
        ThrowFatal(log, 38, "FATAL: unexpected end of control file reached reading routing descriptions");
      if (StartsDescription(line) || !HasElementKeyword(line)) {
        next = line;
        break;
      }
    }
    if (k > descriptionCount_)
      ThrowFatal(log, 38, "FATAL: error searching the second time for routing descriptions\nthe first run was ok., "
                          "but not the second");
    ParseDescription(k, text, lineStarts);
  }
  if (k != descriptionCount_)
    ThrowFatal(log, 38, "FATAL: rerror reading routing description \n2nd run, (1st run: o.k.)");
}

// What the stages of reading one routing description share: its text and the cursor in it, the counts of
// its elements, the outlet, the description built from it and the number of the element being read.
struct abflussmodellklasse::DescriptionReading {
  abflussmodellklasse& model;
  int32_t k;  // number of the description
  const std::string& text;
  const std::vector<size_t>& lineStarts;  // where the lines joined into the text begin
  DescriptionCursor cur;
  routingclass::Outline outline;  // the outlet's code, areas and element counts
  routingclass* desc = nullptr;
  int32_t element = 0;        // elements read so far
  int32_t ampList[10] = {0};  // count, then the codes joined by "&"

  DescriptionReading(abflussmodellklasse& m, int32_t number, const std::string& t, const std::vector<size_t>& starts)
      : model(m), k(number), text(t), lineStarts(starts), cur{t, 0, 0, &starts} {
    outline.nOL = m.CountToken(t, "OL", &starts);
    outline.nSUMTRIB = m.CountToken(t, "SUMTRIB", &starts);
    outline.nAmp = m.CountToken(t, "&", &starts);
    outline.nZL = m.CountToken(t, "ZL", &starts);
    outline.nAL = m.CountToken(t, "AL", &starts);
    outline.nSP = m.CountToken(t, "SP", &starts);
  }
  int32_t IndexOf(int32_t code) const {
    return code >= 0 && code <= model.largestZoneCode ? model.zoneCodeMap[code] : 0;
  }
  bool IsSubbasin(int32_t code) const {
    const int32_t i = IndexOf(code);
    return i >= 1 && i <= model.zoneCount;
  }
  [[noreturn]] void Unreadable(const char* what) const {
    ThrowFatal(model.log, 38, "FATAL: error reading routing description ", k, ": ", what,
               " missing or not a number in\n", text);
  }
  // A value of the description read as a number and checked for its physical range. A number with a word
  // glued to it ("1.5km", "1%", "0,5") is no value: read up to the word, it would be another number (1.5 m,
  // a slope of 1, 0).
  void ReadValue(double& value, const char* what, const ValueRange& range, const std::string& element = "") {
    std::string key;
    cur.KeyOfNextValue(key);
    if (!cur.DoubleAfterEquals(value)) Unreadable(what);
    if (const std::string glued = cur.GluedToNumber(); !glued.empty())
      ThrowFatal(model.log, 38, "FATAL: error in routing description ", k, ": \"", key, " = ", cur.WrittenValue(glued),
                 "\" (", what, element.empty() ? "" : " of " + element, ") is no number: \"", glued,
                 "\" follows the number ", NumberText(value),
                 "; a value is a number alone, in the unit of its key, in\n", text);
    if (!range.Contains(value))
      ThrowFatal(model.log, 38, "FATAL: error in routing description ", k, ": ", what, ": ",
                 OutOfRangeText(value, range), " in\n", text);
  }
  // The values stand in a fixed order, each behind its key: a key out of place or misspelt would hand its
  // value to another parameter (a storage constant for a width), so it is refused, not skipped.
  void ReadKeyed(double& value, const char* key, const char* what, const ValueRange& range,
                 const std::string& elementName) {
    std::string found;
    if (cur.KeyOfNextValue(found) && found != key)
      ThrowFatal(model.log, 38, "FATAL: error reading routing description ", k, " (TG ", outline.tgCode, "), ",
                 elementName, ": key \"", key, "\" (", what, ") expected before the next \"=\", found \"", found,
                 "\" in\n", text);
    ReadValue(value, what, range, elementName);
    // Given again right behind itself, the key counts with its last value, as a reservoir's repeated key.
    for (std::string next; cur.KeyOfNextValue(next) && next == key && text.find('=', cur.pos) < cur.ElementEnd();) {
      cur.NoteRepeated(key);
      ReadValue(value, what, range, elementName);
    }
  }
  // The ten channel parameters of an element, behind their keys.
  void ReadParameters(ChannelParameters& p, const char* token, int32_t code) {
    double* v[10] = {&p.storageMean, &p.storageFlood, &p.widthMean,    &p.widthFlood,     &p.depthMean,
                     &p.manningMean, &p.manningFlood, &p.slope,        &p.channelLength,  &p.catchmentArea};
    const std::string elementName = std::string(token) + " " + std::to_string(code);
    for (int i = 0; i < 10; ++i) ReadKeyed(*v[i], kChannelKeys[i], kChannelLabels[i], kChannelRanges[i], elementName);
  }
  // A subbasin is the tributary of one channel: named twice, its outflow would be routed twice (and both
  // channels would share one register, sized for only one of them).
  void ClaimTributary(int32_t code) {
    int32_t* downstream = model.targetRows_[1];
    if (downstream[IndexOf(code)] != 0)
      ThrowFatal(model.log, 41, "FATAL: subbasin ", code, " is named as a tributary twice (the second time in the "
                 "routing description of subbasin ", outline.tgCode, "): its outflow would be routed twice");
    downstream[IndexOf(code)] = IndexOf(outline.tgCode);
  }
  void AppendUpstream(int32_t index) {
    int32_t* upstream = model.targetRows_[0];
    for (int32_t i = 1; i <= 2 * model.zoneCount; ++i)
      if (upstream[i] == 0) {
        upstream[i] = index;
        return;
      }
  }
};

void abflussmodellklasse::ParseDescription(int32_t k, const std::string& text, const std::vector<size_t>& lineStarts) {
  DescriptionReading x(*this, k, text, lineStarts);
  ReadOutlet(x);
  CreateDescription(x);
  ReadTributaries(x);
  ReadJoinedTributaries(x);
  ReadInflows(x);
  ReadAbstractionsAndReservoirs(x);
  SayUntakenKeys(x);
}

// Every value of a description stands behind its key and is read by its element: a value at an "=" that no
// element's reader took (a misspelt "dTmn = 600" beside the reservoir's dTmin, a key after an element's last
// value) would be lost without a word, its element running on the default. A key given more than once in
// an element is read at its last place: that the others are passed over is said as well.
void abflussmodellklasse::SayUntakenKeys(const DescriptionReading& x) {
  const std::string& text = x.text;
  const std::vector<size_t>& taken = x.cur.valuesTaken;
  std::vector<std::string> read;
  for (size_t eq : taken)
    if (const std::string key = KeyBefore(text, eq);
        !key.empty() && std::find(read.begin(), read.end(), key) == read.end())
      read.push_back(key);
  std::string readText;
  for (const std::string& key : read) readText += (readText.empty() ? "" : ", ") + key;
  UnreadKeys unread(log,
                    "routing description " + std::to_string(x.k) + " (TG " + std::to_string(x.outline.tgCode) +
                        ") of [routing_model]",
                    readText, "value");
  for (const std::string& key : x.cur.keysRepeated) unread.SayRepeated(key, "the last of its values counts");
  for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1))
    if (std::find(taken.begin(), taken.end(), eq) == taken.end()) {
      // A value without a key before it is named by what follows the "=".
      const std::string key = KeyBefore(text, eq);
      unread.Passed(key.empty() ? text.substr(eq, text.find_first_of(" \t,;)", eq + 2) - eq) : key + " =");
    }
}

// The outlet: its subbasin code behind "TG", its catchment area and area factor.
void abflussmodellklasse::ReadOutlet(DescriptionReading& x) {
  const std::string& text = x.text;
  const int32_t k = x.k;
  int32_t& tg = x.outline.tgCode;
  if (!x.cur.FindKeyword("TG") || !x.cur.ReadInt(tg)) x.Unreadable("subbasin code behind TG");
  if (!x.IsSubbasin(tg)) ThrowFatal(log, 41, "FATAL: there is no subbasin with code ", tg);
  // The descriptions are routed in the order they stand: a channel takes the outflow its tributaries'
  // descriptions left in this step. A description below the one of the subbasin it flows into would hand
  // its outflow on a step late and break the balance of that step; the order is the user's to mend.
  // (A second description of one outlet is the fault CreateDescription names.)
  if (const int32_t downstream = targetRows_[1][x.IndexOf(tg)]; downstream != 0 && targetRows_[2][x.IndexOf(tg)] == 0)
    ThrowFatal(log, 38, "FATAL: error in control file ", UserControlFile(), ", [routing_model]: routing description ",
               k, " (TG ", tg, ") stands below routing description ", targetRows_[2][downstream], " (TG ",
               int32_t(zoneTable[downstream].code), "), which names subbasin ", tg,
               " as its tributary: a tributary's description stands before the description of the subbasin it "
               "flows into");
  // A list without its ")" runs into the next element's values unnoticed.
  if (const size_t at = UnpairedBracket(text); at != std::string::npos)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", k, " (TG ", tg, "): ",
               text[at] == '(' ? "the \"(\" of " : "a \")\" without its \"(\" after ",
               ElementBefore(text, at, x.lineStarts),
               text[at] == '(' ? " is not closed by \")\"" : "", " in\n", text);
  const std::string outlet = "TG " + std::to_string(tg);
  x.ReadKeyed(x.outline.catchmentArea, "AE", "catchment area of the outlet", kNonNegative, outlet);
  // Depths are converted with the area over this factor; a factor of 0 or below has no meaning.
  x.ReadKeyed(x.outline.areaFactor, "AF", "area factor of the outlet", kPositive, outlet);
}

// The description object of the outlet, which takes the run's extent, tables and the routing settings.
routingclass& abflussmodellklasse::CreateDescription(DescriptionReading& x) {
  const int32_t k = x.k;
  const int32_t tg = x.outline.tgCode;
  routingclass::Settings s;
  static_cast<RunFrame&>(s) = *this;  // extent, subbasin zone table, dates, tables, directories
  s.log = log;
  s.controlFile = controlFilePath;
  s.registry = registry;
  s.routing = {timeStep, nsub_, abfrelRows_.data(), tracerCount, tracerTable, lakeSwitch_, readgrids_};
  s.outline = x.outline;
  // Two descriptions of one outlet would route its water twice, the second taking the first one's outflow
  // for the subbasin's own runoff; its elements belong into one description.
  const int32_t tgIndex = x.IndexOf(tg);
  if (const int32_t earlier = targetRows_[2][tgIndex]; earlier != 0)
    ThrowFatal(log, 41, "FATAL: subbasin ", tg, " is the outlet of routing descriptions ", earlier, " and ", k,
               ": a subbasin has one description, which lists all its tributaries, inflows, abstractions and "
               "reservoirs");
  int error = 0;
  descriptions_[k] = std::make_unique<routingclass>(error, s);
  if (error != 0) throw error;
  targetRows_[2][tgIndex] = k;
  x.desc = descriptions_[k].get();
  return *x.desc;
}

// Tributaries that join at the end of the subbasin, from behind the outlet's values on.
void abflussmodellklasse::ReadTributaries(DescriptionReading& x) {
  const int32_t tg = x.outline.tgCode;
  int32_t& element = x.element;
  while (x.cur.FindKeyword("OL")) {
    ++element;
    x.ampList[0] = 0;
    int32_t code = 0;
    if (!x.cur.ReadInt(code)) x.Unreadable("subbasin code behind OL");
    if (!x.IsSubbasin(code))
      ThrowFatal(log, 41, "FATAL: there cant be a tributary with code ", code,
                 " for no subbasin (according to zones)\n");
    if (code == tg)
      ThrowFatal(log, 41, "FATAL: subbasin ", tg, ": code of tributary ", element, " (", code,
                 ") is equal to subbasin code!\nIt is not allowed to rout the outflow of a subbasin back into \nthe "
                 "same subbasin. Use a reservoir instead.\n");
    ChannelParameters p;
    x.ReadParameters(p, "OL", code);
    x.desc->BuildWqTables(element, code, x.ampList, nsub_, observedSubstitution_, p, qmin_, qmax_, intervals_);
    x.ClaimTributary(code);
    x.AppendUpstream(x.IndexOf(code));
  }
  if (element != x.outline.nOL)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", x.k, ": ", x.outline.nOL,
               " times \"OL\" in the text, but ", element, " tributaries behind the values of TG ", tg);
}

// Tributaries that join at the start of the subbasin, with the subbasins joined to them by "&".
void abflussmodellklasse::ReadJoinedTributaries(DescriptionReading& x) {
  const std::string& text = x.text;
  const int32_t tg = x.outline.tgCode;
  int32_t& element = x.element;
  int32_t* ampList = x.ampList;
  x.cur.pos = 0;
  while (x.cur.FindKeyword("SUMTRIB")) {
    ++element;
    ampList[0] = 0;
    int32_t code = 0;
    if (!x.cur.ReadInt(code)) x.Unreadable("subbasin code behind SUMTRIB");
    if (!x.IsSubbasin(code))
      ThrowFatal(log, 41, "FATAL: there cant be a tributary with code ", code, " for no subbasin (according to zones)");
    if (code == tg)
      ThrowFatal(log, 41, "FATAL: subbasin ", tg, ": code of tributary ", element, " (", code,
                 ") is equal to subbasin code!\nIt is not allowed to rout the outflow of a subbasin back into \nthe "
                 "same subbasin. Use a reservoir instead.");
    x.ClaimTributary(code);
    x.AppendUpstream(x.IndexOf(code));
    const size_t end = text.find_first_of(" (k", x.cur.pos);
    std::string group = text.substr(x.cur.pos, end == std::string::npos ? std::string::npos : end - x.cur.pos);
    for (size_t amp = group.find('&'); amp != std::string::npos; amp = group.find('&')) {
      group = group.substr(amp + 1);
      char* stop = nullptr;
      const long joined = std::strtol(group.c_str(), &stop, 10);
      if (stop == group.c_str()) x.Unreadable("subbasin code behind \"&\"");
      const int32_t joinedCode = joined > INT32_MAX || joined < INT32_MIN ? -1 : int32_t(joined);
      // The list holds nine codes, and each must be a subbasin to be routed.
      if (ampList[0] >= 9)
        ThrowFatal(log, 41, "FATAL: more than 9 subbasins are joined with \"&\" to tributary ", code,
                   " of subbasin ", tg);
      if (!x.IsSubbasin(joinedCode))
        ThrowFatal(log, 41, "FATAL: there cant be a tributary with code ", joinedCode,
                   " for no subbasin (according to zones)");
      ampList[++ampList[0]] = joinedCode;
      x.ClaimTributary(joinedCode);
      x.AppendUpstream(x.IndexOf(joinedCode));
    }
    ChannelParameters p;
    x.ReadParameters(p, "SUMTRIB", code);
    x.desc->BuildWqTables(element, code, ampList, nsub_, observedSubstitution_, p, qmin_, qmax_, intervals_);
  }
  if (element != x.outline.nOL + x.outline.nSUMTRIB)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", x.k, ": ", x.outline.nSUMTRIB,
               " times \"SUMTRIB\" in the text, but ", element - x.outline.nOL, " such tributaries read");
}

// Inflows: a constant, a column of a time-series file ("extern") or what an abstraction delivers ("intern").
void abflussmodellklasse::ReadInflows(DescriptionReading& x) {
  const int32_t k = x.k;
  routingclass& desc = *x.desc;
  int32_t& element = x.element;
  DescriptionCursor& cur = x.cur;
  cur.pos = 0;
  x.ampList[0] = 0;
  while (cur.FindKeyword("ZL")) {
    ++element;
    int32_t number = 0;
    if (!cur.ReadInt(number)) x.Unreadable("inflow number behind ZL");
    if (totalZL_ < number)
      ThrowFatal(log, 42, "FATAL: there is/are only ", totalZL_,
                 " inflow(s) for the entire basin,\n but the codes ranges from 1 to at least ", number, "! in ",
                 moduleName);
    if (number < 1) ThrowFatal(log, 42, "FATAL: inflow number ", number, " is not valid: inflows are numbered from 1");
    for (int32_t j = 1; j < k; ++j)
      for (int32_t z = 1; z <= descriptions_[j]->InflowCount(); ++z)
        if (descriptions_[j]->Inflow(z).number == number)
          ThrowFatal(log, 42, "FATAL: inflow number ", number, " is used twice");
    for (int32_t z = 1; z < element - x.outline.nOL - x.outline.nSUMTRIB; ++z)
      if (desc.Inflow(z).number == number) ThrowFatal(log, 42, "FATAL: inflow number ", number, " is used twice");
    std::string word;
    if (!cur.SkipToEquals() || !cur.ReadWord(word, 19)) x.Unreadable("mode of the inflow");
    int32_t mode = 0;
    std::string fileName;
    double constant = 0, wholeNumber = 0;
    int32_t column = 0;
    if (word == "constant") {
      mode = kInflowConstant;
      x.ReadValue(constant, "constant inflow", kNonNegative);
    } else if (word == "extern") {
      mode = kInflowExtern;
      if (!cur.SkipToEquals() || !cur.ReadWord(fileName, 299)) x.Unreadable("file name of the inflow");
      // A whole number of lines, kept exactly in a double.
      x.ReadValue(wholeNumber, "search line of the inflow file", Between(0, 1e15));
      if (!cur.SkipToEquals() || !cur.ReadInt(column)) x.Unreadable("column of the inflow file");
    } else if (word == "intern") {
      mode = kInflowIntern;
    } else {
      ThrowFatal(log, 42, "FATAL: the modus \"", word, "\" is not supported for inflow ", number);
    }
    desc.OpenInflowFile(element, number, mode, fileName, int64_t(wholeNumber), constant, column, long(startYear),
                        long(startMonth), long(startDay), long(startHour));
    ChannelParameters p;
    x.ReadParameters(p, "ZL", number);
    desc.BuildWqTables(element, number, x.ampList, nsub_, observedSubstitution_, p, qmin_, qmax_, intervals_);
  }
  if (element != x.outline.nOL + x.outline.nSUMTRIB + x.outline.nZL)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", k, ": ", x.outline.nZL,
               " times \"ZL\" in the text, but ", element - x.outline.nOL - x.outline.nSUMTRIB, " inflows read");
}

// Abstractions, then reservoirs, each read on from where its "AL" or "SP" stands.
void abflussmodellklasse::ReadAbstractionsAndReservoirs(DescriptionReading& x) {
  const int32_t k = x.k;
  routingclass& desc = *x.desc;
  int32_t& element = x.element;
  DescriptionCursor& cur = x.cur;
  const routingclass::Outline& o = x.outline;
  const int32_t nOL = o.nOL, nSUMTRIB = o.nSUMTRIB, nZL = o.nZL, nAL = o.nAL, nSP = o.nSP;
  cur.pos = 0;
  while (cur.HasKeyword("AL")) {
    ++element;
    desc.SetAblaufModus(element, cur, nsub_, long(startYear), long(startMonth), long(startDay), long(startHour));
  }
  // Checked before the reservoirs: a reservoir's element number counts from behind all abstractions, and an
  // "AL" that an abstraction's values ran past would put the first reservoir at number 0.
  if (element != nOL + nSUMTRIB + nZL + nAL)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", k, ": ", nAL, " times \"AL\" in the text, but ",
               element - nOL - nSUMTRIB - nZL, " abstractions read");
  cur.pos = 0;
  while (cur.HasKeyword("SP")) {
    ++element;
    desc.SetSpeicherParams(element, cur, nsub_);
  }
  if (element != nOL + nSUMTRIB + nZL + nAL + nSP)
    ThrowFatal(log, 38, "FATAL: error reading routing description ", k, ": ", nSP, " times \"SP\" in the text, but ",
               element - nOL - nSUMTRIB - nZL - nAL, " reservoirs read");
}

void abflussmodellklasse::OpenObservedDischarge() {
  // "none" names no file: a basin without a gauge says so, and no file of that name is looked for.
  if (observedFileName_ == "none") {
    *log << "INFO: no observed discharge (none)\nRouting will be done without comparison to observed discharge data!"
         << "[end-entry]";
    endCounter_ = 10;
    return;
  }
  observed_ = std::make_unique<TimeSeriesReader>();
  TimeSeriesReader& r = *observed_;
  r.Open(observedFileName_, 0, 1000000);
  if (r.state == TimeSeriesReader::kNoFile) {
    *log << "INFO: error opening " << observedFileName_
         << "\nRouting will be done without comparison to observed discharge data!" << "[end-entry]";
    endCounter_ = 10;
    observed_.reset();
    return;
  }
  auto failed = [&]() {
    ThrowFatal(log, 203, "FATAL: error analysing or reading ", observedFileName_, " at row ", long(r.FailedRow()),
               " or before \n(e.g. due to wrong formatting or wrong number of columns or start date not found)");
  };
  if (r.state == TimeSeriesReader::kFormatError) failed();
  observedColumns_ = int32_t(r.N);
  for (int32_t i = 1; i <= zoneCount; ++i)
    if (columnMap_[i] > observedColumns_) columnMap_[i] = 0;
  window_.Assign(routstatistic::kShifts, size_t(observedColumns_) + 1);
  endCounter_ = 0;
  int32_t y = 0, m = 0, d = 0, h = 0;
  r.SetRow(-1);
  while (!(y == startYear && m == startMonth && d == startDay && h == startHour)) {
    AdvanceObserved(y, m, d, h);
    if (r.state == TimeSeriesReader::kEnd) {
      ++endCounter_;
      break;
    }
  }
  double** w = window_.get();
  for (int row = 10; row <= 20; ++row) {
    for (int32_t c = 1; c <= observedColumns_; ++c) w[row][c] = r.GetValue(c - 1);
    if (r.state == TimeSeriesReader::kEnd) ++endCounter_;
    AdvanceObserved(y, m, d, h);
  }
  for (int row = 0; row < 10; ++row) std::copy(w[10], w[10] + observedColumns_ + 1, w[row]);
  currentObserved_[0] = y;
  currentObserved_[1] = m;
  currentObserved_[2] = d;
  currentObserved_[3] = h;
}

// One row on in the observed table; a row that cannot be read ends the run rather than the comparison.
void abflussmodellklasse::AdvanceObserved(int32_t& y, int32_t& m, int32_t& d, int32_t& h) {
  TimeSeriesReader& r = *observed_;
  r.Next();
  if (r.FailedRow() != 0)
    ThrowFatal(log, 203, "FATAL: error analysing or reading ", observedFileName_, " at row ", long(r.FailedRow()),
               " or before \n(e.g. due to wrong formatting or wrong number of columns or start date not found)");
  if (r.state == TimeSeriesReader::kEnd) return;
  r.GetDate(y, m, d, h);
  if (y <= 999) y += 1900;
}

// ---------------------------------------------------------------- lakes

void abflussmodellklasse::ReadLakeModelSection(const char* section) {
  if (LookupGrid(grids::kLakeCodes, false) == 0) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << ".\n"
         << "[end-entry]";
    lakeSwitch_ = 0;
    return;
  }
  SeekKeyword(section, true);
  ReadValue(controlFile, "%d", &lakeSwitch_, "flow control parameter for ");
  if (spinUpSwitch != 0) {
    lakeSwitch_ = 0;
    readgrids_ = 0;
    return;
  }
  if (lakeSwitch_ == 0) {
    readgrids_ = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    std::string skipped;
    bool whole = false;
    while (ReadLine(skipped, kMaxLine, whole) && !whole) {
    }
  }
  ReadValue(controlFile, "%d", &readgrids_, "readgrids for ");
}

void abflussmodellklasse::InitLakeModel(bool interceptionFirst) {
  if (processFlag_ != 1 || flowControl == 0 || lakeSwitch_ == 0) return;
  lakeCodesIndex_ = LookupGrid(grids::kLakeCodes, false);
  if (lakeCodesIndex_ == 0) return;
  // Lakes need the ponding water, the transpiration and the tracers of the ponding water: a missing grid
  // ends the run here (code 33).
  FindGrid(grids::kPondingStorage);
  FindGrid(grids::kRealTranspirationTotal);
  for (int32_t k = 1; k <= tracerCount; ++k) FindGrid(grids::TracerStorageName(k, grids::section::kUnsatzon));
  lakeInputIndex_ = FindWaterInput(grids::WaterTaker::kSoil, interceptionFirst);
  long cells = 0;
  double** lakes = registry[lakeCodesIndex_].grid;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess && lakes; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c)
      if (zoneGrid[r][c] > nodata && lakes[r][c] > nodata && (!mpiRegions || mpiRegions[r][c] == processNumber))
        ++cells;
  *log << "DEBUG: lakeCellsPerMPIRank[" << 0 << "] " << cells << "[end-entry]";
}

// ---------------------------------------------------------------- wiring

void abflussmodellklasse::SetQg(SubbasinFlowArray q) {
  if (!flowControl) return;
  if (!q)
    ThrowFatal(log, 43, "FATAL: No valid discharges for discharge routing!\nYou have to run the model including at "
                        "least precipitation interpolation and soil model\nif discharges are wished.");
  qg = q;
  Q_.Assign(size_t(tracerCount) + 1, size_t(zoneCount) + size_t(totalZL_) + size_t(totalAL_) + 3);
}

void abflussmodellklasse::SetRiverExchangeTable(RiverExchangeRecord* table) {
  if (!flowControl) return;
  riverExchange = table;
  for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->InitRiverExchange(table, k);
}

void abflussmodellklasse::SetIrrigationRecords(IrrigationRecord* records) {
  if (!flowControl) return;
  irrigationRecords = records;
  for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->SetIrrigationRecords(records);
}

std::vector<char> abflussmodellklasse::OutletsWithRiver() const {
  std::vector<char> river(size_t(std::max(0, zoneCount)) + 1, 0);
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    const routingclass& d = *descriptions_[k];
    const int32_t code = d.TgCode();
    const int32_t tg = code >= 0 && code <= largestZoneCode ? zoneCodeMap[code] : 0;
    if (tg >= 1 && tg <= zoneCount && d.ElementCount() > 0) river[size_t(tg)] = 1;
  }
  return river;
}

void abflussmodellklasse::InitNetwork() {
  if (!flowControl) return;
  if (!Q_.get()) SetQg(qg);  // refuses a missing runoff with its message
  const int32_t n = zoneCount, nZL = totalZL_, ntr = tracerCount;
  double** Q = Q_.get();
  double*** I = inputLevels_.data();
  for (int32_t r = 0; r <= ntr; ++r) {
    for (int32_t i = 1; i <= n; ++i) Q[r][i] = qg[r][i];
    for (int32_t c = n + 1; c <= n + nZL; ++c) Q[r][c] = 0;
  }
  for (int32_t k = 1; k <= descriptionCount_; ++k)
    descriptions_[k]->BindGrids(Q, I, registerRows_.data(), window_.get(), columnMap_.data());
  auto spreadToSubIntervals = [&]() {
    for (int32_t r = 0; r <= ntr; ++r)
      for (int32_t s = 1; s <= nsub_; ++s) std::copy(Q[r] + 1, Q[r] + n + nZL + 1, I[r][s] + 1);
  };
  spreadToSubIntervals();

  *log << "checking connection of internal inflows and abstractions" << "[end-entry]";
  // An internal inflow receives the water of the internal abstraction with its number, from another outlet.
  static const char* kConnect = "FATAL: \n ---> Error in connecting internal abstractions with internal inflows:\n";
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    routingclass& d = *descriptions_[k];
    for (int32_t z = 1; z <= d.InflowCount(); ++z) {
      if (d.Inflow(z).mode != kInflowIntern) continue;
      const int32_t number = d.Inflow(z).number;
      bool found = false;
      for (int32_t i = 1; i <= descriptionCount_; ++i) {
        routingclass& source = *descriptions_[i];
        for (int32_t a = 1; a <= source.AbstractionCount(); ++a) {
          AL_class& al = source.Abstraction(a);
          if (!al.IsInternal() || al.number != number) continue;
          if (found)
            ThrowFatal(log, 300, kConnect, "in routing description ", i, " for TG ", source.TgCode(), ":\n",
                       "Inflow ", number, " is already connected to an internal abstraction.\n",
                       "Each abstaction (AL-element) must be conencted to exactly one internal inflow(ZL-element)\n");
          if (source.TgCode() == d.TgCode())
            ThrowFatal(log, 301, kConnect, "Abstraction AL ", number, " from routing description ", i, " and inflow ZL ",
                       number, " are both defined for the same routing-subbasin TG ", d.TgCode(), ".\n",
                       "this is not allowed\n");
          const int32_t first = d.OLCount() > 0 ? zoneCodeMap[d.Element(1).code] : 0;
          al.ConnectInternalInflow(zoneCodeMap[d.TgCode()], first, d.CatchmentArea(), d.AreaFactor(),
                                   d.CatchmentArea());
          found = true;
        }
      }
      if (!found)
        ThrowFatal(log, 302, kConnect, "in routing description ", k, " for TG ", d.TgCode(), ":\n",
                   "Internal Inflow ZL ", number, " has no conenction to an internal abstraction.\n",
                   "this is not allowed\n");
    }
  }
  for (int32_t l = 1; l <= descriptionCount_; ++l) {
    routingclass& d = *descriptions_[l];
    for (int32_t a = 1; a <= d.AbstractionCount(); ++a)
      if (d.Abstraction(a).IsInternal() && !d.Abstraction(a).Connected())
        ThrowFatal(log, 303, kConnect, "in routing description ", l, " for TG ", d.TgCode(), ":\n",
                   "Internal abstraction AL ", d.Abstraction(a).number, " is not connected to any internal inflow.\n");
  }

  for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->InitChannelStates();

  // A description fills in its own passes: its elements' longest travel time at the lowest discharge, in
  // whole hours. It reads the outlets of its tributaries and what abstractions deliver to its inflows; an
  // abstraction by rule that feeds an inflow reads the receiving outlet's discharge and first channel (its
  // target capacity).
  const int32_t count = descriptionCount_;
  std::vector<int32_t> outletOf(size_t(n) + 1, 0), registerOf(size_t(n) + size_t(nZL) + 1, 0);
  std::vector<int32_t> delivererOf(size_t(nZL) + 1, 0);
  std::vector<double> fillHours(size_t(count) + 1, 0.0);
  for (int32_t k = 1; k <= count; ++k) {
    routingclass& d = *descriptions_[k];
    const int32_t tg = d.TgCode() >= 0 && d.TgCode() <= largestZoneCode ? zoneCodeMap[d.TgCode()] : 0;
    if (tg >= 1 && tg <= n) outletOf[size_t(tg)] = k;
    for (int32_t e = 1; e <= d.ElementCount(); ++e) {
      fillHours[size_t(k)] = std::max(fillHours[size_t(k)], std::trunc(d.Element(e).table.t[1]));
      for (int32_t c : d.Element(e).columns)
        if (c >= 1 && c <= n + nZL) registerOf[size_t(c)] = k;
    }
    for (int32_t a = 1; a <= d.AbstractionCount(); ++a) {
      const AL_class& al = d.Abstraction(a);
      if (al.IsInternal() && al.number >= 1 && al.number <= nZL) delivererOf[size_t(al.number)] = k;
    }
  }
  std::vector<std::vector<coldstart::Source>> sources(size_t(count) + 1);
  for (int32_t k = 1; k <= count; ++k) {
    routingclass& d = *descriptions_[k];
    auto reads = [&](int32_t j) {
      if (j >= 1 && j != k) sources[size_t(k)].push_back({j});
    };
    for (int32_t e = 1; e <= d.ElementCount(); ++e)
      for (int32_t c : d.Element(e).columns) {
        if (c >= 1 && c <= n) reads(outletOf[size_t(c)]);
        if (c > n && c <= n + nZL) reads(delivererOf[size_t(c - n)]);
      }
    for (int32_t a = 1; a <= d.AbstractionCount(); ++a) {
      const AL_class& al = d.Abstraction(a);
      const bool linked = al.mode == kAbstractionInternWithRule || al.mode == kAbstractionInternFromReservoir;
      if (!linked || al.outlet <= 0 || al.firstElement <= 0 || al.firstElement > n) continue;
      reads(outletOf[size_t(al.firstElement)]);
      reads(registerOf[size_t(al.firstElement)]);
    }
  }
  const coldstart::Schedule plan = coldstart::Plan(sources, fillHours, timeStep);
  const long passes = plan.passes;
  if (readgrids_ != 0) return;

  // Each pass shifts the register of every channel it routes, and a channel's own travel time at the lowest
  // discharge sets both its share of the passes and the length of its register: its cost grows with the
  // square of that time. A channel of 3000 km at 3 cm/s would take 25,419 passes over 891,702 positions,
  // minutes before the first step; beyond the bound such a channel ends the run here. A warm start routes
  // no passes.
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    routingclass& d = *descriptions_[k];
    for (int32_t e = 1; e <= d.ElementCount(); ++e) {
      const RoutingElement& el = d.Element(e);
      if (!el.built) continue;
      const double own = std::max(1.0, std::ceil(std::trunc(el.table.t[1]) * 60.0 / timeStep));
      const double positions = double(el.table.RegisterLength()) * (ntr + 1);
      if (own * positions > initialisationWorkLimit)
        ThrowFatal(log, 38, "FATAL: routing the initialization discharges through the channel of element ", el.code,
                   " of subbasin ", d.TgCode(), " would take ", own, " passes over ", positions,
                   " register positions (at most ", initialisationWorkLimit,
                   " positions in all passes): its travel time at the lowest discharge is ", el.table.t[1],
                   " h; check its channel parameters and the lowest specific discharge");
    }
  }

  *log << "routing the initialization discharges (" << passes << " times)" << "[end-entry]";
  // The save table is a model matrix: a failed allocation ends with the matrix's own message and code.
  const long lastColumn = long(n) + long(nZL) + 1;
  double** saved = matrix(0, ntr + 1, 0, lastColumn, 0);
  struct Release {
    memory_handling* owner;
    double** rows;
    long lastRow, lastColumn;
    ~Release() { owner->FreeMatrix(rows, 0, lastRow, 0, lastColumn); }
  } release{this, saved, long(ntr) + 1, lastColumn};
  std::vector<std::vector<int32_t>> outputColumns(size_t(count) + 1);
  std::vector<std::vector<double>> lastOutputs(size_t(count) + 1);
  for (int32_t k = 1; k <= count; ++k) outputColumns[size_t(k)] = descriptions_[k]->OutputColumns();
  for (long pass = 1; pass <= passes; ++pass) {
    if (StopRequested()) AnswerStopRequest(log);
    for (int32_t r = 0; r <= ntr; ++r) std::copy(Q[r] + 1, Q[r] + n + nZL + 1, saved[r] + 1);
    spreadToSubIntervals();
    for (int32_t k = 1; k <= count; ++k) {
      const coldstart::Window& w = plan.window[size_t(k)];
      if (pass < w.first) continue;
      if (pass <= w.last) {
        if (pass == w.first && plan.startsFilled[size_t(k)]) descriptions_[k]->StartChannelsFromNextInflow();
        descriptions_[k]->RouteStep(0, 0, 0, 0);
        if (pass == w.last) descriptions_[k]->KeepOutputs(outputColumns[size_t(k)], lastOutputs[size_t(k)]);
      } else if (pass <= w.handOnUntil) {
        descriptions_[k]->HandOnOutputs(outputColumns[size_t(k)], lastOutputs[size_t(k)]);
      }
    }
    *log << ".";
    for (int32_t r = 0; r <= ntr; ++r) std::copy(saved[r] + 1, saved[r] + n + 1, Q[r] + 1);
  }
  *log << "[end-entry]";
}

// ---------------------------------------------------------------- the step

double abflussmodellklasse::Converted(int32_t i, double x) const {
  if (outputUnit_ != 1) return x;
  const double* rel = abfrelRows_[0];
  const double* fac = abfrelRows_[1];
  const double f = rel[0] * rel[i] / (kMillimetresPerCubicMetrePerSecond * timeStep);
  return targetRows_[2][i] != 0 ? f * x / fac[i] : x * f;
}

void abflussmodellklasse::RunStep(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  if (lakeSwitch_ != 0 && lakeInputIndex_ > 0 && lakeCodesIndex_ > 0)
    CopyGridWhereValid(lakeInputIndex_, lakeCodesIndex_, precOnLakes_);
  if (flowControl == 0) return;
  if (!omp_in_parallel()) teilmodellklasse::RunStep(h, d, m, y);
  if (!Q_.get()) SetQg(qg);

  const int32_t n = zoneCount, nZL = totalZL_, ntr = tracerCount;
  double** Q = Q_.get();
  double*** I = inputLevels_.data();
  double** maxirrig = maxirrig_.get();
  double** fromReservoirs = maxirrigFromReservoirs_.get();

  // 3. The irrigation demand of surface water per subbasin, less what reservoirs deliver.
  if (irrigationRecords) {
    for (int32_t r = 1; r <= ntr; ++r) std::copy(maxirrig[r] + 1, maxirrig[r] + n + 1, irrigatedConc_.get()[r] + 1);
    for (int32_t r = 0; r <= ntr; ++r) std::fill(maxirrig[r] + 1, maxirrig[r] + n + 1, 0.0);
    std::fill(debited_.begin(), debited_.end(), 0);
    for (int32_t i = 1; i <= n; ++i) {
      IrrigationRecord& v = irrigationRecords[i];
      v.demand_mm = v.weight_sum > 0 ? v.demand_mm / v.weight_sum : 0.0;
      v.demand_mm = std::max(0.0, v.demand_mm - fromReservoirs[0][i]);
    }
  }

  // 4. to 6. Runoff of the step, inflows, every sub-interval alike.
  for (int32_t r = 0; r <= ntr; ++r) std::copy(qg[r] + 1, qg[r] + n + 1, Q[r] + 1);
  for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->ReadInflowRecord(Q, y, m, d, h);
  for (int32_t r = 0; r <= ntr; ++r)
    for (int32_t s = 1; s <= nsub_; ++s) std::copy(Q[r] + 1, Q[r] + n + nZL + 1, I[r][s] + 1);

  // 7. Upstream descriptions first: each reads the outlet columns written before it.
  for (int32_t k = 1; k <= descriptionCount_; ++k) {
    descriptions_[k]->RouteStep(y, m, d, h);
    if (riverExchange) descriptions_[k]->UpdateRiverExchange();
  }

  // 8. Irrigation downstream of a subbasin is offered only what its own outlet carries in any case (the
  // descriptions set it): what an upstream subbasin withdrew has left the river and is no offer below it.

  // 9. Observed discharge.
  if (observed_ || window_.get()) CompareObserved();

  // 10. Statistics of the step.
  if (routed_) {
    routed_->ResetStep();
    for (int32_t i = 1; i <= n; ++i) {
      ZoneRecord& z = routedZones_[i];
      z.areaSum += 1;
      z.areaSum2 += 1;
      z.cellCount += Converted(i, Q[0][i]);
    }
    routed_->WriteRoutedStep(y, m, d, h, n);
  }
  WriteStoreStep();
  for (int32_t t = 1; t <= ntr; ++t) {
    TracerRecord& rec = tracers[t];
    if (!rec.statistics) continue;
    rec.statistics->ResetStep();
    for (int32_t i = 1; i <= n; ++i) {
      rec.zones[i].areaSum += 1;
      rec.zones[i].areaSum2 += 1;
      rec.zones[i].cellCount += Q[t][i];
    }
    rec.statistics->WriteStep(y, m, d, h);
  }
}

void abflussmodellklasse::CompareObserved() {
  double** w = window_.get();
  if (!w) return;
  double** Q = Q_.get();
  const int32_t n = zoneCount;
  if (endCounter_ <= 9) {
    ++stepCounter_;
    const int32_t mode = routedWriteCode_ / 1000;
    const bool zoneColumns = mode == 2 || mode == 4;
    const bool listed = (mode == 5 || mode == 6) && outputListCount > 0 && outputListCodes;
    double* observedRow = observedIndex_ > 0 ? statRegistry[observedIndex_].latest : nullptr;
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t col = columnMap_[i];
      if (observedRow) {
        if (zoneColumns)
          observedRow[i] = w[11][col];
        else if (listed && int32_t(zoneTable[i].code) == outputListCodes[1])
          observedRow[1] = w[11][col];
      }
      if (col <= 0 || stepCounter_ <= rSquareOffset_) continue;
      const double sim = Converted(i, Q[0][i]);
      for (int r = 0; r < routstatistic::kShifts; ++r) {
        const double obs = w[r][col];
        if (!(obs > 0)) continue;
        GoodnessOfFitSums& s = linear_[r][i];
        s.residualCount += 1;
        s.residualSum += sim - obs;
        s.residualSquares += (sim - obs) * (sim - obs);
        s.observedCount += 1;
        s.observedSum += obs;
        s.observedSquares += obs * obs;
        if (sim > 0) {
          GoodnessOfFitSums& g = logarithmic_[r][i];
          const double ls = std::log(sim), lo = std::log(obs);
          g.residualCount += 1;
          g.residualSum += ls - lo;
          g.residualSquares += (ls - lo) * (ls - lo);
          g.observedCount += 1;
          g.observedSum += lo;
          g.observedSquares += lo * lo;
        }
      }
    }
  }
  if (endCounter_ > 9)
    *log << "INFO: observed runoff: actual date " << long(day) << "." << long(month) << "." << long(year) << " "
         << long(hour) << "h not found (end of discharge file at " << currentObserved_[2] << "."
         << currentObserved_[1] << "." << currentObserved_[0] << ", " << currentObserved_[3] << "h)" << "[end-entry]";

  // The window moves one step on; its newest row is the reader's current row.
  double* oldest = w[0];
  for (int r = 0; r < routstatistic::kShifts - 1; ++r) w[r] = w[r + 1];
  w[routstatistic::kShifts - 1] = oldest;
  double* newest = w[routstatistic::kShifts - 1];
  if (endCounter_ < 10 && observed_) {
    TimeSeriesReader& reader = *observed_;
    for (int32_t c = 1; c <= observedColumns_; ++c) newest[c] = reader.GetValue(c - 1);
    int32_t yy = 0, mm = 0, dd = 0, hh = 0;
    AdvanceObserved(yy, mm, dd, hh);
    if (reader.state == TimeSeriesReader::kEnd) {
      *log << "INFO: end of discharge file reached!" << "[end-entry]";
      ++endCounter_;
    } else {
      currentObserved_[0] = yy;
      currentObserved_[1] = mm;
      currentObserved_[2] = dd;
      currentObserved_[3] = hh;
    }
  } else {
    std::fill(newest, newest + observedColumns_ + 1, 0.0);
  }
}

// ---------------------------------------------------------------- tracers, outputs and end

void abflussmodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                      int statRegSize) {
  error = 0;
  if (!flowControl) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerCount = std::max(0, count);
    if (tracerCount < 1) return;
    tracerTable = table;
    tracers.resize(size_t(tracerCount) + 1);
    for (int i = 1; i <= tracerCount; ++i) {
      TracerInfo& info = table[i];
      if (info.radioactive == 1) {
        const double tau = info.half_time;  // days
        info.decayFactor = tau > 0 ? std::exp(timeStep / 60.0 / -24.0 / (tau * 1.442695041111)) : 0.0;
        info.routingDecayFactor = tau > 0 ? std::exp(timeStep / nsub_ / 60.0 / -24.0 / (1.442695041111 * tau)) : 0.0;
      }
      TracerRecord& t = tracers[i];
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
      t.statistics = std::make_unique<zonalstatistic>(result, log, statReg, statRegSize, nullptr, 1, 1,
                                                      t.zones.data(), zoneCount, info.statcode, 99,
                                                      t.statisticsFileName, outputDirectory.c_str(), outputListCount,
                                                      outputListCodes);
      if (result != 0) throw result;
      char header[300];
      std::snprintf(header, sizeof header, "tracer concentration for tracer %d (%s) ", i, info.name.c_str());
      t.statistics->WriteHeader(header, moduleName.c_str(), statReg, statRegSize);
    }
  });
}

void abflussmodellklasse::ReleaseTracers() {
  if (!flowControl) return;
  for (size_t i = 1; i < tracers.size(); ++i)
    if (tracers[i].statistics) {
      tracers[i].statistics->Release();
      tracers[i].statistics.reset();
    }
  tracers.clear();
}

void abflussmodellklasse::FlushStatistics() {
  if (!flowControl) return;
  output::FlushEach each;
  if (routed_) each([&] { routed_->Flush(); });
  if (store_) each([&] { store_->Flush(); });
  for (size_t i = 1; i < tracers.size(); ++i)
    if (tracers[i].statistics) each([&] { tracers[i].statistics->Flush(); });
  for (size_t k = 1; k < descriptions_.size(); ++k)
    if (descriptions_[k]) each([&] { descriptions_[k]->FlushElementOutputs(); });
  each.Done();
}

void abflussmodellklasse::ReadStorageFile(const char* name, int32_t readMode) {
  if (!flowControl) return;
  stateFileNamed_ = name != nullptr;
  stateFileName_ = name ? name : "";
  // Written at the end of the run, but known now: no other output and no input may be this file.
  ClaimEndStateFile(WrittenStateFileName(), "the state file written at the end of the run");
  if (!name || readMode == 0 || readMode == 2 || readMode == 4) return;
  std::string path = stateFileName_;
  PrefixPath(inputDirectory.c_str(), path);
  ClaimInputFile(path, "the state file a warm start reads");
  FILE* f = OpenInputFile(path.c_str(), "rt");
  if (!f) {
    ThrowFatal(log, 64, "FATAL: error opening storage content file ", path, " (", OpenFailure(), ")");
  }
  try {
    std::vector<char> line(kMaxLine + 1, '\0');
    for (;;) {
      if (!std::fgets(line.data(), int(kMaxLine + 1), f))
        ThrowFatal(log, 71, "FATAL: error looking for the section ", "routing_model", " in ", path);
      // A line longer than the buffer is read on; a section name across the cut is not searched.
      const size_t len = std::strlen(line.data());
      const bool whole = len > 0 && line[len - 1] == '\n';
      // The last line without its line end counts as the end of the file.
      if (!whole && std::feof(f))
        ThrowFatal(log, 71, "FATAL: error looking for the section ", "routing_model", " in ", path);
      if (std::strstr(line.data(), "routing_model")) {
        if (!whole) {
          int ch = 0;
          while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
          }
        }
        break;
      }
    }
    for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->ReadStorage(f, path);
    ReadIrrigationLimits(f, path);
    // The soil's offers follow from the channels and debts just read.
    for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->OfferRiverWaterToSoil();
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
}

// The irrigation limits and owed withdrawals behind the descriptions; a block written without them leaves
// the values of the set-up.
void abflussmodellklasse::ReadIrrigationLimits(FILE* f, const std::string& path) {
  int32_t rows = 0, columns = 0;
  IntegerScan read = ScanInteger(f, rows);
  if (read == IntegerScan::Read) read = ScanInteger(f, columns);
  if (read == IntegerScan::Missing) return;
  // A number too large for a count cannot begin whatever follows the block: the block is broken.
  if (read == IntegerScan::OutOfRange) ThrowFatal(log, 71, "FATAL: error reading the irrigation limits in file ", path);
  const int32_t n = zoneCount;
  if (rows != tracerCount + 1 || columns != n)
    ThrowFatal(log, 71, "FATAL: error reading the irrigation limits in file ", path, " (", rows, " rows of ", columns,
               " subbasins, expected ", tracerCount + 1, " rows of ", n, ")");
  SkipRestOfLine(f);
  auto value = [&](double& x) {
    const RealScan r = ScanReal(f, x);
    if (r == RealScan::Missing) ThrowFatal(log, 71, "FATAL: error reading the irrigation limits in file ", path);
    if (r == RealScan::NotFinite)
      ThrowFatal(log, 71, "FATAL: error reading the irrigation limits in file ", path, ": ",
                 OutOfRangeText(x, kAnyFinite));
  };
  auto row = [&](double* v) {
    for (int32_t i = 1; i <= n; ++i) value(v[i]);
    SkipRestOfLine(f);
  };
  for (int32_t r = 0; r <= tracerCount; ++r) row(maxirrig_.get()[r]);
  for (int32_t r = 0; r <= tracerCount; ++r) row(maxirrigFromReservoirs_.get()[r]);
  row(owed_.data());
  // Then the concentrations of the owed water (where none is owed, the tracer owed without water); a block
  // written without them owes water at irrigation's offer.
  for (int32_t r = 1; r <= tracerCount; ++r) {
    double first = 0;
    const RealScan s = ScanReal(f, first);
    if (s == RealScan::Missing && r == 1) {
      for (int32_t q = 1; q <= tracerCount; ++q)
        for (int32_t i = 1; i <= n; ++i) owedConc_.get()[q][i] = owed_[size_t(i)] > 0 ? maxirrig_.get()[q][i] : 0.0;
      break;
    }
    if (s != RealScan::Read)
      ThrowFatal(log, 71, "FATAL: error reading the irrigation limits in file ", path,
                 s == RealScan::NotFinite ? ": " + OutOfRangeText(first, kAnyFinite) : std::string());
    owedConc_.get()[r][1] = first;
    for (int32_t i = 2; i <= n; ++i) value(owedConc_.get()[r][i]);
    SkipRestOfLine(f);
  }
}

void abflussmodellklasse::StorageMismatchError(const char* label, double control, double stored) {
  ThrowFatal(log, 72, "FATAL: error in storage file content reading ", label, ":\nvalue in actual control is:   ",
             control, "\nbut value in storage file is: ", stored, "\nTavrel throws...");
}

std::string abflussmodellklasse::WrittenStateFileName() const {
  std::string name = stateFileNamed_ ? stateFileName_ : std::string("storage.ftz");
  PrefixPath(outputDirectory.c_str(), name);
  return name;
}

void abflussmodellklasse::WriteStorageFile() {
  const std::string name = WrittenStateFileName();
  FILE* f = OpenOutputFile(name.c_str(), "wt");
  if (!f) {
    if (stateFileNamed_)
      *log << "WARNING: couldn\xb4t open file \"" << name
           << "\" \n(model version doesn\xb4t support this feature or write access error)" << "[end-entry]";
    else
      *log << "WARNING: couldn\xb4t open file " << name
           << " \n(no filename was given or model version \ndoesn\xb4t support this feature or the current user has no "
              "write access)"
           << "[end-entry]";
    return;
  }
  std::fprintf(f, "[routing_model]\n");
  for (int32_t k = 1; k <= descriptionCount_; ++k) descriptions_[k]->WriteStorage(f);
  // What irrigation may take in the next step from the rivers and reservoirs of every subbasin, and the
  // river water the subbasins still owe: a continued run starts its first step from them.
  const int32_t n = zoneCount;
  std::fprintf(f, "%d %d (tracer rows and subbasins of the irrigation limits and owed withdrawals)\n", tracerCount + 1,
               n);
  auto row = [&](const double* v, const char* label, int32_t r) {
    for (int32_t i = 1; i <= n; ++i) std::fprintf(f, "%.17g ", v ? v[i] : 0.0);
    if (r >= 0)
      std::fprintf(f, " (%s[%d][1..%d])\n", label, r, n);
    else
      std::fprintf(f, " (%s[1..%d])\n", label, n);
  };
  for (int32_t r = 0; r <= tracerCount; ++r) row(maxirrig_.get() ? maxirrig_.get()[r] : nullptr, "maxirrig", r);
  for (int32_t r = 0; r <= tracerCount; ++r)
    row(maxirrigFromReservoirs_.get() ? maxirrigFromReservoirs_.get()[r] : nullptr, "maxirrigFromReservoirs", r);
  row(owed_.empty() ? nullptr : owed_.data(), "owed withdrawals", -1);
  for (int32_t r = 1; r <= tracerCount; ++r)
    row(owedConc_.get() ? owedConc_.get()[r] : nullptr, "owed withdrawals' tracer", r);
  std::fprintf(f, "\n");
  const bool failed = std::ferror(f) != 0;
  const int writeFailure = errno;
  const bool closeFailed = std::fclose(f) != 0;
  if (failed) WriteError(name, std::strerror(writeFailure));
  if (closeFailed) WriteError(name, std::strerror(errno));
}

void abflussmodellklasse::DeleteModule() {
  int failure = 0;
  if (flowControl != 0) {
    if (initFlag) WriteStorageFile();
    ReleaseTracers();
    if (initFlag && window_.get() && processNumber == 0 && routed_) {
      std::vector<GoodnessOfFitSums*> lin(routstatistic::kShifts), lg(routstatistic::kShifts);
      for (int r = 0; r < routstatistic::kShifts; ++r) {
        lin[r] = linear_[r].data();
        lg[r] = logarithmic_[r].data();
      }
      routed_->WriteGoodnessOfFit(lin.data(), lg.data());
    }
    if (observed_) observed_->FreeBuffers();
    observed_.reset();
    if (routed_) {
      routed_->Release();
      routed_.reset();
    }
    if (store_) {
      store_->Release();
      store_.reset();
    }
    // A construction that failed may have left fewer descriptions than were counted. A description
    // whose tables could not be written does not keep the others from writing theirs.
    for (size_t k = 1; k < descriptions_.size(); ++k)
      if (descriptions_[k]) {
        try {
          descriptions_[k]->DeleteModule();
        } catch (int code) {
          if (failure == 0) failure = code;
        }
        descriptions_[k].reset();
      }
    descriptions_.clear();
    FreeArrays();
  }
  if (precOnLakes_ && processNumber == 0) {
    UnregisterGrid(precOnLakesIndex_);
    FreeMatrix(precOnLakes_, 1, nrows, 1, ncols);
    precOnLakes_ = nullptr;
  }
  teilmodellklasse::DeleteModule();
  if (failure != 0) throw failure;
}

void abflussmodellklasse::FreeArrays() {
  inputStore_.clear();
  inputRows_.clear();
  inputLevels_.clear();
  Q_ = RoutingMatrix{};
  registerStore_.clear();
  registerRows_.clear();
  linear_.clear();
  logarithmic_.clear();
  window_ = RoutingMatrix{};
  columnMap_.clear();
  for (auto& t : targetStore_) t.clear();
  for (auto& a : abfrelStore_) a.clear();
  targetRows_ = {};
  abfrelRows_ = {};
  maxirrig_ = RoutingMatrix{};
  maxirrigFromReservoirs_ = RoutingMatrix{};
  irrigatedConc_ = RoutingMatrix{};
  subbasinWork_.clear();
  owed_.clear();
  owedConc_ = RoutingMatrix{};
  debited_.clear();
}
