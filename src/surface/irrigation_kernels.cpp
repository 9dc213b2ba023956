#include "surface/irrigation_kernels.h"

#include <algorithm>

IrrigationSource SourceOf(int32_t origin) {
  if (origin == 1) return IrrigationSource::kGroundwater;
  if (origin == 2) return IrrigationSource::kSurfaceWater;
  return IrrigationSource::kNone;
}

namespace {

// The water that refills the root zone from sb1 up to sbHigh, spread over the step (mm per step).
double RefillAmount(const IrrigationCell& c, double stepMinutes) {
  return std::max(0.0, (c.sbHigh - c.sb1) * c.rootDepth * 1000.0 * stepMinutes / 1440.0);
}

// Running amount of a demand rule: started with the refill amount, kept while it runs.
double RuleAmount(bool triggered, double running, const IrrigationCell& c, double stepMinutes) {
  if (triggered) return running == 0.0 ? RefillAmount(c, stepMinutes) : running;
  // A daily step decides anew every day; a sub-daily step goes on until the soil is refilled.
  if (stepMinutes >= 1440.0 || c.sb1 >= c.sbHigh) return 0.0;
  return running;
}

}  // namespace

double IrrigationDemand(const IrrigationRule& rule, const IrrigationCell& cell, long month, long day,
                        double stepMinutes, double nodata) {
  // A missing input value is no irrigation, and a negative running amount would take water away.
  const double running = cell.amount > 0.0 ? cell.amount : 0.0;
  switch (rule.method) {
    case 1:
    case 2:
      for (int32_t k = 1; k <= rule.rows; ++k)
        if (rule.months[k] == month && rule.days[k] == day) return std::max(0.0, rule.amounts[k] * stepMinutes / 1440.0);
      return 0.0;
    case 3:
      if (cell.frozenOrSnow) return 0.0;
      if (!(cell.sb1 > nodata && cell.sbLow > nodata && cell.sbHigh > nodata && cell.rootDepth > nodata)) return 0.0;
      return RuleAmount(cell.sb1 < cell.sbLow, running, cell, stepMinutes);
    case 4:
      if (cell.frozenOrSnow) return 0.0;
      if (!(cell.sb1 > nodata && cell.sbHigh > nodata && cell.etrEtp > nodata && cell.rootDepth > nodata)) return 0.0;
      return RuleAmount(cell.etrEtp < rule.minEtrEtp, running, cell, stepMinutes);
    default:
      return rule.method >= 1 ? running : 0.0;
  }
}

double PumpedAmount(double demand, double maxPumping, double nodata) {
  const double capacity = maxPumping > nodata && maxPumping > 0.0 ? maxPumping : 0.0;
  return std::min(demand, capacity);
}

CellRequest CellIrrigation(const IrrigationRule& rule, const IrrigationCell& cell, long month, long day,
                           double stepMinutes, double nodata) {
  const IrrigationSource source = SourceOf(rule.origin);
  if (source == IrrigationSource::kNone) return CellRequest{};
  const double demand = IrrigationDemand(rule, cell, month, day, stepMinutes, nodata);
  return {demand, source == IrrigationSource::kGroundwater ? PumpedAmount(demand, cell.maxPumping, nodata) : demand};
}

double IrrigatedConcentration(double precipitation, double irrigation, double cInput, double cSource) {
  if (irrigation <= 0.0) return precipitation > 0.0 ? cInput : 0.0;
  const double w = precipitation + irrigation;
  return w == 0.0 ? 0.0 : (precipitation * cInput + irrigation * cSource) / w;
}

// ---------------------------------------------------------------- surface water per subbasin

double SurfaceWaterConcentration(const SubbasinSupply& supply, double reservoirConc, double riverConc) {
  const double b = std::max(0.0, supply.reservoir), v = std::max(0.0, supply.river);
  return b > 0 ? (b * reservoirConc + v * riverConc) / (b + v) : riverConc;
}

double ReservoirShare(double demand, double reservoirCapacity) {
  if (!(reservoirCapacity > 0.0) || !(demand > 0.0)) return 0.0;
  return std::min(demand, reservoirCapacity);
}

