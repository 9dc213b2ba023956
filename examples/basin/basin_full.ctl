# Example basin with every process of the soil columns and of routing on: basin.ctl with the layered snow
# pack in the soil columns (its snow layers on top of the soil, with the ice effect) and two internal
# abstractions by rule: a canal diverts floods of the west brook into the east subbasin's
# reservoir, and a pump returns water from that reservoir to the west brook while it is well filled.
# Run from the top of the repository: build/src/driver/tavrelrzo examples/basin/basin_full.ctl
$set $time = 60
$set $out = examples/basin/output_full/

[output_interval]
24        report interval of progress lines in hours
1         warnings of the station interpolation on
0         unit of the routed discharge table routed.sta: 0 mm per step over the catchment upstream, 1 m3/s
60        min_to_int_end: the hour stamp marks the start of the step, which ends 60 minutes later
WriteAsciiGrids = 0     binary grids (named .bin; README: their layout): the state must read back exactly for a warm start
WriteDoubleGrids = 1
InitialStateDirectory = examples/basin/grids/
DefaultOutputDirectory = $out

[output_list]
2
1
2

[coordinates]
48.2     latitude
11.5     longitude
15       reference meridian of the time zone
0        hours from data time to local time

[meteo_data_count]
7

[meteo_names]
temperature
precipitation_idw
wind_speed
air_humidity
global_radiation
sunshine_duration
precipitation_nearest

[model_time]
0     start hour
1     start day
6     start month
2005  start year
23    end hour
5     end day
6     end month
2005  end year

[zone_grid]
zones.asc    subbasins 1 (west) and 2 (east)

[elevation_model]
dem.asc

[standard_grids]
18
soil.asc    soil_types  1
landuse.asc landuse     1 writecode = 0
zones.asc   zonegrid_soilmodel  1    subbasins of the snow model and the soil
flow_times.asc  flow_times  1       travel time of the surface runoff to the subbasin outlet (s)
ponding.asc max_ponding_storage 1   water the hollows of the valley floor hold (m)
irrigation.asc irrigation_codes 1   the field (code 1) in the east subbasin, the orchard (code 2) in the west one
river_depth.asc river_depth 0       the brook along the valley floor, one cell wide in each subbasin (m)
river_width.asc river_width 0       (m)
river_links.asc river_links 0       subbasin whose river a cell drains into
kolmation.asc   kolmation   1 readcode = 0 defaultValue = 1e-6   leakage coefficient of the river bed (1/s)
gw_fixed_head.asc gw_boundary_fix_h_1 0   groundwater held 1 m below the ground at the outlet (m)
gw_fixed_inflow.asc gw_boundary_fix_q_1 1 readcode = 0 defaultValue = -9999   no fixed inflow
aquifer.asc     aquifer_thickness_1 1 readcode = 0 defaultValue = 2.4   (the soil depth replaces it)
gw_kx.asc       gw_k_x_1    1 readcode = 0 defaultValue = 1e-4   hydraulic conductivity across rows (m/s)
gw_ky.asc       gw_k_y_1    1 readcode = 0 defaultValue = 1e-4   along columns (m/s)
gw_storage.asc  gw_storage_coeff_1 1 readcode = 0 defaultValue = 0.1   (the soil columns set it)
surfstor.bin    SurfStorSiltingUp 1 readcode = 0 defaultValue = 0 writecode = 3   water left on the surface (mm)
regions.asc regression_regions 0   regions of the superposition: upper valley (code 1, rows 1-10), lower valley (code 2)

[variable_grids]
2
albedo.asc albedo 0 0.2   made from its default value
0   write code
0   read code: not read from a file
nitrate_rain.asc concflux_tracer_1_input 0 2.5   nitrate in the rain (mg/l), made from its default value
0   write code
0   read code: not read from a file

[region_transition_distance]
500    transition distance between regression regions (m)

[soil_surface_groundwater_substeps]
1

[substance_transport]
1   number of tracers: nitrate, carried with the water and never decaying
Nitrate non_radioactive non_evaporating min_conc = 0 max_conc = 50 mg/l soilini = 4 gwini = 2 statcode = 2001 gridcode = 3 path = ./ statext = sta gridext = stk

