#include "unsatzone/soilcolumn.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>

namespace {

// The table entry and layer a column layer takes its curves from: soil layer j of the cell's soil type
// (a soil type with fewer layers than the column repeats its deepest layer), snow layer j of the snow
// property record at j + Ns.
struct LayerRef {
  const SoilTableEntry* entry;
  int layer;
};

inline LayerRef Ref(const ColumnSettings& s, const CellHydraulics& cell, int j) {
  if (j >= 1) return {cell.soil, SoilLayer(*cell.soil, j)};
  return {s.snow, j + s.snowLayers};
}

// The tables of layers first..last into w.curves, where the flow's look-ups find them: without a snow pack
// the layers above the soil have none.
inline void FillCurves(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int first, int last) {
  for (int j = first; j <= last; ++j) {
    if (j < 1 && !s.snow) {
      w.curves[j] = nullptr;
      continue;
    }
    const LayerRef r = Ref(s, cell, j);
    w.curves[j] = &r.entry->retention[size_t(r.layer)];
  }
}

// Frozen water counts partly as solid: the curves are read at the water content times this factor.
inline double IceFactor(const ColumnSettings& s, const SoilColumn& w, int j) {
  if (!w.liquid) return 1.0;
  const double e = j <= 0 ? s.seEffectiveness : s.seEffectivenessSoil;
  return 1.0 - e * (1.0 - w.liquid[j]);
}

// The ice factors of layers first..last: the liquid shares do not change while the flow iterates, so its
// kernels read the factors from there. Without heat carried by water the ice is the same share of whatever
// water the iterate holds.
inline void FillIceFactors(const ColumnSettings& s, SoilColumn& w, int first, int last) {
  for (int j = first; j <= last; ++j) {
    w.iceFactor[j] = w.suctionFactor[j] = IceFactor(s, w, j);
    w.iceHeld[j] = w.suctionIce[j] = w.suctionFloor[j] = w.floorSlope[j] = 0;
  }
}

// When the water carries its heat, the water that moves in the flow is liquid and freezes or thaws only after
// it (KeepCarriedHeat): the ice of each layer stays as it was at the start of the flow, and the factor of the
// conductivity follows the iterate (a frozen soil layer conducts as its liquid water, ConductingContent).
// (Kept as a share of the water, the ice would grow with the water that arrives: a frozen layer would read
// most of it as ice and draw on its neighbours until it is full, and the latent heat of that water, once it
// froze, would have the neighbours draw it back in the next sub-step.)
//
// A snow layer's suction is read at its water content less that ice: its liquid water fills the pores of
// the ice. The liquid water of a frozen soil layer stands in equilibrium with its ice, at the suction the
// freezing curve reads at its temperature (the curve is the retention curve read at dTModFactor·|T| m),
// unless the whole water of the layer, thawed, would stand at a higher one (a layer too dry to freeze
// further: no ice forms out of water held more tightly than that). Read from the layer's liquid water on its
// own retention curve, the suction would depend on how much water the layer holds, since the freezing curve
// gives the ice as a share of it: layers at one temperature holding different water would pull on each
// other, and a frozen column at rest would draw its table up. So layers at one temperature exchange water by
// gravity alone, and a freezing front draws water where its temperature falls.
//
// The water the flow brings a frozen layer freezes there after the flow, and the latent heat it gives
// raises the layer's temperature; water it takes leaves liquid, and the layer cools as it refreezes to its
// curve (KeepCarriedHeat). The flow sees this coming: the temperature whose suction it reads is the one the
// layer would take with the water content of the iterate, to first order in the change since the flow's
// start, at the apparent heat capacity C of the layer (its sensible heat and the latent heat of the curve's
// slope): dT/dθ = latent·(1 - SE) / C. So a freezing front draws no more than its cold calls for, rather
// than all the water it could take within the sub-step at the suction of its start, and a layer losing water
// to gravity holds it back as it cools.
inline void HoldIce(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int first, int last) {
  const SoilHeatParameters& p = s.heatParameters;
  const double curveScale = p.factor;  // m of suction per kelvin below 0 °C
  const double latent = p.latHeat * p.rhoWater;  // J/m³ of water frozen
  const bool iceActs = s.seEffectivenessSoil > 0;
  for (int j = first; j <= last; ++j) {
    const double ice = (1.0 - w.iceFactor[j]) * w.theta[j];
    w.iceHeld[j] = ice;
    w.suctionFactor[j] = 1.0;
    if (j <= 0) {
      w.suctionIce[j] = ice;
      continue;
    }
    w.suctionIce[j] = 0;
    const double T = w.temperature[j], theta = w.theta[j];
    if (!(iceActs && ice > 0 && T < 0)) continue;
    const SoilTableEntry& soil = *cell.soil;
    const int l = SoilLayer(soil, j);
    double slope = 0;  // of the liquid share per kelvin
    const double se = soil.SaturationAtHead(l, T, theta, slope);
    const double freezable = theta > w.thetaRes[j] ? theta - w.thetaRes[j] : 0.0;
    const double capacity = soil.SensibleHeatCapacity(l, T, se, p.rhoWater, p.cWater, p.cIce0, p.cIce20, theta) +
                            latent * freezable * slope;
    const double warming = capacity > 0 ? latent * (1 - se) / capacity : 0.0;  // K per unit of water content
    w.floorSlope[j] = curveScale * warming;
    w.suctionFloor[j] = curveScale * -T + w.floorSlope[j] * theta;
  }
}
inline void IceFactorsOfHeldIce(SoilColumn& w, int first, int last) {
  for (int j = first; j <= last; ++j) {
    const double theta = w.thetaIter[j], ice = w.iceHeld[j];
    if (ice > 0) w.iceFactor[j] = theta > ice ? 1.0 - ice / theta : 0.0;
  }
}

// The water content at which the flow reads the suction of layer j holding the water content theta.
inline double SuctionContent(const SoilColumn& w, int j, double theta) {
  return theta * w.suctionFactor[j] - w.suctionIce[j];
}

// The suction psi read from the curve of a frozen soil layer holding the water content theta, raised to the
// suction its temperature gives its liquid water (HoldIce: floor - slope·theta, not below 0), as far as the
// ice acts (share e of dSEeffectivenessSoil); psi itself, bit for bit, where the layer has no floor (0).
inline double AtLeastFloor(double e, double floor, double slope, double theta, double psi) {
  if (!(floor > 0)) return psi;
  const double atTemperature = std::max(0.0, floor - slope * theta);
  return (1 - e) * psi + e * std::max(psi, atTemperature);
}

// How the flow kernels read the curves. PlainCurves: the tables' own accessors. FallingCurves, for a cell
// whose tables are all falling (RetentionTable::falling): the same values by searches without a branch per
// step that start from the interval of the layer's previous look-up; with them LimitFlux also takes
// at once the leading steps of its bisection that are known to go down (StepsKnownToGoDown). Both give the
// same results bit for bit; ColumnSettings::plainCurves keeps the plain one for the test that compares them.
//
// Layer is what a look-up of a layer starts from: for the plain curves the table entry and layer, for the
// falling ones the table itself (SoilColumn::curves).
struct PlainCurves {
  static constexpr bool kFalling = false;
  using Layer = LayerRef;
  static Layer At(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& /*w*/, int j) {
    return Ref(s, cell, j);
  }
  static double Suction(LayerRef r, double theta, int& /*interval*/) {
    return r.entry->SuctionFromTheta(r.layer, theta);
  }
  static double RelK(LayerRef r, double theta, double f, int& /*interval*/) {
    return r.entry->RelativeConductivity(r.layer, theta, f);
  }
};

struct FallingCurves {
  static constexpr bool kFalling = true;
  using Layer = const RetentionTable*;
  static Layer At(const ColumnSettings& /*s*/, const CellHydraulics& /*cell*/, const SoilColumn& w, int j) {
    return w.curves[j];
  }
  static double Suction(Layer t, double theta, int& interval) { return SuctionFromThetaNear(*t, theta, interval); }
  static double RelK(Layer t, double theta, double f, int& interval) {
    return RelativeConductivityNear(*t, theta, f, interval);
  }
};

inline bool FallingCurvesFor(const ColumnSettings& s, const CellHydraulics& cell) {
  return !s.plainCurves && cell.soil->fallingCurves && (!s.snow || s.snow->fallingCurves);
}

template <class Curves>
inline double Suction(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta) {
  return Curves::Suction(Curves::At(s, cell, w, j), theta, w.suctionInterval[j]);
}

template <class Curves>
inline double RelK(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta, double f) {
  return Curves::RelK(Curves::At(s, cell, w, j), theta, f, w.conductivityInterval[j]);
}

// The suction the flow reads for layer j holding the water content theta (SuctionContent, AtLeastFloor).
template <class Curves>
inline double FlowSuction(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta) {
  return AtLeastFloor(s.seEffectivenessSoil, w.suctionFloor[j], w.floorSlope[j], theta,
                      Suction<Curves>(s, cell, w, j, SuctionContent(w, j, theta)));
}

// The water content at which the flow reads the relative conductivity of layer j holding theta, and in f the
// factor RelativeConductivity compares it with (it reads the curve at the smaller of the two). A frozen soil
// layer whose liquid water stands at the suction its temperature gives it (HoldIce, heat method 12) conducts
// as that liquid water: the water content its retention curve holds at that suction (floor less slope times
// theta, as its suction reads it), where the ice acts (share e of dSEeffectivenessSoil) in place of the water
// the ice holds; f is then 1. Read at the smaller of the water content and the ice factor (method 11, which
// keeps that formulation), a water content is compared with a share of the water, and the ice of a loam at
// -5 degrees C, its liquid share 0.38 above its water content of 0.30, would not count at all. Elsewhere
// theta and f stay as they are.
inline double ConductingContent(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& w, int j,
                                double theta, double& f) {
  const double floor = w.suctionFloor[j];
  if (!(floor > 0)) return theta;
  const double suction = std::max(0.0, floor - w.floorSlope[j] * theta);
  const double liquid = std::min(theta, cell.soil->ThetaFromSuction(SoilLayer(*cell.soil, j), suction));
  f = 1.0;
  return theta - s.seEffectivenessSoil * (theta - liquid);
}

// The relative conductivity the flow reads for layer j holding theta, its ice factor f (ConductingContent).
template <class Curves>
inline double FlowRelK(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta,
                       double f) {
  const double content = ConductingContent(s, cell, w, j, theta, f);
  return RelK<Curves>(s, cell, w, j, content, f);
}

// The water content of layer j at the drained suction, kept with its tables.
inline double DrainedAt(const SoilColumn& w, int j) { return w.curves[j]->drainedTheta; }

// Largest ratio allowed between the relative conductivities of two neighbouring layers: that of the soil
// below the soil surface, of the snow above it, the larger of the two at it. Taken once per flux kernel
// (its stores of fluxes would have the compiler read the tables' values again at every interface).
struct MaxRatios {
  MaxRatios(const ColumnSettings& s, const CellHydraulics& cell)
      : soil(cell.soil->maxratio), snow(s.snow ? s.snow->maxratio : soil), surface(std::max(soil, snow)) {}
  double At(int j) const { return j > 0 ? soil : j < 0 ? snow : surface; }
  const double soil, snow, surface;
};

inline bool RiverActive(const SoilColumn& w, int j) { return w.riverIn[j] > 0 || w.riverOut[j] > 0; }

// The active part of the column reaches two layers below the groundwater (or evaporation) layer, and
// further down while the layers below exchange water with the river.
inline int DeepestHeadLayer(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& w, int p) {
  const int N = s.layers;
  int i = std::max(int(cell.g), p);
  while (i < N && RiverActive(w, i + 1)) ++i;
  return std::min(i + 2, N - 1);
}

inline int DeepestFluxInterface(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& w, int p) {
  const int N = s.layers;
  int i = std::max(p, int(cell.g) + 1);
  if (i >= N) return N - 1;
  while (i < N && RiverActive(w, i + 1)) ++i;
  return i >= N ? N - 1 : i;
}

inline int DeepestRedistributedLayer(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& w,
                                     int p) {
  const int N = s.layers;
  int i = std::max(int(cell.g) + 3, p);
  while (i < N && RiverActive(w, i + 1)) ++i;
  return std::min(i + 2, N);
}

inline int DeepestUpdatedLayer(const ColumnSettings& s, const CellHydraulics& cell, const SoilColumn& w, int p) {
  const int N = s.layers;
  int i = std::max(int(cell.g), p);
  while (i <= N && RiverActive(w, i + 1)) ++i;
  return std::min(i + 2, N);
}

// Head of layer j from the suctions (psi0 must be set): above the groundwater layer the capillary head of
// the layer middle (its middle less its suction); the groundwater layer its capillary head too, but not
// above its table; the saturated layers below take the groundwater layer's head.
//
// A column at rest holds in every layer the water content whose suction is the height of the layer's middle
// above the table. The table step places the table as if the groundwater layer held its drained water
// content above it: in the nearly saturated groundwater layer of a column at rest that is near its top,
// above the heads of the layers over it. Headed by that table the layer would push their water up; headed
// by its suction it has their head, and nothing flows whatever conductivity the interfaces take (the table
// step places the table no higher than that head either). A groundwater layer that the baseflow drains is
// headed by its suction as well, however low: the part above its table holds less water than the layer over
// it, and the water of that layer drains into it by the Richards flow, as the layers over a falling table
// do, at the rate their conductivity allows. Held at a higher head (the middle of the saturated layer under
// it, say), it would take no water from a layer over it that is in equilibrium with that head, and the
// baseflow would leave it drier than that layer. The saturated layers continue its head, so they neither
// push water up into it nor draw it down.
//
// Without groundwater model (CellHydraulics::saturatedFeed) the saturated layers are one body whose head is
// the larger of the groundwater layer's head and the capillary head of its top layer: a saturated layer
// holds water under pressure, its head at least the height of its middle (less the few millimetres of
// suction a layer still counting as saturated may have). As the baseflow dries the groundwater layer below
// the head of the saturated layer under it, that layer feeds it, as the pressure of the saturated zone of a
// Richards column draws down and its top layer gives water; the layer under it loses water in turn and
// becomes the groundwater layer, so the table falls through the saturated layers as they give their water.
// Continuing the groundwater layer's head only, the saturated layers would stay full under a groundwater
// layer that the baseflow drains to its drained water content, and the table read from that layer would
// lie below them. At rest both heads are the table's, and nothing flows.
inline double HeadOf(const CellHydraulics& cell, const SoilColumn& w, int j, double meanSuction) {
  const int g = cell.g;
  const double head = (w.z[j - 1] + w.z[j]) / 2 - meanSuction;
  if (j > g) {
    if (!cell.saturatedFeed) return w.H[g];
    return j == g + 1 ? std::max(w.H[g], head) : w.H[g + 1];
  }
  if (j < g) return head;
  const double table = w.z[0] + cell.groundwaterDistance;
  return w.z[j - 1] >= table && table >= w.z[j] ? std::min(table, head) : head;
}

// Trial water contents of layers j and j+1 for a flux q across their interface.
struct Trial {
  double upper, lower;
};

// The limiter runs down the interfaces in turn. The trial water content it leaves in the lower layer of an
// interface, at the flux it returns, is the one the next interface tries first for the same layer as its
// upper one (the same flux balance of that layer, term for term): the water content and the capillary
// head taken there are handed on instead of being formed and looked up again.
struct CarriedHead {
  bool valid = false;
  double content = 0;  // the trial water content of the layer, m³/m³
  double head = 0;     // height of the layer middle less its suction at that water content, m
};

}  // namespace

