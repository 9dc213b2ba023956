#include "unsatzone/unsatzon.h"

#include "framework/diaglog.h"

unsatzonmodellklasse::unsatzonmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name) {
  error = 0;
  try {
    RefuseUnavailable();
  } catch (int code) {
    error = code;
  } catch (...) {
    error = 103;
  }
}

void unsatzonmodellklasse::SelectInputGrid(bool) {}

void unsatzonmodellklasse::SetDumpOptions(int32_t mode, int32_t close, int32_t repair, int64_t maxFiles) {
  dumpMode = mode;
  closeAfterDump = close;
  repairAfterDump = repair;
  maxDumpFiles = maxFiles;
}

void unsatzonmodellklasse::InitTracers(int& error, int count, tracer_info_table* table,
                                       StatRegistryEntry* statRegistry, int statRegistrySize) {
  error = 0;
  if (flowControl) teilmodellklasse::InitTracers(error, count, table, statRegistry, statRegistrySize);
}

void unsatzonmodellklasse::BeginStep(long h, long d, long m, long y) {
  if (!flowControl) return;
  hour = h;
  day = d;
  month = m;
  year = y;
}

void unsatzonmodellklasse::RunStep(long h, long d, long m, long y) { teilmodellklasse::RunStep(h, d, m, y); }

void unsatzonmodellklasse::FinishRun(bool) {
  if (flowControl) teilmodellklasse::ReleaseTracers();
}

void unsatzonmodellklasse::PreSpinUpStep(long, long, long, long) {
  ThrowFatal(log, 1040, "FATAL: heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!");
}
