// Water taken from the routed rivers and reservoirs by the soil columns and by irrigation: what a river
// cannot give in a step it owes to the next one, a withdrawal is debited once, reservoir water is counted
// over the outlet's own subbasin, and a continued run keeps what irrigation may take next.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "routing/reservoir.h"
#include "channelstorage.h"
#include "routingfixture.h"

using namespace routingtest;

namespace {

// The routing description a river exchange record belongs to (0: none).
int32_t DescriptionOf(const RiverExchangeRecord& r) {
  return r.description_no;
}

// A channel that neither stores nor delays: the outlet sees its input in the same step.
std::string Passing(double area) { return Channel(0.01, 0.01, 1, area); }

// Volume 0..10000 m³ releases 0..1 m³/s, 10000..100000 m³ releases 1..2 m³/s.
const std::string kSecondReservoirRules = "[abstraction_rule_reservoir_2]\n3 single column\n0 0\n10000 1\n100000 2\n\n";

std::string Reservoir(double v0) {
  std::ostringstream s;
  s << "   SP 2 (file = res2.txt V0 = " << v0 << ", C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)\n";
  return s.str();
}

// The record of a subbasin as irrigation leaves it for routing: the sum of the cells' amounts times their
// weights, the subbasin's relative area and the sum of the weights (here one weight per subbasin).
IrrigationRecord Demand(double mm, double relArea) { return IrrigationRecord{1, mm, 0, relArea, 1}; }

}  // namespace

// Subbasin 1 drains through a channel into outlet 2. The soil along it takes river water that the channel
// does not release (which the soil columns never do, being offered only the release): the channel's
// outflow falls to 0, never below, and the rest is taken from the next steps' water; over the run the
// water entering is the water leaving plus the water taken.
TEST(Withdrawals, RiverWaterTakenBeyondTheDischargeIsOwed) {
  std::vector<RiverExchangeRecord> rivers(4, RiverExchangeRecord{});  // outlives the model, which writes it
  Basin b;
  b.Runoff(2, 1, 0);
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Passing(6) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  m.SetRiverExchangeTable(rivers.data());
  ASSERT_EQ(rivers[1].catchment_area, 6);  // the element's catchment
  ASSERT_EQ(DescriptionOf(rivers[1]), 1);
  ASSERT_EQ(DescriptionOf(rivers[2]), 0);

  struct Step {
    double q1, q2, taken;  // runoff (mm) and water the soil took from the river of subbasin 1 (mm over 6 km²)
    double x1, owed;       // channel input of subbasin 1 after the debit, and what it still owes
  } steps[] = {{2, 1, 0, 2, 0}, {1, 1, 3, 0, 2}, {0.5, 2, 0, 0, 1.5}, {5, 0, 0, 3.5, 0}, {1, 1, 0.25, 0.75, 0}};
  double in = 0, out = 0, taken = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.q1 << " " << s.taken);
    rivers[1].taken_m3s = Cms(s.taken, 6);
    b.Runoff(s.q1, s.q2, 0);
    m.RunStep(1, 2, 3, 2001);
    // Outlet 2: 0.6 of its own runoff and 0.4 of the channel, in mm over its 15 km².
    EXPECT_NEAR(m.StepDischarge()[0][2], 0.6 * s.q2 + 0.4 * s.x1, 1e-8);
    EXPECT_NEAR(m.Owed(1), s.owed, 1e-8);
    EXPECT_EQ(rivers[1].taken_m3s, 0);  // refreshed by the step
    EXPECT_NEAR(rivers[1].flowm3s, Cms(s.q1, 6), 1e-12);
    in += 6 * s.q1 + 9 * s.q2;
    out += 15 * m.StepDischarge()[0][2];
    taken += 6 * s.taken;
  }
  EXPECT_NEAR(in, out + taken, 1e-7);
}

