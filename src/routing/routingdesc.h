// One routing description: the outlet of a subbasin ("TG") with the channel elements that join it (OL at
// its end, SUMTRIB groups at its start), its inflows (ZL), and the routing of one model step through the
// channel registers and the two parallel linear storages of every sub-channel.
//
// Every discharge inside a description is a depth in mm per model step over the catchment area of the
// element or outlet that carries it; conversions to m³/s use that area and the step in minutes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/flowtypes.h"
#include "framework/modelobject.h"
#include "framework/timeseries.h"
#include "routing/abstraction.h"
#include "routing/desctext.h"
#include "routing/reservoir.h"
#include "routing/wqtable.h"
#include "setup/tracerini.h"

// Inflow modes of a ZL element.
inline constexpr int32_t kInflowConstant = 1;
inline constexpr int32_t kInflowIntern = 3;
inline constexpr int32_t kInflowExtern = 4;

// A channel or inflow element of a description.
struct RoutingElement {
  int32_t code = 0;                // tributary subbasin code (channel) or inflow number (ZL)
  bool sumtrib = false;            // channel that joins at the start of the subbasin, with its "&" codes
  std::vector<int32_t> ampCodes;   // subbasin codes joined with "&" (SUMTRIB only)
  std::vector<int32_t> columns;    // its discharge columns: those of its "&" subbasins, then its own
  bool built = false;              // the table exists
  WqTable table;
};

// The external series or constant of a ZL element.
struct InflowElement {
  int32_t number = 0;
  int32_t mode = 0;
  std::string fileName;
  int64_t searchLine = 0;
  int32_t column = 0;               // file column of the discharge, the date columns counted as 1..4
  std::vector<double> startValues;  // row 0 m³/s, rows 1..ntr concentrations
  std::unique_ptr<TimeSeriesReader> reader;
};

class routingclass : public modelobject {
public:
  // The outlet of a description and the number of its elements of each kind, as the routing model reads
  // them from the description's text.
  struct Outline {
    int32_t tgCode = 0;
    double catchmentArea = 0;  // km², of the whole catchment upstream of the outlet; the zone grid's value
                               // once the network is initialised
    double areaFactor = 1;
    int32_t nOL = 0, nSUMTRIB = 0, nAmp = 0, nZL = 0, nAL = 0, nSP = 0;
  };
  // What the routing model hands every description of its own settings.
  struct Routing {
    double timeStep = 0;        // minutes
    int32_t subIntervals = 1;   // of a step, the routing model's n_sub
    double** abfrel = nullptr;  // [0] relative catchment areas (entry 0 the basin's km²), [1] area factors
    int32_t tracerCount = 0;
    tracer_info_table* tracerTable = nullptr;
    int32_t lakeSwitch = 0;
    int32_t readgrids = 0;
  };
  // The routing model's frame whole (extent, subbasin zone table, dates, tables, directories), its settings
  // of routing and the outline of this description.
  struct Settings : RunFrame {
    DiagnosticsLog* log = nullptr;
    std::string controlFile;
    GridEntry* registry = nullptr;
    Routing routing;
    Outline outline;
  };

  routingclass(int& error, const Settings& settings);

