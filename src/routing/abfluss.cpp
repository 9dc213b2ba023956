#include "routing/abfluss.h"

#include "framework/diaglog.h"

abflussmodellklasse::abflussmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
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

void abflussmodellklasse::SetQg(SubbasinFlowArray q) {
  if (!flowControl) return;
  if (!q)
    ThrowFatal(log, 43, "FATAL: No valid discharges for discharge routing!",
               "\n(the unsaturated zone or surface routing has to be active to give runoff)");
  qg = q;
}

void abflussmodellklasse::RunStep(long h, long d, long m, long y) { teilmodellklasse::RunStep(h, d, m, y); }

void abflussmodellklasse::DeleteModule() { teilmodellklasse::DeleteModule(); }
