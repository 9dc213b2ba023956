// The unsaturated zone's block "[unsatzon_model]" of the state file (the per-subbasin parameters it ran
// with, the travel-time queues and the outflows of the linear storages of every subbasin and tracer), the
// soil water lines of the module log at the start and end of a run, and the end of the run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/diaglog.h"
#include "framework/filecloser.h"
#include "framework/textformat.h"
#include "unsatzone/unsatzon.h"
#include "framework/runfiles.h"

namespace {

constexpr int kStorageContentError = 71;

// The last line of the block: the length of the run's soil sub-step, for what the state holds per sub-step. The
// flow-time queues sum their runoff and their weights once per soil sub-step (times the sub-steps a step, so
// that a zone's ratio is the runoff of a step), and the groundwater model gives the columns their exchange for
// the next soil sub-step as a rate ("baseflow", m/s), which it has booked from its layer 1 already: the
// columns owe the rate times that sub-step. A warm start with another number of soil sub-steps a step takes
// the queues' sums and the rate over to its own sub-step (TakeOverSubstep). (A block written without the line,
// whose writer did not say, is taken as written with the run's own sub-step.)
constexpr const char* kSubstepLabel = "(seconds of the soil sub-step of the queues' sums and the baseflow grid's rates)";

// Then how the columns' tracer storages hold the tracer of the exchange the baseflow grid still gives: 1, not
// yet (the columns move it with its water, at groundwater's layer 1 concentration, in their next sub-step),
// or 0, moved already: groundwater put it into the layers itself when it moved the water, as the version
// before did, whose blocks end without the line. Read as written, a state of either continues its tracer.
constexpr const char* kExchangeTracerLabel =
    "(the soil columns move the tracer of the baseflow grid's exchange with its water: 1, or it moved already: 0)";

// Then, where the soil's net runoff of some subbasin has left tracer no water carried yet (its net runoff was
// none or below in the last steps), this line and per tracer a line of that tracer over the subbasins (mg/l x
// mm): the next run's first step with runoff carries it. A block without the line holds none.
constexpr const char* kHeldTracerLabel =
    "(the net runoff's tracer no water carried yet follows: per tracer a line of the subbasins' mg/l x mm)";

// The per-subbasin parameters of the block: their arrays, the name of a mismatch and the end of the line.
struct StoredParameter {
  std::vector<double> unsatzonmodellklasse::*values;
  const char* name;
  const char* lineLabel;
};
const StoredParameter kStoredParameters[] = {
    {&unsatzonmodellklasse::kelsqd, "m", "(kelsqd in min)\n"},
    {&unsatzonmodellklasse::kelsqi, "kelsqi", "(kelsqi in min)\n"},
    {&unsatzonmodellklasse::drainageDensity, "flussdichte", "(drainage density)\n"},
    {&unsatzonmodellklasse::kelsqlat, "kelsqlat",
     "(inverse recession constant for baseflow [needed when using no groundwater model])\n"},
    {&unsatzonmodellklasse::qbRedFactor, "Q0", "(max. baseflow [needed when using no groundwater model])\n"},
    {&unsatzonmodellklasse::snowRunoffFraction, "SR_Anteil", "(surface runoff fraction of snowmelt)\n"},
};

}  // namespace

// ---------------------------------------------------------------- writing

