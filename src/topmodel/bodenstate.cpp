// The soil model's ties to the rest of a run: its block "[soil_model]" of the state file, the lakes of
// [lake_model], the choice of its water input, the runoff it lends to routing and snow, the statistics
// flush, the tracer hooks and the end of the run.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/filecloser.h"
#include "framework/textformat.h"
#include "topmodel/bodenmod.h"
#include "framework/runfiles.h"

namespace {

constexpr int kStorageContentError = 71;

}  // namespace

// ---------------------------------------------------------------- lakes

void bodenmodellklasse::InitLakeModel(const char* section) {
  if (!registry || flowControl == 0) return;
  if (!LookupGrid(grids::kLakeCodes, false)) {
    *log << "INFO: --> no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << "[end-entry]";
    // Lakes switched on without their grid model no lake, which a user who asked for lakes must hear once, as
    // tavrelrzo's soil columns say it; no other model of this program says it. A missing section or value is
    // nobody's error here: without the grid no model reads the section.
    ControlFileScope control(*this);
    int32_t lakes = 0;
    const bool on = SeekKeyword(section, false) && std::fscanf(controlFile, "%d", &lakes) == 1 && lakes != 0;
    control.Close("FATAL: error closing ", std::string());
    if (on)
      *log << "WARNING: " << moduleName << ": [lake_model] switches lakes on (flow control parameter "
           << lakes << "), but neither [standard_grids] nor [variable_grids] gives the grid \"lake_codes\": no "
           << "cell is a lake, and the reservoirs of routing are plain reservoirs" << "[end-entry]";
    return;
  }
  ControlFileScope control(*this);
  SeekKeyword(section, true);
  int32_t lakeFlowControl = 0;
  ReadValue(controlFile, "%d", &lakeFlowControl, "flow control parameter for ");
  control.Close("FATAL: error closing ", std::string());
  if (lakeFlowControl == 0) return;
  // A lake is the water that ponds on its cells: the soil columns of tavrelrzo keep it, put the water that
  // reaches a lake cell into it and take its evaporation, and routing's lake levels it out and routes it.
  // This soil model keeps no ponds, and no other model of tavreltkz does: the water of the lake cells would
  // be lost to the basin while routing's lakes booked rain and evapotranspiration they never got. So lakes
  // are refused here, where [lake_model] switches them on with a lake grid given, before any other of their
  // grids is sought.
  ThrowFatal(log, 211, "FATAL: ", section, " switches lakes on (flow control parameter ", lakeFlowControl,
             "), but tavreltkz models no lakes: its soil model keeps no ponding water, so the water that reaches a "
             "lake cell would be lost and the lakes of routing would not receive it. Set the flow control parameter "
             "of ", section, " to 0 (the lake cells are then soil and the reservoirs of routing plain reservoirs), "
             "or model the lakes with tavrelrzo.");
}

void bodenmodellklasse::WarnOfSwitchesItHasNot() {
  ControlFileScope control(*this);
  // Only what a section's first value says is looked at: tavrelrzo reads and checks the rest.
  auto switchedOn = [&](const char* section) {
    int32_t on = 0;
    return SeekKeyword(section, false) && std::fscanf(controlFile, "%d", &on) == 1 && on != 0 ? on : 0;
  };
  if (const int32_t on = switchedOn("[irrigation]"))
    *log << "WARNING: " << moduleName << ": [irrigation] switches it on (" << on
         << "), but tavreltkz has no irrigation: no cell is irrigated" << "[end-entry]";
  if (const int32_t on = switchedOn("[SpinUp]"))
    *log << "WARNING: " << moduleName << ": [SpinUp] switches it on (" << on
         << "), but tavreltkz has no SpinUp: the run goes through its period once" << "[end-entry]";
  control.Close("FATAL: error closing ", std::string());
}

// ---------------------------------------------------------------- input grid and accessors

void bodenmodellklasse::SelectInputGrid(bool first) {
  if (flowControl == 0 || !registry) return;
  interceptionFirst = first;
  if (input) return;
  input = registry[FindWaterInput(grids::WaterTaker::kSoil, first)].grid;
}

