// The snow model's ties to the rest of a run: its block "[snow_model]" of the state file (the outflows
// of the per-subbasin glacier linear storages and, with tracers, the concentrations of those outflows,
// written at the end of a run and read at the start of the next), the grids kept beside the file (the
// albedo; with permafrost the state of the thaw) and the lakes of [lake_model].
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/diaglog.h"
#include "framework/exchangegrids.h"
#include "framework/filecloser.h"
#include "framework/textformat.h"
#include "snow/glaciers.h"
#include "snow/snowmod.h"
#include "framework/runfiles.h"

namespace {

// The line that heads the records of dynamic glaciers in the block.
constexpr const char* kGlacierCountLabel = "(number of glaciers)";
// The line that heads the tracers of the glacier storages, one line per tracer and subbasin.
constexpr const char* kTracerCountLabel = "(number of tracers of the glacier storages)";
constexpr const char* kTracerLineLabel =
    "(tracer, TG code and its concentrations in the outflows Qfirn_slr and Qsnow_slr)\n";
// The grid kept beside the state file.
constexpr const char* kAlbedoGrid = grids::kAlbedo;

}  // namespace

std::array<schneemodellklasse::PermafrostStateGrid, 4> schneemodellklasse::PermafrostStateGrids() const {
  const PermafrostGrids& g = permafrostGrids;
  return {{{grids::kSnowFreeDaysGrid.name, g.snowFreeDays},
           {grids::kSnowCoverDaysGrid.name, g.snowCoverDays},
           {grids::kPermafrostThawDepth.name, g.thawDepth},
           {LayerGridName(grids::kRootDepth, 1).str(), g.rootDepth}}};
}

// ---------------------------------------------------------------- lakes

void schneemodellklasse::InitLakeModel(const char* section) {
  if (!registry) return;
  if (!RegisteredIndex(grids::kLakeCodes)) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << "." << "[end-entry]";
    return;
  }
  // The control file is closed whichever way this ends.
  ControlFileScope control(*this);
  SeekKeyword(section, true);
  ReadValue(controlFile, "%d", &lakeFlowControl, "flow control parameter for ");
  if (spinUpSwitch != 0) {
    // Response units group cells by their properties, not by their water: no cell is treated as lake.
    lakeFlowControl = 0;
  } else if (lakeFlowControl != 0) {
    lakeCodes = Bind(grids::kLakeCodes);
    pondingStorage = BindIfPresent(grids::kPondingStorage);
    if (!pondingStorage) pondingStorage = BindIfPresent(grids::kPondingStorageTop);
    if (!pondingStorage)
      ThrowFatal(log, 28, "FATAL: \n\n=======================================\n", "!!!! ERROR !!!! \n\n",
                 "\nLAKE-grid was found, but no POND-Grid. For using lakes,",
                 "\nboth grids as well as the MAXPOND grid must be present.",
                 "\n\n=======================================\n");
  }
  control.Close("FATAL: error closing ", std::string("after reading initialization method for ") + section);
  if (lakeFlowControl != 0) KeepGlaciersOffLakes();
}

void schneemodellklasse::KeepGlaciersOffLakes() {
  if (!flowControl || !glacierGrid || !lakeCodes) return;
  // A lake's water is the pond over its whole cells (routing's volume and level), while a glacier share
  // takes its part of a cell from the soil column and its pond: a lake cell under ice would lose or gain
  // water with every step. No cell may be both.
  const RegistryGridName glacierName =
      glacier && glacier->Dynamic() ? grids::kGlacierizedCells : grids::kIceFirn;
  for (long r = modelFirstRow; r <= modelLastRow; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c)
      if (subbasinGrid[r][c] != nodata && grids::IsLakeCode(lakeCodes[r][c]) && glacierGrid[r][c] > 0.0)
        ThrowFatal(log, 80, "FATAL: ", moduleName, ": the cell at row ", r, " and col ", c, " is a cell of lake ",
                   lakeCodes[r][c], " (\"lake_codes\", ", registry[FindGrid(grids::kLakeCodes)].fileName,
                   ") and lies under a glacier (\"", glacierName.name, "\" ", glacierGrid[r][c], ", ",
                   registry[FindGrid(glacierName)].fileName,
                   "): a lake cannot lie under a glacier. Give the cell no glacier, or take it off the lake grid");
  }
  // The dynamic glaciers' yearly update takes no lake cell either.
  if (glacier && glacier->list) glacier->list->KeepOffLakes(lakeCodes);
}