void UpstreamFirstOrder(const SurfaceWaterNetwork& net, int32_t* order, int32_t* depth) {
  const int32_t n = net.n;
  constexpr int32_t kUnknown = -1, kOnPath = -2;
  for (int32_t i = 0; i <= n; ++i) depth[i] = kUnknown;
  // Depth = number of subbasins below; each chain is walked once, the subbasins met on the way are
  // stacked in `order` (as scratch) and get their depths on the way back.
  for (int32_t i = 1; i <= n; ++i) {
    if (depth[i] != kUnknown) continue;
    int32_t length = 0, u = i;
    while (u >= 1 && u <= n && depth[u] == kUnknown) {
      depth[u] = kOnPath;
      order[length++] = u;
      u = net.target[u];
    }
    int32_t below = (u >= 1 && u <= n && depth[u] >= 0) ? depth[u] + 1 : 0;
    while (length > 0) depth[order[--length]] = below++;
  }
  for (int32_t i = 0; i < n; ++i) order[i] = i + 1;
  std::stable_sort(order, order + n, [depth](int32_t a, int32_t b) { return depth[a] > depth[b]; });
}

int32_t RiverDescriptionOf(const RiverExchangeRecord& record) { return record.description_no; }

void WithdrawFromRiver(RiverExchangeRecord& record, double cubicMetresPerSecond, double stepMinutes) {
  record.flowm3s -= cubicMetresPerSecond;
  // m³/s over the element area (km²) as mm per step.
  double& mm = record.flow_mm[0];
  mm = record.catchment_area > 0.0 ? record.flowm3s / record.catchment_area * 0.06 * stepMinutes : 0.0;
  // A river cannot give more than it carries: a record without an element area turns dry as well.
  if (mm < 0.0 || record.flowm3s < 0.0) mm = record.flowm3s = 0.0;
}

void ShareSurfaceWater(const SurfaceWaterNetwork& net, const double* demand, const double* capacity,
                       const double* available, RiverExchangeRecord* rivers, SubbasinSupply* supply,
                       int32_t* order, int32_t* depth, uint8_t* drainedInto) {
  const int32_t n = net.n;
  const double* a = net.area;
  const double dt = net.stepMinutes;
  auto valid = [n](int32_t u) { return u >= 1 && u <= n; };
  for (int32_t i = 0; i <= n; ++i) drainedInto[i] = 0;
  for (int32_t k = 1; k <= n; ++k)
    if (valid(net.target[k])) drainedInto[net.target[k]] = 1;
  for (int32_t i = 1; i <= n; ++i) {
    SubbasinSupply& s = supply[i];
    s = SubbasinSupply{};
    s.demand = demand[i] > 0.0 ? demand[i] : 0.0;
    s.reservoir = ReservoirShare(s.demand, capacity ? capacity[i] : 0.0);
  }
  UpstreamFirstOrder(net, order, depth);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t t = order[k];
    SubbasinSupply& s = supply[t];
    // Only a subbasin into which rivers flow can take river water: what routing offers it stems from them.
    if (!drainedInto[t]) continue;
    // Routing offers what the river at the subbasin's outlet carries in this step whatever else happens,
    // so that what irrigation grants is there when routing withdraws it.
    const double need = s.demand - s.reservoir;
    const double v = std::max(0.0, std::min(available ? available[t] : 0.0, need));
    s.river = v;
    if (v <= 0.0) continue;
    // The withdrawal as a discharge (mm over subbasin t times its area (km²) per step) no longer flows in
    // the rivers from t down, which the soil columns along them take their river water from.
    const double m3s = v * a[0] * a[t] / (0.06 * dt);
    if (rivers && RiverDescriptionOf(rivers[t]) != 0) WithdrawFromRiver(rivers[t], m3s, dt);
    int32_t u = net.target[t];
    for (int32_t hops = 0; valid(u) && hops < n && u != t; ++hops, u = net.target[u])
      if (rivers && RiverDescriptionOf(rivers[u]) != 0) WithdrawFromRiver(rivers[u], m3s, dt);
  }
  // The soil along the channels that flow into a subbasin's outlet is offered the water they release
  // whatever runs into them, which is where the outlet's river water comes from: a withdrawal there leaves
  // the soil the share of the offer that irrigation did not take.
  if (rivers)
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t t = net.target[k];
      if (!valid(t) || RiverDescriptionOf(rivers[k]) == 0 || !(supply[t].river > 0.0)) continue;
      const double offer = available ? available[t] : 0.0;
      rivers[k].soil_offer_m3s *= offer > 0.0 ? std::max(0.0, 1.0 - supply[t].river / offer) : 0.0;
    }
  for (int32_t i = 1; i <= n; ++i) {
    SubbasinSupply& s = supply[i];
    const double need = s.demand - s.reservoir;
    s.ratio = need > 1e-8 ? std::min(1.0, s.river / need) : 1.0;
    s.scale = s.demand > 0.0 ? std::min(1.0, (s.reservoir + s.river) / s.demand) : 1.0;
  }
}
