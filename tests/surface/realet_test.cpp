// Snow evaporation, real evapotranspiration of both soil models and the lake set-up of the
// evapotranspiration model: the cell kernels against hand-computed cases and water balances, the class
// against small basins whose potential values are set by hand.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "etp_fixture.h"
#include "surface/etpetr.h"
#include "surface/realet_kernels.h"

using etptest::At;
using etptest::EtpBasin;
using etptest::EtpSection;
using etptest::kNo;
using testutil::EndsWith;

namespace {

// A pseudo-random sequence in [0, 1), the same on every platform.
struct Sequence {
  // The seed must not be 0: shifts and exclusive-ors of 0 give 0 again, and the sequence would
  // never leave it. A new Sequence starts from this same value, so case i of a random test has the
  // same inputs in every run and can be found again from the number in its failure text.
  uint64_t state = 88172645463325252ull;
  // One step of a 64-bit xorshift generator. The shift by 11 keeps the upper 53 bits, which a
  // double holds exactly, and the division by 2^53 brings them below 1. The largest result is
  // therefore (2^53 - 1) / 2^53, never 1, so a comparison such as Next() < 0.2 holds for about a
  // fifth of the draws.
  double Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return double(state >> 11) / 9007199254740992.0;
  }
};

// Writes to all cells, nodata included. Tests use it for grids where cells outside the zones must
// hold a real number, so that they can show the model left those cells alone. FillOwn would keep
// nodata there and could not show it.
void Fill(EtpBasin& b, double** g, double v) {
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c) g[r][c] = v;
}
// Sets a grid on the cells of this process that belong to a zone (the others keep nodata).
void FillOwn(EtpBasin& b, const std::string& name, double v) {
  double** g = b.Grid(name);
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c)
      if (g[r][c] != kNo) g[r][c] = v;
}

// The statistics row of a step as a table with zone columns shows it: zone 1, zone 2, all zones; fed with
// the same (value, weight) contributions per cell as the model gives.
struct Means {
  // The index is the zone number itself, so slot 0 stays empty and only zones 1 and 2 fit.
  double s[3] = {}, w[3] = {};
  // The weight is the share of the cell that the value applies to. A cell with glacier part 0.3
  // and a real transpiration of 1 mm is given as Add(z, 1, 0.7) and Add(z, 0, 0.3): the sum grows
  // by 0.7 and the weight by 1, so the mean is 0.7 mm over the whole cell.
  void Add(int zone, double value, double weight) {
    s[zone] += value * weight;
    w[zone] += weight;
  }
  // The last column divides the joint sum by the joint weight, so it is not the mean of the two
  // zone means when the zones differ in size. Both zones need at least one contribution, otherwise
  // 0 / 0 puts nan in the row. Year, month and hour are fixed, so the steps to compare must be
  // taken on a day of June 2001 at hour 24.
  std::string Row(long day) const {
    char row[200];
    std::snprintf(row, sizeof row, "2001\t 6\t%2ld\t24\t%.5f\t%.5f\t%.5f", day, s[1] / w[1], s[2] / w[2],
                  (s[1] + s[2]) / (w[1] + w[2]));
    return row;
  }
};
int ZoneOf(EtpBasin& b, int r, int c) { return int(b.zone[r][c]); }
// Cell (1, 2) belongs to another process: the model's grids keep nodata there and its statistics
// leave it out. It is excluded by position because the zone test does not cover it.
bool OwnCell(EtpBasin& b, int r, int c) { return b.zone[r][c] != kNo && !(r == 1 && c == 2); }

// Reads the file as it is on disk, so the model's FlushStatistics has to run first or the last
// rows may not be there yet.
std::vector<std::string> TableLines(EtpBasin& b, const std::string& file) {
  return testutil::Lines(testutil::ReadFile(b.dir.file(file)));
}

// One-layer model by HAMON with daily steps: the operations here work on the potential values as they
// stand, which the tests set by hand.
std::unique_ptr<verdunstungsmodellklasse> MakeHamon(EtpBasin& b, EtpSection sec, const std::string& extra = "") {
  // Vegetation, temperature and control file have to be in place before the constructor below
  // runs. Inputs that only one test needs are added by that test.
  b.AddVegetation();
  b.Add("temperature", 10);
  // The section is passed by value, so method and interval are set here without changing the
  // caller's copy. 1440 minutes make one day.
  sec.method = 2;
  sec.interval = 1440;
  b.Control(sec.Text() + extra);
  int error = -1;
  auto m = std::make_unique<verdunstungsmodellklasse>(error, b.s, "evapotranspiration");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns the model. After a construction error the caller still gets
  // the object, and the console text is in the failure output.
  EXPECT_EQ(error, 0) << b.console.str();
  return m;
}

// The values are read by position: flow control, initialization method, albedo, roughness length.
// The set-up tests below leave out the words behind the values and drop or change single values of
// this block, and LakeModel.SetUpFromItsSection checks for exactly 1, 0.08 and 0.001.
const char* const kLakeSection = "[lake_model]\n1 flow control parameter\n1 initialization method\n"
                                 "0.08 Albedo_OpenWater\n0.001 z0_OpenWater\n";

}  // namespace

// ================================================================ kernels

TEST(SnowEvaporationKernel, HandComputedCells) {
  // Index 0 of the demands and of the validity flags is the soil, the vegetation layers follow
  // from 1. A negative glacierSolid makes the test pass a null pointer, and its value after the
  // call is then still -1 because nothing could write to it.
  struct Case {
    const char* what;
    int layers;
    std::vector<double> demand;  // soil, layer 1..n
    std::vector<unsigned char> valid;
    double solid, g, glacierSolid;  // glacierSolid < 0: no glacier snow
    double cover, glacier;
    std::vector<double> demandAfter;
    double solidAfter, glacierSolidAfter;
  };
  // The layers are served before the soil. In the first case the cover holds 0.6: layer 1 takes
  // its 0.5 and the soil gets the remaining 0.1 of its 0.2. In the case with glacier part 0.3 the
  // cover again gives 0.6 of the 0.7 wanted. The glacier snow supplies the missing 0.1 and falls
  // from 1.0 to 0.9, yet the soil demand stays at 0.1, since only the cover lowers demands.
  const Case cases[] = {
      {"cover holds more than the layer, less than the soil wants", 1, {0.2, 0.5}, {1, 1}, 0.6, 0, -1, 0.6, 0,
       {0.1, 0}, 0, -1},
      {"no snow", 1, {0.2, 0.5}, {1, 1}, 0, 0, -1, 0, 0, {0.2, 0.5}, 0, -1},
      {"layers from the top down", 2, {0.5, 0.3, 0.4}, {1, 1, 1}, 0.6, 0, -1, 0.6, 0, {0.5, 0, 0.1}, 0, -1},
      {"a layer without land use is passed", 2, {0.2, 0.3, 0.4}, {1, 0, 1}, 1.0, 0, -1, 0.6, 0, {0, 0.3, 0}, 0.4,
       -1},
      {"wholly glacier: only the glacier snow", 1, {0.2, 0.5}, {1, 1}, 0.6, 1, 0.5, 0, 0.5, {0.2, 0.5}, 0.6, 0},
      {"glacier part meets what the cover left", 1, {0.2, 0.5}, {1, 1}, 0.6, 0.3, 1.0, 0.6, 0.1, {0.1, 0}, 0, 0.9},
      {"glacier snow without glacier part", 1, {0.2, 0.5}, {1, 1}, 0.6, 0, 1.0, 0.6, 0, {0.1, 0}, 0, 1.0},
  };
  for (const Case& c : cases) {
    // The kernel changes demands and stores in place, so it works on copies and the table entry
    // stays intact for the comparison.
    std::vector<double> demand = c.demand;
    double solid = c.solid, glacierSolid = c.glacierSolid;
    const etp::SnowEvaporationResult out = etp::SnowEvaporationCell(
        c.layers, demand.data(), c.valid.data(), solid, c.g, c.glacierSolid >= 0 ? &glacierSolid : nullptr);
    EXPECT_NEAR(out.cover, c.cover, 1e-15) << c.what;
    EXPECT_NEAR(out.glacier, c.glacier, 1e-15) << c.what;
    EXPECT_NEAR(solid, c.solidAfter, 1e-15) << c.what;
    EXPECT_NEAR(glacierSolid, c.glacierSolidAfter, 1e-15) << c.what;
    for (size_t k = 0; k < demand.size(); ++k) EXPECT_NEAR(demand[k], c.demandAfter[k], 1e-15) << c.what << " " << k;
  }

  // An energy-balance snow method sublimates in the snow model: a cover only stops the evaporation below it.
  std::vector<double> demand = {0.2, 0.3, 0.4};
  // Soil and layer 2 take part, layer 1 has no land use. With a store of exactly 0 nothing is
  // suppressed. A cover of 0.01 already sets the two valid demands to 0 completely, whatever its
  // depth, while layer 1 keeps its 0.3.
  const unsigned char valid[] = {1, 0, 1};
  etp::SuppressUnderSnowCover(2, demand.data(), valid, 0);
  EXPECT_EQ(demand, (std::vector<double>{0.2, 0.3, 0.4}));
  etp::SuppressUnderSnowCover(2, demand.data(), valid, 0.01);
  EXPECT_EQ(demand, (std::vector<double>{0, 0.3, 0}));
  // Runs over neighbours and gaps as well as the four methods themselves, so that a range test
  // such as 5 to 11 in place of the list would fail at 8, 9 and 10.
  for (int m = 0; m <= 14; ++m) EXPECT_EQ(etp::EnergyBalanceSnowMethod(m), m == 5 || m == 6 || m == 7 || m == 11);
}