namespace {

template <class Curves>
void DeepestLayerHeadWith(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int firstIteration) {
  const int N = s.layers;
  if (firstIteration == 0) w.psi0[N] = FlowSuction<Curves>(s, cell, w, N, w.theta0[N]);
  const double psim = (FlowSuction<Curves>(s, cell, w, N, w.thetaIter[N]) + w.psi0[N]) / 2;
  w.H[N] = HeadOf(cell, w, N, psim);
}

template <class Curves>
void LayerHeadsWith(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int firstIteration,
                    int p, double& meanSuction) {
  const int last = DeepestHeadLayer(s, cell, w, p);
  for (int j = a + 1; j <= last; ++j) {
    if (firstIteration == 0) w.psi0[j] = FlowSuction<Curves>(s, cell, w, j, w.theta0[j]);
    // Time-centred suction: the mean of the start of the sub-step and the current iterate.
    const double psi = FlowSuction<Curves>(s, cell, w, j, w.thetaIter[j]);
    const double psim = (psi + w.psi0[j]) / 2;
    meanSuction = psim;
    w.H[j] = HeadOf(cell, w, j, psim);
  }
}

template <class Curves>
double LimitFluxWith(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta0Upper,
                     double theta0Lower, double qAbove, double qj, double qBelow, double dt,
                     CarriedHead* carried = nullptr);

// LimitFlux as the flux kernel calls it for each interface. Most fluxes leave heads that do not overshoot
// and are returned as they are: that test is made here, on the same values by the same formulas as
// LimitFluxWith (FluxTrial), without building its trial. A flux that overshoots or fills the upper layer
// beyond saturation, and the interface just above the groundwater layer (whose trial heads that layer
// bounds), go to LimitFluxWith whole, which takes the test again and limits the flux.
template <class Curves>
inline double LimitFluxAt(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double dt,
                          CarriedHead& carried) {
  const double theta0Upper = w.theta0[j], theta0Lower = w.theta0[j + 1];
  const double qAbove = w.q[j - 1], qj = w.q[j], qBelow = w.q[j + 1];
  if (j + 1 == cell.g)
    return LimitFluxWith<Curves>(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qj, qBelow, dt, &carried);
  const double dj = w.z[j - 1] - w.z[j], dj1 = w.z[j] - w.z[j + 1];
  const double upper = carried.valid ? carried.content : theta0Upper + (qj - w.D[j] - qAbove) * dt / dj;
  if (upper > w.thetaSat[j] && qj > 0)
    return LimitFluxWith<Curves>(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qj, qBelow, dt, &carried);
  const double lower = theta0Lower + ((qBelow - w.D[j + 1]) - qj) * dt / dj1;
  const double hu = carried.valid
                        ? carried.head
                        : (w.z[j - 1] + w.z[j]) / 2 - FlowSuction<Curves>(s, cell, w, j, upper);
  const double hl = (w.z[j] + w.z[j + 1]) / 2 - FlowSuction<Curves>(s, cell, w, j + 1, lower);
  const bool downward = w.H[j] > w.H[j + 1], upward = w.H[j + 1] > w.H[j];
  const double reversal = std::min(0.001, std::fabs(w.H[j] - w.H[j + 1]));
  if ((downward && hl > hu + reversal) || (upward && hl < hu - reversal))
    return LimitFluxWith<Curves>(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qj, qBelow, dt, &carried);
  carried.valid = true;
  carried.content = lower;
  carried.head = hl;
  return qj;
}

// The saturated conductivity column of the cell (w.ksat) and the water input rate it lets enter: both depend
// only on the cell and the sub-step, not on the iterate, so the Picard iteration takes them once.
double KsatColumn(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, double input) {
  const int N = s.layers;
  const double* soilKsat = cell.soil->ksat.data();
  for (int j = 0; j <= N; ++j) w.ksat[j] = soilKsat[SoilLayer(*cell.soil, j)];
  if (s.snowLayers > 0 && s.snow)
    for (int k = 0; k <= s.snowLayers; ++k) w.ksat[k - s.snowLayers] = s.snow->ksat[size_t(k)];
  // Frozen ground below the permafrost thaw depth conducts only reducedKsat; when the top layer is frozen
  // no more than that can enter from the surface.
  if (cell.thawDepth > s.nodata) {
    double depth = 0;
    for (int j = 1; j <= N; ++j) {
      depth += w.thickness[j];
      if (depth > cell.thawDepth) {
        w.ksat[j] = s.reducedKsat;
        if (j == 1 && std::fabs(input) > s.reducedKsat) input = std::copysign(s.reducedKsat, input);
      }
    }
  }
  return input;
}

// Sweeps of the limiting over the interfaces next to changed fluxes after the first sweep: the first
// kLimiterRestarts start each flux afresh from its unlimited value, the later ones only lower fluxes (each
// change lowers a flux, so they end); kLimiterSweeps bounds them all.
constexpr int kLimiterRestarts = 3;

// The iterate (from 1) from which the Picard iteration of a water sub-step counts as slow: its tolerance
// widens, and, in an iteration taken again because its cuts swing, those cuts are held.
constexpr int kSettlingIterate = 21;

// A cut swings when it has passed from cut to free or back at each of this many iterates in a row up to
// the last iterate of an iteration stopped by max_iterations. An iteration that settles slowly but surely
// (a draining table in layers of a few millimetres, where fluxes near their balance point pass from cut to
// free and back as the iterates close in, for up to ten iterates in a row) passes the case of its cuts now
// and then; a swing that keeps the iteration from settling passes it at every iterate.
constexpr int kSwingIterates = 16;

// The drains' water in a lateral outflow D of layer j (m/s): all of it at and below the groundwater layer,
// where only drains take water sideways; the drains' part of it in their layer above the table.
inline double DrainsWaterIn(const CellHydraulics& cell, const SoilColumn& w, int j, double D) {
  if (j >= cell.g) return D;
  return j == cell.drainageLayer ? std::min(D, w.tileRate) : 0.0;
}
inline double DrainsWater(const CellHydraulics& cell, const SoilColumn& w, int j) {
  return DrainsWaterIn(cell, w, j, w.D[j]);
}

// How the limiting left an interface in the last Picard iterate of the water sub-step (SoilColumn::limitCase).
enum LimitCase : int32_t { kLimitUnknown = 0, kLimitFree = 1, kLimitCut = 2, kLimitHeld = 3 };

}  // namespace

// Each iterate limits every flux afresh from its free value, so an interface whose free flux passes the test
// in one iterate and fails it in the next swings between the flux cut (with the interflow of its upper
// layer, which the bisection scales along) and the free one: heads of two layers that differ by round-off,
// whose order decides the direction the test takes, or a flux that the other fluxes of its layers outweigh,
// which the bisection cuts to nothing because the heads still overshoot without it. Where that goes on, the
// raw water contents swing by what the cut takes to max_iterations, and the state the sub-step keeps hangs on
// which case came last. Such an iteration is taken again from its start (PicardIteration) with the swinging
// interfaces (SoilColumn::swinging) held from iterate kSettlingIterate on: an interface that has passed from
// cut to free and back (or from free to cut and back) in these iterates keeps from then on at most the shares
// of its free flux and interflow that the latest cut left, and a later iterate may lower those shares, not
// raise them; it settles as the sweeps within an iterate do. An interface that passes only once from one case
// to the other keeps what each iterate gives it, and one that did not swing is never held: a hold changes the
// answer an iteration settles on, so only an iteration that would not settle without it takes it. As the
// limiting itself, a hold scales the interflow and leaves the drains' water in the lateral outflow whole.
void HoldSwingingLimits(const CellHydraulics& cell, SoilColumn& w, int a, int last) {
  for (int j = a + 1; j <= last; ++j) {
    if (j == 0 || !(w.swinging[j] & kSwingInterface)) continue;  // the soil surface is not limited
    const double qf = w.qFree[j], Df = w.DFree[j];
    const double drains = DrainsWaterIn(cell, w, j, Df), interflow = drains != 0 ? Df - drains : Df;
    auto outflow = [drains](double kept) { return drains != 0 ? drains + kept : kept; };
    const bool cut = w.q[j] != qf || w.D[j] != Df;
    const double sq = qf != 0 ? w.q[j] / qf : 1.0;
    const double sD = interflow != 0 ? (drains != 0 ? w.D[j] - drains : w.D[j]) / interflow : 1.0;
    int32_t& state = w.limitCase[j];
    if (state == kLimitHeld) {
      const double hq = std::min(sq, w.limitShareQ[j]), hD = std::min(sD, w.limitShareD[j]);
      if (hq != sq) w.q[j] = hq * qf;
      if (hD != sD) w.D[j] = outflow(hD * interflow);
      w.limitShareQ[j] = hq;
      w.limitShareD[j] = hD;
      continue;
    }
    if (cut) {
      w.limitShareQ[j] = sq;
      w.limitShareD[j] = sD;
    }
    const int32_t now = cut ? kLimitCut : kLimitFree;
    if (state != kLimitUnknown && state != now && ++w.limitSwitches[j] >= 2) {
      state = kLimitHeld;
      if (!cut) {
        w.q[j] = w.limitShareQ[j] * qf;
        w.D[j] = outflow(w.limitShareD[j] * interflow);
      }
      continue;
    }
    state = now;
  }
}

