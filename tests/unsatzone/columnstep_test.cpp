// The soil sub-step of one cell: the water balance of every term over many steps, hydrostatic equilibrium,
// the steady state under a constant input against the analytical profile, a wetting front, the sub-step
// count, snow-melt runoff, and the faults once found in the step (a table never placed, water pushed up
// through the surface, an overflowing pond, the river taken beyond the cell's share).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "allocationcount.h"  // the column step is shown to make no allocation
#include "framework/diaglog.h"
#include "testutil.h"
#include "unsatzone/soilcolumn.h"

namespace {

using testutil::ScratchDir;

constexpr double kStepSurface = 100;  // m
constexpr double kStep = 3600;    // s, one hourly soil sub-step

// Soil types of 0.1 m layers: a uniform loam, and a layered one whose top conducts better (interflow); and
// a loam of 0.02 m layers (θr 0.078, θs 0.43, α 3.6 1/m, n 1.56, Ks 10.4 mm/h) whose fine layers show how
// the column behaves near its table.
struct Soils {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry loam, layered, fine;
  explicit Soils(int layers) {
    fine.ParseMultipleHorizons(&log,
                               "3 fine method = MultipleHorizons { layers = " + std::to_string(layers) +
                                   "; ksat = 2.88888888889e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; "
                                   "thickness = 0.02; }",
                               "MultipleHorizons");
    const std::string n = std::to_string(layers);
    loam.ParseMultipleHorizons(&log,
                               "1 loam method = MultipleHorizons { layers = " + n +
                                   "; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; alpha = 2.0; Par_n = 1.4; "
                                   "thickness = 0.1; }",
                               "MultipleHorizons");
    layered.ParseMultipleHorizons(&log,
                                  "2 layered method = MultipleHorizons { layers = 2 " + std::to_string(layers - 2) +
                                      "; ksat = 1e-4 1e-6; theta_sat = 0.45 0.40; theta_res = 0.05 0.05; alpha = "
                                      "3.0 1.0; Par_n = 1.6 1.3; thickness = 0.1 0.1; }",
                                  "MultipleHorizons");
  }
};

RootUptakeParameters StepPlant() { return {1.0, 3.0, 0.9, 0.2}; }

// One cell of layers dz m thick: its stacks, grid values and work arrays, stepped hour by hour.
// A soil of the soil table from its MultipleHorizons entry, its messages into a log of its own.
SoilTableEntry ParsedSoil(const std::string& entry) {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  SoilTableEntry soil;
  soil.ParseMultipleHorizons(&log, entry, "MultipleHorizons");
  return soil;
}

struct Cell {
  int N;
  double dz;
  ColumnSettings s;
  CellHydraulics cell;
  CellForcing f;
  std::vector<double> theta, heads, z, q;
  CellState state;
  ColumnStorage store;
  static constexpr int V = 3;
  VegetationUptake veg[V + 1];
  double demand[V + 1] = {}, real[V + 1] = {};
  CellResult res;

