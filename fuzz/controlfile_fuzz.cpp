// The control file as the set-up reads it: the pre-processor (symbols, comments, joins) compiles it, and
// the global sections are read from the compiled file: [output_interval] to [meteo_names], [model_time],
// the grid lists, [radiation_correction], [variable_grids], [soil_surface_groundwater_substeps] and
// [ExternalCoupling]. Each reader that ends with a code must have written its FATAL entry.
#include <cstdio>

#include "fuzzsupport.h"
#include "setup/defltuzr.h"

namespace {

// One reader with a log of its own, so that its code is checked against its own entries.
template <class Step>
void Attempt(defaultini& ini, Step step) {
  fuzz::Log log;
  ini.log = log.get();
  try {
    step();
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
  ini.log = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  const std::string path = fuzz::WriteInput("control.txt", data, size);
  static fuzz::Registry registry;
  registry.Reset();
  int32_t error = 0;
  fuzz::Log constructionLog;
  defaultini ini(&error, constructionLog.get(), "", nullptr, 200, 2, registry.data());
  bool compiled = false;
  Attempt(ini, [&] {
    ini.CompileSymbols(path, ini.controlFilePath);
    compiled = true;
  });
  if (!compiled) return 0;
  Attempt(ini, [&] { ini.ReadOutputSettings(ini.controlFilePath); });
  Attempt(ini, [&] {
    ini.controlFile = std::fopen(ini.controlFilePath.c_str(), "r");
    ini.ReadModelTime();
    ini.ReadGridLists();
    ini.ReadRadiationCorrection();
  });
  if (ini.controlFile) std::fclose(ini.controlFile);
  ini.controlFile = nullptr;
  Attempt(ini, [&] { ini.ReadVariableGrids(); });
  Attempt(ini, [&] { ini.ReadSubsteps(); });
  Attempt(ini, [&] { ini.GetCouplingParameters(); });
  if (ini.controlFile) std::fclose(ini.controlFile);
  ini.controlFile = nullptr;
  ini.ReleaseCoupling();
  ini.log = constructionLog.get();
  return 0;
}
