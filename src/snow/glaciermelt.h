// Glacier part of a cell: snow on the cell and on its glacier part, then the melt of firn and ice once
// the glacier part is free of snow; the firn stack of dynamic glaciers, melted from its youngest level
// on; and the three linear storages (ice, firn, snow) that turn a subbasin's glacier melt into runoff.
//
// Plain functions of the settings and one cell's (or one subbasin's) values, without registry, file or
// log access, so that the snow model's step can call them from its parallel row loop.
// Units: temperatures in °C, amounts in mm per step, radiation as the radiation grid of the glacier melt.
#pragma once

#include "snow/snowcell.h"

// Settings of [ice_firn] used per cell.
struct GlacierParams {
  int method = 0;        // 1, 2 static glaciers; 11, 12, 13 dynamic glaciers
  double DDFice = 0.0;   // mm/(°C·day)
  double DDFfirn = 0.0;  // mm/(°C·day)
  double DDFsnow = 0.0;  // mm/(°C·day)
  double MF = 0.0;       // mm/(°C·day), melt factor of the radiation variants
  double debrisScaling = 1.0;  // global debris scaling factor K
  int firnLevels = 0;          // m, levels of the firn stack (dynamic methods)
};

constexpr bool IsDynamicGlacierMethod(int m) { return m > 10; }
// Methods whose melt adds a radiation term to the melt factor.
constexpr bool IsRadiationGlacierMethod(int m) { return m == 2 || m == 12 || m == 13; }

// Glacier inputs of the cell.
struct GlacierCellInput {
  double radiation = 0.0;     // I, radiation grid of the glacier melt (methods 2, 12, 13)
  double debris = kNodata;    // "debris_on_glaciers" value; kNodata when there is no such grid
  double iceFirnCode = 0.0;   // static glaciers: 1 = ice, 2 = firn
};

// Glacier storages of the cell beside its own snow pair.
struct GlacierCellState {
  // Snow pair lying on the glacier part (dynamic methods). Null for static glaciers, whose cells are
  // glacier as a whole: there the cell's own pair is the snow on the glacier.
  SnowCellState* onGlacier = nullptr;
  double* firnLevels = nullptr;  // levels 0..m of the cell's firn stack (dynamic methods), level 0 = sum
  double* firnTotal = nullptr;   // the cell's total firn water equivalent (grid beside the stack)
};

struct GlacierCellResult {
  double outflow = 0.0;             // "snowcover_outflow" of the own pair
  double meltOutflow = 0.0;         // "melt_from_snowcover"
  double ownMelt = 0.0;             // m of the own pair (layered snow: −m taken, m into the liquid of layer 0)
  double glacierSnowOutflow = 0.0;  // "SnowMelt_onGlacier"
  double glacierSnowMelt = 0.0;     // m', melt taken from the snow on the glacier part
  double meltFromFirn = 0.0;        // "melt_from_firn"
  double meltFromIce = 0.0;         // "melt_from_ice"
  SnowCellResult snow;         // the own pair's calls (method 13) or its precipitation hand-over to the layers
  SnowCellResult glacierSnow;  // the glacier pair's calls (method 13)
};

// The glacier branch of one cell with glacier fraction g > 0 for one step. temps.day is "temperature";
// the night value and the fractions are used by method 13, whose snow follows the snow method code.
// precip is the cell's precipitation input and split ("snow_fraction", "rain_fraction").
void ComputeGlacierCell(const SnowParams& sp, const GlacierParams& gp, const SnowDayFactors& day,
                        const SnowCellInput& in, const GlacierCellInput& gin, const StepTemperature& temps,
                        SnowPrecipitation& precip, SnowCellState& own, GlacierCellState& glacier,
                        GlacierCellResult& result);

// Takes r mm from the firn stack (levels 1..m, youngest first; nodata levels count as empty), sets level
// 0 and the total to the sum that is left and returns what the stack could not give (ice melts instead).
double TakeFromFirnStack(double* levels, int m, double r, double& firnTotal);

// Recession constants (steps) of the three linear storages of a subbasin's glacier runoff.
struct GlacierStorageConstants {
  double kice = 1.0;
  double kfirn = 1.0;
  double ksnow = 1.0;
};
// Outflows of the three storages (mm per step over the glacierized area); the state kept between steps.
struct GlacierStorageOutflows {
  double Qice = 0.0;
  double Qfirn = 0.0;
  double Qsnow = 0.0;
};
// One step of the storages of a subbasin whose glacierized share of the area is f, with the mean melt of
// its ice areas, firn areas and snow on ice areas as inputs. Q := e^(−1/k) Q + (1 − e^(−1/k)) input/f;
// all three empty when f is 0. Returns (Qice + Qfirn + Qsnow) × f, the runoff per cell of the subbasin's
// ice-area zone (the caller multiplies by that zone's cell count).
double GlacierLinearStorageStep(const GlacierStorageConstants& k, double f, double inIce, double inFirn,
                                double inSnow, GlacierStorageOutflows& q);

// Concentration of a tracer in the outflows of the firn and the snow storages. The ice storage takes melted
// ice alone, which brings no tracer: its outflow carries none.
struct GlacierStorageConcentrations {
  double firn = 0.0;
  double snow = 0.0;
};
// One step of a tracer in the storages of a subbasin whose outflows went from `before` to `after` in the
// step (GlacierLinearStorageStep with the same k and f). A storage of outflow Q holds a/(1 − a)·Q of water
// (a = e^(−1/k)), and the tracer with it at the concentration of its outflow: the tracer leaving is
// a·Q·c of the old outflow and (1 − a) of the input, as the water, so that what the storage holds changes by
// exactly what came in less what left. firnInput and snowInput are the means over the subbasin of the
// tracer brought (concentration times mm); all concentrations are 0 when f is 0.
void GlacierStorageTracerStep(const GlacierStorageConstants& k, double f, const GlacierStorageOutflows& before,
                              const GlacierStorageOutflows& after, double firnInput, double snowInput,
                              GlacierStorageConcentrations& c);
// The concentration of the glacier runoff the three outflows give together (0 when they give no water).
double GlacierRunoffConcentration(const GlacierStorageOutflows& q, const GlacierStorageConcentrations& c);
