// Silting-up of surface storage by user formulas.
#pragma once

#include "driver/submodel/teilmod.h"

class siltingupclass : public teilmodellklasse {
public:
  siltingupclass(int& error, const SubmodelSettings& settings, const char* name = "SiltingUpModel");
  void SelectInputGrid(bool) {}
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void RunStep(long, long, long, long) override {}
  void FlushStatistics() {}
  void DeleteModule() override { teilmodellklasse::DeleteModule(); }
};
