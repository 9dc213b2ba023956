// Glaciers and permafrost through the snow model: [ice_firn] and [permafrost] with their checks, the
// glacier grids and the firn stack, melt of static glacier cells, the glacier runoff through its three
// linear storages, the mass balance of dynamic glaciers, and a warm year that shrinks a glacier.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "snow/glaciers.h"
#include "snowfixture.h"

using snowtest::Basin;
using snowtest::Model;
using snowtest::Section;
using testutil::Contains;

namespace {

// An [ice_firn] section; the dynamic rows follow for methods above 10.
struct IceFirn {
  int method = 11;
  double DDFice = 7, DDFfirn = 5, DDFsnow = 4, MF = 2;
  double Aice_min = 0.001, Aice_max = 0.003, Asnow_min = 0.0005, Asnow_max = 0.0015;
  double kice = 40, kfirn = 15, ksnow = 5, Qice0 = 0.1, Qfirn0 = 0.05, Qsnow0 = 0.02;
  std::string qglac = "qglac.sta";
  int readGrid = 0;
  std::string firnLine = "2 5000 10";
  std::string evalLine = "30 9";
  std::string vaLine = "28.5 1.36 4 0";
  std::string optional = "1000 0.25";

  std::string Text() const {
    std::ostringstream s;
    s << "[ice_firn]\n"
      << method << " Glacier-Method\n"
      << DDFice << " DDFice\n" << DDFfirn << " DDFfirn\n" << DDFsnow << " DDFsnow\n" << MF << " MF\n"
      << Aice_min << " Aice_min\n" << Aice_max << " Aice_max\n" << Asnow_min << " Asnow_min\n"
      << Asnow_max << " Asnow_max\n"
      << kice << " kice_els\n" << kfirn << " kfirn_els\n" << ksnow << " ksnow_els\n"
      << Qice0 << " initial Qice\n" << Qfirn0 << " initial Qfirn\n" << Qsnow0 << " initial Qsnow\n"
      << "firnmelt.asc firn grid\n0 write code\nqfirn.sta 0 qfirn statistics\n"
      << "icemelt.asc ice grid\n0 write code\nqice.sta 0 qice statistics\n"
      << qglac << " 0 qglac statistics\n";
    if (method > 10) {
      s << "qsnowglac.sta 0 snow on glacier statistics\n"
        << readGrid << " read grid parameter\n"
        << firnLine << " firn_levels firn_base deltafirnper100m\n"
        << evalLine << " GMBEvalDay GMBEvalMonth\n"
        << vaLine << " VAscaling VAexponent numElevBands extraWeightFactorBand0\n"
        << "firn.stk firn stack\n0 write code\nfirn.sta 0 firn statistics\n"
        << "gmb.asc mass balance\n0 write code\ngmbold.asc old mass balance\n0 write code\n"
        << "gmb1.sta 0 statistics 1\ngmb2.sta 0 statistics 2\n"
        << "1.0 debris scaling factor\n"
        << "noglac.sta 0 without glaciers\n";
      for (const char* g : {"solidglac", "liquidglac", "totalglac", "meltglac", "surftempglac", "snowtempglac",
                            "evapglac"})
        s << g << ".asc grid\n0 write code\n";
      if (!optional.empty()) s << optional << " optional\n";
    }
    return s.str();
  }
};

// A basin with the snow section (temperature index unless said) followed by [ice_firn] and, optionally,
// [permafrost]; the glacier grids are registered by the caller.
struct GlacierBasin {
  Basin b;
  GlacierBasin(long rows, long cols, const IceFirn& ice, const Section& snow = MethodOne(),
               const std::string& extra = std::string())
      : b(rows, cols, snow) {
    testutil::WriteFile(b.s.controlFile, snow.Text() + ice.Text() + extra);
  }
  static Section MethodOne() {
    Section s;
    s.method = 1;
    return s;
  }
};

int ErrorOf(Basin& b) {
  Model model(b);
  if (model.error == 0) model.m.DeleteModule();
  return model.error;
}

}  // namespace

// ------------------------------------------------------------------------------------------ set-up

TEST(Glaciers, StaticSectionNamesTheSnowOnIceTableAfterTheTotalMelt) {
  IceFirn ice;
  ice.method = 1;
  ice.qglac = "glac.out";
  GlacierBasin gb(2, 3, ice);
  Basin& b = gb.b;
  b.Add("ice_firn", 1);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  const GlacierState& gs = *model.m.glacier;
  EXPECT_EQ(gs.melt.method, 1);
  EXPECT_EQ(gs.melt.DDFice, 7);
  EXPECT_EQ(gs.storage.kfirn, 15);
  EXPECT_EQ(gs.Qice[1], 0.1);
  EXPECT_EQ(gs.Qsnow[1], 0.02);
  EXPECT_EQ(gs.statistics[GlacierState::kSnowMeltOnIce].fileName, "glac_qsgl_.out");
  EXPECT_DOUBLE_EQ(model.m.params.aice.mean, 0.002);
  EXPECT_DOUBLE_EQ(model.m.params.asnow.halfRange, 0.0005);
  EXPECT_EQ(b.Grid("melt_from_ice")[2][3], 0.0);
  EXPECT_EQ(b.registry[size_t(b.Index("melt_from_firn"))].fileName, "firnmelt.asc");
  EXPECT_EQ(b.Grid("firn_WE_stack"), nullptr);  // static glaciers keep no firn
  EXPECT_EQ(gs.subbasins[1].glacierizedArea, 6.0);
  model.m.DeleteModule();
  EXPECT_EQ(b.Index("melt_from_ice"), 0);
}