// ---------------------------------------------------------------- state block

void schneemodellklasse::StorageMismatchError(const char* label, double control, double stored) {
  StoredValueMismatch(log, "(snow model) ", label, control, stored);
}

void schneemodellklasse::StorageReadError(const char* label) {
  // The block ends early or holds text where a number belongs: what it would give is unknown.
  StoredValueMissing(log, "(snow model) ", label, storageFileName);
}

void schneemodellklasse::CheckStorageValue(double control, const char* label) {
  if (!storageFile) StorageReadError(label);
  const double stored = ReadStoredValue(storageFile, log, "(snow model) ", label, storageFileName);
  if (!StoredValueMatches(stored, control)) StorageMismatchError(label, control, stored);
}

void schneemodellklasse::ReadStorageFile(const char* fileName, int32_t readMode) {
  // Modes 2 and 4 neither read nor write the block.
  if (readMode == 2 || readMode == 4 || !fileName || !*fileName) return;
  storageFileName = fileName;
  if (storageFileName.size() > kMaxLine) storageFileName.resize(kMaxLine);
  if (flowControl != 0) {
    ClaimStateGrid(storageFileName, kAlbedoGrid);
    if (permafrostGrids.snowFreeDays)
      for (const PermafrostStateGrid& g : PermafrostStateGrids()) ClaimStateGrid(storageFileName, g.name.c_str());
  }
  // Mode 0 only writes.
  if (readMode == 0) return;
  if (readGrid == 1) {
    ReadAlbedo();
    ReadPermafrostState();
  }
  // Without glaciers there is nothing the block could give.
  if (!glacier) return;

  std::string name = storageFileName;
  PrefixPath(inputDirectory.c_str(), name);
  ClaimInputFile(name, "the state file a warm start reads");
  storageFile = OpenInputFile(name.c_str(), "r");
  if (!storageFile) {
    *log << "WARNING: in snow/glacier model: error opening storage content file " << name << " (" << OpenFailure()
         << ")" << "[end-entry]";
    *log << "WARNING: glacier model will be run with cold start initialization values" << "[end-entry]";
    return;
  }
  FileCloser closer{storageFile};
  FILE* f = storageFile;

  char line[kMaxLine + 1];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "snow_model")) {
      found = true;
      // The rest of an over-long heading line is text, not the first value.
      if (!std::strchr(line, '\n')) SkipRestOfLine(f);
      break;
    }
  }
  if (!found) {
    *log << "WARNING: in snow/glacier model: [snow_model] not found in storage content file " << name
         << "[end-entry]";
    *log << "WARNING: glacier model will be run with cold start initialization values" << "[end-entry]";
    return;
  }

  int32_t stored = 0;
  if (ScanInteger(f, stored) != IntegerScan::Read) StorageReadError("number of subbasins");
  SkipRestOfLine(f);
  if (stored != subbasinCount) StorageMismatchError("number of subbasins", subbasinCount, stored);
  // Values are taken over only when the whole block has been read.
  std::vector<GlacierStorageOutflows> q(size_t(subbasinCount) + 1);
  for (int32_t i = 1; i <= subbasinCount; ++i) {
    for (double GlacierStorageOutflows::*field :
         {&GlacierStorageOutflows::Qice, &GlacierStorageOutflows::Qfirn, &GlacierStorageOutflows::Qsnow}) {
      int32_t code = 0;
      if (ScanInteger(f, code) != IntegerScan::Read) StorageReadError("subbasin code");
      if (code != i) StorageMismatchError("subbasin code", i, code);
      // An outflow of a store that holds water: never below 0.
      q[size_t(i)].*field = ReadStoredValue(f, log, "(snow model) ", "glacier storage outflow", storageFileName,
                                            kStoredAmount);
      SkipRestOfLine(f);
    }
  }
  // Dynamic glaciers: the records of the glacier list follow (a block written without them, or by a run
  // without dynamic glaciers, has none).
  std::vector<GlacierRecord> records;
  bool withRecords = false;
  char next[kMaxLine + 1];
  bool more = std::fgets(next, sizeof next, f) != nullptr;
  if (more && std::strstr(next, kGlacierCountLabel)) {
    int32_t count = 0;
    const char* text = next;
    if (ScanInteger(text, count) != IntegerScan::Read || count < 0) StorageReadError("number of glaciers");
    withRecords = true;
    for (int32_t i = 0; i < count; ++i) {
      GlacierRecord rec;
      if (ScanInteger(f, rec.code) != IntegerScan::Read || ScanInteger(f, rec.subbasin) != IntegerScan::Read)
        StorageReadError("glacier record");
      for (double* v : {&rec.volume, &rec.referenceArea, &rec.referenceVolume})
        *v = ReadStoredValue(f, log, "(snow model) ", "glacier record", storageFileName, kStoredAmount);
      SkipRestOfLine(f);
      records.push_back(rec);
    }
    more = std::fgets(next, sizeof next, f) != nullptr;
  }
  // With tracers, the concentrations of the storages' outflows follow: the tracer their water holds.
  const int T = glacier->TracerCount();
  std::vector<std::vector<GlacierStorageConcentrations>> concentrations;
  if (more && std::strstr(next, kTracerCountLabel)) {
    int32_t count = 0;
    const char* text = next;
    if (ScanInteger(text, count) != IntegerScan::Read) StorageReadError("number of tracers");
    if (count != T) StorageMismatchError("number of tracers", T, count);
    concentrations.assign(size_t(T) + 1, std::vector<GlacierStorageConcentrations>(size_t(subbasinCount) + 1));
    for (int32_t t = 1; t <= T; ++t)
      for (int32_t i = 1; i <= subbasinCount; ++i) {
        int32_t tracer = 0, code = 0;
        if (ScanInteger(f, tracer) != IntegerScan::Read) StorageReadError("tracer");
        if (tracer != t) StorageMismatchError("tracer", t, tracer);
        if (ScanInteger(f, code) != IntegerScan::Read) StorageReadError("subbasin code");
        if (code != i) StorageMismatchError("subbasin code", i, code);
        GlacierStorageConcentrations& c = concentrations[size_t(t)][size_t(i)];
        for (double* v : {&c.firn, &c.snow})
          *v = ReadStoredValue(f, log, "(snow model) ", "glacier storage concentration", storageFileName,
                               kStoredAmount);
        SkipRestOfLine(f);
      }
  } else if (T > 0) {
    // A block written by a run without tracers: the storages' water was followed without them.
    *log << "WARNING: in snow/glacier model: no tracers of the glacier storages in storage content file " << name
         << ": their water starts without tracer" << "[end-entry]";
  }
  for (int32_t i = 1; i <= subbasinCount; ++i) {
    glacier->Qice[size_t(i)] = q[size_t(i)].Qice;
    glacier->Qfirn[size_t(i)] = q[size_t(i)].Qfirn;
    glacier->Qsnow[size_t(i)] = q[size_t(i)].Qsnow;
  }
  if (!concentrations.empty()) glacier->storageConcentration = std::move(concentrations);
  // Volume, reference area and volume of each glacier came from the last yearly update, not from the
  // area of the grids: rebuilt from the area, the next update would go another way than a continuous run.
  if (withRecords && glacier->list) glacier->list->RestoreRecords(records);
}

