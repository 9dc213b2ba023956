# Example basin for the TOPMODEL-type soil model: the same valley, grids and stations as basin.ctl, with a
# topographic index grid (ln(a/tan(beta)) of D8 flow on the elevation model) and an initial soil storage.
# Run from the top of the repository: build/src/topmodel/app/tavreltkz examples/basin/basin_tkz.ctl
$set $time = 60
$set $out = examples/basin/output_tkz/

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
5
soil.asc    soil_types  1
landuse.asc landuse     1 writecode = 0
zones.asc   zonegrid_soilmodel  1    subbasins of the snow model and the soil
topo_index.asc topographic_faktor 1   topographic index ln(a/tan(beta))
regions.asc regression_regions 0   regions of the superposition: upper valley (code 1, rows 1-10), lower valley (code 2)

[variable_grids]
2
albedo.asc albedo 0 0.2   made from its default value
0   write code
0   read code: not read from a file
soilstor.bin soil_storage 0 0.5   relative root-zone storage at the start
3   write code: at the end of the run (state for a warm start)
0   read code: not read from a file

[region_transition_distance]
500    transition distance between regression regions (m)

[substance_transport]
0   number of tracers

[soil_table]
2   soil types
1 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5
2 sand 10 30 2e-5 100 1 0.40 0.02 3.0 2.0 4 1.0 500 0.8

# AltDep (days per m) moves each fixpoint day of a cell by AltDep x (altitude - 400 m), cut toward zero:
# the JulDays hold at 400 m. Every moved day must stay within -1..366 (else code 152), so the fixpoints
# at the ends of the year (1 and 366) keep AltDep 0: the grass greens 2 days later per 100 m above 400 m
# and browns 2 days earlier.
[landuse_table]
2
1 grass method = VariableDayCount {
 RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;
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

[soil_model]
1      flow control
$time  time interval in minutes
1      method: no delayed base flow
sd.bin       saturation deficit grid
3            write code: at the end of the run (state for a warm start)
suz.bin      storage of the unsaturated zone (drainage storage)
3            write code: at the end of the run (state for a warm start)
sif.bin      interflow storage
3            write code: at the end of the run (state for a warm start)
sbia.bin     inactive soil moisture
3            write code: at the end of the run (state for a warm start)
nfkia.bin    inactive field capacity
3            write code: at the end of the run (state for a warm start)
ssp.bin      saturated soil partition
3            write code: at the end of the run (state for a warm start)
qd.asc       direct flow grid
0            write code
qi.asc       interflow grid
0            write code
peak.bin     peak flow grid (written at the end of the run)
qd.sta 2001   direct flow statistics
qi.sta 2001   interflow statistics
qb.sta 2001   base flow statistics
qbb.sta 0     delayed base flow statistics
qg.sta 2001   total runoff statistics
sb.sta 2001   soil storage statistics
suz.sta 2001  drainage storage statistics
sif.sta 2001  interflow storage statistics (water ponded above the drainage storage, up to SHmax)
sd.sta 2001   saturation deficit statistics
1	2	subbasin codes
0.02	0.025	m: recession parameter (m)
5e-6	5e-6	Tkorr: scaling of the transmissivity of the saturated zone
1	1	Kkorr: correction of the vertical conductivity
5	5	k_ELS_QD: storage constant of direct flow (h)
5	5	SHmax: maximum ponding (mm)
20	20	k_ELS_QI: storage constant of interflow (h)
100	100	k_ELS_QBB: storage constant of delayed base flow (h)
0.01	0.01	alpha: share of the drainage that recharges the delayed base flow
0	0	QBBini: initial delayed base flow (mm)
5	5	SUZini: initial drainage storage (mm)
0.5	0.5	SDini: initial saturation deficit (multiple of the available soil moisture)
5	5	Pgrenz: precipitation intensity above which macropores bypass (mm/h)
0.4	0.4	Rrueck: share of the direct flow that reinfiltrates
0.3	0.3	QDsnow: share of snow melt that runs off directly
0      read control parameter for storage grids: start from the values above
state_tkz.ftz   storage content file (in the output directory)
sbmm.sta 2001    water of the root zone (mm; sb.sta gives it as a share of the day's capacity)
sbiamm.sta 2001  water of the inactive soil below the root zone (mm)
soilcap.sta 2001  capacity of the root zone and the inactive soil (mm)
qdtransit.sta 2001  runoff on its way to the outlet (flow-time zones and linear storages, mm)

[infiltration_model]
1      flow control
$time  time interval in minutes
infex.asc    infiltration excess grid
0            write code
infex.sta 2001   infiltration excess statistics
infsat.asc   saturation marker grid
0            write code
0.2    share of the excess that reaches the soil through macropores

[routing_model]
1      flow control: the east subbasin's outlet takes the west subbasin's runoff through a channel
$time  time interval in minutes
0.1 1000 20 1   qmin qmax (l/s/km2), table intervals, sub-intervals per step
routed.sta 2001          routed discharge and its write code
none            observed discharge: none (a file name would compare routed and observed discharge)
0               column descriptors
0               R-square offset
network.sta 2001   water held by the channels and reservoirs (mm per subbasin)
TG 2 (AE = 3.32, AF = 1)
   OL 1 (kh = 0.5, kv = 1, Bh = 4, Bv = 40, Th = 1, Mh = 30, Mv = 20, I = 0.01, L = 1500, AE = 1.66)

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
