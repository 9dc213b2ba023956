/*
 * Checks how the text of [landuse_table] becomes an array of LanduseTableEntry, in which the
 * entries start at index 1 and index 0 is a summary entry. Table and Block build the control file
 * text, ReadLanduse runs the reader on it through a ModelFixture, and the tests compare getters,
 * thrown codes and console text with what is expected. Rows are compared together with their slot
 * 0, which carries the end of the previous year: the last value again, or for days the last day
 * less 366. Loops make a new fixture for each case, so that the console text of one case cannot
 * show up in the next.
 */
#include "tables/landusetable.h"

#include <gtest/gtest.h>

#include "tablestest.h"

using testutil::ModelFixture;

namespace {

// The kind selects the form of the old one-line entries: with 2 the line goes on after the root
// depths with RootDist and HReduDry, with 1 it ends there.
std::unique_ptr<LanduseTableEntry[]> ReadLanduse(ModelFixture& f, const std::string& text, int kind = 2) {
  return testutil::ReadTable<LanduseTableEntry>(f, text,
                                                [kind](modelobject& m) { return ReadLanduseTable(m, kind); });
}

// Copies slots 0 to n, so the row must hold n + 1 values. A row that the entry's method does not
// have is null and must not be passed here.
std::vector<double> RowOf(const double* row, int n) { return std::vector<double>(row, row + n + 1); }

// The keys every block needs, with four fixpoints.
const std::string kRequired =
    " RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n"
    " JulDays = 1, 120 240\t366;\n"
    " Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
    " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0.02 0.02 -0.02 -0.01;\n";

// The count is not derived from the entries: a text with two of them needs count 2, as the case
// with a code given twice does.
std::string Table(const std::string& entries, int count = 1) {
  return "[landuse_table]\n" + std::to_string(count) + "\n" + entries;
}

// The extra keys come after the required ones. To change a required key, a test first cuts it out
// of the required text or edits it there; otherwise the block would hold the key twice. Code 10
// and the name grass appear again in the expected messages.
std::string Block(const std::string& method, const std::string& extra, const std::string& required = kRequired) {
  return "10 grass method = " + method + " {\n" + required + extra + "}\n";
}

}  // namespace

// The 37 words of the line are code, name, albedo, twelve monthly rsc values, four fixpoint days,
// four values each of LAI, Z0, VCF and root depth, then RootDist and HReduDry.
TEST(LanduseTable, OldOneLineEntries) {
  const std::string line =
      "5 meadow 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 170 250 280 1 2 3 1 0.01 0.02 0.03 0.01 0.6 0.7 0.8 0.6 "
      "0.1 0.2 0.3 0.1 1.2 4.5\n";
  ModelFixture f;
  auto t = ReadLanduse(f, Table(line), 2);
  const LanduseTableEntry& e = t[1];
  EXPECT_EQ(e.GetCode(), 5);
  EXPECT_STREQ(e.GetName(), "meadow");
  EXPECT_EQ(e.GetMethod(), 1);
  EXPECT_EQ(e.GetFixpointCount(), 4);
  // Slot 0 is the last fixpoint a year earlier: 280 - 366 = -86.
  EXPECT_EQ(std::vector<int32_t>(e.GetJulDays(), e.GetJulDays() + 5), (std::vector<int32_t>{-86, 110, 170, 250, 280}));
  // The line has a single albedo, which is spread over all fixpoints.
  EXPECT_EQ(RowOf(e.GetAlbedoRow(), 4), std::vector<double>(5, 0.2));
  // The twelve months fill slots 1 to 12. Slot 0 repeats December (75) and slot 13 January (70),
  // so that a date before the middle of January or after the middle of December still lies between
  // two slots.
  EXPECT_EQ(RowOf(e.GetRscRow(), 13),
            (std::vector<double>{75, 70, 70, 60, 50, 40, 40, 40, 40, 50, 60, 70, 75, 70}));
  // The old line has no words for these two resistances: evaporation takes over the rsc months,
  // and interception is 20 throughout.
  EXPECT_EQ(RowOf(e.GetRsEvaporationRow(), 13), RowOf(e.GetRscRow(), 13));
  EXPECT_EQ(RowOf(e.GetRsInterceptionRow(), 13), std::vector<double>(14, 20.0));
  EXPECT_EQ(RowOf(e.GetLaiRow(), 4), (std::vector<double>{1, 1, 2, 3, 1}));
  EXPECT_EQ(RowOf(e.GetRootDepthRow(), 4), (std::vector<double>{0.1, 0.1, 0.2, 0.3, 0.1}));
  // The altitude dependence is not in the line either. The fixed signs move the first two
  // fixpoints later and the last two earlier as the altitude rises; slot 0 repeats the fourth.
  EXPECT_EQ(RowOf(e.GetAltDepRow(), 4), (std::vector<double>{-0.025, 0.025, 0.025, -0.025, -0.025}));
  EXPECT_EQ(e.GetTReduWet(), 0.95);
  EXPECT_EQ(e.GetRootDist(), 1.2);
  EXPECT_EQ(e.GetHReduDry(), 4.5);
  EXPECT_EQ(e.GetStopVegetationPeriod(), 1000);  // the constructor's value
  EXPECT_EQ(e.GetIntercepCap(), -1);
  // -9999.9 marks a value that was not given, here and in the n-factor row.
  EXPECT_EQ(e.GetNfFreezing(&f.log, 0, 0), -9999.9);
  EXPECT_EQ(e.GetSrCultivation(), 3);
  EXPECT_EQ(e.GetNFactorRow()[4], -9999.9);
  int32_t count = 7;
  const int32_t* days = nullptr;
  e.GetSoilTillage(count, days);
  EXPECT_EQ(count, 0);
  // Without tillage days the count is 0, but the pointer is still usable and slot 0 holds the
  // marker -9999.
  EXPECT_EQ(days[0], -9999);
  // Summary entry: the first reset day above 0 is the old entry's 1; no write day: 365.
  EXPECT_EQ(t[0].GetCode(), 1);
  EXPECT_EQ(t[0].GetJdVegetationReset(), 1);
  EXPECT_EQ(t[0].GetJdVegetationWrite(), 365);

  // Kind 1: the line ends after the root depths; RootDist and HReduDry keep their constructed values.
  ModelFixture g;
  // The cut takes the line end away together with the two last numbers, so it is put back.
  auto u = ReadLanduse(g, Table(line.substr(0, line.find(" 1.2 4.5")) + "\n"), 1);
  EXPECT_EQ(u[1].GetRootDist(), 0);
  EXPECT_EQ(u[1].GetHReduDry(), 0);
}

