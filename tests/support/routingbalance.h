// The balance of the routed water of a tavrelrzo run on the example basin: its two subbasins run off into
// one routing description whose first element is the channel with the reservoir, behind which the outlet's
// discharge and the abstraction leave the network.
#pragma once

#include <string>

#include "driver/modapuzr.h"
#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"

#include "channelstorage.h"

namespace testutil {

struct RoutingBalance {
  // m³ over the run: the runoff routing was handed, what left at the outlet, what was abstracted and what
  // irrigation took from the reservoir and the river; the water the network held at the start.
  double in = 0, out = 0, abstracted = 0, granted = 0, start = 0;

  // m³ of one mm over subbasin `i` of the unsaturated zone's zone table.
  static double SubbasinArea(ModellApplication& app, int i) {
    const ZoneRecord* z = app.unsatzone->zoneTable;
    return z[i].relArea * z[0].relArea * 1000.0;
  }
  // m³ of one mm over the outlet's catchment.
  static double OutletArea(ModellApplication& app) {
    const routingclass& d = *app.routing->Description(1);
    return d.CatchmentArea() / d.AreaFactor() * 1000.0;
  }
  // The runoff routing takes: surface routing's when it runs, else the soil columns'.
  static SubbasinFlowArray RoutedRunoff(ModellApplication& app) {
    return IsActive(app.surfaceRouting.get()) ? app.surfaceRouting->GetQg() : app.unsatzone->GetQg();
  }
  // m³ the channel and the reservoir hold; water a river or a lake still owes counts against what it holds.
  static double Stored(ModellApplication& app) {
    abflussmodellklasse& m = *app.routing;
    const routingclass& d = *m.Description(1);
    const SP_class& sp = d.Reservoir(1);
    return ChannelElementStorage(d, 1, m.SubIntervals()) * SubbasinArea(app, 1) + sp.content[0] -
           sp.owedIrrigation - sp.owedAbstraction - m.Owed(1) * SubbasinArea(app, 1) - m.Owed(2) * OutletArea(app);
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
      if (rec[i].values[4] > 0) granted += rec[i].values[1] / rec[i].values[4] * SubbasinArea(app, i);
  }
  // What left the network in the step routing has just routed; a lake also exchanged water with the soil
  // and the air on its cells.
  void StepOut(ModellApplication& app) {
    abflussmodellklasse& m = *app.routing;
    const double outlet = OutletArea(app);
    out += m.StepDischarge()[0][2] * outlet;
    abstracted += m.Description(1)->GetAbstractedTotal() * outlet;
    const SP_class& sp = m.Description(1)->Reservoir(1);
    if (sp.IsLake()) in += sp.balance[kResPrecM3] - sp.balance[kResEtrM3] + sp.balance[kResGwM3];
  }
  // Routing is about to route its step `step` (from 0): the runoff and the irrigation of the step are
  // known, and the step before has been routed.
  void BeforeRouting(ModellApplication& app, int step) {
    if (step == 0)
      Begin(app);
    else
      StepOut(app);
    HandedIn(app);
    Irrigated(app);
  }
  // In minus everything that left or is held, m³.
  double Residual(ModellApplication& app) const { return in - (out + abstracted + granted + Stored(app) - start); }
  // The terms of the residual, for a failure message.
  std::string Terms(ModellApplication& app) const {
    return "in " + std::to_string(in) + " out " + std::to_string(out) + " abstracted " + std::to_string(abstracted) +
           " irrigation " + std::to_string(granted) + " stored " + std::to_string(start) + " -> " +
           std::to_string(Stored(app));
  }
};

}  // namespace testutil
