// The step of the TOPMODEL-type soil model: the water balance of every cell, the runoff of every
// subbasin, its statistics rows and grid output. The cells of one subbasin meet in its sums and in its
// flow-time zones, so the cells are taken one after the other in row order on the calling thread.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/diaglog.h"
#include "setup/landuseupdate.h"
#include "topmodel/bodenmod.h"

void bodenmodellklasse::RunStep(long h, long d, long m, long y) {
  if (flowControl == 0) return;
  teilmodellklasse::RunStep(h, d, m, y);
  if (!input) SelectInputGrid(interceptionFirst);

  for (int32_t k = 0; k <= subbasinCount; ++k) {
    qvSums[size_t(k)] = Accumulator{};
    sdSums[size_t(k)] = Accumulator{};
    qiSums[size_t(k)] = Accumulator{};
    qbbSums[size_t(k)] = Accumulator{};
  }
  zoneFZT.Advance();
  if (rootZoneDepth && !rootZoneStarted_) StartRootZoneDepth();

  const bool delayed = method == 2;
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const int32_t k = SubbasinOf(subbasinGrid[r][c]);
      if (k == 0) continue;
      const double w = Weight(r, c);
      FlowTimeZoneRecord& zone = zoneFZT[0][size_t(k)][FlowTimeZoneOf(r, c, k)];
      if (rootZoneDepth) FollowRootDepth(r, c);

      const double g = GlacierFractionAt(r, c);
      if (g >= 1.0) {
        // Glacier cells hold no soil water: their water is the snow model's.
        if (infiltrationExcess) infiltrationExcess[r][c] = 0;
        directflow[r][c] = peakflow[r][c] = interflow[r][c] = 0;
        SB[r][c] = 1;
        SUZ[r][c] = SD[r][c] = SIF[r][c] = 0;
        nFKia[r][c] = SBia[r][c] = SBold[r][c] = SSP[r][c] = 1;
        if (stability) stabilityIndex[r][c] = 0;
        qvSums[size_t(k)].Add(0, w);
        sdSums[size_t(k)].Add(0, w);
        qiSums[size_t(k)].Add(0, w);
        qbbSums[size_t(k)].Add(0, w);
        zone.n += 1;
        zone.RelCellSum += w;
        continue;
      }

      // The soil of a cell is its share u without glacier: its water and flows count over that share (the
      // snow cover above it gave its water per area of open ground), the glacier part with 0.
      const double u = 1.0 - g;
      const topmodel::SubbasinParameters& p = params[size_t(k)];
      topmodel::SoilCellInput in;
      in.nFK = nFK[r][c];
      in.KS = KS[r][c];
      in.TIoffset = topoOffset[r][c];
      in.d = DrainablePorosityAt(r, c);
      in.RD = RootDepthAt(r, c);
      in.underSnow = solidSnow && solidSnow[r][c] > topmodel::kSnowDirectFlowThreshold;
      in.infiltrationExcess = infiltrationExcess ? infiltrationExcess[r][c] : 0.0;
      topmodel::SoilCellState s{SD[r][c], SUZ[r][c], SIF[r][c], SB[r][c], SBold[r][c], SBia[r][c], nFKia[r][c],
                                SSP[r][c]};
      topmodel::SoilCellFlows f;
      topmodel::CapillaryFailure failure;
      double IN = input[r][c];
      const bool computed = topmodel::SoilCellStep(p, delayed, SoilDeficitOf(k), in, IN, s, f, &failure);
      // On a failure the report shows the cell as far as the step got.
      input[r][c] = IN;
      SD[r][c] = s.SD;
      SUZ[r][c] = s.SUZ;
      SIF[r][c] = s.SIF;
      SB[r][c] = s.SB;
      SBold[r][c] = s.SBold;
      SBia[r][c] = s.SBia;
      nFKia[r][c] = s.nFKia;
      SSP[r][c] = s.SSP;
      if (!computed) CapillaryFlowError(r, c, failure);

      sdSums[size_t(k)].AddShare(s.SD, w, u);
      interflow[r][c] = f.QI;
      qiSums[size_t(k)].AddShare(f.QI, w, u);
      zone.sx += f.QD * (w * u);
      zone.n += 1;
      zone.RelCellSum += w;
      directflow[r][c] = f.QD;
      if (f.QD > peakflow[r][c]) peakflow[r][c] = f.QD;
      qvSums[size_t(k)].AddShare(f.QV, w, u);
      if (delayed) qbbSums[size_t(k)].AddShare(f.qbb, w, u);

      if (stability) {
        topmodel::StabilityInput st;
        st.soilDepth = soilDepth[r][c];
        st.slopeDegrees = slopeAngle[r][c];
        st.frictionAngle = frictionAngle[r][c];
        st.wetDensity = wetDensity[r][c];
        st.rootCohesion = rootCohesion[r][c];
        st.soilCohesion = soilCohesion[r][c];
        stabilityIndex[r][c] = topmodel::SlopeStabilityIndex(s.SD, in.d, st);
      }
    }
  }

  for (int32_t k = 1; k <= subbasinCount; ++k) {
    const FlowTimeZoneRecord& outlet = zoneFZT[0][size_t(k)][1];
    topmodel::SubbasinMeans means;
    means.QDin = outlet.RelCellSum > 0 ? outlet.sx / outlet.RelCellSum : 0.0;
    means.QI = qiSums[size_t(k)].Mean();
    means.QV = qvSums[size_t(k)].Mean();
    means.QBB = qbbSums[size_t(k)].Mean();
    means.SD = sdSums[size_t(k)].Mean();
    // The glacier runoff of this step: the snow model has ended its step before this one.
    const double glacier = size_t(k) < glacierRunoff.size() ? glacierRunoff[size_t(k)] : 0.0;
    topmodel::SubbasinStep(params[size_t(k)], delayed, timeStep, means, soilShare[size_t(k)], glacier,
                           state[size_t(k)], Qg[0][k]);
  }

  WriteStepStatistics();
  for (int g : {kGridSUZ, kGridSIF, kGridSSP, kGridSD, kGridDirectflow, kGridInterflow, kGridSBia, kGridNFKia})
    AggregateGrid(gridIndex[size_t(g)], 1, false);
}