// Outlet 2 (with tributary 1) drains into outlet 3. Irrigation in subbasin 2 takes more than outlet 2
// carries: the outlet gives all it has and owes the rest, even in a step when it carries nothing; its
// water is debited at its own outlet only, never again where it enters the channel to outlet 3.
TEST(Withdrawals, OutletOwesWhatIrrigationTookBeyondItsDischarge) {
  Basin b;
  b.Runoff(0, 0, 0);
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Passing(6) +
                                           "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " + Passing(15) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  std::vector<IrrigationRecord> records(4, IrrigationRecord{});
  m.SetIrrigationRecords(records.data());
  struct Step {
    double q1, q2, q3, withdrawal;  // runoff (mm) and irrigation from subbasin 2's river (mm over 9 km²)
    double q2out, owed;             // outlet 2 after the debit (mm over 15 km²) and what it still owes
  } steps[] = {{0.5, 0.5, 1, 2, 0, 0.7}, {0, 0, 2, 2, 0, 1.9}, {5, 5, 0, 0, 3.1, 0}, {1, 2, 1, 1, 1, 0}};
  double in = 0, out = 0, irrigated = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.q1 << " " << s.withdrawal);
    for (int i = 1; i <= 3; ++i) records[size_t(i)] = Demand(i == 2 ? s.withdrawal : 0.0, kRel[i]);
    b.Runoff(s.q1, s.q2, s.q3);
    m.RunStep(1, 2, 3, 2001);
    EXPECT_NEAR(m.StepDischarge()[0][2], s.q2out, 1e-12);
    EXPECT_NEAR(m.Owed(2), s.owed, 1e-12);
    EXPECT_NEAR(m.StepDischarge()[0][3], 0.5 * s.q3 + 0.5 * s.q2out, 1e-12);
    in += 6 * s.q1 + 9 * s.q2 + 15 * s.q3;
    out += 30 * m.StepDischarge()[0][3];
    irrigated += 9 * s.withdrawal;
  }
  EXPECT_NEAR(in, out + irrigated, 1e-9);
}

// The same network with a tracer whose concentrations change from step to step. What outlet 2 cannot give
// irrigation it owes at the concentration the field received the water at (routing's offer), and gives it at
// that when it has the water: over the run the tracer that entered is the tracer that left outlet 3, plus
// what the field received, less what is still owed (mm x km² x mg/l: g). Where the outlet gives all its
// water and still owes, it gives all its tracer with it and owes the rest of the tracer the field received.
// (Paid at the river's concentration of the step that paid, with the river's tracer where it gave all its
// water left behind, 44 g of the 752 g that entered were lost at the third step, 5.1 g at the end.) A state
// file keeps the concentration of the debt; a file written without it owes at the offer's.
TEST(Withdrawals, OwedWaterIsGivenAtTheConcentrationItWasReceivedAt) {
  std::vector<TracerInfo> table(2);
  table[1].name = "cl_";
  const std::string control = Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Passing(6) +
                                      "\nTG 3 (AE = 30, AF = 1)\n   OL 2 " + Passing(15) + "\n");
  Basin b(1);
  abflussmodellklasse& m = b.Start(control, 1, table.data());
  ASSERT_EQ(b.error, 0) << b.Console();
  std::vector<IrrigationRecord> records(4, IrrigationRecord{});
  m.SetIrrigationRecords(records.data());
  struct Step {
    double q1, q2, q3, withdrawal;  // runoff (mm) and irrigation from subbasin 2's river (mm over 9 km²)
    double c1, c2, c3;              // the runoff's concentrations (mg/l)
  } steps[] = {{0.5, 0.5, 1, 0, 2, 3, 4},   {0.5, 0.5, 1, 2, 2.5, 2, 3}, {0, 0, 2, 2, 4, 5, 6},
               {5, 5, 0, 0, 2.5, 3, 1},     {1, 2, 1, 1, 2, 3.5, 4},     {1, 0.1, 1, 1.5, 3, 2, 2},
               {0.2, 0.1, 1, 1, 3, 2.5, 2}};
  double in = 0, out = 0, received = 0;
  int owedAtAnotherConcentration = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.q1 << " " << s.withdrawal);
    const double offered = m.GetMaxIrrigation()[1][2];
    for (int i = 1; i <= 3; ++i) records[size_t(i)] = Demand(i == 2 ? s.withdrawal : 0.0, kRel[i]);
    b.Runoff(s.q1, s.q2, s.q3);
    b.qg.rows[1][1] = s.c1;
    b.qg.rows[1][2] = s.c2;
    b.qg.rows[1][3] = s.c3;
    m.RunStep(1, 2, 3, 2001);
    owedAtAnotherConcentration += m.Owed(2) > 0 && std::fabs(m.OwedConcentration(1, 2) - m.StepDischarge()[1][2]) > 1;
    in += 6 * s.q1 * s.c1 + 9 * s.q2 * s.c2 + 15 * s.q3 * s.c3;
    out += 30 * m.StepDischarge()[0][3] * m.StepDischarge()[1][3];
    received += 9 * s.withdrawal * offered;
  }
  ASSERT_GT(m.Owed(2), 0.0);
  EXPECT_GT(owedAtAnotherConcentration, 0);
  const double owed = m.Owed(2), owedConc = m.OwedConcentration(1, 2);
  EXPECT_NEAR(in, out + received - 15 * owed * owedConc, 1e-12 * in);

  m.WriteStorageFile();
  const std::string state = testutil::ReadFile(b.dir.file("storage.ftz"));
  ASSERT_TRUE(Contains(state, " (owed withdrawals' tracer[1][1..3])\n")) << state;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "written without it");
    std::string text = state;
    if (!kept) {
      const size_t end = text.find(" (owed withdrawals' tracer[1][1..3])\n");
      const size_t start = text.rfind('\n', end) + 1;
      text.erase(start, end + std::string(" (owed withdrawals' tracer[1][1..3])\n").size() - start);
    }
    Basin c(1);
    testutil::WriteFile(c.dir.file("storage.ftz"), text);
    abflussmodellklasse& d = c.Build(control, 1, 1, table.data());
    ASSERT_EQ(c.error, 0) << c.Console();
    d.ReadStorageFile("storage.ftz", 1);
    EXPECT_EQ(d.Owed(2), owed);
    EXPECT_EQ(d.OwedConcentration(1, 2), kept ? owedConc : m.GetMaxIrrigation()[1][2]);
  }
}

