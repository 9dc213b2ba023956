// The infiltration-excess model "infiltration_model": the soil-model object of the second program. Before
// the TOPMODEL-type water balance of its base it estimates per cell, Green-Ampt style with a saturation
// time and a saturation marker, how much of the water input the soil cannot take in during the step,
// takes it out of the input grid and leaves it in "infiltration_excess", which the soil step adds to the
// cell's direct flow. A fixed share of the excess still reaches the soil through macropores.
#pragma once

#include <string>

#include "topmodel/bodenmod.h"

class infiltrationsmodellklasse : public bodenmodellklasse {
public:
  // Builds the soil model from [soil_model] first, then reads [infiltration_model]. Errors come back in
  // `error` (codes of the base part thrown before the soil model's own set-up leave the constructor).
  infiltrationsmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "infiltration_model");
  ~infiltrationsmodellklasse() override;

  void DeleteModule() override;
  // The infiltration excess of the step (flag 1 only), then the soil step.
  void RunStep(long hour, long day, long month, long year) override;
  void FlushStatistics() override;

  // ---- settings of [infiltration_model]
  std::string infiltrationName;  // names the section and the statistics; at most 50 characters
  int32_t infiltrationFlag = 0;  // 0 off, 1 on; other values keep the grids at 0
  double macroporeShare = 0;     // P, 0..1
  std::string infexFile, markerFile;
  int32_t infexWriteCode = 0, markerWriteCode = 0;

  // ---- grids
  double** INFEX = nullptr;             // "infiltration_excess", mm per step (own)
  double** saturationMarker = nullptr;  // "infiltration_saturation", 0 or 1 (own)
  int infexIndex = 0, markerIndex = 0;
  double** fillablePorosity = nullptr;  // "fillable_porosity" of the set-up, overwritten every step

  StatTable infexStats;

private:
  void ReadSection();
  void CreateGrids();
  void ReleaseInfiltration(bool unregister);
  bool infiltrationReleased_ = false;
};
