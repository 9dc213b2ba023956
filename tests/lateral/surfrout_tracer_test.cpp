#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lateral/surfrout.h"
#include "surfrout_fixture.h"
#include "testutil.h"
#include "threads.h"

using srtest::Basin;
using srtest::Hillside;
using srtest::Method;
using srtest::Model;
using srtest::OverlandSection;

namespace {

std::vector<TracerInfo> Tracers(int n) {
  std::vector<TracerInfo> t(size_t(n) + 1);
  for (int k = 1; k <= n; ++k) {
    t[size_t(k)].name = "tr" + std::to_string(k);
    t[size_t(k)].statext = "sta";
    t[size_t(k)].gridext = "grd";
    t[size_t(k)].half_time = -9999;
    t[size_t(k)].evaporating = 1;  // handed on as concentrations; a tracer that does not evaporate as amounts
  }
  return t;
}

// The unsaturated zone's tracer grids of direct runoff and interflow, at concentration `c` (0 = column number).
void TracerGrids(Basin& b, int n, double c) {
  char name[32];
  for (int k = 1; k <= n; ++k) {
    std::snprintf(name, sizeof name, "_CONC_QD_%i_", k);
    double** g = b.Add(name, c);
    if (c == 0)
      for (int r = 1; r <= b.nrows; ++r)
        for (int col = 1; col <= b.ncols; ++col) g[r][col] = col * k;
    std::snprintf(name, sizeof name, "_CONC_QI_%i_", k);
    b.Add(name, c);
  }
}

void Init(Basin& b, Model& m, std::vector<TracerInfo>& t) {
  ASSERT_EQ(m.error, 0) << b.console.str();
  int error = -1;
  m.m.InitTracers(error, int(t.size()) - 1, t.data(), b.statRegistry.data(), kStatRegistryCapacity);
  ASSERT_EQ(error, 0) << b.console.str();
}

// The water levels of method 6 iterated to the round-off of the levels.
OverlandSection Converged(const char* method) {
  OverlandSection s = Method(method);
  s.kV = 10000;
  s.epsV = 1e-13;
  return s;
}

}  // namespace

// Method 6 carries the tracers with the face flows of its levels; those balance the change of the levels
// once the iteration has converged, which its tight tolerance here makes sure of. Tracer 1 evaporates and
// comes and goes as concentrations; tracer 2 does not and comes and goes as amounts (concentration times
// mm), as the soil column hands them on.
TEST(SurfaceRoutingTracers, MassIsConservedOverManySubsteps) {
  for (const char* method : {"1", "4", "5", "6"}) {
    SCOPED_TRACE(std::string("method ") + method);
    Basin b(5, 6, 10, Converged(method));
    Hillside(b);
    TracerGrids(b, 2, 0);  // concentrations growing downhill
    Model m(b);
    auto t = Tracers(2);
    t[2].evaporating = 0;
    Init(b, m, t);
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) m.m.concQD[2][r][c] *= b.direct[r][c];
    auto amount = [&](int k, double water, double value) { return k == 1 ? water * value : value; };
    double input[3] = {};
    for (int k = 1; k <= 2; ++k)
      for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 6; ++c) input[k] += amount(k, b.direct[r][c], m.m.concQD[size_t(k)][r][c]);
    m.m.RunStep(12, 1, 6, 2000);
    EXPECT_GE(m.m.substepCount, 60);
    for (int k = 1; k <= 2; ++k) {
      double out = 0, stored = 0;
      for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 6; ++c) {
          if (c == 6) {
            out += amount(k, b.direct[r][c], m.m.concQD[size_t(k)][r][c]);
            if (b.direct[r][c] > 0) {
              EXPECT_GT(m.m.concQD[size_t(k)][r][c] / (k == 1 ? 1.0 : b.direct[r][c]), 1) << r;
              EXPECT_LT(m.m.concQD[size_t(k)][r][c] / (k == 1 ? 1.0 : b.direct[r][c]), 5.0 * k) << r;
            }
          } else {
            stored += b.storage[r][c] * m.m.concStor[size_t(k)][r][c];
            EXPECT_EQ(m.m.concQD[size_t(k)][r][c], 0);
          }
          EXPECT_EQ(m.m.concSurface[size_t(k)][r][c], 0);
        }
      EXPECT_GT(out, 0);
      EXPECT_NEAR(out + stored, input[k], 1e-9 * input[k]) << "tracer " << k;
    }
  }
}