void bodenmodellklasse::StartRootZoneDepth() {
  if (!rootZoneDepth) return;
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c)
      rootZoneDepth[r][c] = SubbasinOf(subbasinGrid[r][c]) != 0
                                ? std::max(RootDepthAt(r, c), topmodel::kFrozenRootZoneDepth)
                                : nodata;
  rootZoneStarted_ = true;
}

void bodenmodellklasse::FollowRootDepth(long r, long c) {
  double& scaledTo = rootZoneDepth[r][c];
  const double depth = std::max(RootDepthAt(r, c), topmodel::kFrozenRootZoneDepth);
  if (depth == scaledTo) return;
  // The same rescaling as the land-use update's: capacity and water move between the root zone and the
  // soil below it, so the thaw makes neither. The root zone as the last step left it (before
  // evapotranspiration) is carried the same way, so that the capillary flux still gives back what
  // evapotranspiration took from its saturated part.
  RootZoneCell cell{nFK[r][c], SB[r][c], nFKia[r][c], SBia[r][c], SSP[r][c]};
  RootZoneCell before = cell;
  before.soilStorage = SBold[r][c];
  if (RescaleRootZone(scaledTo, depth, nodata, cell)) {
    RescaleRootZone(scaledTo, depth, nodata, before);
    nFK[r][c] = cell.availableSoilMoisture;
    SB[r][c] = cell.soilStorage;
    nFKia[r][c] = cell.inactiveFieldCapacity;
    SBia[r][c] = cell.inactiveSoilMoisture;
    SSP[r][c] = cell.saturatedPartition;
    SBold[r][c] = before.soilStorage;
  }
  // Where nothing was rescaled (a root zone without capacity has none at any depth) the depth is taken
  // all the same, so that the root zone always stands at the root depth of the step's end.
  scaledTo = depth;
}

