// River water shared by the soil columns, irrigation and routing through the river exchange table, in
// the order of the application's step: irrigation takes first, the soil columns take during the soil
// sub-steps, routing debits both from the channels and publishes the rivers of the next step.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channelstorage.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "tables/irrigationtable.h"
#include "unsatfixture.h"

using unsattest::Basin;
using unsattest::Section;

namespace {

// Subbasin 1 drains into 2, 2 into 3 (columns 1-3, 4-6 and 7-9 of four rows of 100 m cells, 0.12 km² each).
// Row 2 of every subbasin holds its river, 0.5 m deep above a groundwater table near the bottom of two
// metres of dry sand: a losing river with a bed that lets much water through. Cells of rows 3 and 4 of
// subbasin 2 are irrigated from surface water with 24 mm a day.
struct SharedRivers {
  static constexpr long kRows = 4, kCols = 9;
  Basin b;
  std::vector<IrrigationTableEntry> table;
  std::unique_ptr<unsatzonmodellklasse> soil;
  std::unique_ptr<irrigationclass> irrigation;
  std::unique_ptr<abflussmodellklasse> routing;
  SubmodelSettings shared;
  testutil::ChangeDir cd;

  static std::vector<double> Codes() {
    std::vector<double> codes;
    for (long r = 1; r <= kRows; ++r)
      for (long c = 1; c <= kCols; ++c) codes.push_back(double(1 + (c - 1) / 3));
    return codes;
  }
  static Section Sections() {
    Section sec;
    sec.surfaceWaterInteraction = 2;
    sec.iniGwLevel = 1;  // the table in the deepest layer
    sec.codes = "1 2 3";
    sec.kelsqd = "1 1 1";
    sec.kelsqi = "2 2 2";
    sec.density = "0.5 0.5 0.5";
    sec.kelsqlat = "4 4 4";
    sec.qbRed = "1 1 1";
    sec.snowFraction = "0.1 0.1 0.1";
    sec.more =
        "[output_interval]\n24 report interval\n1 warnings\n0 unit of routed discharge\n60 min_to_int_end\n\n"
        "[irrigation]\n1 irrigation\n60 time interval\nirr_gw.sta 0 Name des GWSTANDstatfiles fuer groundwater\n"
        "irr_sw.sta 0 Name des GWSTANDstatfiles fuer surface water\n\n"
        "[routing_model]\n1 flow control\n60 time interval\n0.1 1000 20 1 qmin qmax intervals subintervals\n"
        "routed.txt 0\nnone.txt\n0\n0 R-square offset\n"
        "TG 2 (AE = 0.24, AF = 1)\n"
        "   OL 1 (kh = 0.5, kv = 1, Bh = 2, Bv = 20, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 300, AE = 0.12)\n"
        "TG 3 (AE = 0.36, AF = 1)\n"
        "   OL 2 (kh = 0.5, kv = 1, Bh = 2, Bv = 20, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 300, AE = 0.24)\n\n";
    return sec;
  }