TEST(SurfaceRoutingTracers, EqualConcentrationsStayEqualWhenMixed) {
  for (const char* method : {"1", "6"}) {
    SCOPED_TRACE(std::string("method ") + method);
    Basin b(5, 6, 10, Converged(method));
    Hillside(b);
    TracerGrids(b, 1, 3.5);
    Model m(b);
    auto t = Tracers(1);
    Init(b, m, t);
    m.m.RunStep(12, 1, 6, 2000);
    double delivered = 0;
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 6; ++c) {
        if (c == 6) {
          delivered += b.direct[r][c];
          if (b.direct[r][c] > 0) {
            EXPECT_NEAR(m.m.concQD[1][r][c], 3.5, 1e-8);
          }
        } else if (b.storage[r][c] > 0) {
          EXPECT_NEAR(m.m.concStor[1][r][c], 3.5, 1e-8);
        }
      }
    EXPECT_GT(delivered, 0);
  }
}

TEST(SurfaceRoutingTracers, InflowMixesWithTheStoredWaterAndLeavesIntoTheRiverAsMass) {
  // Cell (2,2) holds 10 mm at concentration 1 and receives 0.001 m3/s at concentration 5 from the north for
  // 60 s on 10 m x 10 m (0.6 mm) while it sends 0.0005 m3/s (0.3 mm) south into the river cell (3,2).
  Basin b(3, 3, 10, Method("1"));
  b.River(3, 2);
  TracerGrids(b, 1, 0);
  Model m(b);
  auto t = Tracers(1);
  Init(b, m, t);
  surfaceroutingclass& s = m.m;
  s.fluxes[1][2][5] = 0.001;
  s.fluxes[2][2][5] = 0.0005;
  b.storage[2][2] = 10;
  s.concSurface[1][2][2] = s.concSurfaceOld[1][2][2] = 1;
  s.concSurfaceOld[1][1][2] = 5;
  s.concQD[1][3][2] = 0;
  b.direct[3][2] = 0;
  s.CellInflowOutflow(2, 2, 60);
  EXPECT_NEAR(b.storage[2][2], 10.3, 1e-12);
  EXPECT_NEAR(s.concSurface[1][2][2], (10 * 1 + 0.6 * 5 - 0.3 * 1) / 10.3, 1e-12);
  EXPECT_EQ(s.concQD[1][2][2], 0);
  s.CellInflowOutflow(3, 2, 60);  // the river cell reads (2,2) as it stood before the pass
  EXPECT_NEAR(b.direct[3][2], 0.3, 1e-12);
  EXPECT_NEAR(s.concQD[1][3][2], 0.3 * 1, 1e-12);  // mass until the end of the soil sub-step
  EXPECT_EQ(s.concSurface[1][3][2], 0);
}