SubbasinFlowArray bodenmodellklasse::GetQg() { return flowControl == 1 ? Qg : nullptr; }

const char* bodenmodellklasse::GetStorageFileName() { return flowControl != 0 ? stateFileName.c_str() : nullptr; }

void bodenmodellklasse::FlushStatistics() {
  if (flowControl == 0) return;
  // The delayed base-flow table keeps its rows until it is released.
  output::FlushEach each;
  for (int t = 0; t < kStatCount; ++t)
    if (t != kStatQBB && stats[size_t(t)].table) each([&] { stats[size_t(t)].table->Flush(); });
  each.Done();
}

void bodenmodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                    int statRegSize) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  });
}

void bodenmodellklasse::ReleaseTracers() { teilmodellklasse::ReleaseTracers(); }

// ---------------------------------------------------------------- step failure

void bodenmodellklasse::CapillaryFlowError(long r, long c, const topmodel::CapillaryFailure& f) {
  *log << "FATAL: Fehler bei Kapillarflow in Zelle " << r << "," << c << "dump: SSPneu = " << f.SSPneu
       << ", kapillarflow = " << f.c << " \n"
       << "      SSP[" << r << "][" << c << "] = " << SSP[r][c] << ", nFK[" << r << "][" << c << "] = " << nFK[r][c]
       << "\n"
       << "      SB[" << r << "][" << c << "]  = " << SB[r][c] << ", SD[" << r << "][" << c << "] = " << SD[r][c]
       << "\n"
       << "[end-entry]";
  // Another file under the log's name takes none of its lines (a WARNING says so): the FATAL entry holds
  // the values all the same.
  FILE* f2 = OpenLogForRecord("modell.log");
  if (!f2 && !NotTheClaimedFile())
    ThrowFatal(log, 5, "FATAL: error opening log file modell.log", " (", OpenFailure(), ")");
  if (f2) {
    std::fprintf(f2, "\nFehler bei Kapillarflow in Zelle %ld, %ld\n", r, c);
    std::fprintf(f2,
                 "dump: SSPneu = %lf, kapillarflow = %lf \n      SSP[%ld][%ld] = %lf, nFK[%ld][%ld] = %lf\n      "
                 "SB[%ld][%ld]  = %lf, SD[%ld][%ld] = %lf\n\n",
                 f.SSPneu, f.c, r, c, SSP[r][c], r, c, nFK[r][c], r, c, SB[r][c], r, c, SD[r][c]);
    std::fclose(f2);
  }
  throw 55;
}

// ---------------------------------------------------------------- state block

void bodenmodellklasse::StorageMismatchError(const char* label, double control, double stored) {
  StoredValueMismatch(log, "", label, control, stored);
}

void bodenmodellklasse::StorageReadError(const char* label) {
  // The block ends early or holds text where a number belongs: what it would give is unknown.
  StoredValueMissing(log, "", label, stateFileName);
}

void bodenmodellklasse::CheckStorageValue(const double* expected, const char* label) {
  if (!storageFile_) StorageReadError(label);
  const double v = ReadStoredValue(storageFile_, log, "", label, stateFileName);
  if (!StoredValueMatches(v, *expected)) StorageMismatchError(label, *expected, v);
}