// Outlet 2 with tributary 1, whose channel stores water (storage constant 3 h: a factor c = e^(-1/3)) but
// delays none. A field in subbasin 2 asks for more than the river carries and takes, step by step, the
// whole of what routing offers: what the channel releases from its store whatever runs into it, c times its
// last outflow over the outlet's catchment. The outlet always has it: nothing is ever owed, and the water
// that entered is the water that left, was withdrawn or is held. In a step without any runoff the outlet
// carries exactly the offer.
TEST(Withdrawals, IrrigationIsOfferedWhatTheOutletCarriesInAnyCase) {
  Basin b;
  abflussmodellklasse& m = b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(3, 3, 1, 6) + "\n"));
  ASSERT_EQ(b.error, 0) << b.Console();
  std::vector<IrrigationRecord> records(4, IrrigationRecord{});
  m.SetIrrigationRecords(records.data());
  const routingclass& d = *m.Description(1);
  ASSERT_EQ(d.Element(1).table.delta[1], 0);
  const double c = std::exp(-1.0 / 3);
  const double rel2 = m.GetAbfrel()[0][2], a2 = kRel[2];
  // mm over the irrigated area of subbasin 2 as mm over the outlet's catchment, and what the channel holds.
  auto overCatchment = [&](double mm) { return a2 / rel2 * mm; };
  auto held = [&]() { return 0.4 * testutil::ChannelElementStorage(d, 1, 1); };
  const double start = held();
  double in = 0, out = 0, withdrawn = 0;
  int offered = 0;
  for (int t = 1; t <= 60; ++t) {
    SCOPED_TRACE(t);
    const double offer = m.GetMaxIrrigation()[0][2];
    const bool dry = t % 10 == 0;
    const double q1 = dry ? 0.0 : RunoffAt(t), q2 = dry ? 0.0 : 0.5 * RunoffAt(t + 1);
    const double last = 0.4 * d.Element(1).table.Qaus[1][1];  // the channel's outflow into the outlet
    records[2] = dry ? Demand(0, a2) : Demand(offer, a2);
    b.Runoff(q1, q2, 0);
    m.RunStep(t % 24, 1 + t / 24, 3, 2001);
    EXPECT_EQ(m.Owed(2), 0);
    if (t > 1) {
      EXPECT_NEAR(overCatchment(offer), c * last, 1e-12);
    }
    if (dry) {
      EXPECT_NEAR(m.StepDischarge()[0][2], overCatchment(offer), 1e-12);
    }
    offered += offer > 0.01;
    in += 0.4 * q1 + 0.6 * q2;
    out += m.StepDischarge()[0][2];
    withdrawn += dry ? 0.0 : overCatchment(offer);
  }
  EXPECT_GT(offered, 50);
  EXPECT_NEAR(in + start, out + withdrawn + held(), 1e-10 * in);
}