namespace {

// The deepest layer that gives water to drains at or below the groundwater layer g: g, and the saturated
// layer under it once g has given what it holds above its drained content (the layers the water contents,
// the tracers and the table of the water sub-step follow).
inline int DeepestDrainedLayer(const CellHydraulics& cell, const SoilColumn& w) {
  return std::min({int(cell.drainageLayer), int(cell.g) + 1, int(w.layers)});
}

// Drains at or below the groundwater layer: the layers that give interflow (the unsaturated ones above the
// table) cannot feed them, yet the water that stands above them flows to them through the saturated soil,
// at Hooghoudt's rate for the table's height over the drains. The groundwater layer gives
// it first, down to its drained water content, then the saturated layer under it; no layer gives water
// that lies below the drains, so the drains never take more than the water above them, and the table
// falls towards them as they take it (TableAfterFlow: the groundwater layer's outflow).
//
// Frozen ground: the ice blocks the pores, and the water of a frozen layer moves as its liquid water. A layer
// holding ice conducts towards the drains at its saturated conductivity times the relative conductivity the
// flow reads for it as saturated (FlowRelK at theta_sat with its ice factor, as the column reads the
// groundwater layer that water from above enters), and gives them no water below its frozen water (the
// floor the balance keeps for it, FloorOfLayer): the drains never take ice. The ice of every layer the water
// passes, the drains' own layer included (it lies above or below their depth, or both), is in the means of
// the conductivities above and below the drains, and only there: the rate follows from them. A layer without
// ice conducts at its full saturated conductivity.
template <class Curves>
void DrainsUnderTheTable(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int last,
                         double spacing, double dt) {
  const int g = cell.g, N = w.layers, drains = cell.drainageLayer;
  const int deepest = DeepestDrainedLayer(cell, w);
  for (int j = std::max(last + 1, g); j <= deepest; ++j) w.D[j] = 0;  // below the interfaces of the iterate
  const double* z = w.z;
  const double drain = cell.drainageDepth > 0 ? z[0] - cell.drainageDepth : z[drains];
  const double table = z[0] + cell.groundwaterDistance;
  const double head = table - drain;
  if (!(head > 0)) return;
  // The saturated soil between the drains and the table conducts the water to them, the soil below the
  // drains down to the closed bottom of the column carries its radial part: thickness-weighted means.
  auto conductivity = [&](int j) {  // the saturated one, less what the layer's ice blocks
    if (!(w.iceFactor[j] < 1)) return w.ksat[j];
    return w.ksat[j] * FlowRelK<Curves>(s, cell, w, j, w.thetaSat[j], w.iceFactor[j]);
  };
  double kA = 0, dA = 0, kB = 0, dB = 0;
  for (int j = g; j <= N; ++j) {
    const double above = std::max(0.0, std::min(z[j - 1], table) - std::max(z[j], drain));
    const double below = std::max(0.0, std::min(z[j - 1], drain) - z[j]);
    if (!(above > 0) && !(below > 0)) continue;
    const double k = conductivity(j);
    kA += k * above;
    dA += above;
    kB += k * below;
    dB += below;
  }
  kA = dA > 0 ? kA / dA : conductivity(std::min(drains, N));
  kB = dB > 0 ? kB / dB : 0.0;
  double rest = HooghoudtDrainage(head, kA, kB, std::max(0.0, drain - z[N]), spacing);
  for (int j = g; j <= deepest && rest > 0; ++j) {
    double drained = DrainedAt(w, j);
    if (w.iceFactor[j] < 1) {  // its frozen water stays (FloorOfLayer)
      const double res = w.thetaRes[j];
      drained = std::max(drained, std::min(w.theta0[j], res + (w.theta0[j] - res) * (1 - IceFactor(s, w, j))));
    }
    const double underDrains = std::clamp(drain - z[j], 0.0, w.thickness[j]);
    // The water the layer held above the drains when the flow began: limited by the iterate's, the drains
    // would take only part of it, the iterate falling with what they take.
    const double water = w.thickness[j] * (w.theta0[j] - drained) - underDrains * (w.thetaSat[j] - drained);
    const double take = std::clamp(water / dt, 0.0, rest);
    w.D[j] += take;
    rest -= take;
  }
}

// The tile drainage of the iterate's lateral outflows (m/s): the drains' share of the interflow of their
// layer above the table, or what the layers at and below the table give them.
double TileDrainage(const CellHydraulics& cell, const SoilColumn& w) {
  const int drains = cell.drainageLayer, g = cell.g;
  if (drains < 1) return 0.0;
  if (drains < g) return std::min(w.D[drains], w.tileRate);
  double t = 0;
  for (int j = g; j <= DeepestDrainedLayer(cell, w); ++j) t += w.D[j];
  return t;
}

// The iterate (from 1) from which the swings of an iteration are tracked: the first of the kSwingIterates
// changes that can mark a swing is made against the iterate before them, kSwingIterates iterates before the
// last iterate of an iteration stopped by max_iterations. Its cases start unknown there: what an interface or
// a layer did before cannot decide a hold, and an iteration that settles before it tracks nothing.
inline int FirstTrackedIterate(double maxIterations) {
  // The iteration stops at the first m (from 1) that is not below max_iterations, and makes one iterate at
  // least.
  const int last = maxIterations > 1 ? int(std::ceil(maxIterations)) : 1;
  return std::max(1, last - kSwingIterates);
}
inline void StartTrackingSwings(SoilColumn& w, int a) {
  for (int j = a + 1; j <= w.layers; ++j) w.limitCase[j] = w.limitRun[j] = w.floorCase[j] = w.floorRun[j] = 0;
}

// The iterate's case of every interface a+1..last (cut by the limiting, before the redistribution, or free)
// and how many iterates in a row it has changed; interfaces below `last`, which this iterate does not limit,
// start afresh.
inline void TrackLimitSwings(SoilColumn& w, int a, int last) {
  for (int j = a + 1; j < w.layers; ++j) {
    if (j == 0) continue;
    int32_t& state = w.limitCase[j];
    if (j > last) {
      state = kLimitUnknown;
      w.limitRun[j] = 0;
      continue;
    }
    const int32_t now = w.q[j] != w.qFree[j] || w.D[j] != w.DFree[j] ? kLimitCut : kLimitFree;
    w.limitRun[j] = state != kLimitUnknown && state != now ? w.limitRun[j] + 1 : 0;
    state = now;
  }
}

// The same for the cut of every layer below its residual content (SoilColumn::floorCut, layers a+1..last).
inline void TrackFloorSwings(SoilColumn& w, int a, int last) {
  for (int k = a + 1; k <= w.layers; ++k) {
    int32_t& state = w.floorCase[k];
    if (k > last) {
      state = 0;
      w.floorRun[k] = 0;
      continue;
    }
    const int32_t now = w.floorCut[k] ? 1 : 2;
    w.floorRun[k] = state != 0 && state != now ? w.floorRun[k] + 1 : 0;
    state = now;
  }
}

// Marks the cuts that swung at each of the last kSwingIterates iterates (SoilColumn::swinging); true when
// there is one.
inline bool MarkSwings(SoilColumn& w, int a) {
  bool any = false;
  for (int j = a + 1; j <= w.layers; ++j) {
    int32_t mark = 0;
    if (j < w.layers && w.limitRun[j] >= kSwingIterates) mark |= kSwingInterface;
    if (w.floorRun[j] >= kSwingIterates) mark |= kSwingFloor;
    w.swinging[j] = mark;
    any = any || mark != 0;
  }
  return any;
}

// The fluxes of one Picard iterate, on the conductivity column and the input of KsatColumn; false when the
// limiting stopped at its bound of sweeps.
template <class Curves>
bool FluxesOnKsatColumn(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int p,
                        double drainageDistance, double input, double dt, double& tileDrainage) {
  const int g = cell.g;
  w.q[a] = -input;
  tileDrainage = 0;
  w.tileRate = 0;

  const int last = DeepestFluxInterface(s, cell, w, p);
  const double* d = w.thickness;
  const MaxRatios maxRatio(s, cell);
  // The look-ups store their interval hints as integers, which the compiler must assume could be these.
  const int clay = cell.clayLayer, drains = cell.drainageLayer;
  // The relative conductivity of the lower layer of an interface at its mean water content is also that of
  // the upper layer of the next interface: looked up once.
  double krCarried = 0;
  int carriedLayer = a;
  for (int j = a + 1; j <= last; ++j) {
    const double fj = w.iceFactor[j], fj1 = w.iceFactor[j + 1];
    const double mj = (w.theta0[j] + w.thetaIter[j]) / 2;
    const double mj1 = (w.theta0[j + 1] + w.thetaIter[j + 1]) / 2;
    double K;
    if (j == clay || j + 1 == clay) {
      const int c = clay;
      double fc = fj;
      const double mc = ConductingContent(s, cell, w, c, (w.theta0[c] + w.thetaIter[c]) / 2, fc);
      K = s.kSatClay * RelK<Curves>(s, cell, w, j, mc, fc);
    } else {
      if (j > g) {
        K = w.ksat[j];  // saturated below the groundwater layer
      } else {
        double kr = carriedLayer == j ? krCarried : FlowRelK<Curves>(s, cell, w, j, mj, fj);
        double kr1 = FlowRelK<Curves>(s, cell, w, j + 1, mj1, fj1);
        krCarried = kr1;
        carriedLayer = j + 1;
        // Water that enters the groundwater layer from above joins its table (the table's storage is the
        // pore space above the drained water content), so the layer conducts it as saturated. By its mean
        // water content it would conduct as a layer drained to a suction of 3.45 m once the baseflow has
        // taken it there, and the water above could never reach the table again. Water rising out of the
        // layer leaves through its unsaturated part, at its own conductivity. (The next interface takes
        // the layer's own conductivity, carried above.)
        if (j + 1 == g && w.H[j] > w.H[j + 1] && mj1 >= DrainedAt(w, g))
          kr1 = FlowRelK<Curves>(s, cell, w, g, w.thetaSat[g], fj1);
        const double r = maxRatio.At(j);
        if (kr > r * kr1)
          kr1 = kr / r;
        else if (r * kr < kr1)
          kr = kr1 / r;
        if (kr == 0)
          kr = kr1;
        else if (kr1 == 0)
          kr1 = kr;
        const double k0 = kr * w.ksat[j], k1 = kr1 * w.ksat[j + 1];
        if (j >= g - 1) {
          // Near the groundwater table: the series conductance of the two half layers.
          const double den = k1 * d[j] + k0 * d[j + 1];
          K = den > 0 ? k0 * k1 * (d[j] + d[j + 1]) / den : 0.0;
        } else {
          K = std::max(k0, k1);
        }
      }
    }
    w.q[j] = DarcyFlux(K, w.H[j], w.H[j + 1], d[j], d[j + 1]);
    if (j == 0 && w.q[j] > 0) w.q[j] = 0;  // no water rises from the soil into the snow pack

    // Lateral outflow of the unsaturated layers above the table, where the layer is wet enough
    // (suction below the drained suction) and conducts better than the layer below, and tile drainage.
    // A layer that conducts no better than the layer below and holds no tile drains gives none, whatever
    // its water content and conductivity.
    w.D[j] = 0;
    if (j >= g || w.z[j] - w.H[j] >= kDrainedSuction) continue;
    const bool tile = drains > 0 && j == drains && drainageDistance > 0;
    if (!(w.ksat[j] > w.ksat[j + 1]) && !tile) continue;
    const double available = std::max(0.0, d[j] * (w.thetaIter[j] - DrainedAt(w, j)) / dt);
    const double krIter = FlowRelK<Curves>(s, cell, w, j, w.thetaIter[j], fj);
    if (w.ksat[j] > w.ksat[j + 1]) {
      if (j <= 0)
        w.D[j] = krIter * w.ksat[j] * d[j] * s.drainageDensitySnow;
      else
        w.D[j] = krIter * w.ksat[j] * d[j] * cell.drainageDensity * std::min(cell.tanBeta, 1.0);
    }
    double tileShare = 0;
    if (tile) {
      // Drains of one metre's length on every drainageDistance square metres, each fed from both sides
      // through the layer's thickness at unit gradient: a rate per area of the cell, whatever its size.
      const double T = std::min(available, 2 * krIter * w.ksat[j] * d[j] / drainageDistance);
      w.D[j] += T;
      tileShare = w.D[j] > 0 ? T / w.D[j] : 0.0;
    }
    w.D[j] = std::min(w.D[j], available);
    if (tile) w.tileRate = w.D[j] * tileShare;  // the layer's water shared by the drains and the interflow
  }
  if (drains >= g && drains >= 1 && drainageDistance > 0)
    DrainsUnderTheTable<Curves>(s, cell, w, last, drainageDistance, dt);

  // Each flux is limited against the trial water contents that its two layers reach with the fluxes of
  // their other interfaces. Going down the column the flux above an interface is final when the interface
  // is limited, the one below it is not yet: where that one is limited in turn, the interface above it
  // was judged against a layer losing or gaining water it does not. It may then pass a flux that, with the
  // final flux below, carries the two heads past their balance point: in nearly saturated thin layers,
  // where a tiny change of water content is a large change of suction, each such flux multiplies the
  // difference of the heads (a thousandfold an hour in layers of 5 mm), and the round-off of a column at
  // rest grows within a few hours until the column leaves its rest. Or it may have stopped a flux that the
  // final flux below allows: the water a drying layer draws from the layer above it. So an interface next
  // to a flux that changed after it was limited is limited again, from its unlimited flux, against the
  // fluxes around it, until no flux changes; should that not settle within kLimiterRestarts sweeps, the
  // further sweeps only lower fluxes, which must settle. Then every flux has passed its test with the
  // fluxes it is left with. An iteration that limits no flux needs no second sweep.
  // 1: a flux next to the interface changed after it was limited. All 0 on entry: each sweep clears what it
  // visits, and marks only interfaces it visits later (below) or that the next sweep visits (above, with
  // `again`), so the marks are all cleared when the sweeps end by themselves; ended by their bound, the
  // kernel clears them.
  int32_t* stale = w.limitStale;
  bool again = false;
  CarriedHead carried;
  for (int j = a + 1; j <= last; ++j) {
    if (j == 0) {
      carried.valid = false;  // the soil surface is not limited: the next interface starts afresh
      continue;
    }
    w.qFree[j] = w.q[j];
    w.DFree[j] = w.D[j];
    w.q[j] = LimitFluxAt<Curves>(s, cell, w, j, dt, carried);
    if (w.q[j] != w.qFree[j] && j - 1 > a && j - 1 != 0) {
      stale[j - 1] = 1;
      again = true;
    }
  }
  for (int k = 1; again && k <= kLimiterSweeps; ++k) {
    again = false;
    const bool restart = k <= kLimiterRestarts;
    for (int j = a + 1; j <= last; ++j) {
      if (!stale[j]) continue;
      stale[j] = 0;
      const double before = w.q[j];
      if (restart) {
        w.q[j] = w.qFree[j];
        w.D[j] = w.DFree[j];
      }
      CarriedHead none;  // the trial content of the interface above held for the flux this one had
      w.q[j] = LimitFluxAt<Curves>(s, cell, w, j, dt, none);
      if (w.q[j] == before) continue;
      if (j - 1 > a && j - 1 != 0) {
        stale[j - 1] = 1;  // in the next sweep
        again = true;
      }
      if (j + 1 <= last && j + 1 != 0) stale[j + 1] = 1;  // further down in this one
    }
  }
  if (again)
    for (int j = a; j <= last; ++j) stale[j] = 0;
  tileDrainage = TileDrainage(cell, w);
  return !again;
}

// The resolution of the balance point a limited flux is bisected to, as a share of max_error: the largest
// change of water content a further halving step may still make.
constexpr double kBalanceResolution = 0.1;

// The bisection of LimitFlux: at most 51 halving steps, the k-th (from 1) moving the flux by 2^-k of the
// flux q0 it started from, and D[j] by 2^-k of its D0, down (towards 0) while the trial heads overshoot.
constexpr int kHalvings = 51;

// After k steps that all went down the flux is x - x/2 - ... - x/2^k = x·2^-k: each step is exact (the
// halves are powers of two apart) while no value falls below the normal range of a double, which
// |x| >= 2^-900 ensures; a zero of either sign ends as +0 (-0 + +0 = +0), as "+ 0.0" makes it here.
inline bool HalvesExactly(double x) { return x == 0 || (std::isfinite(x) && std::fabs(x) >= 0x1p-900); }
// 2^-k for 0 <= k <= 1022, built from its exponent bits.
inline double PowerOfHalf(int k) { return std::bit_cast<double>(uint64_t(1023 - k) << 52); }
inline double HalvedDown(double x, int k) { return x * PowerOfHalf(k) + 0.0; }

// The trial water contents of the two layers of interface j for a flux and a lateral outflow D[j], and their
// heads, as LimitFlux computes them in every step of its bisection.
template <class Curves>
struct FluxTrial {
  FluxTrial(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta0Upper,
            double theta0Lower, double qAbove, double qBelow, double dt)
      : upper(Curves::At(s, cell, w, j)), lower(Curves::At(s, cell, w, j + 1)), drains(DrainsWater(cell, w, j)),
        theta0Upper(theta0Upper), theta0Lower(theta0Lower),
        qAbove(qAbove), belowNet(qBelow - w.D[j + 1]), dt(dt), dj(w.z[j - 1] - w.z[j]), dj1(w.z[j] - w.z[j + 1]),
        fj(w.suctionFactor[j]), fj1(w.suctionFactor[j + 1]), iceJ(w.suctionIce[j]), iceJ1(w.suctionIce[j + 1]),
        e(s.seEffectivenessSoil), floorJ(w.suctionFloor[j]), floorJ1(w.suctionFloor[j + 1]),
        slopeJ(w.floorSlope[j]), slopeJ1(w.floorSlope[j + 1]),
        zcj((w.z[j - 1] + w.z[j]) / 2),
        zcj1((w.z[j] + w.z[j + 1]) / 2), upperInterval(w.suctionInterval[j]),
        lowerInterval(w.suctionInterval[j + 1]) {
    if (j + 1 == cell.g) {
      const double table = w.z[0] + cell.groundwaterDistance;
      drained = DrainedAt(w, j + 1);
      thetaSatLower = w.thetaSat[j + 1];
      zTop = w.z[j];
      zBottom = w.z[j + 1];
      tableLayer = zTop >= table && table >= zBottom && thetaSatLower > drained;
    }
  }

  Trial Contents(double flux, double D) const {
    return Trial{theta0Upper + (flux - D - qAbove) * dt / dj, theta0Lower + (belowNet - flux) * dt / dj1};
  }
  // The lateral outflow of layer j when the bisection has left its interflow at `interflow`: the drains keep
  // their water.
  double Outflow(double interflow) const { return drains != 0 ? drains + interflow : interflow; }
  // Heads hu (layer j) and hl (layer j+1) at the trial contents.
  void Heads(const Trial& t, double& hu, double& hl) {
    hu = UpperHead(t);
    hl = Bounded(LowerHead(t), t);
  }
  // The capillary heads of the two layers (the middle less the suction) at the trial contents.
  double UpperHead(const Trial& t) {
    return zcj - AtLeastFloor(e, floorJ, slopeJ, t.upper, Curves::Suction(upper, t.upper * fj - iceJ, upperInterval));
  }
  double LowerHead(const Trial& t) {
    return zcj1 -
           AtLeastFloor(e, floorJ1, slopeJ1, t.lower, Curves::Suction(lower, t.lower * fj1 - iceJ1, lowerInterval));
  }
  // The lower head as the groundwater layer's table bounds it.
  double Bounded(double hl, const Trial& t) const {
    if (tableLayer && t.lower > drained)
      hl = std::min(hl, std::min(zBottom + (t.lower - drained) * dj1 / (thetaSatLower - drained), zTop));
    return hl;
  }