  Cell(const SoilTableEntry& soil, int layers, double start, double thickness = 0.1)
      : N(layers), dz(thickness), theta(size_t(layers) + 1, start), heads(size_t(layers) + 1),
        z(size_t(layers) + 1), q(size_t(layers) + 1, 0.0), store(layers, 0) {
    s.layers = N;
    s.cellsize = 100;
    s.soilSubstepSeconds = s.modelStepSeconds = kStep;
    cell.soil = &soil;
    for (int j = 0; j <= N; ++j) {
      z[size_t(j)] = kStepSurface - dz * j;
      heads[size_t(j)] = z[size_t(j)];
    }
    state.theta = theta.data();
    state.hydraulicHeads = heads.data();
    state.geodeticHeads = z.data();
    state.qDown = q.data();
    state.table = {0, double(N), start, -dz * N};
  }
  // A column at rest on a table `depth` m deep: every layer holds the water content whose suction is the
  // height of its middle above the table, saturated where its middle lies below it. The groundwater layer
  // is the lowest unsaturated one, the table no deeper than the middle of the saturated layer below it.
  void Hydrostatic(double depth) {
    const SoilTableEntry& soil = *cell.soil;
    int g = 1;
    for (int j = 1; j <= N; ++j) {
      const double height = depth - (j - 0.5) * dz;
      theta[size_t(j)] = height > 0 ? soil.ThetaFromSuction(j, height) : soil.theta_sat[size_t(j)];
      if (theta[size_t(j)] <= kSaturatedShare * soil.theta_sat[size_t(j)]) g = j;
    }
    state.table.level = g;
    state.table.distance = -std::min(depth, g < N ? (g + 0.5) * dz : N * dz);
    state.table.thetaInLevel = theta[size_t(g)];
  }
  // Layer boundaries from the soil type's thicknesses (a soil of horizons of different layers).
  void LayersOfTheSoil() {
    for (int j = 1; j <= N; ++j) z[size_t(j)] = z[size_t(j - 1)] - cell.soil->thickness[size_t(SoilLayer(*cell.soil, j))];
  }
  double Middle(int j) const { return (z[size_t(j - 1)] + z[size_t(j)]) / 2; }
  // The state the model computes at the start of a run: the layers down to g in equilibrium with a table at
  // the middle of layer g + 1, the layers below it saturated, the heads from the suctions; the table found
  // at the top of the saturated layers, the groundwater layer's index that of the first of them.
  void ComputedState(int g) {
    const SoilTableEntry& soil = *cell.soil;
    const double table = Middle(g + 1);
    for (int j = 1; j <= N; ++j) {
      theta[size_t(j)] =
          j <= g ? soil.ThetaFromSuction(j, Middle(j) - table) : soil.theta_sat[size_t(SoilLayer(soil, j))];
      heads[size_t(j)] = Middle(j) - soil.SuctionFromTheta(j, theta[size_t(j)]);
    }
    state.table = {0, double(g + 1), theta[size_t(g)], z[size_t(g)] - kStepSurface};
  }
  void Step() { SoilColumnStep(s, cell, f, veg, demand, real, V, state, store.column, res); }
  double Water() const {  // mm in the column and the pond
    double w = state.ponding;
    for (int j = 1; j <= N; ++j) w += 1000 * (z[size_t(j - 1)] - z[size_t(j)]) * theta[size_t(j)];
    return w;
  }
};

// The cases of the water balance: soils, starts, water sub-steps, ponding, slope (interflow), exponential
// or given baseflow, silting-up water, vegetation, snow and tile drains.
struct BalanceCase {
  const char* name;
  bool layered;
  double start;
  int method;
  double pond, slope, qbRed, kelsqlat;
  double fixedBaseflow;  // m/s handed in as by a groundwater model (0: exponential baseflow)
  double silting;        // mm per soil sub-step
  bool siltingStorage;
  bool vegetation;
  double snow;  // mm of solid snow
  double drainageDistance;
  int drainageLayer = 3;  // the drains at the bottom of this layer
};
const BalanceCase kBalanceCases[] = {
    {"dry, fixed step", false, 0.08, 2, 0, 0, 1.0, 2.0, 0, 0, false, false, 0, 0},
    {"wet, dynamic steps, vegetation", false, 0.40, 3, 0, 0, 2.0, 1.0, 0, 0, false, true, 0, 0},
    {"layered with interflow and tile drains", true, 0.25, 3, 0, 0.3, 0.5, 3.0, 0, 0, false, true, 0, 12},
    {"ponding", false, 0.30, 2, 8, 0, 0.5, 1.0, 0, 0, false, true, 0, 0},
    {"ponding fed by silting-up water", true, 0.35, 3, 3, 0.1, 0.5, 1.0, 0, 2.0, false, false, 0, 0},
    {"surface storage of silting-up", false, 0.2, 2, 0, 0, 0.5, 1.0, 0, 1.5, true, true, 0, 0},
    {"direct runoff of silting-up", false, 0.2, 2, 0, 0, 0.5, 1.0, 0, 1.5, false, false, 0, 0},
    {"water from below", false, 0.35, 3, 0, 0, 0, 0, -3e-7, 0, false, true, 0, 0},
    {"draining groundwater model", true, 0.40, 3, 0, 0.2, 0, 0, 2e-7, 0, false, false, 0, 0},
    {"under snow", false, 0.30, 2, 0, 0, 0.5, 1.0, 0, 0, false, true, 25, 0},
    {"oversaturated start", false, 0.50, 2, 0, 0, 0.5, 1.0, 0, 0, false, false, 0, 0},
    {"tile drains under the table", false, 0.40, 3, 0, 0, 0.5, 1.0, 0, 0, false, true, 0, 15, 18},
};

// A cell of a case: hydrostatic below 1.5 m, capped at the start content.
void SetUpCase(Cell& c, const BalanceCase& k) {
  const int N = c.N;
  c.Hydrostatic(1.5);
  if (k.start != 0.4) {
    for (int j = 1; j <= N; ++j) c.theta[size_t(j)] = std::min(c.theta[size_t(j)], k.start);
    if (k.start > 0.45) c.theta[1] = c.theta[2] = k.start;  // a stored state above the soil's saturation
  }
  c.s.method = k.method;
  c.s.minStep = 60;
  c.s.groundwaterModel = k.fixedBaseflow != 0;
  c.cell.tanBeta = k.slope;
  c.cell.drainageDensity = 2.0;
  c.cell.drainageLayer = k.drainageDistance > 0 ? k.drainageLayer : 0;
  c.f.drainageDistance = k.drainageDistance;
  c.f.maxPonding = k.pond;
  c.f.qbRedFactor = k.qbRed;
  c.f.kelsqlat = k.kelsqlat;
  c.f.siltingWater = k.silting;
  c.f.siltingIsStorage = k.siltingStorage;
  c.f.snowGrid = k.snow > 0;
  c.f.solidSnow = k.snow;
  c.f.snowRunoffFraction = 0.3;
  if (k.vegetation) {
    for (int K : {1, 3}) {  // layer 2 absent: the soil still evaporates once
      c.veg[K] = {true, StepPlant(), K == 1 ? 0.6 : 0.3, 0.8, 0, 0};
    }
  }
}

// The weather of hour `step`: bursts of rain in the morning, evaporation and transpiration by day.
void Weather(Cell& c, int step, const BalanceCase& k) {
  const int hour = step % 24;
  c.f.waterInput = hour < 3 ? 30.0 : (hour < 8 ? 2.0 : 0.0);
  c.f.potentialEvaporation = hour >= 8 && hour < 18 ? 0.15 : 0.0;
  for (int K : {1, 3}) c.demand[K] = hour >= 8 && hour < 18 ? 0.3 : 0.0;
  if (k.fixedBaseflow != 0) c.state.table.baseflow = k.fixedBaseflow;
}

// Every case runs 300 hourly steps of bursts of rain and dry spells, and checks each step: water in (input
// and silting-up water) = transpiration and soil evaporation + direct flow + interflow + baseflow + river
// exfiltration - river infiltration + change of the column and its pond, to round-off; water contents stay
// within [0, theta_sat].
TEST(ColumnStep, WaterBalanceClosesForEveryTerm) {
  constexpr int N = 20;
  Soils soils(N);
  for (const BalanceCase& k : kBalanceCases) {
    SCOPED_TRACE(k.name);
    const SoilTableEntry& soil = k.layered ? soils.layered : soils.loam;
    Cell c(soil, N, k.start);
    SetUpCase(c, k);
    double runoff = 0;
    for (int step = 0; step < 300; ++step) {
      Weather(c, step, k);
      const double before = c.Water();
      c.Step();
      const double in = c.f.waterInput + c.f.siltingWater;
      const double out = c.real[0] + c.res.directflow + c.res.interflow + c.res.baseflow +
                         c.res.riverExfiltration - c.res.riverInfiltration;
      ASSERT_NEAR(in - out, c.Water() - before, 1e-9 * (1 + in + before)) << "step " << step;
      ASSERT_EQ(c.res.unaccounted, 0.0) << "step " << step;
      runoff += c.res.directflow;
      for (int j = 1; j <= N; ++j) {
        ASSERT_GE(c.theta[size_t(j)], 0.0) << "step " << step << " layer " << j;
        if (k.start <= 0.45 || j > 2) {
          ASSERT_LE(c.theta[size_t(j)], soil.theta_sat[size_t(j)] + 1e-9) << "step " << step << " layer " << j;
        }
      }
    }
    EXPECT_GT(runoff, 0.0);  // the bursts exceed what the surface takes
  }
}

// The fast path of the flow (falling tables, ColumnSettings::plainCurves off) gives every result of the
// plain one bit for bit: the cases of the water balance and a river losing water into the column, a clay
// layer, ground frozen below a permafrost thaw depth, a column at its residual water content, each twice
// as two cells stepped side by side through 150 hours; after every step the column's state, the table,
// the pond and every sum of the step are compared.
TEST(ColumnStep, FastAndPlainPathsGiveTheSameBits) {
  constexpr int N = 20;
  Soils soils(N);
  auto bits = [](const Cell& c) {
    std::vector<double> v;
    for (const std::vector<double>* a : {&c.theta, &c.heads, &c.z, &c.q}) v.insert(v.end(), a->begin(), a->end());
    const GroundwaterTableState& t = c.state.table;
    const CellResult& r = c.res;
    v.insert(v.end(), {t.baseflow, t.level, t.thetaInLevel, t.distance, c.state.ponding, double(r.substeps),
                       double(r.iterations), r.lastChange, r.directflow, r.interflow, r.drainage,
                       r.riverInfiltration, r.riverExfiltration, r.riverTaken, r.macropore, r.recharge,
                       r.percolation, r.capillaryRise, r.infiltrationExcess, r.totalInfiltration,
                       r.soilEvaporation, r.transpiration0, r.clipped, r.unaccounted, r.rootDepth,
                       r.storageCoefficient, r.surfaceFlux, double(r.unconverged), double(r.unconvergedIterations),
                       r.unconvergedChange});
    v.insert(v.end(), c.real, c.real + Cell::V + 1);
    return v;
  };
  RiverExchangeRecord record{};
  record.flowm3s = 5;
  record.speed = 0.5;
  struct Extra {
    const char* name;
    BalanceCase base;
    void (*setUp)(Cell&, const RiverExchangeRecord*);
  } extras[] = {
      {"a losing river", kBalanceCases[2],
       [](Cell& c, const RiverExchangeRecord* r) {
         c.s.groundwaterModel = true;
         c.s.surfaceWaterInteraction = 2;
         c.f.river = {0.25, 5, 1e-5, 0, false, 0, r, 0};
         c.f.riverShare = 1e-3;
       }},
      {"a clay layer", kBalanceCases[1], [](Cell& c, const RiverExchangeRecord*) { c.f.clayDepth = 0.45; }},
      {"permafrost", kBalanceCases[3], [](Cell& c, const RiverExchangeRecord*) { c.cell.thawDepth = 0.35; }},
      {"at the residual water content", kBalanceCases[0],
       [](Cell& c, const RiverExchangeRecord*) {
         for (int j = 1; j <= c.N; ++j) c.theta[size_t(j)] = 0.05;
       }},
  };
  std::vector<Extra> all;
  for (const BalanceCase& k : kBalanceCases) all.push_back({k.name, k, nullptr});
  for (const Extra& e : extras) all.push_back(e);
  for (const Extra& e : all) {
    SCOPED_TRACE(e.name);
    const SoilTableEntry& soil = e.base.layered ? soils.layered : soils.loam;
    ASSERT_TRUE(soil.fallingCurves);
    Cell fast(soil, N, e.base.start), plain(soil, N, e.base.start);
    for (Cell* c : {&fast, &plain}) {
      SetUpCase(*c, e.base);
      c->s.kSatClay = 1e-8;
      if (e.setUp) e.setUp(*c, &record);
    }
    plain.s.plainCurves = true;
    for (int step = 0; step < 150; ++step) {
      for (Cell* c : {&fast, &plain}) {
        Weather(*c, step, e.base);
        c->Step();
      }
      const std::vector<double> a = bits(fast), b = bits(plain);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "step " << step;
    }
  }
}

// Above a water table each layer holds the water content whose suction equals its height above the table:
// all heads equal the table, nothing flows, nothing changes, the table included (no baseflow, no input, no
// evaporation).
TEST(ColumnStep, HydrostaticEquilibriumStaysUnchanged) {
  constexpr int N = 10;
  Soils soils(N);
  for (int method : {2, 3}) {
    Cell c(soils.loam, N, 0);
    c.Hydrostatic(0.55);
    c.s.method = method;
    c.s.minStep = 60;
    const std::vector<double> before = c.theta;
    const double table = c.state.table.distance;
    for (int step = 0; step < 48; ++step) {
      c.Step();
      EXPECT_EQ(c.res.directflow, 0.0);
      EXPECT_NEAR(c.res.totalInfiltration, 0.0, 1e-12);
    }
    // Within the tolerance of the iteration (max_error 1e-5), and with no drift over two days.
    for (int j = 1; j <= N; ++j) EXPECT_NEAR(c.theta[size_t(j)], before[size_t(j)], 1e-5) << method << " " << j;
    EXPECT_NEAR(c.state.table.distance, table, 1e-5);
    // Heads are computed down to two layers below the groundwater layer.
    for (int j = 1; j <= int(c.state.table.level) + 2; ++j)
      EXPECT_NEAR(c.heads[size_t(j)], kStepSurface - 0.55, 2e-5) << method << " " << j;
  }
}

// A column without input, evaporation or baseflow (a closed bottom) started from the state the model computes
// at the start of a run stays at rest for five days: the layers down to the groundwater layer hold the water
// contents in equilibrium with a table at the middle of the layer below it, the layers below are saturated.
// Three soils (van Genuchten n 1.89, 1.56 and 1.40), layers of 0.02 and 0.05 m, the table deep and in the
// middle of a 2 m column, one and six soil sub-steps an hour. Were the groundwater layer headed by the table
// placed as if it held its drained water content above it, it would push its water up into the layers over
// it: its content would fall by 0.13 to 0.22 within a day and the layer would end drier than the one above.
// Were a flux allowed to reverse the heads by a full millimetre however little they differed, the round-off
// of the start would grow a few hundredfold an hour in the fine nearly saturated layers, to changes of 0.002
// to 0.007 with 0.02 m layers and one sub-step an hour.
TEST(ColumnStep, AColumnAtRestFromTheComputedStateStaysAtRest) {
  const struct {
    const char* name;
    const char* parameters;
  } soils[] = {
      {"sandy loam", "ksat = 1.228e-5; theta_sat = 0.41; theta_res = 0.065; alpha = 7.5; Par_n = 1.89;"},
      {"loam", "ksat = 2.889e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56;"},
      {"the example's loam", "ksat = 2e-5; theta_sat = 0.46; theta_res = 0.05; alpha = 2.0; Par_n = 1.40;"},
  };
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  for (const auto& soilCase : soils)
    for (const double dz : {0.02, 0.05}) {
      const int N = int(std::lround(2.0 / dz));
      SoilTableEntry soil;
      soil.ParseMultipleHorizons(&log,
                                 "1 s method = MultipleHorizons { layers = " + std::to_string(N) + "; " +
                                     soilCase.parameters + " thickness = " + std::to_string(dz) + "; }",
                                 "MultipleHorizons");
      for (const int g : {N - 2, N / 2})
        for (const int substeps : {1, 6}) {
          SCOPED_TRACE(std::string(soilCase.name) + ", layers " + std::to_string(dz) + " m, groundwater layer " +
                       std::to_string(g) + ", sub-steps " + std::to_string(substeps));
          Cell c(soil, N, 0, dz);
          c.s.soilSubsteps = substeps;
          c.s.soilSubstepSeconds = kStep / substeps;
          c.ComputedState(g);
          const std::vector<double> start = c.theta;
          for (int step = 1; step <= 120 * substeps; ++step) {
            c.Step();
            double largest = 0;
            for (int j = 1; j <= N; ++j) largest = std::max(largest, std::fabs(c.theta[size_t(j)] - start[size_t(j)]));
            ASSERT_LT(largest, 1e-3) << "step " << step;
            const int h = int(c.state.table.level);
            ASSERT_GE(h, 2);
            const auto saturation = [&](int j) { return c.theta[size_t(j)] / soil.theta_sat[size_t(j)]; };
            ASSERT_LE(saturation(h - 1), saturation(h)) << "step " << step;
          }
        }
    }
}

// A thin band at the table of a coarse horizon: 45 layers of 0.04 m, 20 of 0.005 m and 5 of 0.04 m of one
// loam (that of the fine column, and the example's), from the computed state with the table in the band, no
// input and no baseflow, water contents carrying the round-off of a state read back (a relative 1e-12),
// five days with one and twelve soil sub-steps an hour: every water content stays within 1e-9 of its start,
// no recharge is booked and every iteration converges. Were each flux limited against the unlimited flux
// of the interface below it, the fluxes of the nearly saturated 5 mm layers would carry their heads past
// each other a thousandfold an hour: with one sub-step an hour the round-off grows to changes of water
// content of 1e-5 to 0.09 within the five days, the band fills and up to 24 mm of recharge appear from
// nothing (with twelve sub-steps to 1e-6 to 7e-3).
TEST(ColumnStep, AThinBandAtTheTableStaysAtRest) {
  const struct {
    const char* name;
    const char* parameters;
  } soils[] = {
      {"loam", "ksat = 2.889e-6; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56;"},
      {"the example's loam", "ksat = 2e-5; theta_sat = 0.46; theta_res = 0.05; alpha = 2.0; Par_n = 1.40;"},
  };
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("d.xml"), 4, &console};
  constexpr int N = 70;
  for (const auto& soilCase : soils) {
    SoilTableEntry soil;
    soil.ParseMultipleHorizons(&log,
                               std::string("1 s method = MultipleHorizons { layers = 45 20 5; ") +
                                   soilCase.parameters + " thickness = 0.04 0.005 0.04; }",
                               "MultipleHorizons");
    for (const int g : {52, 58})
      for (const int substeps : {1, 12}) {
        SCOPED_TRACE(std::string(soilCase.name) + ", groundwater layer " + std::to_string(g) + ", sub-steps " +
                     std::to_string(substeps));
        Cell c(soil, N, 0);
        c.s.soilSubsteps = substeps;
        c.s.soilSubstepSeconds = kStep / substeps;
        c.LayersOfTheSoil();
        c.ComputedState(g);
        for (int j = 1; j <= N; ++j) c.theta[size_t(j)] *= 1 + 1e-12 * std::sin(j);
        const std::vector<double> start = c.theta;
        double recharge = 0;
        GroundwaterTableState first;  // the table as the first sub-step finds it
        for (int step = 1; step <= 120 * substeps; ++step) {
          c.Step();
          if (step == 1) first = c.state.table;
          recharge += c.res.recharge;
          ASSERT_EQ(c.res.unconverged, 0) << "step " << step;
          for (int j = 1; j <= N; ++j)
            ASSERT_NEAR(c.theta[size_t(j)], start[size_t(j)], 1e-9) << "step " << step << ", layer " << j;
          ASSERT_EQ(c.state.table.level, first.level) << "step " << step;
          ASSERT_NEAR(c.state.table.distance, first.distance, 1e-9) << "step " << step;
        }
        EXPECT_NEAR(recharge, 0.0, 1e-6);
      }
  }
}

