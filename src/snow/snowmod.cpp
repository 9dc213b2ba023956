#include "snow/snowmod.h"

schneemodellklasse::schneemodellklasse(int& error, const SubmodelSettings& settings, const char* name)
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

void schneemodellklasse::BindPrecipitation(bool) {}
void schneemodellklasse::InitLakeModel(const char*) {}

void schneemodellklasse::BindSnowLayers(int32_t layered, SoilTableEntry*, double) { layeredSnow = layered; }

void schneemodellklasse::SetDumpOptions(int32_t mode, int32_t close, int32_t repair, int64_t maxFiles) {
  dumpMode = mode;
  closeAfterDump = close;
  repairAfterDump = repair;
  maxDumpFiles = maxFiles;
}

void schneemodellklasse::SetQg(SubbasinFlowArray q) {
  if (flowControl) qg = q;
}

void schneemodellklasse::ReadStorageFile(const char*, int32_t) {}

void schneemodellklasse::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statRegistry,
                                     int statRegistrySize) {
  error = 0;
  if (flowControl) teilmodellklasse::InitTracers(error, count, table, statRegistry, statRegistrySize);
}

void schneemodellklasse::ReleaseTracers() {
  if (flowControl) teilmodellklasse::ReleaseTracers();
}

void schneemodellklasse::ComputeStep(long h, long d, long m, long y) { teilmodellklasse::RunStep(h, d, m, y); }
void schneemodellklasse::EndStep(long, long, long, long) {}

void schneemodellklasse::DeleteModule() { teilmodellklasse::DeleteModule(); }