  void SetIrrigationRecords(IrrigationRecord* records) { irrigation_ = records; }
  void InitRiverExchange(RiverExchangeRecord* table, int32_t description);
  void UpdateRiverExchange();
  // What the soil columns along each channel may take from it in the next step (the records' soil offer,
  // m³/s): the channel's release whatever runs into it, less the part the outlet owes, shared among the
  // subbasins whose rivers the channel is in proportion to their discharge. What irrigation at the outlet
  // takes then lowers the offers by the share of its own offer it took, so that the outlet still carries
  // what irrigation and the debt need once the soil took its part.
  void OfferRiverWaterToSoil();
  int32_t MaxBufferLength(int32_t a) const;
  int32_t TableIndex(int32_t element, double x) const { return ::TableIndex(elements_[element].table, x); }
  double MaxOfSubIntervals(const double* row) const;
  double GetAbstractedTotal() const { return abstractedTotal_; }
  double Product(double a, double b) const { return a * b; }
  double ScaledRatio(double a, double b, double c) const { return b == c ? 0.0 : a * b / (b - c); }
  void ReadInflowRecord(double** Q, long year, long month, long day, long hour);
  void FlushElementOutputs();
  // Reads one AL element from the description text (behind its "AL" and number).
  void SetAblaufModus(int32_t element, DescriptionCursor& cursor, int32_t subIntervals, long year, long month,
                      long day, long hour);
  // Reads one SP element from the description text (behind its "SP" and number).
  void SetSpeicherParams(int32_t element, DescriptionCursor& cursor, int32_t subIntervals);
  // Rule sections of every reservoir, each followed by one evaluation that gives its first outflow.
  void ReadReservoirRules(std::FILE* controlFile);
  void ReadAbstractionRules(std::FILE* controlFile);
  void OpenInflowFile(int32_t element, int32_t number, int32_t mode, const std::string& fileName, int64_t searchLine,
                      double constant, int32_t column, long year, long month, long day, long hour);
  void BuildWqTables(int32_t element, int32_t code, const int32_t* ampList, int32_t subIntervals,
                     int32_t observedSubstitution, const ChannelParameters& parameters, double qmin, double qmax,
                     double intervals);
  void AdoptSubbasinAreas();
  void WriteWqTables();
  void RouteStep(long year, long month, long day, long hour);
  // The columns of the discharge arrays this description writes for others: its outlet's and those of the
  // internal inflows its abstractions deliver to.
  std::vector<int32_t> OutputColumns() const;
  // What RouteStep left in the columns (the step discharge and every sub-interval, every tracer row),
  // kept and written back: a description that the cold start no longer routes hands on what it gave last.
  void KeepOutputs(const std::vector<int32_t>& columns, std::vector<double>& kept) const;
  void HandOnOutputs(const std::vector<int32_t>& columns, const std::vector<double>& kept);
  void BindGrids(double** Q, double*** I, double*** H, double** observedWindow, int32_t* columnMap);
  void InitChannelStates();
  // The next RouteStep starts every channel of this description anew, as BindGrids and InitChannelStates
  // start it, from the inflow it routes then instead of the tributary subbasin's own runoff: the cold start
  // routes a description whose tributaries are other descriptions' outlets first once they carry their final
  // discharge, and its channels then start full of it.
  void StartChannelsFromNextInflow() { startFromInflow_ = true; }
  // `irrigatedConc`: rows 1..ntr, per subbasin the concentrations at which irrigation received the river
  // water it takes in the step (those of maxirrig as the step before left them).
  void SetMaxIrrigationArrays(double** maxIrrigation, double** maxIrrigationFromReservoirs,
                              double** irrigatedConc = nullptr) {
    maxirrig_ = maxIrrigation;
    maxirrigFromReservoirs_ = maxIrrigationFromReservoirs;
    irrigatedConc_ = irrigatedConc;
  }
  // What irrigation took from the rivers of this description in the last step: [0] the water (m³), [r] the
  // tracer r with it (its concentration times m³), as the rivers' water and tracer before and after.
  const std::vector<double>& RiverIrrigation() const { return riverIrrigation_; }
  // What the soil along its channels took from them in the last step, as RiverIrrigation: [0] the water
  // (m³) the channels gave, [r] the tracer r the channels gave with it.
  const std::vector<double>& RiverToSoil() const { return riverToSoil_; }
  // The routing model's per-subbasin bookkeeping of withdrawals (indices 1..n): what a subbasin's water
  // still owes to the river water taken from it (mm per step in the unit of its discharge column), and
  // whether its irrigation withdrawal was debited in the current step; `owedConc` (rows 1..ntr): the
  // concentrations of the owed water, or where no water is owed the tracer owed without it (mm per step
  // times the concentration: tracer a withdrawal received that the river did not have).
  void SetWithdrawalArrays(double* owed, unsigned char* debited, double** owedConc = nullptr) {
    owed_ = owed;
    debited_ = debited;
    owedConc_ = owedConc;
  }
  // Area of the outlet's own subbasin (km²): the unit of irrigation's demands and of the reservoir water
  // offered to it.
  double SubbasinArea() const;
  // What a reservoir offers irrigation: what it may give (its volume less what it owes) as mm over the
  // outlet's own subbasin of `ownArea` km².
  double ReservoirOffer(const SP_class& sp, double ownArea) const;
  // What the outlet carries in the next step whatever flows into the description then (mm per step over
  // the catchment, the least of the sub-intervals): the release of the linear storages of the last
  // sub-channel of every element from the water they hold now. A storage releasing out = (1 - c) x + c out'
  // gives at least c out' for any input x >= 0; water still travelling in the registers is not counted,
  // since which of it arrives depends on the next step's delays. Irrigation is offered no more.
  double GuaranteedOutflow() const;
  // What element e releases in sub-interval s of the next step whatever runs into it (mm per step in the
  // unit of its discharge): the release of the linear storages of its last sub-channel.
  double ElementRelease(int32_t e, int32_t s) const;
  // Depth over the outlet's catchment that one mm per step leaving element e amounts to at the outlet.
  double OutletShare(int32_t e) const;
  static double ToMillimetres(double m3s, double area, double dt) { return ToMillimetresOf(m3s, area, dt); }
  static double ToCubicMetresPerSecond(double mm, double area, double dt) {
    return ToCubicMetresPerSecondOf(mm, area, dt);
  }
  // Water that channel or inflow element e holds after the step, mm per step in the unit of its input:
  // what its registers keep for later sub-intervals, the contents of the mean channel's and the flood
  // plain's linear storage of every sub-channel (a storage releasing out = (1 - c) x + c out' holds
  // c / (1 - c) out) and the water its registers displaced when its delays changed, which the element keeps
  // in its balance.
  double ElementWater(int32_t e) const;
  // m³ that element e holds (ElementWater over the area its input is a depth on; `basinArea` km²).
  double ElementWaterM3(int32_t e, double basinArea) const;
  // This description's part of the routing block of the state file.
  void WriteStorage(FILE* file);
  // Reads the same part back; `name` is for the messages. Codes that do not match end the run (71).
  void ReadStorage(FILE* file, const std::string& name);
  void DeleteModule() override;

