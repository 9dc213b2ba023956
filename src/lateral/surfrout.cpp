#include "lateral/surfrout.h"

surfaceroutingclass::surfaceroutingclass(int& error, const SubmodelSettings& settings, const char* name)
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

void surfaceroutingclass::InitTracers(int& error, int count, tracer_info_table* table,
                                      StatRegistryEntry* statRegistry, int statRegistrySize) {
  error = 0;
  if (flowControl) teilmodellklasse::InitTracers(error, count, table, statRegistry, statRegistrySize);
}