TEST(Glaciers, BadGlacierInputEndsTheRunWithItsCodeAndMessage) {
  struct Case {
    std::function<void(IceFirn&)> section;
    std::function<void(Basin&)> grids;
    int code;
    std::string message;
  } cases[] = {
      {[](IceFirn& s) { s.method = 3; }, [](Basin& b) { b.Add("ice_firn", 1); }, 80,
       "Method for glacier melt must be 1(resp 11 for dynamic model; t-index)\n or 2"},
      {[](IceFirn& s) { s.method = 1; }, [](Basin& b) { b.Add("GlacierizedCells", 1); }, 33,
       "ice_firn not found in memory"},
      {[](IceFirn& s) { s.method = 2; }, [](Basin& b) { b.Add("ice_firn", 1); }, 33, "global_radiation or Ieff_max"},
      {[](IceFirn& s) { s.method = 1, s.qglac = "glacout"; }, [](Basin& b) { b.Add("ice_firn", 1); }, 103, ""},
      {[](IceFirn&) {},
       [](Basin& b) {
         b.Add("GlacierizedCells", 0)[2][3] = 0.5;
         b.Add("GlacierCodes", -9999);
       },
       80,
       "There is a cell in the GlacierizedCells-grid having no valid value in \nGlacierCodes (must be an integer "
       "ID for each separate glacier) at row 2 and col 3"},
      {[](IceFirn&) {},
       [](Basin& b) {
         b.Add("GlacierizedCells", 0);
         b.Add("GlacierCodes", 1);
       },
       80, "There are no glacierized cells in GlacierizedCells-grid (all nodata or equal to 0)!"},
      {[](IceFirn&) {},
       [](Basin& b) {
         b.Add("GlacierizedCells", 1);
         b.Add("GlacierCodes", 0);
       },
       80,
       "The GlacierCodes grid (GlacierCodes)contains nodata values only. \nDynamic glacier modelling will not be "
       "possible without \ndistinct glacier codes for each glacier"},
      {[](IceFirn& s) { s.firnLine = "2 5000 x"; },
       [](Basin& b) {
         b.Add("GlacierizedCells", 1);
         b.Add("GlacierCodes", 1);
       },
       80, "Could not read the three parameters firn_levels (int),\nfirn_base (double), and deltafirnper100m"},
      {[](IceFirn& s) { s.evalLine = "30"; },
       [](Basin& b) {
         b.Add("GlacierizedCells", 1);
         b.Add("GlacierCodes", 1);
       },
       80, "Could not read the two parameters GMBEvalDay (int 1...31)\nand GMBEvalMonth (int 1..12)"},
      {[](IceFirn& s) { s.vaLine = "28.5 1.36 4"; },
       [](Basin& b) {
         b.Add("GlacierizedCells", 1);
         b.Add("GlacierCodes", 1);
       },
       80, "Could not read the four parameters VAscaling, VAexponent, numElevBands and extraWeightFactorBand0\n"},
      {[](IceFirn&) {},
       [](Basin& b) {
         b.Add("GlacierizedCells", 1);
         b.Add("GlacierCodes", 7);
         b.Grid("zonegrid_soilmodel")[2][2] = 2;
       },
       84,
       "glacier 7 is located in more than one subbasin:\nFirst cell was found in subbasin 1,\nwhereas the cell in row "
       "2 and col 2 belongs to subbasin 2.\nPlease make sure that each single glacier belongs to one specific "
       "subbasin only."},
  };
  // Numbers that are none, and values no glacier can have.
  auto dynamic = [](Basin& b) {
    b.Add("GlacierizedCells", 1);
    b.Add("GlacierCodes", 1);
  };
  const Case values[] = {
      {[](IceFirn& s) { s.DDFice = -7; }, dynamic, 17,
       "error in control file, DDFice  for ; snow_model: value -7 out of range [0..inf)!"},
      {[](IceFirn& s) { s.kice = -40; }, dynamic, 17,
       "error in control file, kice_els for ; snow_model: value -40 out of range [0..inf)!"},
      {[](IceFirn& s) { s.Qsnow0 = std::nan(""); }, dynamic, 17,
       "error in control file, initial Qsnow_els for ; snow_model: value nan out of range [0..inf)!"},
      {[](IceFirn& s) { s.firnLine = "2 nan 10"; }, dynamic, 80, "Could not read the three parameters firn_levels"},
      {[](IceFirn& s) { s.vaLine = "0 1.36 4 0"; }, dynamic, 80, "Could not read the four parameters VAscaling"},
      {[](IceFirn& s) { s.vaLine = "28.5 inf 4 0"; }, dynamic, 80, "Could not read the four parameters VAscaling"},
      {[](IceFirn& s) { s.optional = "1000 1.25"; }, dynamic, 17,
       "error in control file, relSizeNewGlacier for ; snow_model: value 1.25 out of range (0..1]!"},
      {[](IceFirn& s) { s.optional = "-1000 0.25"; }, dynamic, 17,
       "error in control file, maxSnowPackToCreateGlacier for ; snow_model: value -1000 out of range [0..inf)!"},
  };
  auto check = [](const Case& c) {
    IceFirn ice;
    c.section(ice);
    GlacierBasin gb(2, 3, ice);
    c.grids(gb.b);
    EXPECT_EQ(ErrorOf(gb.b), c.code) << c.message;
    EXPECT_TRUE(Contains(gb.b.console.str(), c.message)) << gb.b.console.str();
  };
  for (const Case& c : values) check(c);
  for (const Case& c : cases) check(c);
  // A missing section is a control-file error.
  Basin b(2, 2, GlacierBasin::MethodOne());
  b.Add("ice_firn", 1);
  EXPECT_EQ(ErrorOf(b), 17);
  EXPECT_TRUE(Contains(b.console.str(), "error in control file, [ice_firn]; (EOF)not found!"));
}

