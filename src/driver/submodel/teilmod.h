// Base of every sub-model: the common start of construction (control file, own section, flow control
// parameter, time interval), the settings of the run, the solar geometry, the per-tracer storages and
// statistics, the ranking of a zone grid and the per-step hook.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/weightedmean.h"
#include "framework/zonalstat.h"
#include "framework/zonetypes.h"
#include "setup/runsettings.h"
#include "setup/tracerini.h"

// Everything the application hands to every sub-model constructor: the set-up's settings of the run and
// what the application owns. One record instead of thirty positional arguments; sub-models that take
// another zone table get a copy with it replaced.
struct SubmodelSettings : RunSettings {
  DiagnosticsLog* log = nullptr;
  StatRegistryEntry* statRegistry = nullptr;
  int statRegistrySize = kStatRegistryCapacity;
  GridEntry* registry = nullptr;
  IrrigationTableEntry* irrigationTable = nullptr;  // for the models that irrigate or are irrigated
  void* rowRanges[3] = {};
  int32_t spinUpSwitch = 0;
  void* responseUnits = nullptr;
  int32_t substeps = 1;
};

// Gives a model object the run's frame from the settings, whole, with the registry and the irrigation table.
// What the modelobject constructor takes (log, control file, row ranges, spin-up) is handed to it there;
// what only sub-models keep (solar position, statistics registry, output list) stays with teilmodellklasse.
void ApplyRunSettings(modelobject& m, const SubmodelSettings& s);

// Per-tracer storage, flux grid and concentration statistics of a sub-model.
struct TracerRecord {
  std::vector<ZoneRecord> zones;  // accumulators: zone count + 1 records
  std::unique_ptr<zonalstatistic> statistics;
  char statisticsFileName[kMaxLine + 1] = {};
  std::string storageFileName;
  int storageIndex = 0;
  int fluxIndex = 0;
  double** storage = nullptr;  // "concstor_tracer_<i>_<module>"
  double** flux = nullptr;     // "concflux_tracer_<i>_<module>"
};

class teilmodellklasse : public modelobject {
public:
  // Opens the control file, reads the flow control parameter and time interval from the section named
  // after the module. With `sectionRequired` a missing section ends the run (code 17), otherwise the
  // sub-model is inactive. Failures are thrown as integer codes. An active sub-model leaves the control
  // file open after the time interval for the derived constructor.
  teilmodellklasse(const SubmodelSettings& settings, const char* moduleName, bool sectionRequired = true);
  // Frees the tracer grids a run that ended before ReleaseTracers still holds (a failed set-up); the registry
  // may be gone by then, so it is not touched.
  ~teilmodellklasse() override;