void bodenmodellklasse::WriteStepStatistics() {
  for (int t = 0; t < kFirstStoreTable; ++t)
    if (zonalstatistic* table = stats[size_t(t)].table.get()) table->ResetStep();
  auto perSubbasin = [&](int t, auto&& value) {
    zonalstatistic* table = stats[size_t(t)].table.get();
    if (!table) return;
    // Row 0 lies outside the weight grid: every subbasin counts once with weight 1.
    for (int32_t k = 1; k <= subbasinCount; ++k) table->Add(0, 0, k, value(k), 1.0);
  };
  perSubbasin(kStatQD, [&](int32_t k) { return state[size_t(k)].QD; });
  perSubbasin(kStatQI, [&](int32_t k) { return state[size_t(k)].QI + state[size_t(k)].QB + state[size_t(k)].QBB; });
  perSubbasin(kStatQB, [&](int32_t k) { return state[size_t(k)].QB + state[size_t(k)].QBB; });
  if (method == 2) perSubbasin(kStatQBB, [&](int32_t k) { return state[size_t(k)].QBB; });
  perSubbasin(kStatQg, [&](int32_t k) { return Qg[0][k]; });
  perSubbasin(kStatSD, [&](int32_t k) { return state[size_t(k)].SDmean; });

  zonalstatistic* suz = stats[kStatSUZ].table.get();
  zonalstatistic* sif = stats[kStatSIF].table.get();
  zonalstatistic* sb = stats[kStatSB].table.get();
  for (long r = 1; r <= nrows; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      const int32_t k = SubbasinOf(subbasinGrid[r][c]);
      if (k == 0) continue;
      // The storages of the soil over its share of the cell, the glacier part with 0 (as a cell wholly under
      // glacier, whose storages the step empties).
      const double g = GlacierFractionAt(r, c);
      if (g > 0.0 && g < 1.0) {
        suz->Add(r, c, k, SUZ[r][c], 1.0 - g);
        suz->Add(r, c, k, 0.0, g);
        sif->Add(r, c, k, SIF[r][c], 1.0 - g);
        sif->Add(r, c, k, 0.0, g);
      } else {
        suz->Add(r, c, k, SUZ[r][c], 1.0);
        sif->Add(r, c, k, SIF[r][c], 1.0);
      }
      sb->Add(r, c, k, SB[r][c], 1.0);
    }
  }
  for (int t : {kStatQD, kStatQI, kStatQB, kStatQBB, kStatQg, kStatSUZ, kStatSIF, kStatSD, kStatSB})
    if (zonalstatistic* table = stats[size_t(t)].table.get()) table->WriteStep(long(year), long(month), long(day), long(hour));
}

double bodenmodellklasse::RunoffConcentrationStore(int32_t k) const {
  const std::vector<FlowTimeZoneRecord>& zones = zoneFZT[0][size_t(k)];
  // Zone 1 holds the weights of every cell of the subbasin once the step has filled it; its water has
  // reached the outlet. The later zones hold what arrives in the steps to come.
  const double weight = zones[1].RelCellSum;
  double queued = 0;
  for (size_t z = 2; z < zones.size(); ++z) queued += zones[z].sx;
  const topmodel::SubbasinParameters& p = params[size_t(k)];
  const topmodel::SubbasinState& s = state[size_t(k)];
  // A linear storage that releases out = (1 - e) in + e out' holds e / (1 - e) out after the step.
  auto held = [&](double storageMinutes, double out) {
    const double e = std::exp(-timeStep / storageMinutes);
    return e < 1 ? e / (1 - e) * out : 0.0;
  };
  return (weight > 0 ? queued / weight : 0.0) + held(p.kElsQD, s.QD) + (method == 2 ? held(p.kElsQBB, s.QBB) : 0.0);
}