// The firn stack starts with (elevation − firn_base) × deltafirnper100m in every level of a glacier cell
// (0 below firn_base), nodata elsewhere; the volume of each glacier follows its area by V = c·A^γ.
TEST(Glaciers, DynamicSetUpStartsFirnAndVolumeFromTheGrids) {
  IceFirn ice;
  ice.firnLine = "3 1000 0.5";
  ice.vaLine = "30 1.4 2 1";
  ice.optional = "1500";  // only the first optional value
  GlacierBasin gb(3, 4, ice);
  Basin& b = gb.b;
  double** dem = b.Grid("[elevation_model]");
  double** fraction = b.Add("GlacierizedCells", 0);
  double** codes = b.Add("GlacierCodes", -9999);
  for (long c = 1; c <= 4; ++c) {
    dem[1][c] = 1200;
    dem[2][c] = 900;
    fraction[1][c] = 1.0;
    codes[1][c] = 3;
  }
  fraction[2][1] = 0.5;  // a glacier of one half cell: raised to 0.01 km²
  codes[2][1] = 4;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  EXPECT_TRUE(Contains(b.console.str(), "Could not read the two optional parameters maxSnowPackToCreateGlacier"));
  EXPECT_EQ(model.m.maxSnowPackToCreateGlacier, 1500);
  EXPECT_EQ(model.m.relSizeNewGlacier, 0.25);
  EXPECT_TRUE(model.m.wholeGrid);
  const GlacierState& gs = *model.m.glacier;
  ASSERT_EQ(gs.melt.firnLevels, 3);
  const int stack = b.Index("firn_WE_stack");
  ASSERT_GT(stack, 0);
  double*** firn = b.registry[size_t(stack)].stack;
  EXPECT_EQ(b.registry[size_t(stack)].levels, 3);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(firn[1][2][k], 100.0);
    EXPECT_EQ(firn[2][1][k], 0.0);  // below firn_base
    EXPECT_EQ(firn[3][3][k], -9999.0);
  }
  EXPECT_EQ(firn[1][2][0], 300.0);
  EXPECT_EQ(b.Grid("firn_WE_stack")[1][2], 300.0);
  for (const char* name : {"GlacierMassBalance", "OldGlacierMassBalance", "SolidSnowStorage_onGlacier",
                           "GlacierizedCellsOld", "GlacierCodesOld", "SnowMelt_onGlacier", "SnowEvaporation_onGlacier"})
    EXPECT_NE(b.Grid(name), nullptr) << name;
  EXPECT_EQ(b.Grid("GlacierCodesOld")[1][1], 3.0);

  ASSERT_NE(gs.list, nullptr);
  const GlacierList& list = *gs.list;
  ASSERT_EQ(list.glaciers.size(), 2u);
  const Glacier& big = list.glaciers[size_t(list.map.at(3))];
  const Glacier& small = list.glaciers[size_t(list.map.at(4))];
  EXPECT_DOUBLE_EQ(big.area, 0.04);  // four cells of 100 m
  EXPECT_DOUBLE_EQ(big.volume, 30.0 * std::pow(0.04, 1.4));
  EXPECT_DOUBLE_EQ(small.area, 0.01);
  EXPECT_DOUBLE_EQ(small.volume, 30.0 * std::pow(0.01, 1.4));
  // Below the smallest glacier of the yearly update the reference is that glacier.
  EXPECT_DOUBLE_EQ(big.referenceVolume, 30.0 * std::pow(0.0543, 1.4));
  EXPECT_DOUBLE_EQ(big.referenceArea, 0.0543);
  EXPECT_EQ(big.bands.size(), 2u);
  model.m.DeleteModule();
  EXPECT_EQ(b.Index("firn_WE_stack"), 0);
}

// Every grid the snow model keeps (storages, the energy balance, the deposition limit of slides, the
// permafrost days, the glacier melt) is found the one way: bound in place when another model registered
// it, else made over its rows with its value inside the mask and outside it, registered and freed again.
TEST(Glaciers, EveryGridOfTheModelIsBoundWhenRegisteredElseMade) {
  const std::string permafrost =
      "[permafrost]\n1 Permafrost-Method\n3.5 Min_Snow_Age_Refreeze\n20 Max_SWE_SnowFree\nthaw.sta 0 thaw\n"
      "1e-8 reduced k_sat\n";
  IceFirn ice;
  ice.method = 1;
  struct Case {
    const char* grid;
    int method;
    std::string sections;  // after [snow_model]
    std::vector<const char*> inputs;
    double inside, outside;  // a made grid at a cell of the basin and at one outside
    const char* fileName;
  };
  const Case cases[] = {
      {"snowstorage_solid", 1, "", {}, 0.0, -9999, "solid.asc"},
      {"snowtemp", 5, "", {}, -9999, -9999, "snowtemp.asc"},  // unset: a new cover starts from the air
      {"EnergyBalance", 5, "", {}, 0.0, 0.0, "EnergyBalance"},
      {"max_deposition", 8, "", {}, 2.0, -9999, "max_deposition"},  // the factor 2 on flat ground
      // The snow-free days that thaw the ground as deep as the start grid says: (1 m / 1 m per √day)².
      {"SnowFreeDaysGrid", 1, permafrost, {"ThawCoeffPermaFrost", "PermafrostThawDepth", "root_depth1"}, 1.0, -9999,
       "SnowFreeDaysGrid"},
      {"melt_from_firn", 1, ice.Text(), {"ice_firn"}, 0.0, -9999, "firnmelt.asc"},
  };
  for (const Case& c : cases)
    for (const bool registered : {true, false}) {
      Section sec;
      sec.method = c.method;
      Basin b(2, 3, sec);
      testutil::WriteFile(b.s.controlFile, sec.Text() + c.sections);
      b.zones[2][2] = -9999;
      b.Grid("zonegrid_soilmodel")[2][2] = -9999;
      for (const char* name : c.inputs) b.Add(name, 1);
      double** other = registered ? b.Add(c.grid, 7.0) : nullptr;
      Model model(b);
      ASSERT_EQ(model.error, 0) << c.grid << " " << b.console.str();
      double** g = b.Grid(c.grid);
      ASSERT_NE(g, nullptr) << c.grid;
      if (registered) {
        EXPECT_EQ(g, other) << c.grid;
        EXPECT_EQ(g[1][1], 7.0) << c.grid;  // used as the other model left it
        EXPECT_EQ(g[2][2], 7.0) << c.grid;
      } else {
        EXPECT_EQ(g[1][1], c.inside) << c.grid;
        EXPECT_EQ(g[2][2], c.outside) << c.grid;
        EXPECT_EQ(b.registry[size_t(b.Index(c.grid))].fileName, c.fileName);
      }
      model.m.DeleteModule();
      EXPECT_EQ(b.Index(c.grid) != 0, registered) << c.grid;  // the owner's grid stays, a made one goes
    }
}

