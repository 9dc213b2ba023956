// Discharge routing through the river network with reservoirs, inflows and abstractions.
#pragma once

#include "driver/submodel/flowtypes.h"
#include "driver/submodel/teilmod.h"

class abflussmodellklasse : public teilmodellklasse {
public:
  abflussmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "routing_model");
  void SetQg(SubbasinFlowArray qg);
  void InitLakeModel(bool) {}
  void InitNetwork() {}
  void SetIrrigationRecords(IrrigationRecord* records) {
    if (flowControl) irrigationRecords = records;
  }
  void SetRiverExchangeTable(RiverExchangeRecord* table) {
    if (flowControl) riverExchange = table;
  }
  void ReadStorageFile(const char*, int32_t) {}
  // Irrigation's view of the network: maxirrig and maxirrigFromReservoirs (rows 0..T, columns 0..n), the
  // three routing-target arrays and the two abfrel arrays.
  double** GetMaxIrrigation() { return nullptr; }
  double** GetMaxIrrigationFromReservoirs() { return nullptr; }
  int32_t** GetRoutingTargets() { return nullptr; }
  double** GetAbfrel() { return nullptr; }
  void RunStep(long hour, long day, long month, long year) override;
  void FlushStatistics() {}
  void DeleteModule() override;

  SubbasinFlowArray qg = nullptr;
  IrrigationRecord* irrigationRecords = nullptr;
  RiverExchangeRecord* riverExchange = nullptr;
};
