// Two-dimensional overland flow with adaptive sub-steps and runoff concentration.
#pragma once

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class surfaceroutingclass : public teilmodellklasse {
public:
  surfaceroutingclass(int& error, const SubmodelSettings& settings, const char* name = "SurfaceRoutingModel");
  void SetDumpOptions(int32_t, int32_t, int32_t, int64_t) {}
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void SetQBb(SubbasinFlowArray) {}
  void SetKelsqd(double*) {}
  void SetKelsqi(double*) {}
  void ReadStorageFile(const char*, int32_t) {}
  SubbasinFlowArray GetQg() { return nullptr; }
  void BeginStep(long, long, long, long) {}
  void RunStep(long, long, long, long) override {}
  void EndStep(long, long, long, long) {}
  void FlushStatistics() {}
  void FinishRun(bool) {}
};