TEST(Glaciers, PermafrostSectionAndGrids) {
  const std::string permafrost =
      "[permafrost]\n1 Permafrost-Method\n3.5 Min_Snow_Age_Refreeze\n20 Max_SWE_SnowFree\nthaw.sta 0 thaw statistics\n"
      "1e-8 reduced k_sat\n";
  {
    Basin b(2, 2, GlacierBasin::MethodOne());
    testutil::WriteFile(b.s.controlFile, GlacierBasin::MethodOne().Text() + permafrost);
    b.Add("ThawCoeffPermaFrost", 0.1);
    b.Add("PermafrostThawDepth", 0);
    b.Add("root_depth1", 0.5);
    double** coverDays = b.Add("SnowCoverDaysGrid", 2);
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.console.str();
    const PermafrostSettings& s = model.m.permafrostSettings;
    const PermafrostGrids& p = model.m.permafrostGrids;
    EXPECT_EQ(s.method, 1);
    EXPECT_EQ(s.minSnowAgeRefreeze, 3.5);
    EXPECT_EQ(s.maxSweSnowFree, 20);
    EXPECT_EQ(s.reducedKsat, 1e-8);
    EXPECT_EQ(model.m.permafrostSection->thawTable.fileName, "thaw.sta");
    EXPECT_EQ(p.snowCoverDays, coverDays);  // bound, not created
    ASSERT_NE(b.Grid("SnowFreeDaysGrid"), nullptr);  // created: no other model provides it
    EXPECT_EQ(b.Grid("SnowFreeDaysGrid")[2][2], 0.0);
    EXPECT_EQ(p.rootDepth, b.Grid("root_depth1"));
    model.m.DeleteModule();
  }
  struct Case {
    std::string text;
    bool rootDepth;
    int code;
    std::string message;
  } cases[] = {
      {"[permafrost]\n2 Permafrost-Method\n", true, 80,
       "method for permafrost melt must be 1 (alpha*sqrt(time))"},
      {"", true, 17, "[permafrost]; (EOF)not found!"},
      {permafrost, false, 33, "root_depth1 not found in memory"},
      {"[permafrost]\n1 Permafrost-Method\n3.5 Min\n20 Max\nthaw.sta 0 thaw\n", true, 17,
       "reduced k_sat (in m/s); snow_modelnot found!"},
  };
  for (const Case& c : cases) {
    Basin b(2, 2, GlacierBasin::MethodOne());
    testutil::WriteFile(b.s.controlFile, GlacierBasin::MethodOne().Text() + c.text);
    b.Add("ThawCoeffPermaFrost", 0.1);
    b.Add("PermafrostThawDepth", 0);
    if (c.rootDepth) b.Add("root_depth1", 0.5);
    EXPECT_EQ(ErrorOf(b), c.code) << c.message;
    EXPECT_TRUE(Contains(b.console.str(), c.message)) << b.console.str();
  }
}

// ------------------------------------------------------------------------------------------ step

// Static glaciers melt ice and firn cells by degree days; the runoff of the subbasin is the output of its
// three linear storages fed with the mean melt of the ice areas, firn areas and snow on ice areas.
TEST(Glaciers, StaticMeltAndRunoffThroughTheLinearStorages) {
  IceFirn ice;
  ice.method = 1;
  GlacierBasin gb(2, 4, ice);
  Basin& b = gb.b;
  double** code = b.Add("ice_firn", 0);
  code[1][1] = code[1][2] = 1;  // ice
  code[2][1] = 2;               // firn
  double** solid = nullptr;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  std::vector<double> row0(2, 0.0);
  double* qg[1] = {row0.data()};
  model.m.SetQg(qg);
  solid = b.Grid("snowstorage_solid");
  solid[1][2] = 2.0;  // a little snow on one ice cell
  b.Grid("snowstorage_liquid")[1][2] = 0.0;
  b.Grid("snow_storage_total")[1][2] = 2.0;

  const double spd = 24.0, f = 3.0 / 8.0;
  double Qi = 0.1, Qf = 0.05, Qs = 0.02;
  const double ai = std::exp(-1.0 / 40.0), af = std::exp(-1.0 / 15.0), as = std::exp(-1.0 / 5.0);
  for (int step = 1; step <= 6; ++step) {
    const double T = 2.0 + step;
    b.Fill("temperature", T);
    b.Fill("precipitation", 0.0);
    model.m.ComputeStep(step, 1, 7, 2004);
    model.m.EndStep(step, 1, 7, 2004);
    // Ice cells: DDFice·(T − T0)/spd less the snow melted on them this step; firn: DDFfirn.
    const double iceMelt = 7.0 * T / spd;
    EXPECT_DOUBLE_EQ(b.Grid("melt_from_ice")[1][1], iceMelt) << step;
    EXPECT_DOUBLE_EQ(b.Grid("melt_from_firn")[2][1], 5.0 * T / spd) << step;
    EXPECT_EQ(b.Grid("melt_from_ice")[2][2], 0.0);
    const double snowOut = b.Grid("snowcover_outflow")[1][2];
    const double iceOfSnowCell = b.Grid("melt_from_ice")[1][2];
    // Means over the eight cells of the subbasin, then the storage recursion over the glacierized part.
    const double inIce = (iceMelt + iceOfSnowCell) / 8.0;
    const double inFirn = 5.0 * T / spd / 8.0;
    const double inSnow = snowOut / 8.0;
    Qi = ai * Qi + (1 - ai) * inIce / f;
    Qf = af * Qf + (1 - af) * inFirn / f;
    Qs = as * Qs + (1 - as) * inSnow / f;
    EXPECT_NEAR(row0[1], (Qi + Qf + Qs) * f, 1e-12) << step;
    // What overland flow, when it forms routing's runoff, adds to its own.
    ASSERT_EQ(model.m.GetGlacierRunoff().size(), 2u);
    EXPECT_EQ(model.m.GetGlacierRunoff()[1], row0[1]) << step;
    EXPECT_NEAR(model.m.glacier->Qsnow[1], Qs, 1e-12);
  }
  // The snow on the ice cell shielded the ice while it lasted.
  EXPECT_EQ(solid[1][2], 0.0);
  model.m.DeleteModule();
}