// What the snow evaporates is exactly what the stores lost and what the demands were lowered by; no store
// goes below 0 and no demand rises or turns negative.
TEST(SnowEvaporationKernel, BalanceOfStoresAndDemands) {
  Sequence rnd;
  for (int i = 0; i < 2000; ++i) {
    // One to three layers in turn. With the soil at index 0 the arrays need four entries, which is
    // their fixed size.
    const int layers = 1 + i % 3;
    double demand[4], before[4];
    unsigned char valid[4] = {1, 1, 1, 1};
    double wanted = 0;
    for (int k = 0; k <= layers; ++k) {
      before[k] = demand[k] = rnd.Next() < 0.2 ? 0.0 : 2 * rnd.Next();
      // The soil flag at index 0 stays 1. Only layers can lack land use, and their demand must
      // then be neither met nor counted in the sum wanted, which is the upper bound for what the
      // cover gives.
      if (k > 0) valid[k] = rnd.Next() < 0.8;
      if (valid[k]) wanted += demand[k];
    }
    const double solid0 = rnd.Next() < 0.3 ? 0.0 : 3 * rnd.Next();
    const double glacier0 = 2 * rnd.Next();
    // The two ends of the glacier range need their own share of cases, because a uniform draw
    // would hardly ever hit them: about 30 % have no glacier, 14 % (0.2 of the remaining 0.7) are
    // wholly glacier and the rest lie between. The two conditions at the end of the loop depend on
    // this.
    const double g = rnd.Next() < 0.3 ? 0.0 : (rnd.Next() < 0.2 ? 1.0 : rnd.Next());
    double solid = solid0, glacierSolid = glacier0;
    const etp::SnowEvaporationResult out = etp::SnowEvaporationCell(layers, demand, valid, solid, g, &glacierSolid);
    double lowered = 0;
    for (int k = 0; k <= layers; ++k) {
      EXPECT_GE(demand[k], 0) << i;
      EXPECT_LE(demand[k], before[k]) << i;
      if (!valid[k]) {
        EXPECT_EQ(demand[k], before[k]) << i;
      }
      lowered += before[k] - demand[k];
    }
    EXPECT_GE(solid, 0) << i;
    EXPECT_GE(glacierSolid, 0) << i;
    // The same amount is measured twice, once as the loss of the cover and once as the drop of the
    // demands. The glacier evaporation is balanced against its own store only, since it leaves the
    // demands as they are. Adding it to the lowered sum would break the second check.
    EXPECT_NEAR(out.cover, solid0 - solid, 1e-12) << i;
    EXPECT_NEAR(out.cover, lowered, 1e-12) << i;
    EXPECT_LE(out.cover, std::min(solid0, wanted) + 1e-12) << i;
    EXPECT_NEAR(out.glacier, glacier0 - glacierSolid, 1e-12) << i;
    EXPECT_LE(out.glacier, glacier0 + 1e-12) << i;
    // On a wholly glacierized cell the cover gives nothing, and without a glacier part the glacier
    // snow gives nothing, even when the store in question is full and there is demand.
    if (g >= 1) {
      EXPECT_EQ(out.cover, 0) << i;
    }
    if (g <= 0) {
      EXPECT_EQ(out.glacier, 0) << i;
    }
  }
}

TEST(RealEvapotranspirationKernel, HandComputedCells) {
  // The soil entries are relative storage, usable field capacity in mm, pond in mm and the lake
  // flag. Storage is a fraction, so water taken in mm lowers it by mm divided by field capacity: 1
  // mm out of 100 mm takes 0.01 off.
  struct Case {
    const char* what;
    std::vector<double> potential;  // layers 1..n (index 0 unused)
    std::vector<unsigned char> valid;
    double pe;
    etp::SoilCell soil;
    std::vector<double> real;
    double evaporation;
    bool pondEvaporation;
    double storageAfter, pondAfter;
    std::vector<double> potentialAfter;
  };
  // Storage 0.3 is half of 0.6, below which the layer gets less than its demand, so a demand of 2
  // gives 1 and storage falls to 0.29. A lake pond of 1.5 gives 1.5 of the 2 mm and leaves a
  // potential of 0.5. The soil then evaporates its 0.5 mm, from 0.5 to 0.495. A pond of 5 meets
  // the whole demand, keeps 3 and stops the soil evaporation.
  const Case cases[] = {
      {"dry root zone halves the demand", {0, 2}, {1, 1}, 0, {0.3, 100, 0, false}, {0, 1}, 0, false, 0.29, 0, {0, 2}},
      {"storage empties", {0, 2}, {1, 1}, 0, {0.7, 1, 0, false}, {0, 0.7}, 0, false, 0, 0, {0, 2}},
      {"soil evaporation after transpiration", {0, 1}, {1, 1}, 2, {0.8, 100, 0, false}, {0, 1}, 2, false, 0.77, 0,
       {0, 1}},
      {"no usable field capacity", {0, 2}, {1, 1}, 1, {0.5, 0, 0, false}, {0, 0}, 0, false, 0.5, 0, {0, 2}},
      {"negative usable field capacity", {0, 2}, {1, 1}, 1, {0.5, -3, 0, false}, {0, 0}, 0, false, 0.5, 0, {0, 2}},
      {"usable field capacity nodata", {0, 2}, {1, 1}, 1, {0.5, kNo, 0, false}, {0, 0}, 0, false, 0.5, 0, {0, 2}},
      {"storage nodata", {0, 2}, {1, 1}, 1, {kNo, 100, 0, false}, {0, 0}, 0, false, kNo, 0, {0, 2}},
      {"pond of 0.8 mm is not used", {0, 2}, {1, 1}, 0, {0.3, 100, 0.8, true}, {0, 1}, 0, false, 0.29, 0.8, {0, 2}},
      {"pond gives what it holds, the soil the rest of the step", {0, 2}, {1, 1}, 0.5, {0.5, 100, 1.5, true},
       {0, 1.5}, 0.5, false, 0.495, 0, {0, 0.5}},
      {"deep pond: no soil evaporation", {0, 2}, {1, 1}, 0.5, {0.5, 100, 5, true}, {0, 2}, 0, true, 0.5, 3, {0, 0}},
      {"ponded cell that is no lake", {0, 2}, {1, 1}, 0, {0.3, 100, 5, false}, {0, 1}, 0, false, 0.29, 5, {0, 2}},
      {"two layers, soil evaporates once", {0, 1, 2}, {1, 1, 1}, 3, {0.9, 100, 0, false}, {0, 1, 2}, 3, false, 0.84,
       0, {0, 1, 2}},
      {"no land use: no soil step", {0, 2}, {1, 0}, 1, {0.5, 100, 0, false}, {0, 0}, 0, false, 0.5, 0, {0, 2}},
  };
  for (const Case& c : cases) {
    // The results start at -1, a value no case expects, so a layer the kernel passes without
    // writing its 0 is noticed.
    std::vector<double> potential = c.potential, real(c.potential.size(), -1.0);
    etp::SoilCell soil = c.soil;
    const int layers = int(potential.size()) - 1;
    const etp::RealEvapotranspirationResult out =
        etp::RealEvapotranspirationCell(layers, potential.data(), c.valid.data(), c.pe, soil, real.data());
    for (int k = 1; k <= layers; ++k) {
      EXPECT_NEAR(real[size_t(k)], c.real[size_t(k)], 1e-12) << c.what << " " << k;
      EXPECT_NEAR(potential[size_t(k)], c.potentialAfter[size_t(k)], 1e-12) << c.what << " " << k;
    }
    EXPECT_NEAR(out.evaporation, c.evaporation, 1e-12) << c.what;
    EXPECT_EQ(out.pondEvaporation, c.pondEvaporation) << c.what;
    // The soil step is expected as soon as one layer has land use. The size test before valid[2]
    // keeps the one-layer cases from reading past their vector. The expression covers two layers,
    // the most that the table above has.
    EXPECT_EQ(out.soilStep, c.valid.size() > 1 && (c.valid[1] || (c.valid.size() > 2 && c.valid[2]))) << c.what;
    EXPECT_NEAR(soil.storage, c.storageAfter, 1e-12) << c.what;
    EXPECT_NEAR(soil.pond, c.pondAfter, 1e-12) << c.what;
  }
}