void unsatzonmodellklasse::WriteStorageFile(bool append) {
  if (!flowControl || zoneFZT_QD.empty() || !QDd || !QIi) return;
  std::string name = storageFileName;
  PrefixPath(outputDirectory.c_str(), name);
  const int n = zoneCount;

  std::string text = "[unsatzon_model]\n";
  text += FormatText("%d (number of subasins)\n", n);
  for (int j = 1; j <= n; ++j) text += FormatText("%.0f\t", subbasinCodes[size_t(j)]);
  text += "(code)\n";
  // The parameters are compared with the control file when read back, never taken over.
  for (const StoredParameter& p : kStoredParameters) {
    for (int j = 1; j <= n; ++j) text += FormatText("%g ", (this->*p.values)[size_t(j)]);
    text += p.lineLabel;
  }
  text += FormatText("%d (number of tracers)\n", tracerCount);
  for (int t = 0; t <= tracerCount; ++t) {
    text += FormatText("%d (0=runoff, 1...9 = tracers)\n", t);
    for (int j = 1; j <= n; ++j) {
      const int Z = int(maxzeit[size_t(j)]);
      text += FormatText("%d %d (zone %d and maxzeit)\n", j, Z, j);
      for (int z = 1; z <= Z; ++z) {
        // Each field as the shortest text that reads back to the same number: a run continued from the file
        // goes on exactly as an uninterrupted one.
        AppendFlowTimeZone(text, zoneFZT_QD[size_t(t)][size_t(j)][size_t(z)], "(zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)\n");
        AppendFlowTimeZone(text, zoneFZT_QI[size_t(t)][size_t(j)][size_t(z)], "(zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)\n");
      }
      AppendExact(text, QDd[t][j]);
      // With dynamic glaciers the runoff's line of a subbasin ends with the water moved by their resizing at
      // the end of the last step, which the next run's first row books; a reader that takes the outflow
      // alone skips it.
      if (t == 0 && !resizedWater.empty()) {
        text += ' ';
        AppendExact(text, resizedWater[size_t(j)]);
        text += FormatText(" (QDd[%d][%d], resized)\n", t, j);
      } else {
        text += FormatText(" (QDd[%d][%d])\n", t, j);
      }
      AppendExact(text, QIi[t][j]);
      text += FormatText(" (QIi[%d][%d])\n", t, j);
    }
  }
  AppendExact(text, SoilSubstepSeconds());
  text += ' ';
  text += kSubstepLabel;
  text += "\n1 ";
  text += kExchangeTracerLabel;
  text += "\n";
  const bool held = std::any_of(heldRunoffTracer.begin(), heldRunoffTracer.end(), [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x != 0; });
  });
  if (held) {
    text += "1 ";
    text += kHeldTracerLabel;
    text += '\n';
    for (int t = 1; t <= tracerCount; ++t) {
      for (int j = 1; j <= n; ++j) {
        if (j > 1) text += ' ';
        AppendExact(text, heldRunoffTracer[size_t(t)][size_t(j)]);
      }
      text += FormatText(" (tracer %d)\n", t);
    }
  }
  text += "\n";

  // The file may hold the blocks written before this one, so a failed write is reported, not removed.
  WriteStateBlock(name, append, text);
}

// ---------------------------------------------------------------- reading

void unsatzonmodellklasse::StorageMismatchError(const char* name, double configured, double stored) {
  StoredValueMismatch(log, "", name, configured, stored);
}

void unsatzonmodellklasse::StorageReadError(const char* name) {
  // The block ends early or holds text where a number belongs: what it would give is unknown.
  StoredValueMissing(log, "", name, storageFileName);
}

void unsatzonmodellklasse::CheckStorageValue(double configured, const char* name) {
  if (!stateFile_) StorageReadError(name);
  const double stored = ReadStoredValue(stateFile_, log, "", name, storageFileName);
  if (!StoredValueMatches(stored, configured)) StorageMismatchError(name, configured, stored);
}

