#include "surface/irrigate.h"

#include "framework/diaglog.h"

irrigationclass::irrigationclass(int& error, const SubmodelSettings& settings, const char* name)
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

void irrigationclass::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statRegistry,
                                  int statRegistrySize) {
  error = 0;
  if (flowControl) teilmodellklasse::InitTracers(error, count, table, statRegistry, statRegistrySize);
}

void irrigationclass::ReleaseTracers() {
  if (flowControl) teilmodellklasse::ReleaseTracers();
}

void irrigationclass::SetRiverExchangeTable(RiverExchangeRecord* table) {
  if (flowControl) riverExchange = table;
}

void irrigationclass::SetQg(SubbasinFlowArray q) {
  if (flowControl) qg = q;
}

void irrigationclass::RequireRouting(const void* array) {
  if (flowControl && !array) ThrowFatal(log, 60, "FATAL: if irrigation is modelled, also routing has to be modelled!");
}

void irrigationclass::SetMaxIrrigation(double** maxIrrigation, double** maxIrrigationFromReservoirs) {
  RequireRouting(maxIrrigation);
  RequireRouting(maxIrrigationFromReservoirs);
}

void irrigationclass::SetRoutingTargets(int32_t** targets) { RequireRouting(targets); }
void irrigationclass::SetAbfrel(double** abfrel) { RequireRouting(abfrel); }

void irrigationclass::RunStep(long h, long d, long m, long y) { teilmodellklasse::RunStep(h, d, m, y); }

void irrigationclass::DeleteModule() { teilmodellklasse::DeleteModule(); }
