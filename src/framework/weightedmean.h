// The mean of two values weighted by their water: the one rule by which the models mix concentrations.
#pragma once

// (w_a·a + w_b·b)/(w_a + w_b), and 0 when the weights sum to 0.
inline double WeightedMean(double a, double b, double wa, double wb) {
  return wa + wb == 0 ? 0.0 : (wa * a + wb * b) / (wa + wb);
}
