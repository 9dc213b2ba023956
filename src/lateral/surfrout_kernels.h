// Physics of two-dimensional overland flow, one cell at a time: flow geometry (slope, aspect, flow shares,
// plan curvature), flow velocity (Manning-Strickler with cultivation-dependent roughness), the stable
// sub-step and the explicit storage update. Plain functions without registry, file or log access; none
// allocates.
#pragma once

#include <algorithm>
#include <cstdint>

namespace surfrout {

// Directions 1..8 = N, NE, E, SE, S, SW, W, NW; north is row - 1, east is column + 1.
inline constexpr int kRowOffset[9] = {0, -1, -1, 0, 1, 1, 1, 0, -1};
inline constexpr int kColOffset[9] = {0, 0, 1, 1, 1, 0, -1, -1, -1};
// Direction of the neighbour's flux that points back at this cell (N neighbour sends south, ...).
inline constexpr int kOpposite[9] = {0, 5, 6, 7, 8, 1, 2, 3, 4};

// Settings of the section that the kernels use.
struct Params {
  int32_t method = 1;          // flowpath method 1..6
  double cellSize = 0;         // uniform cell size L, m
  double dtMin = 0, dtMax = 0;  // sub-step bounds, s
  double epsV = 0;             // velocity iteration error, m/s
  int32_t kV = 0;              // velocity iteration steps
  double epsA = 0;             // A_NL iteration error, m
  int32_t kA = 0;              // A_NL iteration steps
  double hCrop = 0;            // minimum flow depth for crop roughness, m
  double phi = 1;              // concentration factor
};

// A sub-step bound made a whole fraction of the soil sub-step T (s): T / int(T / bound), or T when the
// bound exceeds T.
double WholeFraction(double T, double bound);

// Length of the sub-steps that cover the rest R (s) of a soil sub-step once flowpath method 6 has moved
// its first sub-step with dtMin: a whole number of equal sub-steps that fill R exactly, each below the
// stable length `stable` as the first sub-step's rule T / (int(T / stable) + 1) makes it, but within dtMin
// and dtMax (R is a whole multiple of dtMin, since both bounds divide the soil sub-step).
double RemainingSubstep(double R, double stable, double dtMin, double dtMax);

// The 3 x 3 neighbourhood of a cell: surface s[d] (ground + depth) and ground z[d] for d = 0 (the cell)
// and 1..8, and whether neighbour d lies inside the grid with a zone code above 0 (`valid`), or at least
// not nodata (`present`).
struct Window {
  double s[9] = {};
  double z[9] = {};
  bool valid[9] = {};
  bool present[9] = {};
};

// Slope (largest gradient, m/m) and aspect (degrees clockwise from north) of an interior cell from its
// window. Gradients use L for the axes and L * 1.414 for the diagonals; ties in the steepest descent that
// are shared by two or more directions other than north are resolved by central differences.
void SlopeAndAspect(const Window& w, double L, double& slope, double& aspect);

// Flow shares of one cell. `kind` 2 interior, 3 border (may become 3); `curvature` the plan curvature;
// `share` receives shares 1..8 (share[0] untouched); returns the main direction (0 = none).
int FlowWeights(const Window& w, int32_t method, int& kind, double slope, double aspect, double curvature,
                double share[9]);

// Plan curvature of a 3 x 3 window of elevations (z[0] the centre, 1..8 the directions), cell size L.
double PlanCurvature(const double z[9], double L);

// Land-use roughness data of one cell for the Strickler coefficient.
struct Roughness {
  int32_t cultivation = 0;       // 1 conserving, 2 non-conserving, other: fixed
  double kLanduse = 10;          // Strickler coefficient of the land use, m^(1/3)/s
  double a1 = 0, b1 = 0, e1 = 0;  // roughness triple below Re 20000
  double a2 = 0, b2 = 0, e2 = 0;  // roughness triple from Re 20000 on
  double stemDiameter = 0;       // m
  double cropDistX = 0, cropDistY = 0;  // m
  double dragHighRe = 1;         // drag coefficient from Re_d 10000 on
};

// Effective Strickler coefficient for velocity v (m/s), flow depth h (m), residue cover and r = sqrt(slope).
double StricklerCoefficient(const Params& p, const Roughness& k, double v, double h, double cover, double r);

// Outflow of one direction for methods 1 to 4. `velocity` in: the previous velocity (start value), out:
// the new one; returns the flux (m3/s). qMax the discharge cap, w the flow width, h the depth, r the square
// root of the slope, tauCritical the critical shear stress.
double ManningOutflow(const Params& p, const Roughness& k, double qMax, double w, double h, double r,
                      double cover, double tauCritical, double& velocity);

// Method 5: velocity min(10 h^0.66667 r, distance / (20 dtMin)).
double SimpleVelocity(const Params& p, double h, double r, double distance);

// A cell gives no more in a sub-step than it holds at the sub-step's start: the share (0..1) of its outflows
// that it can give when they would take `outflow` and it holds `held` (both in one unit, held not below 0).
// Every outflow of the cell shrinks by it, for the cell and for the neighbours that receive them alike.
inline double GivenShare(double outflow, double held) { return outflow > held ? held / outflow : 1.0; }

// Methods 1 to 5: the share of its outflows a cell gives in a sub-step of `step` s, from its fluxes q[1..8]
// (m³/s; those not above 0 are inflows), the cell area (m²) and its surface storage (mm).
inline double OutflowFactor(const double q[9], double step, double area, double storageMm) {
  double own = 0;
  for (int d = 1; d <= 8; ++d)
    if (q[d] > 0) own += q[d];
  return GivenShare(step * own * (1000 / area), std::max(storageMm, 0.0));
}

// One side of a face of method 6: its ground (m), water level (m) and depth-weighted Strickler coefficient,
// whether it is a river cell.
struct FaceSide {
  double ground = 0, level = 0, strickler = 0;
  bool river = false;
};

// A face over a step: the water surface below it (a river cell's is its ground) lies under the ground of the
// wet land cell above it, as between the cells of a slope. The water falls over it whatever stands below,
// driven by the drop of the water surface, with the upper cell's coefficient K: the rate (m³/s)
// (X/Y or Y/X) K (H - z) (H - below), H and z the upper cell's level and ground, carried through the sub-step.
// (Moved by the upper cell's depth alone, as the levels of a flat face are, water would creep down a slope
// at its depth over the cell's length and pile up.) False where the face is no such step: the upper cell a
// river or dry, either land side without a coefficient, or the lower surface not below the upper ground.
// `acrossColumns`: the face between two cells of a row; X, Y the upper cell's sizes (m).
inline bool StepFaceRate(const FaceSide& upper, const FaceSide& lower, double X, double Y, bool acrossColumns,
                         double& rate) {
  if (upper.river) return false;
  const double z = upper.ground, H = upper.level, K = upper.strickler;
  if (!(H > z) || !(K > 0) || (!lower.river && !(lower.strickler > 0))) return false;
  const double below = lower.river ? lower.ground : lower.level;
  if (!(below < z)) return false;
  rate = (acrossColumns ? Y / X : X / Y) * K * (H - z) * (H - below);
  return true;
}

}  // namespace surfrout