// The Richards equation of a column of layers by the method of lines, as a reference for the column without
// groundwater model: the pressure head h of each layer (m, negative where unsaturated), the van
// Genuchten-Mualem curves of the soil, Darcy fluxes between the layer middles at the mean conductivity of
// the two layers, a closed top and bottom, and the outflow QB exp(-D/L) of the model from the saturated zone,
// D the depth of the table (where h passes 0 between two layer middles) at the start of each step. The
// saturated zone holds its water (a specific storage of 1e-6 1/m), so where in it the water leaves does not
// move the table: the outflow leaves the deepest layer while that holds water above its content at 3.45 m
// suction. Backward Euler steps of up to 5 min, solved by Newton's method (halved steps until it converges);
// steps of 30 s give tables within 0.2 mm of these. The layers are N of d m, or those of `layers` (m each)
// where it is given.
struct RichardsColumn {
  double thetaR, thetaS, alpha, n, Ks;  // Ks m/s
  int N;
  double d;                // m
  double QB, L;            // m/s, m
  std::vector<double> h;   // m
  double drained = 0;      // m of water out
  double dt = 1;           // s, the next step
  std::vector<double> layers = {};  // m; empty: N layers of d

  double Thick(size_t j) const { return layers.empty() ? d : layers[j]; }
  double Middle(size_t j) const {  // depth of the middle of layer j (from 0), m
    if (layers.empty()) return (double(j) + 0.5) * d;
    double top = 0;
    for (size_t i = 0; i < j; ++i) top += layers[i];
    return top + layers[j] / 2;
  }
  double Se(double p) const { return p >= 0 ? 1.0 : std::pow(1 + std::pow(alpha * -p, n), -(1 - 1 / n)); }
  double Theta(double p) const { return thetaR + (thetaS - thetaR) * Se(p) + (p > 0 ? 1e-6 * p : 0.0); }
  double K(double p) const {
    const double m = 1 - 1 / n, se = Se(p);
    if (se >= 1) return Ks;
    const double t = 1 - std::pow(1 - std::pow(se, 1 / m), m);
    return Ks * std::sqrt(se) * t * t;
  }
  template <class F>
  static double Slope(F f, double p) {
    const double e = 1e-7 * std::max(1e-3, std::fabs(p));
    return (f(p + e) - f(p - e)) / (2 * e);
  }
  double Table() const {  // m below the surface
    for (int j = 0; j < N; ++j)
      if (h[size_t(j)] >= 0) {
        if (j == 0) return std::max(0.0, Middle(0) - h[0]);
        const double above = Middle(size_t(j - 1)), below = Middle(size_t(j));
        return above + (below - above) * -h[size_t(j - 1)] / (h[size_t(j)] - h[size_t(j - 1)]);
      }
    const double bottom = Middle(size_t(N - 1)) + Thick(size_t(N - 1)) / 2;
    return std::min(bottom, Middle(size_t(N - 1)) - h[size_t(N - 1)]);
  }
  bool Step(double step) {
    const size_t n0 = size_t(N);
    std::vector<double> old(n0), p = h, r(n0), a(n0), b(n0), c(n0), x(n0);
    for (size_t j = 0; j < n0; ++j) old[j] = Theta(h[j]);
    const double sink = old[n0 - 1] > Theta(-3.45) ? QB * std::exp(-Table() / L) : 0.0;
    auto theta = [&](double v) { return Theta(v); };
    auto k = [&](double v) { return K(v); };
    for (int iteration = 0; iteration < 30; ++iteration) {
      for (size_t j = 0; j < n0; ++j) {
        r[j] = Thick(j) * (Theta(p[j]) - old[j]) / step;
        b[j] = Thick(j) * Slope(theta, p[j]) / step;
        a[j] = c[j] = 0;
      }
      r[n0 - 1] += sink;
      for (size_t j = 0; j + 1 < n0; ++j) {  // q: down from j to j + 1
        const double dm = (Thick(j) + Thick(j + 1)) / 2;  // between the middles
        const double kj = K(p[j]), kl = K(p[j + 1]), dH = p[j] - p[j + 1] + dm, q = (kj + kl) / 2 * dH / dm;
        const double dq0 = Slope(k, p[j]) / 2 * dH / dm + (kj + kl) / 2 / dm;
        const double dq1 = Slope(k, p[j + 1]) / 2 * dH / dm - (kj + kl) / 2 / dm;
        r[j] += q;
        r[j + 1] -= q;
        b[j] += dq0;
        c[j] += dq1;
        a[j + 1] -= dq0;
        b[j + 1] -= dq1;
      }
      for (size_t j = 1; j < n0; ++j) {  // the tridiagonal system J x = -r
        const double f = a[j] / b[j - 1];
        b[j] -= f * c[j - 1];
        r[j] -= f * r[j - 1];
      }
      double largest = 0;
      for (size_t j = n0; j-- > 0;) {
        x[j] = (-r[j] - (j + 1 < n0 ? c[j] * x[j + 1] : 0.0)) / b[j];
        p[j] += std::clamp(x[j], -0.5, 0.5);
        largest = std::max(largest, std::fabs(x[j]));
      }
      if (!std::isfinite(largest)) return false;
      if (largest < 1e-9) {
        h = p;
        drained += sink * step;
        return true;
      }
    }
    return false;
  }
  void Run(double seconds) {
    for (double t = 0; t < seconds - 1e-9;) {
      const double step = std::min(dt, seconds - t);
      if (Step(step)) {
        t += step;
        dt = std::min(300.0, 1.25 * dt);
      } else {
        dt = step / 4;
        ASSERT_GT(dt, 1e-3);
      }
    }
  }
};

