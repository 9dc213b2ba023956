$set $a = 12
$set $b = $a//0 # joined
$set $dir = in/
[output_interval]
$b report
1
0
30 min
WriteAsciiGrids = 1
WriteDoubleGrids = 0
InitialStateDirectory = $dir

[output_list]
2 1 3
[coordinates]
48 11 15 0
[meteo_data_count]
1
[meteo_names]
precipitation
[model_time]
0 1 1 99 23 31 12 2000
[zone_grid]
z.asc
[elevation_model]
d.asc
[standard_grids]
1
soil.asc soil_types fillcode = 1 readcode = 1 defaultValue = 2 writecode = 20 outname = s.out statfile = s.sta statcode = 5 periodicity = 1 day 2 persistent = 0 3
[variable_grids]
1
alb.asc albedo 0 0.2
0
0
[radiation_correction]
1
[soil_surface_groundwater_substeps]
2
[ExternalCoupling]
1
sema.txt
100
D
60
1
ext.asc GWTableExtern 1 1
1
out.asc temperature Sum
1
stat.txt precipitation Mean
notify.txt ready
