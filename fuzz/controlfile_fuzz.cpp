// The control file as the set-up reads it: the pre-processor (symbols, comments, joins) compiles it, and
// the global sections are read from the compiled file: [output_interval] to [meteo_names], [model_time],
// the grid lists, [radiation_correction], [variable_grids], [soil_surface_groundwater_substeps] and
// [ExternalCoupling]. Each reader that ends with a code must have written its FATAL entry.
#include <cstdio>

#include "fuzzsupport.h"
#include "setup/defltuzr.h"

namespace {

// One reader; its code is checked against the entries it wrote itself.
template <class Step>
void Attempt(const fuzz::Log& log, Step step) {
  const size_t mark = log.Mark();
  try {
    step();
  } catch (int code) {
    fuzz::ExpectFatal(log.HasFatalSince(mark), code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  const std::string path = fuzz::WriteInput("control.txt", data, size);
  static fuzz::Registry registry;
  registry.Reset();
  int32_t error = 0;
  fuzz::Log log;
  defaultini ini(&error, log.get(), "", nullptr, 200, 2, registry.data());
  bool compiled = false;
  Attempt(log, [&] {
    ini.CompileSymbols(path, ini.controlFilePath);
    compiled = true;
  });
  if (!compiled) return 0;
  Attempt(log, [&] { ini.ReadOutputSettings(ini.controlFilePath); });
  Attempt(log, [&] {
    ControlFileScope control(ini);
    ini.ReadModelTime();
    ini.ReadGridLists();
    ini.ReadRadiationCorrection();
  });
  Attempt(log, [&] { ini.ReadVariableGrids(); });
  Attempt(log, [&] { ini.ReadSubsteps(); });
  Attempt(log, [&] { ini.GetCouplingParameters(); });
  ini.DropControlFile();
  ini.ReleaseCoupling();
  return 0;
}