// The albedo that the snow cover left in the last step is what evapotranspiration sees in the next one
// (the snow step sets it again only after that). It depends on the air temperature of that last step, so
// a warm start cannot rebuild it from the snow state: it is kept beside the state file and read back with
// the snow cover's state grids. Without the file (a state written before it was kept) the land use's
// albedo of the start date stays, as in a cold start.
void schneemodellklasse::ReadAlbedo() {
  std::string path;
  if (ReadStateGrid(storageFileName, kAlbedoGrid, albedo, path)) return;
  *log << "WARNING: in snow model: no albedo grid beside the storage content file: " << path << "[end-entry]";
  *log << "WARNING: the first step takes the albedo of the land use" << "[end-entry]";
}

// The permafrost rule counts the snow-free days of every cell, and the thaw depth and the root depth it
// caps follow from its history: none can be rebuilt from the snow cover, so they are kept beside the state
// file and read back with the snow cover's state grids. All of them or none: without one of them (a state
// written before they were kept) the count starts from the thaw depth grid, as at a cold start.
void schneemodellklasse::ReadPermafrostState() {
  if (!permafrostGrids.snowFreeDays) return;
  const std::array<PermafrostStateGrid, 4> state = PermafrostStateGrids();
  // Read aside and taken over only when all are there; freed however the reading ends.
  struct ReadAside {
    schneemodellklasse& model;
    std::array<double**, 4> grids{};
    ~ReadAside() {
      for (double** g : grids)
        if (g) model.FreeMatrix(g, 1, model.nrows, 1, model.ncols);
    }
  } aside{*this};
  std::array<double**, 4>& read = aside.grids;
  std::string missing;
  for (size_t i = 0; i < state.size() && missing.empty(); ++i) {
    read[i] = matrix(1, nrows, 1, ncols, nrows);
    std::string path;
    if (!ReadStateGrid(storageFileName, state[i].name.c_str(), read[i], path)) missing = path;
    // Days and depths: none below 0.
    else
      CheckGridValues(read[i], firstRowOfProcess, lastRowOfProcess, kNonNegative, 71,
                      std::string("the grid ") + state[i].name + " kept beside the storage content file", path);
  }
  if (missing.empty())
    for (size_t i = 0; i < state.size(); ++i)
      for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
        std::copy(read[i][r] + 1, read[i][r] + ncols + 1, state[i].grid[r] + 1);
  if (!missing.empty())
    *log << "WARNING: in snow model: no permafrost state beside the storage content file (" << missing
         << " is missing): the snow-free days start from the thaw depth grid, as at a cold start" << "[end-entry]";
}

