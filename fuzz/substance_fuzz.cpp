// [substance_transport] in the example basin: the input is the section's text behind its heading (the
// number of tracers and one line per tracer), read by the tracer settings as the application reads them.
#include "driver/common/appcore.h"
#include "exampleworld.h"
#include "setup/tracerini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::NamesPathOutside(data, size)) return 0;
  fuzz::ExampleWorld& world = fuzz::ExampleWorld::Rzo();
  fuzz::InWorld in(world);
  const std::string control = world.ControlWith("substance_transport", data, size);
  ApplicationCore& app = world.App();
  fuzz::Attempt(in.log, [&] {
    int result = 0, count = 0;
    tracer_info_table* table = nullptr;
    tracer_ini_class m(result, in.log.get(), control.c_str(), 0, count, table, app.settings.writeAsciiGrids,
                       app.settings.writeDoubleGrids, app.settings.inputDirectory.c_str(),
                       app.settings.outputDirectory.c_str(), nullptr, nullptr, nullptr, app.spinUpSwitch,
                       &app.responseUnits);
    if (result == 0) m.DeleteModule();
    return result;
  });
  return 0;
}