// The root zone gives at most the potential values and what it holds: real <= potential, the storage
// stays in 0..1, and what it lost is the real transpiration and soil evaporation taken from it.
TEST(RealEvapotranspirationKernel, RealNeverExceedsPotentialAndTheStorageBalanceCloses) {
  Sequence rnd;
  for (int i = 0; i < 2000; ++i) {
    const int layers = 1 + i % 3;
    double potential[4], before[4], real[4];
    unsigned char valid[4] = {1, 1, 1, 1};
    for (int k = 1; k <= layers; ++k) {
      before[k] = potential[k] = 3 * rnd.Next();
      valid[k] = rnd.Next() < 0.85;
    }
    const double pe = 2 * rnd.Next();
    etp::SoilCell soil;
    soil.storage = rnd.Next() < 0.1 ? 0.0 : rnd.Next();
    // Multiplying two draws favours small field capacities between 1 and 201 mm, so that many
    // cells run out of water within the step. A tenth of the cells have no field capacity and must
    // give nothing.
    soil.available = rnd.Next() < 0.1 ? 0.0 : 1 + 200 * rnd.Next() * rnd.Next();
    soil.lake = rnd.Next() < 0.3;
    // Only lake cells get a pond here. With up to 3 mm against demands of up to 3 mm per layer,
    // ponds that are too shallow, ponds that run dry and ponds that last all occur.
    soil.pond = soil.lake ? 3 * rnd.Next() : 0;
    // The kernel overwrites the soil cell, so the state before the step is kept for both balances.
    const etp::SoilCell start = soil;
    const etp::RealEvapotranspirationResult out =
        etp::RealEvapotranspirationCell(layers, potential, valid, pe, soil, real);
    double fromSoil = out.evaporation, fromPond = 0;
    for (int k = 1; k <= layers; ++k) {
      if (!valid[k]) {
        EXPECT_EQ(real[k], 0) << i;
        continue;
      }
      EXPECT_GE(real[k], 0) << i;
      EXPECT_LE(real[k], before[k] + 1e-12) << i;
      // The potential value tells where the water came from: the pond lowers it by what it gave,
      // the root zone leaves it as it was. Exact comparison is right here, because an untouched
      // value is bit for bit the one stored before. If a layer got nothing, the branch does not
      // matter, as 0 is added either way.
      if (potential[k] != before[k]) {
        fromPond += real[k];
        EXPECT_NEAR(potential[k], before[k] - real[k], 1e-12) << i;
      } else {
        fromSoil += real[k];
      }
    }
    EXPECT_LE(out.evaporation, pe + 1e-12) << i;
    EXPECT_GE(soil.storage, 0) << i;
    EXPECT_LE(soil.storage, start.storage) << i;
    // The loss of relative storage times field capacity is the loss in mm. The tolerance is wider
    // than for the pond because the rounding error of the difference is multiplied by up to 201.
    EXPECT_NEAR((start.storage - soil.storage) * std::max(start.available, 0.0), fromSoil, 1e-9) << i;
    EXPECT_NEAR(start.pond - soil.pond, fromPond, 1e-12) << i;
    if (!(start.available > 0)) {
      EXPECT_EQ(fromSoil, 0) << i;
    }
  }
}

// ================================================================ snow evaporation of the model

