// The names under which grids are published in the grid registry and found by other parts of the model.
//
// Sub-models meet in the registry: one registers a grid under a fixed name, others find it by that name at
// construction and keep the pointer for the whole run. Every such name is declared here once, with who
// registers it, who reads it, its unit and when its content changes within a step, so that a change of one
// side shows the other. The names are the model's own and are used letter for letter: they are also the IDs
// of special output, the names of the coupling grids and the keys users write in their control files.
//
// Per-layer grids are declared by their stem; the registered name is the stem followed by the layer number
// ("%s%d", LayerGridName), layer 0 holding the cell total where a grid has one. The grids of the tracers are
// formed here too (TracerStorageName, TracerFluxName), and the value ranges of the grids the set-up loads
// stand beside their names (GridValueRange).
//
// Look-ups that run against the library order (a lower layer finding what a higher one registers) or that
// succeed only because the application builds the models in its fixed order (driver/modapuzr.cpp,
// topmodel/app/modappli.cpp) say so at their declaration ("Found by a lower layer", "Found only because").
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "framework/valuerange.h"

// A registry name and, for a grid that a sub-model registers, the section of that sub-model: a failed
// look-up (modelobject::FindGrid) then tells the user which model, switched off or set up without that
// output, should have provided it. Made only explicitly, so that a look-up by a bare literal does not compile
// and every name the model looks up is one of the catalogue below (or one a user gave, named as such where
// it is looked up); converts to the plain name wherever a name is expected.
struct RegistryGridName {
  explicit constexpr RegistryGridName(const char* gridName, const char* section = nullptr)
      : name(gridName), registeredBy(section) {}
  constexpr operator const char*() const { return name; }
  // The name held in a registry entry or read from a file is this one (compares text, never pointers).
  friend bool operator==(std::string_view text, RegistryGridName grid) { return grid.name && text == grid.name; }
  const char* name;
  const char* registeredBy;  // section of the registering sub-model; null: the set-up, the control file or an input
};

// A name a user gave in the control file (an input, a superposition entity, a coupling grid), looked up as
// written; valid while `name` is.
inline RegistryGridName GivenGridName(const std::string& name) { return RegistryGridName{name.c_str()}; }

// A registry name formed from a stem or a pattern of the catalogue (a layer of a per-layer grid, a grid of a
// tracer): holds its text and passes for a catalogue name, with the section of the model that registers it.
// Formed at set-up, never per cell or step.
class FormedGridName {
 public:
  FormedGridName(std::string text, const char* section) : text_(std::move(text)), registeredBy_(section) {}
  operator RegistryGridName() const { return RegistryGridName{text_.c_str(), registeredBy_}; }
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  const char* registeredBy_;
};

// The registry name of layer `layer` of a per-layer grid: the stem followed by the number ("%s%d").
inline FormedGridName LayerGridName(RegistryGridName stem, int layer) {
  return FormedGridName(stem.name + std::to_string(layer), stem.registeredBy);
}
// The same with the layer number as a file name gives it (the grid's "_Layer_<n>" part).
inline FormedGridName LayerGridName(RegistryGridName stem, std::string_view layer) {
  return FormedGridName(stem.name + std::string(layer), stem.registeredBy);
}

// The physical range of the values of a grid that the set-up loads, declared beside the grid: a number no
// basin holds (an elevation of 1e300 m, a ponding depth of a kilometre and more, a negative conductivity) is
// refused when the grid is loaded or re-read, instead of surfacing later as a crash, a NaN or a misleading
// failure of another model.
struct GridValueRange {
  RegistryGridName grid;  // the grid, or the stem of per-layer grids ("gw_k_x_" for "gw_k_x_1", ...)
  bool perLayer;
  ValueRange range;
  const char* what;  // the values as the message names them
};