// The tracer of the water that falls on static glaciers goes where its water goes: into the snow on the
// glacier cells, with the snow cover's outflow into the firn's storage (firn cells) or the storage of the
// snow melt (ice cells), and from there into the glacier runoff, whose concentration the snow model places
// in the runoff arrays beside its water. Melted ice and firn bring none. Over a cold spell, rain and a
// thaw, the tracer that fell on the glacier cells is at every step what their snow holds, what the
// storages hold (a/(1 − a) of outflow times concentration) and what the runoff carried away, for a tracer
// kept as an amount and one kept as the concentration of the snow's water.
TEST(Glaciers, TheTracerOfStaticGlaciersGoesWithTheirWater) {
  IceFirn ice;
  ice.method = 1;
  GlacierBasin gb(2, 4, ice);
  Basin& b = gb.b;
  double** code = b.Add("ice_firn", 0);
  code[1][1] = code[1][2] = 1;  // ice
  code[2][1] = 2;               // firn
  b.Add("concflux_tracer_1_input", 0);
  b.Add("concflux_tracer_2_input", 0);
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  std::vector<TracerInfo> table(3);
  for (int t = 1; t <= 2; ++t) {
    table[size_t(t)].name = t == 1 ? "amt" : "con";
    table[size_t(t)].statext = "sta";
    table[size_t(t)].gridext = "grd";
    table[size_t(t)].max_conc = 1e9;
  }
  table[2].evaporating = 1;
  int error = -1;
  model.m.InitTracers(error, 2, table.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
  std::vector<std::vector<double>> rows(3, std::vector<double>(2, 0.0));
  double* qg[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
  model.m.SetQg(qg);
  const GlacierState& gs = *model.m.glacier;

  const double n = 8.0, f = 3.0 / 8.0;  // one subbasin of eight cells, three of them glacier
  const double af = std::exp(-1.0 / 15.0), as = std::exp(-1.0 / 5.0);
  const long glacierCells[3][2] = {{1, 1}, {1, 2}, {2, 1}};
  double fell[3] = {}, left[3] = {};
  bool snowed = false, carried = false;
  for (int step = 1; step <= 36; ++step) {
    const double T = step <= 8 ? -3.0 : (step <= 14 ? 2.0 : 6.0);
    const double P = step <= 14 ? 1.5 : 0.0;
    b.Fill("temperature", T);
    b.Fill("precipitation", P);
    b.Fill("concflux_tracer_1_input", 1.0 + 0.25 * step);
    b.Fill("concflux_tracer_2_input", 4.0 - 0.1 * step);
    for (int t = 1; t <= 2; ++t)
      for (const auto& rc : glacierCells)
        fell[t] += P * b.Grid(t == 1 ? "concflux_tracer_1_input" : "concflux_tracer_2_input")[rc[0]][rc[1]] / n;
    model.m.ComputeStep(step, 1, 7, 2004);
    model.m.EndStep(step, 1, 7, 2004);
    ASSERT_EQ(qg[0][1], gs.runoff[1]);
    for (int t = 1; t <= 2; ++t) {
      SCOPED_TRACE(std::to_string(t) + " in step " + std::to_string(step));
      const double c = gs.runoffConcentration[size_t(t)][1];
      EXPECT_EQ(qg[t][1], c);
      EXPECT_EQ(model.m.GetGlacierRunoff(t)[1], c);
      left[t] += gs.runoff[1] * c;
      double inSnow = 0;
      for (const auto& rc : glacierCells) {
        const double v = model.m.tracers[size_t(t)].storage[rc[0]][rc[1]];
        const double water = b.Grid("snowstorage_solid")[rc[0]][rc[1]] + b.Grid("snowstorage_liquid")[rc[0]][rc[1]];
        inSnow += (t == 1 ? v : v * water) / n;
      }
      const GlacierStorageConcentrations& sc = gs.storageConcentration[size_t(t)][1];
      const double inStorages = f * (af / (1 - af) * gs.Qfirn[1] * sc.firn + as / (1 - as) * gs.Qsnow[1] * sc.snow);
      EXPECT_NEAR(inSnow + inStorages + left[t], fell[t], 1e-12 * fell[t]);
      snowed = snowed || inSnow > 0.1 * fell[t];
      carried = carried || left[t] > 0.1 * fell[t];
    }
  }
  // The snow held tracer on the way and the runoff carried it off.
  EXPECT_TRUE(snowed);
  EXPECT_TRUE(carried);
  model.m.ReleaseTracers();
  model.m.DeleteModule();
}

namespace {

// A valley glacier on a basin of 4 × 5 cells of 100 m: code 1 in columns 1 to 4 (column 4 partly
// glacierized), column 5 free of ice. Rows rise by 50 m.
struct ValleyGlacier {
  GlacierBasin gb;
  double** fraction;
  double** codes;
  explicit ValleyGlacier(const IceFirn& ice, const Section& snow = GlacierBasin::MethodOne())
      : gb(4, 5, ice, snow) {
    Basin& b = gb.b;
    double** dem = b.Grid("[elevation_model]");
    fraction = b.Add("GlacierizedCells", 0);
    codes = b.Add("GlacierCodes", -9999);
    b.Add("global_radiation", 0);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) {
        dem[r][c] = 2000.0 - 50.0 * double(r) + 5.0 * double(c);
        if (c <= 4) {
          fraction[r][c] = c == 4 ? 0.6 : 1.0;
          codes[r][c] = 1;
        }
      }
  }
};

}  // namespace

// The mass balance of a dynamic glacier cell is the change of everything on its glacierized part: snow
// on the glacier, firn and ice (of which only the melt is known). It closes when the firn runs out in the
// middle of a step: the remainder melts as ice and is not counted as firn melt as well.
TEST(Glaciers, MassBalanceOfDynamicCellsClosesAcrossTheEndOfTheFirn) {
  IceFirn ice;
  ice.method = 12;
  ice.firnLine = "2 1500 0.02";  // a few mm of firn per level
  ValleyGlacier vg(ice);
  Basin& b = vg.gb.b;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  GlacierState& gs = *model.m.glacier;
  const long rows = 4, cols = 5;
  auto storage = [&](long r, long c) {
    return gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c] + gs.firnTotal[r][c];
  };
  std::vector<double> start, iceMelt(size_t(rows * cols), 0.0);
  for (long r = 1; r <= rows; ++r)
    for (long c = 1; c <= cols; ++c) start.push_back(c <= 4 ? storage(r, c) : 0.0);
  ASSERT_GT(start[0], 0.0);
  bool firnGone = false;
  for (int step = 0; step < 72; ++step) {
    const long hour = step % 24 + 1;
    b.Fill("temperature", step < 12 ? -2.0 : 7.0);
    b.Fill("precipitation", step < 12 ? 1.0 : 0.0);
    b.Fill("global_radiation", hour > 6 && hour < 19 ? 400.0 : 0.0);
    model.m.ComputeStep(hour, 1 + step / 24, 7, 2004);
    model.m.EndStep(hour, 1 + step / 24, 7, 2004);
    for (long r = 1; r <= rows; ++r)
      for (long c = 1; c <= 4; ++c) {
        iceMelt[size_t((r - 1) * cols + c - 1)] += gs.meltFromIce[r][c];
        if (gs.meltFromFirn[r][c] > 0.0 && gs.meltFromIce[r][c] > 0.0) firnGone = true;
      }
  }
  EXPECT_TRUE(firnGone);  // some step took the last firn and melted ice in the same step
  for (long r = 1; r <= rows; ++r)
    for (long c = 1; c <= 4; ++c) {
      const size_t i = size_t((r - 1) * cols + c - 1);
      EXPECT_NEAR(gs.massBalance[r][c], storage(r, c) - start[i] - iceMelt[i], 1e-9) << r << "," << c;
    }
  EXPECT_EQ(gs.massBalance[1][5], 0.0);
  model.m.DeleteModule();
}