namespace {

struct StoredParameter {
  double topmodel::SubbasinParameters::*field;
  const char* label;      // label of the mismatch message
  const char* lineLabel;  // end of the line in the block
};

using SP = topmodel::SubbasinParameters;
const StoredParameter kStoredParameters[11] = {
    {&SP::m, "m", "(m:\trecession constant)\n"},
    {&SP::Tkorr, "Tkorr", "(Tkorr:\ttransmissivity scaling for saturated zone)\n"},
    {&SP::Kkorr, "Kkorr", "(Kkorr:\ttransmissivity scaling for unsaturated zone)\n"},
    {&SP::kElsQD, "k_ELS_QD", "(k_ELS_QD:\trecession constant surface flow)\n"},
    {&SP::SHmax, "SD_QI_lim", "(SD_QI_lim:\tmaximum interflow storage capacity)\n"},
    {&SP::kQI, "k_ELS_QI", "(k_ELS_QI:\trecession constant interflow)\n"},
    {&SP::SUZini, "anffuell", "(anffuell:\tinitial interflow storage content)\n"},
    {&SP::SDini, "anfdefi", "(anfdefi:\tinitial saturation deficit)\n"},
    {&SP::Pgrenz, "Pgrenz", "(Pgrenz:\tthreshold precipitation intensity for starting macropore flow)\n"},
    {&SP::Rrueck, "rueck", "(rueck:\treinfiltrating fraction of infiltration excess)\n"},
    {&SP::QDsnow, "SR_Anteil", "(SR_Anteil:\tsurface runoff fraction of snowmelt)\n"}};

}  // namespace

void bodenmodellklasse::WriteStorageFile() {
  std::string name = stateFileName;
  PrefixPath(outputDirectory.c_str(), name);

  std::string text = "[soil_model]\n";
  text += std::to_string(subbasinCount) + " (number of subasins)\n";
  char line[160];
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    std::snprintf(line, sizeof line, "%.0f\t", params[size_t(k)].code);
    text += line;
  }
  text += "(code)\n";
  for (const StoredParameter& p : kStoredParameters) {
    for (int32_t k = 1; k <= subbasinCount; ++k) {
      AppendExact(text, params[size_t(k)].*p.field);
      text += '\t';
    }
    text += p.lineLabel;
  }
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    const int zmax = int(maxzeit[size_t(k)]);
    std::snprintf(line, sizeof line, "%d %d (zone %d and maxzeit)\n", k, zmax, k);
    text += line;
    for (int z = 1; z <= zmax; ++z)
      AppendFlowTimeZone(text, zoneFZT[0][size_t(k)][size_t(z)], "(zoneFZT.n/.sx/.zonenwert/.rel/.RelCellSum)\n");
    // The subbasin's mean saturation deficit and its delayed base flow follow the direct flow on its line,
    // where a reader that takes the direct flow alone skips them.
    const topmodel::SubbasinState& s = state[size_t(k)];
    AppendExact(text, s.QD);
    text += ' ';
    AppendExact(text, s.SDmean);
    text += ' ';
    AppendExact(text, s.QBB);
    // With dynamic glaciers also the water moved by their resizing at the end of the last step, which the
    // next row of its table books.
    if (glacierShare) {
      text += ' ';
      AppendExact(text, resized[size_t(k)]);
    }
    std::snprintf(line, sizeof line, glacierShare ? " (QD[%d], SDmean, QBB, resized)\n" : " (QD[%d], SDmean, QBB)\n", k);
    text += line;
  }
  text += '\n';

  // The file holds the blocks written before this one, so a failed write is reported, not removed.
  WriteStateBlock(name, true, text);
  for (const StateGrid& g : StateGrids()) WriteStateGrid(stateFileName, g.name, g.grid);
}

std::array<bodenmodellklasse::StateGrid, 3> bodenmodellklasse::StateGrids() const {
  return {{{kStateGridSBold, SBold}, {kStateGridCapacity, nFK}, {kStateGridPeakflow, peakflow}}};
}

