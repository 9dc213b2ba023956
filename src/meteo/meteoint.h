// One meteorological input of a model run: a variable (temperature, precipitation, ...) whose values come
// from station time series interpolated to the model grid every step, or from a list of ready grids. The
// object reads its own control-file section, opens its input files at the start date of the run,
// prepares the station geometry of its method and registers its result grid under the input's name,
// where every other sub-model finds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/modelobject.h"
#include "framework/zonalstat.h"
#include "meteo/interpmethods.h"
#include "meteo/meshsplines.h"
#include "meteo/stationfile.h"
#include "meteo/stations.h"

// The centres of the cells over the process rows, the same for every input of a run: built by the first
// input and shared by the others, which would otherwise each hold two grids of equal values.
struct CellCentreGrids {
  double** x = nullptr;
  double** y = nullptr;
  long firstRow = 0, lastRow = 0, lastColumn = 0;
  CellCentreGrids() = default;
  CellCentreGrids(const CellCentreGrids&) = delete;
  CellCentreGrids& operator=(const CellCentreGrids&) = delete;
  ~CellCentreGrids();
};

class meteointerpol : public modelobject {
public:
  // Interpolation methods.
  enum Method : int32_t {
    kIdw = 1,
    kRegression = 2,
    kIdwRegression = 3,
    kThiessen = 4,
    kBilinear = 5,
    kBilinearGradientsResiduals = 6,
    kSpline = 7,
    kSplineGradientsResiduals = 8,
    kReadGrid = 9,
    kStationRegression = 10,
    kIdwStationRegression = 11,
    kThiessenLapseRate = 12
  };

  // `listEntry` is the input's entry of [meteo_names]; the part before its first blank names the section
  // and the result grid. `resultIndex` is the first free registry entry (the entry after it is left for a
  // scenario grid). A failure stores its code in `error` and is thrown on (250 for anything that is not an
  // integer code); whatever was allocated or registered by then is released again.
  // `centres`, when given, are the cell centres of an input built before over the same rows (`CellCentres`
  // of that input); without them the input builds its own.
  meteointerpol(const SubmodelSettings& settings, const char* listEntry, int resultIndex, int& error,
                std::shared_ptr<const CellCentreGrids> centres = nullptr);
  ~meteointerpol() override;
  meteointerpol(const meteointerpol&) = delete;
  meteointerpol& operator=(const meteointerpol&) = delete;

  const std::shared_ptr<const CellCentreGrids>& CellCentres() const { return centres_; }

  // ---- operations the application calls ----
  void DeleteModule() override;
  virtual void SetWarningFlag(int32_t flag) { warningFlag = flag; }
  // Hours from the hour stamp of the data to the end of the step (min_to_int_end / 60); for progress lines.
  virtual void SetStampShift(double hours) { stampShift = hours; }
  virtual void GetDate(long* hourOut, long* dayOut, long* monthOut, long* yearOut);
  // Advances every input file by one record; the input's date follows the first file.
  virtual void NextRecord();
  virtual int32_t IsEndOfData() { return endOfData ? 1 : 0; }
  // Makes the current date the end date of the run, so the next NextRecord ends the input.
  virtual void SetStopDate();
  virtual void FlushStatistics();
  // Back to the start row of every file; the next NextRecord reads the start record again.
  virtual void RewindInputs();
  // The time interval (minutes) of a running sub-model, named by its section: the rows of the input's files
  // must lie that far apart. Checked at once against the first two rows of every file (code 52 naming file,
  // interval and step), and from then on every row against the one before it (code 52 naming the file and
  // the row where one is missing). Before the first call no row date is checked.
  virtual void SetModelStep(double minutes, const std::string& section);
  // The file whose data ran out before the end of the run (empty while none has, or when the end date of
  // the run ended the input), and the date of its last row.
  const std::string& EndedFile() const { return endedFile; }
  const meteo::RecordDate& EndedAfter() const { return endedAfter; }

  // ---- file reading ----
  virtual void RefillStationBuffer(int fileIndex);
  virtual void RefillRegressionBuffer(int setNumber);
  virtual void NextStationRecord(int fileIndex);
  virtual void NextGridListRecord();
  virtual void NextRegressionRecord(int setNumber);
  virtual void ReadSection();
  virtual void ReadStationHeader(int fileIndex);
  virtual void SeekStationStart(int fileIndex);
  virtual void SeekGridListStart();
  virtual void SeekRegressionStart(int setNumber);

