// Discharge routing through the river network: one routing description per outlet subbasin, routed in
// the order of the control file (tributaries first), the routed discharge written per subbasin and
// compared with observed discharge over time shifts of -10..10 steps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"
#include "framework/routstat.h"
#include "framework/timeseries.h"
#include "routing/routingdesc.h"

// Rows of doubles in one block with a table of row pointers, for the [row][column] arrays of routing.
struct RoutingMatrix {
  std::vector<double> data;
  std::vector<double*> rows;
  void Assign(size_t rowCount, size_t columnCount) {
    data.assign(rowCount * columnCount, 0.0);
    rows.assign(rowCount, nullptr);
    for (size_t r = 0; r < rowCount; ++r) rows[r] = data.data() + r * columnCount;
  }
  double** get() { return rows.empty() ? nullptr : rows.data(); }
};

class abflussmodellklasse : public teilmodellklasse {
public:
  // Reads [routing_model] and its routing descriptions; `storageReadMode` is the soil model's read mode
  // for storage grids (nonzero: the initial state comes from the state file and the grids). Failures
  // come back in `error` (an integer code as thrown, 250 for anything else).
  // The routing model's own tracer tables are set up here from `tracerCount` and `tracerTable`. With lake
  // modelling switched on every reservoir is a lake on the cells of its number in "lake_codes".
  abflussmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "routing_model",
                      int32_t storageReadMode = 0, int tracerCount = 0, tracer_info_table* tracerTable = nullptr);
  ~abflussmodellklasse() override;

  // The elements of one kind that a description's text names: the words of keyword `token` (see
  // KeywordAt), or for "&" the subbasins joined to SUMTRIB elements. `lineStarts`: where the lines joined
  // into the text begin.
  int32_t CountToken(const std::string& text, const char* token, const std::vector<size_t>* lineStarts = nullptr);
  [[noreturn]] void StorageMismatchError(const char* label, double control, double stored);
  void ReadStorageFile(const char* name, int32_t readMode);
  void WriteStorageFile();
  // The state file the end of the run writes (its name in the output folder): claimed at set-up, written
  // by WriteStorageFile.
  std::string WrittenStateFileName() const;
  void InitNetwork();
  // The initialisation routing's work through one channel (its own passes times its register positions)
  // beyond which InitNetwork refuses it (38); about a minute and a half of set-up on one core. The fuzz
  // targets lower it to stay within their time limit.
  static inline double initialisationWorkLimit = 1e10;
  void SetQg(SubbasinFlowArray qg);
  void SetRiverExchangeTable(RiverExchangeRecord* table);
  int32_t** GetRoutingTargets() { return flowControl ? targetRows_.data() : nullptr; }
  double** GetAbfrel() { return flowControl ? abfrelRows_.data() : nullptr; }
  void SetOutputUnit(int32_t unit) {
    if (flowControl) outputUnit_ = unit;
  }
  void SetIrrigationRecords(IrrigationRecord* records);
  double** GetMaxIrrigation() { return flowControl ? maxirrig_.get() : nullptr; }
  double** GetMaxIrrigationFromReservoirs() { return flowControl ? maxirrigFromReservoirs_.get() : nullptr; }
  // Per subbasin 1..n: whether a channel or an inflow of a routing description flows into its outlet, the
  // river irrigation there may take from.
  std::vector<char> OutletsWithRiver() const;
  void FlushStatistics();
  void ReadLakeModelSection(const char* section);
  void InitLakeModel(bool interceptionFirst);

  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void RunStep(long hour, long day, long month, long year) override;
  void DeleteModule() override;

  // ---- read access for the application and tests ----
  int32_t DescriptionCount() const { return descriptionCount_; }
  routingclass* Description(int32_t k) { return descriptions_[k].get(); }
  double** StepDischarge() { return Q_.get(); }
  int32_t SubIntervals() const { return nsub_; }
  int32_t ReadGrids() const { return readgrids_; }
  int32_t LakeSwitch() const { return lakeSwitch_; }
  int32_t OutputUnit() const { return outputUnit_; }
  int32_t ObservedColumns() const { return observedColumns_; }
  int32_t EndCounter() const { return endCounter_; }
  int32_t StepCounter() const { return stepCounter_; }
  double** ObservedWindow() { return window_.get(); }
  double Owed(int32_t subbasin) const { return owed_[size_t(subbasin)]; }
  // Tracer r's concentration in that water (r = 1..ntr).
  double OwedConcentration(int32_t r, int32_t subbasin) const { return owedConc_.rows[size_t(r)][subbasin]; }
  const GoodnessOfFitSums& LinearSums(int shift, int subbasin) const { return linear_[shift][subbasin]; }
  const GoodnessOfFitSums& LogarithmicSums(int shift, int subbasin) const { return logarithmic_[shift][subbasin]; }
  const std::string& RoutedFileName() const { return routedFileName_; }
  int32_t PrecOnLakesIndex() const { return precOnLakesIndex_; }

  // m³ the network holds at the end of the step, per subbasin 1..n: what the description whose outlet is
  // the subbasin holds in its channels, inflow registers and reservoirs, with what an internal abstraction
  // delivered in the step to one of its inflows routed before it (which takes it in the next step), less
  // what the subbasin's river owes. Entry 0 holds the total.
  std::vector<double> NetworkWaterM3();

  SubbasinFlowArray qg = nullptr;
  IrrigationRecord* irrigationRecords = nullptr;
  RiverExchangeRecord* riverExchange = nullptr;