void unsatzonmodellklasse::ReadStorageFile() {
  std::string name = storageFileName;
  PrefixPath(inputDirectory.c_str(), name);
  ClaimInputFile(name, "the state file a warm start reads");
  stateFile_ = OpenInputFile(name.c_str(), "rt");
  if (!stateFile_) ThrowFatal(log, 64, "FATAL: error opening storage content file ", name, " (", OpenFailure(), ")");
  FileCloser closer{stateFile_};
  FILE* f = stateFile_;

  char line[kMaxLine + 1];
  bool found = false;
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, "unsatzon_model")) {
      found = true;
      // The rest of an over-long heading line is text, not the first value.
      if (!std::strchr(line, '\n')) SkipRestOfLine(f);
      break;
    }
  if (!found)
    ThrowFatal(log, kStorageContentError, "FATAL: error locking for the section [unsatzon_model] in ", name);

  const int n = zoneCount;
  auto readInt = [&](const char* label) {
    int32_t v = 0;
    if (ScanInteger(f, v) != IntegerScan::Read) StorageReadError(label);
    return v;
  };
  if (const int32_t stored = readInt("number of subbasins"); stored != n)
    StorageMismatchError("number of subbasins", n, stored);
  SkipRestOfLine(f);
  for (int j = 1; j <= n; ++j)
    if (const int32_t stored = readInt("subbasin code"); stored != subbasinCodes[size_t(j)])
      StorageMismatchError("subbasin code", subbasinCodes[size_t(j)], stored);
  SkipRestOfLine(f);
  for (const StoredParameter& p : kStoredParameters) {
    for (int j = 1; j <= n; ++j) CheckStorageValue((this->*p.values)[size_t(j)], p.name);
    SkipRestOfLine(f);
  }
  if (const int32_t stored = readInt("number of tracers"); stored != tracerCount)
    StorageMismatchError("number of tracers", tracerCount, stored);
  SkipRestOfLine(f);

  // The queues and storage outflows are taken over once the whole block has been read.
  auto queueQD = zoneFZT_QD, queueQI = zoneFZT_QI;
  std::vector<std::vector<double>> outQD(size_t(tracerCount) + 1, std::vector<double>(size_t(n) + 1, 0.0));
  std::vector<std::vector<double>> outQI = outQD;
  auto readRecord = [&](FlowTimeZoneRecord& e, const char* label) {
    if (const int fields = ReadFlowTimeZone(f, e, log, label, storageFileName); fields != 5)
      StorageMismatchError(label, 5, fields);
  };
  // The outflows of the two storages: water (mm per step) in row 0, concentrations in the tracer rows. With
  // overland flow the direct runoff's is the step's net of what overland flow offered the soil again, which
  // may be below 0, its tracer too.
  const ValueRange netOutflow{-kStepOutflow.upper, kStepOutflow.upper, false, false};
  const bool net = surfaceRoutingActive != 0;
  auto readValue = [&](double& v, const char* label, int row) {
    const bool direct = std::strcmp(label, "QDd") == 0;
    v = ReadStoredValue(f, log, "", label, storageFileName,
                        direct && net ? (row == 0 ? netOutflow : kAnyFinite) : row == 0 ? kStepOutflow : kStoredAmount);
    SkipRestOfLine(f);
  };
  // With dynamic glaciers the water moved by their resizing still to be booked may follow the runoff's
  // outflow of a subbasin (absent from a block of a run that did not end with a resizing in view: none).
  std::vector<double> resized(size_t(n) + 1, 0.0);
  auto readRunoff = [&](double& v, int j) {
    v = ReadStoredValue(f, log, "", "QDd", storageFileName, net ? netOutflow : kStepOutflow);
    char rest[kMaxLine + 1] = {};
    if (!std::fgets(rest, sizeof rest, f)) rest[0] = '\0';
    if (!std::strchr(rest, '\n') && rest[0] != '\0') SkipRestOfLine(f);
    if (resizedWater.empty()) return;
    const char* p = rest;
    double moved = 0;
    const RealScan scan = ScanReal(p, moved);
    if (scan == RealScan::NotFinite) StoredValueOutOfRange(log, "", "resized", moved, kAnyFinite, storageFileName);
    if (scan == RealScan::Read) resized[size_t(j)] = moved;
  };
  for (int t = 0; t <= tracerCount; ++t) {
    if (const int32_t stored = readInt("actual tracers(0=runoff)"); stored != t)
      StorageMismatchError("actual tracers(0=runoff)", t, stored);
    SkipRestOfLine(f);
    for (int j = 1; j <= n; ++j) {
      int32_t zone = 0, stored = 0;
      if (ScanInteger(f, zone) != IntegerScan::Read || ScanInteger(f, stored) != IntegerScan::Read)
        StorageReadError("actual zone");
      SkipRestOfLine(f);
      if (zone != j) StorageMismatchError("actual zone", j, zone);
      const int Z = int(maxzeit[size_t(j)]);
      if (stored != Z) StorageMismatchError("maxzeit of actual subbasin", maxzeit[size_t(j)], stored);
      for (int z = 1; z <= Z; ++z) {
        readRecord(queueQD[size_t(t)][size_t(j)][size_t(z)], "number of fields for zonal statistics QD");
        readRecord(queueQI[size_t(t)][size_t(j)][size_t(z)], "number of fields for zonal statistics QI");
      }
      if (t == 0)
        readRunoff(outQD[size_t(t)][size_t(j)], j);
      else
        readValue(outQD[size_t(t)][size_t(j)], "QDd", t);
      readValue(outQI[size_t(t)][size_t(j)], "QIi", t);
    }
  }
  double writtenFor = 0, moves = 0, follows = 0;
  std::vector<std::vector<double>> held(size_t(tracerCount) + 1, std::vector<double>(size_t(n) + 1, 0.0));
  if (ReadOptionalStoredLine(f, log, "", "soil sub-step", kSubstepLabel, storageFileName, kAnyFinite, writtenFor)) {
    RequireWritableSubstep(writtenFor, "unsatzon_model", storageFileName);
    if (ReadOptionalStoredLine(f, log, "", "tracer of the exchange", kExchangeTracerLabel, storageFileName,
                               kAnyFinite, moves)) {
      if (moves != 0 && moves != 1)
        ThrowFatal(log, kStorageContentError, "FATAL: error in storage file content reading tracer of the exchange:\nvalue ",
                   moves, " is neither 1 nor 0 in storage file ", storageFileName, "\nTavrel throws...");
      if (ReadOptionalStoredLine(f, log, "", "held tracer", kHeldTracerLabel, storageFileName, kAnyFinite, follows)) {
        if (follows != 1)
          ThrowFatal(log, kStorageContentError, "FATAL: error in storage file content reading held tracer:\nvalue ",
                     follows, " is not 1 in storage file ", storageFileName, "\nTavrel throws...");
        // The net tracer may be below 0 (the soil took back more than it gave): any finite number.
        for (int t = 1; t <= tracerCount; ++t) {
          for (int j = 1; j <= n; ++j)
            held[size_t(t)][size_t(j)] = ReadStoredValue(f, log, "", "held tracer", storageFileName);
          SkipRestOfLine(f);
        }
      }
    }
  }
  zoneFZT_QD = std::move(queueQD);
  zoneFZT_QI = std::move(queueQI);
  if (!resizedWater.empty()) resizedWater = std::move(resized);
  for (int t = 0; t <= tracerCount; ++t)
    for (int j = 1; j <= n; ++j) {
      QDd[t][j] = outQD[size_t(t)][size_t(j)];
      QIi[t][j] = outQI[size_t(t)][size_t(j)];
    }
  heldRunoffTracer = std::move(held);
  if (writtenFor > 0) TakeOverSubstep(writtenFor);
  exchangeTracerMoved = moves == 0;
}