// A field in subbasin 2 takes half of what the river at outlet 2 offers (its tributary 1 through a channel
// that stores (3 h) but does not delay, which passes the concentration of its inflow on with its outflow), at
// the concentration routing offered it with at the end of the step before, which the field receives; the
// runoff of subbasins 1 and 2 changes its concentration from step to step. The river gives the water at that
// concentration: the outlet's tracer (its discharge at its concentration) is what entered it less the
// field's, to round-off, every step, and the river's booking of what irrigation took holds the field's water
// and tracer. (Withdrawn at the concentration of the step, the outlet carried what the concentrations of two
// steps differ by times the field's water too much or too little.) A river that has less tracer than the
// water it gives would carry at that concentration (the runoff of the step before the last nearly without
// water and tracer, the field taking all the offer) gives all it has, its water flows on without tracer,
// and it owes the rest of the field's tracer without owing water; the last step (no irrigation) pays it.
// (Once such a river gave what it had and owed nothing: the field's tracer was made.)
TEST(Withdrawals, IrrigationTakesTheRiversTracerAtTheConcentrationItReceived) {
  std::vector<TracerInfo> table(2);
  table[1].name = "cl_";
  Basin b(1);
  abflussmodellklasse& m = b.Start(
      Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(3, 3, 1, 6) + "\n"), 1, table.data());
  ASSERT_EQ(b.error, 0) << b.Console();
  const routingclass& d = *m.Description(1);
  ASSERT_EQ(d.Element(1).table.delta[1], 0);
  std::vector<IrrigationRecord> records(4, IrrigationRecord{});
  m.SetIrrigationRecords(records.data());
  const double rel2 = m.GetAbfrel()[0][2], a2 = kRel[2];
  int differing = 0;
  const int steps = 32;
  double owedTracer = 0;  // mg/l times mm over the outlet's 15 km²
  for (int t = 1; t <= steps; ++t) {
    SCOPED_TRACE(t);
    const bool short_ = t == steps - 1, last = t == steps;
    const double offer = m.GetMaxIrrigation()[0][2], offered = m.GetMaxIrrigation()[1][2];
    const double asked = last ? 0.0 : (short_ ? 1.0 : 0.5) * offer;  // mm over the field's subbasin
    records[2] = Demand(asked, a2);
    const double q1 = short_ ? 1e-3 : RunoffAt(t), q2 = short_ ? 1e-3 : 0.5 * RunoffAt(t + 1);
    const double c1 = short_ ? 0.01 : 2 + 0.3 * std::sin(t), c2 = short_ ? 0.01 : 3 + 0.2 * std::cos(t);
    b.Runoff(q1, q2, 0);
    b.qg.rows[1][1] = c1;
    b.qg.rows[1][2] = c2;
    m.RunStep(t % 24, 1 + t / 24, 3, 2001);
    // mg/l times mm over the outlet's 15 km²: what entered the outlet (its own runoff and the channel's
    // outflow), what left it and what the field took
    const double water = 0.4 * d.Element(1).table.Qaus[1][1] + 0.6 * q2;
    const double entered = 0.4 * d.Element(1).table.Qaus[1][1] * c1 + 0.6 * q2 * c2;
    const double left = m.StepDischarge()[0][2] * m.StepDischarge()[1][2];
    const double irrigated = a2 / rel2 * asked;
    EXPECT_NEAR(m.StepDischarge()[0][2], water - irrigated, 1e-12);
    EXPECT_EQ(m.Owed(2), 0);
    const std::vector<double>& taken = d.RiverIrrigation();
    EXPECT_NEAR(taken[0], asked * 9000, 1e-9);  // m³ over the 9 km² of subbasin 2
    if (short_) {
      ASSERT_GT(m.StepDischarge()[0][2], 0.0);
      EXPECT_EQ(m.StepDischarge()[1][2], 0.0);
      EXPECT_NEAR(taken[1], entered * 15000, 1e-9);
      EXPECT_LT(taken[1], 0.5 * asked * 9000 * offered);
      owedTracer = irrigated * offered - entered;
      EXPECT_NEAR(m.OwedConcentration(1, 2), owedTracer, 1e-12);  // without water: the tracer itself
      continue;
    }
    EXPECT_NEAR(left + irrigated * offered + owedTracer, entered, 1e-12);
    EXPECT_EQ(m.OwedConcentration(1, 2), 0);
    owedTracer = 0;
    if (last) continue;
    EXPECT_NEAR(taken[1], asked * 9000 * offered, 1e-9);
    differing += asked > 0.01 && std::fabs(offered - entered / water) > 0.05;
  }
  EXPECT_GT(differing, 10);
}