  SharedRivers() : b(kRows, kCols, Codes(), Sections()), cd(b.dir.path()) {
    // Two metres of sand along the rivers, dry above a table near the bottom: the soil below a river bed
    // has room for water. Elsewhere a tight clay that lets the rain run off into the rivers.
    b.soil.reset(new SoilTableEntry[3]);
    b.soil[0].code = 2;
    const char* blocks[] = {"", "1 sand method = MultipleHorizons { layers = 10; ksat = 5e-5; theta_sat = 0.4; "
                                "theta_res = 0.03; alpha = 3.0; Par_n = 2.0; thickness = 0.2; }",
                            "2 clay method = MultipleHorizons { layers = 10; ksat = 1e-8; theta_sat = 0.45; "
                            "theta_res = 0.1; alpha = 0.5; Par_n = 1.1; thickness = 0.2; }"};
    for (int k = 1; k <= 2; ++k) {
      b.soil[k].code = k;
      b.soil[k].ParseMultipleHorizons(&b.log, blocks[k], "MultipleHorizons");
    }
    b.s.soilTable = b.soil.get();
    b.Fill("soil_types", 2);
    for (long c = 1; c <= kCols; ++c) b.Grid("soil_types")[2][c] = 1;
    b.Fill("landuse1", -9999);  // bare soil
    b.Add("aquifer_thickness_1", 5);
    b.Add("gw_storage_coeff_1", 0.1);
    b.Add("river_depth", 0);
    b.Add("river_width", 0);
    b.Add("kolmation", 0);
    b.Add("river_links", -9999);
    b.Add("irrigation_codes", 0);
    for (long c = 1; c <= kCols; ++c) {
      b.Grid("river_depth")[2][c] = 0.5;
      b.Grid("river_width")[2][c] = 3;
      b.Grid("kolmation")[2][c] = 1e-2;
      b.Grid("river_links")[2][c] = double(1 + (c - 1) / 3);
      for (long r = 3; r <= 4; ++r) b.Grid("irrigation_codes")[r][c] = c >= 4 && c <= 6 ? 1 : 0;
    }
    b.Add("root_depth1", 0.3);
    table.resize(2);
    table[0].code = 1;
    table[1].code = 1;
    table[1].method = 1;
    table[1].origin = 2;
    table[1].tabcnt = 1;
    table[1].months = {0, 6};
    table[1].days = {0, 1};
    table[1].amounts = {0, 24};
    b.s.irrigationTable = table.data();
    b.s.substeps = 2;
    b.s.startYear = 2005;
    b.s.startMonth = 6;
    b.s.startDay = 1;
    b.s.startHour = 0;

    int error = -1;
    soil = std::make_unique<unsatzonmodellklasse>(error, b.s, "unsatzon_model");
    EXPECT_EQ(error, 0) << b.Console();
    soil->groundwaterActive = 1;
    soil->InitTracers(error, 0, nullptr, nullptr, 0);
    EXPECT_EQ(error, 0) << b.Console();
    soil->SelectInputGrid(false);
    soil->ComputeStorageBelowGroundwaterTable();
    // Irrigation and routing work on the soil model's subbasins, as in the application.
    shared = b.s;
    shared.zoneCodeMap = soil->zoneCodeMap;
    shared.zoneTable = soil->zoneTable;
    shared.zoneCount = soil->zoneCount;
    shared.largestZoneCode = soil->largestZoneCode;
    irrigation = std::make_unique<irrigationclass>(error, shared, "irrigation");
    EXPECT_EQ(error, 0) << b.Console();
    SubmodelSettings routingSettings = shared;
    routingSettings.endHour = 0;
    routingSettings.endDay = 1;
    routingSettings.endMonth = 6;
    routingSettings.endYear = 2005;
    routing = std::make_unique<abflussmodellklasse>(error, routingSettings, "routing_model", 0, 0, nullptr);
    EXPECT_EQ(error, 0) << b.Console();
    routing->SetQg(soil->GetQg());
    routing->InitLakeModel(false);
    routing->InitNetwork();
    routing->SetIrrigationRecords(irrigation->GetIrrigationRecords());
    routing->SetRiverExchangeTable(soil->GetRiverExchangeTable());
    routing->SetInitFlag(1);
    irrigation->SetRiverExchangeTable(soil->GetRiverExchangeTable());
    irrigation->SetQg(soil->GetQg());
    irrigation->BindTracerStorage();
    irrigation->SetMaxIrrigation(routing->GetMaxIrrigation(), routing->GetMaxIrrigationFromReservoirs());
    irrigation->SetRoutingTargets(routing->GetRoutingTargets());
    irrigation->SetAbfrel(routing->GetAbfrel());
    irrigation->SetInitFlag(1);
  }
  ~SharedRivers() {
    routing->DeleteModule();
    irrigation->DeleteModule();
    soil->FinishRun(true);
  }
};

int32_t DescriptionOf(const RiverExchangeRecord& r) {
  return r.description_no;
}

}  // namespace

