// Tracers carried with the water of one soil column (one cell) in a water sub-step. Every tracer is held
// per layer either as an amount (content form: concentration times water in mm) or as the concentration
// of the layer's water (concentration form, for tracers that evaporate and so concentrate in the soil).
// Index 0 of a tracer column is the surface store of the cell, 1..N the soil layers from the top.
//
// The water comes from the SoilColumn of the cell (column.h): theta0 (start of the sub-step), theta (after
// the flow), thetaSat, thickness, z, q, D, baseflowOut, riverIn, riverOut, inflowBelow and the river
// concentrations; a river or groundwater exchange that did not happen is zero there. Rates are m/s; the
// flux across the lower boundary of layer l (q[l]) is positive upward, q[0] is the surface flux (negative:
// infiltration). c = 1000·dt turns a rate into mm per sub-step. The functions keep no state and allocate
// nothing: every array belongs to the caller's row work storage, so they may run on the OpenMP worker
// threads one cell per call.
#pragma once

#include "framework/weightedmean.h"
#include "setup/tracerini.h"
#include "unsatzone/column.h"

// The water (mm) of layer l whose concentration a concentration-form tracer holds before the transport moves
// the water of the exchange below the table with its tracer (the baseflow without the groundwater model,
// groundwater's exchange with it, MoveExchangeTracer): the water content at the start of the flow (theta0)
// with what that exchange drained from the layer and what it put into it before the flow undone.
inline double ConcentrationFormWater(const SoilColumn& c, int l, double dt) {
  return (c.theta0[l] * c.thickness[l] + (c.baseflowOut[l] - c.inflowBelow[l]) * dt) * 1000;
}

// The scalars of the water sub-step the transport reads.
struct TracerSubstep {
  int groundwaterLayer = 1;   // g, after the table update of the sub-step
  double dt = 0;              // s
  double c = 0;               // 1000·dt
  double surfaceRate = 0;          // R0: water rate of the surface store besides the infiltration
  double interflowTotal = 0;       // m/s of the cell (divisor of the concentration-form interflow output)
  double baseflowTotal = 0;        // the cell's "baseflow" (divisor of the concentration-form baseflow output)
  double exfiltrationTotal = 0;    // m/s of the cell (divisor of the concentration-form exfiltration output)
  // With the groundwater model the exchange below the table (baseflowOut, inflowBelow) is groundwater's: its
  // water leaves no tracer to the transport's baseflow. In the content form it moves with its tracer at the
  // concentration groundwater's layer 1 mixed to at the cell in its last sub-step (groundwaterConc[k]), to
  // which the saturated part was set then: what the column gives, what it takes, what rises to the surface.
  // The part of the rate groundwater asked (askedBaseflow, m/s) that no layer could give stays in the column
  // with its tracer: groundwater moved its water on all the same, and leaves it out of its mixing while the
  // column owes it. The concentration form's concentrations are those of the water after the exchange, which
  // groundwater set them to; what rose to the surface leaves at the concentration of the water below the
  // table.
  bool groundwaterModel = false;
  const double* groundwaterConc = nullptr;
  double askedBaseflow = 0;
  // The tracer of that exchange is in the layers already: a state written by a version whose groundwater
  // put it there when it moved the water (into the layers the water was to enter, out of those it was to
  // leave, what was to rise to the surface kept below the table, what the column would not give gone with
  // the water groundwater moved on). The column moves the water alone, takes the risen water's tracer out of
  // the store below the table and gives the water it cannot give its tracer back.
  bool exchangeMoved = false;
  // The water that rose to the surface stood on it during the flow (a pond, which surfaceRate counts it in):
  // the content form's store holds its tracer from the start, so that what infiltrates takes its share.
  // Otherwise it runs off after the flow (TracerCellIO::risen).
  bool risenInStore = false;
  // A tracer's decay factor holds for a soil sub-step; a call covers this power of it (1/N for one of N
  // water sub-steps).
  double decayPower = 1;
  // The concentration form's surface store under a layered pack: the water (mm) it holds after the flow,
  // which the water the soil pushes up through its top joins (below 0: surfaceRate·c, the water on the
  // surface), and the water (mm) the pack released into layers 1..arrivedLayers after the flow, which
  // reaches them at the store's concentration on top of what the flow left there.
  double storeAfterFlow = -1;
  const double* arrivedAfterFlow = nullptr;
  int arrivedLayers = 0;
  // The content form's store holds the tracer of that water too (a layered pack's store without a pond;
  // otherwise that water brings none): it reaches the layer with the store's amount per mm of the water the
  // store held for the sub-step, which surfaceRate then counts, rather than taking part in the flow.
  bool arrivedFromContentStore = false;
};