// The soil along the river of subbasin 1 (a channel that stores, 3 h, but does not delay, into outlet 2)
// takes most of what routing offers it, at the concentration of the river's record, which the soil receives;
// the runoff's concentrations change from step to step. The channel gives the water at that concentration
// and its outflow keeps the rest of its tracer: the outlet's tracer is what entered it less what the soil
// received, to round-off, every step, with one routing sub-interval and with four. (Taken at the channel's
// concentration of the step, the outlet carried what the two concentrations differ by times the soil's
// water too much or too little.) In step 25 the runoff of subbasin 1 comes at 0.01 mg/l: the channel has
// less tracer than the soil's water at the record's concentration, gives all it has and owes the rest
// without owing water; the runoff of the next steps pays it where it enters the channel.
TEST(Withdrawals, TheSoilTakesTheRiversTracerAtTheConcentrationItReceived) {
  std::vector<TracerInfo> table(2);
  table[1].name = "cl_";
  for (const int nsub : {1, 4}) {
    SCOPED_TRACE(nsub);
    std::vector<RiverExchangeRecord> rivers(4, RiverExchangeRecord{});  // outlives the model, which writes it
    Basin b(1);
    abflussmodellklasse& m = b.Start(Control(Head("0.1 1000 20 " + std::to_string(nsub)) + "TG 2 (AE = 15, AF = 1)\n   OL 1 " +
                                             Channel(3, 3, 1, 6) + "\n"),
                                     1, table.data());
    ASSERT_EQ(b.error, 0) << b.Console();
    m.SetRiverExchangeTable(rivers.data());
    const routingclass& d = *m.Description(1);
    ASSERT_EQ(d.Element(1).table.delta[1], 0);
    int differing = 0;
    for (int t = 1; t <= 30; ++t) {
      SCOPED_TRACE(t);
      const double received = rivers[1].flow_mm[1];
      const double taken = 0.8 * rivers[1].soil_offer_m3s * 3.6 / 6;  // mm over the channel's 6 km²
      rivers[1].taken_m3s = Cms(taken, 6);
      const double q1 = RunoffAt(t), q2 = 0.5 * RunoffAt(t + 1);
      const bool short_ = t == 25, paying = t == 26 || t == 27;
      const double c1 = short_ ? 0.01 : 2 + 0.3 * std::sin(t), c2 = 3 + 0.2 * std::cos(t);
      b.Runoff(q1, q2, 0);
      b.qg.rows[1][1] = c1;
      b.qg.rows[1][2] = c2;
      m.RunStep(t % 24, 1 + t / 24, 3, 2001);
      EXPECT_EQ(m.Owed(1), 0);
      // mg/l times mm over the outlet's 15 km²: what entered the outlet (its own runoff and the channel's
      // outflow before the soil took its water), what left it and what the soil took
      double channel = 0;
      for (int s = 1; s <= nsub; ++s) channel += d.Element(1).table.Qaus[1][s] / nsub;
      const double entered = 0.4 * channel * c1 + 0.6 * q2 * c2;
      const double left = m.StepDischarge()[0][2] * m.StepDischarge()[1][2];
      EXPECT_NEAR(m.StepDischarge()[0][2], 0.4 * (channel - taken) + 0.6 * q2, 1e-12);
      if (short_) {  // mg/l times mm over the channel's 6 km²
        EXPECT_NEAR(m.OwedConcentration(1, 1), taken * received - channel * c1, 1e-12);
        EXPECT_GT(m.OwedConcentration(1, 1), 0.5 * taken * received);
        EXPECT_NEAR(left, 0.6 * q2 * c2, 1e-12);
        continue;
      }
      if (paying) continue;  // the debt leaves the channel's input, not its outflow (the flood of 27 pays it all)
      EXPECT_EQ(m.OwedConcentration(1, 1), 0);
      EXPECT_NEAR(left + 0.4 * taken * received, entered, 1e-12);
      differing += taken > 0.01 && std::fabs(received - c1) > 0.05;
    }
    EXPECT_GT(differing, 10);
  }
}