TEST(SnowEvaporation, TakesFromTheCoverAndKeepsItsStatistics) {
  EtpBasin b;
  double** solid = b.Add("snowstorage_solid", 0);
  EtpSection sec;
  sec.snowCode = "1";
  sec.snowStat = "snowev.sta 2001";
  auto m = MakeHamon(b, sec);
  m->SetSnowMethod(2);
  double** P = b.Grid("pot_transpiration1");
  double** PE = b.Grid("potential_evaporation");
  double** snow = b.Grid("snow_evaporation");

  // Without the snow model's storage nothing is computed, written or aggregated.
  FillOwn(b, "snow_evaporation", 7);
  // Day 14 runs before the storage grid is set. The 7 must survive and no grid file may appear.
  // The table must get no row either, which the count of four lines further down confirms.
  m->SnowEvaporation(24, 14, 6, 2001);
  EXPECT_EQ(snow[1][1], 7);
  EXPECT_FALSE(std::filesystem::exists(b.dir.file("snowev.grd")));

  // The model works on this very grid and not on a copy: the loss of each cell is read back
  // through the same pointer below.
  m->SetSolidSnowStorage(solid);
  FillOwn(b, "pot_transpiration1", 0.5);
  FillOwn(b, "potential_evaporation", 0.2);
  // Fill and not FillOwn, so that the cell of the other process and those outside the zones hold
  // 2.0 and can be checked for being unchanged.
  Fill(b, solid, 2.0);
  solid[1][1] = 0.6;
  solid[1][3] = 0;
  solid[2][1] = 1.0;
  b.Grid("landuse1")[2][1] = kNo;
  m->SnowEvaporation(24, 15, 6, 2001);

  struct Cell {
    int r, c;
    double evaporation, P, PE, S;
  };
  // Cell (1, 1) has 0.6 of snow for 0.5 + 0.2 wanted and leaves 0.1 of soil demand. Cell (2, 1)
  // has no land use in its layer, so only the soil's 0.2 is taken from 1.0. The last two have 2.0,
  // meet the whole 0.7 and keep 1.3.
  const Cell cells[] = {{1, 1, 0.6, 0, 0.1, 0},   {1, 3, 0, 0.5, 0.2, 0},     {2, 1, 0.2, 0.5, 0, 0.8},
                        {2, 2, 0.7, 0, 0, 1.3},   {3, 3, 0.7, 0, 0, 1.3}};
  for (const Cell& c : cells) {
    EXPECT_NEAR(snow[c.r][c.c], c.evaporation, 1e-15) << c.r << c.c;
    EXPECT_NEAR(P[c.r][c.c], c.P, 1e-15) << c.r << c.c;
    EXPECT_NEAR(PE[c.r][c.c], c.PE, 1e-15) << c.r << c.c;
    EXPECT_NEAR(solid[c.r][c.c], c.S, 1e-15) << c.r << c.c;
  }
  // Another process's cell and a cell outside the zones are left alone.
  EXPECT_EQ(solid[1][2], 2.0);
  EXPECT_EQ(snow[1][2], kNo);
  EXPECT_EQ(solid[3][4], 2.0);
  // The layer-0 sum and the interception are not the snow's to lower.
  EXPECT_EQ(b.Grid("pot_transpiration0")[2][2], 0);
  EXPECT_TRUE(std::filesystem::exists(b.dir.file("snowev.grd")));

  Means means;
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c)
      if (OwnCell(b, r, c)) means.Add(ZoneOf(b, r, c), snow[r][c], 1);
  m->FlushStatistics();
  const auto lines = TableLines(b, "snowev.sta");
  // Three heading lines and one row: day 15 is the only step that reached the table.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], means.Row(15));
  EXPECT_NE(b.console.str().find("    snow_evaporation 15.6.2001 24. h (time of meteo data)"), std::string::npos);

  // An energy-balance method sublimates in the snow model: under a cover nothing evaporates below it and
  // the snow evaporation keeps the value the potential step left.
  m->SetSnowMethod(6);
  // The step before lowered the demands and the storage, so all are filled afresh. The snow
  // evaporation is set to 0 by hand in place of the potential step, which would leave that value.
  FillOwn(b, "pot_transpiration1", 0.5);
  FillOwn(b, "potential_evaporation", 0.2);
  FillOwn(b, "snow_evaporation", 0);
  Fill(b, solid, 2.0);
  solid[1][3] = 0;
  m->SnowEvaporation(24, 16, 6, 2001);
  EXPECT_EQ(P[1][1], 0);
  EXPECT_EQ(PE[1][1], 0);
  EXPECT_EQ(P[2][1], 0.5);  // no land use in the layer
  // The soil is suppressed under snow even though the layer above it has no land use and keeps its
  // demand.
  EXPECT_EQ(PE[2][1], 0);
  EXPECT_EQ(P[1][3], 0.5);
  EXPECT_EQ(PE[1][3], 0.2);
  EXPECT_EQ(solid[1][1], 2.0);
  EXPECT_EQ(snow[1][1], 0);
  m->DeleteModule();
}

TEST(SnowEvaporation, SnowOnTheGlacierPart) {
  EtpBasin b;
  double** solid = b.Add("snowstorage_solid", 0.6);
  double** g = b.Add("GlacierizedCells", 0);
  double** glacierEvaporation = b.Add("SnowEvaporation_onGlacier", 0);
  b.Add("TotalSnowStorage_onGlacier", 1.0);
  double** glacierSolid = b.Add("SolidSnowStorage_onGlacier", 1.0);
  g[1][1] = 0.3;
  g[1][3] = 1.0;
  g[2][1] = 2.5;  // limited to 1
  auto m = MakeHamon(b, EtpSection{});
  m->SetSnowMethod(1);
  m->SetSolidSnowStorage(solid);
  FillOwn(b, "pot_transpiration1", 0.5);
  FillOwn(b, "potential_evaporation", 0.2);
  // The glacier grids are looked up by this step and not by the constructor, which is why the
  // missing solid storage in the second basin only shows up when SnowEvaporation is called.
  m->SnowEvaporation(24, 15, 6, 2001);
  double** snow = b.Grid("snow_evaporation");
  struct Cell {
    int r, c;
    double cover, glacier, S, G, P, PE;
  };
  // With glacier part 0.3 the cover gives its 0.6 and the glacier snow the missing 0.1. With 1.0,
  // and likewise with 2.5, the cover keeps its 0.6 and the glacier snow meets the whole 0.7, so
  // 0.3 is left. Without a glacier part the 0.1 that the cover could not give stays unmet.
  const Cell cells[] = {{1, 1, 0.6, 0.1, 0, 0.9, 0, 0.1},
                        {1, 3, 0, 0.7, 0.6, 0.3, 0.5, 0.2},
                        {2, 1, 0, 0.7, 0.6, 0.3, 0.5, 0.2},
                        {2, 2, 0.6, 0, 0, 1.0, 0, 0.1}};
  for (const Cell& c : cells) {
    EXPECT_NEAR(snow[c.r][c.c], c.cover, 1e-15) << c.r << c.c;
    EXPECT_NEAR(glacierEvaporation[c.r][c.c], c.glacier, 1e-15) << c.r << c.c;
    EXPECT_NEAR(solid[c.r][c.c], c.S, 1e-15) << c.r << c.c;
    EXPECT_NEAR(glacierSolid[c.r][c.c], c.G, 1e-15) << c.r << c.c;
    EXPECT_NEAR(b.Grid("pot_transpiration1")[c.r][c.c], c.P, 1e-15) << c.r << c.c;
    EXPECT_NEAR(b.Grid("potential_evaporation")[c.r][c.c], c.PE, 1e-15) << c.r << c.c;
  }
  m->DeleteModule();

  // Glacier snow without its solid storage is an error of the run.
  EtpBasin b2;
  double** solid2 = b2.Add("snowstorage_solid", 0.6);
  b2.Add("SnowEvaporation_onGlacier", 0);
  // Only the total storage is added. Its presence together with the evaporation grid makes the
  // model ask for the solid storage too, and the run ends with code 33, the same code as for
  // missing soil grids.
  b2.Add("TotalSnowStorage_onGlacier", 1.0);
  auto m2 = MakeHamon(b2, EtpSection{});
  m2->SetSolidSnowStorage(solid2);
  EXPECT_EQ(b2.CodeOf([&] { m2->SnowEvaporation(24, 15, 6, 2001); }), 33);
  EXPECT_NE(b2.console.str().find("SolidSnowStorage_onGlacier not found in memory"), std::string::npos);
  m2->DeleteModule();
}