  const typename Curves::Layer upper, lower;
  const double drains;  // m/s, DrainsWater
  const double theta0Upper, theta0Lower, qAbove;
  const double belowNet;  // the flux into layer j+1 from below less its interflow
  const double dt, dj, dj1, fj, fj1;  // the layers' suction factors
  const double iceJ, iceJ1;            // and the ice their suctions leave out
  // The suctions their temperatures give frozen soil layers: floor (m) less slope (m per unit of water
  // content) times the trial content.
  const double e, floorJ, floorJ1, slopeJ, slopeJ1;
  const double zcj, zcj1;  // heights of the layer middles
  int32_t &upperInterval, &lowerInterval;  // the layers' hints (SoilColumn::suctionInterval)
  // The lower layer is the groundwater layer: as in LayerHeads (HeadOf) its trial head is no higher than its
  // table, placed where the table step after the flow would place it for a trial water content above the
  // drained one.
  bool tableLayer = false;
  double drained = 0, thetaSatLower = 0, zTop = 0, zBottom = 0;
};

// The slope of the suction curve (m per unit of water content, not negative) at the content v of a falling
// table, in the interval of its latest look-up: 0 beyond the ends of the table, where the suction is flat.
inline double SuctionSlopeAt(const RetentionTable& t, double v, int interval) {
  if (!(v > t.thetaAtSuction[kRetentionPoints] && v < t.thetaAtSuction[1])) return 0.0;
  const double* T = t.thetaAtSuction;
  return (t.suction[interval + 1] - t.suction[interval]) / (T[interval] - T[interval + 1]);
}

// How many leading steps of the bisection of LimitFlux are known to go down (the trial heads overshoot at
// each), on falling tables: LimitFlux takes them at once. D0 is the interflow the bisection scales (the
// drains' water stays, FluxTrial::Outflow). In most bisections the heads still overshoot
// at practically zero flux and all 51 steps go down; in most others they go down until the one step at
// which the bisection returns, and a search over k finds the steps before it.
//
// Why one pair of heads proves that steps 1..k go down. After steps that all went down the trial flux is
// s·q0 and the interflow s·D0 with s = 2^-k', exactly (HalvesExactly). Taken in exact arithmetic, the trial
// water content of layer j is affine in s with the slope (q0 - D0)·dt/d[j], that of layer j+1 with -q0·dt/d[j+1],
// and each trial head is a non-decreasing function of its water content (a falling table's suction does
// not rise with the water content, the ice factor is not negative, and the suction its temperature gives a
// frozen soil layer falls with it too, as does their blend, AtLeastFloor). So over s from 1/2 down to 2^-k
// each head is least at one end and greatest at the other, and the measure of the overshoot (hl - hu -
// reversal for a head falling downwards, hu - hl - reversal for one falling upwards) is at least its value for
// the head of layer j taken at its worst end and that of layer j+1 at its own. Rounding moves every computed
// head from its exact value by less than `bound` (a few units of the last place of the heads, of the suction
// scale and of the suctions of the temperatures, and of the water contents times the steepest slopes of the
// suction curve and of those suctions; bound allows thousands of them). So a computed worst measure above
// 2·bound means a measure above 0 at every one of the steps: each went down, none returned. What cannot be
// proven so (a measure within the rounding, values a halving would not keep exactly) is left to the
// bisection itself.
template <class Curves>
int StepsKnownToGoDown(FluxTrial<Curves>& trial, bool downward, double q0, double D0, double reversal) {
  if (!HalvesExactly(q0) || !HalvesExactly(D0)) return 0;
  const FluxTrial<Curves>& t = trial;
  if (!(t.fj >= 0 && t.fj1 >= 0 && t.dt > 0 && t.dj > 0 && t.dj1 > 0)) return 0;
  // A groundwater layer headed by its table is outside the proof below: its head jumps where its trial
  // content passes the drained one, and its rounding is not that of a suction curve. The bisection takes
  // every step there.
  if (t.tableLayer) return 0;
  // The end of the steps at which each head is worst for the overshoot: a downward measure is least where
  // hu is greatest and hl least, an upward one where hu is least and hl greatest.
  const bool upperRises = q0 - D0 >= 0, lowerRises = q0 <= 0;  // the contents rise with s
  const bool upperAtFirst = downward == upperRises, lowerAtFirst = downward != lowerRises;
  const Trial first = t.Contents(0.5 * q0, t.Outflow(0.5 * D0));
  const RetentionTable& tu = *t.upper;
  const RetentionTable& tl = *t.lower;
  const double spreadUpper =
      std::fabs(t.theta0Upper) + (std::fabs(q0 - D0) + std::fabs(t.drains) + std::fabs(t.qAbove)) * t.dt / t.dj;
  const double spreadLower = std::fabs(t.theta0Lower) + (std::fabs(t.belowNet) + std::fabs(q0)) * t.dt / t.dj1;
  const double bound = 0x1p-40 * (1 + std::fabs(t.zcj) + std::fabs(t.zcj1) + tu.suction[kRetentionPoints] +
                                  tl.suction[kRetentionPoints] + tu.suctionSlope * t.fj * spreadUpper +
                                  tl.suctionSlope * t.fj1 * spreadLower + t.floorJ + t.floorJ1 +
                                  t.slopeJ * spreadUpper + t.slopeJ1 * spreadLower);
  Trial last;
  double measure = 0;
  auto goDown = [&](int k) {
    last = t.Contents(HalvedDown(q0, k), t.Outflow(HalvedDown(D0, k)));
    double hu, hl;
    trial.Heads(Trial{upperAtFirst ? first.upper : last.upper, lowerAtFirst ? first.lower : last.lower}, hu, hl);
    measure = downward ? hl - (hu + reversal) : (hu - reversal) - hl;
    return measure > 2 * bound;
  };
  if (goDown(kHalvings)) return kHalvings;
  // A head whose worst end is the first step does not improve with fewer steps: no search then.
  if (upperAtFirst || lowerAtFirst) return 0;
  // The search starts where the measure, taken as changing with s at the slopes of the table intervals in
  // which the last trial fell, climbs above 2·bound: the last step before the one at which the bisection
  // returns, as a rule. Only the count of trials depends on this guess.
  const double rate = t.dt * (downward ? 1.0 : -1.0) *
                      (SuctionSlopeAt(tl, last.lower * t.fj1, t.lowerInterval) * t.fj1 * -q0 / t.dj1 -
                       SuctionSlopeAt(tu, last.upper * t.fj, t.upperInterval) * t.fj * (q0 - D0) / t.dj);
  const double reach = (2 * bound - measure) / rate;  // the s at which the measure is 2·bound
  int guess = reach > 0 && std::isfinite(reach) ? -std::ilogb(reach) - 1 : kHalvings / 2;
  guess = std::clamp(guess, 1, kHalvings - 1);
  if (goDown(guess)) return guess;
  int known = 0, unknown = guess;
  while (unknown - known > 1) {
    const int k = (known + unknown) / 2;
    (goDown(k) ? known : unknown) = k;
  }
  return known;
}

template <class Curves>
double LimitFluxWith(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta0Upper,
                     double theta0Lower, double qAbove, double qj, double qBelow, double dt, CarriedHead* carried) {
  FluxTrial<Curves> trial(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qBelow, dt);
  Trial t = trial.Contents(qj, w.D[j]);
  // The upper head handed on by the interface above holds for the flux as it came, not for a limited one.
  bool upperKnown = carried && carried->valid;
  // An upward flux may fill the upper layer up to saturation, no more.
  const double sat = w.thetaSat[j];
  if (t.upper > sat && qj > 0) {
    const double room = (sat - theta0Upper) * trial.dj / dt;
    if (w.suctionFloor[j] > 0) {
      // A frozen soil layer whose liquid water stands at the suction its temperature gives it (HoldIce) keeps
      // nearly that suction as it fills: it draws from below until it is full, whatever else fills it. Cut
      // to zero whenever the flux alone would not fill the layer but the water from above makes it overflow
      // (as below), the flux would jump from nearly all of it to none between one iterate and the next, and
      // the iteration would swing between the two; so it fills what the other fluxes leave of the layer.
      qj = std::clamp(room + w.D[j] + qAbove, 0.0, qj);
    } else {
      const double rho = std::fabs(room) / qj;
      qj = rho < 1 ? rho * qj : 0.0;
    }
    t = trial.Contents(qj, w.D[j]);
    upperKnown = false;
  }
  // The bisection scales the interflow along with the flux, never the drains' water: they take what stands
  // above them whatever the flux that a layer's head lets through (cut with it, drains under the table fed
  // by the saturated layer below would pass nothing while the table stands over them).
  const double q0 = qj, D0 = trial.drains != 0 ? w.D[j] - trial.drains : w.D[j];
  double hu = upperKnown ? carried->head : trial.UpperHead(t);
  double lowerHead = trial.LowerHead(t);
  double hl = trial.Bounded(lowerHead, t);
  CarriedHead unused;
  CarriedHead& handOn = carried ? *carried : unused;
  handOn.valid = true;
  handOn.content = t.lower;
  handOn.head = lowerHead;
  // The flux overshoots when the heads it leaves behind point the other way, by more than 1 mm or by more
  // than the difference that drove it: a flux may carry the two heads past their balance point, never
  // farther apart than it found them. With the 1 mm alone a step from nearly equal heads (a column at
  // rest, where they differ by round-off) could reverse them by up to 1 mm; in nearly saturated fine layers
  // the full flux of an hour reverses a difference a few hundred times over, so the round-off would grow
  // from sub-step to sub-step until the column, pushed a mm of head to and fro, lost its rest.
  const bool downward = w.H[j] > w.H[j + 1], upward = w.H[j + 1] > w.H[j];
  const double reversal = std::min(0.001, std::fabs(w.H[j] - w.H[j + 1]));
  auto overshoot = [&]() { return (downward && hl > hu + reversal) || (upward && hl < hu - reversal); };
  if (!overshoot()) return q0;
  // Bisection towards the balance point: halving steps down (less flux) while the trial heads overshoot or
  // have passed it, up while they have not reached it.
  // The interflow is bisected in a local, written back when the flux is returned: its store in the column
  // would make every step read the values around it from memory again.
  double flux = q0, step = 0.5, D = D0;
  bool down = true;
  const double dMin = std::min(trial.dj, trial.dj1);
  const double resolution = kBalanceResolution * s.maxError * dMin;
  int k = 0;
  if constexpr (Curves::kFalling) {
    k = StepsKnownToGoDown(trial, downward, q0, D0, reversal);
    if (k > 0) {
      flux = HalvedDown(q0, k);
      D = HalvedDown(D0, k);
      step = PowerOfHalf(k + 1);
    }
    handOn.valid = k < kHalvings;  // after all steps at once no head was taken at the flux returned
  }
  for (; k < kHalvings; ++k) {
    const double sign = down ? -1.0 : 1.0;
    flux += sign * step * q0;
    D += sign * step * D0;
    step /= 2;
    const Trial tk = trial.Contents(flux, trial.Outflow(D));
    hu = trial.UpperHead(tk);
    handOn.content = tk.lower;
    handOn.head = lowerHead = trial.LowerHead(tk);
    hl = trial.Bounded(lowerHead, tk);
    // Not overshooting, the flux goes on towards the balance point of the two heads until they are within
    // 1 mm of it and the step moves the water contents by less than kBalanceResolution of max_error: a flux
    // returned anywhere within the 1 mm would vary from iteration to iteration with the unlimited flux it
    // started from, and in nearly saturated layers, where 1 mm of head is a large change of water content,
    // the iteration would not settle.
    if (overshoot()) {
      down = true;
    } else if (std::fabs(hl - hu) <= 0.001 && step * std::fabs(q0) * dt <= resolution) {
      break;
    } else {
      down = downward ? hl > hu : hl < hu;
    }
  }
  w.D[j] = trial.Outflow(D);
  return flux;
}

}  // namespace

void DeepestLayerHead(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int firstIteration) {
  FillIceFactors(s, w, s.layers, s.layers);
  FillCurves(s, cell, w, s.layers, s.layers);
  if (FallingCurvesFor(s, cell))
    DeepestLayerHeadWith<FallingCurves>(s, cell, w, firstIteration);
  else
    DeepestLayerHeadWith<PlainCurves>(s, cell, w, firstIteration);
}

void LayerHeads(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int firstIteration,
                int p, double& meanSuction) {
  FillIceFactors(s, w, a + 1, s.layers);
  FillCurves(s, cell, w, a + 1, s.layers);
  if (FallingCurvesFor(s, cell))
    LayerHeadsWith<FallingCurves>(s, cell, w, a, firstIteration, p, meanSuction);
  else
    LayerHeadsWith<PlainCurves>(s, cell, w, a, firstIteration, p, meanSuction);
}

bool InterLayerFluxes(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int p,
                      double drainageDistance, double input, double dt, double& tileDrainage) {
  const double entering = KsatColumn(s, cell, w, input);
  FillIceFactors(s, w, a + 1, s.layers);
  FillCurves(s, cell, w, a + 1, s.layers);
  if (FallingCurvesFor(s, cell))
    return FluxesOnKsatColumn<FallingCurves>(s, cell, w, a, p, drainageDistance, entering, dt, tileDrainage);
  return FluxesOnKsatColumn<PlainCurves>(s, cell, w, a, p, drainageDistance, entering, dt, tileDrainage);
}

double LimitFlux(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int j, double theta0Upper,
                 double theta0Lower, double qAbove, double qj, double qBelow, double dt) {
  FillIceFactors(s, w, j, j + 1);
  FillCurves(s, cell, w, j, j + 1);
  if (FallingCurvesFor(s, cell))
    return LimitFluxWith<FallingCurves>(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qj, qBelow, dt);
  return LimitFluxWith<PlainCurves>(s, cell, w, j, theta0Upper, theta0Lower, qAbove, qj, qBelow, dt);
}

namespace {

// The least water content the balance may leave layer k at once its outflows have been cut below the
// residual content: its frozen water and its residual water stay (the lower limit of the cut), and a layer
// that started at or below that limit keeps what it had.
//
// A layer is cut when an iterate drives it below its residual content; it is then lifted to that limit,
// which lies above the residual content where the layer is frozen. Tested against the residual content
// alone, a frozen layer would be cut in an iterate that takes it just below that content and left free in
// the next that leaves it just above: two raw water contents apart by its whole frozen water (0.23 in a snow
// layer of a cold winter), and the Picard iteration would swing between them to max_iterations, the state
// the sub-step kept hanging on which of them the last iterate was. (A layer that started below its residual
// content swings the same way, by the outflow its cut sets to 0 once the balance leaves it gaining.) So in
// a water sub-step taken again because the cut of the layer swung to max_iterations (PicardIteration), once
// an iterate from kSettlingIterate on has cut the layer (holdCuts), the later iterates cut it wherever the
// balance falls below that limit: the cut then lifts exactly what the balance would take beyond the limit,
// and fades to nothing as the balance reaches it, from either side.
inline double FloorOfLayer(const ColumnSettings& s, const SoilColumn& w, int k) {
  const double res = w.thetaRes[k];
  const double lim = res + (w.theta0[k] - res) * (1 - IceFactor(s, w, k));
  return w.theta0[k] > lim ? lim : w.theta0[k];
}

// Lets the interflow (or else the exfiltration into the river) of layer k take up to x of an upward flux
// entering from below; returns what neither could take.
inline double AbsorbBelow(SoilColumn& w, int k, double x, bool exfiltration, double& exfiltrationTotal,
                          bool& taken) {
  taken = false;
  if (w.D[k] > 0) {
    const double t = std::min(w.D[k], x);
    w.D[k] -= t;
    taken = true;
    return x - t;
  }
  if (exfiltration && w.riverOut[k] > 0) {
    const double t = std::min(w.riverOut[k], x);
    w.riverOut[k] -= t;
    exfiltrationTotal -= t;
    taken = true;
    return x - t;
  }
  return x;
}

}  // namespace