  // ---- read access for the routing model and tests ----
  int32_t TgCode() const { return outline_.tgCode; }
  int32_t OLCount() const { return outline_.nOL; }
  int32_t ChannelCount() const { return outline_.nOL + outline_.nSUMTRIB; }
  int32_t ElementCount() const { return outline_.nOL + outline_.nSUMTRIB + outline_.nZL; }
  int32_t InflowCount() const { return outline_.nZL; }
  int32_t AbstractionCount() const { return outline_.nAL; }
  int32_t ReservoirCount() const { return outline_.nSP; }
  AL_class& Abstraction(int32_t a) { return abstractions_[a]; }
  const AL_class& Abstraction(int32_t a) const { return abstractions_[a]; }
  SP_class& Reservoir(int32_t l) { return reservoirs_[l]; }
  const SP_class& Reservoir(int32_t l) const { return reservoirs_[l]; }
  // Column of an inflow number in the discharge arrays.
  int32_t InflowColumn(int32_t number) const { return zoneCount + number; }
  const RoutingElement& Element(int32_t e) const { return elements_[e]; }
  RoutingElement& Element(int32_t e) { return elements_[e]; }
  const InflowElement& Inflow(int32_t z) const { return inflows_[z]; }
  double Share(int32_t e) const { return share_[e]; }
  double CatchmentArea() const { return outline_.catchmentArea; }
  double AreaFactor() const { return outline_.areaFactor; }
  // Channel register of a column (water row 0, tracer rows 1..ntr), positions 1..buffer_length + n_sub.
  const double* Register(int32_t row, int32_t column) const { return H_ ? H_[row][column] : nullptr; }
  // Column of an element in the discharge arrays: the subbasin index of a channel's code, n + the inflow
  // number of an inflow; the outlet's own index for element 0.
  int32_t ElementColumn(int32_t e) const;

private:
  bool IsInflow(int32_t e) const { return e > outline_.nOL + outline_.nSUMTRIB; }
  int32_t Index(int32_t code) const { return code >= 0 && code <= largestZoneCode ? zoneCodeMap[code] : 0; }
  // Observed value of the current step at a subbasin, when observed discharge replaces the routed one.
  bool ObservedValue(int32_t subbasin, double& value) const;
  void FillRiverRecord(int32_t subbasin, int32_t element, bool first, int32_t description);
  void AllocateWorkRows(int32_t subIntervals, const char* failure = nullptr);
  // Water handed to the internal inflow with this number: m³/s in every sub-interval and in the step
  // discharge, the concentrations of the outlet.
  void DeliverToInflow(int32_t number, double m3s);
  // Takes what the column still owes and `mm` from every sub-interval input of a subbasin column, as far
  // as there is water; the rest is owed to the next step. `mm` is irrigation's (`area`: km² the column's mm
  // are over, for RiverIrrigation): it leaves at the concentrations irrigation received it at, what the
  // column owes at those of its debt. True when the column's concentrations changed.
  bool Withdraw(int32_t column, double mm, double area = 0);
  // The tracer r a column owes (mm per step times the concentration), with its owed water or without.
  double OwedTracer(int32_t column, int32_t r) const;
  // Sets it to `amount` (none below 0) over the water the column owes now.
  void SetOwedTracer(int32_t column, int32_t r, double amount);
  bool OwesTracer(int32_t column) const;
  // The stages of RouteStep, in their order.
  void DebitChannelIrrigation();
  void TakeOutletSubbasin();
  void RouteElement(int32_t e, bool init);
  double JoinGroup(int32_t e);
  void RouteSubchannels(int32_t e);
  // Element e's register and channel states as the set-up makes them, from its input rows W_.
  void StartChannelFromInput(int32_t e);
  void TakeSoilWithdrawals(int32_t e);
  void AddToOutlet(int32_t e, double weightSum);
  void CollectOutletOutflow();
  void WithdrawAtOutlet(bool init);
  double ReservoirWaterForIrrigation(bool init) const;
  void Abstract(bool init, double irrigationVolume, long year, long month, long day, long hour);
  void RouteReservoirs(bool init, double irrigationVolume, long year, long month, long day, long hour);
  // The parts of this description's block of the state file in their order, one walk for writing and for
  // reading it: every column of every channel with its register rows (ten values to a line), its storage
  // lines and, with a river exchange table, its river record; then every inflow's register rows and storage
  // lines. registers(length, column, tributary, kept): `kept`, an internal inflow whose step discharge
  // holds what its abstraction delivered; storages(element, table); river(column).
  template <class Registers, class Storages, class River>
  void ForEachStatePart(Registers&& registers, Storages&& storages, River&& river);