void schneemodellklasse::WriteStorageFile(bool append) {
  if (storageFileName.empty()) return;
  std::string name = storageFileName;
  PrefixPath(outputDirectory.c_str(), name);

  std::string text = "[snow_model]\n";
  text += std::to_string(subbasinCount) + " (number of subasins)\n";
  const bool glaciers = glacier != nullptr;
  static const char* const kLabels[3] = {"(TG code and Qice_slr value)\n", "(TG code and Qfirn_slr value)\n",
                                         "(TG code and Qsnow_slr value)\n"};
  for (int32_t i = 1; i <= subbasinCount; ++i) {
    const size_t k = size_t(i);
    const double values[3] = {glaciers ? glacier->Qice[k] : 0.0, glaciers ? glacier->Qfirn[k] : 0.0,
                              glaciers ? glacier->Qsnow[k] : 0.0};
    for (int k = 0; k < 3; ++k) {
      text += std::to_string(i);
      text += '\t';
      AppendExact(text, values[k]);
      text += kLabels[k];
    }
  }
  if (glaciers && glacier->list) {
    const std::vector<GlacierRecord> records = glacier->list->Records();
    text += std::to_string(records.size()) + " " + kGlacierCountLabel + "\n";
    for (const GlacierRecord& rec : records) {
      text += std::to_string(rec.code) + '\t' + std::to_string(rec.subbasin) + '\t';
      for (double v : {rec.volume, rec.referenceArea, rec.referenceVolume}) {
        AppendExact(text, v);
        text += '\t';
      }
      text += "(glacier code, subbasin, volume, reference area and reference volume)\n";
    }
  }
  if (glaciers && glacier->TracerCount() > 0) {
    const int T = glacier->TracerCount();
    text += std::to_string(T) + " " + kTracerCountLabel + "\n";
    for (int t = 1; t <= T; ++t)
      for (int32_t i = 1; i <= subbasinCount; ++i) {
        const GlacierStorageConcentrations& c = glacier->storageConcentration[size_t(t)][size_t(i)];
        text += std::to_string(t) + '\t' + std::to_string(i) + '\t';
        for (double v : {c.firn, c.snow}) {
          AppendExact(text, v);
          text += '\t';
        }
        text += kTracerLineLabel;
      }
  }
  text += '\n';

  // The file is shared with the blocks written before this one, so a failed write is reported, not removed.
  WriteStateBlock(name, append, text);
  WriteStateGrid(storageFileName, kAlbedoGrid, albedo);
  if (permafrostGrids.snowFreeDays)
    for (const PermafrostStateGrid& g : PermafrostStateGrids()) WriteStateGrid(storageFileName, g.name.c_str(), g.grid);
}