// Irrigation asks reservoir water in mm over the subbasin it irrigates; the reservoir at outlet 2 offers
// its store in the same unit (9 km² of subbasin 2, not the 15 km² of the catchment upstream of the outlet)
// and gives exactly the volume that the cells received.
TEST(Withdrawals, ReservoirWaterIsCountedOverTheIrrigatedSubbasin) {
  Basin b;
  abflussmodellklasse& m =
      b.Start(Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Passing(6) + "\n" + Reservoir(90000)) +
              kSecondReservoirRules);
  ASSERT_EQ(b.error, 0) << b.Console();
  std::vector<IrrigationRecord> records(4, IrrigationRecord{});
  m.SetIrrigationRecords(records.data());
  double** fromReservoirs = m.GetMaxIrrigationFromReservoirs();
  SP_class& sp = m.Description(1)->Reservoir(1);
  b.Runoff(1, 1, 0);
  m.RunStep(1, 2, 3, 2001);
  EXPECT_NEAR(fromReservoirs[0][2], sp.content[0] / 9000, 1e-12);
  // Subbasin 2 asks 3 mm, of which irrigation took 1.5 mm from the reservoir and 1.5 mm from the river.
  for (int i = 1; i <= 3; ++i) records[size_t(i)] = Demand(i == 2 ? 3.0 : 0.0, kRel[i]);
  fromReservoirs[0][2] = 1.5;
  const double before = sp.content[0];
  m.RunStep(2, 2, 3, 2001);
  EXPECT_NEAR(sp.balance[kResIrrigM3], 1.5 * 9000, 1e-3);
  EXPECT_NEAR(records[2].demand_mm, 1.5, 1e-12);  // what the river gives
  EXPECT_NEAR(sp.content[0] - before,
              sp.balance[kResInM3] - sp.balance[kResOutM3] - sp.balance[kResIrrigM3] - sp.balance[kResAbstrM3], 1e-6);
  // The reservoir's inflow lost the river share at the outlet: 1.5 mm over 9 km² as mm over 15 km².
  EXPECT_NEAR(sp.balance[kResInM3], (0.6 * 1 + 0.4 * 1 - 1.5 * 9 / 15) * 15000, 1e-4);
}

namespace {

// Outlet 2 with tributary 1 and a reservoir, outlet 3 with tributary 2, wired to irrigation records and a
// river exchange table as the application wires them; between two routing steps irrigation and the soil
// are imitated: they ask a share of what routing offers, take the reservoir part first, and the soil
// along the river of subbasin 1 takes most of what it carries.
struct WiredNetwork {
  // The tables outlive the model, which writes the river records into the state file at its end.
  std::vector<IrrigationRecord> records = std::vector<IrrigationRecord>(4, IrrigationRecord{});
  std::vector<RiverExchangeRecord> rivers = std::vector<RiverExchangeRecord>(4, RiverExchangeRecord{});
  Basin b;
  abflussmodellklasse* m = nullptr;

  static std::string Text() {
    return Control(Head() + "TG 2 (AE = 15, AF = 1)\n   OL 1 " + Channel(0.5, 1, 3000, 6, 0.5) + "\n" +
                   Reservoir(20000) + "TG 3 (AE = 30, AF = 1)\n   OL 2 " + Channel(2, 1, 2000, 15, 0.5) + "\n") +
           kSecondReservoirRules;
  }
  // `stateFile`: the text of a state file the run continues from (empty: a new run that keeps the name).
  explicit WiredNetwork(const std::string& stateFile = "") {
    Runoff(0);
    if (!stateFile.empty()) testutil::WriteFile(b.dir.file("storage.ftz"), stateFile);
    m = &b.Build(Text(), stateFile.empty() ? 0 : 1);
    EXPECT_EQ(b.error, 0) << b.Console();
    m->SetQg(b.qg.get());
    m->InitLakeModel(false);
    m->InitNetwork();
    m->SetIrrigationRecords(records.data());
    m->SetRiverExchangeTable(rivers.data());
    m->SetInitFlag(1);
  }
  void Runoff(int t) { b.Runoff(RunoffAt(t), 0.05 + RunoffAt(t + 1), 0.3 + RunoffAt(t + 2)); }
  void Step(int t) {
    double** offer = m->GetMaxIrrigation();
    double** fromReservoirs = m->GetMaxIrrigationFromReservoirs();
    const double demand = t % 4 == 0 ? 0.0 : 0.8;
    for (int i = 1; i <= 3; ++i) {
      const double reservoir = std::min(demand, fromReservoirs[0][i]);
      const double river = i == 3 ? std::min(demand - reservoir, 1.5 * offer[0][i]) : 0.0;
      records[size_t(i)] = Demand(i == 1 ? 0.0 : reservoir + river, kRel[i]);
      fromReservoirs[0][i] = reservoir;
    }
    rivers[1].taken_m3s = 0.9 * rivers[1].flowm3s;
    Runoff(t);
    m->RunStep(t % 24, 1 + t / 24, 3, 2001);
  }
  // The routed discharges, the offers, the owed water and the store after a step.
  std::vector<double> State() const {
    std::vector<double> v;
    for (int i = 1; i <= 3; ++i)
      for (double x : {m->StepDischarge()[0][i], m->GetMaxIrrigation()[0][i],
                       m->GetMaxIrrigationFromReservoirs()[0][i], m->Owed(i)})
        v.push_back(x);
    v.push_back(m->Description(1)->Reservoir(1).content[0]);
    return v;
  }
};

}  // namespace