// What the earlier run left per soil sub-step of `writtenFor` seconds, taken over to this run's sub-step: with
// S sub-steps a step, the queues' water sums grow by S times the runoff of each sub-step and their weights by
// the cells' weights in each sub-step (the tracers' weights by S times their water), so the water on its way
// reaches the outlet as the earlier run would have delivered it only with its sums and weights scaled by the
// ratio of the sub-steps; and the groundwater exchange the columns owe is the same water in this run's first
// sub-step.
void unsatzonmodellklasse::TakeOverSubstep(double writtenFor) {
  const double own = SoilSubstepSeconds();
  if (StoredValueMatches(writtenFor, own)) return;
  const double scale = writtenFor / own;  // the ratio of the sub-steps a step, this run's to the earlier one's
  for (auto* queue : {&zoneFZT_QD, &zoneFZT_QI})
    for (size_t t = 0; t < queue->size(); ++t)
      for (std::vector<FlowTimeZoneRecord>& zones : (*queue)[t])
        for (FlowTimeZoneRecord& e : zones) {
          if (t == 0) e.n *= scale;  // a tracer's count is its water, whatever the sub-steps
          e.sx *= scale;
          e.RelCellSum *= scale;
        }
  if (!groundwaterActive) return;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = 1; c <= ncols; ++c)
      if (IsActive(r, c) && baseflow[r][c] != nodata) baseflow[r][c] *= scale;
}

