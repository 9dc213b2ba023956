// tavreltkz continues a run of the example basin exactly from the state an earlier run left: split at
// midnight and in the middle of a day, every file the parts write is the one run's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "warmstart.h"

namespace {

// The switches that make basin_tkz.ctl read the state of an earlier run: the soil model's grids and its
// block of the state file (with routing's, evapotranspiration's and the snow model's), the root-zone
// storage, the snow cover and the interception storage.
testutil::Edits TkzStateReading() {
  return {{"0      read control parameter for storage grids: start from the values above",
           "1      read control parameter for storage grids: the grids and the state file of an earlier run"},
          {"3   write code: at the end of the run (state for a warm start)\n0   read code: not read from a file",
           "3   write code: at the end of the run (state for a warm start)\n1   read code: from the file"},
          {"0               start without snow", "1               read the snow state"},
          {"0      start with empty storages", "1      read the storages"}};
}

std::vector<std::string> TkzStateFiles() {
  return {"sd.bin",    "suz.bin",    "sif.bin",   "sbia.bin", "nfkia.bin",      "ssp.bin",       "soilstor.bin",
          "days.bin",  "age.bin",    "solid.bin", "liquid.bin", "total.bin",     "si.bin",        "si_Layer_1.bin",
          "state_tkz.ftz",
          "state_tkz.ftz_SSDTemp", "state_tkz.ftz_albedo",
          // kept beside the state file: the root zone as the soil step left it, its capacity of the day and
          // the largest direct flow of the run so far
          "state_tkz.ftz_SBold", "state_tkz.ftz_nFK", "state_tkz.ftz_peakflow"};
}

}  // namespace

// Split at midnight (day 3, while the subbasins' mean deficits still fall after the rain of day 2) and at
// noon of day 4: the saturation deficit of each subbasin, its delayed base flow, the root zone before
// evapotranspiration, the day's root-zone capacity and the peak flow carry over with the grids.
TEST(TkzWarmStart, APartedRunWritesWhatOneRunWrites) {
  const testutil::WarmStartRuns runs(testutil::ExampleProgram{TAVRELTKZ, "basin_tkz.ctl"}, {}, TkzStateReading(),
                                     TkzStateFiles(), {{3, 0}, {4, 12}});
  // The set-up writes the root zone's capacity from the soil table at the root depth of the run's first day
  // when a run starts ("soil.$fk"): each part's describes its own start.
  for (const std::string& p : runs.problems)
    if (p.find("bytes differ: soil.$fk") == std::string::npos) ADD_FAILURE() << p;
}
