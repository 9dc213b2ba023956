// Interception storage per vegetation layer; yields throughfall.
#pragma once

#include "driver/submodel/teilmod.h"

class interzeptionsmodellklasse : public teilmodellklasse {
public:
  interzeptionsmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "interception_model");
  // 0 when inactive; above 10 interception runs before snow.
  int32_t GetMethod() { return flowControl ? method : 0; }
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void RunStep(long hour, long day, long month, long year) override;
  void FlushStatistics() {}
  void ReleaseTracers() override;
  void DeleteModule() override;

  int32_t method = 0;
};
