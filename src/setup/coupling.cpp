// External coupling: the model runs beside another model (for example a groundwater model) and the two
// exchange grids and zonal statistics through files. The other model announces its grids with a semaphore
// file; this model reads them at the start of each coupling interval, accumulates what it hands over during
// the interval, and writes its own grids and statistics at the end (the application writes its semaphore).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "framework/diaglog.h"
#include "framework/formednames.h"
#include "framework/parallel.h"
#include "framework/runfiles.h"
#include "framework/textformat.h"
#include "framework/signals.h"
#include "setup/defltuzr.h"

namespace {

constexpr size_t kMaxWriteCodeLength = 49;

bool IsSumOrMean(const std::string& code) { return code == "Sum" || code == "Mean"; }
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
// Codes whose values are accumulated (and therefore need an accumulator grid or column sums).
bool Accumulates(const std::string& code) { return IsSumOrMean(code) || StartsWith(code, "SumTotal"); }
// Whether a running total keeps a copy at the end of each day (period 1), month (2) or year (3).
bool KeepsTotalOf(const std::string& code, int period) {
  switch (period) {
    case 1: return StartsWith(code, "SumTotal_D");
    case 2: return StartsWith(code, "SumTotal_M") || StartsWith(code, "SumTotal_DM");
    case 3: return code == "SumTotal_Y" || code == "SumTotal_MY" || code == "SumTotal_DMY";
    default: return false;
  }
}

// One blank-separated item of a list entry (entries may run over several lines). False at the end of the
// file and for an item longer than a line.
bool ReadItem(FILE* f, std::string& out) {
  char token[kMaxLine + 1];
  if (std::fscanf(f, "%1200s", token) != 1) return false;
  const int next = std::fgetc(f);
  if (next != EOF) std::ungetc(next, f);
  if (next != EOF && !std::isspace(next)) return false;
  out = token;
  return true;
}

// A code beyond the 32-bit range is as unreadable as a word.
bool ReadItem(FILE* f, int32_t& value) { return ScanInteger(f, value) == IntegerScan::Read; }

}  // namespace

void defaultini::ReleaseCoupling() {
  for (auto& g : coupling.writeGrids) {
    if (g.accumulator) FreeMatrix(g.accumulator, 1, nrows, 1, ncols);
    g.accumulator = nullptr;
  }
  coupling.readGrids.clear();
  coupling.writeGrids.clear();
  coupling.statistics.clear();
}

// ---------------------------------------------------------------- [ExternalCoupling]