// A 2 m column of sandy loam (van Genuchten n 1.89) in 0.02 m layers without groundwater model drains from
// the computed state with the table at 1.01 m, without rain, through the baseflow QB exp(-D/L) of its
// subbasin (QB 5 mm/h and L 1 m; 20 mm/h and 0.5 m), with one and six soil sub-steps an hour, for 240 h,
// against the Richards equation of the same column (RichardsColumn): the table falls through the saturated
// layers as they give their water, never rises (by more than the tenths of a millimetre the iteration
// leaves in a sub-step of ten minutes), lies within 2 cm of the reference's while that has not
// reached the bottom, and the outflow follows it within 7 % every hour (the first hours', taken with the
// table at the start of the hour, most off) and within 2 % over the ten days. Where the saturated layers
// only continued the head of the groundwater layer, the baseflow emptied that layer alone while they stayed
// full; the table, read from its suction, ran to the column's bottom and jumped back up by 0.65-0.9 m each
// time the next layer became the groundwater layer, up to 0.73 m off the reference's, and the outflow of
// the ten days came out 7 to 25 % short.
TEST(ColumnStep, ADrainingColumnFollowsARichardsEquationReference) {
  constexpr int N = 100;
  constexpr double dz = 0.02;
  const SoilTableEntry soil = ParsedSoil(
      "1 s method = MultipleHorizons { layers = 100; ksat = 1.228e-5; theta_sat = 0.41; theta_res = 0.065; "
      "alpha = 7.5; Par_n = 1.89; thickness = 0.02; }");
  constexpr int kHours = 240;
  const struct {
    double QB, L;  // mm per hourly step, m
  } subbasins[] = {{5, 1}, {20, 0.5}};
  for (const auto& b : subbasins) {
    RichardsColumn reference{0.065, 0.41, 7.5, 1.89, 1.228e-5, N, dz, b.QB / 1000 / kStep, b.L, {}};
    for (int j = 0; j < N; ++j) reference.h.push_back((j + 0.5) * dz - 1.01);
    std::vector<double> table(kHours + 1), outflow(kHours + 1);
    for (int hour = 1; hour <= kHours; ++hour) {
      const double before = reference.drained;
      reference.Run(kStep);
      table[size_t(hour)] = reference.Table();
      outflow[size_t(hour)] = 1000 * (reference.drained - before);
    }
    for (const int substeps : {1, 6}) {
      SCOPED_TRACE("QB " + std::to_string(b.QB) + ", L " + std::to_string(b.L) + ", sub-steps " +
                   std::to_string(substeps));
      Cell c(soil, N, 0, dz);
      c.ComputedState(50);
      c.s.soilSubsteps = substeps;
      c.s.soilSubstepSeconds = kStep / substeps;
      c.f.qbRedFactor = b.QB;
      c.f.kelsqlat = 1 / b.L;
      double total = 0, totalReference = 0, previous = c.state.table.distance;
      for (int hour = 1; hour <= kHours; ++hour) {
        const double water = c.Water();
        double drained = 0;
        for (int k = 0; k < substeps; ++k) {
          c.Step();
          drained += c.res.baseflow;
          // The table never rises but for the noise of the iteration (up to 0.2 mm within a sub-step).
          ASSERT_LE(c.state.table.distance, previous + 5e-4) << "hour " << hour;
          previous = std::min(previous, c.state.table.distance);
        }
        ASSERT_NEAR(water - c.Water(), drained, 1e-9) << "hour " << hour;
        if (table[size_t(hour)] < N * dz - 0.02) {
          EXPECT_NEAR(-c.state.table.distance, table[size_t(hour)], 0.02) << "hour " << hour;
        }
        EXPECT_NEAR(drained, outflow[size_t(hour)], 0.07 * outflow[size_t(hour)]) << "hour " << hour;
        total += drained;
        totalReference += outflow[size_t(hour)];
      }
      EXPECT_NEAR(total, totalReference, 0.02 * totalReference);
    }
  }
}

// A 2.1 m loam column (that of the thin band at rest: van Genuchten n 1.56, Ks 10.4 mm/h) of 45 layers of
// 0.04 m, a band of 20 layers of 5 mm and 5 layers of 0.04 m drains from the computed state with its table at
// 1.5 m, without rain, through the baseflow QB exp(-D/L) of its subbasin (QB 2 mm/h, L 1 m) for 145 h, in
// which its table passes the band, against the Richards equation of the same layers (RichardsColumn), with
// one and twelve soil sub-steps an hour and max_iterations 100 and 1000. Near its balance point in the
// nearly saturated thin layers a flux passes from cut to free and back now and then while the iteration
// closes in; an hourly water sub-step takes up to 200 iterations to settle. Every iteration that settles is
// left as the flow takes it, so the table never rises (by more than 0.5 mm in an hour), lies within 5.5 cm of
// the reference's with hourly sub-steps (behind it while it passes the band) and within 1.5 cm with
// five-minute ones, and 100 and 1000 iterations give the same columns where every water sub-step settles
// within 100. Where each iteration not settled within 20 iterates held every cut that had passed from cut to
// free and back, the held cuts made a jagged profile of the band, the table stood 8.5 cm off the reference's
// at 145 h (7.2 cm with 1000 iterations) and with twelve sub-steps it rose by 0.96 mm in an hour.
TEST(ColumnStep, ABandOfThinLayersDrainsAsARichardsSolution) {
  constexpr int N = 70;
  const SoilTableEntry soil = ParsedSoil(
      "1 s method = MultipleHorizons { layers = 45 20 5; ksat = 2.889e-6; theta_sat = 0.43; theta_res = 0.078; "
      "alpha = 3.6; Par_n = 1.56; thickness = 0.04 0.005 0.04; }");
  constexpr int kHours = 145;
  constexpr double QB = 2, L = 1;  // mm per hourly step, m
  RichardsColumn reference{0.078, 0.43, 3.6, 1.56, 2.889e-6, N, 0, QB / 1000 / kStep, L, {}};
  for (int j = 1; j <= N; ++j) reference.layers.push_back(soil.thickness[size_t(SoilLayer(soil, j))]);
  for (int j = 0; j < N; ++j) reference.h.push_back(reference.Middle(size_t(j)) - 1.5);
  std::vector<double> table(kHours + 1);
  for (int hour = 1; hour <= kHours; ++hour) {
    reference.Run(kStep);
    table[size_t(hour)] = reference.Table();
  }
  ASSERT_GT(table[kHours], 1.9);  // the reference's table has passed the band
  const struct {
    int substeps;
    double maxIterations, off;  // m the table may lie from the reference's
  } cases[] = {{1, 100, 0.055}, {1, 1000, 0.055}, {12, 100, 0.015}, {12, 1000, 0.015}};
  std::vector<double> columns[2];  // twelve sub-steps: after 100 and 1000 iterations
  for (const auto& k : cases) {
    // The sanitizers' build runs the hourly sub-steps with 100 iterations only.
    if (testutil::UnderSanitizers(k.substeps > 1 || k.maxIterations > 100, false)) continue;
    SCOPED_TRACE("sub-steps " + std::to_string(k.substeps) + ", max_iterations " +
                 std::to_string(int(k.maxIterations)));
    Cell c(soil, N, 0);
    c.LayersOfTheSoil();
    c.ComputedState(37);  // the table at the middle of layer 38, 1.5 m deep
    c.s.soilSubsteps = k.substeps;
    c.s.soilSubstepSeconds = kStep / k.substeps;
    c.s.maxIterations = k.maxIterations;
    c.f.qbRedFactor = QB;
    c.f.kelsqlat = 1 / L;
    int unconverged = 0;
    for (int hour = 1; hour <= kHours; ++hour) {
      const double water = c.Water(), before = c.state.table.distance;
      double drained = 0;
      for (int sub = 0; sub < k.substeps; ++sub) {
        c.Step();
        drained += c.res.baseflow;
        unconverged += c.res.unconverged;
      }
      ASSERT_NEAR(water - c.Water(), drained, 1e-9) << "hour " << hour;
      ASSERT_LE(c.state.table.distance - before, 5e-4) << "hour " << hour;
      ASSERT_NEAR(-c.state.table.distance, table[size_t(hour)], k.off) << "hour " << hour;
    }
    if (k.maxIterations > 100) {
      EXPECT_EQ(unconverged, 0);
    }
    if (k.substeps > 1) columns[k.maxIterations > 100] = c.theta;
  }
  EXPECT_EQ(columns[0], columns[1]);
}

// A uniform column under a constant input of 0.5 mm/h with an exponential baseflow (2 mm/h with the table at
// the surface, falling by e per metre) settles where the baseflow equals the input: the table at ln(4) m.
// Its layered table swings between two layers around that place, so the outflow and the table are judged
// by their means over many swings, and the profile where the swings no longer reach: there the flux is the
// input and the water contents follow the analytical steady profile of the Richards equation, dψ/dz =
// 1 - I/K(ψ) integrated upward from ψ = 0 at the table.
TEST(ColumnStep, SteadyStateUnderAConstantInput) {
  constexpr int N = 30;
  Soils soils(N);
  const SoilTableEntry& soil = soils.loam;
  const double input = 0.5;                  // mm per hour
  const double I = input / 1000 / kStep;     // m/s
  const double table = std::log(2.0 / 0.5);  // m below the surface
  Cell c(soil, N, 0);
  c.Hydrostatic(table);
  c.f.qbRedFactor = 2.0;
  c.f.kelsqlat = 1.0;
  c.f.waterInput = input;
  for (int step = 0; step < 6000; ++step) c.Step();
  double baseflow = 0, distance = 0;
  constexpr int kSteps = 14000;
  for (int step = 0; step < kSteps; ++step) {
    c.Step();
    baseflow += c.res.baseflow / kSteps;
    distance += c.state.table.distance / kSteps;
  }
  EXPECT_NEAR(baseflow, input, 0.01 * input);
  EXPECT_NEAR(distance, -table, 0.05);

  auto K = [&](double psi) { return soil.ksat[1] * soil.RelativeConductivity(1, soil.ThetaFromSuction(1, psi), 1.0); };
  std::vector<double> suction;  // at heights 0, dz, 2 dz, ... above the table
  const double dz = 1e-4;
  double psi = 0;
  for (double zeta = 0; zeta < table + 0.1; zeta += dz) {
    suction.push_back(psi);
    const double half = psi + 0.5 * dz * (1 - I / K(psi));  // midpoint rule
    psi += dz * (1 - I / K(half));
  }
  for (int j = 1; j <= 4; ++j) {
    const double h = table - (j - 0.5) * 0.1;  // height of the layer middle above the table
    EXPECT_NEAR(c.theta[size_t(j)], soil.ThetaFromSuction(1, suction[size_t(h / dz)]), 0.003) << "layer " << j;
    if (j < 4) {
      EXPECT_NEAR(c.q[size_t(j)], -I, 0.05 * I) << "layer " << j;
    }
  }
}

