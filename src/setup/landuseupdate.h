// The per-step update of the land-use parameter grids (defaultini::UpdateLanduseParameters and
// UpdateLanduseParametersWithStorages, landuseupdate.cpp) and the kernel that moves water between the
// active root zone and the inactive soil below it when the root depth of a cell changes.
#pragma once

// The soil storages of one cell of the TOPMODEL-type soil model, as far as the root zone concerns them.
struct RootZoneCell {
  double availableSoilMoisture = 0;  // N: capacity of the active root zone (mm)
  double soilStorage = 0;            // s: storage of the active root zone
  double inactiveFieldCapacity = 0;  // c: capacity of the soil below the root zone, in the unit of N
  double inactiveSoilMoisture = 0;   // m: moisture of that soil, a fraction of c
  double saturatedPartition = 0;     // p: saturated soil partition
};

// Rescales the root zone of a cell whose root depth went from oldRootDepth to newRootDepth (m): the capacity
// becomes O = N * new / old (it grows with the roots); capacity and water move between the root zone and
// the inactive soil (s N + m c is kept while the inactive soil can give what the root zone needs, else the
// deficit (1 - s) N + (1 - m) c is kept), and (p - 1) N keeps its value. False, with the cell unchanged, where the rescaling has no meaning: a capacity
// N of 0 or less, a root depth of 0 or less (the nodata value included), or a nodata value among the
// storages.
bool RescaleRootZone(double oldRootDepth, double newRootDepth, double nodata, RootZoneCell& cell);