void RedistributeSaturationExcess(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a,
                                  int maxPasses, int p, double dt, double& riverInfiltration,
                                  double& riverExfiltration, bool holdCuts, const int32_t* swinging,
                                  bool noteFloorCuts) {
  const bool infiltration = s.groundwaterModel && s.surfaceWaterInteraction > 1;
  const bool exfiltration = s.groundwaterModel && s.surfaceWaterInteraction > 0;
  const int last = DeepestRedistributedLayer(s, cell, w, p);
  double* q = w.q;
  double* D = w.D;
  double* Sin = w.riverIn;
  double* Sout = w.riverOut;
  int32_t* held = w.heldAtFloor;
  int32_t* cutNow = w.floorCut;
  if (noteFloorCuts)
    for (int k = a + 1; k <= last; ++k) cutNow[k] = 0;
  for (int pass = 0; pass < maxPasses; ++pass) {
    bool changed = false;
    for (int k = last; k >= a + 1; --k) {
      const double d = w.thickness[k];
      double qt = q[k - 1], qb = q[k];
      const double theta = w.theta0[k] + (qb - qt - D[k] - Sout[k] + Sin[k]) * dt / d;
      w.thetaWork[k] = theta;
      const double sat = w.thetaSat[k], res = w.thetaRes[k];
      if (theta > sat) {
        const double W = (theta - sat) * d / dt;
        changed = true;
        if (qt <= 0 && qb <= 0) {
          qt += W;  // less inflow from above
          if (qt > 0 && infiltration && Sin[k] > 0) {
            if (Sin[k] < qt) {
              qt -= Sin[k];
              riverInfiltration -= Sin[k];
              Sin[k] = 0;
            } else {
              Sin[k] -= qt;
              riverInfiltration -= qt;
              qt = 0;
            }
          }
        } else if (qt <= 0) {  // qb > 0
          qt += W;
          if (qt > 0) {
            qb -= qt;
            qt = 0;
          }
          if (qb < 0 && infiltration && Sin[k] > 0) {
            Sin[k] += qb;
            riverInfiltration += qb;
            qb = 0;
          }
        } else if (qb >= 0) {  // qt > 0
          qb -= W;  // less inflow from below
          if (qb < 0 && infiltration && Sin[k] > 0) {
            Sin[k] += qb;
            riverInfiltration += qb;
            qb = 0;
          }
        } else {  // qt > 0, qb < 0
          if (infiltration && Sin[k] > 0) {
            const double t = std::min(W, Sin[k]);
            Sin[k] -= t;
            riverInfiltration -= t;
          }
        }
      } else if (holdCuts && held[k] ? theta < FloorOfLayer(s, w, k) : theta < res) {
        changed = true;
        // Frozen water cannot leave the layer.
        const double lim = res + (w.theta0[k] - res) * (1 - IceFactor(s, w, k));
        bool zeroFlux = false;
        double W = 0;
        if (w.theta0[k] > lim)
          W = (lim - theta) * d / dt;
        else if (w.theta0[k] > theta)
          W = (w.theta0[k] - theta) * d / dt;
        else
          zeroFlux = true;  // the flux being corrected goes to 0
        if (holdCuts && (!swinging || (swinging[k] & kSwingFloor))) held[k] = 1;
        if (noteFloorCuts) cutNow[k] = 1;
        bool taken = false;
        if (qt <= 0 && qb <= 0) {
          qb = zeroFlux ? 0.0 : qb + W;  // less outflow below
          if (qb > 0) {
            qb = AbsorbBelow(w, k, qb, exfiltration, riverExfiltration, taken);
            if (!taken) qb = 0;
          }
        } else if (qb <= 0) {  // qt > 0
          qt = zeroFlux ? 0.0 : qt - W;  // less outflow at the top
          if (qt < 0) {
            qb -= qt;
            qt = 0;
            if (qb > 0) qb = AbsorbBelow(w, k, qb, exfiltration, riverExfiltration, taken);
          }
        } else if (qt <= 0) {  // qb > 0
          if (D[k] > 0) {
            D[k] = zeroFlux ? 0.0 : std::max(0.0, D[k] - W);
          } else if (exfiltration && Sout[k] > 0) {
            const double t = zeroFlux ? Sout[k] : std::min(W, Sout[k]);
            Sout[k] -= t;
            riverExfiltration -= t;
          }
        } else {  // qt > 0, qb > 0
          qt = zeroFlux ? 0.0 : qt - W;
          if (qt < 0) {
            if (D[k] > 0) {
              D[k] += qt;
              if (D[k] >= 0) {
                qt = 0;
              } else {
                qt = D[k];
                D[k] = 0;
              }
            } else if (exfiltration && Sout[k] > 0) {
              const double before = Sout[k];
              Sout[k] += qt;
              if (Sout[k] >= 0) {
                qt = 0;
              } else {
                qt = Sout[k];
                Sout[k] = 0;
              }
              riverExfiltration -= before - Sout[k];
            }
          }
        }
        if (D[k] < 0) D[k] = 0;
      } else if (D[k] < 0) {
        D[k] = 0;
      }
      q[k - 1] = qt;
      q[k] = qb;
    }
    if (!changed) break;
  }
}

double UpdateWaterContent(const ColumnSettings& s, const CellHydraulics& cell, SoilColumn& w, int a, int m, int p,
                          double dt, int& averagingCounter, double& clipped) {
  if (m > 3) averagingCounter = m - 3;
  const int n = averagingCounter;
  const int last = DeepestUpdatedLayer(s, cell, w, p);
  double largest = 0;
  clipped = 0;
  // Columns whose saturated layers feed the groundwater layer (CellHydraulics::saturatedFeed) take the
  // secant step below; the columns of the groundwater model keep the running mean alone.
  const bool secant = cell.saturatedFeed;
  for (int j = a + 1; j <= last; ++j) {
    const double previous = w.theta[j];
    const double balance =
        w.theta0[j] + (w.q[j] - w.q[j - 1] - w.D[j] - w.riverOut[j] + w.riverIn[j]) * dt / w.thickness[j];
    const double t = std::clamp(balance, 0.0, 1.0);
    clipped += (t - balance) * w.thickness[j];
    w.theta[j] = t;
    const double x = w.thetaIter[j], r = t - x;
    // Relaxation: the mean of the last two raw values at first, then a running mean whose weight grows
    // with the iterations, which damps the oscillation of the Picard iteration on steep curves. Near a
    // draining table the layers' raw values swing about the answer, from one side of the relaxed value to
    // the other, as fluxes there pass from limited to free and back, and the running mean creeps up on
    // the answer as 1/m. Where the residual (raw less relaxed value) of a layer changed sign, the answer of
    // that layer lies between its last two relaxed values: the secant through them (a weighted mean of the
    // two, never outside them) takes it there at once as far as the layer alone decides it.
    const double before = w.iterBefore[j], rBefore = w.residualBefore[j];
    if (secant && m > 3 && r * rBefore < 0)
      w.thetaIter[j] = x - r * (x - before) / (r - rBefore);
    else if (m <= 3)
      w.thetaIter[j] = (t + previous) / 2;
    else
      w.thetaIter[j] = (n * x + t) / (n + 1);
    w.iterBefore[j] = x;
    w.residualBefore[j] = r;
    largest = std::max(largest, std::fabs(previous - t));
  }
  return largest;
}

// ---------------------------------------------------------------- one soil sub-step of one cell

SubstepPlan ReconcileSubsteps(int32_t heatSteps, int32_t waterSteps) {
  SubstepPlan plan;
  const int32_t H = std::max(1, heatSteps), N = std::max(1, waterSteps);
  if (H > 2 * N) {
    plan.water = N;
    plan.heat = (H / N + 1) * N;
    plan.heatPerWater = plan.heat / N;
  } else if (N < H) {
    plan.water = plan.heat = H;
  } else {
    plan.water = plan.heat = N;
  }
  return plan;
}

double DrainEquivalentDepth(double depthBelow, double spacing) {
  if (!(depthBelow > 0) || !(spacing > 0)) return 0.0;
  const double x = depthBelow / spacing;
  if (x > 0.3) {
    // Drains a few radii apart: the flow converges no more than over the soil there is.
    const double den = 8 * (std::log(spacing / kDrainRadius) - 1.15);
    return den > 0 ? std::min(depthBelow, spacing * std::numbers::pi / den) : depthBelow;
  }
  const double den = 1 + x * (8 / std::numbers::pi * std::log(depthBelow / kDrainRadius) - 3.4);
  return den > 1 ? depthBelow / den : depthBelow;
}

double HooghoudtDrainage(double head, double kAbove, double kBelow, double depthBelow, double spacing) {
  if (!(head > 0) || !(spacing > 0)) return 0.0;
  const double de = DrainEquivalentDepth(depthBelow, spacing);
  return (8 * kBelow * de * head + 4 * kAbove * head * head) / (spacing * spacing);
}

double ColumnWater(const double* thickness, const double* theta, int layers) {
  double sum = 0;
  for (int j = 1; j <= layers; ++j) sum += 1000 * thickness[j] * theta[j];
  return sum;
}

namespace {

// Saturated conductivity of column layer l: soil layers from the soil type, snow layers from the snow record.
inline double LayerKsat(const ColumnSettings& s, const SoilTableEntry& soil, int l) {
  if (l <= 0) return s.snow ? s.snow->ksat[size_t(l + s.snowLayers)] : 0.0;
  return soil.ksat[size_t(SoilLayer(soil, l))];
}

// The lower boundaries of the snow layers a+1..0 follow their thicknesses up from the soil surface z[0]:
// the snow layers compact, melt and merge, and the heads of the flow are taken at their middles.
inline void SnowHeights(SoilColumn& w, int a) {
  for (int j = 0; j > a; --j) w.z[j - 1] = w.z[j] + w.thickness[j];
}

// The scalars of a dump besides the column and the cell's stacks.
struct DumpScalars {
  int32_t rootLayer = 0;
  double meanSuction = 0, inputFlux = 0;
  const double* realTranspiration = nullptr;  // 0..V
  int32_t V = 0;
  double waterSubsteps = 0, dt = 0, heatSteps = 0, heatStepSeconds = 0;
  int32_t top = 0, heatPerWater = 0;
  double airTemperature = 0, surfaceTemperature = 0;
};

void FillDumpRecord(const ColumnSettings& s, const SoilColumn& w, const CellState& st, const ColumnDumpCell& d,
                    const DumpScalars& x, SoilDumpRecord& r) {
  const SoilDumpLayout& l = r.layout;
  const int S = l.snowLayers, N = l.soilLayers;
  r.rootLayer = x.rootLayer;
  r.meanSuction = x.meanSuction;
  r.inputFlux = x.inputFlux;
  r.baseflow = st.table.baseflow;
  for (int K = 0; K <= l.vegLayers && K <= x.V; ++K) r.realTranspiration[size_t(K)] = x.realTranspiration[K];
  const double* blocks[kDumpColumnBlocks] = {w.riverIn, w.riverOut, w.psi0,      w.theta0,   w.thetaIter,
                                             w.H,       w.z,        w.q,         w.D,        w.thetaSat,
                                             w.thickness, w.thetaWork, w.thetaRes, w.theta};
  for (int b = 0; b < kDumpColumnBlocks; ++b)
    for (int j = -S; j <= N; ++j) r.column[b][size_t(j + S)] = blocks[b][j];
  if (l.heat) {
    const double* heat[kDumpHeatBlocks] = {w.SE, w.temperature, w.lambda, w.dEdT, w.heatCapacity, w.heatFlux,
                                           w.temperatureNew};
    for (int b = 0; b < kDumpHeatBlocks; ++b)
      for (int j = -S; j <= N; ++j) r.heatColumn[b][size_t(j + S)] = heat[b][j];
    r.heatStepSeconds = x.heatStepSeconds;
  }
  if (l.layeredSnow && st.snow.solid) {
    const double* snow[kDumpSnowBlocks] = {st.snow.solid, st.snow.liquid, st.snow.density, st.snow.thickness};
    for (int b = 0; b < kDumpSnowBlocks; ++b)
      for (int k = 0; k <= S; ++k) r.snow[b][size_t(k)] = snow[b][k];
    r.upperIndexSnow = double(s.snowLayers + x.top + 1);
    r.snowStorageSolid = d.snowStorageSolid;
    r.snowStorageLiquid = d.snowStorageLiquid;
    r.snowStorageTotal = d.snowStorageTotal;
  }
  r.soilType = d.soilType;
  for (int K = 1; K <= l.vegLayers; ++K) r.landuse[size_t(K - 1)] = d.landuse ? d.landuse[K] : 0.0;
  r.hour = d.hour;
  r.day = d.day;
  r.month = d.month;
  r.year = d.year;
  r.waterSubsteps = x.waterSubsteps;
  r.dt = x.dt;
  r.top = x.top;
  r.heatSteps = x.heatSteps;
  r.heatPerWater = x.heatPerWater;
  r.airTemperature = x.airTemperature;
  r.surfaceTemperature = x.surfaceTemperature;
}

// One soil sub-step of one cell as its phases share it: the cell's inputs, and what runs on from phase to
// phase and from one water sub-step to the next (the top index of the snow pack, the pond, the heat
// boundary, the weights of the tracers' runoff).
struct ColumnStepRun {
  ColumnStepRun(const ColumnSettings& s, CellHydraulics& cell, const CellForcing& f, VegetationUptake* veg,
                const double* transpirationDemand, double* realTranspiration, int32_t V, CellState& state,
                SoilColumn& w, CellResult& res)
      : s(s), cell(cell), f(f), veg(veg), transpirationDemand(transpirationDemand),
        realTranspiration(realTranspiration), V(V), state(state), w(w), res(res), soil(*cell.soil),
        hp(s.heatParameters), N(s.layers), Ns(s.snowLayers), heat(s.heat),
        pack(heat && Ns > 0 && state.snow.solid != nullptr),
        levels{state.snow.solid, state.snow.liquid, state.snow.density}, Ta(f.airTemperature), Ts(Ta),
        nf(f.nFactor), ponding(f.maxPonding > 0), pond(state.ponding),
        riverSettings{s.surfaceWaterInteraction, s.lakeModel, std::min(state.tracers.count, kMaxTracers),
                      s.cellsize},
        riverTaking(s.groundwaterModel && s.surfaceWaterInteraction > 1 && f.river.record),
        askedBaseflow(state.table.baseflow) {}

  const ColumnSettings& s;
  CellHydraulics& cell;
  const CellForcing& f;
  VegetationUptake* veg;
  const double* transpirationDemand;
  double* realTranspiration;
  int32_t V;
  CellState& state;
  SoilColumn& w;
  CellResult& res;
  const SoilTableEntry& soil;
  const SoilHeatParameters& hp;
  const int N, Ns;
  const bool heat;
  // The layered snow pack runs only with heat transport: the pack's ice melts by the temperature.
  const bool pack;
  // Top index a: the flow and the heat run through layers a+1..N, the snow layers holding ice on the soil
  // included.
  int a = 0;
  SnowLevels levels;
  // The top boundary of the heat: the air temperature, the surface temperature and its n-factor, and the
  // T_surf of the dump (the snapshot's or the last snow-surface heat step's).
  const double Ta;
  double Ts, nf;
  double notedSurface = 0;
  SubstepPlan plan;
  int n = 1;               // water sub-steps
  double heatStep = 0;     // s
  double dt = 0;           // s, of a water sub-step
  double dtms = 0;         // m/s to mm per water sub-step
  const bool ponding;
  double pond;             // mm
  double drained = 0;      // mm taken out of the column by the baseflow (negative: fed into it)
  double tableStore = 0;   // m, the saturated zone's store at the start of the water sub-step
  TableMove lastMove;
  // The river exchange copies the river's tracer concentrations for the tracers the cell carries: river
  // water that infiltrates brings them into the column.
  const RiverExchangeSettings riverSettings;
  const bool riverTaking;
  // m/s: the baseflow the soil sub-step starts with, with the groundwater model the rate it asked of the
  // column (the table's rate falls by what no layer could give)
  const double askedBaseflow;
  // mm, the weights of concentration-form tracers
  double directWater = 0, interflowWater = 0, baseflowWater = 0, exfiltrationWater = 0;
  HeatBoundaryEnergy energy;
  DumpScalars dx;  // the values of the previous water sub-step a dump shows