[soil_table]
2   soil types: three horizons each, twelve layers down to 2.4 m
1 loam method = MultipleHorizons {
 layers = 3 4 5; thickness = 0.1 0.15 0.3;
 ksat = 2e-5 1e-5 4e-6; theta_sat = 0.46 0.44 0.40; theta_res = 0.05 0.05 0.04;
 alpha = 2.0 1.8 1.2; Par_n = 1.40 1.35 1.30;
 EvapMaxDepth = 0.2; PMacroThresh = 5; MacroCapacity = 20; MacroDepth = 0.6; CapacityRedu = 0.5;
}
2 sand method = MultipleHorizons {
 layers = 3 4 5; thickness = 0.1 0.15 0.3;
 ksat = 8e-5 5e-5 2e-5; theta_sat = 0.40 0.38 0.36; theta_res = 0.02 0.02 0.02;
 alpha = 3.5 3.0 2.5; Par_n = 2.0 1.9 1.8;
 EvapMaxDepth = 0.15;
}

# AltDep (days per m) moves each fixpoint day of a cell by AltDep x (altitude - 400 m), cut toward zero:
# the JulDays hold at 400 m. Every moved day must stay within -1..366 (else code 152), so the fixpoints
# at the ends of the year (1 and 366) keep AltDep 0: the grass greens 2 days later per 100 m above 400 m
# and browns 2 days earlier.
[landuse_table]
2
1 grass method = VariableDayCount {
 RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45; SoilTillage = 110, 290;
 JulDays = 1, 120 240 366;
 Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;
 VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0 0.02 -0.02 0;
}
2 forest method = VariableDayCount {
 RootDist = 1.0; TReduWet = 0.9; HReduDry = 4.0;
 JulDays = 1, 120 240 366;
 Albedo = 0.12 0.15 0.15 0.12; rsc = 60 50 50 60; LAI = 3 6 7 4; Z0 = 1 1.2 1.2 1;
 VCF = 0.8 0.95 0.95 0.85; RootDepth = 0.8 1.0 1.0 0.9; AltDep = 0 0 0 0;
}

[temperature]
10      method 10: elevation-dependent regression from the stations
../meteo/temperature.txt   station file (relative to the input directory)
400 1500 50 1 500   inversion layers: lower, upper, tolerance, overlap, cluster range
temperature.asc   result grid
0      write code of the result grid
1.0    scaling factor
temperature.sta 2001   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
-60    lower limit
-60    replacement below it
60    upper limit
60    replacement above it
0      no scenarios

[precipitation_idw]
1      method 1: inverse distance (the precipitation of the upper valley, see the regional superposition below)
../meteo/precipitation.txt   station file (relative to the input directory)
none   (no regression file)
precipitation_idw.asc   result grid
0      write code of the result grid
1.0    scaling factor
precipitation_idw.sta 0   statistics file and code (the blend the models read has them)
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
500    upper limit
500    replacement above it
0      no scenarios

[precipitation_nearest]
4      method 4: nearest station (Thiessen), blended into the lower valley's precipitation
../meteo/precipitation.txt   station file (relative to the input directory)
none   (no regression file)
precipitation_nearest.asc   result grid
0      write code of the result grid
1.0    scaling factor
precipitation_nearest.sta 0   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
500    upper limit
500    replacement above it
0      no scenarios

[wind_speed]
4      method 4: nearest station (Thiessen)
../meteo/wind_speed.txt   station file (relative to the input directory)
none
wind_speed.asc   result grid
0      write code of the result grid
1.0    scaling factor
wind_speed.sta 0   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
60    upper limit
60    replacement above it
0      no scenarios

[air_humidity]
1      method
../meteo/air_humidity.txt   station file (relative to the input directory)
none
air_humidity.asc   result grid
0      write code of the result grid
0.01   scaling factor: the station file holds % and the models read relative humidity (0..1)
air_humidity.sta 0   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
1    upper limit
1    replacement above it
0      no scenarios

[global_radiation]
1      method
../meteo/global_radiation.txt   station file (relative to the input directory)
none
global_radiation.asc   result grid
0      write code of the result grid
1.0    scaling factor: hourly means in W/m2 are the Wh/m2 per 60-minute step the models read
global_radiation.sta 0   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
1500    upper limit
1500    replacement above it
0      no scenarios