void bodenmodellklasse::ReadStorageFile() {
  std::string name = stateFileName;
  PrefixPath(inputDirectory.c_str(), name);
  ClaimInputFile(name, "the state file a warm start reads");
  storageFile_ = OpenInputFile(name.c_str(), "r");
  if (!storageFile_) ThrowFatal(log, 64, "FATAL: error opening storage content file ", name, " (", OpenFailure(), ")");
  FileCloser closer{storageFile_};
  FILE* f = storageFile_;

  char text[kMaxLine + 1];
  bool found = false;
  while (std::fgets(text, sizeof text, f)) {
    if (std::strstr(text, "soil_model")) {
      found = true;
      // The rest of an over-long heading line is text, not the first value.
      if (!std::strchr(text, '\n')) SkipRestOfLine(f);
      break;
    }
  }
  if (!found) ThrowFatal(log, kStorageContentError, "FATAL: error locking for the section soil_model in ", stateFileName);

  int32_t stored = 0;
  if (ScanInteger(f, stored) != IntegerScan::Read) StorageReadError("number of subbasins");
  SkipRestOfLine(f);
  if (stored != subbasinCount) StorageMismatchError("number of subbasins", subbasinCount, stored);
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    int32_t code = 0;
    if (ScanInteger(f, code) != IntegerScan::Read) StorageReadError("subbasin code");
    if (code != params[size_t(k)].code) StorageMismatchError("subbasin code", params[size_t(k)].code, code);
  }
  SkipRestOfLine(f);
  // The parameters are compared, never taken over: the control file decides them.
  for (const StoredParameter& p : kStoredParameters) {
    for (int32_t k = 1; k <= subbasinCount; ++k) CheckStorageValue(&(params[size_t(k)].*p.field), p.label);
    SkipRestOfLine(f);
  }

  // The direct flow in transit and the direct-flow storages; taken over once the whole block is read.
  std::vector<std::vector<FlowTimeZoneRecord>> zones(size_t(subbasinCount) + 1);
  std::vector<double> qd(size_t(subbasinCount) + 1, 0.0), sdMean(qd), qbb(qd), moved(qd);
  std::vector<char> subbasinStored(size_t(subbasinCount) + 1, 0);
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    int32_t zone = 0, zmax = 0;
    if (ScanInteger(f, zone) != IntegerScan::Read || ScanInteger(f, zmax) != IntegerScan::Read)
      StorageReadError("actual zone");
    SkipRestOfLine(f);
    if (zone != k) StorageMismatchError("actual zone", k, zone);
    if (zmax != int(maxzeit[size_t(k)])) StorageMismatchError("maxzeit of actual subbasin", maxzeit[size_t(k)], zmax);
    zones[size_t(k)] = zoneFZT[0][size_t(k)];
    for (int z = 1; z <= zmax; ++z) {
      const char* label = "number of fields for zonal statistics QD";
      if (const int fields = ReadFlowTimeZone(f, zones[size_t(k)][size_t(z)], log, label, stateFileName); fields != 5)
        StorageMismatchError(label, 5, fields);
    }
    // The outflow of the direct flow's storage: water, never below 0.
    qd[size_t(k)] = ReadStoredValue(f, log, "", "QD", stateFileName, kStepOutflow);
    // The mean deficit and the delayed base flow behind it (absent from a block that holds the direct
    // flow alone).
    char rest[kMaxLine + 1] = {};
    if (!std::fgets(rest, sizeof rest, f)) rest[0] = '\0';
    if (!std::strchr(rest, '\n') && rest[0] != '\0') SkipRestOfLine(f);
    const char* p = rest;
    double deficit = 0, delayed = 0, resizing = 0;
    const RealScan first = ScanReal(p, deficit);
    const RealScan second = first == RealScan::Read ? ScanReal(p, delayed) : RealScan::Missing;
    // The water moved by glacier resizing still to be booked: only behind the two, only with dynamic glaciers.
    const RealScan third = second == RealScan::Read && glacierShare ? ScanReal(p, resizing) : RealScan::Missing;
    if (first == RealScan::NotFinite || second == RealScan::NotFinite || third == RealScan::NotFinite)
      StoredValueOutOfRange(log, "", first == RealScan::NotFinite ? "SDmean" : second == RealScan::NotFinite ? "QBB" : "resized",
                            first == RealScan::NotFinite ? deficit : second == RealScan::NotFinite ? delayed : resizing,
                            kAnyFinite, stateFileName);
    if (third == RealScan::Read) moved[size_t(k)] = resizing;
    subbasinStored[size_t(k)] = second == RealScan::Read;
    if (subbasinStored[size_t(k)]) {
      if (!kStoredAmount.Contains(delayed))
        StoredValueOutOfRange(log, "", "QBB", delayed, kStoredAmount, stateFileName);
      sdMean[size_t(k)] = deficit;
      qbb[size_t(k)] = delayed;
    }
  }
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    zoneFZT[0][size_t(k)] = zones[size_t(k)];
    state[size_t(k)].QD = qd[size_t(k)];
  }
  // The subbasins' deficits and delayed base flows and the grids beside the file belong to the storages
  // of the grids; a start from the initial storages keeps its own.
  if (stateFileReadMode != 1) return;
  bool allStored = true;
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    if (!subbasinStored[size_t(k)]) {
      allStored = false;
      continue;
    }
    topmodel::SubbasinState& s = state[size_t(k)];
    s.SDmean = sdMean[size_t(k)];
    s.QBB = qbb[size_t(k)];
    if (!resized.empty()) resized[size_t(k)] = moved[size_t(k)];
    s.QB = topmodel::BaseFlow(params[size_t(k)], s.SDmean, soilShare[size_t(k)]);
  }
  if (!allStored)
    *log << "WARNING: in " << moduleName << ": the storage content file " << name
         << " holds no mean saturation deficit of the subbasins: they start from the mean of the deficit grid, "
            "the delayed base flow from QBBini"
         << "[end-entry]";
  for (const StateGrid& g : StateGrids()) {
    std::string path;
    if (!ReadStateGrid(stateFileName, g.name, g.grid, path)) {
      *log << "WARNING: in " << moduleName << ": no grid " << path << " beside the storage content file: "
           << (g.grid == SBold   ? "the root zone starts as if evapotranspiration had taken nothing from it"
               : g.grid == nFK   ? "the root zone's capacity starts from the soil table"
                                 : "the largest direct flow of the run starts anew")
           << "[end-entry]";
      continue;
    }
    // A relative storage, a capacity and a flow: none below 0.
    CheckGridValues(g.grid, 1, nrows, kNonNegative, 22, std::string("the stored grid ") + g.name, path);
  }
}