  // ---- station geometry prepared at construction ----
  // The whole preparation of the station methods in its order: mesh orientation, the slope in radians,
  // rotated cell grids, anisotropy, mean spacing, look-up stations or station mesh.
  virtual void PrepareStationGeometry();
  virtual void DetectMeshOrientation();
  virtual void MakeRotatedCoordinateGrids();
  virtual void SetUpAnisotropy();
  virtual void MeanStationDistances();
  virtual void ChooseLookupStations(int fileCount);
  virtual void BuildStationMesh();
  virtual int FindStationInRectangle(double x0, double y0, double xmin, double xmax, double ymin, double ymax);
  virtual int AnyNonZero(const int32_t* array, int64_t n);
  // The rotation of a point about the grid's lower-left corner by minus the anisotropy slope.
  void RotatePoint(double x, double y, double& xr, double& yr) const;
  // The centre grids from "CoordX"/"CoordY" (code 33 when missing) and the cell sizes.
  void MakeCellCentres(std::shared_ptr<const CellCentreGrids> shared);
  // Station number at `corner` (1..4) of the cell's look-up stations; 0 when absent.
  int32_t LookupStation(int corner, long row, int column) const { return lookup.Corners(row, column)[corner - 1]; }

  // ---- the step ----
  // One step at the model date: date check, progress line, scenario data of the day, the grid-wide
  // preparation of the method (spline fit, grid read), the parallel cell loop with the post-processing
  // (scaling, limits, scenario, scaling grid), the WARNING entries of cells without a station within
  // reach and the statistics row. Code 52 when the input is not at that date, 1050 when method 9 has no
  // grid to read.
  virtual void Interpolate(long hour, long day, long month, long year);
  // Methods 10 and 11: the elevation regression with inversion computed from the current values of
  // station file `fileIndex` (the application passes 0) becomes the coefficients of the regression set.
  virtual void ComputeStationRegression(int fileIndex);
  // The scenario value of a cell: the month grid (scenario methods 5, 6) or the value of the day of the
  // scenario point nearest to the unrotated (x, y).
  virtual double ScenarioValue(long row, long column, double x, double y) const;

  // Reads the month grid of the scenario methods 5 and 6 (months above 12 taken modulo 12) and registers
  // it as "scenariogrid_<name>" at the registry entry after the result grid, replacing the grid of another
  // month at the same entry.
  virtual void LoadScenarioMonthGrid(long month);
  // Output of the result grid by its write code, dated with the stored date of the step.
  virtual void WriteOutput();

  // ---- what the step reads ----
  meteo::GridGeometry Geometry() const;
  // Station file k (0, or 1 for the second file of methods 6 and 8) with the values of the current record.
  meteo::StationFileView StationView(int k) const;
  // The method, nodata and parameters of the section as the interpolation methods take them.
  meteo::MethodSettings MethodSettingsOf() const;
  // The current coefficients of the regression set (read from the file or computed from the stations).
  void GetRegressionCoefficients(meteo::RegressionCoefficients& out) const;
  void SetRegressionCoefficients(const meteo::RegressionCoefficients& in);
  // True for the methods that read station files (all but 2 and 9).
  bool UsesStations() const { return method != kRegression && method != kReadGrid; }
  // The section's limits bound the station values themselves (scaled), except where the files hold parts
  // of the variable (methods 6 and 8: a value at elevation 0 and a gradient per metre).
  bool LimitsBoundStationValues() const {
    return method != kBilinearGradientsResiduals && method != kSplineGradientsResiduals;
  }
  // The methods whose every cell takes the inverse distance of the stations (1, 3 and 11).
  bool InterpolatesByDistance() const {
    return method == kIdw || method == kIdwRegression || method == kIdwStationRegression;
  }
  bool UsesRegressionFile() const { return method == kRegression || method == kIdwRegression; }
  double MissingMarker() const { return -1.0 - dataNodata; }
  // A station value is valid when it is not below -nodata of the section.
  bool IsValid(double v) const { return !(v < -dataNodata); }

  // ---- members ----
  // Identity.
  std::string name;  // the input's name: section and result grid name
  int resultIndex = 0;
  int32_t method = 0;
  int stationFileCount = 1;  // 2 for methods 6 and 8

  double** zoneGrid = nullptr;       // registry entry 1
  double** elevation = nullptr;      // registry entry 2, m
  // Cell centres (over the process rows, held by `centres_`, read only): the set-up's "CoordX"/"CoordY" hold
  // the lower-left corners, and stations, distances and the residual plane refer to the centre of a cell.
  double** coordX = nullptr;
  double** coordY = nullptr;
  double** interpX = nullptr;        // coordinates used for interpolation: the centres or the rotated grid
  double** interpY = nullptr;
  double** responseUnitGrid = nullptr;        // "HydrologicResponseUnits" (response units in use)
  double** masterResponseUnitGrid = nullptr;  // "MasterHydrologicResponseUnits"
  double** scalingGrid = nullptr;             // "ScalingGrid_<name>" when registered at construction