  bool SnowSurface() const { return pack && a < 0 && f.energyBalance != nullptr; }
  // Temperature of the water entering the column from above (top index `top`): on a layered pack the rain
  // at the air's temperature mixed with the melt water the snow model collected, at 0 °C; under a snow
  // cover melt water at 0 °C; else the air's.
  double WaterTemperature(int top) const {
    if (pack && top < 0) return std::clamp(f.packRainShare, 0.0, 1.0) * Ta;
    return InfiltrationWaterTemperature(Ta, f.snowGrid, f.solidSnow);
  }
};

// What one water sub-step hands from phase to phase.
struct WaterSubstep {
  // Demands and input, mm; the input as a flux, m/s.
  double evaporationDemand = 0, silting = 0, snowRunoff = 0, inputFlux = 0;
  double macropore = 0;  // mm
  ColumnUptakeResult up;
  int p = 1;             // deepest evaporation layer
  int h = 1;             // groundwater layer before the flow
  int aFlow = 0;         // top index during the flow
  double packExcess = 0;  // mm the pack released that no soil layer took
  double packIntoSoil[3] = {};  // mm the pack released into soil layers 1 and 2 before and after the flow
  double packIntoSoilAfter[3] = {};  // of it the mm released after the flow
  // The Picard iteration.
  double tile = 0, meanSuction = 0, clipped = 0, riverInf = 0, riverExf = 0;
  // After the flow, m/s unless marked.
  double interflowRate = 0, snowRate = 0;
  double snowToPond = 0;  // mm
  RechargeSplit recharge;
  double q0 = 0, qTop = 0;
  double excess = 0, infiltration = 0;  // mm
  double directRate = 0;
  double left = 0, overflow = 0;  // mm on the surface after the flow, and what the pond passes on
  // mm of water whose concentration a concentration-form surface store holds after the input: under a
  // layered pack the pack's water, the pond's and the input; 0 otherwise.
  double storeWater = 0;
};

// The heat's top boundary: the air temperature times the n-factor, or, with snow on the soil and the snow
// model's energy balance, the snow surface.
inline void HeatSurface(ColumnStepRun& c, const HeatCell& hc) {
  c.nf = c.f.nFactor;
  c.Ts = c.Ta;
  if (!c.SnowSurface()) return;
  MaterialState(c.hp, hc, c.w);
  SnowSurfaceBoundary(c.hp, c.a, c.w, c.Ta, c.f.surfaceTemperatureK, c.s.modelStepSeconds / 60, *c.f.energyBalance,
                      c.Ts, c.nf);
}

// A dump shows the work arrays of the column whole, also where the cell has not written them yet: there
// they must not show the thread's previous cell, or the dump files would depend on the number of threads.
// The flow reads none of these arrays before writing them (the suction at the start of a water sub-step is
// cleared with the sub-step).
inline void ClearDumpedWork(SoilColumn& w, bool heat) {
  double* const water[] = {w.riverIn, w.riverOut, w.psi0, w.theta0, w.thetaIter, w.D, w.thetaWork};
  double* const warmth[] = {w.SE, w.temperature, w.lambda, w.dEdT, w.heatCapacity, w.heatFlux, w.temperatureNew};
  for (double* a : water) std::fill(a - w.snowLayers, a + w.layers + 1, 0.0);
  if (heat) {
    for (double* a : warmth) std::fill(a - w.snowLayers, a + w.layers + 1, 0.0);
    // The cleared conductivities must be computed anew, not kept as the previous cell's inputs would allow.
    std::fill(w.lambdaKept - w.snowLayers, w.lambdaKept + w.layers + 1, 0);
  }
}

// The column of the cell from its soil type and its stacks, the snow pack's layers on top; the table and
// the clay layer the flow reads.
inline void LoadColumn(ColumnStepRun& c) {
  const SoilTableEntry& soil = c.soil;
  const int N = c.N;
  CellState& state = c.state;
  SoilColumn& w = c.w;
  if (c.f.dump) ClearDumpedWork(w, c.heat);
  c.res = CellResult{};
  for (int K = 0; K <= c.V; ++K) c.realTranspiration[K] = 0;
  // The flow sees the frozen share of the water through the liquid saturation of the heat transport.
  w.liquid = c.heat ? w.SE : nullptr;

  for (int j = 1; j <= N; ++j) {
    const size_t l = size_t(SoilLayer(soil, j));
    w.thickness[j] = soil.thickness[l];
    w.thetaSat[j] = soil.theta_sat[l];
    w.thetaRes[j] = soil.theta_res[l];
  }
  w.thickness[0] = 0;
  for (int j = 0; j <= N; ++j) {
    w.theta[j] = state.theta[j];
    w.H[j] = state.hydraulicHeads[j];
    w.z[j] = state.geodeticHeads[j];
    w.q[j] = state.qDown[j];
  }
  if (c.heat)
    for (int j = 1; j <= N; ++j) w.temperature[j] = state.temperature[j];
  if (c.pack) {
    LoadSnowColumn(c.s.snowPack, state.snow, w);
    c.a = SnowTopIndex(c.levels.solid, c.Ns);
    w.z[0] = state.geodeticHeads[0];  // the lowest snow layer rests on the soil surface
    SnowHeights(w, c.a);
  }
  GroundwaterTableState& table = state.table;
  // A column whose table was never placed (no saturated layer at the start of the run) gets it before
  // anything reads it: with a groundwater layer of 0 every head would equal the surface's and the column
  // would never drain.
  if (table.level < 1) table.level = GroundwaterLayerOf(w);
  c.cell.saturatedFeed = !c.s.groundwaterModel && !c.s.externalTable;
  c.tableStore = c.cell.saturatedFeed ? StoreBelowTable(soil, w, TableBySuction(soil, w))
                                      : SaturatedStore(soil, w, GroundwaterLayerOf(w));

  FillCurves(c.s, c.cell, w, -c.Ns, N);

  // The clay layer: the first whose bottom reaches the clay depth.
  c.cell.clayLayer = -9999;
  if (c.f.clayDepth > 0) {
    c.cell.clayLayer = N;
    double depth = 0;
    for (int j = 1; j <= N; ++j) {
      depth += w.thickness[j];
      if (depth >= c.f.clayDepth) {
        c.cell.clayLayer = j;
        break;
      }
    }
  }

  CellTracers& tr = state.tracers;
  for (int k = 0; k < tr.count; ++k) tr.directflow[k] = tr.interflow[k] = tr.baseflow[k] = tr.exfiltration[k] = 0;
}

// How many water sub-steps and heat steps the soil sub-step takes: a trial heat step over the model step
// chooses the number of heat steps; method 3 lets no layer above the table pass more than its own thickness
// in one water sub-step.
inline void PlanSubsteps(ColumnStepRun& c) {
  const ColumnSettings& s = c.s;
  const SoilTableEntry& soil = c.soil;
  const CellForcing& f = c.f;
  SoilColumn& w = c.w;
  int H = 1;
  if (c.heat) {
    FillSolidConductivity(soil, s.snow, w);
    const HeatCell hc{&soil, s.snow, c.a};
    HeatSurface(c, hc);
    H = HeatStepCount(c.hp, hc, w, f.lower.temperature, c.Ta, 1.0, c.nf * c.Ts, s.modelStepSeconds);
    // The state loaded agrees with the freezing curves: later water movements are measured from it.
    NoteSettled(w, c.a + 1, c.N);
  }
  c.notedSurface = c.nf * c.Ts;

  const double T = s.soilSubstepSeconds;
  int n = 1;
  if (s.method == 3) {
    double shortest = T;
    const int level = int(c.state.table.level);
    for (int l = c.a + 1; l <= c.N && (l == c.a + 1 || l < level); ++l) {
      const double liquid = c.heat ? std::max(0.5, w.SE[l]) : 1.0;
      const double kr = f.waterInput != 0 ? 1.0 : RelK<PlainCurves>(s, c.cell, w, l, w.theta[l], liquid);
      if (kr <= 0) continue;
      shortest = std::min(shortest, w.thickness[l] / (kr * LayerKsat(s, soil, l)));
    }
    n = std::max(1, int(std::ceil(T / std::max(s.minStep, shortest))));
  }
  SubstepPlan plan{n, 1, 1};
  if (c.heat) plan = ReconcileSubsteps(H, n);
  c.plan = plan;
  c.n = plan.water;
  c.res.heatSteps = c.heat ? plan.heat : 0;
  c.heatStep = T / plan.heat;
  c.dt = T / c.n;
  c.dtms = 1000.0 * c.dt;
  c.res.substeps = c.n;

  DumpScalars& dx = c.dx;
  dx.realTranspiration = c.realTranspiration;
  dx.V = c.V;
  dx.waterSubsteps = c.n;
  dx.dt = c.dt;
  dx.heatSteps = plan.heat;
  dx.heatPerWater = plan.heatPerWater;
  dx.heatStepSeconds = c.heatStep;
  dx.airTemperature = c.Ta;
}

// Dump mode: the column at the start of the water sub-step.
inline void DumpSnapshot(ColumnStepRun& c) {
  if (!c.f.dump) return;
  c.dx.top = c.a;
  c.dx.surfaceTemperature = c.notedSurface;
  FillDumpRecord(c.s, c.w, c.state, *c.f.dump, c.dx, *c.f.dump->snapshot);
}

// Surface water first meets the transpiration of the vegetation.
inline void MeetTranspiration(VegetationUptake* veg, int32_t V, double& water) {
  for (int K = 1; K <= V; ++K) {
    if (!veg[K].present) continue;
    const double taken = std::min(water, veg[K].demand);
    if (!(taken > 0)) continue;
    veg[K].realTranspiration += taken;
    veg[K].demand -= taken;
    water -= taken;
  }
}

// The demands and the input of the water sub-step, the pond before the flow and the macropores: what the
// soil is offered at its top.
inline void SubstepInput(ColumnStepRun& c, WaterSubstep& x) {
  const ColumnSettings& s = c.s;
  const CellForcing& f = c.f;
  SoilColumn& w = c.w;
  CellTracers& tr = c.state.tracers;
  VegetationUptake* veg = c.veg;
  const int n = c.n;
  for (int K = 1; K <= c.V; ++K) {
    veg[K].demand = c.transpirationDemand[K] / n;
    veg[K].realTranspiration = 0;
  }
  x.evaporationDemand = f.potentialEvaporation / n;
  x.silting = f.siltingWater / n;
  double input = f.waterInput / n;

  for (int j = c.a; j <= c.N; ++j) {
    // The suction at the start of the flow is computed down to the layers the flow reaches; a deeper layer
    // that river exchange brings into reach later in the iteration lies below the table, where it is 0.
    w.inflowBelow[j] = w.D[j] = w.uptake[j] = w.evaporation[j] = w.extraction[j] = w.baseflowOut[j] = w.q[j] =
        w.riverIn[j] = w.riverOut[j] = w.macropore[j] = w.psi0[j] = 0;
    w.theta0[j] = w.thetaIter[j] = w.thetaWork[j] = w.theta[j];
  }
  // On a snow cover part of the water runs off over the snow before it reaches the soil; a layered pack
  // routes its water itself.
  x.snowRunoff = 0;
  if (!c.pack && f.snowGrid && f.solidSnow > 10.0 && input > 0) {
    x.snowRunoff = f.snowRunoffFraction * input;
    input -= x.snowRunoff;
  }
  // The tracer of the water input enters the surface store (the pond with ponding); the transport
  // lets the store decay once with the column. Under a layered pack the concentration form's store holds
  // the concentration of the pack's water and the pond's, into which the input mixes and the snow fallen
  // since the last sub-step (the pack's water beyond what the store held), which comes at the input's
  // concentration: under a pack that is the snow cover's. (Only the tracers read the pack's water here.)
  const double packWater = c.pack && tr.count > 0 ? PackWater(c.levels, c.Ns) : 0.0;
  const double stood = c.state.packStoreWater;
  const double held = stood < 0 ? packWater : std::min(stood, packWater);
  for (int k = 0; k < tr.count; ++k)
    TracerSurfaceInput(tr.info[k], c.ponding, c.pond, input, x.snowRunoff, x.silting, f.siltingIsStorage,
                       tr.arrivingConc ? tr.arrivingConc[k] : tr.inputConc[k],
                       tr.siltingConc ? tr.siltingConc[k] : tr.inputConc[k], tr.value[k][0], false, held,
                       packWater - held, tr.inputConc[k]);
  // Ponded water first meets the transpiration of the vegetation, then all of it is offered to the soil.
  if (c.ponding) {
    c.res.pondInflow += x.snowRunoff + x.silting + input;
    c.pond += x.snowRunoff + x.silting;
    const double pondBefore = c.pond;
    MeetTranspiration(veg, c.V, c.pond);
    c.res.pondEvaporation += pondBefore - c.pond;
    x.snowRunoff = x.silting = 0;
    input += c.pond;
    c.pond = input;
  } else if (f.siltingIsStorage) {
    MeetTranspiration(veg, c.V, x.silting);
    input += x.silting;
    x.silting = 0;
  }
  // The water the vegetation took from the surface left with its tracer, as it does from a pond. (0 without
  // tracers: only their transport reads it.)
  x.storeWater = packWater > 0 ? packWater + input + x.snowRunoff : 0.0;
  x.inputFlux = input / c.dtms;

  // Macropores take water from the surface, not through a snow pack.
  x.macropore = 0;
  const bool lakeAllows = s.lakeModel == 0 || (s.lakeModel == 1 && (!f.lakeCell || c.pond < 1));
  if (lakeAllows && c.a == 0) x.macropore = MacroporeInfiltration(c.soil, x.inputFlux, c.dtms, w);
}

// Root water uptake and soil evaporation, then the groundwater table before the flow: the baseflow drains
// the column from the groundwater layer down (or feeds it from below).
inline void UptakeAndTableBeforeFlow(ColumnStepRun& c, WaterSubstep& x) {
  const ColumnSettings& s = c.s;
  const SoilTableEntry& soil = c.soil;
  GroundwaterTableState& table = c.state.table;
  // From method 12 on the roots and the soil's evaporation leave the ice of a frozen layer (as it was noted
  // when its temperature last agreed with its curve: water that moved since is liquid).
  const double* ice = c.heat && IsHeatMethod12(c.hp.method) ? c.w.iceSettled : nullptr;
  x.up = ColumnRootUptake(soil, table.level, x.evaporationDemand, soil.EvapMaxDepth, c.dt, c.veg, c.V, c.w, ice);
  x.p = std::max(1, int(x.up.deepestEvaporationLayer));

  if (!s.groundwaterModel && !s.externalTable)
    table.baseflow =
        ExponentialBaseflow(c.f.qbRedFactor, c.f.kelsqlat, table.distance, s.soilSubsteps, c.dtms, c.n);
  x.h = BaseflowBeforeFlow(soil, c.dt, c.w, table);
  c.cell.g = x.h;
  c.cell.groundwaterDistance = table.distance;
}

// Heat steps of the water sub-step, before its flow: freezing and thawing change the liquid share the
// flow sees. A snow surface follows the pack's temperatures heat step by heat step. From method 12 on the
// water that roots, baseflow and macropores took or brought since the last flow first settles its latent
// heat.
inline void HeatBeforeFlow(ColumnStepRun& c) {
  if (!c.heat) return;
  const CellForcing& f = c.f;
  const HeatCell hc{&c.soil, c.s.snow, c.a};
  if (IsHeatMethod12(c.hp.method))
    KeepLatentHeatOfMovedWater(c.hp, hc, c.w, c.a + 1, c.N, c.w.macropore, c.dt, c.WaterTemperature(c.a));
  if (c.SnowSurface()) {
    for (int k = 0; k < c.plan.heatPerWater; ++k) {
      HeatSurface(c, hc);
      c.notedSurface = c.nf * c.Ts;
      HeatSteps(c.hp, hc, c.w, 1, c.heatStep, f.lower, c.Ta, 1.0, c.nf * c.Ts, &c.energy);
    }
  } else {
    HeatSurface(c, hc);
    HeatSteps(c.hp, hc, c.w, c.plan.heatPerWater, c.heatStep, f.lower, c.Ta, 1.0, c.nf * c.Ts, &c.energy);
  }
}

// The heat steps before the flow of columns in step (their plans agree, an implicit method): the columns
// under a snow surface take theirs alone, the others side by side, each with what HeatBeforeFlow gives it.
inline void HeatBeforeFlow(ColumnStepRun* const* columns, int count) {
  if (count == 1 || !columns[0]->heat) {
    for (int i = 0; i < count; ++i) HeatBeforeFlow(*columns[i]);
    return;
  }
  HeatStepsOfColumn together[kColumnsInStep];
  int k = 0;
  for (int i = 0; i < count; ++i) {
    ColumnStepRun& c = *columns[i];
    if (c.SnowSurface()) {
      HeatBeforeFlow(c);
      continue;
    }
    const HeatCell hc{&c.soil, c.s.snow, c.a};
    if (IsHeatMethod12(c.hp.method))
      KeepLatentHeatOfMovedWater(c.hp, hc, c.w, c.a + 1, c.N, c.w.macropore, c.dt, c.WaterTemperature(c.a));
    HeatSurface(c, hc);
    together[k++] = HeatStepsOfColumn{hc, &c.w, &c.f.lower, 1.0, c.nf * c.Ts, &c.energy};
  }
  if (k > 0) HeatSteps(columns[0]->hp, together, k, columns[0]->plan.heatPerWater, columns[0]->heatStep);
}

// The pack's new top after its layers settled: the lowest level holds no snow of its own.
inline void RestackSnow(ColumnStepRun& c) {
  c.levels.solid[0] = c.levels.liquid[0] = 0;
  c.a = SnowTopIndex(c.levels.solid, c.Ns);
  SnowHeights(c.w, c.a);
}

// Water the pack released at its bottom (mm, at `temperature`) fills the two top soil layers; what they
// cannot take runs off. Adds to the water each layer took (packIntoSoil) and returns what ran off. From
// method 12 on the layers take the heat of the water.
inline double ReleaseIntoTopSoil(ColumnStepRun& c, WaterSubstep& x, double released, double temperature) {
  SoilColumn& w = c.w;
  const double before[3] = {0, w.theta[1], w.theta[2]};
  const double excess = ReleaseIntoSoil(released, w);
  double into[3] = {};
  for (int l = 1; l <= 2; ++l) {
    into[l] = (w.theta[l] - before[l]) * 1000 * w.thickness[l];
    x.packIntoSoil[l] += into[l];
  }
  c.res.packReleased += released;
  if (IsHeatMethod12(c.hp.method))
    KeepLatentHeatOfMovedWater(c.hp, HeatCell{&c.soil, c.s.snow, c.a}, w, 1, 2, into, 0.001, temperature);
  return excess;
}

// The pack turns the water of its layers into ice and liquid water by their temperatures; what it
// releases at its bottom enters the top soil layers.
inline void PackBeforeFlow(ColumnStepRun& c, WaterSubstep& x) {
  x.packExcess = 0;
  if (!c.pack) return;
  double releasedAt = 0;
  const double r = UpdateSnowLayers(c.s.snowPack, c.levels, c.w, &releasedAt);
  RestackSnow(c);
  NoteSettled(c.w, c.a + 1, 0);
  x.packExcess = ReleaseIntoTopSoil(c, x, r, releasedAt);
}

// The heat the water of the flow moved: the latent heat of what froze or thawed where it arrived or left
// (in the snow layers always, from method 12 on in the soil as well) and, from method 12 on, the sensible
// heat of the temperature it brought, with the fluxes the water balance of the sub-step used. (The water the
// macropores and the pack put into the soil before the flow has brought its heat there already.)
inline void HeatAfterFlow(ColumnStepRun& c, const WaterSubstep& x) {
  if (!c.heat) return;
  const int a = x.aFlow;
  const HeatCell hc{&c.soil, c.s.snow, a};
  SoilColumn& w = c.w;
  if (IsHeatMethod12(c.hp.method)) {
    MaterialState(c.hp, hc, w);
    CarryHeatWithWater(w, a, c.dt, LowerBoundaryTemperature(c.f.lower, w), c.WaterTemperature(a),
                       c.hp.rhoWater * c.hp.cWater);
    KeepCarriedHeat(c.hp, hc, w, a + 1, c.N);
  } else if (c.pack && a < 0) {
    KeepLatentHeatOfMovedWater(c.hp, hc, w, a + 1, 0);
  }
}

// The Picard iteration of the flow, from the water contents after uptake, the groundwater handling, heat
// and snow: heads, river exchange, fluxes, the redistribution of saturation excess and the new water
// contents until the largest change falls below the tolerance (fivefold from iterate kSettlingIterate on) or
// max_iterations is reached. An iteration stopped by max_iterations whose cuts swing at every iterate to its
// end (kSwingIterates) is taken again from its start with those cuts held (HoldSwingingLimits,
// FloorOfLayer), so that it settles on one of them instead of keeping a state that hangs on whether
// max_iterations is odd or even. Every other iteration, however slowly it settles, ends where the flow
// takes it: nothing is held in it.
template <class Curves>
void PicardIteration(ColumnStepRun& c, WaterSubstep& x) {
  const ColumnSettings& s = c.s;
  CellHydraulics& cell = c.cell;
  const CellForcing& f = c.f;
  SoilColumn& w = c.w;
  CellResult& res = c.res;
  const int a = c.a, p = x.p, h = x.h;
  const double dt = c.dt;
  x.aFlow = a;
  for (int j = a; j <= c.N; ++j) w.theta0[j] = w.thetaIter[j] = w.thetaWork[j] = w.theta[j];
  RiverCell river = f.river;
  river.groundwaterDistance = c.state.table.distance;
  river.lake = f.lakeCell;
  river.pondingStorage = c.pond;
  river.available = std::max(0.0, f.riverShare - res.riverTaken);
  double tol = s.maxError;
  int m = 0;
  double change = 0, tile = 0, meanSuction = 0, clipped = 0, riverInf = 0, riverExf = 0;
  const double entering = KsatColumn(s, cell, w, x.inputFlux);
  const bool iceStays = c.heat && IsHeatMethod12(c.hp.method) && w.liquid;
  // Only the last iterates before max_iterations can mark a swing: the swings are tracked from there.
  const int tracked = FirstTrackedIterate(s.maxIterations);
  for (bool holding = false;; holding = true) {
    if (holding) {
      // Taken again from the start of the flow: its water contents, and the fluxes, lateral outflows and
      // river rates the water sub-step set to 0 before it (SubstepInput; nothing up to the flow writes them,
      // and snow layers above the top the pack had then are written by the first iterate before they are
      // read), with nothing held yet.
      for (int j = a; j <= c.N; ++j) {
        w.theta[j] = w.thetaIter[j] = w.thetaWork[j] = w.theta0[j];
        w.q[j] = w.D[j] = w.riverIn[j] = w.riverOut[j] = 0;
        w.heldAtFloor[j] = w.limitCase[j] = w.limitSwitches[j] = 0;
      }
    }
    tol = s.maxError;
    m = 0;
    int counter = 0;
    riverInf = riverExf = 0;
    FillIceFactors(s, w, a + 1, c.N);
    if (iceStays) HoldIce(s, cell, w, a + 1, c.N);
    do {
      LayerHeadsWith<Curves>(s, cell, w, a, m, p, meanSuction);
      DeepestLayerHeadWith<Curves>(s, cell, w, m);
      if (s.groundwaterModel) RiverExchange(c.riverSettings, c.soil, river, w, h, dt, riverInf, riverExf);
      if (!FluxesOnKsatColumn<Curves>(s, cell, w, a, p, f.drainageDistance, entering, dt, tile))
        ++res.limiterUnsettled;
      ++m;
      const bool settling = holding && m >= kSettlingIterate;
      const bool tracking = !holding && m >= tracked;
      if (tracking && m == tracked) StartTrackingSwings(w, a);
      if (settling)
        HoldSwingingLimits(cell, w, a, DeepestFluxInterface(s, cell, w, p));
      else if (tracking)
        TrackLimitSwings(w, a, DeepestFluxInterface(s, cell, w, p));
      RedistributeSaturationExcess(s, cell, w, a, 10, p, dt, riverInf, riverExf, settling, w.swinging, tracking);
      if (tracking) TrackFloorSwings(w, a, DeepestRedistributedLayer(s, cell, w, p));
      if (m == kSettlingIterate) tol = 5 * s.maxError;
      change = UpdateWaterContent(s, cell, w, a, m, p, dt, counter, clipped);
      if (iceStays) IceFactorsOfHeldIce(w, a + 1, c.N);
    } while (change > tol && double(m) < s.maxIterations);
    res.totalIterations += m;
    if (holding || !(change > tol) || !MarkSwings(w, a)) break;
  }
  res.iterations = m;
  res.lastChange = change;
  if (change > tol) {  // stopped by max_iterations
    ++res.unconverged;
    res.unconvergedIterations = m;
    res.unconvergedChange = std::max(res.unconvergedChange, change);
  }
  // The drains' water as the iteration left it (the redistribution may have cut the lateral outflows).
  x.tile = TileDrainage(cell, w);
  x.meanSuction = meanSuction;
  x.clipped = clipped;
  x.riverInf = riverInf;
  x.riverExf = riverExf;
}

// After the flow the pack settles again; the water the flow brought it beyond what it holds leaves at its
// bottom into the soil, as before the flow, and only what the soil cannot take runs off. (Run off at once,
// the water that passes through the pack in a soil sub-step would run off by the number of its water
// sub-steps: the more of them, the more of it reaches the soil before the flow of the next.)
inline void PackAfterFlow(ColumnStepRun& c, WaterSubstep& x) {
  if (c.pack) {
    double releasedAt = 0;
    const double r = UpdateSnowLayers(c.s.snowPack, c.levels, c.w, &releasedAt);
    RestackSnow(c);
    NoteSettled(c.w, c.a + 1, 0);
    const double into[3] = {0, x.packIntoSoil[1], x.packIntoSoil[2]};
    x.packExcess += ReleaseIntoTopSoil(c, x, r, releasedAt);
    for (int l = 1; l <= 2; ++l) x.packIntoSoilAfter[l] = x.packIntoSoil[l] - into[l];
  }
  if (x.packExcess > 0) c.res.packExcess += x.packExcess;
}

// Range checks of the dump mode, on the state after the flow; an event writes the dump and may repair
// the column.
inline void DumpChecks(ColumnStepRun& c, const WaterSubstep& x, int sub) {
  const ColumnDumpCell* dump = c.f.dump;
  if (!dump) return;
  SoilColumn& w = c.w;
  GroundwaterTableState& table = c.state.table;
  DumpScalars& dx = c.dx;
  const bool heat = c.heat;
  const SoilDumpRecord& snap = *dump->snapshot;
  const double* startT = heat ? snap.heatColumn[kDumpTemperature].data() + snap.layout.snowLayers : nullptr;
  SoilDumpCheckInput ci;
  ci.snowLayers = snap.layout.snowLayers;
  ci.soilLayers = c.N;
  ci.baseflow = table.baseflow;
  ci.theta = w.theta;
  ci.thetaSat = w.thetaSat;
  ci.temperature = heat ? w.temperature : nullptr;
  ci.temperatureStart = startT;
  ci.top = c.a;
  ci.surfaceBound = c.notedSurface;
  const SoilDumpEvents e = CheckSoilColumn(ci);
  if (e.Any()) {
    dx.rootLayer = int32_t(x.up.deepestRootLayer);
    dx.meanSuction = x.meanSuction;
    dx.inputFlux = x.inputFlux;
    dx.top = c.a;
    dx.surfaceTemperature = c.nf * c.Ts;
    FillDumpRecord(c.s, w, c.state, *dump, dx, *dump->current);
    if (dump->sink) dump->sink->Event(e, sub, snap, *dump->current, snap.surfaceTemperature);
    if (c.s.dump.repairAfterDump && !c.s.dump.closeAfterDump)
      RepairSoilColumn(e, SoilDumpRepairInput{c.N, &table.baseflow, w.theta, w.thetaSat,
                                              heat ? w.temperature : nullptr, startT, c.nf * c.Ta});
  }
  dx.rootLayer = int32_t(x.up.deepestRootLayer);
  dx.meanSuction = x.meanSuction;
  dx.inputFlux = x.inputFlux;
}

// Below the surface after the flow: the river water taken, the interflow, the snow pack's lateral runoff,
// the groundwater table's new position and the recharge of the sub-step.
inline void SubsurfaceAfterFlow(ColumnStepRun& c, WaterSubstep& x) {
  const ColumnSettings& s = c.s;
  SoilColumn& w = c.w;
  GroundwaterTableState& table = c.state.table;
  const int h = x.h;
  const double dt = c.dt, dtms = c.dtms;
  // River water is booked as its mean rate over the model step, so that a cell with several water
  // sub-steps takes each litre once.
  if (c.riverTaking) c.res.riverTaken += x.riverInf * s.cellsize * s.cellsize * dt / s.modelStepSeconds;

  // The interflow of the layers above the table and the water of drains at or below it (the only lateral
  // outflow of those layers).
  x.interflowRate = 0;
  for (int j = 1; j <= c.N; ++j) x.interflowRate += w.D[j];
  // The water leaving the snow layers sideways is runoff of the pack: into the pond, or directly off.
  x.snowRate = x.snowRunoff / dtms;
  x.snowToPond = 0;
  if (c.pack) {
    double side = 0;
    for (int j = x.aFlow + 1; j <= 0; ++j) side += w.D[j];
    c.res.packRunoff += side * dtms;
    if (c.ponding) {
      x.snowToPond = side * dtms;
      c.res.pondInflow += x.snowToPond;
    } else {
      x.snowRate += side;
    }
  }

  const bool bySuction = c.cell.saturatedFeed;
  const TableMove move =
      bySuction ? TableAfterFlowBySuction(c.soil, w, table) : TableAfterFlow(c.soil, h, dt, w, table, s.externalTable);
  c.lastMove = move;
  // The recharge is the water that crossed the table, wherever the table went in the sub-step: the
  // saturated zone's store is taken from the water contents themselves, before the sub-step's roots,
  // baseflow and water from below and after its flow. A table that follows the suction of the lowest
  // unsaturated layer moves smoothly through the layers, and so does the water below it; the store of the
  // other tables counts the water of the groundwater layer and every layer below it.
  TableExchange ex;
  ex.layer = h;
  ex.storeBefore = c.tableStore;
  ex.storeAfter = bySuction ? StoreBelowTable(c.soil, w, move.newPosition)
                            : SaturatedStore(c.soil, w, GroundwaterLayerOf(w));
  ex.dt = dt;
  ex.baseflow = table.baseflow;
  ex.externalTable = s.externalTable;
  c.tableStore = ex.storeAfter;
  x.recharge = SplitRecharge(GroundwaterTableExchange(w, ex));
}

// Surface runoff: what the top of the column (the soil, or the top of the snow pack) did not take of the
// water offered, and water the column pushed up through it; with ponding, what the pond cannot hold.
inline void SurfaceAfterFlow(ColumnStepRun& c, WaterSubstep& x) {
  const SoilColumn& w = c.w;
  const double dtms = c.dtms;
  x.q0 = w.q[0];
  x.qTop = w.q[x.aFlow];
  x.excess = (x.inputFlux + x.qTop + x.snowRate) * dtms;
  if (c.ponding) x.excess -= c.pond - x.macropore;
  x.excess = std::max(0.0, x.excess);
  x.infiltration = x.q0 < 0 ? -x.q0 * dtms : 0.0;
  x.directRate = x.excess / dtms + w.inflowBelow[0] + x.silting / dtms;
  x.left = x.overflow = 0;
  if (c.ponding) {
    // The water left on the surface after the flow; what the pond cannot hold runs off. A lake's pond
    // keeps it: routing lets out what stands above the lake's top.
    x.left = (w.inflowBelow[0] + x.inputFlux + x.qTop) * dtms + x.snowToPond;
    if (c.f.maxPonding < x.left && !c.f.lakeHoldsPond) {
      x.overflow = x.left - c.f.maxPonding;
      x.directRate = x.overflow / dtms;
      c.pond = c.f.maxPonding;
      x.excess = 0;
    } else {
      c.pond = x.left;
      x.directRate = 0;
    }
  }
}

// Tracers: the macropore water takes its share of the surface store into the soil, the transport carries
// the rest with the fluxes of the sub-step, and the direct flow takes what stays on the surface (or what
// overflows the pond).
inline void TracersAfterFlow(ColumnStepRun& c, const WaterSubstep& x) {
  CellTracers& tr = c.state.tracers;
  if (tr.count <= 0) return;
  const ColumnSettings& s = c.s;
  SoilColumn& w = c.w;
  CellResult& res = c.res;
  const GroundwaterTableState& table = c.state.table;
  const bool ponding = c.ponding;
  const double dt = c.dt, dtms = c.dtms;
  double surfaceRate = ponding ? std::max(0.0, x.left) / dtms : x.excess / dtms;
  // Groundwater pushed up through the top carries the groundwater's tracer to the surface.
  const double risenMm = w.inflowBelow[0] * dtms;
  // Under a layered pack the store holds the tracer of the water that entered the pack, which the pack
  // keeps as its own water until it leaves: into the soil, released or through the pack's bottom, or as
  // runoff. Each takes the share its water is of all of it, so that a little runoff from a pack that
  // holds the input does not carry the input's whole tracer.
  const double packHeld = c.pack ? PackWater(c.levels, c.Ns) : 0.0;
  const double packInto = x.packIntoSoil[1] + x.packIntoSoil[2];
  const bool packGave = c.pack && (packHeld > 0 || packInto > 0 || x.packExcess > 0);
  // The content form's store under a pack without ponding gives its amount out by these shares.
  const bool packStore = packGave && !ponding;
  const double packRunoff = packStore ? x.excess + x.packExcess : 0.0;
  // The concentration form's store is the water of the pack and of the pond on it: after the flow, what the
  // pack holds, the water on it or run off over it and what the pack released that no soil layer took
  // (storeAfter), and what it gave the soil. Its concentration spreads over that water, less what the soil
  // pushed up into it (which comes with its own tracer in the transport), as the content form's amount does.
  const double storeAfter = packHeld + (ponding ? std::max(0.0, x.left - risenMm) : x.excess) + x.packExcess;
  const double storeBeforeUp = storeAfter + packInto + x.infiltration - std::max(0.0, x.q0) * dtms;
  for (int k = 0; k < tr.count; ++k) {
    double* T = tr.value[k];
    if (tr.info[k].evaporating != 0) {
      if (!packGave) continue;
      if (storeBeforeUp > 0 && x.storeWater > 0) T[0] *= x.storeWater / storeBeforeUp;
      // The pack's release before the flow is in the water the layer held at its start (the transport
      // counts it at the layer's concentration); it came at the store's. The release after the flow reaches
      // the layer in the transport, on top of what the flow left there.
      for (int l = 1; l <= 2; ++l) {
        const double water = ConcentrationFormWater(w, l, dt);
        const double before = x.packIntoSoil[l] - x.packIntoSoilAfter[l];
        if (before > 0 && water > 0) T[l] = (T[l] * std::max(0.0, water - before) + T[0] * before) / water;
      }
    } else if (packStore && packInto > 0) {
      // The release before the flow is in the water the layers held when the flow began; the release after
      // it stays in the store, which the transport hands to the layers after the flow.
      const double all = packHeld + packInto + x.infiltration + packRunoff;
      double given = 0;
      for (int l = 1; l <= 2; ++l) {
        const double part = T[0] * (x.packIntoSoil[l] - x.packIntoSoilAfter[l]) / all;
        T[l] += part;
        given += part;
      }
      T[0] -= given;
    }
  }
  if (packStore) surfaceRate = (packHeld + packRunoff + x.packIntoSoilAfter[1] + x.packIntoSoilAfter[2]) / dtms;
  c.state.packStoreWater = packHeld;
  // The macropores took their water before groundwater's rose into the pond, which the pond's water after
  // the flow holds: the store they shared is the water without it.
  TracerIntoMacropores(w, tr.info, tr.count, tr.value, dt,
                       x.macropore + x.infiltration + surfaceRate * dtms - (ponding ? risenMm : 0.0));
  TracerSubstep ts;
  ts.groundwaterLayer = int(table.level);
  ts.dt = dt;
  ts.c = dtms;
  ts.surfaceRate = surfaceRate;
  ts.interflowTotal = 0;
  for (int j = 1; j <= c.N; ++j) ts.interflowTotal += w.D[j];
  ts.baseflowTotal = table.baseflow;
  ts.exfiltrationTotal = x.riverExf;
  ts.groundwaterModel = s.groundwaterModel;
  ts.groundwaterConc = tr.groundwaterConc;
  ts.askedBaseflow = c.askedBaseflow;
  ts.exchangeMoved = tr.exchangeMoved;
  ts.risenInStore = ponding;
  ts.decayPower = 1.0 / c.n;
  if (packGave) {
    ts.storeAfterFlow = storeAfter;
    ts.arrivedAfterFlow = x.packIntoSoilAfter;
    ts.arrivedLayers = 2;
    ts.arrivedFromContentStore = packStore;
  }
  TracerCellIO io{tr.value, tr.start, tr.risenWork, tr.interflowWork, tr.baseflowWork, tr.exfiltrationWork};
  const TracerFault fault = TracerTransport(ts, w, tr.info, tr.count, io);
  if (fault.layer != 0 && res.tracerFaultLayer == 0) {
    res.tracerFaultLayer = fault.layer;
    res.tracerFaultTracer = fault.tracer;
  }
  const double directMm = x.directRate * dtms;
  const double interflowMm = x.interflowRate * dtms;
  const bool siltingRunoff = !ponding && !c.f.siltingIsStorage && x.silting > 0;
  const double baseflowMm = std::max(0.0, table.baseflow) * dtms, exfiltrationMm = x.riverExf * dtms;
  const double otherSurfaceMm = packGave ? storeAfter : (ponding ? x.left - risenMm : x.excess);
  // What the pack released that no soil layer took runs off with the direct flow, from the store.
  c.directWater += directMm + x.packExcess;
  c.interflowWater += interflowMm;
  c.baseflowWater += baseflowMm;
  c.exfiltrationWater += exfiltrationMm;
  for (int k = 0; k < tr.count; ++k) {
    const TracerInfo& info = tr.info[k];
    double& A = tr.value[k][0];
    if (s.groundwaterModel && tr.risenWork) TracerRisenToSurface(info, risenMm, otherSurfaceMm, tr.risenWork[k], A);
    double qd;
    if (ponding) {
      qd = 0;
      if (x.overflow > 0) {
        if (info.evaporating != 0) {
          qd = A;
        } else {
          qd = std::min(info.max_conc * x.directRate * dtms, x.left > 0 ? x.overflow / x.left * A : 0.0);
          A -= qd;
        }
      }
    } else if (packStore && info.evaporating == 0) {
      // The pack keeps the share of the water it holds.
      const double out = packRunoff + risenMm;
      qd = out > 0 ? std::min(info.max_conc * out, A * out / (packHeld + out)) : 0.0;
      A -= qd;
    } else {
      // The infiltrating share has left the store with the transport already.
      qd = TracerDirectFlow(info, x.directRate, 0.0, dtms, A);
    }
    if (siltingRunoff && tr.siltingConc) {
      if (info.evaporating != 0)
        qd = WeightedMean(tr.siltingConc[k], qd, x.silting, directMm - x.silting);
      else
        qd += x.silting * tr.siltingConc[k];
    }
    if (info.evaporating != 0) {
      // flow-weighted, divided at the end of the cell
      tr.directflow[k] += qd * directMm + (x.packExcess > 0 ? A * x.packExcess : 0.0);
      tr.interflow[k] += tr.interflowWork[k] * interflowMm;
      tr.baseflow[k] += tr.baseflowWork[k] * baseflowMm;
      tr.exfiltration[k] += tr.exfiltrationWork[k] * exfiltrationMm;
    } else {
      tr.directflow[k] += qd;
      tr.interflow[k] += tr.interflowWork[k];
      tr.baseflow[k] += tr.baseflowWork[k];
      tr.exfiltration[k] += tr.exfiltrationWork[k];
    }
  }
}

// The outputs of the water sub-step, added to the soil sub-step's sums.
inline void BookSubstep(ColumnStepRun& c, const WaterSubstep& x) {
  CellResult& res = c.res;
  const double dtms = c.dtms;
  // Water the limits of the water content added or removed is taken from or given to the runoff, so the
  // balance of the cell still closes.
  double direct = x.directRate * dtms;
  const double clippedMm = 1000 * x.clipped;
  res.clipped += clippedMm;
  if (clippedMm < 0) {
    direct -= clippedMm;  // water no layer could hold runs off
  } else {
    const double fromRunoff = std::min(clippedMm, direct);
    direct -= fromRunoff;
    res.unaccounted += clippedMm - fromRunoff;
  }

  res.drainage += x.tile * dtms;
  res.riverInfiltration += x.riverInf * dtms;
  res.riverExfiltration += x.riverExf * dtms;
  res.directflow += direct;
  res.interflow += x.interflowRate * dtms;
  res.macropore += x.macropore;
  for (int K = 1; K <= c.V; ++K) c.realTranspiration[K] += c.veg[K].realTranspiration;
  c.realTranspiration[0] += x.up.realTranspiration0;
  res.transpiration0 += x.up.realTranspiration0;
  res.soilEvaporation += x.up.soilEvaporation;
  res.recharge += x.recharge.recharge;
  res.percolation += x.recharge.percolation;
  res.capillaryRise += x.recharge.capillaryRise;
  res.infiltrationExcess += x.excess;
  res.totalInfiltration += x.infiltration;
  res.rootDepth = x.up.rootDepth;
  res.surfaceFlux = -x.q0 * dtms;
  c.drained += c.state.table.baseflow * dtms;
}

// End of the cell: the column back into its stacks, the tracers of the runoff, thaw depth and the snow
// pack's totals.
inline void StoreColumn(ColumnStepRun& c) {
  SoilColumn& w = c.w;
  CellState& state = c.state;
  CellResult& res = c.res;
  GroundwaterTableState& table = state.table;
  const int N = c.N;
  const int h = std::clamp(int(table.level), 1, N);
  res.storageCoefficient = StorageCoefficient(c.soil, h, w, c.lastMove);
  res.baseflow = c.drained;
  state.ponding = c.pond;
  for (int j = 1; j <= N; ++j) {
    state.theta[j] = w.theta[j];
    state.hydraulicHeads[j] = w.H[j];
    state.geodeticHeads[j] = w.z[j];
    state.qDown[j] = w.q[j];
  }
  // The tracer of the runoff of the soil sub-step: amounts, or concentrations weighted by the water.
  CellTracers& tr = state.tracers;
  for (int k = 0; k < tr.count; ++k) {
    if (tr.info[k].evaporating == 0) continue;
    tr.directflow[k] = c.directWater > 0 ? tr.directflow[k] / c.directWater : tr.value[k][0];
    tr.interflow[k] = c.interflowWater > 0 ? tr.interflow[k] / c.interflowWater : 0.0;
    tr.baseflow[k] = c.baseflowWater > 0 ? tr.baseflow[k] / c.baseflowWater : 0.0;
    tr.exfiltration[k] = c.exfiltrationWater > 0 ? tr.exfiltration[k] / c.exfiltrationWater : 0.0;
  }
  if (c.heat) {
    for (int j = 1; j <= N; ++j) state.temperature[j] = w.temperature[j];
    res.heatTop = c.energy.top;
    res.heatBottom = c.energy.bottom;
    if (c.f.freezingThresholds) {
      for (int j = 0; j <= N; ++j) w.freezingThreshold[j] = c.f.freezingThresholds[j];
      res.thawDepth = ThawDepth(w, c.f.lower.temperature);
      if (c.s.groundwaterModel) res.frozenInGroundwater = FrozenSoilInGroundwater(w, h, res.thawDepth);
    }
  }
  if (c.pack) {
    res.snow = StoreSnowColumn(c.s.snowPack, state.snow, w);
    state.upperIndexSnow = res.snow.upperIndex;
    // Water the pack released that no soil layer could take runs off.
    res.directflow += res.packExcess;
    res.infiltrationExcess += res.packExcess;
  }
}

// The water sub-steps of `count` columns whose plans agree, in step: each column goes through the phases of
// a water sub-step in their order, and the heat steps of the columns are taken side by side.
void WaterSubsteps(ColumnStepRun* const* columns, const bool* falling, int count) {
  for (int sub = 1; sub <= columns[0]->n; ++sub) {
    WaterSubstep xs[kColumnsInStep];
    for (int i = 0; i < count; ++i) {
      ColumnStepRun& c = *columns[i];
      DumpSnapshot(c);
      SubstepInput(c, xs[i]);
      UptakeAndTableBeforeFlow(c, xs[i]);
    }
    HeatBeforeFlow(columns, count);
    for (int i = 0; i < count; ++i) {
      ColumnStepRun& c = *columns[i];
      WaterSubstep& x = xs[i];
      PackBeforeFlow(c, x);
      if (falling[i])
        PicardIteration<FallingCurves>(c, x);
      else
        PicardIteration<PlainCurves>(c, x);
      HeatAfterFlow(c, x);
      PackAfterFlow(c, x);
      DumpChecks(c, x, sub);
      SubsurfaceAfterFlow(c, x);
      SurfaceAfterFlow(c, x);
      TracersAfterFlow(c, x);
      BookSubstep(c, x);
    }
  }
}

}  // namespace

