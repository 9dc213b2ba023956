// Glacier part and permafrost set-up of the snow model: the settings of [ice_firn] and [permafrost], the
// glacier grids, the firn stack, the per-subbasin glacier records and linear storages, the glacier
// statistics and, for dynamic glaciers, the glacier list (dynglacier.h).
//
// Static glaciers (methods 1, 2) mark cells as ice (1) or firn (2) in "ice_firn"; the whole cell is
// glacier and its own snow pair lies on it. Dynamic glaciers (methods 11, 12, 13) hold the glacierized
// fraction of a cell in "GlacierizedCells", a second snow pair on the glacierized part and a firn stack,
// and change their area once a year.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "snow/dynglacier.h"
#include "snow/glaciermelt.h"
#include "snow/snowmod.h"

// Step sums of one subbasin, kept like those of a statistics table (C the weights, S the weighted values,
// W the cell-area weighted weights), so that the glacier runoff does not depend on whether the tables
// that report the same sums are switched on.
struct GlacierZoneSums {
  double C = 0.0, S = 0.0, W = 0.0;
  void Add(double** relCellArea, long r, long c, double value, double weight) {
    C += weight;
    if (relCellArea) {
      const double a = relCellArea[r][c];
      if (a > kNodata) {
        W += a * weight;
        S += value * a * weight;
        return;
      }
    }
    W += weight;
    S += value * weight;
  }
  double Mean() const { return W != 0.0 ? S / W : 0.0; }
};

// The storages of a cell just before the glacier list changes fractions and codes in the yearly update:
// the glacierized fraction (0..1), the glacier code, the cell's own snow cover (mm over the open part) and
// its firn (mm over the glacierized part).
struct GlacierCellWater {
  double g = 0.0, code = 0.0, own = 0.0, firn = 0.0;
};

struct GlacierState {
  using GridSpec = schneemodellklasse::GridSpec;
  using StatisticTable = schneemodellklasse::StatisticTable;

  // ---- settings of [ice_firn] ----
  GlacierParams melt;  // method, DDFice, DDFfirn, DDFsnow, MF, debris scaling factor, firn_levels
  double Aice_min = 0, Aice_max = 0, Asnow_min = 0, Asnow_max = 0;
  GlacierStorageConstants storage;  // kice_els, kfirn_els, ksnow_els (steps)
  double initialQice = 0, initialQfirn = 0, initialQsnow = 0;
  int32_t readGrid = 0;  // 1: the glacier state grids are read from their files
  double firn_base = 0;         // m, elevation below which glaciers start without firn
  double deltafirnper100m = 0;  // firn per level (mm) per metre above firn_base
  int32_t GMBEvalDay = 0, GMBEvalMonth = 0;  // date of the yearly mass-balance update
  double VAscaling = 0, VAexponent = 0;
  int32_t numElevBands = 0, extraWeightFactorBand0 = 0;
  static constexpr double kIceDensityRatio = 0.85;  // mass-balance differences (mm w.e.) per ice thickness

  GridSpec firnSpec, iceSpec, firnStackSpec, massBalanceSpec, oldMassBalanceSpec, solidOnGlacierSpec,
      liquidOnGlacierSpec, totalOnGlacierSpec, snowMeltOnGlacierSpec, surfTempOnGlacierSpec, snowTempOnGlacierSpec,
      snowEvaporationOnGlacierSpec;

  // Statistics tables, in the order they are created. All but the storage without glaciers are kept per
  // subbasin of the subbasin zone table.
  enum Table {
    kFirnMelt,            // "glacier_melt_from_firn_areas__"
    kIceMelt,             // "glacier_melt_from_ice_areas__"
    kSnowMeltOnIce,       // "snow_melt_from_ice_areas__"
    kTotalMelt,           // "glacier_melt_total(firn+ice)__"
    kWithoutGlaciers,     // "snow_storage_in_mm_WITHOUT_GLACIERS_" (zones of the snow model)
    kFirnWaterEquivalent,  // "WE_in_firn_[mm_per_subbasin]"
    kBalancePerSubbasin,   // "glacier_mass_balance_[mm_per_subbasin]"
    kBalanceGlacierPart,   // "glacier_mass_balance_[mm_GlacierPartOfSubbasin]"
    kTableCount
  };
  std::array<StatisticTable, kTableCount> statistics;