  meteo::StationFile stations[2];
  meteo::RegressionSet regression;  // the one regression set, number 1
  meteo::GridList gridList;
  meteo::StationFile& gridListFile() { return stations[0]; }  // its header and rows use the station layout

  // Section values.
  std::string resultGridName;
  int32_t writeCode = 0;
  double scalingFactor = 1;
  std::string statisticsName;
  int32_t statisticsCode = 0;
  double dataNodata = 9999;  // nodata of the station data
  double idwWeight = 2;
  double idwFraction = 0;     // share of the inverse distance in methods 3 and 11
  double maxDistance = 0;     // m; squared when the IDW weight is 2
  double maxDistanceRead = 0; // m, as written in the section
  double anisotropySlope = 0;  // degrees as read, radians after the set-up
  double anisotropyRatio = 1;  // b/a; below 1 switches anisotropy on
  double lowerLimit = 0, lowerReplacement = 0, upperLimit = 0, upperReplacement = 0;
  double gifF1 = 0, gifX1 = 0, gifF2 = 0, gifX2 = 0;  // grid-list GIF mapping (also set in the base)
  int32_t gifThreshold = 0;
  // Station regression (methods 10, 11): inversion heights (m), tolerance, overlap, cluster range and the
  // fixed lapse rate above the upper inversion (-9999: none).
  double lowerInversion = 0, upperInversion = 0, inversionTolerance = 0, clusterRange = 0;
  int32_t inversionOverlap = 0;
  double upperLapseRateFixed = -9999;
  // Method 12: lapse rate (per m), inversion height and fixed upper lapse rate (-9999: none), P-type flag.
  double lapseRate = 0, inversionHeight = -9999, upperLapseRate = -9999;
  int32_t pTypeFlag = 0;
  // Scenarios.
  int32_t scenarioUse = 0;
  int32_t scenarioMethod = 0;
  std::vector<std::string> scenarioMonthFiles;  // months 1..12 (index 0 unused), methods 5 and 6
  int32_t scenarioCount = 0;
  // Scenario points 1..count: x, y, the values of months 1..12 and the value of the day.
  std::vector<meteo::ScenarioPoint> scenarioPoints;
  int32_t scenarioMonthLoaded = 0;
  int scenarioIndex = 0;
  double** scenarioGrid = nullptr;

  // Derived settings.
  int32_t idwWeightCode = 0;  // floor(1000 * IDW weight)
  meteo::MeanSpacing spacing;  // mean horizontal and vertical station spacing, m
  int rotatedXIndex = 0, rotatedYIndex = 0;
  double** rotatedX = nullptr;
  double** rotatedY = nullptr;
  meteo::LookupGrid lookup;  // methods 5, 6: the four mesh stations around every cell
  meteo::StationMesh mesh;   // methods 7, 8: stations sorted into mesh rows and columns
  std::unique_ptr<meteo::MeshSplineSurface> splineSurface;
  double** secondResultGrid = nullptr;  // method 8

  // Run state.
  int64_t currentHour = 0, currentDay = 0, currentMonth = 0, currentYear = 0;
  int16_t endOfData = 0;
  int32_t warningFlag = 0;
  double stampShift = 0;  // hours
  double modelStep = 0;   // minutes (SetModelStep); 0: row dates are not checked
  std::string endedFile;  // see EndedFile
  meteo::RecordDate endedAfter;

  // Step state, reused from step to step so that the cell loop allocates nothing: the valid stations of
  // each file, the coefficients of the step and the cells found without a station within reach.
  meteo::PreparedStations preparedStations[2];
  meteo::RegressionCoefficients stepCoefficients;
  meteo::GridStepReport stepReport;
  meteo::PostProcessReport postReport;
  long filledCells = 0;  // method 9: cells of the basin filled from the nearest value of the step's grid
  bool reachReported = false;  // the cells out of reach of every station were said
  bool haveValues = false;     // a step has computed the grid: a step without a regression may keep it
  long computedCells = -1;     // computed cells of the process rows, counted once

  // Output.
  double** result = nullptr;
  long resultFirstRow = 0, resultLastRow = 0;
  std::vector<ZoneRecord> statisticsZones;
  std::unique_ptr<zonalstatistic> statistics;
  std::string description;

protected:
  // Reads the next line of the section that is not blank; false at the end of the file.
  bool ReadSectionLine(std::string& line);
  // Frees and unregisters everything this object holds (safe to call more than once).
  void ReleaseAll();
  void FormDescription();
  void CreateStatistics();
  void SetCurrentDateFrom(const meteo::RecordDate& d);
  // The two station files of methods 6 and 8 must describe the same stations.
  void CheckStationFilesAgree();

