// Irrigation per cell from the irrigation table, taken from groundwater or surface water.
#pragma once

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class irrigationclass : public teilmodellklasse {
public:
  irrigationclass(int& error, const SubmodelSettings& settings, const char* name = "irrigation");
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  void SetRiverExchangeTable(RiverExchangeRecord* table);
  void SetQg(SubbasinFlowArray qg);
  void BindTracerStorage() {}
  // Routing's arrays; irrigation cannot run without routing.
  // maxirrig and maxirrigFromReservoirs: rows 0..tracers of subbasins 0..n; the three routing-target
  // arrays; the two abfrel arrays.
  void SetMaxIrrigation(double** maxIrrigation, double** maxIrrigationFromReservoirs);
  void SetRoutingTargets(int32_t** targets);
  void SetAbfrel(double** abfrel);
  IrrigationRecord* GetIrrigationRecords() { return flowControl ? records : nullptr; }
  void RunStep(long hour, long day, long month, long year) override;
  void FlushStatistics() {}
  void DeleteModule() override;

  RiverExchangeRecord* riverExchange = nullptr;
  SubbasinFlowArray qg = nullptr;
  IrrigationRecord* records = nullptr;

private:
  void RequireRouting(const void* array);
};