void SoilColumnSteps(const ColumnSettings& s, const ColumnStepCell* cells, int count, int32_t V) {
  count = std::clamp(count, 0, kColumnsInStep);
  std::optional<ColumnStepRun> runs[kColumnsInStep];
  ColumnStepRun* columns[kColumnsInStep] = {};
  bool falling[kColumnsInStep] = {};
  for (int i = 0; i < count; ++i) {
    const ColumnStepCell& k = cells[i];
    ColumnStepRun& c = runs[i].emplace(s, *k.cell, *k.f, k.veg, k.transpirationDemand, k.realTranspiration, V,
                                       *k.state, *k.w, *k.res);
    columns[i] = &c;
    falling[i] = FallingCurvesFor(s, *k.cell);
    LoadColumn(c);
    PlanSubsteps(c);
  }
  // The columns go through their water sub-steps in step where their heat steps can be taken side by side
  // (an implicit method) and their plans agree; a dump shows one column at a time.
  bool inStep = count > 1 && s.heat && s.heatParameters.method >= 11;
  for (int i = 0; i < count && inStep; ++i) {
    const SubstepPlan& plan = columns[i]->plan;
    const SubstepPlan& first = columns[0]->plan;
    inStep = !cells[i].f->dump && plan.water == first.water && plan.heat == first.heat &&
             plan.heatPerWater == first.heatPerWater;
  }
  if (inStep) {
    WaterSubsteps(columns, falling, count);
  } else {
    for (int i = 0; i < count; ++i) WaterSubsteps(columns + i, falling + i, 1);
  }
  for (int i = 0; i < count; ++i) StoreColumn(*columns[i]);
}

void SoilColumnStep(const ColumnSettings& s, CellHydraulics& cell, const CellForcing& f, VegetationUptake* veg,
                    const double* transpirationDemand, double* realTranspiration, int32_t V, CellState& state,
                    SoilColumn& w, CellResult& res) {
  const ColumnStepCell one{&cell, &f, veg, transpirationDemand, realTranspiration, &state, &w, &res};
  SoilColumnSteps(s, &one, 1, V);
}