// Per step and river: irrigation takes no more than routing offered, what the river carries in the step in
// any case less what it still owes; the soil columns take no more than the discharge routing published for
// the river less irrigation's withdrawal (m³/s, the soil's water as its mean rate over the step), nor more
// than its channel releases in the step whatever runs into it less what irrigation at the outlet took of
// that. So no river ever owes water, and the routed water closes: the runoff is what left the basin's
// outlet, what irrigation and the soil took from the rivers and what the channels hold. One thread and
// four give the same soil, rivers and discharges, bit for bit.
TEST(RiverExchange, IrrigationAndSoilNeverTakeMoreThanTheRiverHolds) {
  std::vector<double> results[2];
  int contested = 0, shortOfWater = 0, owing = 0, soilAlongChannels = 0;
  const int threadsBefore = omp_get_max_threads();
  for (int run = 0; run < 2; ++run) {
    omp_set_num_threads(run == 0 ? 1 : 4);
    SharedRivers w;
    ASSERT_NE(w.soil->GetRiverExchangeTable(), nullptr);
    // m³: the runoff routing was handed, what left outlet 3, what irrigation and the soil took, and the
    // water the two channels hold (mm over each channel's catchment of 0.12 and 0.24 km²).
    double in = 0, out = 0, irrigatedTotal = 0, soilTotal = 0;
    auto inChannels = [&] {
      const int32_t nsub = w.routing->SubIntervals();
      return (testutil::ChannelElementStorage(*w.routing->Description(1), 1, nsub) * 0.12 +
              testutil::ChannelElementStorage(*w.routing->Description(2), 1, nsub) * 0.24) *
             1000;
    };
    const double start = inChannels();
    RiverExchangeRecord* rivers = w.soil->GetRiverExchangeTable();
    ASSERT_EQ(DescriptionOf(rivers[1]), 1);
    ASSERT_EQ(DescriptionOf(rivers[2]), 2);
    ASSERT_EQ(DescriptionOf(rivers[3]), 0);  // the basin's outlet flows into no channel
    for (int t = 0; t < 12; ++t) {
      SCOPED_TRACE(t);
      double held[4] = {}, offered[4] = {};
      for (int i = 1; i <= 3; ++i) {
        held[i] = rivers[i].flowm3s;
        offered[i] = w.routing->GetMaxIrrigation()[0][i];
      }
      w.irrigation->RunStep(t, 1, 6, 2005);
      // What the soil along the two channels may take once irrigation took its share (m³/s).
      const double soilOffer[3] = {0, rivers[1].soil_offer_m3s, rivers[2].soil_offer_m3s};
      const SubbasinSupply& field = w.irrigation->supply[2];
      if (field.river < field.demand - field.reservoir) ++shortOfWater;
      // The river water irrigation gave the cells of each subbasin, as a discharge (mm over the subbasin).
      double irrigated[4] = {};
      const ZoneRecord* zones = w.soil->zoneTable;
      for (int i = 1; i <= 3; ++i)
        irrigated[i] = w.irrigation->supply[size_t(i)].river * zones[i].relArea * zones[0].relArea / (0.06 * 60);
      w.b.Fill("precipitation", t < 3 ? 10.0 : 0.5);
      w.soil->BeginStep(t, 1, 6, 2005);
      for (int s = 1; s <= w.b.s.substeps; ++s) w.soil->RunStep(t, 1, 6, 2005);
      for (int i = 1; i <= 2; ++i) {
        const double soilTook = rivers[i].taken_m3s;  // m³/s over the step
        EXPECT_GE(irrigated[i], 0) << i;
        EXPECT_GE(soilTook, 0) << i;
        EXPECT_LE(w.irrigation->supply[size_t(i)].river, offered[i]) << i;
        EXPECT_LE(soilTook, std::max(0.0, held[i] - irrigated[i]) * (1 + 1e-12)) << i;
        EXPECT_LE(soilTook, soilOffer[i] * (1 + 1e-12)) << i;
        soilAlongChannels += soilTook > 0;
        irrigatedTotal += irrigated[i] * 3600;
        soilTotal += soilTook * 3600;
      }
      // The field at outlet 2 and the soil along the channel from subbasin 1 into it shared its release.
      if (irrigated[2] > 0 && rivers[1].taken_m3s > 0) ++contested;
      w.soil->ComputeStorageBelowGroundwaterTable();
      w.soil->EndStep(t, 1, 6, 2005);
      for (int i = 1; i <= 3; ++i) in += w.soil->GetQg()[0][i] * zones[i].relArea * zones[0].relArea * 1000;
      w.routing->RunStep(t, 1, 6, 2005);
      for (int i = 1; i <= 3; ++i) owing += w.routing->Owed(i) != 0;
      out += w.routing->StepDischarge()[0][3] * 0.36 * 1000;
      for (int i = 1; i <= 3; ++i) {
        results[run].push_back(w.routing->StepDischarge()[0][i]);
        results[run].push_back(w.routing->Owed(i));
        const RiverExchangeRecord& river = rivers[i];
        results[run].insert(results[run].end(), river.flow_mm, river.flow_mm + 10);
        results[run].insert(results[run].end(),
                            {river.flowm3s, river.speed, river.catchment_area, river.taken_m3s, river.soil_offer_m3s});
        results[run].push_back(w.irrigation->GetIrrigationRecords()[i].demand_mm);
      }
      for (long r = 1; r <= SharedRivers::kRows; ++r)
        for (long c = 1; c <= SharedRivers::kCols; ++c) {
          results[run].push_back(w.b.Grid("river_infiltration")[r][c]);
          results[run].push_back(w.b.Grid("precipitation")[r][c]);
          for (int l = 1; l <= 4; ++l) results[run].push_back(w.b.Stack("theta")[r][c][l]);
        }
    }
    EXPECT_NEAR(in + start, out + irrigatedTotal + soilTotal + inChannels(), 1e-9 * in)
        << in << " " << out << " " << irrigatedTotal << " " << soilTotal << " " << start << " " << inChannels();
  }
  omp_set_num_threads(threadsBefore);
  // Irrigation and the soil shared a river at some steps, at others the field asked more than its river
  // carried; the soil along the channels took water at most steps, and no river ever owed any.
  EXPECT_GE(contested, 2);
  EXPECT_GT(shortOfWater, 2);
  EXPECT_GT(soilAlongChannels, 12);
  EXPECT_EQ(owing, 0);
  ASSERT_EQ(results[0].size(), results[1].size());
  size_t differing = 0;
  for (size_t i = 0; i < results[0].size(); ++i)
    differing += std::memcmp(&results[0][i], &results[1][i], sizeof(double)) != 0;
  EXPECT_EQ(differing, 0u);
}
