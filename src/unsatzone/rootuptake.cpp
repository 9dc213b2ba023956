#include "unsatzone/rootuptake.h"

#include <algorithm>
#include <cmath>

#include "unsatzone/gwtable.h"

// ---------------------------------------------------------------- root water uptake

int RootWaterUptake(const SoilTableEntry& soil, const RootUptakeParameters& p, SoilColumn& c, int g,
                    double& rootDepth, double coverage, double T, double Es, double dt, double evapMaxDepth,
                    const double* ice) {
  const int N = c.layers;
  const double* d = c.thickness;
  const double* z = c.z;
  const double* ts = c.thetaSat;
  const double* tr = c.thetaRes;
  double* w = c.weights;
  // The water of layer j as the roots and the evaporation find it: its liquid water where it holds ice.
  auto water = [&c, ice](int j) { return ice && ice[j] > 0 ? c.theta[j] - ice[j] : c.theta[j]; };

  // Roots reach at least through the first layer; the small offset keeps a root depth on a layer
  // boundary from rooting the layer below.
  if (rootDepth < d[1]) rootDepth = d[1];
  const double rd = rootDepth;
  const double zr = z[0] - rd - 1e-5;

  // Root density: falls with depth (linearly for RootDist 0, convex for RootDist > 0), weighted by the
  // rooted part of each layer.
  int n = 0;
  double sum = 0;
  for (int j = 1; j <= N; ++j) {
    double rooted, middle;
    if (z[j] <= zr) {
      rooted = (z[j - 1] - zr) - 1e-5;
      middle = rd - rooted / 2;
    } else {
      rooted = d[j];
      middle = (z[0] - z[j]) - rooted / 2;
    }
    c.rootShare[j] = rooted / rd;
    w[j] = (1 - middle / rd) * (1 + p.rootDist * middle / rd) * (rooted / rd);
    sum += w[j];
    n = j;
    if (!(z[j] > zr)) break;
  }
  if (sum != 0)
    for (int j = 1; j <= n; ++j) w[j] /= sum;

  // Stress: too dry below the content at HReduDry, too wet above TReduWet·θsat. Above the groundwater
  // layer the lost weight moves one layer down (where it meets that layer's stress in turn); what cannot
  // be moved stays unmet.
  double unmet = 0;
  for (int j = 1; j <= n; ++j) {
    const int L = SoilLayer(soil, j);  // soil layer of column layer j
    double dry = soil.ThetaFromSuction(L, p.hReduDry);
    if (dry <= soil.theta_res[size_t(L)]) dry = (2 * tr[j] + ts[j]) / 3;
    const double wet = p.tReduWet * ts[j];
    double r = 1;
    const double th = water(j);
    if (th > wet) {
      if (wet != ts[j]) {
        const double x = std::min(ts[j], th);
        r = (ts[j] - x) / (ts[j] - wet) * 1.0 + (x - wet) / (ts[j] - wet) * p.limitReduWet;
      }
    } else if (th < dry) {
      r = th > tr[j] ? (th - tr[j]) / (dry - tr[j]) : 0.0;
    }
    if (r < 1) {
      const double lost = (1 - r) * w[j];
      w[j] -= lost;
      if (j < g && j < n) {
        const double moved = std::min(lost, 2 * w[j + 1]);
        w[j + 1] += moved;
        unmet += lost - moved;
      } else {
        unmet += lost;
      }
    }
  }

  for (int j = 1; j <= n; ++j) {
    c.uptake[j] = T * coverage * w[j];
    c.extraction[j] += c.uptake[j];
  }
  for (int j = n + 1; j <= N; ++j) c.uptake[j] = 0;  // unrooted layers

  // Soil evaporation, offered the transpiration that stress left unmet; a layer with too little water above
  // its residual content for roots and evaporation gives only the share of it not covered by vegetation.
  double E = unmet * coverage * T + Es;
  double depth = 0;
  for (int j = 1; j <= N; ++j) {
    const double th = water(j);
    const double dryness = (ts[j] - th) / ts[j];
    double e = E * (1 - dryness * dryness);
    const double above = std::max(0.0, th - tr[j]);
    if (above <= (c.uptake[j] * coverage + e) * dt / d[j]) e = (1 - coverage) * above * d[j] / dt;
    e = std::min(e, E);
    c.evaporation[j] = e;
    c.extraction[0] += e;
    E -= e;
    depth += d[j];
    if (depth >= evapMaxDepth) break;
  }
  return n;
}


