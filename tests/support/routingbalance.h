// The balance of the routed water of a tavrelrzo run on the example basin: its two subbasins run off into
// the routing descriptions, the last of which (the east subbasin's) holds the basin's outlet, behind which
// the outlet's discharge and the external abstractions leave the network. Internal abstractions move water
// inside the network, from an outlet or a reservoir to an internal inflow.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/modapuzr.h"
#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"

#include "channelstorage.h"

namespace testutil {

struct RoutingBalance {
  // m³ over the run: the runoff routing was handed, what left at the outlet, what was abstracted out of
  // the network, what irrigation took from the reservoir and the river and what the soil took from the
  // rivers; the water the network held at the start.
  double in = 0, out = 0, abstracted = 0, granted = 0, taken = 0, start = 0;
  // m³ the internal abstractions moved inside the network over the run: from outlets (modes intern and
  // intern_with_rule) and from reservoirs (intern_with_rule_from_reservoir).
  double moved = 0, pumped = 0;

  // m³ of one mm over subbasin `i` of the unsaturated zone's zone table.
  static double SubbasinArea(ModellApplication& app, int i) {
    const ZoneRecord* z = app.unsatzone->zoneTable;
    return z[i].relArea * z[0].relArea * 1000.0;
  }
  // m³ of one mm over description `d`'s conversion area.
  static double ConversionArea(const routingclass& d) { return d.CatchmentArea() / d.AreaFactor() * 1000.0; }
  // The description of the basin's outlet: the last one routed.
  static routingclass& Outlet(ModellApplication& app) {
    return *app.routing->Description(app.routing->DescriptionCount());
  }
  // m³ of one mm over the outlet's catchment.
  static double OutletArea(ModellApplication& app) { return ConversionArea(Outlet(app)); }
  static double StepSeconds(ModellApplication& app) { return app.routing->GetTimeStep() * 60.0; }
  // The runoff routing takes: surface routing's when it runs, else the soil columns'.
  static SubbasinFlowArray RoutedRunoff(ModellApplication& app) {
    return IsActive(app.surfaceRouting.get()) ? app.surfaceRouting->GetQg() : app.unsatzone->GetQg();
  }
  // The description whose internal abstraction feeds internal inflow `number` (0 when there is none).
  static int SourceOf(ModellApplication& app, int number) {
    abflussmodellklasse& m = *app.routing;
    for (int k = 1; k <= m.DescriptionCount(); ++k)
      for (int a = 1; a <= m.Description(k)->AbstractionCount(); ++a) {
        const AL_class& al = m.Description(k)->Abstraction(a);
        if (al.IsInternal() && al.number == number) return k;
      }
    return 0;
  }
  // m³ the channels (of the tributaries and of the internal inflows) and the reservoirs hold, with what an
  // internal abstraction delivered in the step to an inflow routed before it, which receives it in the next
  // step; water a river or a lake still owes counts against what it holds.
  static double Stored(ModellApplication& app) {
    abflussmodellklasse& m = *app.routing;
    double s = 0;
    for (int k = 1; k <= m.DescriptionCount(); ++k) {
      const routingclass& d = *m.Description(k);
      for (int e = 1; e <= d.ElementCount(); ++e) {
        const double mm = ChannelElementStorage(d, e, m.SubIntervals());
        s += mm * (e > d.ChannelCount() ? d.Element(e).table.params.catchmentArea * 1000.0
                                        : SubbasinArea(app, d.ElementColumn(e)));
      }
      for (int z = 1; z <= d.InflowCount(); ++z) {
        const int number = d.Inflow(z).number;
        if (SourceOf(app, number) > k) s += m.StepDischarge()[0][d.InflowColumn(number)] * StepSeconds(app);
      }
      for (int l = 1; l <= d.ReservoirCount(); ++l) {
        const SP_class& sp = d.Reservoir(l);
        s += sp.content[0] - sp.owedIrrigation - sp.owedAbstraction;
      }
    }
    return s - m.Owed(1) * SubbasinArea(app, 1) - m.Owed(2) * OutletArea(app);
  }

  void Begin(ModellApplication& app) { start = Stored(app); }
  // The runoff the step hands routing: valid once the runoff models ended their step.
  void HandedIn(ModellApplication& app) {
    for (int i = 1; i <= 2; ++i) in += RoutedRunoff(app)[0][i] * SubbasinArea(app, i);
  }
  // Irrigation's surface water of the step: valid from irrigation's step until routing's, which turns the
  // records into what remains for the rivers.
  void Irrigated(ModellApplication& app) {
    const IrrigationRecord* rec = app.irrigation->GetIrrigationRecords();
    for (int i = 1; i <= 2; ++i)
      if (rec[i].weight_sum > 0) granted += rec[i].demand_mm / rec[i].weight_sum * SubbasinArea(app, i);
  }
  // The river water the soil columns took in the step (a mean rate over the step in the river exchange
  // table), which routing takes from the channel inputs: valid from the soil's last sub-step of the step
  // until routing's step, which sets it back to 0.
  void TakenBySoil(ModellApplication& app) {
    const RiverExchangeRecord* rec = app.unsatzone->GetRiverExchangeTable();
    if (!rec) return;
    for (int i = 1; i <= 2; ++i) taken += rec[i].taken_m3s * StepSeconds(app);
  }
  // What left the network in the step routing has just routed; a lake also exchanged water with the soil
  // and the air on its cells. The abstractions of a description are all internal or all external.
  void StepOut(ModellApplication& app) {
    abflussmodellklasse& m = *app.routing;
    routingclass& outlet = Outlet(app);
    out += m.StepDischarge()[0][outlet.ElementColumn(0)] * OutletArea(app);
    for (int k = 1; k <= m.DescriptionCount(); ++k) {
      routingclass& d = *m.Description(k);
      int internal = 0, external = 0;
      for (int a = 1; a <= d.AbstractionCount(); ++a) {
        const AL_class& al = d.Abstraction(a);
        if (al.mode == kAbstractionInternFromReservoir) {  // taken from the reservoir's store
          pumped += al.values[0] * StepSeconds(app);
          continue;
        }
        ++(al.IsInternal() ? internal : external);
      }
      EXPECT_FALSE(internal > 0 && external > 0) << "description " << k << " mixes internal and external abstractions";
      (external > 0 ? abstracted : moved) += d.GetAbstractedTotal() * ConversionArea(d);
      for (int l = 1; l <= d.ReservoirCount(); ++l) {
        const SP_class& sp = d.Reservoir(l);
        if (sp.IsLake()) in += sp.balance[kResPrecM3] - sp.balance[kResEtrM3] + sp.balance[kResGwM3];
      }
    }
  }
  // Routing is about to route its step `step` (from 0): the runoff, the irrigation and the soil's river
  // water of the step are known, and the step before has been routed.
  void BeforeRouting(ModellApplication& app, int step) {
    if (step == 0)
      Begin(app);
    else
      StepOut(app);
    HandedIn(app);
    Irrigated(app);
    TakenBySoil(app);
  }
  // In minus everything that left or is held, m³.
  double Residual(ModellApplication& app) const {
    return in - (out + abstracted + granted + taken + Stored(app) - start);
  }
  // The terms of the residual, for a failure message.
  std::string Terms(ModellApplication& app) const {
    return "in " + std::to_string(in) + " out " + std::to_string(out) + " abstracted " + std::to_string(abstracted) +
           " irrigation " + std::to_string(granted) + " taken by the soil " + std::to_string(taken) + " stored " +
           std::to_string(start) + " -> " + std::to_string(Stored(app));
  }
};

}  // namespace testutil
