#include "lateral/gwflow_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Dense Gaussian elimination with partial pivoting: an independent solution of the same system.
std::vector<double> DenseSolve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  return x;
}

TEST(GwflowKernels, ThomasSolveMatchesDenseEliminationOfTheSameSystem) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int size : {1, 2, 3, 7, 60}) {
    const int m = size - 1;
    // The groundwater matrix: negative diagonal (storage plus both conductances), positive off-diagonals.
    const size_t n = size_t(size);
    std::vector<double> sub(n, 0.0), diag(n, 0.0), sup(n, 0.0), rhs(n, 0.0), x(n, 0.0);
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    for (int k = 0; k < size; ++k) {
      sub[size_t(k)] = k > 0 ? u(rng) : 0.0;
      sup[size_t(k)] = k < m ? u(rng) : 0.0;
      diag[size_t(k)] = -(sub[size_t(k)] + sup[size_t(k)] + 0.01 + u(rng));
      rhs[size_t(k)] = 100 * u(rng) - 50;
      a[size_t(k)][size_t(k)] = diag[size_t(k)];
      if (k > 0) a[size_t(k)][size_t(k - 1)] = sub[size_t(k)];
      if (k < m) a[size_t(k)][size_t(k + 1)] = sup[size_t(k)];
    }
    const std::vector<double> expected = DenseSolve(a, rhs);
    gwflow::ThomasSolve(sub.data(), diag.data(), sup.data(), rhs.data(), x.data(), m);
    for (int k = 0; k < size; ++k) EXPECT_NEAR(x[size_t(k)], expected[size_t(k)], 1e-9 * (1 + std::fabs(expected[size_t(k)]))) << size << " " << k;
  }
}

TEST(GwflowKernels, LeakageFollowsTheGradientLimitedToOneMetre) {
  struct Case {
    double hu, hl, tl, k, expected;
  };
  const Case cases[] = {
      {10.0, 10.5, 9.0, 1e-6, 0.5e-6},   // upward: lower head higher
      {10.0, 13.0, 9.0, 1e-6, 1e-6},     // 3 m acts like 1 m
      {10.0, 5.0, 5.0, 1e-6, -1e-6},     // lower layer filled to its top: upper minus lower head, limited
      {9.5, 8.0, 9.0, 1e-6, -0.5e-6},    // lower layer not filled: driven by the upper head above its top
      {8.5, 8.0, 9.0, 1e-6, 0.0},        // upper head below the lower top: no seepage
      {12.0, 8.0, 9.0, 2e-6, -2e-6},     // 3 m above the lower top acts like 1 m
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(gwflow::Leakage(c.hu, c.hl, c.tl, c.k), c.expected) << c.hu << " " << c.hl;
}

TEST(GwflowKernels, DerivedHeadNamesAndAdaptiveFactor) {
  EXPECT_EQ(gwflow::DerivedHeadFileName("heads1.asc", "_old"), "heads1_old.asc");
  EXPECT_EQ(gwflow::DerivedHeadFileName("heads1", "_oldold"), "heads1_oldold");
  EXPECT_EQ(gwflow::DerivedHeadFileName("dir.v2/heads.1.asc", "_olditer"), "dir.v2/heads.1_olditer.asc");
  // A dot in a directory is no extension: the suffix goes at the end of the file name.
  EXPECT_EQ(gwflow::DerivedHeadFileName("./heads", "_old"), "./heads_old");
  EXPECT_EQ(gwflow::DerivedHeadFileName("../in.d/heads1", "_oldold"), "../in.d/heads1_oldold");
  EXPECT_EQ(gwflow::DerivedHeadFileName("./in.d/heads1.asc", "_old"), "./in.d/heads1_old.asc");
  EXPECT_EQ(gwflow::AdaptiveFactor(5.0, 5.0, 7.0), 1.0);   // no previous change
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 5.5), 1.5);   // changes in the same direction accelerate
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 8.0), 2.0);   // at most 2
  EXPECT_EQ(gwflow::AdaptiveFactor(4.0, 5.0, 3.0), 1.0);   // a reversal falls back to 1
  EXPECT_EQ(gwflow::FaceTransmissivity(1.0, 3.0), 1.5);
  EXPECT_EQ(gwflow::FaceTransmissivity(0.0, 0.0), 0.0);
}

}  // namespace
