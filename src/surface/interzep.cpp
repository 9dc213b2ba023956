#include "surface/interzep.h"

interzeptionsmodellklasse::interzeptionsmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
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

void interzeptionsmodellklasse::InitTracers(int& error, int count, tracer_info_table* table,
                                            StatRegistryEntry* statRegistry, int statRegistrySize) {
  error = 0;
  if (flowControl) teilmodellklasse::InitTracers(error, count, table, statRegistry, statRegistrySize);
}

void interzeptionsmodellklasse::RunStep(long h, long d, long m, long y) { teilmodellklasse::RunStep(h, d, m, y); }

void interzeptionsmodellklasse::ReleaseTracers() {
  if (flowControl) teilmodellklasse::ReleaseTracers();
}

void interzeptionsmodellklasse::DeleteModule() { teilmodellklasse::DeleteModule(); }