private:
  void Construct(int32_t storageReadMode, int tracerCount, tracer_info_table* tracerTable);
  void ReadSettings();
  void CountDescriptions();
  // Ends the run (38) when a line up to the next section after `end`, the line that ended the
  // descriptions, holds an element of a description.
  void RefuseElementsAfterTheEnd(const std::string& end);
  void ParseDescriptions(std::string nextLine);
  void ParseDescription(int32_t k, const std::string& text, const std::vector<size_t>& lineStarts);
  // The stages of reading one routing description (abfluss.cpp), in their order.
  struct DescriptionReading;
  void ReadOutlet(DescriptionReading& x);
  routingclass& CreateDescription(DescriptionReading& x);
  void ReadTributaries(DescriptionReading& x);
  void ReadJoinedTributaries(DescriptionReading& x);
  void ReadInflows(DescriptionReading& x);
  void ReadAbstractionsAndReservoirs(DescriptionReading& x);
  // One WARNING for each key of the description at whose "=" no element's reader took a value.
  void SayUntakenKeys(const DescriptionReading& x);
  // One WARNING naming the subbasins that no description names as an outlet or a tributary.
  void WarnUnroutedSubbasins();
  void OpenObservedDischarge();
  void AdvanceObserved(int32_t& y, int32_t& m, int32_t& d, int32_t& h);
  void CompareObserved();
  double Converted(int32_t subbasin, double x) const;
  bool ReadLine(std::string& line, size_t limit, bool& complete);
  void FreeArrays();
  void ReadIrrigationLimits(FILE* f, const std::string& path);

  int32_t processFlag_ = 0;
  int32_t readgrids_ = 0;
  int32_t lakeSwitch_ = 0;
  int32_t outputUnit_ = 0;
  int32_t nsub_ = 1;
  double qmin_ = 0, qmax_ = 0, intervals_ = 0;
  int32_t observedSubstitution_ = 0;
  int32_t descriptionCount_ = 0;
  int32_t totalOL_ = 0, totalZL_ = 0, totalAL_ = 0, totalSP_ = 0, totalSUMTRIB_ = 0, totalAmp_ = 0;
  std::string routedFileName_, observedFileName_, stateFileName_;
  bool stateFileNamed_ = false;
  int32_t routedWriteCode_ = 0;
  int32_t columnDescriptors_ = 0;
  int32_t rSquareOffset_ = 0;
  int32_t stepCounter_ = 0;
  int32_t endCounter_ = 10;
  int32_t observedColumns_ = 0;
  int32_t observedIndex_ = 0;  // statistics-registry entry of the observed values, 0 when none
  int32_t currentObserved_[4] = {0, 0, 0, 0};  // year, month, day, hour of the reader's row

  std::vector<double> abfrelStore_[2];
  std::array<double*, 2> abfrelRows_{};
  std::vector<int32_t> targetStore_[3];
  std::array<int32_t*, 3> targetRows_{};
  std::vector<int32_t> columnMap_;
  RoutingMatrix maxirrig_, maxirrigFromReservoirs_;
  // The tracer rows of maxirrig as irrigation took them in the step (routing's offer of the step before),
  // at which routing withdraws irrigation's water from the rivers.
  RoutingMatrix irrigatedConc_;
  std::vector<double> subbasinWork_;
  // Per subbasin 1..n: river water taken from its discharge that it could not yet give (mm per step in
  // the unit of its discharge column), and whether its irrigation withdrawal was debited this step.
  std::vector<double> owed_;
  std::vector<unsigned char> debited_;
  // Rows 1..ntr, per subbasin: the concentrations of the water it owes, those at which the field or the soil
  // received it; it gives the water at them when it has it.
  RoutingMatrix owedConc_;
  RoutingMatrix Q_;
  std::vector<double> inputStore_;
  std::vector<double*> inputRows_;
  std::vector<double**> inputLevels_;  // I[row][sub-interval][column]
  std::vector<double*> registerStore_;
  std::vector<double**> registerRows_;  // H[row][column] -> positions
  RoutingMatrix window_;
  std::unique_ptr<TimeSeriesReader> observed_;
  std::vector<std::vector<GoodnessOfFitSums>> linear_, logarithmic_;
  std::vector<std::unique_ptr<routingclass>> descriptions_;
  std::vector<ZoneRecord> routedZones_;
  std::unique_ptr<routstatistic> routed_;
  // The optional table of the water the network holds ("name code" after the R-square offset).
  std::string storeFileName_;
  int32_t storeWriteCode_ = 0;
  bool storeLine_ = false;
  std::vector<ZoneRecord> storeZones_;
  std::unique_ptr<zonalstatistic> store_;
  void CreateStoreTable();
  void WriteStoreStep();
  int32_t precOnLakesIndex_ = 0;
  double** precOnLakes_ = nullptr;
  int32_t lakeCodesIndex_ = 0, lakeInputIndex_ = 0;
};