[sunshine_duration]
1      method
../meteo/sunshine_duration.txt   station file (relative to the input directory)
none
sunshine_duration.asc   result grid
0      write code of the result grid
0.0166667   scaling factor: minutes of sunshine per 60-minute step to the relative sunshine duration (0..1) the models read
sunshine_duration.sta 0   statistics file and code
9999   nodata of the station files
2      inverse-distance weight
0.5    fraction of inverse distance (method 3)
5000   maximum distance (m)
0      slope of the anisotropy axis
1      anisotropy ratio
0    lower limit
0    replacement below it
1    upper limit
1    replacement above it
0      no scenarios

[irrigation]
1      flow control: a field in the east subbasin takes river and reservoir water, an orchard in the west one pumps
$time  time interval in minutes
irrig_gw.sta 2001   Name des GWSTANDstatfiles fuer groundwater
irrig_sw.sta 2001   Name des GWSTANDstatfiles fuer surface water
irrig_unmet.sta 2001   the demand neither the pump nor the reservoir and the river could meet

[irrigation_table]
2      irrigation types: code, name, method, origin (1 groundwater, 2 surface water), psi_dry and psi_wet (m), dates
1 field 3 2 0.5 0.1
2 orchard 1 1 20 3.45 2  6 2 24  6 4 24

[radiation_correction]
1      flow control: correct radiation for slope, aspect and terrain shading
$time  time interval in minutes
2      method: correction factor and corrected temperature
tcorr.asc   name of the corrected temperature grid
0      write code
1.0    temperature scaling factor
exkorr.asc  name of the correction factor grid
0      write code
shadow.asc  name of the shadow grid
0      write code
1      recompute every step
4      sub-steps per step

[precipitation_correction]
0      do_it: correct measured precipitation for wind and temperature
0      threshold temperature between rain and snow (degrees C)
1.05   rain: constant
0.02   rain: slope with wind speed
1.2    snow: constant
0.1    snow: slope with wind speed

# Regional superposition: the grid "precipitation" that snow, interception, irrigation and the soil read is
# not interpolated directly but blended from the two precipitation inputs region by region. The region grid
# regions.asc ([standard_grids], "regression_regions") splits the valley into the upper part (code 1, rows
# 1-10) and the lower part (code 2, rows 11-20); [region_transition_distance] (500 m, five cells) lets a cell
# within five cells of the border take part of its value from the other region: a cell d cells from it keeps
# 0.5 + d/10 of its own region (regions.$w1 and regions.$w2 in the output directory hold the weights).
# The upper valley takes the inverse-distance grid alone; the lower valley 0.4 of it and 0.6 of the nearest
# gauge. A cell of row 10 (upper valley, weight 0.6, lower valley 0.4) thus gets
# 0.6 * 1.0 * idw + 0.4 * (0.4 * idw + 0.6 * nearest) = 0.76 * idw + 0.24 * nearest.
# The blend of the last step is written as precipitation.bin at the end of the run (write code 3), with
# its statistics precipitation.sta. No comments may stand inside the entity block.
# The precipitation correction corrects an input named precipitation, which this set-up does not have:
# switched on, it would stay off and say so in modell_0.log.
[RegionalSuperposition]
1      flow control: the precipitation every model reads is a blend of two interpolations, region by region
$time  time interval in minutes
NumberOfEntities = 1;
precipitation {
 entityinputgrid = precipitation_idw;
 regions = 1, 2;
 weights = 1.0, 0.4;
 entityinputgrid = precipitation_nearest;
 regions = 1, 2;
 weights = 0.0, 0.6;
 outputgrid = precipitation.bin; writecode = 3;
 outputtable = precipitation.sta; statcode = 4001;
}