TEST(SurfaceRoutingTracers, LinearStorageMixesConcentrationsAndTotalRunoffWeighsBaseflow) {
  // Direct runoff only on the river cell of a 3 x 3 subbasin, storage constant of one step (a = e^-1),
  // baseflow 0.25 mm at concentration 4. Tracer 1 evaporates (flow-weighted), tracer 2 is radioactive.
  Basin b(3, 3, 10, OverlandSection());
  b.River(3, 2);
  TracerGrids(b, 2, 2);
  Model m(b);
  auto t = Tracers(2);
  t[1].evaporating = 1;
  t[2].evaporating = 1;
  t[2].radioactive = 1;
  t[2].half_time = 10;
  Init(b, m, t);
  std::vector<double> kd{0, 60}, ki{0, 0}, base0{0, 0.25}, base1{0, 4}, base2{0, 4};
  double* base[3] = {base0.data(), base1.data(), base2.data()};
  m.m.SetKelsqd(kd.data());
  m.m.SetKelsqi(ki.data());
  m.m.SetQBb(base);
  const double a = std::exp(-1.0), decay = t[2].decayFactor;
  ASSERT_GT(decay, 0);
  ASSERT_LT(decay, 1);
  double prevOut = 0, prevC = 0;
  for (double c : {2.0, 6.0}) {
    m.m.BeginStep(12, 1, 6, 2000);
    b.direct[3][2] = 1;
    for (int k = 1; k <= 2; ++k) m.m.concQD[size_t(k)][3][2] = c;
    m.m.RunStep(12, 1, 6, 2000);
    EXPECT_NEAR(m.m.concQD[1][3][2], c, 1e-12);
    EXPECT_NEAR(m.m.concQD[2][3][2], c * decay, 1e-12);
    m.m.EndStep(12, 1, 6, 2000);
    const double in = 1.0 / 9;  // the river cell's millimetre spread over the subbasin's nine cells
    const double out = in * (1 - a) + a * prevOut;
    const double conc = (in * c * (1 - a) + prevOut * prevC * a) / out;
    EXPECT_NEAR(m.m.qdOut[0][1], out, 1e-12);
    EXPECT_NEAR(m.m.qdOut[1][1], conc, 1e-12);
    EXPECT_NEAR(m.m.qg[1][1], (0.25 * 4 + out * conc) / (0.25 + out), 1e-12);
    EXPECT_EQ(m.m.qg[1][1], m.m.GetQg()[1][1]);
    prevOut = out;
    prevC = conc;
  }
  EXPECT_EQ(m.m.qiOut[1][1], 0);  // no interflow: concentration 0
}

// Water of one concentration keeps it however many soil sub-steps deliver it, in direct runoff, interflow
// and the total runoff.
TEST(SurfaceRoutingTracers, ConcentrationOfTheRunoffDoesNotDependOnTheSubsteps) {
  for (int substeps : {1, 3}) {
    Basin b(3, 3, 10, OverlandSection());
    b.River(3, 2);
    TracerGrids(b, 1, 5);
    Model m(b, substeps);
    auto t = Tracers(1);
    t[1].evaporating = 1;
    Init(b, m, t);
    std::vector<double> kd{0, 0}, ki{0, 0}, base0{0, 0}, base1{0, 0};
    double* base[2] = {base0.data(), base1.data()};
    m.m.SetKelsqd(kd.data());
    m.m.SetKelsqi(ki.data());
    m.m.SetQBb(base);
    m.m.BeginStep(12, 1, 6, 2000);
    for (int i = 0; i < substeps; ++i) {
      b.direct[3][2] = 1;
      m.m.concQD[1][3][2] = 5;
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) b.inter[r][c] = 2;
      m.m.RunStep(12, 1, 6, 2000);
    }
    m.m.EndStep(12, 1, 6, 2000);
    EXPECT_NEAR(m.m.qdOut[0][1], substeps / 9.0, 1e-12) << substeps;
    EXPECT_NEAR(m.m.qdOut[1][1], 5, 1e-12) << substeps;
    EXPECT_NEAR(m.m.qiOut[1][1], 5, 1e-12) << substeps;
    EXPECT_NEAR(m.m.qg[1][1], 5, 1e-12) << substeps;
  }
}

