// Snow cover, melt, redistribution, glaciers and permafrost thaw.
#pragma once

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class schneemodellklasse : public teilmodellklasse {
public:
  schneemodellklasse(int& error, const SubmodelSettings& settings, const char* name = "snow_model");
  void SetCorrectionGrid(double** grid) {
    if (flowControl) correctionGrid = grid;
  }
  double** GetSolidSnowStorage() { return flowControl ? solidStorage : nullptr; }
  int32_t GetMethod() { return flowControl ? method : 0; }
  void BindPrecipitation(bool interceptionFirst);
  void InitLakeModel(const char* section);
  void SetHeatTransferActive(int32_t flag) { heatTransferActive = flag; }
  void BindSnowLayers(int32_t layered, SoilTableEntry* properties, double freshSnowTemperatureOffset);
  void SetDumpOptions(int32_t dumpMode, int32_t closeAfterDump, int32_t repairAfterDump, int64_t maxDumpFiles);
  void SetQg(SubbasinFlowArray qg);
  void ReadStorageFile(const char* fileName, int32_t readMode);
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void ComputeStep(long hour, long day, long month, long year);
  void EndStep(long hour, long day, long month, long year);
  void FlushStatistics() {}
  void DeleteModule() override;

  int32_t method = 0;
  double** correctionGrid = nullptr;
  double** solidStorage = nullptr;
  int32_t heatTransferActive = 0;
  int32_t layeredSnow = 0;
  int32_t dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  int64_t maxDumpFiles = 0;
  SubbasinFlowArray qg = nullptr;
};