[evapotranspiration]
1      flow control
$time  time interval in minutes
1      method: Penman-Monteith
0.30 0.32 0.34 0.36 0.38 0.40 0.42 0.44 0.46 0.48 0.50 0.52   # monthly factors (HAMON)
0.22 0.22 0.22 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.22 0.22   # monthly factors (HAUDE)
0.5    coast factor (WENDLING)
etp.asc    potential evapotranspiration grid
0          write code
etp.sta 2001  statistics
etr.asc    real evapotranspiration grid
0          write code
etr.sta 2001  statistics
evap.asc   potential soil evaporation grid
0          write code
evap.sta 0 statistics
evar.asc   real soil evaporation grid
0          write code
evar.sta 0 statistics
snowev.asc snow evaporation grid
0          write code
snowev.sta 0  statistics
eip.asc    potential interception evaporation grid
0          write code
eip.sta 0  statistics
rgex.sta 0    statistics of the corrected radiation
0.23 0.1 0.6 0.07      # c0 c1 c2 c3
0.072 -0.808 1.749 -0.239   # CS0..CS3
0.7 0.1      # tau_a tau_b
5000         z_A
4 5 6 7 8 9 9 8 7 6 5 4   # monthly temperature amplitudes
0.7 0.1      # amplitude fraction of the day, variability
cloud.sta 0  cloudiness statistics

[snow_model]
1      flow control
$time  time interval in minutes
1      method: temperature index
1.0    transzone: temperature range of mixed rain and snow (K)
1.0    T0R: threshold temperature rain/snow (degrees C)
0.0    T0: threshold temperature of melt (degrees C)
0.1    CWH: water holding capacity of the snow pack
0.5    CRFR: refreezing coefficient of the liquid water (methods 3 and 4; method 1 never refreezes)
2.5    C0: degree-day factor (mm/(degree C day))
1.5    C1: temperature-wind factor
0.4    C2: wind factor
0.01   z0: roughness length of snow (m)
1.0    RMFMIN: minimum radiation melt factor
3.0    RMFMAX: maximum radiation melt factor
0.45   ALBsnow_min
0.9    ALBsnow_max
rain.asc        rain grid
0               write code
prain.sta 0     statistics
snow.asc        snow grid
0               write code
psnow.sta 2001  statistics
days.bin        snow days grid
3               write code: at the end of the run
days.sta 0      statistics
age.bin         snow age grid
3               write code: at the end of the run
age.sta 0       statistics
albedo.sta 0    albedo statistics
outflow.asc     snow cover outflow grid
0               write code
outflow.sta 2001  statistics
meltonly.asc    melt grid
0               write code
meltonly.sta 0  statistics
solid.bin       solid snow storage grid
3               write code: at the end of the run
liquid.bin      liquid snow storage grid
3               write code: at the end of the run
storage.sta 2001  total snow storage statistics
total.bin       total snow storage grid
3               write code: at the end of the run
0               start without snow

[interception_model]
1      flow control
$time  time interval in minutes
1      method: interception evaporation taken from the potential transpiration
throughfall.asc   throughfall grid
0      write code
throughfall.sta 2001   statistics
ei.asc interception evaporation grid
0      write code
ei.sta 0    statistics
si.bin interception storage grid
3      write code: at the end of the run (state for a warm start)
si.sta 2001 statistics of the interception storage (mm)
0.2    maximum water layer thickness on the leaves (mm)
0      start with empty storages

[SiltingUpModel]
1      flow control: the rain seals the tilled soil of the grassland
$time  time interval in minutes
3      method: infiltration capacity by the formulas below
sdisp.sta 0     statistics of the disposition
qdsu.sta 2001   statistics of the direct runoff
sdisp.bin       disposition grid
3               write code
rainpause.bin   rain pause grid
3               write code: at the end of the run (state for a warm start)
ekin.bin        kinetic energy grid
3               write code
tsbb.bin        days since tillage grid
3               write code
qdsu.asc        direct runoff grid
0               write code
1 2             subbasin codes
0.25 0.25       minimum rain pause (days) that lets the crust recover
0               read control parameter for storage grids: start from 0
SiltingUpExpressions
{
 X = 3;                          # initial capacity (mm/h)
 Y = 0.5 * (1 + M);              # final capacity (mm/h), higher on clay
 Z = 0.05 * (O > 0);             # disposition per J/m2, once the soil was tilled
 W = (P > 0.05) * (P < 76.2) * (8.73 * LOG10(P + (P <= 0.05)) + 11.89) + (P >= 76.2) * 28.33;   # J/m2 per mm of rain
 V = ((X - Y) * EXP(-Z * Q) + Y) * R / 60;   # capacity of the step (mm)
}