  // ---- per subbasin (1..n, element 0 unused) ----
  struct SubbasinGlacier {
    uint8_t hasGlacier = 0;
    double glacierizedArea = 0.0, openArea = 0.0;  // cells (sums of fractions)
    // The glacierized share of the subbasin, 0..1.
    double Share() const {
      const double area = glacierizedArea + openArea;
      return area > 0.0 ? glacierizedArea / area : 0.0;
    }
  };
  std::vector<SubbasinGlacier> subbasins;
  std::vector<double> Qice, Qfirn, Qsnow;        // outflows of the linear storages, mm per step (state)
  std::vector<double> inIce, inFirn, inSnow;     // their inputs of the current step
  // What the three storages give the subbasin's outlet in the current step, mm per step over the subbasin
  // (0 without glacier): set at every end of step, before the models that form the runoff routing takes.
  std::vector<double> runoff;
  std::vector<GlacierZoneSums> iceSums, firnSums, snowSums;
  // Tracers of the glacier runoff, [tracer 1..T][subbasin 1..n] (empty without tracers). The storages hold
  // the tracer their water holds: melted ice and firn bring none, the snow cover's outflow on the cells of
  // static glaciers brings the snow's. Dynamic glaciers follow no tracer in the snow of their glacier part:
  // its outflow brings none.
  std::vector<std::vector<GlacierStorageConcentrations>> storageConcentration;  // state, as Qfirn and Qsnow
  std::vector<std::vector<double>> runoffConcentration;  // of `runoff`, set with it
  std::vector<std::vector<GlacierZoneSums>> firnTracerSums, snowTracerSums;  // the tracer the inputs bring
  int TracerCount() const { return storageConcentration.empty() ? 0 : int(storageConcentration.size()) - 1; }

  // ---- grids ----
  double** codes = nullptr;      // "GlacierCodes" (dynamic)
  double** debris = nullptr;     // "debris_on_glaciers" (optional)
  double** radiation = nullptr;  // "global_radiation" or "Ieff_max" (methods 2, 12, 13)
  double** meltFromFirn = nullptr;  // mm per step
  double** meltFromIce = nullptr;   // mm per step
  double*** firnStack = nullptr;    // levels 0..firn_levels, mm
  double** firnTotal = nullptr;     // "firn_WE_stack": level 0 of every cell
  int firnStackIndex = 0;
  bool firnStackOwned = false;
  long firnStackFirst = 0, firnStackLast = 0;
  double** massBalance = nullptr;     // "GlacierMassBalance", mm w.e.
  double** oldMassBalance = nullptr;  // "OldGlacierMassBalance"
  double** solidOnGlacier = nullptr;  // the snow pair of the glacierized part, mm
  double** liquidOnGlacier = nullptr;
  double** totalOnGlacier = nullptr;
  double** surfTempOnGlacier = nullptr;  // K (energy-balance snow methods)
  double** snowTempOnGlacier = nullptr;
  double** energyBalanceOnGlacier = nullptr;
  double** fractionOld = nullptr;  // "GlacierizedCellsOld"
  double** codesOld = nullptr;     // "GlacierCodesOld"
  double** snowMeltOnGlacier = nullptr;         // outflow of the glacier pair, mm per step
  double** snowEvaporationOnGlacier = nullptr;  // sublimation of the glacier pair, mm per step

  std::unique_ptr<GlacierList> list;  // dynamic glaciers

  bool Dynamic() const { return IsDynamicGlacierMethod(melt.method); }
  ~GlacierState();
};

// The thaw depth table of [permafrost]; its settings are the model's PermafrostSettings, its grids its
// PermafrostGrids (permafrost.h), each held once.
struct PermafrostSection {
  schneemodellklasse::StatisticTable thawTable;  // "thaw_depth_in_m_" (zones of the snow model)
};