// A 2 m column of 0.02 m layers under 2 mm/h of rain, whose exponential baseflow (10 mm/h with the table at the
// surface, falling by e per metre) drains the table to the column bottom before the rain gets there. Were the bottom
// layer, drained to its drained water content, to conduct as drained, it would seal the column: the water above
// could not reach the table, would fill the column from the top, and 98 % of the rain would run off for weeks. The
// table comes back to where the baseflow equals the rain, ln 5 m deep, and all the rain leaves as baseflow, with
// hourly and 10-minute sub-steps.
TEST(ColumnStep, ATableDrainedToTheColumnBottomComesBackUnderRain) {
  constexpr int N = 100;
  Soils soils(N);
  for (const int substeps : {1, 6}) {
    SCOPED_TRACE(substeps);
    Cell c(soils.fine, N, 0, 0.02);
    c.Hydrostatic(1.0);
    c.s.soilSubsteps = substeps;
    c.s.soilSubstepSeconds = kStep / substeps;
    c.f.qbRedFactor = 10;  // mm per hourly model step
    c.f.kelsqlat = 1;
    c.f.waterInput = 2.0 / substeps;
    double deepest = 0, runoff = 0, baseflow = 0;
    for (int hour = 1; hour <= 360; ++hour) {
      for (int k = 0; k < substeps; ++k) {
        c.Step();
        deepest = std::min(deepest, c.state.table.distance);
        if (hour > 240) {
          runoff += c.res.directflow;
          baseflow += c.res.baseflow;
        }
      }
    }
    EXPECT_NEAR(deepest, -2.0, 1e-9);  // the table did reach the bottom
    EXPECT_EQ(runoff, 0.0);
    EXPECT_NEAR(baseflow, 2.0 * 120, 0.01 * 2.0 * 120);
    EXPECT_NEAR(c.state.table.distance, -std::log(5.0), 0.01);
  }
}

// The same column under 0.2 mm/h with one sub-step an hour and a baseflow that equals the rain with the table 0.70 m
// deep, on a layer boundary. A table layer judged by the suction of its trial water content would start, each time
// the table passed from one layer to another, a cycle of about 60 h: water rising out of a table above the heads
// over it would be held back, the rain would pile up above the table while the baseflow drained its layer, and the
// pile would fall through at up to 14 times the rain. The table settles (from 0.6 m, within 200 h): with a converged
// iteration every hour's flux equals the rain within 10 % at every depth above the table, which lies where the
// baseflow equals the rain (within half a layer). With the default tolerance the iteration stops before the nearly
// saturated layers over the table agree, and their fluxes alternate from hour to hour, but the table stays within a
// centimetre and over 100 h the fluxes average the rain within 5 % at every depth. (The groundwater layer, the lowest
// unsaturated one, may pass to the next layer and back as the table passes a few millimetres under the middle of
// that layer.)
TEST(ColumnStep, TheTableSettlesUnderALightRain) {
  constexpr int N = 100;
  Soils soils(N);
  const double input = 0.2;                // mm per hour
  const double I = input / 1000 / kStep;  // m/s
  const double depth = 0.70;
  const struct {
    double maxError, maxIterations;
    bool converged;
  } cases[] = {{1e-7, 1000, true}, {1e-5, 100, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.maxError);
    Cell c(soils.fine, N, 0, 0.02);
    c.Hydrostatic(0.6);
    c.s.maxError = k.maxError;
    c.s.maxIterations = k.maxIterations;
    c.f.qbRedFactor = input * std::exp(depth);
    c.f.kelsqlat = 1;
    c.f.waterInput = input;
    for (int hour = 0; hour < 200; ++hour) c.Step();
    constexpr int kHours = 100;
    std::vector<double> mean(size_t(N), 0.0);
    double lowest = 1e9, highest = -1e9, shallowest = -1e9, deepest = 0;
    int top = N, bottom = 1;  // the groundwater layers of the 100 h
    for (int hour = 0; hour < kHours; ++hour) {
      c.Step();
      const int g = int(c.state.table.level);
      top = std::min(top, g);
      bottom = std::max(bottom, g);
      for (int j = 1; j < N; ++j) mean[size_t(j)] += -c.q[size_t(j)] / I / kHours;
      for (int j = 1; j < g; ++j) {
        const double ratio = -c.q[size_t(j)] / I;
        lowest = std::min(lowest, ratio);
        highest = std::max(highest, ratio);
      }
      shallowest = std::max(shallowest, c.state.table.distance);
      deepest = std::min(deepest, c.state.table.distance);
    }
    EXPECT_LE(bottom - top, 1);
    for (int j = 1; j < top; ++j) EXPECT_NEAR(mean[size_t(j)], 1.0, 0.05) << "layer " << j;
    if (k.converged) {
      EXPECT_GT(lowest, 0.9);
      EXPECT_LT(highest, 1.1);
      // The table lies within half a layer of that place: where the suction of the groundwater layer puts it.
      EXPECT_NEAR(deepest, -depth, 0.0101);
      EXPECT_NEAR(shallowest, -depth, 0.0101);
    } else {
      EXPECT_GT(lowest, -1.0);
      EXPECT_LT(highest, 4.0);
      EXPECT_LT(shallowest - deepest, 0.01);
    }
  }
}

// A cell at the edge of the example's grid, drained by the groundwater model at 0.5 mm/h without rain: the
// example's loam (layers of 0.1, 0.15 and 0.3 m), started at rest with the table in the middle of the layer
// below the groundwater layer, shallow and deep, with one and four soil sub-steps an hour. For four days the
// groundwater layer never holds relatively less water than the layer above it, and the water balance closes
// (what the column lost is the baseflow). Were a drained groundwater layer headed no lower than the middle of
// the saturated layer under it, the layer above, in equilibrium with that head, would give it no water: the
// baseflow would take it towards its content at 3.45 m suction, below the layer above in relative saturation
// within hours.
TEST(ColumnStep, ADrainedGroundwaterLayerIsFedFromAbove) {
  const SoilTableEntry soil = ParsedSoil(
      "1 loam method = MultipleHorizons { layers = 3 4 5; thickness = 0.1 0.15 0.3; ksat = 2e-5 1e-5 4e-6; "
      "theta_sat = 0.46 0.44 0.40; theta_res = 0.05 0.05 0.04; alpha = 2.0 1.8 1.2; Par_n = 1.40 1.35 1.30; }");
  constexpr int N = 12;
  const double baseflow = 0.5 / 1000 / kStep;  // m/s
  for (const int g : {5, 8})
    for (const int substeps : {1, 4}) {
      SCOPED_TRACE("groundwater layer " + std::to_string(g) + ", sub-steps " + std::to_string(substeps));
      Cell c(soil, N, 0);
      c.s.groundwaterModel = true;
      c.s.soilSubsteps = substeps;
      c.s.soilSubstepSeconds = kStep / substeps;
      c.LayersOfTheSoil();
      c.ComputedState(g);
      double drained = 0;
      for (int step = 1; step <= 96 * substeps; ++step) {
        c.state.table.baseflow = baseflow;
        const double before = c.Water();
        c.Step();
        const double out = c.real[0] + c.res.directflow + c.res.interflow + c.res.baseflow;
        ASSERT_NEAR(-out, c.Water() - before, 1e-9 * before) << "step " << step;
        drained += c.res.baseflow;
        const int h = int(c.state.table.level);
        ASSERT_GE(h, 2);
        const auto saturation = [&](int j) {
          return c.theta[size_t(j)] / soil.theta_sat[size_t(SoilLayer(soil, j))];
        };
        ASSERT_LE(saturation(h - 1), saturation(h) + 1e-3) << "step " << step << ", groundwater layer " << h;
      }
      EXPECT_NEAR(drained, 0.5 * 96, 1e-6);  // the column could give all of it
    }
}

// A table on a layer boundary: the two top layers of a loam column dried by a hot spell below their drained
// content over saturated layers, groundwater feeding the column from below at 0.01 mm an hour. The table lies
// at the top of the saturated layers, and their water rises into the dry layer over them by capillary rise
// while the water fed from below wets it: the table leaves the boundary and the column's balance closes.
// (Headed by the dry layer's suction as its groundwater layer, the saturated layers never gave it water, and
// the table stayed on the boundary for a month.)
TEST(ColumnStep, ATableOnALayerBoundaryUnderADryLayerMoves) {
  constexpr int N = 20;
  Soils soils(N);
  const SoilTableEntry& loam = soils.loam;
  Cell c(loam, N, 0.45);
  c.s.groundwaterModel = true;
  c.theta[1] = 0.07;
  c.theta[2] = 0.08;
  ASSERT_LT(c.theta[2], DrainedTheta(loam, 2));
  c.state.table = {0, 2, 0.08, -0.2};
  double rise = 0, fed = 0;
  for (int step = 0; step < 24; ++step) {
    c.state.table.baseflow = -0.01 / 1000 / kStep;
    const double before = c.Water();
    c.Step();
    ASSERT_NEAR(-(c.real[0] + c.res.directflow + c.res.interflow + c.res.baseflow), c.Water() - before, 1e-9 * before);
    rise += c.res.capillaryRise;
    fed -= c.res.baseflow;
  }
  EXPECT_LT(c.state.table.distance, -0.2);
  EXPECT_LT(rise, -1.0);  // mm: far more than the 0.24 mm fed from below
  EXPECT_NEAR(fed, 0.24, 1e-9);
  EXPECT_GT(c.theta[2], 0.08 + 0.001);
}