// A run continued from the state file takes up the irrigation limits, the reservoir water offered to
// irrigation and the water a river still owes exactly where the run that wrote the file stopped.
TEST(Withdrawals, ContinuedRunKeepsLimitsAndOwedWater) {
  constexpr int kSteps = 20, kStop = 7;
  std::vector<std::vector<double>> continuous;
  int owing = 0;
  {
    WiredNetwork a;
    for (int t = 1; t <= kSteps; ++t) {
      a.Step(t);
      continuous.push_back(a.State());
      owing += a.m->Owed(1) > 0 || a.m->Owed(2) > 0;
    }
  }
  EXPECT_GT(owing, 0);  // the rivers owed water at some steps
  std::string state;
  {
    WiredNetwork b;
    b.m->ReadStorageFile("storage.ftz", 0);
    for (int t = 1; t <= kStop; ++t) b.Step(t);
    b.m->DeleteModule();
    b.b.model.reset();
    state = testutil::ReadFile(b.b.dir.file("storage.ftz"));
  }
  ASSERT_TRUE(Contains(state, "1 3 (tracer rows and subbasins of the irrigation limits and owed withdrawals)\n"))
      << state;
  ASSERT_TRUE(Contains(state, " (maxirrigFromReservoirs[0][1..3])\n")) << state;
  WiredNetwork d(state);
  EXPECT_FALSE(Contains(d.b.Console(), "routing the initialization discharges"));
  d.m->ReadStorageFile("storage.ftz", 1);
  for (int t = kStop + 1; t <= kSteps; ++t) {
    d.Step(t);
    const std::vector<double> v = d.State();
    for (size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k], continuous[size_t(t - 1)][k]) << t << " " << k;
  }

  // A block written before the limits were stored is still read: the limits keep the set-up's values.
  WiredNetwork old(state.substr(0, state.find("1 3 (tracer rows")) + "\n[unsatzon_model]\n");
  old.m->ReadStorageFile("storage.ftz", 1);
  EXPECT_EQ(old.m->GetMaxIrrigationFromReservoirs()[0][2], 0);
  EXPECT_EQ(old.m->Owed(1), 0);
  // Limits of another basin are refused.
  std::string other = state;
  other.replace(other.find("1 3 (tracer rows"), 3, "1 4");
  WiredNetwork wrong(other);
  EXPECT_EQ(testutil::CodeOf([&] { wrong.m->ReadStorageFile("storage.ftz", 1); }), 71);
  EXPECT_TRUE(Contains(wrong.b.Console(), "error reading the irrigation limits in file storage.ftz (1 rows of 4 "
                                          "subbasins, expected 1 rows of 3)"))
      << wrong.b.Console();
  // A count beyond int32 (4294967299 would wrap to 3) is a broken block, not an absent one.
  std::string wrapped = state;
  wrapped.replace(wrapped.find("1 3 (tracer rows"), 3, "1 4294967299");
  WiredNetwork broken(wrapped);
  EXPECT_EQ(testutil::CodeOf([&] { broken.m->ReadStorageFile("storage.ftz", 1); }), 71);
  const std::string console = broken.b.Console();
  EXPECT_TRUE(Contains(console, "error reading the irrigation limits in file storage.ftz\n")) << console;
}