  Outline outline_;
  Routing routing_;
  int32_t ntr_ = 0;  // tracers, none when the routing model's count is below 0
  RiverExchangeRecord* riverTable_ = nullptr;
  std::vector<double> soilOffer_;  // 0..nE: what the soil along each channel was offered (mm per step)
  std::vector<RoutingElement> elements_;  // 0..nE, element 0 the outlet
  std::vector<InflowElement> inflows_;    // 1..nZL
  std::vector<double> share_;             // 0..nE: areal share of each element (0: the outlet's own subbasin)
  int32_t subIntervals_ = 1;
  int32_t observedSubstitution_ = 0;
  double** Q_ = nullptr;
  double*** I_ = nullptr;
  double*** H_ = nullptr;
  double** observed_ = nullptr;
  int32_t* columnMap_ = nullptr;
  std::vector<std::vector<double>> W_, T_;  // work rows [tracer row][sub-interval]
  std::vector<double> decay_;                // per tracer: decay over the delay of the current sub-channel
  std::vector<double> sourceTracers_;        // tracer values of one register source
  std::vector<std::vector<double>> registers_;  // storage behind H for this description's columns
  IrrigationRecord* irrigation_ = nullptr;
  double** maxirrig_ = nullptr;
  double** maxirrigFromReservoirs_ = nullptr;
  double** irrigatedConc_ = nullptr;
  std::vector<double> riverIrrigation_;  // 0..ntr
  std::vector<double> riverToSoil_;      // 0..ntr
  double* owed_ = nullptr;
  double** owedConc_ = nullptr;
  std::vector<double> owedTracer_;  // 0..ntr: the tracer of the water a withdrawal leaves owed
  unsigned char* debited_ = nullptr;
  double abstractedTotal_ = 0;
  std::vector<AL_class> abstractions_;  // 1..nAL
  std::vector<SP_class> reservoirs_;    // 1..nSP
  std::vector<double> exchange_;        // 0..ntr: amount in m³/s and concentrations
  bool startFromInflow_ = false;
};