// The recharge is the water that crossed the table, wherever the table went: the saturated zone's store
// (the water below the table above the drained contents) changes by the recharge less the baseflow. The
// fine column's table rises from 1.81 m to the surface under 5 mm/h for 96 h. Before the rain reaches the
// table no water joins the saturated zone: the baseflow lowers the table, the store below it does not grow,
// and the recharge stays at most the baseflow.
TEST(ColumnStep, RechargeIsTheWaterThatCrossedTheTable) {
  constexpr int N = 100;
  Soils soils(N);
  const SoilTableEntry& soil = soils.fine;
  auto store = [&](const Cell& c) {  // mm
    const double table = c.z[0] + c.state.table.distance;
    double s = 0;
    for (int j = 1; j <= N; ++j) {
      const double below = std::clamp(table - c.z[size_t(j)], 0.0, 0.02);
      s += 1000 * below * std::max(0.0, c.theta[size_t(j)] - DrainedTheta(soil, j));
    }
    return s;
  };
  for (const int substeps : {1, 4}) {
    SCOPED_TRACE(substeps);
    Cell c(soil, N, 0, 0.02);
    c.Hydrostatic(1.81);
    c.s.soilSubsteps = substeps;
    c.s.soilSubstepSeconds = kStep / substeps;
    c.f.qbRedFactor = 0.5;
    c.f.kelsqlat = 1;
    c.f.waterInput = 5.0 / substeps;
    const double first = store(c);
    double recharge = 0, baseflow = 0;
    for (int step = 1; step <= 96 * substeps; ++step) {
      const double before = store(c);
      c.Step();
      ASSERT_NEAR(c.res.recharge, store(c) - before + c.res.baseflow, 1e-9) << "step " << step;
      EXPECT_EQ(c.res.percolation + c.res.capillaryRise, c.res.recharge);
      if (step <= 6 * substeps) {
        EXPECT_LE(c.res.recharge, c.res.baseflow + 1e-12) << "step " << step;
      }
      recharge += c.res.recharge;
      baseflow += c.res.baseflow;
    }
    EXPECT_EQ(c.state.table.distance, 0.0);  // the table reached the surface
    EXPECT_NEAR(recharge, store(c) - first + baseflow, 1e-9 * recharge);
    EXPECT_GT(recharge, 400.0);
  }
}

// Rain on a dry column: the wetting front (the deepest layer wetter than at the start) only moves down, and
// the water content behind it never falls while the rain lasts.
TEST(ColumnStep, WettingFrontMovesDownMonotonically) {
  constexpr int N = 30;
  Soils soils(N);
  for (int method : {2, 3}) {
    Cell c(soils.loam, N, 0.08);
    c.s.method = method;
    c.s.minStep = 30;
    c.f.waterInput = 4.0;  // mm per hour, below ksat (36 mm/h)
    int front = 0;
    std::vector<double> previous = c.theta;
    for (int step = 0; step < 72; ++step) {
      c.Step();
      int now = 0;
      for (int j = 1; j <= N; ++j)
        if (c.theta[size_t(j)] > 0.08 + 1e-4) now = j;
      EXPECT_GE(now, front) << method << " step " << step;
      for (int j = 1; j <= now; ++j) EXPECT_GE(c.theta[size_t(j)], previous[size_t(j)] - 1e-9) << j;
      front = now;
      previous = c.theta;
    }
    EXPECT_GT(front, 5) << method;
    EXPECT_LT(front, N) << method;
  }
}

// A table never placed (groundwater layer 0, as a start without any saturated layer leaves it) no longer
// freezes the column: it behaves exactly as with its table found, and a wet column drains.
TEST(ColumnStep, ATableNeverPlacedIsFoundBeforeTheFlow) {
  constexpr int N = 10;
  Soils soils(N);
  Cell placed(soils.loam, N, 0.35), stale(soils.loam, N, 0.35);
  placed.state.table.level = N;
  stale.state.table.level = 0;
  for (Cell* c : {&placed, &stale}) {
    c->f.qbRedFactor = 1.0;
    c->f.kelsqlat = 1.0;
  }
  for (int step = 0; step < 24; ++step) {
    placed.Step();
    stale.Step();
  }
  for (int j = 1; j <= N; ++j) EXPECT_EQ(stale.theta[size_t(j)], placed.theta[size_t(j)]) << j;
  EXPECT_LT(stale.theta[1], 0.35 - 0.01);  // it drained
}

// A stored water content above the soil's saturation (a state from another soil table) is pushed up through
// the surface: that water runs off instead of vanishing.
TEST(ColumnStep, WaterPushedUpThroughTheSurfaceRunsOff) {
  constexpr int N = 10;
  Soils soils(N);
  Cell c(soils.loam, N, 0.45);
  c.Hydrostatic(0.0);
  c.theta[1] = 0.5;
  const double before = c.Water();
  c.Step();
  EXPECT_LT(c.res.surfaceFlux, 0.0);  // upward through the surface
  EXPECT_NEAR(c.res.directflow, before - c.Water(), 1e-9);
  EXPECT_NEAR(c.res.directflow, 0.05 * 0.1 * 1000, 1e-6);
}

// The groundwater model filling a saturated column from below pushes its water up through the surface: it
// runs off with the tracer groundwater's water brings, at the concentration groundwater's layer 1 mixed to
// (2 mg/l; an amount for a tracer that does not evaporate: the column and what ran off gained 2 mg/l times the
// water groundwater fed, and the risen water took 2 mg/l of it) and, for one that evaporates, at the
// concentration of the water below the table (2, which the layers keep), though neither the input nor the
// surface store hold any tracer.
TEST(ColumnStep, GroundwaterPushedUpThroughTheSurfaceRunsOffWithItsTracer) {
  constexpr int N = 10;
  Soils soils(N);
  for (const double maxPonding : {0.0, 1.0}) {
    SCOPED_TRACE(maxPonding);
    Cell c(soils.loam, N, 0.45);
    c.Hydrostatic(0.0);
    c.s.groundwaterModel = true;
    c.f.maxPonding = maxPonding;
    c.state.table.baseflow = -1e-6;  // m/s into the column
    TracerInfo info[2];
    info[0].max_conc = info[1].max_conc = 1e9;
    info[1].evaporating = 1;
    std::vector<std::vector<double>> stack(2, std::vector<double>(size_t(N) + 1, 0.0)), start = stack;
    for (int l = 1; l <= N; ++l) {
      stack[0][size_t(l)] = 2 * c.theta[size_t(l)] * 0.1 * 1000;
      stack[1][size_t(l)] = 2;
    }
    double* value[2] = {stack[0].data(), stack[1].data()};
    double* work[2] = {start[0].data(), start[1].data()};
    const double input[2] = {0, 0}, groundwater[2] = {2, 2};
    double risen[2], w1[2], w2[2], w3[2], qd[2], qi[2], qb[2], qx[2];
    c.state.tracers = CellTracers{2, info, value, work, input, nullptr, risen, w1, w2, w3, qd, qi, qb, qx};
    c.state.tracers.groundwaterConc = groundwater;
    double before = 0;
    for (int l = 1; l <= N; ++l) before += stack[0][size_t(l)];
    c.Step();
    ASSERT_GT(c.res.directflow, 1.0);
    double after = 0;  // the layers and the pond
    for (int l = 0; l <= N; ++l) after += stack[0][size_t(l)];
    EXPECT_NEAR(qd[0] + after - before, 2 * 1e-6 * kStep * 1000, 1e-9);
    ASSERT_EQ(c.res.substeps, 1);
    const double risenMm = c.res.directflow + c.state.ponding;
    EXPECT_NEAR(qd[0] + stack[0][0], 2 * risenMm, 1e-9);
    EXPECT_NEAR(qd[1], 2, 1e-12);
    for (int l = 1; l <= N; ++l) EXPECT_NEAR(stack[1][size_t(l)], 2, 1e-12) << l;
  }
}

// An overflowing pond passes on only the water left on the surface above its capacity: with 100 mm of rain
// on a column that takes part of it, the direct flow is what neither the soil nor the 8 mm pond hold. The
// pond of a lake's cell keeps all of it, above its capacity too: routing lets out what stands above the
// lake's top, and an overflow would run back into the lake as its inflow.
TEST(ColumnStep, AnOverflowingPondPassesOnOnlyItsOverflow) {
  constexpr int N = 10;
  Soils soils(N);
  for (const bool lake : {false, true}) {
    SCOPED_TRACE(lake ? "a lake's pond" : "a pond");
    Cell c(soils.loam, N, 0.2);
    c.f.maxPonding = 8;
    c.f.waterInput = 100;
    c.f.lakeCell = c.f.lakeHoldsPond = lake;
    c.Step();
    ASSERT_GT(c.res.totalInfiltration, 1.0);
    const double left = 100 - c.res.totalInfiltration;
    EXPECT_NEAR(c.state.ponding, lake ? left : 8.0, 1e-9);
    EXPECT_NEAR(c.res.directflow, lake ? 0.0 : left - 8, 1e-9);
    if (!lake) {
      EXPECT_EQ(c.res.infiltrationExcess, 0.0);
    }
  }
}

// A losing river gives a cell at most the share it was allotted for the soil sub-step, booked as a mean
// rate over the model step: a cell with four water sub-steps takes each litre once.
TEST(ColumnStep, RiverWaterStaysWithinTheCellsShare) {
  constexpr int N = 10;
  Soils soils(N);
  for (double share : {1.0, 1e-5}) {
    Cell c(soils.layered, N, 0.2);
    c.Hydrostatic(0.8);
    c.s.groundwaterModel = true;
    c.s.surfaceWaterInteraction = 2;
    c.s.method = 3;
    c.s.minStep = 600;
    c.f.waterInput = 5;  // four water sub-steps of 900 s (the top layers pass 0.1 m in 1000 s)
    RiverExchangeRecord record{};
    record.flowm3s = 5;
    record.speed = 0.5;
    c.f.river = {0.25, 5, 1e-5, 0, false, 0, &record, 0};
    c.f.riverShare = share;
    const double before = c.Water();
    c.Step();
    EXPECT_EQ(c.res.substeps, 4);
    EXPECT_GT(c.res.riverInfiltration, 0.0) << share;
    EXPECT_LE(c.res.riverTaken, share + 1e-15) << share;
    // The water taken from the river (m³ over the hour) is the water the cell gained from it (mm).
    EXPECT_NEAR(c.res.riverTaken * kStep / (100 * 100) * 1000, c.res.riverInfiltration, 1e-9) << share;
    const double out = c.real[0] + c.res.directflow + c.res.interflow + c.res.baseflow;
    EXPECT_NEAR(c.f.waterInput + c.res.riverInfiltration - out, c.Water() - before, 1e-9) << share;
    if (share < 1) {
      // Each water sub-step may take at the rate of what is left of the share, a quarter of the hour long.
      EXPECT_NEAR(c.res.riverTaken, share * (1 - std::pow(0.75, 4)), 1e-15);
    }
  }
}

