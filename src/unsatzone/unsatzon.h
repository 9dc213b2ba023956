// The Richards-equation soil column of every cell and the runoff concentration per subbasin.
#pragma once

#include <vector>

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class unsatzonmodellklasse : public teilmodellklasse {
public:
  unsatzonmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "unsatzon_model");
  void ComputeStorageBelowGroundwaterTable() {}
  void SelectInputGrid(bool interceptionFirst);
  void SetDumpOptions(int32_t dumpMode, int32_t closeAfterDump, int32_t repairAfterDump, int64_t maxDumpFiles);
  bool IsHeatTransferActive() { return false; }
  bool IsLayeredSnowActive() { return false; }
  SoilTableEntry* GetSnowLayerProperties() { return nullptr; }
  double GetFreshSnowTemperatureOffset() { return 0; }
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  SubbasinFlowArray GetQg() { return nullptr; }
  SubbasinFlowArray GetQBb() { return nullptr; }
  double* GetKelsqi() { return nullptr; }
  double* GetKelsqd() { return nullptr; }
  RiverExchangeRecord* GetRiverExchangeTable() { return nullptr; }
  const char* GetStorageFileName() { return nullptr; }
  void SetSurfaceRoutingActive(int32_t flag) { surfaceRoutingActive = flag; }
  void ApplyExternalGroundwaterTable(double) {}
  void BeginStep(long hour, long day, long month, long year);
  void RunStep(long hour, long day, long month, long year) override;
  void EndStep(long, long, long, long) {}
  void FlushStatistics() {}
  void FinishRun(bool stateFileStarted);
  void PreSpinUpStep(long hour, long day, long month, long year);
  void FinishPreSpinUp() {}

  int32_t groundwaterActive = 0;
  int32_t surfaceRoutingActive = 0;
  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0;
};
