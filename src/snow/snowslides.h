// Gravitational snow slides and the deposition of the moved snow.
//
// Every step a share of the snow of each steep cell becomes mobile and slides to its four neighbours
// (upper, left, right, lower) by the cell's slide fractions, within its own zone. The cells are treated
// from the lowest to the highest, so snow that reaches a lower cell stays there for this step while snow
// that reaches a higher cell slides on with that cell's own mobile snow. A neighbour keeps at most its
// maximum deposition; the rest of what it receives becomes its mobile snow. Finally every cell takes what
// was deposited on it and what is still mobile there into its snow storage. Total snow mass is unchanged.
//
// Plain functions over whole grids (indexed [row][column] from 1), without registry, file or log access.
// They run sequentially: a cell's mobile snow is filled by the cells treated before it.
// Units: storages, input mass, mobile mass and deposition in mm (over the cell, or over the part of the
// cell that a storage pair covers); slopes in degrees.
#pragma once

struct SlideSettings {
  double minSlideSlope = 30.0;  // degrees; flatter cells keep their own snow
  double slideMassFrac = 0.01;  // share of a cell's snow that becomes mobile per step
};

// A snow storage pair (solid, liquid and their total), or all null when the pair does not exist.
struct SnowPairGrids {
  double** solid = nullptr;
  double** liquid = nullptr;
  double** total = nullptr;
  bool exists() const { return solid && liquid && total; }
};

struct SlideGrids {
  long nrows = 0, ncols = 0;
  double nodata = -9999.0;
  double** zone = nullptr;                 // a cell takes part where its zone value is not nodata
  double** fraction[5] = {};               // 1..4: upper, left, right, lower neighbour
  double** slope = nullptr;                // "slope_angle", degrees
  double** maxDeposition = nullptr;        // "max_deposition", mm a cell can keep from slides in a step
  double** orderRow = nullptr;             // "elev_order_row": the k-th basin position names the row ...
  double** orderCol = nullptr;             // ... and "elev_order_col" the column of the k-th lowest cell
  double** inputMass = nullptr;            // "input_mass": snow that left the cell's own storages
  double** mobileMass = nullptr;           // "mobile_mass": snow on the move at the cell
  double** deposition = nullptr;           // "deposition": snow deposited on the cell
  SnowPairGrids own;                       // the cell's own snow cover
  SnowPairGrids glacier;                   // the snow on the glacier part of the cell (dynamic glaciers)
  double** glacierFraction = nullptr;      // glacier grid; its value, bounded to [0, 1], is the glacier share
};

// Glacier share g of a cell: the glacier-grid value bounded to [0, 1] where the glacier pair exists, else 0.
double SlideGlacierShare(const SlideGrids& g, long r, long c);

// Clears the work grids and moves the mobile snow from the lowest cell to the highest.
void SnowSlides(const SlideSettings& s, SlideGrids& g);

// Adds the deposited and the still mobile snow of every cell to its storage pairs (each pair is a depth
// over its own part of the cell, so both receive the amount in full); the liquid share is kept.
void SnowDeposition(SlideGrids& g);