TEST(SnowEvaporation, ResponseUnitsTakeTheMasterCellsValues) {
  EtpBasin b;
  double** solid = b.Add("snowstorage_solid", 9);
  // Cells (1, 1) and (2, 3) are the masters of the two units. The loop below gives columns 3 and 4
  // to unit 2, so that each unit has several cells to which the master's result must be spread.
  double** unit = b.ResponseUnits({{1, 1}, {2, 3}}).first;
  for (int r = 1; r <= 3; ++r)
    for (int c = 3; c <= 4; ++c) unit[r][c] = 2;
  EtpSection sec;
  sec.snowStat = "snowev.sta 2001";
  auto m = MakeHamon(b, sec);
  m->SetSnowMethod(2);
  m->SetSolidSnowStorage(solid);
  // Every cell but the two masters holds 9. A cell that used its own values would evaporate far
  // more than 0.6 or 0.4 and be noticed at once.
  FillOwn(b, "pot_transpiration1", 9);
  FillOwn(b, "potential_evaporation", 9);
  FillOwn(b, "potential_InterceptionEvap1", 9);
  b.Grid("pot_transpiration1")[1][1] = 0.5;
  b.Grid("potential_evaporation")[1][1] = 0.2;
  b.Grid("potential_InterceptionEvap1")[1][1] = 0.4;
  solid[1][1] = 0.6;
  b.Grid("pot_transpiration1")[2][3] = 0.3;
  b.Grid("potential_evaporation")[2][3] = 0.1;
  b.Grid("potential_InterceptionEvap1")[2][3] = 0.2;
  solid[2][3] = 1.0;
  m->SnowEvaporation(24, 15, 6, 2001);
  // Unit 1 wants 0.5 + 0.2 and has 0.6 of snow, so the layer is met and 0.1 of the soil demand
  // stays. The interception value of the master reaches the other cells unchanged, as snow does
  // not lower it. Unit 2 wants 0.3 + 0.1 and keeps 0.6 of its 1.0.
  for (auto [r, c] : {std::pair{1, 1}, {2, 1}, {3, 2}}) {
    EXPECT_NEAR(At(b, "snow_evaporation", r, c), 0.6, 1e-15) << r << c;
    EXPECT_NEAR(At(b, "potential_evaporation", r, c), 0.1, 1e-15) << r << c;
    EXPECT_EQ(At(b, "pot_transpiration1", r, c), 0) << r << c;
    EXPECT_EQ(At(b, "potential_InterceptionEvap1", r, c), 0.4) << r << c;
    EXPECT_EQ(solid[r][c], 0) << r << c;
  }
  for (auto [r, c] : {std::pair{2, 3}, {1, 4}, {3, 3}}) {
    EXPECT_NEAR(At(b, "snow_evaporation", r, c), 0.4, 1e-15) << r << c;
    EXPECT_NEAR(solid[r][c], 0.6, 1e-15) << r << c;
  }
  m->FlushStatistics();
  Means means;
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c)
      if (OwnCell(b, r, c)) means.Add(ZoneOf(b, r, c), c <= 2 ? 0.6 : 0.4, 1);
  EXPECT_EQ(TableLines(b, "snowev.sta").back(), means.Row(15));
  m->DeleteModule();
}

// ================================================================ real evapotranspiration

// The Richards-equation program: the soil column wrote the real values of the step; the end of the step
// books them by layer, the glacier part of a cell counting 0, and forms the total evapotranspiration.
TEST(RealEvapotranspiration, EndOfTheSoilColumnsStepBooksTheRealValues) {
  for (bool withInterception : {false, true}) {
    EtpBasin b;
    double** g = b.Add("GlacierizedCells", 0);
    // One ordinary glacier part, one above 1 that counts as 1, and one nodata that counts as 0.
    // The expected weights below apply the same limits.
    g[1][1] = 0.3;
    g[2][2] = 1.4;
    g[3][1] = kNo;
    double** solid = b.Add("snowstorage_solid", 0);
    double** glacierSnow = nullptr;
    if (withInterception) {
      b.Add("interception_evaporation0", 0.1);
      glacierSnow = b.Add("SnowEvaporation_onGlacier", 0);
      b.Add("TotalSnowStorage_onGlacier", 0);
      b.Add("SolidSnowStorage_onGlacier", 0);
    }
    EtpSection sec;
    sec.realCode = "1";
    sec.realStat = "etr.sta 2001";
    sec.evarCode = "1";
    sec.evarStat = "evar.sta 2001";
    auto m = MakeHamon(b, sec);
    m->SetSnowMethod(1);
    m->SetSolidSnowStorage(solid);
    m->SnowEvaporation(24, 15, 6, 2001);  // nothing to evaporate; binds the glacier snow

    // What snow and the soil column left of the step.
    FillOwn(b, "snow_evaporation", 0.05);
    // Set after the snow step, because that step writes this grid itself and would replace the
    // 0.4.
    if (glacierSnow) Fill(b, glacierSnow, 0.4);
    FillOwn(b, "real_transpiration1", 1.0);
    b.Grid("real_transpiration1")[2][3] = 2.0;
    b.Grid("landuse1")[2][4] = kNo;
    b.Grid("real_transpiration1")[2][4] = 0;
    FillOwn(b, "real_transpiration0", 0.25);
    FillOwn(b, "real_evaporation", 0.3);
    m->BeginRealEvapotranspiration(24, 15, 6, 2001);
    // The number of substeps must not show in the result: the values are booked once at the end of
    // the step, and the tables still get a single row.
    for (int i = 0; i < 3; ++i) m->RealEvapotranspirationSubstep(24, 15, 6, 2001);
    m->EndRealEvapotranspiration(24, 15, 6, 2001);

    Means layer1, total, evaporation;
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c) {
        if (!OwnCell(b, r, c)) continue;
        const double gc = std::min(std::max(g[r][c], 0.0), 1.0);
        const double rt1 = At(b, "real_transpiration1", r, c);
        const bool valid = At(b, "landuse1", r, c) != kNo;
        // With an interception grid the total is built anew from interception, snow, soil
        // evaporation and the layer: 0.1 + 0.05 + 0.3 + 1 = 1.45. Without one, the 0.25 that the
        // soil column left in the total is kept and only the snow evaporation is added.
        const double expected = withInterception ? 0.1 + 0.05 + 0.3 + rt1 : 0.25 + 0.05;
        EXPECT_NEAR(At(b, "real_transpiration0", r, c), expected, 1e-15) << withInterception << r << c;
        const int z = ZoneOf(b, r, c);
        layer1.Add(z, valid ? rt1 : 0.0, 1 - gc);
        layer1.Add(z, 0, gc);
        // On the glacier part only snow evaporates: the glacier's own 0.4 where that grid exists,
        // otherwise the 0.05 of the cell. For cell (1, 1) with interception this gives 0.7 * 1.45
        // + 0.3 * 0.4 = 1.135 mm.
        total.Add(z, (1 - gc) * expected + gc * (withInterception ? 0.4 : 0.05), 1);
        evaporation.Add(z, 0.3, 1 - gc);
        evaporation.Add(z, 0, gc);
      }
    EXPECT_EQ(At(b, "real_transpiration0", 1, 2), kNo);
    m->FlushStatistics();
    EXPECT_EQ(TableLines(b, "etr_Layer_1.sta").back(), layer1.Row(15)) << withInterception;
    EXPECT_EQ(TableLines(b, "etr.sta").back(), total.Row(15)) << withInterception;
    EXPECT_EQ(TableLines(b, "evar.sta").back(), evaporation.Row(15)) << withInterception;
    EXPECT_EQ(TableLines(b, "evar.sta").size(), 4u);
    for (const char* file : {"etr.grd", "etr_Layer_1.grd", "evar.grd"})
      EXPECT_TRUE(std::filesystem::exists(b.dir.file(file))) << file;
    EXPECT_NE(b.console.str().find(" real evapotranspir. 15.6.2001 24. h (time of meteo data)"), std::string::npos);
    m->DeleteModule();
  }
}

