// Arrays that runoff-producing models lend to routing, irrigation, groundwater and snow for the whole run.
#pragma once

// Per-subbasin flow of one kind: rows 0..T (row 0 water in mm per model step, rows 1..T tracer
// concentrations), each of n + 1 doubles (index 1..n the subbasins in ascending zone-code order, 0 unused).
using SubbasinFlowArray = double**;

// River state offered to the soil columns, groundwater and irrigation, one record per subbasin (0..n):
// 0..9 routed flow (mm per step) and tracer concentrations of the river element the subbasin drains into,
// 10 its discharge (m3/s), 11 its flow velocity (m/s), 12 the element area (km2), 13 the river water taken
// by the soil in the step, 14 what the soil may take from it in the step (kRiverSoilOffer, m3/s), 15 the
// routing description and element index as two 32-bit integers.
struct RiverExchangeRecord {
  double values[16];
};
// The river water the soil columns along a river may take in a step (m3/s): what its channel releases
// whatever runs into it, as routing offered it and irrigation left it. Routing takes what the soil took out
// of the channel's outflow, which always holds it.
inline constexpr int kRiverSoilOffer = 14;

// Surface-water demand of irrigation per subbasin, read by routing.
struct IrrigationRecord {
  double values[5];
};

// One flow-time zone of one subbasin: the cells whose direct flow needs the same number of steps to reach
// the outlet. n: count of cells (or their weights), sx: weighted direct flow in transit, zonenwert: zone
// number, rel: share of the subbasin's cells, RelCellSum: sum of the cell weights. Each model that keeps
// such records says how it fills them.
struct FlowTimeZoneRecord {
  double n;
  double sx;
  double zonenwert;
  double rel;
  double RelCellSum;
};
static_assert(sizeof(FlowTimeZoneRecord) == 5 * sizeof(double), "a flow-time zone record is five doubles");