[unsatzon_model]
1      flow control
$time  time interval in minutes
3      method: finite differences with water sub-steps as the fastest layer needs
2      surface water interaction: groundwater exfiltrates into the brook, which infiltrates where it lies higher
1      pond parameter: hollows hold water (max_ponding_storage)
0      drainage parameter
0      clay parameter
1e-8   k_sat of the clay layer (m/s)
2      ini_gw_level: counts layers, not depth: the initial table starts in the middle of layer (12 - 1) / 2 + 2 = 7 of the 12 (0.825 m deep)
qdrain.sta 0    QDRAIN statistics
gwstand.sta 2001  groundwater level statistics
gwn.sta 2001    groundwater recharge statistics
sb1.sta 2001    soil moisture of the root zone
sb2.sta 2001    soil water of the profile
root.sta 0      root depth
infex.sta 2001  infiltration excess
pond.sta 2001   ponded water
qd.sta 2001     direct flow
qi.sta 2001     interflow
qb.sta 2001     baseflow
qg.sta 2001     total runoff
gwin.sta 2001   river infiltration
gwex.sta 2001   river exfiltration
macro.sta 2001  macropore infiltration
infilt.sta 2001 total infiltration
sb05.asc        SB05 grid
0               write code
sb1.asc         SB1 grid
0               write code
root.asc        root grid
0               write code
theta.stk       water contents of the layers
3               write code: at the end of the run (state for a warm start)
hh.stk          hydraulic heads
3               write code
hgeo.stk        geodetic heads
3               write code
qunten.stk      fluxes across the layer bottoms
3               write code
gwstand.bin     groundwater distance
3               write code
gwtheta.bin     water content of the groundwater layer
3               write code
gwn.asc         groundwater recharge
0               write code
gwlevel.bin     groundwater layer
3               write code
qdrain.asc      drainage
0               write code
satt.asc        saturation
0               write code
infex.asc       infiltration excess
0               write code
qd.asc          direct flow
0               write code
qi.asc          interflow
0               write code
deltagw.bin     baseflow
3               write code
gwin.asc        river infiltration
0               write code
gwex.asc        river exfiltration
0               write code
pond.bin        ponded water
3               write code
uprise.asc      capillary rise
0               write code
percol.asc      percolation
0               write code
macro.asc       macropore infiltration
0               write code
irrig.asc       irrigation
0               write code
10 12           control point (row, column)
cp_qbottom.txt
cp_theta.txt
cp_hhyd.txt
cp_other.txt
cp_etr.txt
cp_interflow.txt
1 2             subbasin codes
2 1.5           kelsqd: storage constant of the direct flow (h)
12 8            kelsqi: storage constant of the interflow (h)
0.5 0.5         drainage density
0.5 0.5         kelsqlat: recession constant of the baseflow (m)
0.05 0.08       QB-Red.Faktor: baseflow with the table at the surface (mm per step)
0.2 0.2         surface runoff fraction of snowmelt
0               read control parameter for storage grids: compute the initial state
storage.ftz     name of the storage content file
60              minimum dynamic time step in secounds
substeps.sta 0  sub-step statistics
substeps.asc    sub-step grid
0               write code
unconv.sta 2001 UNCONV statistics: water sub-steps whose iteration stopped at max_iterations unconverged
uztransit.sta 2001 statistics of the runoff in transit to the outlets in the flow-time zones and the storages kelsqd and kelsqi (0 with overland flow on, which holds it)

# The columns' iteration: max_iterations 300, where basin.ctl keeps the default 100. The example needs no
# more than 100 and its results are the same with them: the water sub-step of 4 June 15 h, whose interflow
# was cut and freed by turns and which settled only after some 200 iterations, has that cut held since the
# iteration holds the cuts that swing. The section stays to show it.
[unsatzon_tuning]
max_iterations = 300