// The TOPMODEL-type program: the real values are taken from the root zone, or from the pond of a lake.
TEST(RealEvapotranspiration, TopmodelRootZoneAndLakes) {
  EtpBasin b;
  double** storage = b.Add("soil_storage", 0.5);
  double** available = b.Add("available_soil_moisture", 100);
  double** g = b.Add("GlacierizedCells", kNo);
  double** lake = b.Add("lake_codes", kNo);
  double** pond = b.Add("ponding_storage", 0);
  b.Add("interception_evaporation0", 0.1);
  EtpSection sec;
  sec.realStat = "etr.sta 2001";
  sec.evarStat = "evar.sta 2001";
  auto m = MakeHamon(b, sec, kLakeSection);
  // The storage grids have to be bound before the step, which otherwise ends the run. The lake
  // set-up also needs its code and pond grids in memory first, or it switches lakes off or stops
  // with an error.
  m->BindSoilStorage();
  m->InitLakeModel("[lake_model]");
  ASSERT_EQ(m->lakeFlowControl, 1);
  FillOwn(b, "pot_transpiration1", 2);
  FillOwn(b, "potential_evaporation", 0);
  FillOwn(b, "snow_evaporation", 0.05);
  struct Cell {
    int r, c;
    double storage, available, pe, glacier, lakeCode, pond;
    bool landuse;
    double rt1, evar, storageAfter, pondAfter, potAfter;
    bool skipped = false;
  };
  // Cell (2, 2) has storage 0.5, so it transpires 2 * 0.5 / 0.6 = 1.667 mm and evaporates 0.4 mm.
  // Storage falls by 2.067 / 100 to about 0.479. Cell (3, 2) is wet enough for its full 2 + 0.5
  // mm, which is 0.05 of a field capacity of 50. Its negative glacier part counts as 0.
  const Cell cells[] = {
      {1, 1, 0.3, 100, 0, kNo, kNo, 0, true, 1, 0, 0.29, 0, 2},
      {1, 3, 0.7, 1, 0, kNo, kNo, 0, true, 0.7, 0, 0, 0, 2},
      {1, 4, 0.5, 0, 1, kNo, kNo, 0, true, 0, 0, 0.5, 0, 2},  // no usable field capacity
      {2, 1, 0.5, 100, 0.4, 1.0, kNo, 0, true, 0.123, 0.321, 0.5, 0, 2, true},  // wholly glacier
      {2, 2, 0.5, 100, 0.4, 0.25, kNo, 0, true, 2 * 0.5 / 0.6, 0.4, 0.5 - 2 * 0.5 / 0.6 / 100 - 0.004, 0, 2},
      {2, 3, 0.3, 100, 0, kNo, 1, 0.8, true, 1, 0, 0.29, 0.8, 2},  // pond too shallow
      {2, 4, 0.5, 100, 0.5, kNo, 1, 5, true, 2, 0, 0.5, 3, 0},     // lake
      {3, 1, 0.5, 100, 1, kNo, kNo, 0, false, 0, 0, 0.5, 0, 2},    // no land use
      {3, 2, 0.9, 50, 0.5, -0.5, kNo, 0, true, 2, 0.5, 0.85, 0, 2},
      {3, 3, 0.9, 50, 0.5, kNo, kNo, 0, true, 2, 0.5, 0.85, 0, 2},
  };
  for (const Cell& c : cells) {
    storage[c.r][c.c] = c.storage;
    available[c.r][c.c] = c.available;
    b.Grid("potential_evaporation")[c.r][c.c] = c.pe;
    g[c.r][c.c] = c.glacier;
    lake[c.r][c.c] = c.lakeCode;
    pond[c.r][c.c] = c.pond;
    if (!c.landuse) b.Grid("landuse1")[c.r][c.c] = kNo;
    // A wholly glacierized cell is passed over by the soil step. The three odd numbers stand in
    // its result grids beforehand and must still be there afterwards.
    if (c.skipped) {
      b.Grid("real_transpiration1")[c.r][c.c] = 0.123;
      b.Grid("real_evaporation")[c.r][c.c] = 0.321;
      b.Grid("real_transpiration0")[c.r][c.c] = 0.456;
    }
  }
  b.Grid("real_transpiration1")[3][1] = 0.7;  // a layer without land use takes nothing
  m->RealEvapotranspiration(24, 15, 6, 2001);

  Means layer1, total, evaporation;
  for (const Cell& c : cells) {
    const std::string at = std::to_string(c.r) + "," + std::to_string(c.c);
    EXPECT_NEAR(At(b, "real_transpiration1", c.r, c.c), c.rt1, 1e-12) << at;
    EXPECT_NEAR(At(b, "real_evaporation", c.r, c.c), c.evar, 1e-12) << at;
    EXPECT_NEAR(storage[c.r][c.c], c.storageAfter, 1e-12) << at;
    EXPECT_NEAR(pond[c.r][c.c], c.pondAfter, 1e-12) << at;
    EXPECT_NEAR(At(b, "pot_transpiration1", c.r, c.c), c.potAfter, 1e-12) << at;
    if (c.skipped) {
      EXPECT_EQ(At(b, "real_transpiration0", c.r, c.c), 0.456);
      // Booked with its whole weight, so that each table holds mm over the zone: no transpiration and no
      // soil evaporation, in the total the snow evaporation of its glacier.
      const int z = ZoneOf(b, c.r, c.c);
      layer1.Add(z, 0, 1);
      evaporation.Add(z, 0, 1);
      total.Add(z, 0.05, 1);
      continue;
    }
    const double etr0 = c.rt1 + 0.1 + 0.05 + c.evar;
    EXPECT_NEAR(At(b, "real_transpiration0", c.r, c.c), etr0, 1e-12) << at;
    // Real never above potential; what the root zone lost is what it gave.
    EXPECT_LE(c.rt1, 2 + 1e-12);
    EXPECT_LE(c.evar, c.pe + 1e-12);
    // The balance of the root zone holds only if the water came from there. Cells served by the
    // pond are left out, and so are those without field capacity, where the factor would be 0.
    if (c.pondAfter == c.pond && c.available > 0) {
      EXPECT_NEAR((c.storage - storage[c.r][c.c]) * c.available, c.rt1 + c.evar, 1e-12) << at;
    }
    const double gc = std::max(c.glacier, 0.0);
    const int z = ZoneOf(b, c.r, c.c);
    // Without land use in its layer the cell has no soil step. It enters the layer table as 0 with
    // full weight, but adds neither value nor weight to the soil evaporation table, whose zone
    // mean is then formed over the other cells.
    if (c.landuse) {
      layer1.Add(z, c.rt1, 1 - gc);
      layer1.Add(z, 0, gc);
      evaporation.Add(z, c.evar, 1 - gc);
      evaporation.Add(z, 0, gc);
    } else {
      layer1.Add(z, 0, 1);
    }
    total.Add(z, etr0, 1 - gc);
    total.Add(z, 0.05, gc);  // the glacier part: the snow evaporation of its glacier
  }
  for (int k = 0; k <= 1; ++k) {
    EXPECT_EQ(At(b, "real_transpiration" + std::to_string(k), 1, 2), kNo);
    EXPECT_EQ(At(b, "real_transpiration" + std::to_string(k), 3, 4), kNo);
  }
  m->FlushStatistics();
  EXPECT_EQ(TableLines(b, "etr_Layer_1.sta").back(), layer1.Row(15));
  EXPECT_EQ(TableLines(b, "etr.sta").back(), total.Row(15));
  EXPECT_EQ(TableLines(b, "evar.sta").back(), evaporation.Row(15));
  m->DeleteModule();
}

// Below two vegetation layers the soil evaporates once per cell, not once per layer.
TEST(RealEvapotranspiration, TopmodelSoilEvaporatesOncePerCell) {
  EtpBasin b;
  b.AddVegetation(2);
  b.AddPenmanInputs(true, false, false);
  double** storage = b.Add("soil_storage", 0.9);
  b.Add("available_soil_moisture", 100);
  int error = -1;
  auto m = b.Make(EtpSection{}, error);
  ASSERT_EQ(error, 0) << b.console.str();
  m->BindSoilStorage();
  FillOwn(b, "pot_transpiration1", 1);
  FillOwn(b, "pot_transpiration2", 2);
  FillOwn(b, "potential_evaporation", 3);
  FillOwn(b, "snow_evaporation", 0);
  // This cell lacks only layer 1. Layer 2 is enough for the soil to evaporate, so 2 + 3 mm leave a
  // storage of 0.85. In cell (1, 1) the loss is 1 + 2 + 3 mm, or 0.06. Taking the 3 mm once per
  // layer would make it 0.09.
  b.Grid("landuse1")[2][2] = kNo;
  m->RealEvapotranspiration(24, 15, 6, 2001);
  EXPECT_NEAR(At(b, "real_evaporation", 1, 1), 3, 1e-12);
  EXPECT_NEAR(storage[1][1], 0.9 - 0.06, 1e-12);
  EXPECT_NEAR(At(b, "real_transpiration0", 1, 1), 1 + 2 + 3, 1e-12);
  EXPECT_NEAR(At(b, "real_evaporation", 2, 2), 3, 1e-12);
  EXPECT_EQ(At(b, "real_transpiration1", 2, 2), 0);
  EXPECT_NEAR(storage[2][2], 0.9 - 0.05, 1e-12);
  m->DeleteModule();
}

