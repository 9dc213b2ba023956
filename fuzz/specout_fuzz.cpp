// The block of [special_output]: files, entities and their points, then a few steps recorded and written.
#include <cstring>
#include <filesystem>
#include <memory>

#include "basinfixture.h"
#include "driver/submodel/specout.h"
#include "fuzzsupport.h"

namespace {

// 3 x 4 cells of 10 m from 0 / 0 with a grid "temperature", a flux grid "baseflow" and a stack
// "soil_moisture" of 2 levels; three soil sub-steps.
struct Basin : testutil::BasinFixture {
  Basin() : BasinFixture(3, 4, 10, {{11, 11, 1, 0.11, 0}, {11, 11, 1, 1, 11}}) {
    double** zones = NewGrid(1);
    zones[1][4] = -9999;
    Register(1, "zonegrid.grd", "zonegrid", zones);
    Register(2, "temperature.grd", "temperature", NewGrid(12.5));
    Register(3, "baseflow.grd", "baseflow", NewGrid(0.25));
    AddStack("soil_moisture", 2, 0.3);
    Add("MPIRegions", 0);
    s.substeps = 3;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  // A file name may name any path; only names inside the scratch directory are let through.
  if (std::memchr(data, '/', size)) return 0;
  static Basin b;  // one basin for every input (special output only reads its grids), a log for each
  fuzz::Log log;
  b.s.log = log.get();
  b.WriteControl("[special_output]\n1 flow\n60 interval\n" + std::string(reinterpret_cast<const char*>(data), size));
  // The files of the input before are gone: only the control file and the basin's log stay.
  for (const auto& entry : std::filesystem::directory_iterator(b.dir.path()))
    if (entry.path().filename() != "c.$$$" && entry.path().filename() != "d.xml") std::filesystem::remove_all(entry.path());
  int result = 0;
  try {
    SpecialOutputClass so(result, b.s);
    if (result != 0) {
      fuzz::ExpectFatal(log, result, {104});
      return 0;
    }
    for (int step = 1; step <= 3; ++step) {
      for (int k = 1; k <= 3; ++k) so.RecordStep(step, 1, 6, 2005, 1, k);
      so.RecordStep(step, 1, 6, 2005, 0, 0);
    }
    so.FlushFiles();
    so.DeleteModule();
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
  return 0;
}