# The layered snow pack: the snow model fills and melts snow layers that lie on the soil columns, and the
# columns route the water through them into the soil (it needs [heat_transfer]). The ice effect makes the
# frozen share of a layer's water count as solid for its suction and conductivity: in the snow layers the
# water moves through the pores of the ice (dSEeffectiveness), in a frozen soil layer the ice blocks the
# pores (dSEeffectivenessSoil). Without it frost does not change the water flow of the columns; the
# values are read only with the pack on. Under the pack the soil of these five days stays above 0 degrees C (in basin.ctl the
# frost of 2 and 3 June freezes the bare soil).
[LayeredSnowModel]
1      switch: the layered snow pack is on
1      method of the layered snow model
400    dLayeredSnowMaxDensity (kg/m3)
450    its second value
0      dTOffsetFreshSnow: fresh snow at air temperature (K)
0.1    dDrainageDensitiySnow: lateral outflow from the snow layers
0.1    dWaterHoldingCapacity: liquid water a snow layer holds, share of its snow
1      dSEeffectiveness: the ice of the snow layers counts as solid
1      dSEeffectivenessSoil: the ice of a frozen soil layer blocks its pores
swes.stk        solid water equivalent of the snow layers (mm)
3               write code: at the end of the run (state for a warm start)
swel.stk        liquid water of the snow layers (mm)
3               write code
temperSnow.stk  temperatures of the snow layers
3               write code
thetaSnow.stk   water contents of the snow layers
3               write code
hhydSnow.stk    hydraulic heads of the snow layers
3               write code
hgeoSnow.stk    geodetic heads of the snow layers
3               write code
quSnow.stk      fluxes across the bottoms of the snow layers
0               write code
thickSnow.stk   thicknesses of the snow layers
3               write code
densSnow.stk    densities of the snow layers
3               write code
upperIndexSnow.bin  highest snow layer holding snow
3               write code

[LayeredSnowProperties]
1      snow type: three layers of 0.1 m, fresh snow of 150 kg/m3
1 snow method = MultipleHorizons { layers = 3; ksat = 1e-4; theta_sat = 0.9; theta_res = 0.02; alpha = 5.0; Par_n = 2.0; thickness = 0.1; DryDensity = 150; DryHeatCapacity = 2000; DryThermalConduct = 0.3; }

[heat_transfer]
1      heat transport in the soil columns: the frost of 2 and 3 June freezes the top of the soil
11     method of heat transfer modelling: implicit heat steps
0
0
12.0   dTModLowBoundBase: lower boundary at elevation 0 (degrees C)
-0.007 dTModLapseRate (K/m)
800    dTModCDrySoil (J/(kg K))
1500   dTModRhoDrySoil (kg/m3)
0.58   dTModLamDrySoil (W/(m K))
1e-10  dTModKmin
0.5562 dTModLamWat (W/(m K))
2.33   dTModLamIce (W/(m K))
4187   dTModCWater (J/(kg K))
1940   dTModCIce20 (J/(kg K))
2090   dTModCIce0 (J/(kg K))
334000 dTModLatHeat (J/kg)
1000   dTModRhoWater (kg/m3)
1.22   dTModFactor
0.5    dTModSEForStat
60     dTModShortestStep (s)
1800   dTModLongestStep (s)
1.0    dTModNFactorFreezing
1.0    dTModNFactorThawing
cp_temperature.txt    Name of the temperature-file in the output directory (control point)
thaw.sta 2001         name of the temperstatfiles in
temper.stk            name of the temper-stacks in
3                     Writecode temper: at the end of the run (state for a warm start)
thaw.asc              name of the thawdepth-grid (heat-tr.mod.) in
0                     Writecode thawdepth (heat-tr.mod.) in

[SurfaceRoutingModel]
1      flow control: overland flow to the brook
$time  time interval in minutes
6      method for flowpath-calculation: diffusion of the water level
qdsr.sta 2001   statistics of the direct runoff
qisr.sta 0      statistics of the interflow
qbsr.sta 0      statistics of the baseflow
qgsr.sta 2001   statistics of the total runoff
srvel.stk       velocity stack
0               write code
srflux.stk      flux stack
0               write code
0.0001          maximum iteration error for A_NL (m)
10              maximum iteration steps for A_NL
0.000001        maximum iteration error of the water levels (m)
50              maximum iteration steps of the water levels
60              minimum sub time step (s)
600             maximum sub time step (s)
0.01            minimum flow depth for the roughness of the crops (m)
1.0             concentration factor
0               read control parameter for storage grids
srstor.sta 2001 statistics of the surface storage
srtransit.sta 2001 statistics of the runoff in transit to the outlet (flow-time zones and storages)