void defaultini::GetCouplingParameters() {
  ReleaseCoupling();
  coupling = CouplingSettings{};
  // The handle stays open after the section: the last set-up step closes it.
  OpenControlFile("FATAL: error opening ", 14);
  if (!SeekKeyword("[ExternalCoupling]", false)) return;

  FILE* f = controlFile;
  ReadValue(f, "%d", &coupling.mode, "Coupling mode ");
  if (coupling.mode == 0) return;
  if (processCount > 1)
    ThrowFatal(log, 1009,
               "FATAL: -----------------error------------\nexternal coupling does not work when running in MPI mode "
               "with more than 1 instance (i.e. you should use the non-MPI-version)");

  auto blockError = [&](const char* text) {
    ThrowFatal(log, 10, "FATAL: -----------------error------------\n", text, moduleName,
               "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block");
  };

  ReadValue(f, "%s", &coupling.semaphoreFile, "name of the semaphore file ");
  ReadValue(f, "%ld", &coupling.waitInterval, "wait interval for scanning for external grids ");
  // The letter is the very first character of its line: a blank in front of it is taken as the letter.
  const char* letterLabel = "Coupling mode for external grids (I, H, D, M or Y) ";
  const int letter = std::fgetc(f);
  if (letter == EOF) {
    *log << "--> In ." << "\n" << "  Next line in Tavrel control file: " << "[end-entry]";
    ControlFileError(letterLabel, moduleName);
  }
  if (letter != '\n' && !std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  if (std::strchr("IHDMY", letter) == nullptr || letter == 0)
    blockError("error reading Coupling Mode (I, H, D, M or Y) for external gw table grid ");
  coupling.interval = char(letter);
  ReadValue(f, "%d", &coupling.externalTimeStep, "the external model's timestep in minutes ");

  int32_t count = 0;
  ReadValue(f, "%d", &count, "number external grids (to read)");
  for (int32_t i = 0; i < count; ++i) {
    CouplingReadGrid g;
    if (!ReadItem(f, g.externalFile) || !ReadItem(f, g.internalName) || !ReadItem(f, g.fillCode) ||
        !ReadItem(f, g.renameCode))
      blockError("error reading external (read) grid name/entity/fill code/rename code ");
    coupling.readGrids.push_back(std::move(g));
  }
  if (count > 0 && !std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';

  ReadValue(f, "%d", &count, "number external grids (to write)");
  for (int32_t i = 0; i < count; ++i) {
    CouplingWriteGrid g;
    if (!ReadItem(f, g.externalFile) || !ReadItem(f, g.internalName) || !ReadItem(f, g.writeCode))
      blockError("error reading external (write) grid name/entity/Writecode");
    if (g.writeCode.size() > kMaxWriteCodeLength) g.writeCode.resize(kMaxWriteCodeLength);
    std::string written = g.externalFile;
    PrefixPath(outputDirectory.c_str(), written);  // where WriteGrid writes it
    g.discarded = DiscardedOutput(written);
    coupling.writeGrids.push_back(std::move(g));
  }
  if (count > 0 && !std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';

  ReadValue(f, "%d", &count, "number external Stats (to write)");
  for (int32_t i = 0; i < count; ++i) {
    CouplingStatistic s;
    if (!ReadItem(f, s.file) || !ReadItem(f, s.internalName) || !ReadItem(f, s.writeCode))
      blockError("error reading external (write) Statfile name/entity/writecode");
    if (s.writeCode.size() > kMaxWriteCodeLength) s.writeCode.resize(kMaxWriteCodeLength);
    coupling.statistics.push_back(std::move(s));
  }
  if (count > 0 && !std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';

  ReadValue(f, "%s", &coupling.notifyFile, "semaphore file name for informing the external model ");
  ReadValue(f, "%s", &coupling.notifyContent, "semaphore Content for informing the external model ");

  for (auto& g : coupling.writeGrids)
    if (Accumulates(g.writeCode)) g.accumulator = matrix(1, nrows, 1, ncols, nrows);
}

bool defaultini::ReadsExternalGwTable() {
  for (const auto& g : coupling.readGrids)
    if (g.internalName == grids::kGWTableExtern) return true;
  return false;
}

// ---------------------------------------------------------------- binding

void defaultini::ResolveCouplingNames(StatRegistryEntry* statistics, int32_t size) {
  coupling.statRegistry = statistics;
  coupling.statRegistrySize = size;
  for (auto& g : coupling.readGrids) {
    const int i = LookupGrid(GivenGridName(g.internalName), false);
    if (i == 0)
      ThrowFatal(log, 1003, "FATAL: -----------------error------------\nerror looking for internal grid to read from ",
                 g.externalFile, ", with internal name \"", g.internalName,
                 "\"\npossible reason: internal name of the grid is wrong (case sensitive!)");
    g.grid = registry[i].grid;
  }
  for (auto& g : coupling.writeGrids) {
    const int i = LookupGrid(GivenGridName(g.internalName), false);
    if (i == 0)
      ThrowFatal(log, 1004, "FATAL: -----------------error------------\nerror looking for internal grid to write to ",
                 g.externalFile, " with internal name \"", g.internalName,
                 "\"\npossible reason: internal name of the grid is wrong (case sensitive!)");
    g.grid = registry[i].grid;
  }
  for (auto& s : coupling.statistics) {
    bool found = false;
    for (int32_t i = 0; statistics && i < size && statistics[i].latest; ++i) {
      // Registry names read "<statistic>_submodel:<module>"; blanks count as '_' so that a name with blanks
      // can be given as one word in the control file.
      std::string name = statistics[i].name ? std::string(statistics[i].name) : std::string();
      std::replace(name.begin(), name.end(), ' ', '_');
      if (name.find(s.internalName) == std::string::npos) continue;
      s.block = statistics[i];
      s.sums.assign(size_t(s.block.columns) + 1, 0.0);
      found = true;
      break;
    }
    if (!found)
      ThrowFatal(log, 1005,
                 "FATAL: -----------------error------------\nerror looking for zonal statistic with internal name \"",
                 s.internalName, "\"\npossible reason: name of the statistic entity is wrong (case sensitive!)");
  }
}

// ---------------------------------------------------------------- claims

void defaultini::ClaimCouplingOutputs(RunFiles& files, const formednames::RunDates& dates) {
  // Handed to the other model, like the notify file: their folders are not held (two coupled runs may share
  // one with the model each is coupled to), but a folder where one is still to be made must take it now.
  auto claim = [&](const std::string& path, const std::string& use) {
    files.ClaimOutput(path, use, false);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      files.RequireFolderOf(path, use, "the run makes the file there at the end of the first coupling interval");
  };
  for (const auto& g : coupling.writeGrids) {
    const std::string quoted = "\"" + g.internalName + "\"";
    std::string path = g.externalFile;
    PrefixPath(outputDirectory.c_str(), path);  // where WriteGrid writes it
    claim(path, "the grid " + quoted + " handed to the external model (" + g.writeCode + ")");
    // The running totals kept at the end of a day, a month or a year, named by their dates (none beside a
    // grid given /dev/null: they are discarded with it).
    if (g.discarded) continue;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (int period = 1; period <= 3; ++period) {
      if (!KeepsTotalOf(g.writeCode, period)) continue;
      formednames::NameFamily family;
      family.kind = formednames::NameFamily::Kind::CouplingTotal;
      family.digit = period;
      family.stem = slash == std::string::npos ? path : path.substr(slash + 1);
      files.ClaimOutputFamily(folder, family, dates,
                              "the running totals of the grid " + quoted + " handed to the external model");
    }
  }
  for (const auto& s : coupling.statistics)
    claim(s.file, "the table of \"" + s.internalName + "\" handed to the external model (" + s.writeCode + ")");
}

// ---------------------------------------------------------------- start of an interval

void defaultini::ReadExternalGrids(int64_t year, int64_t month, int64_t day, int64_t hour) {
  for (auto& g : coupling.readGrids) {
    double** target = g.grid;
    try {
      ReadGrid(g.externalFile, &target, g.fillCode, false, true, 0.0, true, true, true);
    } catch (const std::exception&) {
      ThrowFatal(log, 1001, "FATAL: error reading external grid ", g.externalFile);
    }
    // The file that was read is the one renamed or deleted: the same input-directory prefix as the reader.
    std::string path = g.externalFile;
    PrefixPath(inputDirectory.c_str(), path);
    if (g.renameCode == 1) {
      const std::string stamped = FormatText("%s_%.4lld_%.2lld_%.2lld_%.2lld_%ld", path.c_str(), (long long)year,
                                             (long long)month, (long long)day, (long long)hour, long(std::clock()));
      if (std::rename(path.c_str(), stamped.c_str()) != 0)
        ThrowFatal(log, 1002, "FATAL: error renaming external grid ", path, " nach ", stamped);
    } else if (g.renameCode == 0) {
      if (std::remove(path.c_str()) != 0) ThrowFatal(log, 1002, "FATAL: error deleting external grid ", path);
    }
  }
  // Only now, with every grid read, may the other model start on the next set.
  if (std::remove(coupling.semaphoreFile.c_str()) != 0)
    ThrowFatal(log, 1001, "FATAL: error deleting semaphore file ", coupling.semaphoreFile);
}

// ---------------------------------------------------------------- during and at the end of an interval

namespace {

// accumulator := accumulator + current at the cells of the model area, nodata elsewhere.
void AddAtValidCells(double** accumulator, double** current, double** zone, int32_t rows, int32_t columns,
                     double nodata) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, rows, columns))
  for (int32_t r = 1; r <= rows; ++r) {
    const double* __restrict z = zone[r];
    const double* __restrict v = current[r];
    double* __restrict a = accumulator[r];
    for (int32_t c = 1; c <= columns; ++c) a[c] = z[c] == nodata ? nodata : a[c] + v[c];
  }
}

}  // namespace

void defaultini::AccumulateCouplingValues() {
  double** zone = ZoneGridEntry().grid;
  for (auto& g : coupling.writeGrids)
    if (IsSumOrMean(g.writeCode) && g.accumulator && g.grid)
      AddAtValidCells(g.accumulator, g.grid, zone, nrows, ncols, nodata);
  for (auto& s : coupling.statistics) {
    if (!Accumulates(s.writeCode) || !s.block.latest) continue;
    for (uint64_t j = 1; j < s.block.columns; ++j) s.sums[j] += s.block.latest[j];
  }
  ++coupling.stepCounter;
}

void defaultini::WriteCouplingOutput(int32_t day, int32_t month, int32_t year, bool endOfDay, bool endOfMonth,
                                     bool endOfYear) {
  ++coupling.stepCounter;
  double** zone = ZoneGridEntry().grid;
  const double steps = coupling.stepCounter;

  for (auto& g : coupling.writeGrids) {
    const std::string& code = g.writeCode;
    double** a = g.accumulator;
    if (!g.grid) continue;
    if (a && (code == "Sum" || StartsWith(code, "SumTotal"))) {
      AddAtValidCells(a, g.grid, zone, nrows, ncols, nodata);
      WriteGrid(g.externalFile, a, writeAsciiGrids, writeDoubleGrids);
      const size_t slash = g.externalFile.find_last_of("/\\");
      const std::string dir = slash == std::string::npos ? std::string() : g.externalFile.substr(0, slash + 1);
      const std::string base = slash == std::string::npos ? g.externalFile : g.externalFile.substr(slash + 1);
      const bool ends[4] = {false, endOfDay, endOfMonth, endOfYear};
      for (int period = 1; period <= 3; ++period)
        if (ends[period] && KeepsTotalOf(code, period) && !g.discarded)
          WriteGrid(dir + formednames::CouplingTotal(period, base, year, month, day), a, writeAsciiGrids,
                    writeDoubleGrids);
    } else if (a && code == "Mean") {
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, nrows, ncols))
      for (int32_t r = 1; r <= nrows; ++r) {
        const double* __restrict z = zone[r];
        const double* __restrict v = g.grid[r];
        double* __restrict m = a[r];
        for (int32_t c = 1; c <= ncols; ++c) m[c] = z[c] == nodata ? nodata : (m[c] + v[c]) / steps;
      }
      WriteGrid(g.externalFile, a, writeAsciiGrids, writeDoubleGrids);
    } else {
      WriteGrid(g.externalFile, g.grid, writeAsciiGrids, writeDoubleGrids);
    }
    if (a && IsSumOrMean(code)) {
      // A new interval starts from 0; running totals ("SumTotal...") never restart.
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(1, nrows, ncols))
      for (int32_t r = 1; r <= nrows; ++r)
        for (int32_t c = 1; c <= ncols; ++c) a[r][c] = zone[r][c] == nodata ? nodata : 0.0;
    }
  }

  for (auto& s : coupling.statistics) {
    const StatRegistryEntry& b = s.block;
    if (!b.latest) continue;
    std::string text;
    const std::string name = b.name ? std::string(b.name) : std::string();
    char buffer[128];
    if (name.size() > 100) {
      text = name.substr(0, 100) + "...";
      std::snprintf(buffer, sizeof buffer, "; %d Gebiete\n", zoneCount);
    } else {
      text = name;
      std::snprintf(buffer, sizeof buffer, "; %d zones\n", zoneCount);
    }
    text += buffer;
    for (uint64_t j = 1; j < b.columns; ++j) {
      double value = b.latest[j];
      if (s.writeCode == "Sum") {
        value = s.sums[j] += b.latest[j];
        s.sums[j] = 0.0;
      } else if (StartsWith(s.writeCode, "SumTotal")) {
        value = s.sums[j] += b.latest[j];
      } else if (s.writeCode == "Mean") {
        value = (s.sums[j] + b.latest[j]) / steps;
        s.sums[j] = 0.0;
      }
      std::snprintf(buffer, sizeof buffer, "%llu\t%g\n", static_cast<unsigned long long>(b.codes ? b.codes[j] : 0),
                    value);
      text += buffer;
    }
    // The external model reads this file once the semaphore exists: a short write ends the run.
    FILE* f = OpenOutputFile(s.file, "w");
    if (!f) WriteError(s.file, OpenFailure());
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int writeError = written ? 0 : errno;
    if (std::fclose(f) != 0 || !written) WriteError(s.file, std::strerror(written ? errno : writeError));
  }
  coupling.stepCounter = 0;
}