// The glacier runoff joins this model's runoff with its own concentration (melted ice brings none, the snow
// on the glaciers that of its water): q_s mm formed here at c_s and q_g mm of glacier runoff at c_g hand
// routing (q_s c_s + q_g c_g) / (q_s + q_g); a step without glacier runoff hands on c_s.
TEST(SurfaceRoutingTracers, TheGlacierRunoffBringsItsOwnConcentration) {
  Basin b(3, 3, 10, OverlandSection());
  b.River(3, 2);
  TracerGrids(b, 1, 5);
  Model m(b);
  auto t = Tracers(1);
  Init(b, m, t);
  std::vector<double> kd{0, 0}, ki{0, 0}, base0{0, 0.25}, base1{0, 5};
  double* base[2] = {base0.data(), base1.data()};
  m.m.SetKelsqd(kd.data());
  m.m.SetKelsqi(ki.data());
  m.m.SetQBb(base);
  std::vector<double> water{0, 0.5}, concentration{0, 0.4};
  m.m.SetGlacierRunoff({std::span<const double>(water), std::span<const double>(concentration)});
  for (double g : {0.5, 0.0}) {
    water[1] = g;
    m.m.BeginStep(12, 1, 6, 2000);
    b.direct[3][2] = 9;  // 1 mm over the subbasin
    m.m.concQD[1][3][2] = 5;
    m.m.RunStep(12, 1, 6, 2000);
    m.m.EndStep(12, 1, 6, 2000);
    const double qs = 1 + 0.25;
    EXPECT_NEAR(m.m.GetQg()[0][1], qs + g, 1e-12) << g;
    EXPECT_NEAR(m.m.GetQg()[1][1], (qs * 5 + g * 0.4) / (qs + g), 1e-12) << g;
  }
}

TEST(SurfaceRoutingTracers, StorageGridOfSiltingUpIsUsedAndNothingDecays) {
  Basin b(3, 3, 10, OverlandSection());
  b.River(3, 2);
  TracerGrids(b, 1, 2);
  double** silting = b.Add("concstor_tracer_1_SiltingUpModel", 0);
  Model m(b);
  auto t = Tracers(1);
  t[1].radioactive = 1;
  t[1].half_time = 10;
  Init(b, m, t);
  EXPECT_EQ(m.m.concStor[1], silting);
  EXPECT_EQ(m.m.concStorIndex[1], 0);
  EXPECT_FALSE(m.m.tracerDecay);
  b.direct[3][2] = 1;
  m.m.RunStep(12, 1, 6, 2000);
  EXPECT_NEAR(m.m.concQD[1][3][2], 2, 1e-12);
}

TEST(SurfaceRoutingTracers, WithoutSiltingUpTheStorageGridIsRegisteredAndReleased) {
  Basin b(3, 3, 10, OverlandSection());
  TracerGrids(b, 1, 2);
  Model m(b);
  auto t = Tracers(1);
  Init(b, m, t);
  const int i = m.m.FindGrid(RegistryGridName{"concstor_tracer_1_SiltingUpModel"});
  ASSERT_GT(i, 0);
  EXPECT_EQ(i, m.m.concStorIndex[1]);
  EXPECT_EQ(b.registry[size_t(i)].grid, m.m.concStor[1]);
  EXPECT_TRUE(m.m.tracerDecay);
  m.m.ReleaseTracers();
  EXPECT_TRUE(b.registry[size_t(i)].gridName.empty());
  EXPECT_EQ(b.registry[size_t(i)].grid, nullptr);
}

TEST(SurfaceRoutingTracers, MissingTracerGridEndsTheRun) {
  Basin b(3, 3, 10, OverlandSection());
  Model m(b);
  ASSERT_EQ(m.error, 0);
  auto t = Tracers(1);
  int error = 0;
  m.m.InitTracers(error, 1, t.data(), b.statRegistry.data(), kStatRegistryCapacity);
  EXPECT_NE(error, 0);
  EXPECT_NE(b.console.str().find("_CONC_QD_1_"), std::string::npos) << b.console.str();
}

