// The infiltration-excess model as a class: [infiltration_model] with its checks, the excess taken out of
// the water input before the soil step and added to the cell's direct flow, the saturation marker from step
// to step, glacier cells, the statistics and the end of the run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "topmodelfixture.h"

using topmodeltest::Basin;
using topmodeltest::Model;

TEST(InfiltrationSection, ErrorsEndTheRunWithTheirMessageAndCode) {
  struct Case {
    const char* what;
    std::function<void(Basin&)> change;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A FATAL entry, not an ERROR entry only, before the run ends with 47.
      {"soil model off", [](Basin& b) { b.soilSection.flow = 0; }, 47,
       "FATAL: ------------ Fehler in der Steuerdatei! ----------------\nDas Infiltrationsmodell kann nur ausgefuehrt werden, "
       "wenn\nauch das Bodenmodell ausgefuehrt wird. Da hier das Bodenmodell\nnicht ausgefuehrt werden soll, kann das "
       "Modell nicht ordentlich\nabgearbeitet werden. Ende..."},
      {"no section", [](Basin& b) { b.infiltrationSection.present = false; }, 17,
       "error in control file, [infiltration_model]; (EOF)not found!"},
      {"no flag", [](Basin& b) {
         b.infiltrationSection.present = false;
         b.extraSections = "[infiltration_model]\n";
       }, 17, "error in control file, ignoranzparameter fuer Infiltrationsmodell, dem Vorfahr vom ; infiltration_model"},
      {"no macropore share", [](Basin& b) {
         b.infiltrationSection.present = false;
         b.extraSections = "[infiltration_model]\n1 flag\n60 interval\ni.asc\n0\ni.sta 0\nm.asc\n0\n";
       }, 17, "error in control file, Durch Makroporen versickernder Anteil P fuer ; infiltration_model"},
      {"macropore share above 1", [](Basin& b) { b.infiltrationSection.P = 1.2; }, 17,
       "error in control file, Durch Makroporen versickernder Anteil P fuer ; infiltration_model: value 1.2 out of range "
       "[0..1]!"},
      {"another step length", [](Basin& b) { b.infiltrationSection.interval = 30; }, 17,
       "error in control file, Intervall fuer infiltration_model: 30 minutes differ from the time interval 60 minutes "
       "of [soil_model]"},
  };
  for (const Case& c : cases) {
    Basin b(1, 2);
    testutil::ChangeDir cd(b.dir.path());
    c.change(b);
    Model model(b);
    EXPECT_EQ(model.Code(), c.code) << c.what << "\n" << b.Console();
    EXPECT_TRUE(b.Logged(c.message)) << c.what << "\n" << b.Console();
    EXPECT_NE(testutil::ReadFile(b.dir.file("d.xml")).find("<line level=\"0\""), std::string::npos) << c.what;
  }
}

// Cell 1 of heavy rain, cell 2 a glacier, cell 3 with a glacier fraction of 0: the excess of cells 1 and
// 3 is the Green-Ampt excess of their fillable porosity, leaves the input and becomes their direct flow;
// the next step starts saturated.
TEST(InfiltrationStep, ExcessLeavesTheInputAndBecomesDirectFlow) {
  Basin b(1, 3);
  testutil::ChangeDir cd(b.dir.path());
  b.Add("ice_firn", 0);
  b.Set("ice_firn", {{-9999, 1, 0}});
  b.Add("melt_from_ice", 0);  // the snow model's glacier part runs
  b.soilSection.values[4] = "1000";  // SHmax: no spill of the interflow storage
  b.infiltrationSection.stat = "infex.sta 2001";
  b.infiltrationSection.P = 0.25;
  Model model(b);
  ASSERT_EQ(model.Code(), 0) << b.Console();
  infiltrationsmodellklasse& m = *model.m;
  m.SelectInputGrid(false);
  double** P = b.Grid("precipitation");
  double** fillable = b.Grid("fillable_porosity");
  const double KS = b.Grid("hydraulic_conductivity")[1][1];
  double expectedMarker = 0;
  for (int step = 1; step <= 2; ++step) {
    b.Fill("precipitation", 30);
    // What the cells hold before the step.
    const double na = topmodel::FillablePorosity(m.SD[1][1], m.SUZ[1][1], 0.1, b.Grid("soil_storage")[1][1],
                                                 100, 1);
    double IN = 30;
    const double excess = topmodel::InfiltrationExcess(na, 300, KS, 0.25, IN, expectedMarker);
    ASSERT_GT(excess, 0) << step;
    m.RunStep(step, 1, 1, 2020);
    EXPECT_EQ(fillable[1][1], na) << step;
    EXPECT_EQ(m.INFEX[1][1], excess) << step;
    EXPECT_EQ(m.saturationMarker[1][1], 1.0) << step;
    EXPECT_EQ(P[1][1], IN) << step;  // lowered in place
    EXPECT_EQ(m.directflow[1][1], excess) << step;
    EXPECT_EQ(m.INFEX[1][2], 0.0) << step;
    EXPECT_EQ(P[1][2], 30.0) << step;  // the glacier keeps its input
    EXPECT_EQ(m.directflow[1][2], 0.0) << step;
    EXPECT_GT(m.INFEX[1][3], 0.0) << step;
    EXPECT_LT(P[1][3], 30.0) << step;
    const double* latest = b.Latest("Infiltrationueberschuss in mm je Zone  _submodel:infiltration_model");
    ASSERT_NE(latest, nullptr);
    EXPECT_NEAR(latest[1], (m.INFEX[1][1] + m.INFEX[1][3]) / 3, 1e-12) << step;
  }
  m.DeleteModule();
  EXPECT_EQ(b.Index("infiltration_excess"), 0);
  EXPECT_EQ(b.Index("infiltration_saturation"), 0);
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(b.dir.file("infex.sta"))).size(), 5u);
}

// Flags other than 0 and 1 keep the grids, at 0, and leave the input to the soil step; flag 0 keeps none.
TEST(InfiltrationStep, OnlyFlagOneComputes) {
  for (int flag : {0, 2}) {
    Basin b(1, 1);
    testutil::ChangeDir cd(b.dir.path());
    b.infiltrationSection.flag = flag;
    Model model(b);
    ASSERT_EQ(model.Code(), 0) << b.Console();
    model->SelectInputGrid(false);
    b.Fill("precipitation", 30);
    model->RunStep(1, 1, 1, 2020);
    EXPECT_EQ(b.Index("infiltration_excess") != 0, flag == 2);
    if (flag == 2) {
      EXPECT_EQ(model->INFEX[1][1], 0.0);
      EXPECT_EQ(model->saturationMarker[1][1], 0.0);
    }
    EXPECT_EQ(model->directflow[1][1], 0.0);  // 30 mm reach the soil: 5 to the root zone, 25 to SUZ
    model->DeleteModule();
  }
}
