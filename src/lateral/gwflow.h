// Multi-layer two-dimensional groundwater flow.
#pragma once

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class gwflowclass : public teilmodellklasse {
public:
  gwflowclass(int& error, const SubmodelSettings& settings, const char* name = "groundwater_flow");
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void SetRiverExchangeTable(RiverExchangeRecord* table) {
    if (flowControl) riverExchange = table;
  }
  void SetQg(SubbasinFlowArray q) {
    if (flowControl) qg = q;
  }
  void BeginStep(long hour, long day, long month, long year);
  void RunStep(long, long, long, long) override {}
  void WriteGrids(long, long, long, long) {}
  void FlushStatistics() {}
  void DeleteModule() override { teilmodellklasse::DeleteModule(); }

  RiverExchangeRecord* riverExchange = nullptr;
  SubbasinFlowArray qg = nullptr;
};
