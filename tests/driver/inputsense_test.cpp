// Inputs that every check of their own file passes but that make a run meaningless or endless, run by the
// programs on the example basin: the ones no run can go on from end at set-up with their code and a FATAL
// entry that names the cause (and the console's "The run failed:" carries that reason, not a frame of
// dashes); the ones a run may go on from end with status 0 and one WARNING more than the example's none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "examplecopy.h"
#include "process.h"
#include "testutil.h"

using testutil::ProcessResult;

namespace {

// Replaces the first `from` in the file `name` of the copy by `to`.
void Edit(const testutil::ExampleCopy& r, const std::string& name, const std::string& from, const std::string& to) {
  std::string text = testutil::ReadFile(r.dir.file(name));
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  testutil::WriteFile(r.dir.file(name), text);
}

// The example's first day: what these cases show needs no more.
const std::pair<std::string, std::string> kOneDay{"23    end hour\n5     end day", "23    end hour\n1     end day"};

using Change = std::function<void(const testutil::ExampleCopy&)>;

Change InFile(const std::string& name, const std::string& from, const std::string& to) {
  return [=](const testutil::ExampleCopy& r) { Edit(r, name, from, to); };
}

}  // namespace

TEST(InputSense, WhatNoRunCanGoOnFromEndsAtSetUpNamingTheCause) {
  struct Case {
    const char* what;
    const char* program;
    const char* control;
    Change change;
    int status;
    std::string reason;  // the beginning of the first FATAL entry, which "The run failed: " repeats
  };
  const std::string degrees = "ncols\t20\nnrows\t20\nxllcorner\t9.3\nyllcorner\t47.1\ncellsize\t0.0014\n";
  const std::string metres = "ncols\t20\nnrows\t20\nxllcorner\t3456700\nyllcorner\t5432100\ncellsize\t100\n";
  // tavrelrzo's first soil type, a block of horizons, in place of tavreltkz's one-line table.
  const std::string rzoSoils = "2   soil types\n1 loam method = MultipleHorizons { layers = 1; ksat = 1e-5; "
                               "theta_sat = 0.45; theta_res = 0.05; alpha = 2; Par_n = 1.4; thickness = 0.3; }\n"
                               "2 sand 10 30 2e-5 100\n";
  const Case cases[] = {
      // Slopes near 90 degrees, areas of 1e-8 km2 and millions of solver passes a step; the stations, in
      // metres beside them, are not blamed.
      {"grids in degrees", TAVRELRZO, "basin.ctl", InFile("grids/zones.asc", metres, degrees), 66,
       "the grids are in geographic degrees, not in metres: the zone grid zones.asc has a cell size of 0.0014 and "
       "lies within longitude 9.3 to 9.328 and latitude 47.1 to 47.128."},
      // The block's defaults would give every cell k 1e-5 m/s and a pore volume of 35 %.
      {"tavrelrzo's soil table", TAVRELTKZ, "basin_tkz.ctl",
       InFile("basin_tkz.ctl", "2   soil types\n1 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n"
                               "2 sand 10 30 2e-5 100 1 0.40 0.02 3.0 2.0 4 1.0 500 0.8\n", rzoSoils),
       29,
       "[soil_table], soil type 1 (\"1 loam method = MultipleHorizons { layers = 1; ksat = 1e-5; theta_sat = 0.45; "
       "theta_res = 0.05; alpha = 2; Par_n = 1.4; thickness = 0.3; }\"): tavreltkz reads a soil type as one line: "
       "code, name, FCap (vol-%), mSB (vol-%), ksat_topmodel (m/s) and suction; this is a block of horizons without "
       "FCap, mSB, ksat_topmodel, suction"},
      // A line of its own format that is short is named by its missing value.
      {"a short soil line", TAVRELTKZ, "basin_tkz.ctl",
       InFile("basin_tkz.ctl", "2 sand 10 30 2e-5 100 1 0.40 0.02 3.0 2.0 4 1.0 500 0.8\n", "2 sand 10 30 2e-5\n"), 30,
       "soil table code 2, suction (word 6 of the line): expected a finite number, found the end of the line"},
      // A channel routed with an area in m2 turns its discharges into depths over no catchment.
      {"a channel's AE in m2", TAVRELRZO, "basin.ctl",
       InFile("basin.ctl", "L = 1500, AE = 1.66)", "L = 1500, AE = 1660000)"),
       38, "Basin 2: catchment area AE of OL 1 in contr.file: 1.66e+06 km2 <-> zone-grid 1.66 km2 upstream of its "
           "outlet: 100 times or more off"},
      {"a conductivity that is no list", TAVRELRZO, "basin.ctl",
       InFile("basin.ctl", "ksat = 2e-5 1e-5 4e-6;", "ksat = 2e-5 1e-5x 4e-6;"), 29,
       "soil table code 1, \"ksat\": expected numbers, one per horizon or one for all, found \" 2e-5 1e-5x 4e-6\""},
      // The entry of a missing grid is framed by dashes; the reason is the line inside the frame.
      {"a grid no model makes", TAVRELRZO, "basin.ctl",
       InFile("basin.ctl", "kolmation.asc   kolmation   1", "kolmation.asc   kolmation_   1"), 33,
       "kolmation not found in memory,\nThese data are needed within unsatzon_model"},
      {"no control file", TAVRELRZO, "missing.ctl", [](const testutil::ExampleCopy&) {}, 28,
       "error opening missing.ctl (No such file or directory)"},
      // A warm start whose snow grids were not copied: the grid is tried six times, and the reason is the
      // last attempt's, not the first retry's.
      {"a warm start without its state grids", TAVRELRZO, "basin.ctl",
       InFile("basin.ctl", "0               start without snow", "1               start without snow"), 21,
       "still error opening examples/basin/grids/solid.bin - no retry. (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::ExampleCopy r(c.program, c.control == std::string("missing.ctl") ? "basin.ctl" : c.control);
    c.change(r);
    const ProcessResult p = r.Run({c.control});
    EXPECT_EQ(p.exitCode, c.status) << testutil::Tail(p.output);
    const std::string word = c.program == std::string(TAVRELTKZ) ? "Execption " : "Exception ";
    EXPECT_NE(p.output.find(word + std::to_string(c.status) + " caught at top level!\nThe run failed: " + c.reason),
              std::string::npos)
        << testutil::Tail(p.output);
  }
}

TEST(InputSense, WhatARunMayGoOnFromIsNamedInOneWarning) {
  struct Case {
    const char* what;
    Change change;
    std::string warning;  // the beginning of the one WARNING entry
  };
  // A cell of the valley's west slope lowered to its lowest face neighbour: only its south-east neighbour
  // lies lower. Lowered 40 m, it is a pit that the water on the surface fills.
  const std::string row10 = "\n685.5\t676.5\t667.5\t658.5\t649.5\t640.5\t";
  const Case cases[] = {
      {"the example", [](const testutil::ExampleCopy&) {}, ""},
      {"a cell method 6 takes for a pit",
       InFile("grids/dem.asc", row10, "\n685.5\t676.5\t667.5\t658.5\t649.5\t628.5\t"),
       "WARNING: [SurfaceRoutingModel], flowpath method 6: 1 cell of the basin has lower neighbours only across a "
       "corner (at row 10, column 6)"},
      {"water that stands",
       [row10](const testutil::ExampleCopy& r) {
         Edit(r, "grids/dem.asc", row10, "\n685.5\t676.5\t667.5\t658.5\t649.5\t600.5\t");
         Edit(r, "basin.ctl", "SurfStorSiltingUp 1 readcode = 0 defaultValue = 0 ",
              "SurfStorSiltingUp 1 readcode = 0 defaultValue = 300 ");
       },
       "WARNING: [SurfaceRoutingModel]: at the end of the run water stands deeper than 100 mm on 1 cell of the "
       "basin, the deepest "},
      // Station 2 given 500 km east, in the next zone of UTM.
      {"a station far off", InFile("meteo/temperature.txt", "HH\t3456650\t3458750", "HH\t3456650\t3958750"),
       "WARNING: [temperature]: station 2 of examples/basin/grids/../meteo/temperature.txt (x 3958750, y 5434150) "
       "lies 500101 m from the nearest cell of the basin"},
      // The station heights of line 2 in feet: the middle station, the one on a cell of the basin, stands
      // 3,020 m above its ground (the others stand beside the grid).
      {"station heights in feet",
       InFile("meteo/temperature.txt", "HH\t1240\t1310\t1105\t980\t1020", "HH\t4068\t4298\t3625\t3215\t3346"),
       "WARNING: [temperature]: 1 of the 1 stations of examples/basin/grids/../meteo/temperature.txt that stand on a "
       "cell of the elevation model lie more than 1000 m above or below its ground, the first station 3 (x 3457700, y "
       "5433100) at 3625 m over ground at 604.5 m: are the heights (line 2 of the file) in metres above sea level?"},
      // The base of the lower boundary in kelvin: the soil columns warmed from below at 280 degrees C.
      {"a lower boundary of heat transport in kelvin",
       InFile("basin.ctl", "12.0   dTModLowBoundBase", "285.15 dTModLowBoundBase"),
       "WARNING: unsatzon_model: the lower boundary temperature of heat transport (dTModLowBoundBase + dTModLapseRate "
       "x elevation of [heat_transfer]) lies outside -30 to 35 degrees C at 332 of 332 cells, from 279.9 to 281.8 "
       "degrees C (the first at row 1, column 7: 280): are dTModLowBoundBase (degrees C at elevation 0) and "
       "dTModLapseRate (K per m of elevation, negative where it gets colder uphill) right?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::ExampleCopy r(TAVRELRZO, "basin.ctl");
    Edit(r, "basin.ctl", kOneDay.first, kOneDay.second);
    c.change(r);
    const ProcessResult p = r.Run({"basin.ctl"});
    EXPECT_EQ(p.exitCode, 0) << testutil::Tail(p.output);
    const long warnings = testutil::MarkedWarnings(p.output);
    EXPECT_EQ(warnings, c.warning.empty() ? 0 : 1) << p.output;
    if (!c.warning.empty()) {
      EXPECT_NE(p.output.find("\n" + c.warning), std::string::npos) << testutil::Tail(p.output);
    }
  }
}