// A warm summer on a bare glacier: the ice melt of the year lowers the volume by exactly its water
// equivalent over 0.85, the area follows by volume-area scaling, and cells at the margin lose ice.
TEST(Glaciers, WarmYearShrinksTheGlacierByItsMassBalance) {
  IceFirn ice;
  ice.method = 11;
  ice.evalLine = "30 9";
  Section daily = GlacierBasin::MethodOne();
  daily.interval = 1440;
  ValleyGlacier vg(ice, daily);
  Basin& b = vg.gb.b;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  GlacierState& gs = *model.m.glacier;
  const Glacier& gl = gs.list->glaciers[0];
  const double volume0 = gl.volume, area0 = gl.area;
  ASSERT_DOUBLE_EQ(area0, (12 * 1.0 + 4 * 0.6) * 0.01);
  ASSERT_DOUBLE_EQ(volume0, 28.5 * std::pow(area0, 1.36));
  double fractions0 = 0;
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) fractions0 += std::max(0.0, vg.fraction[r][c]);

  double balance = 0;  // ∫ ice melt × g over the year, mm × cells
  long day = 1, month = 8, year = 2004;
  for (;;) {
    b.Fill("temperature", 6.0);
    b.Fill("temperature_night", 2.0);
    b.Fill("precipitation", 0.0);
    std::vector<double> g(21, 0.0);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) g[size_t((r - 1) * 5 + c)] = std::clamp(vg.fraction[r][c], 0.0, 1.0);
    model.m.ComputeStep(24, day, month, year);
    for (long r = 1; r <= 4; ++r)
      for (long c = 1; c <= 5; ++c) balance -= gs.meltFromIce[r][c] * g[size_t((r - 1) * 5 + c)];
    model.m.EndStep(24, day, month, year);
    if (day == 30 && month == 9) break;
    NextDay(day, month, year);
  }
  ASSERT_LT(balance, 0.0);
  const double expected = volume0 + balance / 0.85 / 1000.0 * 0.01;
  EXPECT_NEAR(gl.volume, expected, 1e-12);
  EXPECT_NEAR(gl.referenceVolume, expected, 1e-12);
  double fractions1 = 0;
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 5; ++c) fractions1 += std::max(0.0, vg.fraction[r][c]);
  EXPECT_LT(fractions1, fractions0 - 1.0);
  EXPECT_LT(gl.referenceArea, area0);
  // The ice-free column stays free, and after the update the balance starts anew.
  for (long r = 1; r <= 4; ++r) EXPECT_EQ(vg.fraction[r][5], 0.0);
  EXPECT_TRUE(Contains(b.console.str(), "glaciers changed, updating glaicerlist now..."));
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 4; ++c)
      EXPECT_EQ(gs.massBalance[r][c], gs.oldMassBalance[r][c]);
  model.m.DeleteModule();
}