TEST(RealEvapotranspiration, SoilStorageGridsMustExist) {
  EtpBasin b;
  b.Add("soil_storage", 0.9);
  auto m = MakeHamon(b, EtpSection{});
  // One of the two grids is there, so the message must name the one that is missing and not the
  // pair.
  EXPECT_EQ(b.CodeOf([&] { m->BindSoilStorage(); }), 33);
  EXPECT_NE(b.console.str().find("available_soil_moisture not found in memory"), std::string::npos);
  // A step without them ends the run the same way rather than taking water from nowhere.
  EXPECT_EQ(b.CodeOf([&] { m->RealEvapotranspiration(24, 15, 6, 2001); }), 33);
  m->DeleteModule();
}

TEST(RealEvapotranspiration, InactiveModelDoesNothing) {
  EtpBasin b;
  EtpSection sec;
  sec.flow = 0;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0);
  double** grid = b.Add("snowstorage_solid", 1);
  m->SetSolidSnowStorage(grid);
  m->BindSoilStorage();  // no grids: would end the run if it looked for them
  m->SnowEvaporation(24, 15, 6, 2001);
  m->BeginRealEvapotranspiration(24, 15, 6, 2001);
  m->RealEvapotranspirationSubstep(24, 15, 6, 2001);
  m->EndRealEvapotranspiration(24, 15, 6, 2001);
  m->RealEvapotranspiration(24, 15, 6, 2001);
  EXPECT_EQ(grid[1][1], 1);
  EXPECT_EQ(m->soilStorage, nullptr);
  m->DeleteModule();
}

// ================================================================ lakes

TEST(LakeModel, SetUpFromItsSection) {
  const std::string frame = "\n=======================================\n";
  // The message is compared with the end of the console text only, because the construction writes
  // to the same console before it. The lake flow is the state expected after the call, also when
  // the call ended with an error code.
  struct Case {
    const char* what;
    bool lakeGrid = true;
    const char* pond = "ponding_storage";  // "" for none
    std::string section = kLakeSection;     // "" for none
    int code = 0;
    std::string message;  // the end of the console text
    int lakeFlow = 1;
    int etpFlow = 1;
    bool responseUnits = false;
  };
  const std::string pondMessage = frame +
                                  "!!!! ERROR !!!! \n\n\nLAKE-grid was found, but no POND-Grid. For using lakes,"
                                  "\nboth grids as well as the MAXPOND grid must be present.\n" +
                                  frame + "\n";
  const std::string methodMessage =
      frame + "!!!! ERROR !!!! \n\n Error in initialization method for [lake_model].\nAllowed values are 1 (no change "
              "of grids) or 2 (adjust DEM, SLOPE, DRAIN).\nIn either case, theta_soil will be set to saturated, if the "
              "cell is marked as lake and POND is > 0.\n" +
      frame + "\n";
  std::vector<Case> cases(12);
  cases[0] = {"lakes on", true, "ponding_storage", kLakeSection, 0, "", 1};
  cases[1] = {"ponding grid of the top layer", true, "ponding_storage_top", kLakeSection, 0, "", 1};
  // The section is left out on purpose: without a lake grid the set-up returns 0. Case 3 has the
  // grid and no section and ends with 17, which shows that the grid is looked for before the
  // section is read.
  cases[2] = {"no lake grid: lakes off, section not read", false, "ponding_storage", "", 0,
              "no LAKE-grid was found in evapotranspiration\nLake modelling is switched off for "
              "evapotranspiration.\n\n",
              0};
  cases[3] = {"section missing", true, "ponding_storage", "", 17,
              "error in control file, [lake_model]; (EOF)not found!\n", 0};
  cases[4] = {"no ponding grid", true, "", kLakeSection, 28, pondMessage, 0};
  cases[5] = {"initialization method 3", true, "ponding_storage",
              "[lake_model]\n1\n3 initialization method\n0.08\n0.001\n", 211, methodMessage, 0};
  // There is no pond grid here either, yet no error 28 as in case 4: the flow control value is
  // read first, and 0 ends the set-up before the pond is looked for.
  cases[6] = {"lakes switched off: nothing else read", true, "", "[lake_model]\n0 flow control parameter\n", 0, "", 0};
  cases[7] = {"value missing", true, "ponding_storage", "[lake_model]\n1\n1\n0.08\n", 17,
              "error in control file, z0_OpenWater for ; evapotranspirationnot found!\n", 0};
  cases[8] = {"inactive model still sets up lakes", true, "ponding_storage", kLakeSection, 0, "", 1, 0};
  cases[9] = {"response units switch lakes off", true, "ponding_storage", kLakeSection, 0, "", 0, 1, true};
  // The roughness length of the water is a length of a logarithm, the albedo a fraction of the light.
  cases[10] = {"roughness 0", true, "ponding_storage", "[lake_model]\n1\n1\n0.08\n0\n", 17,
               "error in control file, z0_OpenWater for ; evapotranspiration: value 0 out of range (0..inf)!\n", 0};
  // Comparisons with nan are false, so a check written as "below 0 or above 1" would let it
  // through. The case ensures that nan is refused like any other value out of range.
  cases[11] = {"albedo nan", true, "ponding_storage", "[lake_model]\n1\n1\nnan\n0.001\n", 17,
               "error in control file, Albedo_OpenWater for ; evapotranspiration: value nan out of range [0..1]!\n", 0};
  for (const Case& c : cases) {
    EtpBasin b;
    b.AddVegetation();
    b.Add("temperature", 10);
    // An empty name means no pond grid: the first character of an empty string is the terminating
    // 0.
    double** lake = c.lakeGrid ? b.Add("lake_codes", 1) : nullptr;
    double** pond = *c.pond ? b.Add(c.pond, 2) : nullptr;
    if (c.responseUnits) b.ResponseUnits({{1, 1}});
    EtpSection sec;
    sec.method = 2;
    sec.interval = 1440;
    sec.flow = c.etpFlow;
    b.Control(sec.Text() + c.section);
    int error = -1;
    verdunstungsmodellklasse m(error, b.s, "evapotranspiration");
    ASSERT_EQ(error, 0) << c.what << b.console.str();
    EXPECT_EQ(b.CodeOf([&] { m.InitLakeModel("[lake_model]"); }), c.code) << c.what << "\n" << b.console.str();
    if (!c.message.empty()) {
      EXPECT_TRUE(EndsWith(b.console.str(), c.message)) << c.what << "\n" << b.console.str();
    }
    // After an error or with lakes off the model must not be left half set up: flow control is 0
    // and, further down, both grid pointers are null. The control file has to be closed on every
    // way out, errors included.
    EXPECT_EQ(m.lakeFlowControl, c.lakeFlow) << c.what;
    EXPECT_EQ(m.controlFile, nullptr) << c.what;
    if (c.code == 0 && c.lakeFlow == 1) {
      EXPECT_EQ(m.lakeInitMethod, 1) << c.what;
      EXPECT_EQ(m.params.openWaterAlbedo, 0.08) << c.what;
      EXPECT_EQ(m.params.openWaterZ0, 0.001) << c.what;
      EXPECT_EQ(m.lakeCodes, lake) << c.what;
      EXPECT_EQ(m.pondingStorage, pond) << c.what;
    } else {
      EXPECT_EQ(m.lakeCodes, nullptr) << c.what;
      EXPECT_EQ(m.pondingStorage, nullptr) << c.what;
    }
    m.DeleteModule();
  }

  // The control file gone by the time of the lake set-up.
  EtpBasin b;
  b.Add("lake_codes", 1);
  auto m = MakeHamon(b, EtpSection{});
  // Removed only now, as the constructor needs the file. No pond grid was added, so the message
  // also shows that opening the file comes before the check for that grid.
  std::filesystem::remove(b.s.controlFile);
  EXPECT_EQ(b.CodeOf([&] { m->InitLakeModel("[lake_model]"); }), 28);
  EXPECT_TRUE(EndsWith(b.console.str(), "error opening " + b.s.controlFile + " (No such file or directory)\n"))
      << b.console.str();
  m->DeleteModule();
}

