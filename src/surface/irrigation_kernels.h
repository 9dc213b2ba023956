// Physics of irrigation: how much water a cell asks for under its irrigation rule, what a pump can
// deliver, and how the surface-water demand of the subbasins is met from reservoirs and from the rivers
// that flow into them, upstream subbasins first. Plain functions of a parameter struct and one cell's
// (or one network's) values; amounts are mm per model step unless said otherwise.
#pragma once

#include <cstdint>

#include "driver/submodel/flowtypes.h"

// One entry of the irrigation table as the cell loop needs it.
struct IrrigationRule {
  // 1 and 2: a list of dates with daily amounts; 3: soil-moisture rule; 4: ETR/ETP rule; any other method
  // of 1 or above takes the amount that stands in the cell ("irrigation_amounts" as the input left it).
  int32_t method = 0;
  int32_t origin = 0;      // 1 groundwater, 2 surface water; anything else has no source
  double minEtrEtp = 0;    // method 4: irrigation runs while ETR/ETP is below this ratio
  int32_t rows = 0;        // date list rows 1..rows
  const int64_t* months = nullptr;
  const int64_t* days = nullptr;
  const double* amounts = nullptr;  // mm per day
};

enum class IrrigationSource : int32_t { kNone, kGroundwater, kSurfaceWater };

IrrigationSource SourceOf(int32_t origin);

// Whether a rule irrigates by the state of the soil (methods 3 and 4): its amount runs on from step to step,
// and it waits for thawed ground without snow.
inline bool IsSoilWaterRule(const IrrigationRule& rule) { return rule.method == 3 || rule.method == 4; }

// The cell's grids as the rules read them.
struct IrrigationCell {
  double amount = 0;      // the soil-water rule's running amount (methods 3, 4) or the input's amount, mm per step
  double sb1 = 0;         // relative saturation of the first soil layer
  double sbLow = 0;       // relative saturation below which irrigation starts
  double sbHigh = 0;      // relative saturation up to which the soil is refilled
  double etrEtp = 0;      // ratio of real to potential evapotranspiration
  double rootDepth = 0;   // first-layer root depth, m
  double maxPumping = 0;  // pumping capacity, mm per step
  // The top soil layer below 0 °C (water given to it would freeze in its pores) or snow lying on the cell
  // (the pack would hold the water or freeze it): the soil-water rules wait.
  bool frozenOrSnow = false;
};

// The water a cell asks for in this step (mm per step, never below 0) by its rule, before any source limits
// it. Date lists give their daily amount on the listed month and day, spread over the step. The two demand
// rules refill the root zone up to sbHigh, (sbHigh − sb1) · root depth · 1000 · Δ/1440, when they start
// (their running amount is 0) and keep that running amount otherwise; once the trigger is off a daily step,
// or a soil at sbHigh, ends the irrigation, while a sub-daily step below sbHigh keeps the running amount.
// On frozen or snow-covered ground they ask for nothing, and a rule that starts again afterwards starts
// from the soil it then finds. A value at or below nodata in one of the grids a rule needs means no
// irrigation there.
double IrrigationDemand(const IrrigationRule& rule, const IrrigationCell& cell, long month, long day,
                        double stepMinutes, double nodata);

// What the pump delivers of a demand: at most its capacity; a missing or negative capacity delivers nothing.
double PumpedAmount(double demand, double maxPumping, double nodata);

// What a cell asks for and receives before the surface-water supply is known (mm per step): the demand,
// granted up to the pump's capacity for groundwater; a rule without a source asks for nothing.
struct CellRequest {
  double asked = 0;
  double granted = 0;
};
CellRequest CellIrrigation(const IrrigationRule& rule, const IrrigationCell& cell, long month, long day,
                           double stepMinutes, double nodata);

// Flux concentration of the water reaching the surface of a cell: precipitation (mm, concentration
// cInput) mixed with irrigation (mm, concentration cSource). Without irrigation it is the input's
// concentration where it rains and 0 where nothing falls.
double IrrigatedConcentration(double precipitation, double irrigation, double cInput, double cSource);

// ---------------------------------------------------------------- surface water per subbasin

// The river network of the subbasins 1..n as routing describes it.
struct SurfaceWaterNetwork {
  int32_t n = 0;
  const int32_t* target = nullptr;  // [1..n] the subbasin each one drains into, 0 for none
  const double* area = nullptr;     // [0..n] area values: [0] the total area (km²), [i] the relative area of i
  double stepMinutes = 0;
};

// How the surface-water demand of one subbasin was met, all in mm over the subbasin.
struct SubbasinSupply {
  double demand = 0;     // D: mean surface-water demand
  double reservoir = 0;  // b: taken from the subbasin's reservoirs
  double river = 0;      // v: taken from the rivers flowing into the subbasin
  double ratio = 1;      // v / (D − b): the share of the river demand that was met (1 when there was none)
  double scale = 1;      // (b + v) / D: the share of every cell's surface-water amount that is granted
};

// Concentration of a tracer in the surface water a subbasin's cells receive: its reservoirs' water at the
// reservoirs' concentration and its rivers' at theirs, each with the water it gave (the river's alone where
// none was given).
double SurfaceWaterConcentration(const SubbasinSupply& supply, double reservoirConc, double riverConc);

// Reservoir share: the demand up to what the reservoirs can give.
double ReservoirShare(double demand, double reservoirCapacity);

// Upstream-first order of the subbasins 1..n into order[0..n-1]: a subbasin comes after every subbasin that
// drains into it (ties in ascending index), the order in which the water flows. depth[0..n] is work space.
// Targets outside 1..n end a chain; a cycle is cut where it closes.
void UpstreamFirstOrder(const SurfaceWaterNetwork& net, int32_t* order, int32_t* depth);

// Meets the demands D[1..n] from the reservoirs (capacity[1..n], mm) and then from the rivers: a subbasin
// into which other subbasins drain takes up to available[i] (mm over i) of what the reservoirs leave: what
// routing found its outlet carries in the step in any case, which an upstream withdrawal does not lower.
// Each river withdrawal lowers the discharge (m³/s) and flow (mm per step) of the river exchange records
// (may be null) of the subbasin and of every subbasin below it, where the soil columns take river water,
// and the soil offer of the records of the subbasins draining into it by the share of the offer it took.
// The granted surface water of subbasin i is (b + v)·area[i] exactly. `order` and `depth` are work space
// of n + 1 entries, `drainedInto` of n + 1 bytes.
void ShareSurfaceWater(const SurfaceWaterNetwork& net, const double* demand, const double* capacity,
                       const double* available, RiverExchangeRecord* rivers, SubbasinSupply* supply,
                       int32_t* order, int32_t* depth, uint8_t* drainedInto);

// Number of the routing description of a river exchange record (0: the subbasin is not routed).
int32_t RiverDescriptionOf(const RiverExchangeRecord& record);

// Lowers the discharge of a river exchange record by `cubicMetresPerSecond` and derives its flow in mm per
// step over the element area again; a record that would turn negative becomes dry (both 0).
void WithdrawFromRiver(RiverExchangeRecord& record, double cubicMetresPerSecond, double stepMinutes);