// Each value differs from its default, so a key that is passed over shows up as a wrong number.
TEST(LanduseTable, BlockWithEveryKey) {
  ModelFixture f;
  auto t = ReadLanduse(
      f, Table(Block("VariableDayCount",
                     " useInternalParameters = 101; LimitReduWet = 0.3; StartVegetationPeriodForBalance = 2;\n"
                     " StopVegetationPeriodForBalance = 3; JDVegetationResetForBalance = 60;\n"
                     " JDVegetationWriteForBalance = 300; IntercepCap = 0.4; StressFactorDynPhen = 0.7;\n"
                     " rs_interception = 30 31 32 33; rs_evaporation = 150 160 170 180;\n"
                     " SoilTillage = 100, 250; SR_cultivation = nonconserving; SR_CropDistX = 0.5;\n"
                     " SR_CropDistY = 0.6; SR_K_ST = 12; SR_C_WR = 1.7; SR_rough_coeff1 = 0.1 0.2 0.3;\n"
                     " SR_rough_coeff2 = 0.4 0.5 0.6; SR_StemDiameter = 0.1 0.2 0.3 0.4;\n"
                     " SR_ResidCovrg = 0.5 0.6 0.7 0.8; n-factor = 0.9 0.8 0.7 0.6; nf_freezing = 0.55;\n"
                     " nf_thawing = 1.25;\n")));
  const LanduseTableEntry& e = t[1];
  EXPECT_EQ(e.GetCode(), 10);
  EXPECT_STREQ(e.GetName(), "grass");
  EXPECT_EQ(e.GetMethod(), 2);
  EXPECT_EQ(e.GetFixpointCount(), 4);
  // Slot 0 is 366 - 366 = 0. The days in the text are separated by commas, blanks and a tab in
  // turn, which the reader takes alike.
  EXPECT_EQ(std::vector<int32_t>(e.GetJulDays(), e.GetJulDays() + 5), (std::vector<int32_t>{0, 1, 120, 240, 366}));
  EXPECT_EQ(e.GetRootDist(), 1.5);
  EXPECT_EQ(e.GetTReduWet(), 0.9);
  EXPECT_EQ(e.GetHReduDry(), 3.45);
  EXPECT_EQ(e.GetLimitReduWet(), 0.3);
  // The digits are flags counted from the left. The short text "101" sets the first and the third,
  // and the five digits not written count as 0.
  EXPECT_EQ(e.GetInternalParameterBits(), kBitZ0 | kBitVCF);
  EXPECT_EQ(e.GetUseInternalParametersText(), "101");
  // The result is the part of the asked bits that is set in the entry: VCF is on and LAI is off,
  // so only the VCF bit comes back.
  EXPECT_EQ(e.TestInternalParameterBits(kBitVCF | kBitLAI), kBitVCF);
  EXPECT_EQ(e.GetStartVegetationPeriod(), 2);
  EXPECT_EQ(e.GetStopVegetationPeriod(), 3);
  EXPECT_EQ(e.GetJdVegetationReset(), 60);
  EXPECT_EQ(e.GetJdVegetationWrite(), 300);
  EXPECT_EQ(e.GetIntercepCap(), 0.4);
  EXPECT_EQ(e.GetStressFactorDynPhen(), 0.7);
  // The start day belongs to the running season and is no key of the table; -1 stands for not
  // started.
  EXPECT_EQ(e.GetTStart(), -1);
  EXPECT_FALSE(e.GetFirstSeasonFlag());
  EXPECT_EQ(RowOf(e.GetAlbedoRow(), 4), (std::vector<double>{0.21, 0.2, 0.25, 0.3, 0.21}));
  EXPECT_EQ(RowOf(e.GetRscRow(), 4), (std::vector<double>{70, 80, 60, 50, 70}));
  EXPECT_EQ(RowOf(e.GetLaiRow(), 4), (std::vector<double>{2, 1, 3, 4, 2}));
  EXPECT_EQ(RowOf(e.GetZ0Row(), 4), (std::vector<double>{0.03, 0.02, 0.05, 0.06, 0.03}));
  EXPECT_EQ(RowOf(e.GetVcfRow(), 4), (std::vector<double>{0.6, 0.5, 0.9, 0.95, 0.6}));
  EXPECT_EQ(RowOf(e.GetRootDepthRow(), 4), (std::vector<double>{0.3, 0.2, 0.4, 0.5, 0.3}));
  EXPECT_EQ(RowOf(e.GetAltDepRow(), 4), (std::vector<double>{-0.01, 0.02, 0.02, -0.02, -0.01}));
  EXPECT_EQ(RowOf(e.GetRsInterceptionRow(), 4), (std::vector<double>{33, 30, 31, 32, 33}));
  EXPECT_EQ(RowOf(e.GetRsEvaporationRow(), 4), (std::vector<double>{180, 150, 160, 170, 180}));
  int32_t count = 0;
  const int32_t* days = nullptr;
  e.GetSoilTillage(count, days);
  // The count leaves out slot 0, so the array has count + 1 days. Slot 0 is again the last day a
  // year earlier: 250 - 366 = -116.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::vector<int32_t>(days, days + 3), (std::vector<int32_t>{-116, 100, 250}));
  EXPECT_EQ(e.GetSrCultivation(), 2);
  EXPECT_EQ(e.GetSrCropDistX(), 0.5);
  EXPECT_EQ(e.GetSrCropDistY(), 0.6);
  EXPECT_EQ(e.GetSrKSt(), 12);
  EXPECT_EQ(e.GetSrCWr(), 1.7);
  double a, b, c;
  e.GetSrRoughCoeff1(a, b, c);
  EXPECT_EQ(std::vector<double>({a, b, c}), (std::vector<double>{0.1, 0.2, 0.3}));
  e.GetSrRoughCoeff2(a, b, c);
  EXPECT_EQ(std::vector<double>({a, b, c}), (std::vector<double>{0.4, 0.5, 0.6}));
  EXPECT_EQ(RowOf(e.GetSrStemDiameterRow(), 4), (std::vector<double>{0.4, 0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(RowOf(e.GetSrResidCovrgRow(), 4), (std::vector<double>{0.8, 0.5, 0.6, 0.7, 0.8}));
  EXPECT_EQ(RowOf(e.GetNFactorRow(), 4), (std::vector<double>{0.6, 0.9, 0.8, 0.7, 0.6}));
  EXPECT_EQ(e.GetNfFreezing(&f.log, 0, 0), 0.55);
  EXPECT_EQ(e.GetNfThawing(&f.log, 0, 0), 1.25);
  // The row exists for DynamicPhenology_3 only, so code that indexes it must know the method or
  // test for null.
  EXPECT_EQ(e.GetForcingThresholdRow(), nullptr);
  // The summary entry takes the days of the first entry that gives them.
  EXPECT_EQ(t[0].GetJdVegetationReset(), 60);
  EXPECT_EQ(t[0].GetJdVegetationWrite(), 300);
}

// Only the required keys are given, so each value below that is not in kRequired is the default of
// a block.
TEST(LanduseTable, BlockDefaults) {
  ModelFixture f;
  // Written on one line, and named with two methods: the first name in the order of testing counts.
  auto t = ReadLanduse(f, Table("7 crop method = DynamicPhenology_1 VariableDayCount {" + kRequired + "}\n"));
  const LanduseTableEntry& e = t[1];
  EXPECT_EQ(e.GetMethod(), 2);
  // A missing key turns on all eight flags, unlike a short text, whose missing digits are off.
  EXPECT_EQ(e.GetInternalParameterBits(), 255);
  EXPECT_EQ(e.GetUseInternalParametersText(), "11111111");
  EXPECT_EQ(e.GetLimitReduWet(), 0);
  EXPECT_EQ(e.GetStartVegetationPeriod(), 0);
  // A block sets this to 0 when the key is missing. The constructor's 1000 remains only in entries
  // read from an old line.
  EXPECT_EQ(e.GetStopVegetationPeriod(), 0);
  EXPECT_EQ(e.GetJdVegetationReset(), -1);
  EXPECT_EQ(e.GetJdVegetationWrite(), -1);
  EXPECT_EQ(e.GetIntercepCap(), -1);
  EXPECT_EQ(e.GetStressFactorDynPhen(), 0);
  EXPECT_EQ(RowOf(e.GetRsInterceptionRow(), 4), std::vector<double>(5, 20.0));
  EXPECT_EQ(RowOf(e.GetRsEvaporationRow(), 4), std::vector<double>(5, 200.0));
  int32_t count = 3;
  const int32_t* days = nullptr;
  e.GetSoilTillage(count, days);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(days[0], -9999);
  EXPECT_EQ(e.GetSrCultivation(), 3);
  EXPECT_EQ(e.GetSrCropDistX(), 0.3);
  EXPECT_EQ(e.GetSrCropDistY(), 0.3);
  EXPECT_EQ(e.GetSrKSt(), 10.0);
  EXPECT_EQ(e.GetSrCWr(), 1.5);
  double a, b, c;
  e.GetSrRoughCoeff1(a, b, c);
  EXPECT_EQ(std::vector<double>({a, b, c}), (std::vector<double>{0.0198, 0.712, 0.142}));
  EXPECT_EQ(RowOf(e.GetSrStemDiameterRow(), 4), std::vector<double>(5, 0.01));
  EXPECT_EQ(RowOf(e.GetNFactorRow(), 4), std::vector<double>(5, -9999.9));
  EXPECT_EQ(e.GetNfThawing(&f.log, 0, 0), -9999.9);
  // The entry itself keeps -1 for both days. The summary entry looks for a day above 0, finds none
  // and falls back to the first and the 365th day of the year.
  EXPECT_EQ(t[0].GetJdVegetationReset(), 1);
  EXPECT_EQ(t[0].GetJdVegetationWrite(), 365);
  // Keys left out in favour of these defaults are not reported.
  EXPECT_EQ(f.TakeConsole(), "");

  // A table without entries still gives an array with the summary entry. Its code is the number of
  // entries: 0 here, 1 in the tests with one entry.
  ModelFixture g;
  auto empty = ReadLanduse(g, Table("", 0));
  EXPECT_EQ(empty[0].GetCode(), 0);
  EXPECT_EQ(empty[0].GetJdVegetationReset(), 1);
  EXPECT_EQ(empty[0].GetJdVegetationWrite(), 365);
}

TEST(LanduseTable, KeyTextRules) {
  struct Case {
    std::string extra;
    std::string required;
    int32_t bits;
    int fixpoints;
    double albedo1;
    int32_t cultivation;
  };
  // kRequired without its JulDays item, cut from there up to the albedo, so that the JulDays in
  // the extra text is the only one.
  const std::string noDays = kRequired.substr(0, kRequired.find(" JulDays")) +
                             kRequired.substr(kRequired.find(" Albedo"));
  // In useInternalParameters, characters other than 0 and 1 are skipped and the first digit is
  // worth 128: "x1y0" reads as 1, 0 and gives 128. At most eight digits count, so of "0000000111"
  // only the eighth is a 1 that is used, worth 1, and the last two are ignored.
  const Case cases[] = {
      // A key inside a longer word is none: the key itself counts.
      {"", " XAlbedo = 0.9 0.9 0.9 0.9;\n" + kRequired, 255, 4, 0.2, 3},
      {" useInternalParameters = x1y0;", kRequired, 128, 4, 0.2, 3},
      {" useInternalParameters = 0000000111;", kRequired, 1, 4, 0.2, 3},
      {" SR_cultivation = conserving;", kRequired, 255, 4, 0.2, 1},
      {" SR_cultivation = conserving other;", kRequired, 255, 4, 0.2, 3},
      // Days separated by semicolons: the value ends at the first one, so one fixpoint.
      {" JulDays = 100;200;300;", noDays, 255, 1, 0.2, 3},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    auto t = ReadLanduse(f, Table(Block("VariableDayCount", c.extra + "\n", c.required)));
    EXPECT_EQ(t[1].GetInternalParameterBits(), c.bits) << c.extra;
    // With JulDays = 100;200;300; the item is just "100". The parameter rows still hold four
    // numbers each, and more numbers than fixpoints are accepted, while fewer are refused.
    EXPECT_EQ(t[1].GetFixpointCount(), c.fixpoints) << c.extra;
    EXPECT_EQ(t[1].GetAlbedoRow()[1], c.albedo1) << c.extra;
    EXPECT_EQ(t[1].GetSrCultivation(), c.cultivation) << c.extra;
  }
}

// Every key a block's method does not read is said once in a WARNING (a misspelt one, or one of another
// method), and the value it would have set stays the default.
TEST(LanduseTable, KeysNoReaderTakesAreSaid) {
  // The warning lists the keys in this order and is compared as a whole, so a key added to the
  // reader for this method must be added here at the same place.
  const std::string common =
      "RootDist, TReduWet, useInternalParameters, LimitReduWet, HReduDry, StartVegetationPeriodForBalance, "
      "StopVegetationPeriodForBalance, JDVegetationResetForBalance, JDVegetationWriteForBalance, IntercepCap, "
      "StressFactorDynPhen, JulDays, Albedo, rsc, LAI, Z0, VCF, RootDepth, AltDep, rs_interception, rs_evaporation, "
      "SoilTillage, SR_cultivation, SR_CropDistX, SR_CropDistY, SR_K_ST, SR_C_WR, SR_rough_coeff1, SR_rough_coeff2, "
      "SR_StemDiameter, SR_ResidCovrg, n-factor, nf_freezing, nf_thawing";
  const struct {
    std::string method, extra, console;
  } cases[] = {
      {"VariableDayCount", " rs_interceptions = 30 30 30 30; DP2_Par_a = 1;\n",
       "WARNING: land use 10 (grass) of [landuse_table]: no reader takes the key \"rs_interceptions\" (the keys "
       "read there: " + common + "); its item is passed over\n"
       "WARNING: land use 10 (grass) of [landuse_table]: no reader takes the key \"DP2_Par_a\" (the keys read "
       "there: " + common + "); its item is passed over\n"},
      {"DynamicPhenology_1",
       " F* = 150; DP1_t1_dorm = 9; DP1_T_Bf = 5.5; JDReset_TStart = 300; maxStartJDforDP1 = 170;\n", ""},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    auto t = ReadLanduse(f, Table(Block(c.method, c.extra)));
    // The misspelt rs_interceptions = 30 must not reach the row. The second case does not give the
    // key at all, so both expect the default of 20.
    EXPECT_EQ(RowOf(t[1].GetRsInterceptionRow(), 4), std::vector<double>(5, 20.0)) << c.extra;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.extra;
  }
}

// A whole number of a key beyond int32 is no value of the entry, not the largest one.
TEST(LanduseTable, AKeyNumberBeyondItsTypeIsRefused) {
  // DP1_t1_dorm is 99999999999, while int32 ends at 2147483647. Clamping it would silently give a
  // dormancy day that nobody wrote.
  ModelFixture f;
  const std::string keys = " F* = 150; DP1_t1_dorm = 99999999999; DP1_T_Bf = 5.5; JDReset_TStart = 300;"
                           " maxStartJDforDP1 = 170;\n";
  EXPECT_EQ(f.CodeOf([&] { ReadLanduse(f, Table(Block("DynamicPhenology_1", keys, kRequired))); }), 29);
  // Only the closing message is looked for, not the whole console text.
  EXPECT_NE(f.TakeConsole().find("landuse table code 10: some values could not be read"), std::string::npos);
}

// The methods DynamicPhenology_1 to _4 have the numbers 3 to 6, following 1 for old lines and 2
// for VariableDayCount.
TEST(LanduseTable, DynamicPhenologyMethods) {
  const std::string dp1 = " F* = 150; DP1_t1_dorm = 20; DP1_T_Bf = 5.5; JDReset_TStart = 300; maxStartJDforDP1 = 170;\n";
  const std::string dp2 =
      " DP2_t0_dorm = 250; DP2_t1_dorm = 40; DP2_T_Bf = 4; DP2_T_Bc = 6; DP2_Par_a = 0.5; DP2_Par_b = -0.1;\n";
  const std::string dp4 =
      " DP4_t0_dorm = 260; DP4_t1_dorm = 30; DP4_T0 = 2; DP4_T1 = 9; DP4_Par_a = 0.7; DP4_Par_b = 0.2;\n"
      " DP4_T_xylstop = 11; DP4_t_xs1 = 45; DP4_SPSLF = 3;\n";
  // Puts other fixpoint days into the required keys. The searched text must match kRequired
  // exactly, tab included: if it is not found, replace throws.
  auto required = [](const std::string& days) {
    std::string r = kRequired;
    r.replace(r.find("1, 120 240\t366"), std::string("1, 120 240\t366").size(), days);
    return r;
  };
  {
    ModelFixture f;
    auto t = ReadLanduse(f, Table(Block("DynamicPhenology_1", dp1, required("1 -20 30 -366"))));
    const LanduseTableEntry& e = t[1];
    EXPECT_EQ(e.GetMethod(), 3);
    // The dynamic start is the first fixpoint with a negative day, here -20 at fixpoint 2. The
    // last fixpoint is no candidate, although its day is negative too.
    EXPECT_EQ(e.GetStartFixpoint(), 2);
    EXPECT_EQ(e.GetFStar(), 150);
    EXPECT_EQ(e.GetDp1T1Dorm(), 20);
    EXPECT_EQ(e.GetDp1TBf(), 5.5);
    EXPECT_EQ(e.GetJdResetTStart(), 300);
    EXPECT_EQ(e.GetMaxStartJd(), 170);
    // Slot 0 takes the last day as written, sign included: -366 - 366 = -732.
    EXPECT_EQ(e.GetJulDay(0), -366 - 366);
  }
  {
    // Only the last day negative: no dynamic start. The two offsets fall back to their defaults.
    ModelFixture f;
    auto t = ReadLanduse(f, Table(Block("DynamicPhenology_2", dp1 + dp2, required("1 20 30 -366"))));
    const LanduseTableEntry& e = t[1];
    EXPECT_EQ(e.GetMethod(), 4);
    EXPECT_EQ(e.GetStartFixpoint(), -1);
    EXPECT_EQ(e.GetDp2T0Dorm(), 250);
    EXPECT_EQ(e.GetDp2T1Dorm(), 40);
    EXPECT_EQ(e.GetDp2TBf(), 4);
    EXPECT_EQ(e.GetDp2TBc(), 6);
    EXPECT_EQ(e.GetDp2ParA(), 0.5);
    EXPECT_EQ(e.GetDp2ParB(), -0.1);
    EXPECT_EQ(e.GetDp2Offset1(), -3.4);
    EXPECT_EQ(e.GetDp2Offset2(), 12);
    EXPECT_EQ(f.TakeConsole(),
              "parameter \"DP2_Offset_1\" not found for land use 10; Using default of -3.4\n"
              "parameter \"DP2_Offset_2\" not found for land use 10; Using default of 12\n");
    // With both offsets given, neither the defaults nor their messages appear.
    ModelFixture g;
    auto u = ReadLanduse(
        g, Table(Block("DynamicPhenology_2", dp1 + dp2 + " DP2_Offset_1 = -2; DP2_Offset_2 = 8;", kRequired)));
    EXPECT_EQ(u[1].GetDp2Offset1(), -2);
    EXPECT_EQ(u[1].GetDp2Offset2(), 8);
    EXPECT_EQ(g.TakeConsole(), "");
  }
  {
    ModelFixture f;
    // The substr call drops F* from the front of dp1, since this method does not read it.
    auto t = ReadLanduse(f, Table(Block("DynamicPhenology_3", dp1.substr(dp1.find(" DP1")) +
                                                                  " ForcingThreshold = 0 50 100 0;\n")));
    const LanduseTableEntry& e = t[1];
    EXPECT_EQ(e.GetMethod(), 5);
    EXPECT_EQ(e.GetFStar(), 0);  // no F* for this method
    // No dynamic start is sought for this method, so the value is 0 and not the -1 of a search
    // that found none.
    EXPECT_EQ(e.GetStartFixpoint(), 0);
    // Slot 0 repeats the last threshold, as in the other rows.
    EXPECT_EQ(RowOf(e.GetForcingThresholdRow(), 4), (std::vector<double>{0, 0, 50, 100, 0}));
    EXPECT_EQ(e.GetForcingThreshold(3), 100);
    // An index beyond the fixpoints gives -1 instead of reading past the row.
    EXPECT_EQ(e.GetForcingThreshold(5), -1);
  }
  {
    ModelFixture f;
    // Two negative days: the first one, at fixpoint 2, is the start. The rule that days must not
    // fall does not stop -5 after -1.
    auto t = ReadLanduse(f, Table(Block("DynamicPhenology_4", dp1 + dp4, required("1 -1 -5 366"))));
    const LanduseTableEntry& e = t[1];
    EXPECT_EQ(e.GetMethod(), 6);
    EXPECT_EQ(e.GetStartFixpoint(), 2);
    EXPECT_EQ(e.GetDp4T0Dorm(), 260);
    EXPECT_EQ(e.GetDp4T1Dorm(), 30);
    EXPECT_EQ(e.GetDp4T0(), 2);
    EXPECT_EQ(e.GetDp4T1(), 9);
    EXPECT_EQ(e.GetDp4ParA(), 0.7);
    EXPECT_EQ(e.GetDp4ParB(), 0.2);
    EXPECT_EQ(e.GetDp4TXylstop(), 11);
    EXPECT_EQ(e.GetDp4TXs1(), 45);
    EXPECT_EQ(e.GetDp4Spslf(), 3);
  }
}

TEST(LanduseTable, FailuresGiveTheirTextAndCode) {
  const std::string keys = "{\n" + kRequired;
  // Cuts one item out of the required keys, from its name to its semicolon. The blank before it
  // stays, and the expected echo of the block contains it as well.
  auto without = [](const std::string& key) {
    std::string r = kRequired;
    const size_t p = r.find(key);
    r.erase(p, r.find(';', p) + 1 - p);
    return r;
  };
  struct Case {
    std::string text;
    int code;
    std::string console;
  };
  // Code 29 stands for values that cannot be read and code 17 for a missing section or closing
  // brace. A block is echoed from its opening brace, an old entry as its whole line. "method =
  // Other" is none of the known methods, so that line is read as an old entry and fails at word 3,
  // where the albedo should stand.
  const Case cases[] = {
      {Table(Block("DynamicPhenology_1", "")), 29,
       "parameter \"F*\" not found for land use 10\nlanduse table code 10: some values could not be read\n" + keys +
           "}\n\n"},
      // The first entry names the key and the text that could not be read.
      {Table(Block("VariableDayCount", "", without("RootDist"))), 29,
       "landuse table code 10, \"RootDist\": expected the item \"RootDist = ...;\", found no such key\n"
       "landuse table code 10: some values could not be read\n{\n" + without("RootDist") + "}\n\n"},
      {Table(Block("VariableDayCount", "", without("AltDep"))), 29,
       "landuse table code 10, \"AltDep\": expected the item \"AltDep = ...;\", found no such key\n"
       "landuse table code 10: some values could not be read\n{\n" + without("AltDep") + "}\n\n"},
      {Table(Block("VariableDayCount", " useInternalParameters = yes;\n")), 29,
       "landuse table code 10, \"useInternalParameters\": expected eight digits 0 or 1, found \" yes\"\n"
       "landuse table code 10: some values could not be read\n" + keys + " useInternalParameters = yes;\n}\n\n"},
      {Table(Block("VariableDayCount", " LAI = 1 2;\n", without("LAI"))), 29,
       "landuse table code 10, \"LAI\": expected 4 numbers, one per fixpoint day, found \" 1 2\"\n"
       "landuse table code 10: some values could not be read\n{\n" + without("LAI") + " LAI = 1 2;\n}\n\n"},
      {Table(Block("VariableDayCount", " SR_cultivation = none;\n")), 29,
       "no valid value for parameter \"SR_cultivation\" for land use 10\n"
       "landuse table code 10: some values could not be read\n" +
           keys + " SR_cultivation = none;\n}\n\n"},
      {Table("10 grass method = Other { RootDist = 1; }\n"), 29,
       "landuse table code 10, the albedo (word 3 of the line): expected a finite number, found \"method\"\n"
       "landuse table code 10: some values could not be read\n10 grass method = Other { RootDist = 1; }\n\n"},
      {Table("10 grass 0.2 70 70\n"), 29,
       "landuse table code 10, rsc of a month (word 6 of the line): expected a finite number, found the end of the "
       "line\n"
       "landuse table code 10: some values could not be read\n10 grass 0.2 70 70\n\n"},
      {"[soil_table]\n0\n", 17, "error in control file, [landuse_table]; (EOF)not found!\n"},
      {Table("10 grass method = VariableDayCount {\n RootDist = 1;\n"), 17,
       "error in control file, [landuse_table]; \"}\" of land use 1 not found!\n"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    // The caller owns the returned array, so delete[] frees it if the read succeeds after all;
    // when the reader throws, it is not reached.
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadLanduseTable(f.model, 2); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
  }
  // Stages of method 5 must run from day 1 to day 366.
  for (const auto& [days, message] :
       {std::pair{"2, 120 240\t366", "the first sample day (JulDay) must be 1 and not 2"},
        std::pair{"1, 120 240\t365", "the last sample day (JulDay) must be 366 and not 365"}}) {
    // Just one end of the year is wrong in each case, so that each of the two messages is shown to
    // come from its own test.
    std::string required = kRequired;
    required.replace(required.find("1, 120 240\t366"), std::string("1, 120 240\t366").size(), days);
    ModelFixture f;
    f.UseControlFile(Table(Block("DynamicPhenology_3", " ForcingThreshold = 1 1 1 1;\n", required)));
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadLanduseTable(f.model, 2); }), 29);
    EXPECT_EQ(f.TakeConsole(), std::string("Error in Landuse Table (Code: 10): for Method DynamicPhenology_3 ") +
                                   message + "\nlanduse table code 10: some values could not be read\n{\n" + required +
                                   " ForcingThreshold = 1 1 1 1;\n}\n\n");
  }
  // A method name that is none of the five.
  ModelFixture f;
  // ParseBlock is called directly, because the table reader takes a line with an unknown method
  // for an old entry and would not get to this message.
  LanduseTableEntry e(3);
  EXPECT_EQ(f.CodeOf([&] { e.ParseBlock(&f.log, "3 x method = Brooks { }", "Brooks"); }), 29);
  EXPECT_EQ(f.TakeConsole(), "landuse table method unknown 3 x method = Brooks { }\n");
}

// Values no vegetation can have end the run with code 29 and the value and its range; values that are no
// finite number cannot be read at all.
TEST(LanduseTable, ValuesOutOfTheirRangeAreRefused) {
  // Changes the first occurrence only. The text to replace must be present, otherwise find returns
  // npos and replace throws.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const std::string line =
      "5 meadow 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 170 250 280 1 2 3 1 0.01 0.02 0.03 0.01 0.6 0.7 0.8 0.6 "
      "0.1 0.2 0.3 0.1 1.2 4.5\n";
  // A block with one required item edited and no extra keys.
  auto block = [&](const std::string& from, const std::string& to) {
    return Table(Block("VariableDayCount", "", replace(kRequired, from, to)));
  };
  struct Case {
    std::string text;
    int code;
    std::string console;
  };
  // Cases with code 0 mark what is still allowed: a bound of a range, a marker for a value not
  // given, a negative AltDep, or two equal fixpoint days. Range messages name the value without
  // echoing the entry; numbers that cannot be read, such as nan, inf or 1e999, get the echo as
  // well. The last case shows that a code must be unique across block and one-line entries alike.
  const Case cases[] = {
      {block("Albedo = 0.2 0.25", "Albedo = 0.2 1.25"), 29, "landuse table code 10: Albedo: value 1.25 out of range [0..1]!\n"},
      // No vegetation has a negative leaf area, root depth or roughness or a cover beyond 1; a roughness of 0
      // is raised where the grids are filled.
      {block("VCF = 0.5", "VCF = 1.5"), 29, "landuse table code 10: VCF: value 1.5 out of range [0..1]!\n"},
      {block("LAI = 1 3 4 2", "LAI = 1 3 4 -1"), 29, "landuse table code 10: LAI: value -1 out of range [0..inf)!\n"},
      {block("RootDepth = 0.2", "RootDepth = -0.2"), 29,
       "landuse table code 10: RootDepth: value -0.2 out of range [0..inf)!\n"},
      {block("Z0 = 0.02", "Z0 = 0"), 0, ""},
      {block("TReduWet = 0.9", "TReduWet = 1.9"), 29, "landuse table code 10: TReduWet: value 1.9 out of range [0..1]!\n"},
      {block("HReduDry = 3.45", "HReduDry = -3.45"), 29,
       "landuse table code 10: HReduDry: value -3.45 out of range [0..inf)!\n"},
      {Table(Block("VariableDayCount", " SR_CropDistX = 0;\n")), 29,
       "landuse table code 10: SR_CropDistX: value 0 out of range (0..inf)!\n"},
      {Table(Block("VariableDayCount", " SR_ResidCovrg = 0.01 0.01 1.01 0.01;\n")), 29,
       "landuse table code 10: SR_ResidCovrg: value 1.01 out of range [0..1]!\n"},
      {Table(Block("VariableDayCount", " IntercepCap = -1; n-factor = -9999.9 1 1 1;\n")), 0, ""},  // not given
      {block("AltDep = 0.02 0.02 -0.02 -0.01", "AltDep = 0.02 0.02 -0.02 -2"), 0, ""},  // earlier or later
      {block("Albedo = 0.2", "Albedo = nan"), 29,
       "landuse table code 10, \"Albedo\": expected 4 numbers, one per fixpoint day, found \" nan 0.25 0.3 0.21\"\n"
       "landuse table code 10: some values could not be read\n{\n" + replace(kRequired, "Albedo = 0.2", "Albedo = nan") +
           "}\n\n"},
      {block("TReduWet = 0.9", "TReduWet = 1e999"), 29,
       "landuse table code 10, \"TReduWet\": expected a finite number, found \" 1e999\"\n"
       "landuse table code 10: some values could not be read\n{\n" +
           replace(kRequired, "TReduWet = 0.9", "TReduWet = 1e999") + "}\n\n"},
      {Table(replace(line, "meadow 0.2", "meadow 2")), 29, "landuse table code 5: Albedo: value 2 out of range [0..1]!\n"},
      {Table(replace(line, "1.2 4.5", "1.2 -4.5")), 29,
       "landuse table code 5: HReduDry: value -4.5 out of range [0..inf)!\n"},
      {Table(replace(line, "1.2 4.5", "1.2 inf")), 29,
       "landuse table code 5, HReduDry (word 37 of the line): expected a finite number, found \"inf\"\n"
       "landuse table code 5: some values could not be read\n" + replace(line, "1.2 4.5", "1.2 inf") + "\n"},
      // Fixpoint days follow each other through the year; two on one day are a step of the year.
      {block("1, 120 240\t366", "1, 240 120\t366"), 29,
       "landuse table code 10: JulDays: day 120 of fixpoint 3 comes before day 240 of fixpoint 2; the days must not "
       "fall!\n"},
      {block("1, 120 240\t366", "1, 120 120\t366"), 0, ""},
      {Table(replace(line, "110 170 250 280", "110 250 170 280")), 29,
       "landuse table code 5: JulDays: day 170 of fixpoint 3 comes before day 250 of fixpoint 2; the days must not "
       "fall!\n"},
      // A code given twice would take the place of the first for every cell of that code.
      {Table(Block("VariableDayCount", "") + replace(line, "5 meadow", "10 meadow"), 2), 29, "land use 10 is given twice in [landuse_table] (entries 1 and 2)!\n"},
  };
  for (const auto& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    // Code 0 means that nothing was thrown; in those cases delete[] frees the table.
    EXPECT_EQ(f.CodeOf([&] { delete[] ReadLanduseTable(f.model, 2); }), c.code) << c.text;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.text;
  }
}

TEST(LanduseTable, IndexedAccessorsAndInterpolation) {
  ModelFixture f;
  auto t = ReadLanduse(f, Table(Block("VariableDayCount", "")));
  const LanduseTableEntry& e = t[1];
  EXPECT_EQ(e.GetJulDay(4), 366);
  // The indexed getters check their index: a day outside slots 0 to 4 is -1, and an altitude
  // dependence outside them is 0, which means no shift.
  EXPECT_EQ(e.GetJulDay(5), -1);
  EXPECT_EQ(e.GetJulDay(-1), -1);
  EXPECT_EQ(e.GetAltDep(1), 0.02);
  EXPECT_EQ(e.GetAltDep(5), 0.0);
  EXPECT_EQ(e.GetForcingThreshold(1), -1);  // not method 5
  // Month lengths are indexed from 1, and February has the 28 days of a common year; leap years
  // are handled elsewhere.
  EXPECT_EQ(e.GetMonthLengths()[2], 28);
  // Both points lie at 10, so the slope would divide by zero; the first point's value is returned
  // instead.
  EXPECT_EQ(InterpolateLinear(10, 2, 10, 5, 10), 2);
  // The arguments are x and y of the first point, x and y of the second, then the x asked for: 0 +
  // 4 / 10 * 5 = 2.
  EXPECT_EQ(InterpolateLinear(0, 0, 10, 5, 4), 2);
  // Before any parsing, an entry has no rows and no days: row getters return null and the indexed
  // day getter gives -1, even for slot 0.
  LanduseTableEntry constructed;
  EXPECT_EQ(constructed.GetJulDay(0), -1);
  EXPECT_EQ(constructed.GetAlbedoRow(), nullptr);
  EXPECT_EQ(constructed.GetStopVegetationPeriod(), 1000);
  EXPECT_EQ(constructed.GetInternalParameterBits(), 255);
}
