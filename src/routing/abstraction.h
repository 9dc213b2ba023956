// An abstraction (AL element) of a routing description: it takes water from the discharge at the
// description's outlet (or from its reservoirs) and hands it to the internal inflow with its number or
// removes it from the system. Amounts inside a step are depths in mm per step over the description's
// conversion area A = catchment_area / area_factor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/timeseries.h"
#include "routing/desctext.h"
#include "routing/elemoutput.h"
#include "routing/rules.h"
#include "routing/wqtable.h"
#include "setup/tracerini.h"

class DiagnosticsLog;

inline constexpr int32_t kAbstractionIntern = 3;
inline constexpr int32_t kAbstractionExtern = 4;
inline constexpr int32_t kAbstractionFromFile = 5;
inline constexpr int32_t kAbstractionInternWithRule = 6;
inline constexpr int32_t kAbstractionExternWithRule = 7;
inline constexpr int32_t kAbstractionInternFromReservoir = 8;

class AL_class {
public:
  AL_class() = default;

  void BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                  double catchmentArea, double areaFactor, double dt, const std::string& outputDirectory);
  // Reads the element from behind its number: mode word, file names, limits and unit.
  void ReadParameters(int32_t number, DescriptionCursor& cursor, long year, long month, long day, long hour);
  // The rule section of the rule modes (6, 7, 8).
  void ReadRules(std::FILE* controlFile);
  // Amount (mm) taken from the available discharge Q (mm), of which `total` was already taken this step;
  // the total grows by the amount and never exceeds Q.
  double ComputeAbstraction(double** Q, double& total, double available, long year, long month, long day,
                            long hour);
  void BufferOutputRecord(long year, long month, long day, long hour, const double* values);
  void FlushOutput(int flag);
  void ConnectInternalInflow(int32_t outlet, int32_t firstElement, double, double, double receivingArea);
  // Rule modes 6 and 7: abstraction (mm) for the outlet discharge q (m³/s).
  double FlowRuleAbstraction(double** Q, long year, long month, long day, long hour, double q);
  // Mode 8: abstraction rate (m³/s) for the reservoir volume (m³).
  double EvaluateRules(double*** H, long year, long month, long day, long hour, double volume);
  double ToMillimetres(double q, double area, double dt) const { return ToMillimetresOf(q, area, dt); }
  double ToCubicMetresPerSecond(double x, double area, double dt) const { return ToCubicMetresPerSecondOf(x, area, dt); }

  bool IsInternal() const {
    return mode == kAbstractionIntern || mode == kAbstractionInternWithRule || mode == kAbstractionInternFromReservoir;
  }
  bool WritesTable() const {
    return mode == kAbstractionExtern || mode == kAbstractionFromFile || mode == kAbstractionExternWithRule;
  }
  bool Connected() const { return outlet >= 0; }
  double ConversionArea() const { return catchmentArea / areaFactor; }

  int32_t number = 0;
  int32_t mode = 0;
  double fraction = 0, qmin = 0, qmax = 0;  // qmin and qmax in mm per step
  double catchmentArea = 0, areaFactor = 1, dt = 0;
  std::vector<double> values;  // [0] rate in m³/s (mode 8), then concentrations
  RuleTable rules;
  int32_t outlet = -1;        // index of the receiving outlet; -1: not connected
  int32_t firstElement = 0;   // subbasin index of the receiving description's first element
  double receivingArea = 0;   // km²
  std::string outputPath, inputName;

private:
  double LinkLimit(double v, const RuleColumns& c, double receiving) const;

  DiagnosticsLog* log_ = nullptr;
  tracer_info_table* tracerTable_ = nullptr;
  int32_t ntr_ = 0;
  int32_t tgCode_ = 0;
  std::string outputDirectory_;
  long date_[4] = {0, 0, 0, 0};
  std::unique_ptr<TimeSeriesReader> series_;
  int32_t seriesColumn_ = 0;
  ElementOutput output_;
};