// The yearly update moves ice, not water. A glacier (code 1) on 6 x 8 cells loses much of its area to a
// negative mass balance; a deep snow pack far from it starts a new glacier that is raised to the smallest
// area by growing into its neighbours; half of a cell lies under a glacier part of no glacier (code 0),
// whose firn once went to the cell's snow cover as well as staying where it was. Snow on the open ground
// and firn on the glaciers is water: over the basin it stays what it was, but for the oldest firn level,
// which has become ice. So does the water the tables hold, the snow off the glaciers over the open ground
// and the glaciers' mass balance over their area (the snow that moves onto a glacier raises it by as much),
// and the water of the three linear storages (their outflows are per glacierized area, which changed).
TEST(Glaciers, YearlyUpdateKeepsTheWaterOfTheBasin) {
  IceFirn ice;
  ice.method = 11;
  ice.firnLine = "3 1500 0.5";  // 250 mm per firn level at 2000 m
  ice.evalLine = "30 9";
  Section daily = GlacierBasin::MethodOne();
  daily.interval = 1440;
  GlacierBasin gb(6, 8, ice, daily);
  Basin& b = gb.b;
  double** dem = b.Grid("[elevation_model]");
  double** fraction = b.Add("GlacierizedCells", 0);
  double** codes = b.Add("GlacierCodes", -9999);
  b.Add("global_radiation", 0);
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 8; ++c) {
      dem[r][c] = 2100.0 - 20.0 * double(r) + 3.0 * double(c);
      if (r <= 4 && c <= 4) {
        fraction[r][c] = c == 4 ? 0.6 : 1.0;
        codes[r][c] = 1;
      }
    }
  fraction[6][1] = 0.5;
  codes[6][1] = 0;
  Model model(b);
  ASSERT_EQ(model.error, 0) << b.console.str();
  model.m.BindPrecipitation(false);
  GlacierState& gs = *model.m.glacier;
  ASSERT_GT(gs.firnTotal[6][1], 100.0);
  double** solid = b.Grid("snowstorage_solid");
  double** liquid = b.Grid("snowstorage_liquid");
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 8; ++c) {
      solid[r][c] = r == 6 && c == 8 ? 1500.0 : 200.0;
      liquid[r][c] = 10.0;
      if (codes[r][c] == 1) gs.massBalance[r][c] = -4000.0;  // a warm year
    }
  const int m = gs.melt.firnLevels;
  ASSERT_EQ(m, 3);
  auto water = [&] {
    double w = 0.0;
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 8; ++c) {
        const double g = std::clamp(fraction[r][c], 0.0, 1.0);
        const double firn = g > 0.0 ? gs.firnTotal[r][c] : 0.0;
        w += (1.0 - g) * (solid[r][c] + liquid[r][c]) + g * (gs.solidOnGlacier[r][c] + gs.liquidOnGlacier[r][c] + firn);
      }
    return w;
  };
  auto tables = [&] {
    double w = 0.0;
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 8; ++c) {
        const double g = std::clamp(fraction[r][c], 0.0, 1.0);
        w += (1.0 - g) * (solid[r][c] + liquid[r][c]) + g * gs.massBalance[r][c];
      }
    return w;
  };
  auto storages = [&] {
    const double f = gs.subbasins[1].Share();
    return std::array<double, 3>{gs.Qice[1] * f, gs.Qfirn[1] * f, gs.Qsnow[1] * f};
  };
  b.Fill("temperature", -5.0);
  b.Fill("temperature_night", -5.0);
  b.Fill("precipitation", 0.0);
  model.m.ComputeStep(24, 30, 9, 2004);
  const double before = water(), tablesBefore = tables();
  double becomesIce = 0.0;  // the oldest firn level of the glacier part
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 8; ++c)
      if (fraction[r][c] > 0.0) becomesIce += std::min(fraction[r][c], 1.0) * gs.firnStack[r][c][m];
  std::vector<double> fractionsBefore;
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 4; ++c) fractionsBefore.push_back(fraction[r][c]);
  // The step's runoff leaves the storages first; the update follows in the step's close.
  model.m.CloseStepLate();
  model.m.EndStep(24, 30, 9, 2004);
  const std::array<double, 3> storagesBefore = storages();
  const double shareBefore = gs.subbasins[1].Share();
  model.m.CloseStep();

  // The update changed the area: glacier 1 lost, the new glacier has at least the smallest area.
  ASSERT_EQ(gs.list->glaciers.size(), 2u);
  double lost = 0.0, newArea = 0.0;
  for (long r = 1; r <= 4; ++r)
    for (long c = 1; c <= 4; ++c) lost += fractionsBefore[size_t((r - 1) * 4 + c - 1)] - std::max(0.0, fraction[r][c]);
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 8; ++c)
      if (codes[r][c] == 2) newArea += fraction[r][c] * 0.01;
  EXPECT_GT(lost, 1.0);
  EXPECT_NEAR(newArea, GlacierList::kMinimumArea, 1e-6);
  EXPECT_NEAR(water(), before - becomesIce, 1e-9 * before);
  EXPECT_NEAR(tables(), tablesBefore, 1e-9 * std::fabs(tablesBefore));
  EXPECT_EQ(fraction[6][1], 0.5);
  EXPECT_GT(gs.firnTotal[6][1], 100.0);
  EXPECT_NE(gs.subbasins[1].Share(), shareBefore);
  const std::array<double, 3> storagesAfter = storages();
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(storagesAfter[k], storagesBefore[k], 1e-12) << k;
  EXPECT_GT(storagesAfter[0], 0.0);
  model.m.DeleteModule();
}

namespace {

// The grids the snow model keeps from step to step (temperature index snow and glacier method 11).
const char* const kGlacierStateGrids[] = {
    "snowstorage_solid", "snowstorage_liquid", "snow_storage_total", "days_snow", "snow_age", "GlacierizedCells",
    "GlacierCodes", "GlacierMassBalance", "OldGlacierMassBalance", "SolidSnowStorage_onGlacier",
    "LiquidSnowStorage_onGlacier", "TotalSnowStorage_onGlacier"};

// A run of daily steps on 6 x 8 cells: glacier 1 in the upper left with a warm year behind it, and a deep
// snow pack far from it that becomes a glacier of its own. A run that continues another one starts from
// that run's state grids and firn stack.
struct GlacierYears {
  IceFirn ice;
  std::unique_ptr<GlacierBasin> gb;
  std::unique_ptr<Model> model;
  long day = 28, month = 9, year = 2004;