ColumnUptakeResult ColumnRootUptake(const SoilTableEntry& soil, double groundwaterLevel, double soilEvaporationDemand,
                                    double evapMaxDepth, double dt, VegetationUptake* veg, int32_t V, SoilColumn& w,
                                    const double* ice) {
  const int N = w.layers;
  const double dtMs = 1000 * dt;  // mm per sub-step from m/s
  const int gwl = int(groundwaterLevel);
  double* theta = w.theta;
  const double* d = w.thickness;
  double* uptake = w.uptake;
  double* evaporation = w.evaporation;
  // The ice of a frozen layer stays: the roots and the soil's evaporation take from its liquid water alone, down to
  // the limit a thawed layer keeps (the ice holds the frozen share of the water above its residual content, and
  // its latent heat is booked by the heat transport as the water taken leaves liquid).
  auto iceOf = [ice](int j) { return ice ? std::max(0.0, ice[j]) : 0.0; };
  // The soil evaporates once per cell: through the lowest vegetation layer present (the one nearest the
  // soil), whatever layers above it are absent.
  int evaporatingLayer = 0;
  for (int K = 1; K <= V; ++K)
    if (veg[K].present) evaporatingLayer = K;

  ColumnUptakeResult res;
  double presentTranspiration = 0;

  for (int K = 1; K <= V; ++K) {
    VegetationUptake& v = veg[K];
    if (!v.present) {
      v.realTranspiration = 0;
      continue;
    }
    const double T = v.demand / dtMs;
    res.rootDepth = std::max(res.rootDepth, v.rootDepth);
    const double Es = K == evaporatingLayer ? soilEvaporationDemand / dtMs : 0.0;
    for (int j = 0; j <= N; ++j) uptake[j] = evaporation[j] = 0;
    const int R = RootWaterUptake(soil, v.params, w, gwl, v.rootDepth, v.coverage, T, Es, dt, evapMaxDepth, ice);
    res.deepestRootLayer = R;

    double transpiration = 0, evaporationSum = 0;
    if (R > 0) {
      // The demand of each root layer below the table, kept apart from the uptake array: a giving layer
      // may itself be a root layer further down, and what it gives for others must not swell its own demand.
      double* demand = w.weights;
      for (int m = 1; m <= R; ++m) demand[m] = uptake[m];
      int giver = gwl;  // layer the roots below the table draw from, carried from one root layer to the next
      for (int m = 1; m <= R; ++m) {
        if (m <= gwl) {
          // At or above the table: the roots take their own layer's water down to its residual content and
          // its ice. A layer holding no more than that gives nothing: the roots never give water back, also
          // to a layer that the evaporation of an earlier sub-step left below its residual content.
          const double floor = w.thetaRes[m] + iceOf(m);
          const double available = std::max(0.0, theta[m] - floor) * d[m] / dt;
          if (!(uptake[m] > 0)) {
            uptake[m] = 0;
          } else if (uptake[m] >= available) {
            uptake[m] = available;
            theta[m] = std::min(theta[m], floor);
          } else {
            theta[m] -= uptake[m] * dt / d[m];
          }
          transpiration += uptake[m];
          continue;
        }
        // Below the table: the groundwater layer and the layers under it give, down to the content at
        // 3.45 m suction of the first giving layer, never a layer below the deepest root layer.
        if (giver < 1 || giver > R) continue;
        const double keep = DrainedTheta(soil, SoilLayer(soil, giver));
        double a = demand[m] * dt / d[giver];
        int j = giver;
        while (a > 0) {
          const double kept = keep + iceOf(j);
          if (theta[j] - a >= kept) {
            theta[j] -= a;
            const double given = d[j] * a / dt;
            uptake[j] += given;
            uptake[m] -= given;
            transpiration += given;
            break;
          }
          if (theta[j] > kept) {
            const double given = d[j] * (theta[j] - kept) / dt;
            theta[j] = kept;
            uptake[j] += given;
            uptake[m] -= given;
            transpiration += given;
            giver = j + 1;
            if (giver > R) break;
            // The next layer is asked for the rest of the demand, as a change of its own water content.
            a -= given * dt / d[j];
            if (d[j + 1] > 0 && d[j + 1] != d[j]) a *= d[j] / d[j + 1];
            j = j + 1;
            continue;
          }
          giver = j + 1;  // holds no more than it keeps
          break;
        }
      }
      // Soil evaporation from the top down while the layers give; a layer keeps its residual content (and
      // its ice), as the flow leaves it: the retention curve holds no water below it to give.
      int evaporating = 0;
      for (int j = 1; j <= R && evaporation[j] > 0; ++j) {
        const double floor = w.thetaRes[j] + iceOf(j);
        const double available = std::max(theta[j] - floor, 0.0) * d[j] / dt;
        if (evaporation[j] >= available) {
          evaporation[j] = available;
          theta[j] = std::min(theta[j], floor);
        } else {
          theta[j] -= evaporation[j] * dt / d[j];
        }
        evaporationSum += evaporation[j];
        evaporating = j;
      }
      res.deepestEvaporationLayer = std::max(res.deepestEvaporationLayer, evaporating);
    }
    v.realTranspiration += transpiration * dtMs;
    res.soilEvaporation += evaporationSum * dtMs;
    presentTranspiration += v.realTranspiration;
  }
  res.realTranspiration0 = presentTranspiration + res.soilEvaporation;
  return res;
}