// ---------------------------------------------------------------- end of run

void bodenmodellklasse::ReleaseOwned(bool unregister) {
  for (StatTable& s : stats)
    if (s.table) {
      if (unregister) s.table->Release();
      s.table.reset();
    }
  for (double*** owned : {&rootZoneDepth, &glacierShare, &topoIndex})
    if (*owned) {
      FreeMatrix(*owned, 1, nrows, 1, ncols);
      *owned = nullptr;
    }
  for (int g = 0; g < kGridCount; ++g) {
    double**& grid = grids[size_t(g)];
    if (!grid) continue;
    if (unregister && gridIndex[size_t(g)] > 0) UnregisterGrid(gridIndex[size_t(g)]);
    FreeMatrix(grid, 1, nrows, 1, ncols);
    grid = nullptr;
    gridIndex[size_t(g)] = 0;
  }
  released_ = true;
}

void bodenmodellklasse::DeleteModule() {
  int failure = 0;
  if (flowControl > 0 && !released_) {
    if (initFlag == 1) {
      try {
        // Write code 3: the largest direct flow of every cell over the run is written now.
        if (peakflow) AggregateGrid(gridIndex[kGridPeakflow], 1, false);
        WriteStorageFile();
      } catch (int code) {
        // Everything is still released; the run then ends with the failure.
        failure = code;
      }
    }
    stateFileName.clear();
    glacierFlag.clear();
    soilShare.clear();
    resized.clear();
    ReleaseOwned(true);
    params.clear();
    state.clear();
    qgData_.clear();
    qgRows_ = {};
    Qg = nullptr;
    maxzeit.clear();
    zoneFZT.clear();
    qvSums.clear();
    sdSums.clear();
    qiSums.clear();
    qbbSums.clear();
    zoneTable = nullptr;
    zoneCodeMap = nullptr;
    zoneCount = 0;
    largestZoneCode = 0;
    subbasins.clear();
    subbasinCodeMap.clear();
    subbasinCount = 0;
    rootDepth.clear();
  }
  modelobject::DeleteModule();
  if (failure) throw failure;
}