// Method 3 lets no layer above the table pass more than its thickness per water sub-step: with rain every
// layer counts with its saturated conductivity (0.1 m / 1e-4 m/s = 1000 s on the layered soil), without
// rain with its relative conductivity; the shortest sub-step bounds their number.
TEST(ColumnStep, DynamicSubstepsFollowTheFastestLayer) {
  constexpr int N = 10;
  Soils soils(N);
  const struct {
    bool layered;
    double input, minStep;
    int expected;
  } rows[] = {{true, 1.0, 10, 4}, {true, 1.0, 2000, 2}, {true, 1.0, 5000, 1}, {false, 1.0, 10, 1}, {true, 0.0, 10, 1}};
  for (const auto& row : rows) {
    Cell c(row.layered ? soils.layered : soils.loam, N, 0.15);
    c.s.method = 3;
    c.s.minStep = row.minStep;
    c.f.waterInput = row.input;
    c.Step();
    EXPECT_EQ(c.res.substeps, row.expected) << row.layered << " " << row.minStep;
  }
}

// With more than 10 mm of solid snow the subbasin's share of the input runs off over the snow; at exactly
// 10 mm it does not.
TEST(ColumnStep, SnowCoverShedsItsShareOnlyAboveTenMillimetres) {
  constexpr int N = 10;
  Soils soils(N);
  for (double snow : {10.0, 10.1}) {
    Cell c(soils.loam, N, 0.2);
    c.f.waterInput = 8;
    c.f.snowGrid = true;
    c.f.solidSnow = snow;
    c.f.snowRunoffFraction = 0.25;
    c.Step();
    // The soil takes all that reaches it; only the snow-melt runoff leaves at the surface.
    EXPECT_NEAR(c.res.directflow, snow > 10 ? 2.0 : 0.0, 1e-9) << snow;
    EXPECT_NEAR(c.res.totalInfiltration, snow > 10 ? 6.0 : 8.0, 1e-9) << snow;
  }
}

// A dump shows the column's work arrays whole: a cell computed on work arrays that a different cell used
// before gives the same dump as on fresh ones (a thread reuses its arrays for cells of any rows, and a
// dump must not show the suctions and water contents of the thread's previous cell). Three water sub-steps,
// each with an event (a baseflow beyond -10 m/s).
TEST(ColumnStep, ADumpShowsNothingOfThePreviousCell) {
  constexpr int N = 10;
  Soils soils(N);
  struct Sink : ColumnDumpSink {
    std::vector<SoilDumpRecord> seen;
    void Event(const SoilDumpEvents&, int, const SoilDumpRecord& snapshot, const SoilDumpRecord& current,
               double) override {
      seen.push_back(snapshot);
      seen.push_back(current);
    }
  };
  SoilDumpLayout layout;
  layout.soilLayers = N;
  layout.vegLayers = Cell::V;
  auto dumped = [&](ColumnStorage* used) {
    Cell c(soils.layered, N, 0.2);
    c.Hydrostatic(0.75);
    c.s.method = 3;
    c.s.minStep = 1200;  // three water sub-steps of the rain (the top layers pass 0.1 m in 1000 s)
    c.s.groundwaterModel = true;
    c.s.dump.dumpMode = true;
    c.f.waterInput = 5;
    Sink sink;
    SoilDumpRecord snapshot(layout), current(layout);
    ColumnDumpCell d;
    d.sink = &sink;
    d.snapshot = &snapshot;
    d.current = &current;
    c.f.dump = &d;
    c.state.table.baseflow = -10.5;
    SoilColumnStep(c.s, c.cell, c.f, c.veg, c.demand, c.real, Cell::V, c.state, used ? used->column : c.store.column,
                   c.res);
    EXPECT_EQ(c.res.substeps, 3);
    return sink.seen;
  };
  const std::vector<SoilDumpRecord> fresh = dumped(nullptr);
  // Another cell first: a drier loam with its table deeper and river water, on the same arrays.
  Cell other(soils.loam, N, 0.15);
  other.Hydrostatic(0.95);
  other.s.method = 3;
  other.s.groundwaterModel = true;
  other.s.surfaceWaterInteraction = 2;
  RiverExchangeRecord record{};
  record.flowm3s = 5;
  record.speed = 0.5;
  other.f.river = {0.25, 5, 1e-5, 0, false, 0, &record, 0};
  other.f.riverShare = 1;
  other.f.waterInput = 3;
  other.Step();
  const std::vector<SoilDumpRecord> reused = dumped(&other.store);
  ASSERT_EQ(fresh.size(), 6u);
  ASSERT_EQ(reused.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i)
    for (int b = 0; b < kDumpColumnBlocks; ++b) EXPECT_EQ(reused[i].column[b], fresh[i].column[b]) << i << " " << b;
}

TEST(ColumnStep, MakesNoAllocation) {
  constexpr int N = 10;
  Soils soils(N);
  Cell c(soils.loam, N, 0.2);
  c.s.method = 3;
  c.f.waterInput = 5;
  c.veg[1] = {true, StepPlant(), 0.4, 0.8, 0, 0};
  c.demand[1] = 0.2;
  const long before = gAllocations.load();
  c.Step();
#ifdef TAVREL_COUNTS_ALLOCATIONS
  EXPECT_EQ(gAllocations.load(), before);
#else
  (void)before;
#endif
}

}  // namespace

// ---------------------------------------------------------------- tile drains

// A loam column of 0.1 m layers, 2 m deep, at rest on a table 0.35 m deep, the groundwater model's baseflow
// 0, no water input, no evaporation: one hourly water sub-step with tile drains `depth` m deep in `layer`.
void DrainColumn(Cell& c, int layer, double depth, double spacing, double table) {
  c.Hydrostatic(table);
  c.s.method = 2;
  c.s.groundwaterModel = true;
  c.state.table.baseflow = 0;
  c.cell.drainageLayer = layer;
  c.cell.drainageDepth = depth;
  c.f.drainageDistance = spacing;
}