// ---------------------------------------------------------------- macropores

double MacroporeInfiltration(const SoilTableEntry& soil, double& I, double x, SoilColumn& col) {
  const int N = col.layers;
  const double* thickness = col.thickness;
  const double* thetaSat = col.thetaSat;
  double* theta = col.theta;
  double* capacity = col.macroCapacity;
  double* macropore = col.macropore;
  for (int j = 1; j <= N; ++j) capacity[j] = macropore[j] = 0;
  if (!(I > soil.PMacroThresh)) return 0;

  // Capacity falls with depth (CapacityRedu per metre of depth of the layer middle) down to MacroDepth.
  int n = 0;
  double top = 0;
  for (int j = 1; j <= N; ++j) {
    const double middle = top + thickness[j] / 2;
    if (!(middle < soil.MacroDepth)) break;
    capacity[j] = soil.MacroCapacity * std::pow(soil.CapacityRedu, middle);
    n = j;
    top += thickness[j];
  }

  double h = std::min(soil.MacroCapacity, I - soil.PMacroThresh);  // m/s offered to the macropores
  double taken = 0;                                                // mm
  if (n > 0 && h > 0) {
    // The macropores end in the deepest layer: it fills first, the layers above take the rest.
    for (int j = n; j >= 1 && h > 0; --j) {
      const double free = (thetaSat[j] - theta[j]) * thickness[j] * 1000;  // mm
      if (free <= 0) continue;
      const double amount = std::min({free, h * x, capacity[j] * x});
      theta[j] += amount / (thickness[j] * 1000);
      macropore[j] = amount / x;
      h -= amount / x;
      taken += amount;
    }
  }
  I -= taken / x;
  return taken;
}

// ---------------------------------------------------------------- river exchange

void RiverExchange(const RiverExchangeSettings& s, const SoilTableEntry& soil, const RiverCell& cell, SoilColumn& c,
                   int g, double dt, double& infiltrationTotal, double& exfiltrationTotal) {
  if (s.surfaceWaterInteraction < 1) return;
  const int N = c.layers;
  for (int k = 1; k <= N; ++k) c.riverIn[k] = c.riverOut[k] = 0;
  // Totals belong to this call: a cell that exchanges nothing reports nothing.
  infiltrationTotal = exfiltrationTotal = 0;

  if (s.lakeModel == 1 && cell.lake && cell.pondingStorage >= 1) return;  // a filled lake covers the river
  if (s.lakeModel != 0 && s.lakeModel != 1) return;
  const double D = cell.depth, W = cell.width, C = cell.kolmation;
  if (!(D > 0 && W > 0) || N < 1) return;
  g = std::clamp(g, 1, N);
  const double* d = c.thickness;
  const double* z = c.z;

  // Layer of the river bed: the first whose bottom lies at or below the bed depth.
  auto layerAtDepth = [&](double depth) {
    double bottom = 0;
    for (int k = 1; k <= N; ++k) {
      bottom += d[k];
      if (bottom >= depth) return k;
    }
    return N;
  };
  const int r = layerAtDepth(D);
  const double table = z[0] + cell.groundwaterDistance;
  const double bed = z[0] - D;
  const double cell2 = s.cellsize * s.cellsize;

  if (table <= bed) {
    // Losing river.
    if (!cell.record || s.surfaceWaterInteraction <= 1) return;
    const double Q = cell.record->flowm3s, v = cell.record->speed;
    const double section = v > 0 ? Q / v : 0.0;  // wetted cross-section, m²
    const double hw = section / W;                // water depth in the river
    const double soilHead = g < r ? table : c.H[r];
    double I = C > 0 ? std::max(0.0, (bed + hw - soilHead) * C * W * s.cellsize) : 0.0;  // m³/s
    I = std::max(0.0, std::min(I, cell.available));
    I /= cell2;
    infiltrationTotal = I;
    if (I <= 0) return;

    double rest = I;
    auto place = [&](int k) {
      const double room = (c.thetaSat[k] - (c.theta0[k] + c.thetaIter[k]) / 2) * d[k] / dt;
      const double in = std::max(0.0, std::min(rest, room));
      c.riverIn[k] = in;
      rest -= in;
      for (int t = 1; t <= s.tracers && t <= 9; ++t) c.riverConcentration[t] = cell.record->flow_mm[t];
    };
    // Down from the bed to the groundwater layer, then up towards the river's water surface.
    if (r <= g)
      for (int k = r; k <= g && rest > 0; ++k) place(k);
    const int top = D - hw > 0 ? layerAtDepth(D - hw) + 1 : 1;
    for (int k = r - 1; k >= top + 1 && rest > 0; --k) place(k);
    infiltrationTotal -= rest;
    return;
  }

  // Gaining river: the layers between the table and the bed drain to the content at 3.45 m suction.
  double Q = C > 0 ? (table - bed) * C * W / s.cellsize : 0.0;
  exfiltrationTotal = Q;
  const double thetaMean = (c.theta0[g] + c.thetaIter[g]) / 2;
  const double drainable = thetaMean - DrainedTheta(soil, SoilLayer(soil, g));
  auto take = [&](int k, double amount) {
    const double out = std::max(0.0, std::min(Q, amount));
    c.riverOut[k] = out;
    Q -= out;
  };
  if (g < r) {
    take(g, (table - z[g]) * drainable / dt);
    for (int k = g + 1; k <= r - 1; ++k) take(k, d[k] * drainable / dt);
    take(r, (z[r - 1] - bed) * drainable / dt);
  } else {
    take(r, (table - bed) * drainable / dt);
  }
  exfiltrationTotal -= Q;
}