void bodenmodellklasse::WriteStoreStatistics() {
  if (flowControl == 0) return;
  zonalstatistic* root = stats[kStatRootZone].table.get();
  zonalstatistic* inactive = stats[kStatInactive].table.get();
  zonalstatistic* capacity = stats[kStatCapacity].table.get();
  zonalstatistic* transit = stats[kStatTransit].table.get();
  zonalstatistic* moved = stats[kStatResized].table.get();
  if (root || inactive || capacity || transit || moved) {
    for (zonalstatistic* table : {root, inactive, capacity, transit, moved})
      if (table) table->ResetStep();
    if (root || inactive || capacity) {
      for (long r = 1; r <= nrows; ++r) {
        const RowExtent e = rowExtents[r];
        for (long c = e.first; c <= e.last; ++c) {
          const int32_t k = SubbasinOf(subbasinGrid[r][c]);
          if (k == 0) continue;
          // The soil's water and capacity over its share of the cell; the glacier part keeps none.
          const double g = GlacierFractionAt(r, c);
          const double u = g >= 1.0 ? 0.0 : 1.0 - g;
          auto add = [&](zonalstatistic* t, double value) {
            if (!t) return;
            if (g > 0.0 && g < 1.0) {
              t->Add(r, c, k, value, u);
              t->Add(r, c, k, 0.0, g);
            } else {
              t->Add(r, c, k, u > 0.0 ? value : 0.0, 1.0);
            }
          };
          add(root, SB[r][c] * nFK[r][c]);
          add(inactive, SBia[r][c] * nFKia[r][c]);
          add(capacity, nFK[r][c] + nFKia[r][c]);
        }
      }
    }
    // Each subbasin with the weight of its cells, so that the total is the mean over the basin.
    for (int32_t k = 1; k <= subbasinCount; ++k) {
      const double weight = zoneFZT[0][size_t(k)][1].RelCellSum;
      if (transit) transit->Add(0, 0, k, RunoffConcentrationStore(k), weight);
      if (moved) moved->Add(0, 0, k, resized.empty() ? 0.0 : resized[size_t(k)], weight);
    }
    for (zonalstatistic* table : {root, inactive, capacity, transit, moved})
      if (table) table->WriteStep(long(year), long(month), long(day), long(hour));
  }
  // Booked: the next resizing starts from none.
  std::fill(resized.begin(), resized.end(), 0.0);
}

void bodenmodellklasse::FollowGlaciers() {
  if (flowControl == 0 || !glacierShare) return;
  const size_t n1 = size_t(subbasinCount) + 1;
  // The water of the ground that changed hands, per area of ground: the soil's relative to a full column
  // (the tables count the drainage and interflow storages, the water of the root zone and the inactive soil
  // and, negative, their capacity; the saturated zone's deficit is the subbasin's and follows below) and the
  // leaves' as interception's tables count it (none on a cell it takes for ice-covered).
  std::vector<double> moved(n1, 0.0), weight(n1, 0.0);
  bool changed = false;
  ForSubbasinCells([&](long r, long c, int32_t k, double w) {
    weight[size_t(k)] += w;
    const double g0 = glacierShare[r][c];
    const double g1 = ClampedGlacierShare(glacierizedCells[r][c]);
    if (g1 == g0) return;
    changed = true;
    const double soil = SUZ[r][c] + SIF[r][c] + SB[r][c] * nFK[r][c] + SBia[r][c] * nFKia[r][c] - nFK[r][c] -
                        nFKia[r][c];
    double v = ((1.0 - g1) - (1.0 - g0)) * soil;
    if (interceptionStorage) {
      auto leaves = [&](double g) {
        return g >= grids::kFullyGlaciated ? 0.0 : (1.0 - g) * interceptionStorage[r][c];
      };
      v += leaves(g1) - leaves(g0);
    }
    moved[size_t(k)] += v * w;
    glacierShare[r][c] = g1;
  });
  if (!changed) return;
  // Each subbasin's soil keeps its mean deficit per area of soil: the ground the glaciers gave back comes with
  // it, the ground they took leaves with it.
  const std::vector<double> shareBefore = soilShare;
  FindGlacierSubbasins();
  TopographicMeans();
  for (int32_t k = 1; k <= subbasinCount; ++k) {
    topmodel::SubbasinState& s = state[size_t(k)];
    const double before = shareBefore[size_t(k)], now = soilShare[size_t(k)];
    const double deficit = before > 0.0 && now > 0.0 ? s.SDmean / before * now : 0.0;
    const double w = weight[size_t(k)];
    resized[size_t(k)] += (w > 0.0 ? moved[size_t(k)] / w : 0.0) - (deficit - s.SDmean);
    s.SDmean = deficit;
    s.QB = topmodel::BaseFlow(params[size_t(k)], s.SDmean, soilShare[size_t(k)]);
  }
}