// A lake cell evaporates as open water: its albedo is the open-water albedo.
TEST(LakeModel, LakeCellsTakeTheOpenWaterAlbedo) {
  EtpBasin b;
  b.AddVegetation();
  b.Add("temperature", 15);
  b.Add("global_radiation", 2500);
  b.Add("sunshine_duration", 0.5);
  double** lake = b.Add("lake_codes", kNo);
  double** pond = b.Add("ponding_storage", 0);
  lake[1][1] = 1;
  pond[1][1] = 10;
  lake[2][2] = 1;  // no water on it: no lake today
  // An ordinary cell given the albedo of the lake section by hand. Temperature, radiation and
  // sunshine are the same everywhere, so the lake cell must match it exactly. The dry lake cell
  // (2, 2) must match the untouched cell (2, 3) and lie lower, since a brighter surface takes up
  // less radiation.
  b.Grid("albedo")[2][1] = 0.08;
  EtpSection sec;
  sec.method = 3;
  sec.interval = 1440;
  b.Control(sec.Text() + kLakeSection);
  int error = -1;
  verdunstungsmodellklasse m(error, b.s, "evapotranspiration");
  ASSERT_EQ(error, 0) << b.console.str();
  m.InitLakeModel("[lake_model]");
  m.PotentialEvapotranspiration(24, 15, 6, 2001);
  EXPECT_EQ(At(b, "pot_transpiration0", 1, 1), At(b, "pot_transpiration0", 2, 1));
  EXPECT_GT(At(b, "pot_transpiration0", 1, 1), At(b, "pot_transpiration0", 2, 2));
  EXPECT_EQ(At(b, "pot_transpiration0", 2, 2), At(b, "pot_transpiration0", 2, 3));
  m.DeleteModule();
}

// ================================================================ threads

TEST(RealEvapotranspiration, OneThreadEqualsManyThreads) {
  // Each call builds its own basin and model and returns copies of grids and tables, so the runs
  // share nothing but the thread settings.
  auto run = [](int threads) {
    EtpBasin b(40, 30);
    b.AddVegetation(2);
    b.AddPenmanInputs(false, true, false);
    b.Add("temperature_night", 4);
    double** solid = b.Add("snowstorage_solid", 0);
    double** storage = b.Add("soil_storage", 0);
    double** available = b.Add("available_soil_moisture", 0);
    double** g = b.Add("GlacierizedCells", 0);
    double** lake = b.Add("lake_codes", kNo);
    double** pond = b.Add("ponding_storage", 0);
    b.Add("SnowEvaporation_onGlacier", 0);
    b.Add("TotalSnowStorage_onGlacier", 0);
    double** glacierSolid = b.Add("SolidSnowStorage_onGlacier", 0);
    b.Add("interception_evaporation0", 0.05);
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c) {
        b.Grid("temperature")[r][c] = 5 + 0.3 * r - 0.1 * c;
        b.Grid("global_radiation")[r][c] = 1500 + 40 * c;
        b.Grid("[elevation_model]")[r][c] = 300 + 20 * r + 7 * c;
        if ((r + c) % 7 == 0) b.Grid("landuse2")[r][c] = kNo;
        if ((r * c) % 11 == 0) b.Grid("landuse1")[r][c] = kNo;
        // The inputs follow remainders of row and column, so they are the same in every run and
        // change from cell to cell. Bare and covered cells, dry and wet soil, layers without land
        // use and cells without field capacity lie mixed among the threads. In every sixth row the
        // glacier part runs from 0 to 1.1, past its limit of 1.
        solid[r][c] = (r + 2 * c) % 5 == 0 ? 0.0 : 0.05 * ((r + c) % 9);
        storage[r][c] = 0.05 * ((3 * r + c) % 20);
        available[r][c] = (r + c) % 13 == 0 ? 0.0 : 20.0 + r + c;
        g[r][c] = (r % 6 == 0) ? 0.1 * (c % 12) : 0.0;
        glacierSolid[r][c] = 0.3 * (c % 4);
        if ((r + 3 * c) % 17 == 0) {
          lake[r][c] = 1;
          // Ponds of 0 to 2.5 mm, so some lakes are dry, some too shallow to be used and some
          // supply the layers.
          pond[r][c] = 0.5 * (c % 6);
        }
      }
    EtpSection sec;
    sec.interval = 1440;
    sec.realStat = "etr.sta 2001";
    sec.evarStat = "evar.sta 4001";
    sec.snowStat = "snowev.sta 2001";
    b.Control(sec.Text() + kLakeSection);
    int error = -1;
    auto m = std::make_unique<verdunstungsmodellklasse>(error, b.s, "evapotranspiration");
    EXPECT_EQ(error, 0) << b.console.str();
    m->BindSoilStorage();
    m->SetSolidSnowStorage(solid);
    m->SetSnowMethod(2);
    m->InitLakeModel("[lake_model]");
    omp_set_num_threads(threads);
    // Loops that leave their schedule to the runtime now hand out one iteration at a time to
    // whichever thread is free. A sum that depends on the order of the cells would then differ
    // between runs.
    omp_set_schedule(omp_sched_dynamic, 1);
    for (long d = 3; d <= 4; ++d) {
      m->PotentialEvapotranspiration(24, d, 5, 2002);
      m->SnowEvaporation(24, d, 5, 2002);
      // The first day takes the route of the soil column program, which only books, and the second
      // that of the root zone program, so that both run with many threads.
      if (d == 3) {
        m->BeginRealEvapotranspiration(24, d, 5, 2002);
        m->EndRealEvapotranspiration(24, d, 5, 2002);
      } else {
        m->RealEvapotranspiration(24, d, 5, 2002);
      }
    }
    // Every path was taken somewhere.
    double snow = 0, glacierSnow = 0, soil = 0, ponds = 0;
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c) {
        // Nodata cells are skipped because their large negative values would swamp the sums. A sum
        // above 0 shows that the path in question did something.
        if (b.zone[r][c] == kNo || (r == 1 && c == 2)) continue;
        snow += b.Grid("snow_evaporation")[r][c];
        glacierSnow += b.Grid("SnowEvaporation_onGlacier")[r][c];
        soil += b.Grid("real_evaporation")[r][c];
        ponds += pond[r][c];
      }
    EXPECT_GT(snow, 0);
    EXPECT_GT(glacierSnow, 0);
    EXPECT_GT(soil, 0);
    EXPECT_GT(ponds, 0);
    const std::vector<double> out = b.Values(
        {"pot_transpiration1", "pot_transpiration2", "potential_evaporation", "snow_evaporation", "snowstorage_solid",
         "SnowEvaporation_onGlacier", "SolidSnowStorage_onGlacier", "real_transpiration0", "real_transpiration1",
         "real_transpiration2", "real_evaporation", "soil_storage", "ponding_storage"});
    // The grids are copied first and the tables are written out before their text is read, all
    // while the model still exists.
    m->FlushStatistics();
    const std::string tables = b.Texts({"etr.sta", "etr_Layer_1.sta", "etr_Layer_2.sta", "evar.sta", "snowev.sta"});
    m->DeleteModule();
    return std::make_pair(out, tables);
  };
  std::string tables;
  etptest::ExpectOneThreadEqualsMany(run, tables);
  // Five tables, each with three heading lines and one row for each of the two days.
  EXPECT_EQ(testutil::Lines(tables).size(), 5u * 5u);
}
