// Dissolved substances (tracers) carried with the water through snow, soil, groundwater and rivers:
// which exist and how each behaves, read once from [substance_transport].
#pragma once

#include <string>
#include <vector>

#include "framework/modelobject.h"

inline constexpr int kMaxTracers = 9;

struct TracerInfo {
  std::string name;  // first three characters of the name, lower case, padded with '_'
  int32_t radioactive = 0;
  int32_t evaporating = 0;
  double min_conc = 0;
  double max_conc = 0;
  double half_time = 0;  // days; -9999 for a tracer that is not radioactive
  double gwini = 0;      // initial concentration in groundwater
  double soilini = 0;    // initial concentration in the soil
  double decayFactor = 0;         // per model step; filled by each sub-model's tracer set-up
  double routingDecayFactor = 0;  // per routing interval; filled by routing
  std::string path;     // prefix of the tracer's output files
  std::string statext;  // extension of its statistics files
  std::string gridext;  // extension of its grid files
  int32_t statcode = 0;
  int32_t gridcode = 0;
};

// Records 0..n; record 0 stays empty. Null when there are no tracers.
using tracer_info_table = TracerInfo;

class tracer_ini_class : public modelobject {
public:
  // On success result is 0 and tracerCount/table receive n and the table (owned by this object); on
  // failure result holds the code and the out values are left unwritten.
  tracer_ini_class(int& result, DiagnosticsLog* log, const char* controlFilePath, int ignored, int& tracerCount,
                   tracer_info_table*& table, bool writeAsciiGrids, bool writeDoubleGrids,
                   const char* inputDirectory, const char* outputDirectory, void* rowRanges1 = nullptr,
                   void* rowRanges2 = nullptr, void* rowRanges3 = nullptr, int spinUpSwitch = 0,
                   void* responseUnits = nullptr);
  void DeleteModule() override;

  int32_t tracerCount = 0;
  tracer_info_table* table() { return records_.empty() ? nullptr : records_.data(); }

private:
  void ReadSection();
  void ReadTracer(int j, const std::string& line);
  // A number of tracer j that is no finite number or lies outside its range (code 56).
  [[noreturn]] void OutOfRange(const char* key, int j, double value, const ValueRange& range);
  std::vector<TracerInfo> records_;
};
