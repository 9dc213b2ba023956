// Construction of the groundwater model: the section, the grids it creates and its refusals of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gwfixture.h"
#include "testutil.h"

namespace {

using gwtest::Aquifer;
using gwtest::Section;

// A flow control of 0 must leave the model inert: construction succeeds, no head grid appears in
// the registry, and a later RunStep call simply has to return. The constructor is called directly
// here, on the control file written just before it.
TEST(GwflowConstruction, ASwitchedOffModelReadsNothingAndRegistersNothing) {
  Aquifer a(3, 4);
  Section off;
  off.flow = 0;
  a.WriteControl(off.Text());
  // Starts at a value that means neither success nor any code expected below, so a 0 afterwards
  // proves that the constructor set it.
  int error = -1;
  gwflowclass idle(error, a.s);
  EXPECT_EQ(error, 0);
  // Index gives 0 for a grid name that is not registered; the checks in the other tests rely on
  // the same rule.
  EXPECT_EQ(a.Index("gw_head_1"), 0);
  idle.RunStep(1, 1, 1, 2000);
}

// Each row spoils one thing in an otherwise usable set-up and pins both the error code and the
// text on the console. Several refusals share a code (17, 33, 67 and 214), so the text is what
// tells them apart.
TEST(GwflowConstruction, BadSectionsEndWithTheirMessageAndCode) {
  struct Case {
    const char* what;
    // Gets the section and the aquifer because some refusals come from the control text and others
    // from the grids. It runs before the control file is read, so changes to either take effect.
    std::function<void(Section&, Aquifer&)> change;
    int code;
    // May be only a part of the logged text: the negative row case, for example, gives just the
    // words around the index.
    const char* message;
  };
  const Case cases[] = {
      {"row", [](Section& s, Aquifer&) { s.controlPoint = "4 1"; }, 8,
       "FATAL: in modul groundwater_flow:\nrow index (4) for output-cell must be between 1 and 3 (Input as row col) or 0 0 "},
      {"negative row", [](Section& s, Aquifer&) { s.controlPoint = "-1 1"; }, 8, "row index (-1) for output-cell"},
      {"column", [](Section& s, Aquifer&) { s.controlPoint = "1 5"; }, 9,
       "FATAL: in modul groundwater_flow:\ncolumn index (5) for output-cell must be between 1 and 4 (Input as row col) "},
      {"method", [](Section& s, Aquifer&) { s.method = 3; }, 67,
       "FATAL: in modul groundwater_flow:\nmethod (3) not valid.\n"
       "Allowed values are 1 (SOR iteration) or 2 (direct line solver).\n"},
      {"method 0", [](Section& s, Aquifer&) { s.method = 0; }, 67, "method (0) not valid.\n"},
      // Every sweep covers the whole layer: two billion of them keep a run in one sub-step for ever.
      {"maxiter", [](Section& s, Aquifer&) { s.maxiter = 2000000000; }, 67,
       "FATAL: error in control file, maxiter in groundwater_flow is 2000000000; it must be 0 to 100000!"},
      {"negative maxiter", [](Section& s, Aquifer&) { s.maxiter = -1; }, 67,
       "maxiter in groundwater_flow is -1; it must be 0 to 100000!"},
      {"truncated", [](Section& s, Aquifer&) { s.truncateAfter = 6; }, 17,
       "error in control file, sor-parameter in ; groundwater_flow"},
      {"layer values", [](Section& s, Aquifer&) { s.truncateAfter = 14; }, 17,
       "error in control file, Writegrid x-transmissivities in ; groundwater_flow"},
      {"grid", [](Section&, Aquifer& a) { a.registry[size_t(a.Index("gw_k_y_1"))].gridName = "x"; }, 33,
       "gw_k_y_1 not found in memory"},
      {"kolmation", [](Section& s, Aquifer&) { s.layers = 2; }, 33, "gw_kolmation_1 not found in memory"},
      // A lower layer without storage has no equation of its own; more than all of a cell stored makes water.
      {"no storage",
       [](Section& s, Aquifer& a) {
         s.layers = 2;
         // Supplies the grids of the second layer. Without them the run would end with code 33 at
         // the missing gw_kolmation_1, as in the kolmation case, and the storage check would not
         // be what is tested.
         a.AddLayer();
         // Grids are indexed from 1 as [row][column], so this is the row 2, column 3 that the
         // message must name. The lower bound is exclusive: exactly 0 is refused.
         a.Grid("gw_storage_coeff_2")[2][3] = 0;
       },
       67, "FATAL: in modul groundwater_flow:\nthe storage coefficient of layer 2 (0) at row 2, column 3 must be above 0 "
           "and at most 1.\n"},
      {"storage above 1",
       [](Section& s, Aquifer& a) {
         s.layers = 2;
         a.AddLayer();
         // The upper bound of 1 is inclusive, so the value has to lie above it to be refused.
         a.Grid("gw_storage_coeff_2")[3][1] = 1.5;
       },
       67, "the storage coefficient of layer 2 (1.5) at row 3, column 1 must be above 0 and at most 1.\n"},
      // A leakage coefficient that is no number (nodata) or below 0 would drive water against the heads; the
      // line solver does not use them.
      {"leakage nodata",
       [](Section& s, Aquifer& a) {
         s.layers = 2;
         a.AddLayer();
         // The marker is a plain negative number, -9999, and the message prints it as such.
         a.Grid("gw_kolmation_1")[1][2] = kNodata;
       },
       67, "FATAL: in modul groundwater_flow:\nthe leakage coefficient between layers 1 and 2 (gw_kolmation_1, -9999) "
           "at row 1, column 2 must be a number of at least 0 (1/s).\n"},
      {"control point file", [](Section& s, Aquifer&) { s.controlPoint = "1 1", s.controlFile = "no/such/dir/cp.txt"; },
       62, "FATAL: error opening file for gw-fluxes (single point) \n-> check disk space or user rights\n"},
      {"lake without pond flag",
       [](Section& s, Aquifer& a) {
         a.Add("lake_codes", 0);
         // The pond grid is present, which leaves the unset pond flag as the one thing to complain
         // about.
         a.Add("ponding_storage", 0);
         s.lake = "[lake_model]\n1 flow control\n2 method\n";
       },
       214, "pond_use must be set in groundwater_flow\nfor using the [lake_model]"},
      {"lake without pond grid",
       [](Section& s, Aquifer& a) {
         a.Add("lake_codes", 0);
         // The reverse of the case before: the flag asks for ponds, but no ponding_storage grid is
         // registered.
         s.pondLine = "1";
         s.lake = "[lake_model]\n1 flow control\n2 method\n";
       },
       28, "\nLAKE-grid was found, but no POND-Grid. For using lakes,\nboth grids must be present."},
      {"lake method",
       [](Section& s, Aquifer& a) {
         a.Add("lake_codes", 0);
         a.Add("ponding_storage", 0);
         // Flag and both grids are in place, so the lake set-up gets as far as its method, where 3
         // is the only bad value.
         s.pondLine = "1";
         s.lake = "[lake_model]\n1 flow control\n3 method\n";
       },
       214, "Lake initialization method (3) not valid.\n"},
      {"lake section", [](Section&, Aquifer& a) { a.Add("lake_codes", 0); }, 17, "FATAL: error in control file, [lake_model]; (EOF)not found!"},
      // Numbers that are none, and an error bound or a depth scaling below 0.
      {"error bound", [](Section& s, Aquifer&) { s.maxError = -1e-12; }, 17,
       "FATAL: error in control file, maxerror_allowed in ; groundwater_flow: value -1e-12 out of range [0..inf)!"},
      {"alpha nan", [](Section& s, Aquifer&) { s.alpha = std::nan(""); }, 17,
       "FATAL: error in control file, alpha in ; groundwater_flow: value nan out of range (-inf..inf)!"},
      {"depth scaling", [](Section& s, Aquifer&) { s.tuning = "frozenDepthScaling = -0.5\n"; }, 17,
       "FATAL: error in control file, frozenDepthScaling in [groundwater_tuning] of ; groundwater_flow: value -0.5 out "
       "of range [0..inf)!"},
      {"depth scaling inf", [](Section& s, Aquifer&) { s.tuning = "frozenDepthScaling = inf\n"; }, 17,
       "value inf out of range [0..inf)!"},
  };
  for (const Case& c : cases) {
    // A fresh aquifer and section for every row keep one case's damage and console text out of the
    // next.
    Aquifer a(3, 4);
    Section s;
    c.change(s, a);
    // Every expected code is nonzero, so a refusal that fails to set the code is caught.
    int error = 0;
    auto m = a.Make(s, error);
    EXPECT_EQ(error, c.code) << c.what << "\n" << a.console.str();
    EXPECT_TRUE(a.Logged(c.message)) << c.what << "\n" << a.console.str();
  }
}

TEST(GwflowConstruction, ReadsTheSectionAndCreatesTheLayerGrids) {
  Aquifer a(3, 4, 2);
  a.Add("ponding_storage", 25);
  // Takes this cell out of the model area; its old head must then be nodata as well.
  a.Grid("zonegrid")[3][4] = kNodata;
  a.Grid("groundwater_distance")[1][1] = 0;  // table at the surface: the ponded water lies on it
  a.Grid("soil_types")[2][2] = 1;
  // Soil type 1 covers only row 2, column 2 here. Its 2.5 m column makes layer 1 thinner there,
  // which moves the top of layer 2 to 10 - 2.5 = 7.5 m.
  a.soil[1].totalThickness = 2.5;
  Section s;
  s.layers = 2;
  s.pondLine = "1 use ponds";
  // The key as a whole word: the longer words around it are other keys, which no reader takes.
  s.tuning = "frozenDepthScalingFactor = 2\n  frozenDepthScaling = 0.5\nfrozenDepthScaling2 = 3\n";
  // A relaxation factor of 0 is the switch for adaptive relaxation, not a factor to compute with.
  s.sor = 0;
  auto m = a.Make(s);
  // An unknown key only draws a warning; construction goes on and the correctly spelled key still
  // takes effect.
  EXPECT_TRUE(a.Logged("WARNING: [groundwater_tuning]: no reader takes the key \"frozenDepthScalingFactor\""));
  EXPECT_TRUE(a.Logged("INFO: in modul groundwater_flow: Use-Pond-Flag is 1\n POND-Grid was found --> PONDs will be used in GW-Model"));
  EXPECT_TRUE(a.Logged("INFO: no LAKE-grid was found in groundwater_flow\nLake modelling is switched off for groundwater_flow.\n"));
  EXPECT_TRUE(m->pondsInUse);
  EXPECT_TRUE(m->adaptiveRelaxation);
  EXPECT_EQ(m->frozenDepthScaling, 0.5);
  // The names of the old-head files come from the head file's name, with the suffix put before the
  // extension.
  EXPECT_EQ(m->layers[2].oldFile, "heads2_old.asc");
  EXPECT_EQ(m->layers[1].oldIterFile, "heads1_olditer.asc");
  // Layer 1 is the soil column: its thickness is the soil depth.
  EXPECT_EQ(a.Grid("aquifer_thickness_1")[2][2], 2.5);
  EXPECT_EQ(a.Grid("aquifer_thickness_2")[2][2], 5);
  for (const char* name : {"gw_head_1", "gw_head_old_1", "gw_transmissivity_x_2", "gw_flow_y_2", "gw_balance2",
                           "gw_leakage_1", "aquifer_upper_limit2"})
    EXPECT_NE(a.Index(name), 0) << name;
  // Ground at 10 m, table at the surface, plus 25 mm of ponded water: 10 + 0 + 25 / 1000 = 10.025
  // m.
  EXPECT_DOUBLE_EQ(a.Grid("gw_head_1")[1][1], 10.025);
  EXPECT_DOUBLE_EQ(a.Grid("gw_head_2")[2][3], 7);
  EXPECT_EQ(a.Grid("gw_head_old_2")[3][4], kNodata);
  // The top of layer 1 is the ground itself, whatever the soil depth.
  EXPECT_EQ(a.Grid("aquifer_upper_limit1")[2][2], 10);
  EXPECT_EQ(a.Grid("aquifer_upper_limit2")[2][2], 7.5);
  EXPECT_DOUBLE_EQ(a.Grid("gw_transmissivity_x_2")[2][2], (5 - 3) * 1e-4);
  // Must take the model's grids out of the registry again, not just free the object.
  m->DeleteModule();
  EXPECT_EQ(a.Index("gw_head_1"), 0);
}

// Ponds need both the flag at 1 and the grid. Each row lacks one of the two, so none may use
// ponds, and the message must give the reason that applies.
TEST(GwflowConstruction, PondFlagLineIsOptional) {
  struct Case {
    std::string line;
    bool pondGrid;
    // -1 stands for a line that is not there, which keeps it distinct from a flag of 0.
    int flag;
    const char* message;
  };
  const Case cases[] = {
      {"0", true, 0, "Use-Pond-Flag is 0; --> no PONDs will be used in GW-Model"},
      {"1", false, 1, "Use-Pond-Flag is 1\n POND-Grid was not found --> no PONDs will be used in GW-Model"},
      {"", true, -1, "no POND-Grid will be used because Use-Pond-Flag is not present"},
  };
  for (const Case& c : cases) {
    Aquifer a(2, 2);
    if (c.pondGrid) a.Add("ponding_storage", 0);
    Section s;
    s.pondLine = c.line;
    auto m = a.Make(s);
    EXPECT_EQ(m->pondFlag, c.flag);
    EXPECT_FALSE(m->pondsInUse);
    EXPECT_EQ(m->layers[1].headFile, "heads1.asc");  // the line after the flag is the first head grid
    EXPECT_TRUE(a.Logged(std::string("INFO: in modul groundwater_flow: ") + c.message)) << a.console.str();
    // No tuning key is set in these sections, so this is the default factor.
    EXPECT_EQ(m->frozenDepthScaling, 1.0);
  }
}

// A warm start needs heads1.asc and heads1_old.asc together. Three aquifers cover the missing old
// file, a good pair and an old file with an impossible head.
TEST(GwflowConstruction, InitialHeadsFromGridFilesNeedTheOldFile) {
  Aquifer a(2, 3);
  // Two rows of three columns, matching the aquifer. The values count up along the rows, so a
  // swapped or shifted index shows: row 2, column 3 must be 6 and row 1, column 2 must be 2.
  const std::string grid = "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n1 2 3\n4 5 6\n";
  testutil::WriteFile(a.dir.file("heads1.asc"), grid);
  Section s;
  s.gridRead = 1;
  int error = 0;
  auto m = a.Make(s, error);
  // Only failure is required here; the code for the missing file is not pinned.
  EXPECT_NE(error, 0);
  // Uses its own directory, so the files written for the first aquifer play no part.
  Aquifer b(2, 3);
  testutil::WriteFile(b.dir.file("heads1.asc"), grid);
  testutil::WriteFile(b.dir.file("heads1_old.asc"), grid);
  auto n = b.Make(s);
  EXPECT_EQ(b.Grid("gw_head_1")[2][3], 6);
  EXPECT_EQ(b.Grid("gw_head_old_1")[1][2], 2);
  // A head no aquifer has ends the warm start with the state's code, naming the file and the cell.
  Aquifer c(2, 3);
  // The current heads are valid, so the refusal can only come from the old ones.
  testutil::WriteFile(c.dir.file("heads1.asc"), grid);
  testutil::WriteFile(c.dir.file("heads1_old.asc"),
                      "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n1 2 3\n4 1e300 6\n");
  // The variable still holds the first failure's code, so the exact comparison with 71 matters,
  // not just that it is nonzero.
  c.Make(s, error);
  EXPECT_EQ(error, 71);
  EXPECT_NE(c.console.str().find("the groundwater head (m) in " + c.dir.path() +
                             "/heads1_old.asc at row 2, column 2: value 1e+300 out of range [-500..9000]!"),
            std::string::npos)
      << c.console.str();
}

}  // namespace