  virtual int32_t GetFlowControlParameter() { return flowControl; }
  virtual int32_t GetTimeStep() { return int32_t(timeStep); }
  virtual int32_t GetInnerIterations() { return substeps; }
  virtual void SetInnerIterations(int32_t count) { substeps = count; }
  virtual void ReportFpe(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4, double a5);
  // Solar geometry; safe to call from parallel cell loops (reads members only).
  virtual double SolarDeclination(long day, long month);  // degrees
  virtual double EquationOfTime(long day, long month);    // hours
  virtual double SunElevation(long day, long month, double latitude, double longitude, double hour);
  virtual void SunAzimuthElevation(long day, long month, double* azimuth, double* elevation, double latitude,
                                   double longitude, double hour);  // radians, azimuth clockwise from north
  virtual double IncidenceCosine(double a, double tilt, double b, double zenith);
  virtual void SunriseSunset(long day, long month, double* sunrise, double* sunset, double latitude,
                             double longitude);
  virtual void DaylightFraction();
  virtual void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                           int statRegistrySize);
  virtual double Product(double a, double b) { return a * b; }
  virtual double WeightedMean(double x1, double x2, double w1, double w2) { return ::WeightedMean(x1, x2, w1, w2); }
  virtual double ScaledRatio(double a, double b, double c) { return b == c ? 0.0 : a * b / (b - c); }
  virtual void ReleaseTracers();
  virtual void RunStep(long hour, long day, long month, long year);

  // The table per subbasin of [unsatzon_model], [SiltingUpModel] and [soil_model]: the subbasin codes of
  // "zonegrid_soilmodel", rising up to the largest, then one line of values per parameter, a value for each
  // code given. A line of many subbasins may go on over several lines of the control file (each held to the
  // length of a line): a "&" after the codes or values of a line continues them on the next line, and the
  // rest of the line after the "&" is passed over. Every entry about the table names the line of the
  // control file as the user wrote it (WrittenLine), never one of the compiled copy, and ends the run with
  // code 10.
  // The explanation the entries of the code line end with.
  static const char* const kSubbasinTableHelp;
  // The codes of the code line, in the order given: codes of `codeMap` (1..largest), rising, the last the
  // largest; the file is left at the line after the codes. A code that cannot be read or is none of the
  // zone grid, a code given twice or below the one before it on the line (or after its "&"), codes that end
  // before the largest one or that go on after it end the run.
  std::vector<int32_t> ReadSubbasinCodes(const int32_t* codeMap, int32_t largestCode);
  // The next value of the line of `parameter` (`read` values read, `expected` to read): a line that ends
  // before it, without a "&", ends the run. Read or NotFinite (the caller checks the range, naming
  // WrittenHere()).
  RealScan ReadSubbasinValue(const std::string& parameter, int read, int expected, double& value);
  // After the last value of the line of `parameter`: the line must end (a comment may follow), since values
  // or a "&" after them would put what follows in the place of the next line's values; the file is left at
  // the next line.
  void EndSubbasinValues(const std::string& parameter, int expected);
  // "<the user's control file>, line <n>": the line of the compiled copy at offset `at` (where the control
  // file stands now with WrittenHere), as the user wrote it.
  std::string WrittenLine(long at);
  std::string WrittenHere() { return WrittenLine(controlFile ? std::ftell(controlFile) : 0); }
  // Passes the "&" that continue a line and what follows them on their lines, leaving the file at the next
  // value or line end; true when it passed one.
  bool PassContinuations();

  // A soil model without the grid "flow_times" routes all surface runoff at once to its subbasin's outlet:
  // a WARNING says so (the run goes on).
  void SayNoFlowTimes();

  // The control file as the user named it: the models read the copy the set-up compiled from it (its name
  // with ".$$$" appended), which an entry should not send the user to.
  std::string UserControlFile() const;

  // The length (s) of the soil sub-step a state block says it was written for must lie in the range of those
  // a run of this model's time interval can have: from the step over the most soil sub-steps a step can have
  // to the whole step (a length between is taken as it stands). The block's sums per sub-step are taken over
  // to this run's sub-step by the ratio of the two, so a length beyond (1e-300 s, 1e300 s, twice the step)
  // would scale the water on its way to nothing or to a flood; it ends the run with code 71 naming the block,
  // the value and the file.
  void RequireWritableSubstep(double seconds, const char* block, const std::string& file);

  // A control point (row and column within the grid, 0 0 for none) in a cell outside the basin (nodata in
  // the zone grid) has no column or layer to follow: the run ends with code 8 naming the point and the cell.
  void RequireControlPointInBasin(long row, long column);

  // Zone table of the grid "zonegrid_soilmodel" (entry 0 the whole area). The map covers codes
  // 0..largest code.
  void RankZones(double**& zoneGridOut, std::vector<ZoneRecord>& zonesOut, std::vector<int32_t>& codeMapOut,
                 int32_t& zoneCountOut, int32_t& largestCodeOut);

  // Whether the snow model's glacier part runs (its melt grids, or the mass balance of dynamic glaciers,
  // are registered): only then do glacier grids hold back the water of the cells they cover.
  bool GlacierModelRuns() {
    return LookupGrid(grids::kMeltFromIce, false) != 0 || LookupGrid(grids::kGlacierMassBalance, false) != 0;
  }

  // Writes the progress entry of a step when the report interval asks for it (never inside a parallel region);
  // `suffix` follows "(time of meteo data)".
  void WriteProgress(const char* label, long hour, long day, long month, long year, const char* suffix = "");

  // ---- members ----
  int32_t flowControl = 0;  // 0: inactive
  int32_t stateFileReadMode = 0;
  volatile std::sig_atomic_t fpeFlag = 0;  // 0 none, 1 flagged by the SIGFPE handler, 2 reported
  double timeStep = 0;                     // minutes
  double stepsPerDay = 0;
  int32_t substeps = 1;
  StatRegistryEntry* statRegistry = nullptr;
  int statRegistrySize = 0;
  int32_t outputListCount = 0;
  int32_t* outputListCodes = nullptr;
  double** zoneGrid = nullptr;  // registry entry 1
  double latitude = 0, longitude = 0, meridian = 0, timeShift = 0;
  static constexpr double kPi = 3.141592653;
  static constexpr double kDegreesPerRadian = 57.29577952383886;
  // Equation of time in minutes at the first day of month m (0 and 12 December, 1 and 13 January).
  static constexpr double kEquationOfTime[14] = {11.3, -3.2, -13.6, -12.6, -4.2, 2.8, 2.5,
                                                 -3.5, -6.3, -0.3,  10.0,  16.4, 11.3, -3.2};
  double sunrise = 0, sunset = 0;  // hours of local standard time, 0..24
  double nightBeforeSunrise = 0, nightAfterSunset = 0;
  double nightFraction = 0, dayFraction = 1;
  int32_t nightFlag = 0;
  int32_t tracerCount = 0;
  tracer_info_table* tracerTable = nullptr;
  std::vector<TracerRecord> tracers;  // index 1..tracerCount

private:
  // Days of the months before `month`, with February 28 as the solar formulas were fitted with.
  static int DaysBeforeMonth(long month);
};