// ---------------------------------------------------------------- external groundwater table

void ApplyExternalGroundwaterTable(const ExternalTableGrids& g) {
  const int N = g.layers;
  for (long r = g.firstRow; r <= g.lastRow; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (g.zone[r][c] <= g.nodata) {
        g.balance[r][c] = g.baseflow[r][c] = g.distance[r][c] = g.nodata;
        continue;
      }
      // A cell the external table leaves out asks no baseflow of its column either: between exchanges the
      // grid holds the mm the column gave, which read as the next rate would drain it by metres a second.
      if (g.external[r][c] <= g.nodata) {
        g.balance[r][c] = g.baseflow[r][c] = 0;
        continue;
      }
      const SoilTableEntry& soil = g.soilTable[long(g.soilTypes[r][c])];
      const double* z = g.geodeticHeads[r][c];
      double* th = g.theta[r][c];
      auto sat = [&](int j) { return soil.theta_sat[size_t(SoilLayer(soil, j))]; };
      auto d = [&](int j) { return z[j - 1] - z[j]; };
      const double Y = z[0] + g.distance[r][c];
      double X = g.external[r][c];
      const int gl = std::clamp(int(g.level[r][c]), 1, N);
      int gn = gl;
      double dS = 0;  // m of water stored
      if (Y <= X) {
        if (gl < 2 || X <= z[gl - 1]) {
          dS = (X - Y) * (sat(gl) - th[gl]);
          th[gl] += dS / d(gl);
        } else {
          gn = gl - 1;
          while (gn > 1 && z[gn - 1] < X) --gn;
          dS = (X - Y) * (sat(gl) - th[gl]);
          th[gl] = sat(gl);
          for (int k = gn + 1; k < gl; ++k) {
            dS += (sat(k) - th[k]) * d(k);
            th[k] = sat(k);
          }
          const double add = (X - z[gn]) * (sat(gn) - th[gn]) / d(gn);
          if (th[gn] + add > sat(gn)) {
            dS += d(gn) * (sat(gn) - th[gn]);
            th[gn] = sat(gn);
          } else {
            dS += add * d(gn);
            th[gn] += add;
          }
        }
      } else {
        gn = gl;
        while (gn <= N && z[gn] > X) ++gn;
        if (gn > N) {
          X = z[N];
          g.external[r][c] = X;
          gn = N;
        }
        auto drain = [&](int k, double height) {
          const double loss = height * (sat(k) - DrainedTheta(soil, SoilLayer(soil, k)));
          th[k] -= loss / d(k);
          dS -= loss;
        };
        if (gn == gl) {
          drain(gl, Y - X);
        } else {
          drain(gl, Y - z[gl]);
          for (int k = gl + 1; k < gn; ++k) drain(k, d(k));
          drain(gn, z[gn - 1] - X);
        }
      }
      g.balance[r][c] = 1000 * dS;
      g.level[r][c] = gn;
      g.baseflow[r][c] = 0;
      g.distance[r][c] = X - z[0];
    }
  }
}
