#include "surface/interception_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

// One layer through filling, spilling and evaporation, by hand: the reference cell is V = 0.6, P = 10 mm,
// empty storage, capacity 1.5 mm: 4 mm fall through the gaps, 6 mm are caught, 4.5 mm spill.
TEST(InterceptionKernels, OneLayerStepByHand) {
  struct Case {
    const char* what;
    int method;
    double storage, transpiration, potential;  // before the step
    double throughfall, evaporation, storageAfter, transpirationAfter;
  };
  const Case cases[] = {
      {"limited by the interception potential", 2, 0, 2.0, 0.4, 8.5, 0.4, 1.1, 1.6},
      {"same for method 12", 12, 0, 2.0, 0.4, 8.5, 0.4, 1.1, 1.6},
      {"potential above the storage empties it", 2, 0, 1.0, 3.0, 8.5, 1.5, 0.0, 0.0},
      {"transpiration below the evaporation limits its reduction", 12, 0, 0.3, 0.4, 8.5, 0.4, 1.1, 0.0},
      {"no transpiration: nothing evaporates", 1, 0, 0.0, 5.0, 8.5, 0.0, 1.5, 0.0},
      {"transpiration above the storage", 11, 0, 2.0, 0.0, 8.5, 1.5, 0.0, 0.5},
      {"transpiration below the storage", 1, 0, 1.2, 9.0, 8.5, 1.2, 0.3, 0.0},
      {"other methods only fill and spill", 3, 0, 2.0, 0.4, 8.5, 0.0, 1.5, 2.0},
      {"a full storage spills all caught water", 2, 1.5, 2.0, 0.4, 10.0, 0.4, 1.1, 1.6},
  };
  for (const Case& c : cases) {
    double s = c.storage, t = c.transpiration;
    const LayerFill fill = FillLayer(10.0, 0.6, 1.5, s);
    EXPECT_NEAR(fill.direct, 4.0, 1e-12) << c.what;
    EXPECT_NEAR(fill.Throughfall(), c.throughfall, 1e-12) << c.what;
    EXPECT_NEAR(s, 1.5, 1e-12) << c.what;
    const LayerEvaporation e = EvaporateLayer(EvaporationRule(c.method), s, t, c.potential);
    EXPECT_NEAR(e.evaporation, c.evaporation, 1e-12) << c.what;
    EXPECT_NEAR(s, c.storageAfter, 1e-12) << c.what;
    EXPECT_NEAR(t, c.transpirationAfter, 1e-12) << c.what;
    EXPECT_NEAR(e.transpirationTaken, c.transpiration - c.transpirationAfter, 1e-12) << c.what;
  }
}

TEST(InterceptionKernels, CapacityFillAndPassingLayer) {
  EXPECT_DOUBLE_EQ(LayerCapacity(0.25, 6), 1.5);
  EXPECT_EQ(LayerCapacity(0.25, -9999), 0);
  EXPECT_EQ(LayerCapacity(-1, 3), 0);

  // Below the capacity nothing spills.
  double s = 0.2;
  LayerFill f = FillLayer(1.0, 0.5, 2.0, s);
  EXPECT_DOUBLE_EQ(s, 0.7);
  EXPECT_EQ(f.overflow, 0);
  EXPECT_DOUBLE_EQ(f.Throughfall(), 0.5);

  // A layer without cover and capacity lets its inflow pass and drains what it held.
  s = 0.7;
  f = FillLayer(3.0, 0.0, 0.0, s);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(f.direct, 3.0);
  EXPECT_DOUBLE_EQ(f.Throughfall(), 3.7);
  s = 0;
  EXPECT_EQ(FillLayer(2.5, 0.0, 0.0, s).Throughfall(), 2.5);

  // Cover outside 0..1 (nodata) counts as the nearest bound.
  s = 0;
  EXPECT_EQ(FillLayer(2.0, -9999, 1.0, s).Throughfall(), 2.0);
  s = 0;
  EXPECT_DOUBLE_EQ(FillLayer(2.0, 1.7, 1.0, s).Throughfall(), 1.0);
}

// Reference cell with substances: P = 10, V = 0.6, capacity 1.5, storage 0.5 before: 4 mm direct, 6 mm
// caught, filled 6.5 mm, 5 mm spill, throughfall 9 mm.
TEST(InterceptionKernels, TracersThroughTheStorage) {
  double s = 0.5;
  const LayerFill fill = FillLayer(10.0, 0.6, 1.5, s);
  ASSERT_NEAR(fill.overflow, 5.0, 1e-12);
  const double cIn = 2.0;
  {
    // Kept as an amount: 0.5 stored decays to 0.25, plus 2·6 caught = 12.25; the spill takes
    // min(5·100, 5/6.5·12.25); the throughfall carries 2·4 + that over 9 mm.
    TracerKind k{false, 0.5, 100};
    double m = 0.5, flux = -1;
    TracerThroughLayer(k, cIn, fill, m, flux);
    const double moved = 5.0 / 6.5 * 12.25;
    EXPECT_NEAR(m, 12.25 - moved, 1e-12);
    EXPECT_NEAR(flux, (8.0 + moved) / 9.0, 1e-12);
  }
  {
    // The maximum concentration limits what the spill carries: 5 mm at most 0.1.
    TracerKind k{false, 1.0, 0.1};
    double m = 0.0, flux = 0;
    TracerThroughLayer(k, cIn, fill, m, flux);
    EXPECT_NEAR(m, 12.0 - 0.5, 1e-12);
    EXPECT_NEAR(flux, (8.0 + 0.5) / 9.0, 1e-12);
  }
  {
    // Kept as a concentration: 4 in 0.5 mm mixed with 6 mm of 2; the throughfall mixes 5 mm of that
    // with 4 mm of input.
    TracerKind k{true, 1.0, 0};
    double m = 4.0, flux = 0;
    TracerThroughLayer(k, cIn, fill, m, flux);
    const double mixed = (0.5 * 4.0 + 6.0 * 2.0) / 6.5;
    EXPECT_NEAR(m, mixed, 1e-12);
    EXPECT_NEAR(flux, (5.0 * mixed + 4.0 * cIn) / 9.0, 1e-12);
  }
  {
    // No water at all: concentrations of nothing are 0, not a division by zero.
    double z = 0;
    const LayerFill dry = FillLayer(0.0, 0.5, 1.0, z);
    TracerKind k{false, 1.0, 1};
    double m = 0.3, flux = 7;
    TracerThroughLayer(k, cIn, dry, m, flux);
    EXPECT_EQ(flux, 0);
    EXPECT_EQ(m, 0.3);
  }
}