// Per-tracer values at the cell, k = 0..tracers-1.
struct TracerCellIO {
  double** value = nullptr;          // T[k][0..N], in/out
  double** start = nullptr;          // T°[k][0..N], work copy
  // The tracer of the water that rose to the surface from below the table (inflowBelow[0]), taken from the
  // water below the table (groundwater model only; written): an amount in the content form, the
  // concentration of that water in the concentration form.
  double* risen = nullptr;
  double* interflowOut = nullptr;    // the tracer's "_CONC_QI_" value at the cell (reset, then written)
  double* baseflowOut = nullptr;     // baseflow total of the tracer (reset, then written)
  double* exfiltrationOut = nullptr; // exfiltration total of the tracer (reset, then written)
};

// A floating-point fault found while moving the tracers: the layer and tracer (1-based) of the first
// value that is not finite, layer 0 when none. The caller reports it on its own thread.
struct TracerFault {
  int layer = 0;
  int tracer = 0;
};

// Deepest layer the transport treats: N, or from g+1 down while the layer below receives water from below,
// then further while the layer below exchanges water with the river.
int TracerDeepestLayer(const SoilColumn& c, int g);

// Moves every tracer of the cell with the water of the sub-step (groundwater's exchange first, which moved its
// water before the flow), mixes it below the groundwater table (the water there is one well-mixed store) and
// lets radioactive tracers decay (the decay factor raised to
// decayPower, surface store included). River water brings tracer k (0-based) at the column's
// riverConcentration[k + 1]. Works in the tracer arrays of the column: storage rate θ0·d/dt (storageRate),
// outflow factor f (outflowFactor: the share of a layer's outflows that fits into the water it held, what
// the baseflow drained before the flow with its tracer included) and the outflows scaled by it.
TracerFault TracerTransport(const TracerSubstep& in, SoilColumn& c, const TracerInfo* info, int tracers,
                            TracerCellIO& io);

// The surface store receiving the water input of the sub-step. P the input after the snow-melt runoff
// split, R the snow-melt direct runoff, both at inputConc, Q the silting-up water (mm) at siltingConc (the
// concentration of the water the surface held: silting-up's or surface routing's); silting counts towards
// the store with ponding or when the silting-up water goes to the surface store. A radioactive store decays
// first, unless the caller lets the transport decay it once with the column. heldWater (mm) is the water
// the store holds from before at its concentration besides the pond (a layered pack's), fallenWater (mm)
// water that has joined it since at fallenConc (snow fallen on the pack; the input's concentration when not
// given): a concentration-form store mixes them, the pond and the input; without either, the store takes
// the input's concentration, or mixes the pond and the input with ponding.
void TracerSurfaceInput(const TracerInfo& info, bool ponding, double pondingStorage, double P, double R, double Q,
                        bool siltingToStore, double inputConc, double siltingConc, double& surface, bool decay,
                        double heldWater, double fallenWater, double fallenConc);
inline void TracerSurfaceInput(const TracerInfo& info, bool ponding, double pondingStorage, double P, double R,
                               double Q, bool siltingToStore, double inputConc, double siltingConc, double& surface,
                               bool decay = true, double heldWater = 0, double fallenWater = 0) {
  TracerSurfaceInput(info, ponding, pondingStorage, P, R, Q, siltingToStore, inputConc, siltingConc, surface, decay,
                     heldWater, fallenWater, inputConc);
}

// Groundwater the column pushed up through its top (water mm with its tracer `risen`, TracerCellIO::risen)
// joins the surface store, which holds surfaceWater mm of other water, before the direct flow takes its
// share: it leaves with the direct flow or stays in the pond with its tracer.
void TracerRisenToSurface(const TracerInfo& info, double water, double surfaceWater, double risen, double& surface);

// Before the transport: the water the macropores took from the surface (macropore, m/s per layer, over dt
// seconds) carries the surface store's tracer into the macropore layers. storeWater is the water (mm) the
// store held for the sub-step: what the macropores took, what infiltrated and what stayed on the surface or
// ran off. A content-form store gives the share of its amount that the macropore water is of it; a layer
// in the concentration form mixes the store's concentration into its water (ConcentrationFormWater, which
// holds the macropore water already).
void TracerIntoMacropores(const SoilColumn& c, const TracerInfo* info, int tracers, double** value, double dt,
                          double storeWater);

// After the transport: the tracer of the direct flow (rate D, m/s) taken from the surface store; q0 the
// surface flux (negative: infiltration), dtMs = 1000·dt. Returns the direct-flow value ("_CONC_QD_").
double TracerDirectFlow(const TracerInfo& info, double D, double q0, double dtMs, double& surface);