namespace grids {

// No grid: the empty place in a list of alternatives (FindGridOf3 of two names); never registered.
inline constexpr RegistryGridName kNoGrid{nullptr};

// ================================================================ set-up (defaultini)
// Registered at set-up, before any sub-model exists; fixed for the run unless said otherwise.

// The zone grid (subbasin codes) and the elevation model (m a.s.l.; changed in place by the soil model's lake
// method 2) hold the first two registry entries, which the set-up fills before any other: every model reaches
// them there (modelobject::ZoneGridEntry, ElevationModelEntry), without a search, also within a step.
inline constexpr RegistryGridName kZoneGrid{"[zone_grid]"};
inline constexpr RegistryGridName kElevationModel{"[elevation_model]"};
inline constexpr int kZoneGridEntry = 1;
inline constexpr int kElevationModelEntry = 2;
// Elevations and heads in m above sea level: from the shores of the Dead Sea to the highest summits.
inline constexpr ValueRange kMetresAboveSea = Between(-500, 9000);
inline constexpr GridValueRange kElevationModelRange{kElevationModel, false, kMetresAboveSea, "the elevation (m)"};
inline constexpr RegistryGridName kCoordX{"CoordX"};  // x of each cell centre (m); meteorological geometry
inline constexpr RegistryGridName kCoordY{"CoordY"};  // y of each cell centre (m)
// Cell sizes (m) and the cell area relative to the mean cell area (-); from the control file or derived.
// Without "RelCellArea" every cell weighs 1 in the zone sums.
inline constexpr RegistryGridName kCellSizeX{"CellSizeX"};
inline constexpr RegistryGridName kCellSizeY{"CellSizeY"};
inline constexpr RegistryGridName kRelCellArea{"RelCellArea"};
inline constexpr RegistryGridName kSlopeAngle{"slope_angle"};    // degrees; radiation, snow, soil
inline constexpr RegistryGridName kSlopeAspect{"slope_aspect"};  // degrees; radiation correction
// Process number of every cell (0 in these programs) and the per-row runs of owners.
inline constexpr RegistryGridName kMPIRegions{"MPIRegions"};
inline constexpr RegistryGridName kMPIHelper{"MPIHelper"};
inline constexpr RegistryGridName kMPIHalo{"MPIHalo"};
// Region codes and transition weights of the meteorological regressions (regional superposition).
inline constexpr RegistryGridName kRegressionRegions{"regression_regions"};
inline constexpr RegistryGridName kRegressionRegions2{"regression_regions2"};
inline constexpr RegistryGridName kRegressionRegions3{"regression_regions3"};
inline constexpr RegistryGridName kRegressionWeights1{"regression_weights1"};
inline constexpr RegistryGridName kRegressionWeights2{"regression_weights2"};
inline constexpr RegistryGridName kRegressionWeights3{"regression_weights3"};
// SpinUp response units: the unit of each cell and, at the one cell per unit that is computed, its code
// (nodata elsewhere). Cell loops compute master cells only while they exist.
inline constexpr RegistryGridName kHydrologicResponseUnits{"HydrologicResponseUnits"};
inline constexpr RegistryGridName kMasterHydrologicResponseUnits{"MasterHydrologicResponseUnits"};

// ---------------------------------------------------------------- land-use and soil tables in grids
// Built by the set-up from the tables and refreshed at the end of every day by the land-use update.

// Per vegetation layer 1..n (stems). Positions in the land-use table (-9999: empty layer).
inline constexpr RegistryGridName kLanduse{"landuse"};  // also the control-file grid itself, without number
inline constexpr RegistryGridName kRootDepth{"root_depth"};  // m; layer 1 lowered in place by the permafrost thaw
inline constexpr RegistryGridName kVegetationCoverage{"vegetation_coverage_degree"};  // 0..1
inline constexpr RegistryGridName kLeafAreaIndex{"leaf_area_index"};                  // m2/m2
inline constexpr RegistryGridName kSurfaceCanopyResistance{"SurfaceCanopyResistance"};      // s/m
inline constexpr RegistryGridName kSurfaceIntercepResistance{"SurfaceIntercepResistance"};  // s/m
inline constexpr RegistryGridName kRoughnessLength{"RoughnessLength"};                      // m
// The vegetation period of the balance outputs: its first and last day of the year (-1 before it) and the
// steps counted in it; every registered grid with a thousands digit in its write code reads them.
inline constexpr RegistryGridName kVegetationStart{"VegetationStart"};
inline constexpr RegistryGridName kVegetationStop{"VegetationStop"};
inline constexpr RegistryGridName kVegetationDuration{"VegetationDuration"};
inline constexpr RegistryGridName kSumOfForcingUnits{"SumOfForcingUnits"};
inline constexpr RegistryGridName kPhenoStart{"Pheno_start"};
inline constexpr RegistryGridName kSumOfChillingUnits{"SumOfChillingUnits"};
inline constexpr RegistryGridName kFStarForcingThreshold{"FStar_ForcingThreshold"};
inline constexpr RegistryGridName kMultipleStartTimes{"MultipleStartTimes"};  // stack
// Single grids.
inline constexpr RegistryGridName kAlbedo{"albedo"};  // -; snow overwrites it while it covers a cell
inline constexpr GridValueRange kAlbedoRange{kAlbedo, false, kFraction, "the albedo"};
inline constexpr RegistryGridName kSurfaceEvaporationResistance{"SurfaceEvaporationResistance"};  // s/m
inline constexpr RegistryGridName kTemperatureAVG{"TemperatureAVG"};  // °C, daily mean (dynamic phenology)
inline constexpr RegistryGridName kTemperatureMOVAVG7{"TemperatureMOVAVG7"};  // stack of the last 7 daily means
inline constexpr RegistryGridName kStartDayOfLeaveFall{"StartDayOfLeaveFall"};
// Soil-model kind 1 (tavreltkz): derived from the soil table; the TOPMODEL-type soil model rescales
// "hydraulic_conductivity" and "fillable_porosity" in place at its set-up. mm, m/s and - respectively.
inline constexpr RegistryGridName kAvailableSoilMoisture{"available_soil_moisture"};
inline constexpr RegistryGridName kHydraulicConductivity{"hydraulic_conductivity"};
// Conductivities (m/s): coarse gravel conducts about 0.1.
inline constexpr GridValueRange kHydraulicConductivityRange{kHydraulicConductivity, false, Between(0, 1),
                                                            "the hydraulic conductivity (m/s)"};
inline constexpr RegistryGridName kFillablePorosity{"fillable_porosity"};

// ================================================================ grids of the control file
// Read by the set-up from [standard_grids] or [variable_grids] under names the models look for. Unless said
// otherwise a grid is optional for the model and switches a feature on.

inline constexpr RegistryGridName kSoilTypes{"soil_types"};  // entry numbers of the soil table after the check
inline constexpr RegistryGridName kIrrigationCodes{"irrigation_codes"};  // entry numbers of the irrigation table
// Subbasins of the soil model, whose zone table the soil, routing, irrigation and groundwater models share.
inline constexpr RegistryGridName kZonegridSoilmodel{"zonegrid_soilmodel"};
// Travel time to the subbasin outlet (s); the unsaturated zone (or, in tavreltkz, the soil model) replaces
// the values in place by flow-time zone numbers at its set-up, before surface routing reads them.
inline constexpr RegistryGridName kFlowTimes{"flow_times"};
// Rivers: the subbasin code whose river the cell belongs to, depth (m) and width (m) of the channel, and
// the leakage coefficient of its bed (1/s). Soil columns exchange water with the river; surface routing
// delivers to river cells.
inline constexpr RegistryGridName kRiverLinks{"river_links"};
inline constexpr RegistryGridName kRiverDepth{"river_depth"};
inline constexpr RegistryGridName kRiverWidth{"river_width"};
inline constexpr RegistryGridName kKolmation{"kolmation"};
inline constexpr GridValueRange kRiverDepthRange{kRiverDepth, false, Between(0, 200), "the river depth (m)"};
inline constexpr GridValueRange kRiverWidthRange{kRiverWidth, false, Between(0, 50000), "the river width (m)"};
inline constexpr GridValueRange kKolmationRange{kKolmation, false, Between(0, 1),
                                                "the leakage coefficient of the river bed (1/s)"};
// Ponding: the largest depth water may pond (given in m; the unsaturated zone turns it into mm in place at
// its set-up, the soil model of tavreltkz likewise), and tavreltkz's ponded water (mm).
inline constexpr RegistryGridName kMaxPondingStorage{"max_ponding_storage"};
// The deepest hollow or lake that ponds water (m).
inline constexpr GridValueRange kMaxPondingStorageRange{kMaxPondingStorage, false, Between(0, 2000),
                                                        "the maximum ponding depth (m)"};
inline constexpr RegistryGridName kPondingStorageTop{"ponding_storage_top"};
inline constexpr RegistryGridName kLakeCodes{"lake_codes"};  // lake number of each lake cell
// A value of "lake_codes" that marks a lake: a reservoir's number, 0 or more; -1 and nodata are no lake.
inline bool IsLakeCode(double code) { return code >= 0; }
inline constexpr RegistryGridName kDrainageDepth{"drainage_depth"};        // m
inline constexpr RegistryGridName kDrainageDistance{"drainage_distance"};  // m
inline constexpr RegistryGridName kClayDepth{"clay_depth"};                // m
// Static glaciers: the glacierised share of each cell (0..1).
inline constexpr RegistryGridName kIceFirn{"ice_firn"};
// Dynamic glaciers: the number of the glacier of each cell; the snow model keeps it up to date.
inline constexpr RegistryGridName kGlacierCodes{"GlacierCodes"};
inline constexpr RegistryGridName kDebrisOnGlaciers{"debris_on_glaciers"};  // m of debris over the ice
inline constexpr RegistryGridName kDepositionIndex{"deposition_index"};      // snow deposition methods
// Permafrost: a thaw coefficient from the control file (m per square root of a day, 0 where the ground
// never thaws); the snow model's thaw depth follows below.
inline constexpr RegistryGridName kThawCoeffPermaFrost{"ThawCoeffPermaFrost"};
inline constexpr GridValueRange kThawCoeffPermaFrostRange{kThawCoeffPermaFrost, false, kNonNegative,
                                                          "the permafrost thaw coefficient (m per square root of a day)"};
// tavreltkz: the topographic factor of each cell (changed in place by the soil model) and its root-zone
// storage grid that the land-use update rescales (mm).
inline constexpr RegistryGridName kTopographicFaktor{"topographic_faktor"};
// ln(a / tan(slope)): a few units on ridges, some 20 in the widest valley floors.
inline constexpr GridValueRange kTopographicFaktorRange{kTopographicFaktor, false, Between(-50, 50),
                                                        "the topographic index"};
inline constexpr RegistryGridName kSoilStorage{"soil_storage"};
// tavreltkz's slope stability, computed only where all these grids are given (with "slope_angle"): cohesion
// of the roots and of the soil (Pa), the wet soil's density (kg/m3), the internal friction angle (radians),
// the soil depth (m), and the grid the index (-) is written into.
inline constexpr RegistryGridName kRootCohesion{"root_cohesion"};
inline constexpr RegistryGridName kSoilCohesion{"soil_cohesion"};
inline constexpr RegistryGridName kWetSoilDensity{"wet_soil_density"};
inline constexpr RegistryGridName kInternalFrictionAngle{"internal_friction_angle"};
inline constexpr RegistryGridName kSoilDepth{"soil_depth"};
inline constexpr RegistryGridName kSoilStabilityIndex{"soil_stability_index"};
// Surface storage (mm): one grid of the control file shared by silting-up, the unsaturated zone, surface
// routing and groundwater; no model creates it. Silting-up and surface routing leave in it the water still
// on the surface, which the soil columns take as water input of their next sub-step.
inline constexpr RegistryGridName kSurfStorSiltingUp{"SurfStorSiltingUp"};
// A run's rounding may leave a trace below 0; 100 m stands higher than any flood on a cell, so only a number
// no run wrote lies above.
inline constexpr GridValueRange kSurfStorSiltingUpRange{kSurfStorSiltingUp, false, ValueRange{-1e-6, 1e5, false, false},
                                                        "the water on the surface (mm)"};
inline constexpr RegistryGridName kSurfaceRoutingWeights{"SurfaceRoutingWeights"};  // surface routing active
inline constexpr RegistryGridName kPlancurvature{"Plancurvature"};
// Surface routing's inflow and outflow of each cell (mm per sub-step) and the critical shear stress of its
// erosion (default 0.9): given as grids they are taken over, else surface routing registers its own.
inline constexpr RegistryGridName kSurfaceRoutingQIn{"SurfaceRoutingQIn"};
inline constexpr RegistryGridName kSurfaceRoutingQOut{"SurfaceRoutingQOut"};
inline constexpr RegistryGridName kCriticalShearStress{"CriticalShearStress"};
// Surface routing's own state: velocities and fluxes per direction (stacks of 9, m/s and m³/s), water level
// (m; a.s.l. with method 6) now and at the start of the sub-step, face and cell Strickler coefficients.
inline constexpr RegistryGridName kSurfaceRoutingVelocity{"SurfaceRoutingVelocity", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingFluxes{"SurfaceRoutingFluxes", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingHead{"SurfaceRoutingHead", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingHeadOld{"SurfaceRoutingHeadOld", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingRoughnessX{"SurfaceRoutingRoughnessX", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingRoughnessY{"SurfaceRoutingRoughnessY", "SurfaceRoutingModel"};
inline constexpr RegistryGridName kSurfaceRoutingManningCoeff{"SurfaceRoutingManningCoeff", "SurfaceRoutingModel"};
// The water overland flow left on a cell that the soil is offered again (mm): without silting-up all of it
// in the next soil sub-step, with silting-up over the soil sub-steps of the next step (silting-up offers it
// then). The soil's direct runoff less this water is the runoff that formed on the cell.
inline constexpr RegistryGridName kSurfaceWaterOffered{"SurfaceWaterOfferedToSoil", "SurfaceRoutingModel"};
// Groundwater layers (stems, layer L = 1..n): aquifer thickness (m; layer 1 is set to the soil depth by the
// groundwater model), conductivities (m/s) and storage coefficient (-; layer 1 is set to the drainable
// porosity at the table by the soil columns once per soil sub-step), fixed heads and flows, leakage.
inline constexpr RegistryGridName kAquiferThickness{"aquifer_thickness_"};
inline constexpr RegistryGridName kGwKx{"gw_k_x_"};
inline constexpr RegistryGridName kGwKy{"gw_k_y_"};
inline constexpr RegistryGridName kGwStorageCoeff{"gw_storage_coeff_"};
inline constexpr GridValueRange kAquiferThicknessRange{kAquiferThickness, true, Between(0, 10000),
                                                       "the aquifer thickness (m)"};
inline constexpr GridValueRange kGwKxRange{kGwKx, true, Between(0, 1), "the hydraulic conductivity (m/s)"};
inline constexpr GridValueRange kGwKyRange{kGwKy, true, Between(0, 1), "the hydraulic conductivity (m/s)"};
inline constexpr GridValueRange kGwStorageCoeffRange{kGwStorageCoeff, true, kFraction, "the storage coefficient"};
// Fixed head (m; nodata: a free cell) and fixed inflow (m/s, positive into the layer; nodata: none) of layer
// L, and the leakage coefficient (1/s) of the boundary between layers L and L + 1.
inline constexpr RegistryGridName kGwBoundaryFixH{"gw_boundary_fix_h_"};
inline constexpr RegistryGridName kGwBoundaryFixQ{"gw_boundary_fix_q_"};
inline constexpr RegistryGridName kGwKolmation{"gw_kolmation_"};
inline constexpr GridValueRange kGwBoundaryFixHRange{kGwBoundaryFixH, true, kMetresAboveSea,
                                                     "the fixed groundwater head (m)"};
inline constexpr GridValueRange kGwBoundaryFixQRange{kGwBoundaryFixQ, true, Between(-1, 1),
                                                     "the fixed groundwater inflow (m/s)"};
inline constexpr GridValueRange kGwKolmationRange{kGwKolmation, true, Between(0, 1),
                                                  "the leakage coefficient between groundwater layers (1/s)"};
// Heat transport of the soil column: the temperature (°C) or the heat flux (W/m2) at its lower boundary.
inline constexpr RegistryGridName kTLowerBoundaryCondition{"T_Lower_Boundary_Condition"};
inline constexpr RegistryGridName kHeatFluxLowerBoundaryCondition{"HeatFlux_Lower_Boundary_Condition"};
// External coupling: the groundwater table the other model gives (m a.s.l.; nodata where none).
inline constexpr RegistryGridName kGWTableExtern{"GWTableExtern", "unsatzon_model"};

// ================================================================ meteorological inputs
// Each input registers its grid under its name in [meteo_names] (which a user may also read as a standard
// grid). Interpolated at the start of every step; mm per step for the water, °C, m/s, %, hPa, W/m2, h.

inline constexpr RegistryGridName kTemperature{"temperature"};
inline constexpr RegistryGridName kTemperature14{"temperature_14"};
inline constexpr RegistryGridName kWindSpeed{"wind_speed"};
inline constexpr RegistryGridName kAirHumidity{"air_humidity"};
inline constexpr RegistryGridName kVaporPressure{"vapor_pressure"};
inline constexpr RegistryGridName kGlobalRadiation{"global_radiation"};
inline constexpr RegistryGridName kSunshineDuration{"sunshine_duration"};
inline constexpr RegistryGridName kAirPressure{"air_pressure"};  // hPa
// Snow surface temperature for the energy-balance snow methods (optional; K, or °C below 100).
inline constexpr RegistryGridName kSurfacetemperature{"surfacetemperature"};
inline constexpr RegistryGridName kNetRadiation{"net_radiation"};  // W/m2, instead of the global radiation
// The values at 14 h of Haude's evapotranspiration (°C, %, hPa).
inline constexpr RegistryGridName kAirHumidity14{"air_humidity_14"};
inline constexpr RegistryGridName kVaporPressure14{"vapor_pressure_14"};
// Precipitation, mm per step. Written by its interpolation (and the precipitation correction of grids);
// irrigation adds the granted water to it (tavrelrzo, before snow and interception); as the soil's water
// input (no snow, no interception) silting-up then lowers it in place to the part that infiltrates.
inline constexpr RegistryGridName kPrecipitation{"precipitation"};
// A grid "ScalingGrid_" followed by an input's name, given by the user, multiplies every interpolated grid of
// that input (-).
inline constexpr RegistryGridName kScalingGrid{"ScalingGrid_"};
inline FormedGridName InputGridName(RegistryGridName stem, std::string_view input) {
  return FormedGridName(stem.name + std::string(input), stem.registeredBy);
}
// An input's scenario grid of the month ("scenariogrid_" and the input's name), read by its interpolation,
// and the cell coordinates turned for the input's anisotropic interpolation (m).
inline constexpr RegistryGridName kScenarioGrid{"scenariogrid_"};
inline constexpr RegistryGridName kCoordXRot{"CoordXRot_"};
inline constexpr RegistryGridName kCoordYRot{"CoordYRot_"};
// Irrigation amounts given as an input, mm per step; in tavrelrzo the unsaturated zone registers a grid of
// this name too (what the columns received), which the irrigation model finds.
inline constexpr RegistryGridName kIrrigationAmounts{"irrigation_amounts", "unsatzon_model"};

// ================================================================ radiation correction ([radiation_correction])
// Written in the step of the radiation correction (before evapotranspiration and snow).

inline constexpr RegistryGridName kRadiationCorrection{"radiation_correction", "radiation_correction"};  // -
inline constexpr RegistryGridName kShadow{"Shadow", "radiation_correction"};                              // 0/1
inline constexpr RegistryGridName kIeffMax{"Ieff_max", "radiation_correction"};  // W/m2; glacier melt reads it
// Temperature corrected for slope and aspect (°C), read by snow before "temperature".
inline constexpr RegistryGridName kCorrTemperature{"corr_temperature", "radiation_correction"};
// Night temperature (°C), steps above 720 minutes; evapotranspiration (Penman-Monteith) lowers it in place.
inline constexpr RegistryGridName kTemperatureNight{"temperature_night", "radiation_correction"};

// ================================================================ evapotranspiration ([evapotranspiration])

// Per vegetation layer 0..n (stems; 0 the cell total), mm per step. The potential grids are written in the
// evapotranspiration step and lowered by snow evaporation; interception takes its evaporation out of them.
// "real_transpiration" is summed by the soil columns over the soil sub-steps (tavrelrzo) or written by
// tavreltkz's soil model; routing's lakes read layer 0.
inline constexpr RegistryGridName kPotTranspiration{"pot_transpiration", "evapotranspiration"};
inline constexpr RegistryGridName kRealTranspiration{"real_transpiration", "evapotranspiration"};
inline constexpr RegistryGridName kPotentialInterceptionEvap{"potential_InterceptionEvap", "evapotranspiration"};
inline constexpr RegistryGridName kRealTranspirationTotal{"real_transpiration0", "evapotranspiration"};  // layer 0
// Soil evaporation, mm per step: potential from the evapotranspiration step, real from the soil columns.
inline constexpr RegistryGridName kPotentialEvaporation{"potential_evaporation", "evapotranspiration"};
inline constexpr RegistryGridName kRealEvaporation{"real_evaporation", "evapotranspiration"};
// Evaporation from snow, mm per step: evapotranspiration writes it; the energy-balance snow methods
// overwrite it with their sublimation.
inline constexpr RegistryGridName kSnowEvaporation{"snow_evaporation", "evapotranspiration"};
// Global radiation on the slope (Wh/m2 per step) and cloudiness (-), for the energy-balance snow methods.
inline constexpr RegistryGridName kAspectCorrectedGlobalRadiation{"AspectCorrectedGlobalRadiation",
                                                                   "evapotranspiration"};
inline constexpr RegistryGridName kCloudiness{"cloudiness", "evapotranspiration"};

// The daily mean sunshine of the night (-), evapotranspiration's own, kept over a warm start.
inline constexpr RegistryGridName kDailySunshine{"SSDTemp", "evapotranspiration"};

// ================================================================ interception ([interception_model])

// Per vegetation layer 0..n (stems; 0 the cell total), written in the interception step: storage (mm),
// evaporation (mm per step) and throughfall (mm per step). "throughfall0" is the water input of snow, the
// soil and routing's lakes when interception runs first (method above 10).
inline constexpr RegistryGridName kInterceptionStorage{"interception_storage", "interception_model"};
inline constexpr RegistryGridName kInterceptionEvaporation{"interception_evaporation", "interception_model"};
inline constexpr RegistryGridName kThroughfall{"throughfall", "interception_model"};
// The cell totals (layer 0) that other models read by their full name. Snow takes "throughfall0" as its
// water input with interception first; it finds it only because the application binds snow's input after
// interception is built (interception is built after snow).
inline constexpr RegistryGridName kThroughfallTotal{"throughfall0", "interception_model"};
inline constexpr RegistryGridName kInterceptionEvaporationTotal{"interception_evaporation0", "interception_model"};

// ================================================================ snow and glaciers ([snow_model])
// Written in the snow step; mm per step unless said otherwise.

// Water leaving the snow cover: the water input of the soil (and of interception methods 1 and 2, and of
// routing's lakes) when snow runs; silting-up lowers it in place to the part that infiltrates.
inline constexpr RegistryGridName kSnowcoverOutflow{"snowcover_outflow", "snow_model"};
inline constexpr RegistryGridName kMeltFromSnowcover{"melt_from_snowcover", "snow_model"};
// Snow and rain of the step (amounts, not shares, despite the names).
inline constexpr RegistryGridName kSnowFraction{"snow_fraction", "snow_model"};
inline constexpr RegistryGridName kRainFraction{"rain_fraction", "snow_model"};
// Snow storage, mm: solid, liquid, total. Snow evaporation lowers the solid storage.
inline constexpr RegistryGridName kSnowstorageSolid{"snowstorage_solid", "snow_model"};
inline constexpr RegistryGridName kSnowstorageLiquid{"snowstorage_liquid", "snow_model"};
inline constexpr RegistryGridName kSnowStorageTotal{"snow_storage_total", "snow_model"};
// The total snow storage (mm) above which snow lies on a cell: the snow model counts a step with more as one
// with snow ("days_snow"), and irrigation by the state of the soil waits while more lies there. A thinner
// cover passes irrigation water on to the soil; a thicker one holds it and, when cold, freezes it.
inline constexpr double kSnowCoverStorage = 5.0;
// The glacier fraction of a cell from which on it counts as covered by ice: interception keeps no water there,
// and the soil models take no interception storage of it into their water.
inline constexpr double kFullyGlaciated = 0.99999;
// Energy-balance methods: snow surface temperature (K) and energy balance (W/m2), also over glaciers.
inline constexpr RegistryGridName kSurftemp{"surftemp", "snow_model"};
inline constexpr RegistryGridName kEnergyBalance{"EnergyBalance", "snow_model"};
inline constexpr RegistryGridName kSurftempOnGlacier{"surftemp_onGlacier", "snow_model"};
inline constexpr RegistryGridName kEnergyBalanceOnGlacier{"EnergyBalance_onGlacier", "snow_model"};
// Dynamic glaciers: the glacierised share of each cell (0..1) now and before the last glacier update, the
// mass balance, the melt of the ice, the snow on the glacier part (mm; found by a lower layer: real
// evapotranspiration).
inline constexpr RegistryGridName kGlacierizedCells{"GlacierizedCells", "snow_model"};
inline constexpr RegistryGridName kGlacierizedCellsOld{"GlacierizedCellsOld", "snow_model"};
inline constexpr RegistryGridName kGlacierMassBalance{"GlacierMassBalance", "snow_model"};
inline constexpr RegistryGridName kMeltFromIce{"melt_from_ice", "snow_model"};
inline constexpr RegistryGridName kSolidSnowStorageOnGlacier{"SolidSnowStorage_onGlacier", "snow_model"};
inline constexpr RegistryGridName kLiquidSnowStorageOnGlacier{"LiquidSnowStorage_onGlacier", "snow_model"};
inline constexpr RegistryGridName kTotalSnowStorageOnGlacier{"TotalSnowStorage_onGlacier", "snow_model"};
inline constexpr RegistryGridName kSnowEvaporationOnGlacier{"SnowEvaporation_onGlacier", "snow_model"};
// Permafrost: thaw depth (m) and snow-free days, updated every step; the thaw lowers "root_depth" layer 1.
// Groundwater takes this thaw depth before the soil's own ("ThawDepthTMod").
inline constexpr RegistryGridName kPermafrostThawDepth{"PermafrostThawDepth", "snow_model"};
// Its start grid: m below the ground, 0 where the ground is frozen to the top.
inline constexpr GridValueRange kPermafrostThawDepthRange{kPermafrostThawDepth, false, kNonNegative,
                                                          "the permafrost thaw depth (m below the ground)"};
inline constexpr RegistryGridName kSnowFreeDaysGrid{"SnowFreeDaysGrid", "snow_model"};

// Snow's own state and work grids: a grid of the control file (or of another model) under one of these names
// is taken over in place of the one snow would create. Days with snow per step and the age of the snow cover
// (days); the snow temperature (K); the most a cell keeps from slides in a step (mm) and the share of its
// sliding snow that goes up, left, right and down (stem, 1..4); the present snow cover's days (permafrost).
inline constexpr RegistryGridName kDaysSnow{"days_snow", "snow_model"};
inline constexpr RegistryGridName kSnowAge{"snow_age", "snow_model"};
inline constexpr RegistryGridName kSnowtemp{"snowtemp", "snow_model"};
inline constexpr RegistryGridName kMaxDeposition{"max_deposition", "snow_model"};
inline constexpr RegistryGridName kSlideFraction{"slidefraction"};
inline constexpr RegistryGridName kSnowCoverDaysGrid{"SnowCoverDaysGrid", "snow_model"};
// Glaciers: the melt of the firn (mm per step), the firn stack (mm water equivalent per level, level 0 the
// total), the mass balance before the last update (mm), the snow temperature and the snow melt on the
// glacier part (K, mm per step), the glacier codes before the last update.
inline constexpr RegistryGridName kMeltFromFirn{"melt_from_firn", "snow_model"};
inline constexpr RegistryGridName kFirnWEStack{"firn_WE_stack", "snow_model"};
inline constexpr RegistryGridName kOldGlacierMassBalance{"OldGlacierMassBalance", "snow_model"};
inline constexpr RegistryGridName kSnowtempOnGlacier{"snowtemp_onGlacier", "snow_model"};
inline constexpr RegistryGridName kSnowMeltOnGlacier{"SnowMelt_onGlacier", "snow_model"};
inline constexpr RegistryGridName kGlacierCodesOld{"GlacierCodesOld", "snow_model"};

// The basin's cells from the lowest up, by row and column (the k-th lowest cell at position k in row order),
// which snow slides follow; the snow model's own.
inline constexpr RegistryGridName kElevOrderRow{"elev_order_row", "snow_model"};
inline constexpr RegistryGridName kElevOrderCol{"elev_order_col", "snow_model"};
// Snow slides: the snow that entered each cell, the part of it that could move on, and what it deposited.
inline constexpr RegistryGridName kSnowSlideInputMass{"input_mass", "snow_model"};
inline constexpr RegistryGridName kSnowSlideMobileMass{"mobile_mass", "snow_model"};
inline constexpr RegistryGridName kSnowSlideDeposition{"deposition", "snow_model"};

// ================================================================ the water input of the soil
// The water leaves "precipitation", passes interception and snow in the order the interception method sets
// (interception first with a method above 10), and reaches the soil: each takes what left the nearest model
// above it that runs. The soil (silting-up, the unsaturated zone, routing's lakes and tavreltkz's soil model)
// takes its water input, mm per model step, from the first of these grids that exists: with interception
// first "snowcover_outflow", "throughfall0", "precipitation", else "throughfall0", "snowcover_outflow",
// "precipitation"; snow takes "throughfall0" (when it exists) with interception first, else "precipitation".
// Within one step the soil's grid has up to three writers, in this order:
//  1. the model that owns it (the interpolation, raised by irrigation's granted water, or interception's or
//     snow's step);
//  2. silting-up, which lowers it in place to the part that infiltrates and publishes the rest as
//     "DirectRunoffSiltingUp";
//  3. the unsaturated zone with the layered snow pack, which overwrites it during its soil sub-steps with
//     what left the pack (released, run off and rain), summed over the sub-steps.
enum class WaterTaker { kSnow, kSoil };
// Interception runs first, before snow, with a method above 10.
constexpr bool InterceptionFirst(int interceptionMethod) { return interceptionMethod > 10; }
// The grids a taker's water input is chosen from, nearest first: the first of them that is registered
// (modelobject::FindWaterInput); kNoGrid fills the places left.
struct WaterInputGrids {
  RegistryGridName nearest, next, last;
};
constexpr WaterInputGrids WaterInputOf(WaterTaker taker, bool interceptionFirst) {
  if (taker == WaterTaker::kSnow)
    return interceptionFirst ? WaterInputGrids{kThroughfallTotal, kPrecipitation, kNoGrid}
                             : WaterInputGrids{kPrecipitation, kNoGrid, kNoGrid};
  return interceptionFirst ? WaterInputGrids{kSnowcoverOutflow, kThroughfallTotal, kPrecipitation}
                           : WaterInputGrids{kThroughfallTotal, kSnowcoverOutflow, kPrecipitation};
}

// ================================================================ silting-up ([SiltingUpModel])
// Written in the silting-up step (tavrelrzo), before the soil sub-steps. Silting-up also lowers the water
// input of the soil in place ("throughfall0", "snowcover_outflow" or "precipitation"; see there).

// Direct runoff of the silted surface, mm per step: read by the unsaturated zone (as its direct flow) and
// groundwater; with it present groundwater leaves "SurfStorSiltingUp" alone. Found by a lower layer (the
// unsaturated zone, at its construction): only because the application builds silting-up first.
inline constexpr RegistryGridName kDirectRunoffSiltingUp{"DirectRunoffSiltingUp", "SiltingUpModel"};
// The water silting-up took out of the soil's water input (mm per step), for the soil's balance.
inline constexpr RegistryGridName kSiltingUpInputTaken{"SiltingUpInputTaken", "SiltingUpModel"};

// ================================================================ unsaturated zone ([unsatzon_model], tavrelrzo)

// Baseflow: the exchange of each soil column with groundwater across its table, as two quantities.
// "baseflow_given" is what the column gave (mm per soil sub-step; negative when groundwater fed it), written
// by the column at the end of each of its soil sub-steps; groundwater reads it to count what a column still
// owes, the soil's statistics and control-point rows read it. "baseflow" is a rate in every run (m/s,
// positive when water leaves the column):
//  - with the groundwater model: the rate that groundwater asks of each column, written at the end of its
//    sub-step and applied by the column in the next one;
//  - without it: the mean rate the column gave in its last sub-step ("baseflow_given" over the sub-step's
//    length), which its own recession (from its groundwater distance) or an external groundwater table set.
// "baseflow" is the grid of the DELTAGW output and the state file, the rate groundwater's first sub-step
// applies after a warm start, and the one routing's lakes (optional) and special output read. Both are registered by the unsaturated zone: groundwater is built after it.
inline constexpr RegistryGridName kBaseflow{"baseflow", "unsatzon_model"};
inline constexpr RegistryGridName kBaseflowGiven{"baseflow_given", "unsatzon_model"};
// Direct runoff and interflow of each cell, mm per soil sub-step, written by the soil columns. Surface
// routing routes "directflow" over the surface and rewrites it with the water delivered to river cells.
inline constexpr RegistryGridName kDirectflow{"directflow", "unsatzon_model"};
inline constexpr RegistryGridName kInterflow{"interflow", "unsatzon_model"};
// Groundwater table: position relative to the surface (m; 0 at the surface, negative below), the index of
// the layer that holds it (as a double) and that layer's water content; written by the soil columns every
// soil sub-step; groundwater sets the heads of its layer 1 from the distance, and with tracers takes the water
// of each column from that layer down as its layer 1's (gwflow::SaturatedWater).
inline constexpr RegistryGridName kGroundwaterDistance{"groundwater_distance", "unsatzon_model"};
inline constexpr RegistryGridName kGroundwaterLevel{"groundwater_level", "unsatzon_model"};
inline constexpr RegistryGridName kThetaInGWLevel{"Theta_in_GWLEVEL", "unsatzon_model"};
// The water content of every soil layer (a stack, levels 1..N from the top), kept by the soil columns; groundwater
// reckons from it the water a column can give from its groundwater layer down.
inline constexpr RegistryGridName kThetaStack{"theta", "unsatzon_model"};
inline constexpr RegistryGridName kGroundwaterRecharge{"groundwater_recharge", "unsatzon_model"};  // mm/sub-step
// Ponded water (mm), with the pond parameter 1; found by a lower layer (snow's and evapotranspiration's
// lakes) and by routing's lakes, in each case only because the application wires them after the soil.
inline constexpr RegistryGridName kPondingStorage{"ponding_storage", "unsatzon_model"};
// The flux below the deepest soil layer (m/s), "q_down" followed by "ext"; routing's lakes.
inline constexpr RegistryGridName kQDownExt{"q_downext", "unsatzon_model"};
// Irrigation hand-over (with the irrigation table): the pumped water irrigation writes per cell (mm per
// step), the pumping limit, the soil moisture of root zone and its irrigation thresholds (-), and the ratio
// of real to potential evapotranspiration. Found by a lower layer (irrigation), built after the soil.
inline constexpr RegistryGridName kIrrigationPumped{"irrigation_pumped", "unsatzon_model"};
inline constexpr RegistryGridName kMaxPumping{"Max_Pumping", "unsatzon_model"};
inline constexpr RegistryGridName kSB1Grid{"SB_1_grid", "unsatzon_model"};
inline constexpr RegistryGridName kSBLowGrid{"SBLOW_grid", "unsatzon_model"};
inline constexpr RegistryGridName kSBHighGrid{"SBHIGH_grid", "unsatzon_model"};
inline constexpr RegistryGridName kETR2ETP{"ETR2ETP", "unsatzon_model"};
// Mean suction of the root zone, for dynamic phenology (found by a lower layer: the land-use update).
inline constexpr RegistryGridName kMeanThetaInRootZone{"MeanThetaInRootZone", "unsatzon_model"};
// The temperature pre-run of SpinUp: freezing and thawing degree days (°C days), the day's and the year's
// mean air temperature (°C). Taken over when given as grids (a pre-run continued), else registered here.
inline constexpr RegistryGridName kFreezingDegreeDays{"FreezingDegreeDays", "unsatzon_model"};
inline constexpr RegistryGridName kThawingDegreeDays{"thawingDegreeDays", "unsatzon_model"};
inline constexpr RegistryGridName kDailyTemperature{"DailyTemperature", "unsatzon_model"};
inline constexpr RegistryGridName kAnnualTemperature{"AnnualTemperature", "unsatzon_model"};
// Heat transport: the soil's thaw depth (m) and the frozen depth above the groundwater (m), for groundwater.
inline constexpr RegistryGridName kThawDepthTMod{"ThawDepthTMod", "unsatzon_model"};
inline constexpr RegistryGridName kFrozenSoilInGroundwater{"frozenSoilInGroundwater", "unsatzon_model"};
// Lake cells: the water the soil's lakes give to routing's lakes, mm per step.
inline constexpr RegistryGridName kLakeInflow{"lake_inflow", "unsatzon_model"};
inline constexpr RegistryGridName kLakeEvapotranspiration{"lake_evapotranspiration", "unsatzon_model"};
inline constexpr RegistryGridName kLakeGroundExchange{"lake_ground_exchange", "unsatzon_model"};
// Lake cells whose pond a lake of routing levels and lets out (1; 0 elsewhere): their ponds hold the
// lake's water above their maximum too, and the ponds' table leaves them out (routing's table of the water
// the network holds has the lake). Registered zeroed by the soil; routing's lakes mark their cells at
// set-up, found only because the application builds routing after the soil.
inline constexpr RegistryGridName kRoutedLakeCells{"routed_lake_cells", "unsatzon_model"};
// Layered snow pack: the snow layers are stacks of the soil column (levels -Ns+1..0 stored as 1..Ns), into
// which the snow model writes new snow and melt. Found by a lower layer (snow), only because the application
// binds them to snow after the soil is built.
inline constexpr RegistryGridName kUpperIndexSnow{"upperIndexSnow", "unsatzon_model"};  // top snow layer index
inline constexpr RegistryGridName kSnowWaterEquivalentSolid{"SnowWaterEquivalentSolid", "unsatzon_model"};  // mm
inline constexpr RegistryGridName kSnowWaterEquivalentLiquid{"SnowWaterEquivalentLiquid", "unsatzon_model"};  // mm
inline constexpr RegistryGridName kSnowLayerThickness{"SnowLayerThickness", "unsatzon_model"};  // m
inline constexpr RegistryGridName kSnowDensity{"SnowDensity", "unsatzon_model"};                // kg/m3
inline constexpr RegistryGridName kTemperatureStackSnow{"Temperature_Stack_Snow", "unsatzon_model"};  // °C

// The soil columns' own grids that no other model reads by name; registered under these names for the write
// codes, special output and the response units. Stacks: one value per soil layer (levels 1..N from the top)
// or per snow layer of the layered pack.
inline constexpr RegistryGridName kGeodeticHeads{"geodetic_heads", "unsatzon_model"};    // m a.s.l.
inline constexpr RegistryGridName kHydraulicHeads{"hydraulic_heads", "unsatzon_model"};  // m a.s.l.
inline constexpr RegistryGridName kSoilTemperatureStack{"Soil_Temperature_Stack", "unsatzon_model"};  // °C
inline constexpr RegistryGridName kQDown{"q_down", "unsatzon_model"};  // m/s through the bottom of each layer
inline constexpr RegistryGridName kThetaSnow{"theta_Snow", "unsatzon_model"};
inline constexpr RegistryGridName kHydraulicHeadsSnow{"hydraulic_heads_Snow", "unsatzon_model"};
inline constexpr RegistryGridName kGeodeticHeightSnow{"geodetic_height_Snow", "unsatzon_model"};
inline constexpr RegistryGridName kQDownSnow{"q_down_Snow", "unsatzon_model"};
// Fluxes of the soil sub-step, mm; "number_of_substeps" the water sub-steps of method 3.
inline constexpr RegistryGridName kMacroporeInfiltration{"macropore_infiltration", "unsatzon_model"};
inline constexpr RegistryGridName kCapillarUprise{"Capillar_Uprise", "unsatzon_model"};
inline constexpr RegistryGridName kPercolation{"Percolation", "unsatzon_model"};
inline constexpr RegistryGridName kTotalInfiltration{"total_infiltration", "unsatzon_model"};
inline constexpr RegistryGridName kDrainageFlow{"drainage_flow", "unsatzon_model"};
inline constexpr RegistryGridName kDrainageLevel{"drainage_level", "unsatzon_model"};
inline constexpr RegistryGridName kNumberOfSubsteps{"number_of_substeps", "unsatzon_model"};
// Exchange with the rivers (mm of the soil sub-step), with the groundwater model.
inline constexpr RegistryGridName kRiverInfiltration{"river_infiltration", "unsatzon_model"};
inline constexpr RegistryGridName kRiverExfiltration{"river_exfiltration", "unsatzon_model"};
// Infiltration excess (mm) and the marker of saturation: the soil model of either program registers them.
inline constexpr RegistryGridName kInfiltrationExcess{"infiltration_excess", "unsatzon_model"};
inline constexpr RegistryGridName kInfiltrationSaturation{"infiltration_saturation", "unsatzon_model"};
inline constexpr RegistryGridName kSB2Grid{"SB_2_grid", "unsatzon_model"};
inline constexpr RegistryGridName kRootGrid{"ROOTgrid", "unsatzon_model"};
inline constexpr RegistryGridName kTangensBeta{"tangens_beta", "unsatzon_model"};
// The external groundwater table's balance per cell (mm).
inline constexpr RegistryGridName kBalance{"Balance", "unsatzon_model"};

// ================================================================ routing ([routing_model])

// The water input of the lake cells, mm per step, filled by routing where lake modelling is on and read by
// its lakes (the reservoirs of its descriptions).
inline constexpr RegistryGridName kPrecOnLakes{"PrecOnLakes", "routing_model"};

// ================================================================ groundwater ([groundwater_flow], tavrelrzo)

// Hydraulic head of each groundwater layer (stem, layer L = 1..n), m a.s.l., solved in every soil sub-step.
// The unsaturated zone reads layer 1 for its column's lower boundary: found by a lower layer, at the
// column's first step, because groundwater is built after the unsaturated zone.
inline constexpr RegistryGridName kGwHead{"gw_head_", "groundwater_flow"};

// What groundwater could not take from a column in its last sub-step and asks again (mm per soil sub-step),
// and what left the groundwater through its fixed boundaries (mm per step).
inline constexpr RegistryGridName kGwBaseflowShortfall{"gw_baseflow_shortfall", "groundwater_flow"};
inline constexpr RegistryGridName kGwBoundaryOutflow{"gw_boundary_outflow", "groundwater_flow"};

// ================================================================ tracers
// Per tracer t = 1..9 of [substance_transport], formed from the section name of the model that holds the
// water: the concentration in its storage ("concstor_tracer_<t>_<section>", groundwater per layer L and
// interception per vegetation layer L of several "concstor_tracer_<t>_layer_<L>_<section>") and in the water
// it releases ("concflux_tracer_<t>_<section>"),
// registered by the sub-model base at each model's tracer set-up (groundwater and the soil by themselves),
// and the concentration of the water input given in the control file (section "input"). Read by the next
// model down the water's path: interception and snow the input's, silting-up and the soil the flux of
// whatever gives them their water, routing's lakes and irrigation the soil's storage, the soil groundwater
// layer 1's.
inline constexpr char kTracerInput[] = "input";
// The sections whose tracer grids other models find.
namespace section {
inline constexpr char kInterception[] = "interception_model";
inline constexpr char kSnow[] = "snow_model";
inline constexpr char kIrrigation[] = "irrigation";
inline constexpr char kSiltingUp[] = "SiltingUpModel";
inline constexpr char kUnsatzon[] = "unsatzon_model";
inline constexpr char kGroundwater[] = "groundwater_flow";
}  // namespace section

// The concentration of tracer t in the direct runoff and the interflow of the soil columns, per soil
// sub-step ("<stem><t>_"); surface routing routes them with the water.
inline constexpr RegistryGridName kConcDirectflow{"_CONC_QD_", "unsatzon_model"};
inline constexpr RegistryGridName kConcInterflow{"_CONC_QI_", "unsatzon_model"};
inline FormedGridName TracerRunoffName(RegistryGridName stem, int tracer) {
  return FormedGridName(stem.name + std::to_string(tracer) + "_", stem.registeredBy);
}

// Tracer `tracer`'s concentration in the storage of the model of section `holder` (in its groundwater or
// vegetation layer `layer` where that is above 0) or in the water it releases. The soil columns' storage
// ("concstor_tracer_<t>_unsatzon_model", a stack) holds the tracer of groundwater's layer 1 too, the columns'
// saturated part: groundwater reads it and, with the water its lateral flow moves, changes it every sub-step,
// after the columns and before the columns move that water; its own layer-1 grid shows the concentration,
// which that water carries when the columns move it.
enum class TracerConcentration { kStorage, kFlux };
inline FormedGridName TracerGridName(TracerConcentration what, int tracer, const char* holder, int layer = 0) {
  std::string name = what == TracerConcentration::kStorage ? "concstor_tracer_" : "concflux_tracer_";
  name += std::to_string(tracer);
  if (layer > 0) name += "_layer_" + std::to_string(layer);
  name += '_';
  name += holder;
  return FormedGridName(std::move(name), std::strcmp(holder, kTracerInput) == 0 ? nullptr : holder);
}
inline FormedGridName TracerStorageName(int tracer, const char* holder, int layer = 0) {
  return TracerGridName(TracerConcentration::kStorage, tracer, holder, layer);
}
inline FormedGridName TracerFluxName(int tracer, const char* holder) {
  return TracerGridName(TracerConcentration::kFlux, tracer, holder);
}

// The concentration of a water input follows the water: the tracer of the grid a taker chose (WaterInputOf,
// or interception's own input) is the flux concentration of the model that gives that grid. Snow and
// interception give theirs; "precipitation" carries irrigation's mix where irrigation runs, else the
// concentration given in the control file. `last` is null where there is one giver.
struct WaterTracerSources {
  const char* nearest;
  const char* last;
};
constexpr WaterTracerSources TracerSourcesOf(std::string_view water) {
  if (water == std::string_view(kSnowcoverOutflow.name)) return {section::kSnow, nullptr};
  if (water == std::string_view(kThroughfallTotal.name)) return {section::kInterception, nullptr};
  return {section::kIrrigation, kTracerInput};
}

// ================================================================ ranges
// Every range above: the set-up checks each grid it loads or re-reads against the one declared for its name
// (defaultini::CheckLoadedGrid); a grid without one is taken as it is.
inline constexpr const GridValueRange* kLoadedGridRanges[] = {
    &kElevationModelRange, &kMaxPondingStorageRange, &kRiverDepthRange,     &kRiverWidthRange,
    &kKolmationRange,      &kGwKolmationRange,       &kAquiferThicknessRange, &kGwKxRange,
    &kGwKyRange,           &kHydraulicConductivityRange, &kGwStorageCoeffRange, &kGwBoundaryFixHRange,
    &kGwBoundaryFixQRange, &kTopographicFaktorRange, &kAlbedoRange, &kSurfStorSiltingUpRange,
    &kThawCoeffPermaFrostRange, &kPermafrostThawDepthRange};

// The range declared for the registered name `name` (a per-layer grid by its stem and a layer number), or
// null.
inline const GridValueRange* RangeOfLoadedGrid(std::string_view name) {
  for (const GridValueRange* g : kLoadedGridRanges) {
    const std::string_view stem = g->grid.name;
    if (!g->perLayer) {
      if (name == stem) return g;
      continue;
    }
    if (name.size() > stem.size() && name.substr(0, stem.size()) == stem &&
        name.find_first_not_of("0123456789", stem.size()) == std::string_view::npos)
      return g;
  }
  return nullptr;
}

}  // namespace grids