[groundwater_flow]
1      flow control: one layer, the saturated part of the soil columns
$time  time interval in minutes
2      method: line solver
100    maxiter
0.000001  maxerror_allowed (m)
1.0    alpha
1.0    sor-parameter
0      grid read parameter: heads from the soil columns' table
1      number of layers
10 12  control point (row, column)
cp_gw.txt   control point file
1      pond flag: ponded water adds to the head where the table reaches the surface
gwhead.bin  heads of layer 1 (and gwhead_old.bin, the heads at the start of the step)
3           write code: at the end, for a warm start
gwqx.asc    flow towards the next column
0           write code
gwqy.asc    flow towards the next row
0           write code
gwbal.asc   balance
0           write code
gwpending.sta 2001   the exchange the soil columns still have to make, as a store (mm)
gwlower.sta 2001   water stored in the layers below layer 1 (mm; none here)

# The west subbasin's outlet (TG 1) receives the pump's water (ZL 2) and gives the canal its share of the
# brook (AL 1); the east one's (TG 2) receives the brook through its channel (OL 1) and the canal (ZL 1), and
# its reservoir gives the pump (AL 2) and the external abstraction (AL 3) their water. An internal inflow
# takes the water of the internal abstraction with its number; routed before it, it receives the water one
# step later.
[routing_model]
1      flow control: the west subbasin drains through a channel into the east one, whose outlet holds a reservoir
$time  time interval in minutes
0.1 1000 20 1   qmin qmax (l/s/km2), table intervals, sub-intervals per step
routed.sta 2001          routed discharge and its write code
none            observed discharge: none (a file name would compare routed and observed discharge)
0               column descriptors
0               R-square offset
network.sta 2001   water held by the channels and reservoirs (mm per subbasin)
TG 1 (AE = 1.66, AF = 1)
   ZL 2 (mode = intern kh = 0.1, kv = 0.1, Bh = 1, Bv = 2, Th = 0.5, Mh = 30, Mv = 20, I = 0.01, L = 300, AE = 1.66)
   AL 1 (mode = intern_with_rule)
TG 2 (AE = 3.32, AF = 1)
   OL 1 (kh = 0.5, kv = 1, Bh = 4, Bv = 40, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 1500, AE = 1.66)
   ZL 1 (mode = intern kh = 0.2, kv = 0.2, Bh = 1, Bv = 2, Th = 0.5, Mh = 30, Mv = 20, I = 0.005, L = 800, AE = 3.32)
   AL 2 (mode = intern_with_rule_from_reservoir)
   AL 3 (mode = extern abstraction3.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)
   SP 1 (file = reservoir1.txt V0 = 3000, C0 = 0 0 0 0 0 0 0 0 0, dTmin = 600)

[abstraction_rule_reservoir_1]
3      rows of the rule table of the reservoir: stored volume (m3) and outflow (m3/s)
0       0
5000    0.01
100000  0.5

[abstraction_rule_abstraction_1]
3      rows: discharge of the west brook (m3/s) and what the canal takes of it (m3/s), half of it above 0.02
0       0
0.02    0
1       0.49

[abstraction_rule_abstraction_2]
3      rows: stored volume of reservoir 1 (m3) and what the pump takes (m3/s), from 6000 m3 on
0       0
6000    0
20000   0.02

[special_output]
1      flow control
$time  time interval in minutes
numfiles = 1;
{
 header = elevation_and_slope; filename = points.txt;
 entity { ID = [elevation_model]; Symbol = H; Xcoords = 3457250 3457750; Ycoords = 5433050 5432350; }
 entity { ID = slope_angle; Symbol = S; Xcoords = 3457250 3457750; Ycoords = 5433050 5432350; }
 entity { ID = leaf_area_index1; Symbol = LAI; Xcoords = 3457250 3457750; Ycoords = 5433050 5432350; }
}
