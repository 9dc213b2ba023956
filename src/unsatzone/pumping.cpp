#include "unsatzone/pumping.h"

#include <algorithm>

namespace {

// A column whose table was never placed (layer 0) has no saturated part yet: the pump reaches nothing.
int FirstPumpedLayer(int groundwaterLayer, int layers) { return groundwaterLayer >= 1 ? groundwaterLayer : layers; }

double Thickness(const SoilTableEntry& soil, int l) { return soil.thickness[size_t(SoilLayer(soil, l))]; }

}  // namespace

double PumpableWater(const SoilTableEntry& soil, const double* theta, int groundwaterLayer, int layers) {
  double sum = 0;
  for (int k = FirstPumpedLayer(groundwaterLayer, layers); k < layers; ++k)
    sum += 1000.0 * Thickness(soil, k) * std::max(0.0, theta[k] - DrainedTheta(soil, SoilLayer(soil, k)));
  return sum;
}

double PumpFromColumn(const SoilTableEntry& soil, double amount, int layers, const double* z, double* theta,
                      GroundwaterTableState& table, double* taken) {
  if (!(amount > 0)) return 0.0;
  int h = FirstPumpedLayer(int(table.level), layers);
  const double left =
      WalkPumpedLayers(soil, amount, layers, theta, int(table.level), [&](int k, double x, double held) {
        h = k;
        if (!(held > 0)) return;
        // The last layer the pump reaches keeps exactly its drained water content, not a rounding below it.
        theta[k] = x == held ? DrainedTheta(soil, SoilLayer(soil, k)) : theta[k] - x / (1000.0 * Thickness(soil, k));
        if (taken) taken[k] += x;
      });
  const double pumped = amount - left;
  if (!(pumped > 0)) return 0.0;

  // The table stands in the layer the pump stopped in, as high as the water above its drained content
  // fills that layer's drainable pores.
  const int l = SoilLayer(soil, h);
  const double w = DrainedTheta(soil, l), sat = soil.theta_sat[size_t(l)];
  const double t = theta[h];
  double p = z[h - 1];
  if (sat - t > 0.0001) p = t <= w ? z[h] : z[h] + (t - w) * Thickness(soil, h) / (sat - w);
  p = std::clamp(p, z[h], z[h - 1]);
  table.level = h;
  table.thetaInLevel = t;
  table.distance = p - z[0];
  return pumped;
}