// ---------------------------------------------------------------- module log and end of run

void unsatzonmodellklasse::WriteSoilWaterLines(const char* when) {
  const bool end = std::strcmp(when, "model-end") == 0;
  char name[32];
  std::snprintf(name, sizeof name, "modell_%d.log", processNumber);
  const int N = maxLayers;
  if (controlPointActive) {
    const SoilTableEntry& soil = SoilOf(controlRow, controlColumn);
    double sum = 0;
    for (int l = 1; l <= N; ++l) sum += theta[controlRow][controlColumn][l] * soil.thickness[size_t(l)] * 1000;
    if (FILE* f = OpenLogForRecord(name)) {
      if (end)
        std::fprintf(f, "(mpi_rank %d) soil water content (control point r=%d c=%d) at model-end: %lf mm\n",
                     processNumber, controlRow, controlColumn, sum);
      else
        std::fprintf(f, "soil water content (for control point r=%d c=%d) at model-start: %lf mm\n", controlRow,
                     controlColumn, sum);
      std::fclose(f);
    }
  }
  if (processNumber != 0) return;
  // The glacierized share of a cell counts as saturated soil; RelCellArea weighs the unglacierized part.
  double U = 0, G = 0, WU = 0, WG = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r)
    for (long c = rowExtents[r].first; c <= rowExtents[r].last; ++c) {
      if (!(zoneGrid[r][c] > 0) || !IsActive(r, c)) continue;
      const SoilTableEntry& soil = SoilOf(r, c);
      const double g = GlacierFractionAt(r, c);
      const double a = relCellArea ? relCellArea[r][c] : 1.0;
      for (int l = 1; l <= N; ++l) {
        const double d = soil.thickness[size_t(l)];
        U += (1 - g) * theta[r][c][l] * d;
        G += g * soil.theta_sat[size_t(l)] * d;
      }
      WU += (1 - g) * a + g;
      WG += g * a + (1 - g);
    }
  // A basin without cells (or without glaciers) has no mean: it counts as 0.
  const double meanU = WU != 0 ? U / WU : 0.0;
  const double meanG = WG != 0 ? G / WG : 0.0;
  if (FILE* f = OpenLogForRecord(name)) {
    std::fprintf(f, "mean soil water content for all cells at %s: %lf m^3/m^2\n", when, meanU + meanG);
    std::fprintf(f,
                 "mean soil water content for unglacierized or only partly unglacierized cells at %s: %lf m^3/m^2\n",
                 when, meanU);
    std::fprintf(f, "mean soil water content for partly or completely glacierized cells at %s: %lf m^3/m^2\n", when,
                 meanG);
    std::fclose(f);
  }
}

void unsatzonmodellklasse::FinishRun(bool stateFileStarted) {
  if (flowControl <= 0) {
    modelobject::DeleteModule();
    return;
  }
  // A run that did not complete leaves no state block and no end-of-run lines.
  const bool completed = initFlag != 0;
  if (completed) {
    WriteStorageFile(stateFileStarted);
    WriteSoilWaterLines("model-end");
  }
  if (completed) FlushColumnControlPoints(heatTransferSwitch > 0 && heatTransferMethod > 0);
  ReleaseTracers();
  // The statistics tables write their pending rows as they are released.
  ReleaseAll(true);
  modelobject::DeleteModule();
}