  explicit GlacierYears(const GlacierYears* from = nullptr) {
    ice.method = 11;
    ice.firnLine = "3 1500 0.5";
    ice.evalLine = "30 9";
    Section daily = GlacierBasin::MethodOne();
    daily.interval = 1440;
    gb = std::make_unique<GlacierBasin>(6, 8, ice, daily);
    Basin& b = gb->b;
    double** dem = b.Grid("[elevation_model]");
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 8; ++c) dem[r][c] = 2100.0 - 20.0 * double(r) + 3.0 * double(c);
    b.Add("global_radiation", 0);
    if (from) {
      // The state grids of the run continued, and its firn stack with the totals.
      for (const char* name : kGlacierStateGrids) {
        double** g = b.Add(name, 0);
        for (long r = 1; r <= 6; ++r)
          for (long c = 1; c <= 8; ++c) g[r][c] = from->gb->b.Grid(name)[r][c];
      }
      const GlacierState& old = *from->model->m.glacier;
      const int m = old.melt.firnLevels;
      double*** stack = b.AddStack("firn_WE_stack", m, 0.0);
      double** totals = b.NewGrid(0);
      b.registry[size_t(b.Index("firn_WE_stack"))].grid = totals;
      for (long r = 1; r <= 6; ++r)
        for (long c = 1; c <= 8; ++c) {
          for (int k = 0; k <= m; ++k) stack[r][c][k] = old.firnStack[r][c][k];
          totals[r][c] = old.firnTotal[r][c];
        }
      day = from->day, month = from->month, year = from->year;
    } else {
      double** fraction = b.Add("GlacierizedCells", 0);
      double** codes = b.Add("GlacierCodes", -9999);
      for (long r = 1; r <= 4; ++r)
        for (long c = 1; c <= 4; ++c) {
          fraction[r][c] = c == 4 ? 0.6 : 1.0;
          codes[r][c] = 1;
        }
    }
    model = std::make_unique<Model>(b);
    EXPECT_EQ(model->error, 0) << b.console.str();
    model->m.BindPrecipitation(false);
    if (!from) {
      GlacierState& gs = *model->m.glacier;
      for (long r = 1; r <= 6; ++r)
        for (long c = 1; c <= 8; ++c) {
          b.Grid("snowstorage_solid")[r][c] = r == 6 && c == 8 ? 1500.0 : 50.0;
          if (r <= 4 && c <= 4) gs.massBalance[r][c] = -3000.0;
        }
    }
  }
  // Daily steps up to and including the given date; the weather follows the season.
  void RunTo(long lastDay, long lastMonth, long lastYear) {
    Basin& b = gb->b;
    for (;;) {
      const double k = double(DayOfYear(day, month, year));
      b.Fill("temperature", 1.0 + 9.0 * std::sin(2.0 * M_PI * (k - 110.0) / 365.0));
      b.Fill("temperature_night", b.Grid("temperature")[1][1] - 4.0);
      b.Fill("precipitation", long(k) % 3 == 0 ? 6.0 : 0.0);
      model->m.ComputeStep(24, day, month, year);
      model->m.EndStep(24, day, month, year);
      const bool last = day == lastDay && month == lastMonth && year == lastYear;
      NextDay(day, month, year);
      if (last) return;
    }
  }
  // Every value the runs keep: grids, firn levels, glacier records and the outflows of the linear storages.
  std::vector<double> State() const {
    std::vector<double> v;
    const Basin& b = gb->b;
    for (const char* name : kGlacierStateGrids)
      for (long r = 1; r <= 6; ++r) v.insert(v.end(), b.Grid(name)[r] + 1, b.Grid(name)[r] + 9);
    const GlacierState& gs = *model->m.glacier;
    for (long r = 1; r <= 6; ++r)
      for (long c = 1; c <= 8; ++c) v.insert(v.end(), gs.firnStack[r][c], gs.firnStack[r][c] + 4);
    for (const GlacierRecord& rec : gs.list->Records())
      v.insert(v.end(), {double(rec.code), double(rec.subbasin), rec.volume, rec.referenceArea, rec.referenceVolume});
    v.insert(v.end(), {gs.Qice[1], gs.Qfirn[1], gs.Qsnow[1]});
    return v;
  }
};

}  // namespace

// A warm start between two yearly updates goes on exactly as a run that was not interrupted: the state
// block carries each glacier's volume and reference area and volume from the first update to the second,
// which a start from the grids alone would rebuild from the glacierized area.
TEST(Glaciers, WarmStartBetweenYearlyUpdatesEqualsAContinuousRun) {
  GlacierYears continuous;
  continuous.RunTo(2, 10, 2005);
  ASSERT_EQ(continuous.model->m.glacier->list->glaciers.size(), 2u);

  GlacierYears first;
  const std::string block = first.gb->b.dir.file("state.txt");
  first.model->m.ReadStorageFile(block.c_str(), 0);  // write only
  first.RunTo(5, 10, 2004);
  first.model->m.WriteStorageFile(false);
  EXPECT_NE(testutil::ReadFile(block).find("2 (number of glaciers)\n"), std::string::npos) << testutil::ReadFile(block);

  GlacierYears second(&first);
  second.model->m.ReadStorageFile(block.c_str(), 1);
  second.RunTo(2, 10, 2005);
  const std::vector<double> a = continuous.State(), b = second.State();
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) differing += std::memcmp(&a[i], &b[i], sizeof(double)) != 0;
  EXPECT_EQ(differing, 0u);
  for (GlacierYears* run : {&continuous, &first, &second}) run->model->m.DeleteModule();
}

// Each cell is computed on its own: the glacier step gives the same grids with one thread and with four.
TEST(Glaciers, OneThreadEqualsSeveral) {
  std::vector<double> results[2];
  const int threads = omp_get_max_threads();
  for (int pass = 0; pass < 2; ++pass) {
    omp_set_num_threads(pass == 0 ? 1 : 4);
    IceFirn ice;
    ice.method = 13;
    ice.firnLine = "2 1800 0.5";
    Section snow;
    snow.method = 5;
    ValleyGlacier vg(ice, snow);
    Basin& b = vg.gb.b;
    Model model(b);
    ASSERT_EQ(model.error, 0) << b.console.str();
    model.m.BindPrecipitation(false);
    for (int step = 0; step < 48; ++step) {
      const long hour = step % 24 + 1;
      for (long r = 1; r <= 4; ++r)
        for (long c = 1; c <= 5; ++c) {
          b.Grid("temperature")[r][c] = (step < 10 ? -3.0 : 5.0) + 0.3 * double(c) - 0.2 * double(r);
          b.Grid("precipitation")[r][c] = step % 5 == 0 ? 2.0 : 0.0;
          b.Grid("AspectCorrectedGlobalRadiation")[r][c] = hour > 6 && hour < 19 ? 300.0 : 0.0;
          b.Grid("global_radiation")[r][c] = hour > 6 && hour < 19 ? 350.0 : 0.0;
          b.Grid("wind_speed")[r][c] = 2.0;
          b.Grid("cloudiness")[r][c] = 0.4;
          b.Grid("air_humidity")[r][c] = 0.7;
        }
      model.m.ComputeStep(hour, 1 + step / 24, 6, 2004);
      model.m.EndStep(hour, 1 + step / 24, 6, 2004);
    }
    for (const char* name : {"snowstorage_solid", "SolidSnowStorage_onGlacier", "LiquidSnowStorage_onGlacier",
                             "melt_from_firn", "melt_from_ice", "GlacierMassBalance", "firn_WE_stack",
                             "snowtemp_onGlacier", "SnowMelt_onGlacier"}) {
      double** g = b.Grid(name);
      ASSERT_NE(g, nullptr) << name;
      for (long r = 1; r <= 4; ++r) results[pass].insert(results[pass].end(), g[r] + 1, g[r] + 6);
    }
    results[pass].push_back(model.m.glacier->Qice[1]);
    model.m.DeleteModule();
  }
  omp_set_num_threads(threads);
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
}
