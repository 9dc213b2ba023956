// A reservoir (SP element) at the outlet of a routing description: a storage whose outflow its operating
// rules set. Reservoirs of one description lie in series; each step closes the water balance of one
// reservoir (volumes in m³, rates in m³/s) and buffers a row of its balance table.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "routing/abstraction.h"
#include "routing/desctext.h"
#include "routing/elemoutput.h"
#include "routing/rules.h"
#include "setup/tracerini.h"

class DiagnosticsLog;

// Balance terms of a step, in the column order of the reservoir table.
enum ReservoirTerm : int {
  kResLevel = 0, kResArea, kResVolume,
  kResInM3, kResInMm, kResInM3s,
  kResOutM3, kResOutMm, kResOutM3s,
  kResIrrigM3, kResIrrigMm, kResIrrigM3s,
  kResGwM3, kResGwMm, kResGwM3s,
  kResEtrM3, kResEtrMm, kResEtrM3s,
  kResPrecM3, kResPrecMm, kResPrecM3s,
  kResDvM3, kResDvMm, kResDvM3s,
  kResAbstrM3, kResAbstrMm, kResAbstrM3s,
  kResErrM3, kResErrMm, kResErrM3s,
  kResTerms
};

class SP_class {
public:
  SP_class() = default;

  void BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                  int32_t tgIndex, const std::string& outputDirectory);
  // Reads "file", "V0", "C0" and the optional "dTmin" from behind the reservoir's number.
  void ReadParameters(int32_t number, DescriptionCursor& cursor);
  void ReadRules(std::FILE* controlFile);
  // Mean controlled outflow of the step (m³/s) by sub-steps of dTmin; sets the rate of every abstraction
  // that takes its water from the reservoir by rule.
  double EvaluateRules(double*** H, AL_class* abstractions, int32_t count, long year, long month, long day,
                       long hour, double inflow, double dt);
  void ComputeReservoir(double*** H, double** Q, const double* inflow, AL_class* abstractions, int32_t count,
                        double dt, double irrigationVolume, double abstractionVolume, long year, long month, long day,
                        long hour);
  void BufferOutputRecord(long year, long month, long day, long hour);
  void FlushOutput(int flag);
  // Water level of a volume; 0 for a reservoir that is no lake.
  double VolumeToLevel(double) const { return 0.0; }
  static double WeightedMean(double a, double b, double wa, double wb);

  int32_t number = 0;
  std::vector<double> content;  // [0] volume m³, [k] concentration of tracer k
  double outflow = 0;           // m³/s
  double dTmin = 60.0;          // s
  std::array<double, kResTerms> balance{};
  RuleTable rules;
  std::string outputPath;

private:
  DiagnosticsLog* log_ = nullptr;
  tracer_info_table* tracerTable_ = nullptr;
  int32_t ntr_ = 0;
  int32_t tgCode_ = 0;
  int32_t tgIndex_ = 0;
  std::string outputDirectory_;
  long date_[4] = {0, 0, 0, 0};
  ElementOutput output_;
};