TEST(SurfaceRoutingTracers, OneThreadEqualsFourThreads) {
  const testutil::ScopedThreads restored(1);
  for (const char* method : {"1", "3", "6"}) {
    SCOPED_TRACE(std::string("method ") + method);
    std::vector<double> results[2];
    for (int k = 0; k < 2; ++k) {
      omp_set_num_threads(k == 0 ? 1 : 4);
      Basin b(9, 8, 10, Method(method, "60", "600"));
      Hillside(b, 0.3, 5);
      for (int r = 1; r <= 9; ++r) b.direct[r][3] += r;
      TracerGrids(b, 2, 0);
      Model m(b);
      auto t = Tracers(2);
      Init(b, m, t);
      for (int i = 0; i < 2; ++i) {
        m.m.RunStep(12, 1, 6, 2000);
        for (int r = 1; r <= 9; ++r)
          for (int c = 1; c <= 8; ++c) {
            results[k].push_back(b.storage[r][c]);
            results[k].push_back(b.direct[r][c]);
            for (int j = 1; j <= 2; ++j) {
              results[k].push_back(m.m.concStor[size_t(j)][r][c]);
              results[k].push_back(m.m.concQD[size_t(j)][r][c]);
              m.m.concQD[size_t(j)][r][c] = m.m.concStor[size_t(j)][r][c] + r;
            }
            b.direct[r][c] = b.storage[r][c] + 1;
          }
      }
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[0][i], results[1][i]) << i;
  }
}

namespace {

// A 3 x 3 subbasin in flow-time zones 1..3 (by row) with a river cell at (3,2) and `n` tracers.
struct TracerRun {
  Basin b{3, 3, 10, OverlandSection()};
  std::vector<TracerInfo> t;
  std::vector<double> kd{0, 600}, ki{0, 900}, base0{0, 0.25}, base1{0, 4}, base2{0, 1};
  double* base[3] = {base0.data(), base1.data(), base2.data()};
  std::unique_ptr<Model> m;
  explicit TracerRun(int n) : t(Tracers(n)) {
    b.River(3, 2);
    double** ft = b.Add("flow_times", 1);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) ft[r][c] = r;
    TracerGrids(b, n, 0);
    m = std::make_unique<Model>(b);
    Init(b, *m, t);
    m->m.SetKelsqd(kd.data());
    m->m.SetKelsqi(ki.data());
    m->m.SetQBb(base);
    m->m.SetInitFlag(1);
  }
  void Step(double river, double inter) {
    m->m.BeginStep(12, 1, 6, 2000);
    b.direct[3][2] = river;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) b.inter[r][c] = inter;
    m->m.RunStep(12, 1, 6, 2000);
    m->m.EndStep(12, 1, 6, 2000);
  }
};

}  // namespace

TEST(SurfaceRoutingTracers, StateBlockWithTracersIsReadBackAndRewrittenIdentically) {
  TracerRun c(2);
  c.Step(9, 1.5);
  c.Step(3.3, 0.7);
  c.Step(1.1, 0.2);  // the river cell's runoff of the first step reaches the outlet zone
  c.m->m.ReadStorageFile("state.ftz", 0);
  c.m->m.WriteStorageFile(false);
  const std::string first = testutil::ReadFile(c.b.dir.file("state.ftz"));
  EXPECT_NE(first.find("2 (number of tracers)\n"), std::string::npos) << first;
  EXPECT_NE(first.find("2 (0=runoff, 1...9 = tracers)\n"), std::string::npos);
  EXPECT_GT(c.m->m.qdOut[2][1], 0);

  TracerRun d(2);
  d.m->m.ReadStorageFile(c.b.dir.file("state.ftz").c_str(), 1);
  EXPECT_NEAR(d.m->m.qdOut[2][1], c.m->m.qdOut[2][1], 1e-5 * c.m->m.qdOut[2][1]);
  d.m->m.stateFileName = d.b.dir.file("again.ftz");
  d.m->m.WriteStorageFile(false);
  EXPECT_EQ(testutil::ReadFile(d.b.dir.file("again.ftz")), first);

  TracerRun e(1);
  EXPECT_EQ(testutil::CodeOf([&] { e.m->m.ReadStorageFile(c.b.dir.file("state.ftz").c_str(), 1); }), 71);
  EXPECT_NE(e.b.console.str().find("number of tracers:\nvalue in actual control is:   1\nbut value in storage file "
                                   "is: 2"),
            std::string::npos)
      << e.b.console.str();
}