  [[noreturn]] void BadRow(const std::string& fileName, int64_t offset);
  // What the search for the row of the run's start passed: the first dated row and its line.
  struct StartSearch {
    long line = 5;  // lines 1 to 4 are the header, line 5 the station names
    bool seen = false;
    long firstLine = 0;
    meteo::RecordDate first;
    void See(const meteo::RecordDate& d) {
      if (seen) return;
      seen = true;
      first = d;
      firstLine = line;
    }
  };
  // A file without the row of the run's start (code 51): the date it should carry and the one it begins with.
  [[noreturn]] void StartMissing(const std::string& fileName, const StartSearch& search);
  // A data row with more values than the header has stations (code 49).
  [[noreturn]] void TooManyValues(const meteo::StationFile& f, const meteo::RecordDate& row);
  // Station values whose scaled value lies outside the section's limits become missing (counted in the
  // file's outOfLimits); then the all-equal flag of the record.
  void JudgeStationValues(meteo::StationFile& f);
  // The clock of a file starts at the start date of the run.
  void StartClock(meteo::StepClock& clock);
  // The row `row` follows the row `previous` of `fileName`: with the model step known it must be dated
  // with the next step (code 52 otherwise), and the clock goes on by one step.
  void CheckNextRow(meteo::StepClock& clock, const meteo::RecordDate& previous, const meteo::RecordDate& row,
                    const std::string& fileName);
  // The first interval of a file (its start row and the row after it) against the step of `section`.
  void CheckFirstInterval(const meteo::StepClock& clock, int64_t secondRowHours, const std::string& fileName,
                          double step, const std::string& section);
  // The data of `fileName` ran out after the row dated `last`.
  void DataEnded(const std::string& fileName, const meteo::RecordDate& last);
  // Methods 1, 3 and 11: an input whose stations reach no cell of the basin ends the run (code 49) with the
  // search radius that would reach the nearest cell.
  void CheckStationsReachTheBasin();
  // Stations whose height (line 2) lies more than kStationHeightBound from the ground of the elevation
  // model under them: one WARNING per file.
  void CheckStationHeights();
  static constexpr double kStationHeightBound = 1000.0;  // m
  // Refills the record buffer of a station or regression text file from its remembered offset;
  // parseRow(line, i) reads the line into record i.
  template <class Buffer, class ParseRow>
  void RefillTextBuffer(Buffer& buffer, ParseRow&& parseRow);

  // Parts of the step.
  void CheckStepDate(long hour, long day, long month, long year);
  void WriteProgressLine(long hour, long day, long month, long year);
  void RefreshScenarios(long day, long month);
  // Methods 7 and 8: the spline surface of a station file into `target`; the model nodata everywhere
  // (so that the cells fall back to the inverse distance) when a station of the mesh has no value.
  void FillSplineGrid(int fileIndex, double** target);
  void ReadStepGrid();
  meteo::CellDomain StepDomain() const;
  // Scaling factor, limits, scenario and scaling grid as the post-processing of the grid takes them.
  meteo::PostProcessSettings PostProcessSettingsOf() const;
  // "day.month.year hour. h" of a step, as the entries of the input name it.
  static std::string StepDateText(long hour, long day, long month, long year);
  // Once, before the first step's entries (the warning switch is set by then): how many cells of the
  // basin no station of methods 1, 3 and 11 can reach.
  void ReportCellsOutOfReach(const meteo::CellDomain& domain);
  // Method 9: the holes of the grid read for the step inside the basin take the nearest value of the grid
  // (counted in filledCells for the step's WARNING); a grid without any value there ends the run.
  void FillGridHoles(const meteo::CellDomain& domain, long h, long d, long mo, long y);
  long ComputedCellCount(const meteo::CellDomain& domain);
  // One WARNING per station file whose current record held values that were no number or absent, and one
  // for values outside the section's limits.
  void ReportUnreadableValues(long hour, long day, long month, long year);
  // "lower to upper" limit of the section, as the entries name them.
  std::string LimitsText() const;
  // A station file without any valid value at this step ends the run (code 51); method 3 then takes its
  // regression file alone.
  void CheckStationOutage(long hour, long day, long month, long year);
  // Methods 2 and 10 without a regression at this step: the previous grid stays, said by a WARNING; code
  // 51 when no earlier step computed one.
  void KeepPreviousGrid(long hour, long day, long month, long year);
  // The counted WARNINGs of the step: cells without a value and what they took, cells clipped at the
  // upper limit; code 51 for a ready grid without a value in any cell of the basin.
  void WriteCellWarnings(long hour, long day, long month, long year);
  void AddStepStatistics(long hour, long day, long month, long year);

private:
  bool released_ = false;
  const SubmodelSettings* settings_ = nullptr;  // only during construction
  std::shared_ptr<const CellCentreGrids> centres_;
};
