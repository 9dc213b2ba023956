// "[snow_model]" of a state file: the outflows of the glacier storages of every subbasin and the records of
// dynamic glaciers. The example basin has no glaciers, and the snow model reads its block only with them:
// for each input the snow model of the example basin of tavrelrzo gets glacier storages and a glacier list
// as the set-up of dynamic glaciers would leave them (glaciers 11 and 12 in subbasins 1 and 2), reads the
// input as its state file and writes its block again.
#include <memory>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "exampleworld.h"
#include "snow/dynglacier.h"
#include "snow/glaciers.h"
#include "snow/snowmod.h"
#include "testutil.h"

namespace {

std::unique_ptr<GlacierState> Glaciers(int32_t subbasins, DiagnosticsLog* log) {
  auto g = std::make_unique<GlacierState>();
  for (std::vector<double>* q : {&g->Qice, &g->Qfirn, &g->Qsnow}) q->assign(size_t(subbasins) + 1, 0.25);
  g->list = std::make_unique<GlacierList>(GlacierGrids{}, GlacierListSettings{}, log);
  g->list->RestoreRecords({{11, 1, 2.5, 1.5, 2.5}, {12, 2, 0.5, 0.75, 0.5}});
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
  fuzz::InWorld in(world);
  schneemodellklasse& snow = *world.RzoApp().snow;
  snow.glacier = Glaciers(snow.subbasinCount, in.log.get());
  testutil::WriteFile(world.Dir() + "/grids/snow.ftz", std::string(reinterpret_cast<const char*>(data), size));
  fuzz::LogOf logOf(snow, in.log.get());
  fuzz::Attempt(in.log, [&] {
    snow.ReadStorageFile("snow.ftz", 1);
    snow.WriteStorageFile(false);
    return 0;
  });
  // The glaciers go with the input: the world's snow model has none.
  snow.glacier.reset();
  return 0;
}
