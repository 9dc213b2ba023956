// Arrays that runoff-producing models lend to routing, irrigation, groundwater and snow for the whole run.
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>

// Per-subbasin flow of one kind: rows 0..T (row 0 water in mm per model step, rows 1..T tracer
// concentrations), each of n + 1 doubles (index 1..n the subbasins in ascending zone-code order, 0 unused).
using SubbasinFlowArray = double**;

// River state offered to the soil columns, groundwater and irrigation, one record per subbasin (0..n; record
// 0 and the records of subbasins no routing description drains stay zero). Routing fills a record from the
// channel element the subbasin drains into after every routing step; routing's state file carries
// `flow_mm` and `flowm3s`/`speed` value by value.
struct RiverExchangeRecord {
  // [0]: the element's channel input in mm per step over its catchment; [1..9]: tracer concentrations of
  // that water (only 1..number of tracers used).
  double flow_mm[10];
  double flowm3s;         // the same discharge, m3/s; irrigation lowers it by its withdrawals within the step
  double speed;           // flow velocity of the element's table row for that discharge, m/s
  double catchment_area;  // catchment area of the channel element, km2
  // River water the soil columns took: while they add to it within the step, a mean rate in m3/s; routing's
  // next step turns it in place into mm over the element's catchment (TakenM3sToMillimetresInPlace) before
  // it takes that water out of the channel, and refreshing the record sets it back to 0.
  double taken_m3s;
  // The river water the soil columns along the river may take in a step (m3/s): what the channel releases
  // whatever runs into it, as routing offered it and irrigation left it. Routing takes what the soil took
  // out of the channel's outflow, which always holds it.
  double soil_offer_m3s;
  int32_t description_no;  // routing description that routes the element (0: the subbasin is not routed)
  int32_t element_no;      // the element's number within that description
};
static_assert(sizeof(RiverExchangeRecord) == 16 * sizeof(double), "a river record is sixteen values");
static_assert(offsetof(RiverExchangeRecord, description_no) == 15 * sizeof(double),
              "the element's identity is the sixteenth value");

// Surface-water demand of irrigation per subbasin (record 0: the sums of all), filled by irrigation every
// step and read by routing.
struct IrrigationRecord {
  double cell_count;  // cells counted in the step (1 each)
  // Surface-water irrigation of the cells times their "RelCellArea" values, summed (mm); routing turns it in
  // place into the subbasin's mean demand (mm), less what its reservoirs deliver, which the rivers give.
  double demand_mm;
  double zone_code;      // code of the subbasin in the soil model's zone table
  double relative_area;  // its area value in that table
  double weight_sum;     // the cells' "RelCellArea" values, summed (the cell count without that grid)
};
static_assert(sizeof(IrrigationRecord) == 5 * sizeof(double), "an irrigation record is five values");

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

// The water a subbasin's flow-time queue holds (mm), added to water. Element m of a queue reaches the
// outlet m - 1 steps later as its sx over its area sum then, which by that time has grown by the weights
// (zoneWeight, by zone) the cells of the zones 1..m-1 add in each of the step's sub-steps. Zone 1 has left
// in this step's outflow.
inline double QueueWaterInTransit(const std::vector<FlowTimeZoneRecord>& queue,
                                  const std::vector<double>& zoneWeight, double substeps, double water = 0) {
  double nearer = 0;  // weights of the zones nearer the outlet
  for (size_t m = 1; m < queue.size(); ++m) {
    if (m >= 2 && queue[m].sx != 0) {
      const double area = queue[m].RelCellSum + substeps * nearer;
      if (area > 0) water += queue[m].sx / area;
    }
    if (m < zoneWeight.size()) nearer += zoneWeight[m];
  }
  return water;
}