// With the table above the drains they take what Hooghoudt's steady discharge gives for the table's height
// over them, q = (8 K de h + 4 K h²) / L² (K 1e-5 m/s, h the height, L the spacing), de the equivalent
// depth of the D m of soil between the drains and the closed bottom, D / (1 + D/L (8/π ln(D / 0.05 m) - 3.4)),
// worked out by hand; the column loses exactly that water, booked with its interflow.
TEST(TileDrains, UnderTheTableTheyGiveHooghoudtsDischarge) {
  constexpr int N = 20;
  Soils soils(N);
  struct Case {
    const char* name;
    int layer;
    double depth, spacing, mm;
  } cases[] = {
      {"at 1 m, 20 m apart: h 0.65 m, D 1 m, de 0.82547 m", 10, 1.0, 20, 0.538421},
      {"at 1 m, 10 m apart: de 0.70281 m", 10, 1.0, 10, 1.924063},
      {"at 1.6 m, 40 m apart: h 1.25 m, D 0.4 m, de 0.39256 m", 16, 1.6, 40, 0.228951},
      {"on the closed bottom: h 1.65 m, 4 K h² / L² alone", 20, 2.0, 20, 0.980100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cell c(soils.loam, N, 0.4), undrained(soils.loam, N, 0.4);
    DrainColumn(c, k.layer, k.depth, k.spacing, 0.35);
    DrainColumn(undrained, 0, 0, 0, 0.35);
    ASSERT_DOUBLE_EQ(c.state.table.distance, -0.35);
    const double before = c.Water();
    c.Step();
    undrained.Step();
    EXPECT_NEAR(c.res.drainage, k.mm, 2e-6);
    EXPECT_DOUBLE_EQ(c.res.interflow, c.res.drainage);  // no slope: the drains' water is all the interflow
    EXPECT_NEAR(before - c.Water(), c.res.drainage + c.res.directflow + c.res.baseflow, 1e-9);
    EXPECT_LT(c.state.table.distance, undrained.state.table.distance);  // the drains lower the table
  }
}

// Never more than the water above the drains: drains 0.38 m deep and 0.2 m apart would take 75 mm an hour;
// they take the water the groundwater layer 3 holds above its drained content and the 0.08 m of the
// saturated layer 4 above them, and leave what lies below them. With the table below the drains only the
// unsaturated drain layer's water above the drained suction reaches them: none where that layer's suction
// is above it, some where the layer is wet.
TEST(TileDrains, NeverMoreThanTheWaterAboveThem) {
  constexpr int N = 20;
  Soils soils(N);
  const SoilTableEntry& loam = soils.loam;
  {
    Cell c(loam, N, 0.4);
    DrainColumn(c, 4, 0.38, 0.2, 0.35);
    const double w3 = DrainedTheta(loam, 3), w4 = DrainedTheta(loam, 4);
    const double above = 1000 * (0.1 * (c.theta[3] - w3) + 0.08 * (loam.theta_sat[4] - w4));
    c.Step();
    EXPECT_NEAR(c.res.drainage, above, 1e-9 * above);
    EXPECT_NEAR(c.theta[4], w4 + 0.2 * (loam.theta_sat[4] - w4), 1e-12);  // its 0.02 m below the drains stay
  }
  {
    Cell c(loam, N, 0.4);
    DrainColumn(c, 5, 0.5, 20, 5.0);  // layer 5 at 4.55 m of suction
    c.Step();
    EXPECT_EQ(c.res.drainage, 0.0);
  }
  {
    Cell c(loam, N, 0.4);
    DrainColumn(c, 5, 0.5, 20, 1.5);  // layer 5 at 1.05 m of suction
    const double held = 1000 * 0.1 * (c.theta[5] - DrainedTheta(loam, 5));
    c.Step();
    EXPECT_GT(c.res.drainage, 0.0);
    EXPECT_LE(c.res.drainage, held);
  }
}

namespace {

// The example basin's loam: 0.3 m of theta_s 0.46 (k_sat 2e-5 m/s) over 0.6 m of 0.44 (1e-5) over 1.5 m of
// 0.40 (4e-6), in layers of 0.1, 0.15 and 0.3 m, twelve down to 2.4 m.
const char* const kExampleLoam =
    "1 loam method = MultipleHorizons { layers = 3 4 5; thickness = 0.1 0.15 0.3; ksat = 2e-5 1e-5 4e-6; "
    "theta_sat = 0.46 0.44 0.40; theta_res = 0.05 0.05 0.04; alpha = 2.0 1.8 1.2; Par_n = 1.40 1.35 1.30; }";

// A column of its soil's own layers at rest on a table `depth` m deep (every layer holds the water content
// whose suction is the height of its middle above the table), without groundwater model, baseflow, water
// input or evaporation, `substeps` soil sub-steps of one water sub-step an hour; tile drains `drains` m
// deep and `spacing` m apart in the first layer whose bottom reaches them less 0.01 m.
void RestingDrainedColumn(Cell& c, double depth, double drains, double spacing, int substeps) {
  c.LayersOfTheSoil();
  const SoilTableEntry& soil = *c.cell.soil;
  int g = 1;
  for (int j = 1; j <= c.N; ++j) {
    const size_t l = size_t(SoilLayer(soil, j));
    const double height = c.Middle(j) - (kStepSurface - depth);
    c.theta[size_t(j)] = height > 0 ? soil.ThetaFromSuction(int(l), height) : soil.theta_sat[l];
    if (!IsSaturated(c.theta[size_t(j)], soil.theta_sat[l])) g = j;
  }
  c.state.table = {0, double(g), c.theta[size_t(g)], -depth};
  c.s.method = 2;
  c.s.soilSubsteps = substeps;
  c.s.soilSubstepSeconds = kStep / substeps;
  int layer = c.N;
  while (layer > 1 && kStepSurface - c.z[size_t(layer - 1)] >= drains - 0.01) --layer;
  c.cell.drainageLayer = layer;
  c.cell.drainageDepth = drains;
  c.f.drainageDistance = spacing;
}

// Hooghoudt's discharge (mm/h) by hand for drains 1 m deep in the example loam under a table `table` m deep:
// q = (8 Kb de h + 4 Ka h²) / L², h = 1 - table, Ka the thickness-weighted k_sat between the table and the
// drains, Kb 4e-6 m/s, de the equivalent depth of the 1.4 m down to the closed bottom (given).
double ExampleLoamHooghoudt(double table, double spacing, double de) {
  const double top[] = {0, 0.3, 0.9}, bottom[] = {0.3, 0.9, 2.4}, ksat[] = {2e-5, 1e-5, 4e-6};
  const double h = 1 - table;
  double Ka = 0;
  for (int k = 0; k < 3; ++k) Ka += ksat[k] * std::max(0.0, std::min(bottom[k], 1.0) - std::max(top[k], table)) / h;
  return (8 * 4e-6 * de * h + 4 * Ka * h * h) / (spacing * spacing) * 3.6e6;
}

}  // namespace

// The example's loam at rest on tables 0.1 to 0.5 m deep, drains 1 m deep and 10 or 20 m apart, 48 hours of
// 1, 4 and 12 soil sub-steps. In every soil sub-step the drains take Hooghoudt's rate for the table at its
// start, by hand, de = 1.4 / (1 + 1.4/L (8/π ln(1.4 / 0.05) - 3.4)) = 0.8177788 m at 10 m and 1.0324657 m at
// 20 m: hour by hour to 1e-6 while the table stands 0.1 m or more above them; the column loses that water
// and nothing else, and every iteration settles. One sub-step drains within 2 % of what twelve drain.
// Were the limiting of the flux below the groundwater layer to cut the drains' water with it, the drains
// would take Hooghoudt's 1.14 mm in the first hour from 0.35 m and nothing for 47 hours at 10 m with one
// sub-step (27.2 mm with twelve), and at 20 m every start would stall with one sub-step.
TEST(TileDrains, UnderTheTableEveryHourAtAnySubsteps) {
  const SoilTableEntry loam = ParsedSoil(kExampleLoam);
  constexpr int hours = 48;
  for (const auto& [spacing, de] : {std::pair{10.0, 0.8177788}, std::pair{20.0, 1.0324657}})
    for (const double table : {0.1, 0.2, 0.3, 0.4, 0.5}) {
      double drained[13] = {};
      for (const int substeps : {1, 4, 12}) {
        SCOPED_TRACE(testing::Message() << spacing << " m apart, table " << table << " m, " << substeps
                                        << " sub-steps");
        Cell c(loam, 12, 0);
        RestingDrainedColumn(c, table, 1.0, spacing, substeps);
        ASSERT_EQ(c.cell.drainageLayer, 8);
        const double water = c.Water();
        for (int h = 0; h < hours; ++h) {
          const bool above = c.state.table.distance >= -0.9;
          double hour = 0, hand = 0;
          for (int k = 0; k < substeps; ++k) {
            hand += ExampleLoamHooghoudt(-c.state.table.distance, spacing, de) / substeps;
            c.Step();
            ASSERT_EQ(c.res.unconverged, 0) << "hour " << h;
            ASSERT_EQ(c.res.interflow, c.res.drainage);  // no slope: the drains' water is all the interflow
            hour += c.res.drainage;
          }
          if (above) {
            ASSERT_NEAR(hour, hand, 1e-6 * hand) << "hour " << h;
          }
          drained[substeps] += hour;
        }
        EXPECT_NEAR(water - c.Water(), drained[substeps], 1e-9 * water);
      }
      EXPECT_NEAR(drained[1], drained[12], 0.02 * drained[12]) << spacing << " m apart, table " << table;
    }
}

// A uniform loam of 5 mm layers (k_sat 1e-5 m/s), 1.2 m deep, at rest on a table 0.35 m deep, drains 1 m deep
// and 20 m apart: in every hour of one and of four soil sub-steps they take Hooghoudt's rate for the table at
// the start of each, by hand (Ka = Kb = 1e-5 m/s, de of the 0.2 m below them 0.1997400 m), whether the
// iteration of the thin layers settles or stops at max_iterations. Were the limiting to cut their water with
// the flux from the saturated layer below, they would be off in most hours, the iterations called converged.
TEST(TileDrains, UnderTheTableOfThinLayers) {
  constexpr int N = 240;
  const SoilTableEntry thin = ParsedSoil(
      "1 loam method = MultipleHorizons { layers = 240; ksat = 1e-5; theta_sat = 0.45; theta_res = 0.05; "
      "alpha = 2.0; Par_n = 1.4; thickness = 0.005; }");
  const double de = 0.1997400, L = 20;
  for (const int substeps : {1, 4}) {
    SCOPED_TRACE(substeps);
    Cell c(thin, N, 0, 0.005);
    RestingDrainedColumn(c, 0.35, 1.0, L, substeps);
    for (int h = 0; h < testutil::UnderSanitizers(1, 6); ++h) {
      double hour = 0, hand = 0;
      for (int k = 0; k < substeps; ++k) {
        const double head = 1 + c.state.table.distance;
        hand += (8 * 1e-5 * de * head + 4 * 1e-5 * head * head) / (L * L) * 3.6e6 / substeps;
        c.Step();
        hour += c.res.drainage;
      }
      ASSERT_NEAR(hour, hand, 1e-6 * hand) << "hour " << h;
    }
  }
}

// Drains above the table take what their unsaturated layer gives them, 2 Kr Ks d / L: drains of one metre's
// length on every L square metres, fed from both sides through the layer's thickness d, a rate per area of
// the cell. The example's loam at rest on a table 1.5 m deep, drains 20 m apart, 0.5 m deep in layer 5 (0.15 m
// of k_sat 1e-5 m/s) and 1 m deep in layer 8 (0.3 m of 4e-6 m/s), a day of hourly steps on cells of 25 to
// 200 m: the same water on every cell, in the first hour 2 Kr Ks d / L by hand (Kr of the loam's curve at the
// layer's water content) to 1 %: 0.11 and 0.57 mm in the day. Counted once more per cellsize / L, they would
// take 0.14 and 1.10 mm on cells of 25 and 200 m from 0.5 m, 0.71 and 5.03 mm from 1 m.
TEST(TileDrains, AboveTheTableTheSameDepthOnEveryCellSize) {
  const SoilTableEntry loam = ParsedSoil(kExampleLoam);
  struct Case {
    double depth;
    int layer;
    double ksat, thickness;
  } cases[] = {{0.5, 5, 1e-5, 0.15}, {1.0, 8, 4e-6, 0.3}};
  for (const Case& k : cases) {
    double day[4] = {};
    const double sizes[] = {25, 50, 100, 200};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message() << k.depth << " m deep, cells of " << sizes[i] << " m");
      Cell c(loam, 12, 0);
      c.s.cellsize = sizes[i];
      RestingDrainedColumn(c, 1.5, k.depth, 20, 1);
      ASSERT_EQ(c.cell.drainageLayer, k.layer);
      const double kr = loam.RelativeConductivity(SoilLayer(loam, k.layer), c.theta[size_t(k.layer)], 1.0);
      const double hand = 2 * kr * k.ksat * k.thickness / 20 * 3.6e6;  // mm/h
      const double water = c.Water();
      for (int h = 0; h < 24; ++h) {
        c.Step();
        if (h == 0) {
          EXPECT_NEAR(c.res.drainage, hand, 0.01 * hand);
        }
        day[i] += c.res.drainage;
      }
      EXPECT_NEAR(water - c.Water(), day[i], 1e-9 * water);
      EXPECT_EQ(day[i], day[0]);
    }
  }
}
