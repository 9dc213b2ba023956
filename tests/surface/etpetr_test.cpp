#include "surface/etpetr.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "etp_fixture.h"
#include "radfixture.h"
#include "surface/expokorr.h"

using etptest::At;
using etptest::EtpBasin;
using etptest::EtpSection;
using etptest::kNo;
using testutil::EndsWith;

namespace {

double Svp(double T) { return 6.1078 * std::exp(17.269 * T / (T + 237.3)); }

// Penman-Monteith of one layer and one part of the step, written out from the model equations: the
// expected values of the class tests.
struct PmCase {
  double T, ea, u, z = 500;
  double f, timeStep;
  bool daylight, top = true, bottom = true;
  double vcf, lai, rsc, rsi, z0, rse;
  double kExt = 0.3, laiScale = 10, laiAbove = 0;
  double netRadiation;  // Wh/m² per step (top layer)
};
struct PmOut {
  double tr, es, ei;
};
PmOut ExpectedPm(const PmCase& c, double& ra1, double& below) {
  const double p = 1013 * std::exp(-c.z / (7991 + 29.33 * c.T));
  const double L = 694.67 - 0.6589 * c.T;
  double Ab;
  if (c.top) {
    const double Rn = c.f * c.netRadiation / L;
    Ab = c.vcf * Rn * (1 - std::exp(-c.kExt * c.lai));
    below = std::max(Rn - Ab, 0.0);
  } else {
    Ab = c.vcf * below * (1 - std::exp(-c.kExt * c.lai));
    below = std::max(below - Ab, 0.0);
  }
  const double es = Svp(c.T);
  const double D = std::max(es - c.ea, 0.0);
  const double slope = 25029 * std::exp(17.26 * c.T / (c.T + 237.3)) / std::pow(c.T + 237.3, 2);
  const double gamma = 1.6158 * p / (2500.8 - 2.372 * c.T);
  const double dg = slope / gamma;
  double ra;
  if (c.top) {
    ra = c.z0 > 2 ? 25 / (1 + 0.54 * c.u) : 4.72 * std::pow(std::log(20 / c.z0), 2) / (1 + 0.54 * c.u);
    ra1 = ra;
  } else {
    ra = ra1 + c.laiScale * c.laiAbove;
  }
  const double rs = c.daylight ? c.rsc / (1 - std::pow(0.6, c.lai * c.vcf)) : 1 / (0.0004 * c.lai * c.vcf);
  const double Ae = c.f * c.timeStep * 60 * 0.216876 * D / (c.T + 273.15) / ra;
  PmOut o;
  o.tr = (dg * Ab + Ae) / (1 + dg + rs / ra);
  o.ei = (dg * Ab + Ae) / (1 + dg + c.rsi / ra);
  o.es = c.bottom ? (dg * below + Ae) / (1 + dg + c.rse / ra) : 0;
  return o;
}

}  // namespace

// ---------------------------------------------------------------- construction

TEST(Evapotranspiration, RegistersLayerGridsThenSingleGridsWithTheirFileNames) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(false, true, true);
  EtpSection sec;
  sec.potCode = "1";
  sec.potStat = "etp.sta 2001";
  sec.rgexStat = "rgex.sta 1001";
  sec.evapStat = "evap.sta 2001";
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  EXPECT_NE(b.console.str().find("file etpetr, compiled at "), std::string::npos);
  EXPECT_EQ(m->layers, 1);

  const int first = m->potTranspirationIndex[0];
  const std::pair<const char*, const char*> expected[] = {
      {"pot_transpiration0", "etp.grd"},
      {"real_transpiration0", "etr.grd"},
      {"potential_InterceptionEvap0", "eip.grd"},
      {"pot_transpiration1", "etp_Layer_1.grd"},
      {"real_transpiration1", "etr_Layer_1.grd"},
      {"potential_InterceptionEvap1", "eip_Layer_1.grd"},
      {"potential_evaporation", "evap.grd"},
      {"real_evaporation", "evar.grd"},
      {"snow_evaporation", "snowev.grd"},
      {"AspectCorrectedGlobalRadiation", "correctedradiation"},
      {"cloudiness", "cloudiness"},
      {"SSDTemp", "SSDTemp"},
  };
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(b.registry[size_t(first + i)].gridName, expected[i].first) << i;
    EXPECT_EQ(b.registry[size_t(first + i)].fileName, expected[i].second) << i;
  }
  EXPECT_EQ(b.registry[size_t(first)].unitsDigit, 1);
  EXPECT_EQ(b.registry[size_t(first + 3)].unitsDigit, 1);  // one write code for all layers
  EXPECT_EQ(b.registry[size_t(first + 1)].lastRow, 3);
  // Cells outside the zone grid or the process are nodata, the others 0; the sunshine mean starts at 0.5.
  for (const char* name : {"pot_transpiration0", "real_transpiration1", "cloudiness"}) {
    EXPECT_EQ(At(b, name, 1, 1), 0) << name;
    EXPECT_EQ(At(b, name, 1, 2), kNo) << name;
    EXPECT_EQ(At(b, name, 3, 4), kNo) << name;
  }
  EXPECT_EQ(At(b, "SSDTemp", 2, 2), 0.5);

  // Statistics files of layer k > 0 take the layer name; the header names the quantity and the module.
  auto header = [&](const std::string& file) { return testutil::Lines(testutil::ReadFile(b.dir.file(file))); };
  ASSERT_GE(header("etp_Layer_1.sta").size(), 2u);
  EXPECT_EQ(header("etp_Layer_1.sta")[1], "pot_transpiration1(Penman/Monteith)__submodel:evapotranspiration");
  EXPECT_EQ(header("etp.sta")[1], "pot_transpiration0(Penman/Monteith)__submodel:evapotranspiration");
  EXPECT_EQ(header("rgex.sta")[1], "Global_Radiation_corrected_by_Exposition__submodel:evapotranspiration");
  EXPECT_EQ(header("evap.sta")[1], "potential_evaporation_submodel:");

  m->DeleteModule();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(b.registry[size_t(first + i)].gridName.empty()) << i;
}

TEST(Evapotranspiration, MultilayerRegistersEveryLayer) {
  EtpBasin b;
  b.AddVegetation(2);
  b.AddPenmanInputs(true, false, false);
  EtpSection sec;
  sec.realStat = "etr.sta 2001";
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  EXPECT_EQ(m->layers, 2);
  const int first = m->potTranspirationIndex[0];
  EXPECT_EQ(b.registry[size_t(first + 6)].gridName, "pot_transpiration2");
  EXPECT_EQ(b.registry[size_t(first + 6)].fileName, "etp_Layer_2.grd");
  EXPECT_EQ(b.registry[size_t(first + 9)].gridName, "potential_evaporation");
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(b.dir.file("etr.sta")))[1],
            "total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS__submodel:evapotranspiration");
  EXPECT_EQ(testutil::Lines(testutil::ReadFile(b.dir.file("etr_Layer_2.sta")))[1],
            "real_transpiration2_submodel:evapotranspiration");
  m->DeleteModule();
}

TEST(Evapotranspiration, SectionChecksAndMessages) {
  const std::string frame = "\n\n-----------------------------------------------------------------------\n";
  const std::string head = "\n---------------------- error in evapotranspiration model ------------------- \n";
  const std::string radiation =
      "--------------------------- ERROR ----------------------------------------\nEvapotranspiration requires at "
      "least one of the following entities\nerlative sunshine duration (SSD, in 1/1)  or global radiation  (RG, in "
      "Wh/m^2).\nor net radiation (RN, in Wh/m^2) (either RG or RN!)\n"
      "-------------------------------------------------------------------\n";
  struct Case {
    const char* what;
    std::function<void(EtpSection&)> section;
    std::function<void(EtpBasin&)> basin;  // after the default inputs
    int code;
    std::string message;  // the entry as the console shows it (without its level prefix)
    int layers = 1;
    bool penmanInputs = true;
  };
  const Case cases[] = {
      {"layered HAMON", [](EtpSection& s) { s.method = 2; }, nullptr, 44,
       head + "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\nfor unlayered "
              "Vegetation. Actual parameters: method: 2, number of layers: 2" + frame,
       2},
      {"eleven PEC values", [](EtpSection& s) { s.pec = "1 2 3 4 5 6 7 8 9 10 11 x"; }, nullptr, 45,
       head + "there have to be 12 (monthly) values for the PEC-parameter for \nHAMON-evaporation in the control file." +
           frame},
      {"comment after PEC", [](EtpSection& s) { s.pec += " PEC values"; }, nullptr, 45,
       head + "there have to be 12 (monthly) values for the fh-parameter for \nHAUDE-evaporation in the control file." +
           frame},
      {"amplitude split unreadable", [](EtpSection& s) { s.split = "0.7"; }, nullptr, 10,
       "error reading fraction for temperature amplitude for day/night\nor the annual variability\n"},
      {"day fraction above 1", [](EtpSection& s) { s.split = "1.5 0.1"; }, nullptr, 10,
       "\n---------------------------- error in control file --------------------\n\nThe splitting of the temperature "
       "amplitude between day and night\nhas to be done in a way that the fraction for the bright day is between "
       "0..1\nread: amplitude_fraction_day: 1.5" + frame},
      {"diffuse too small", [](EtpSection& s) { s.c = "0.04 0.1 0.6 0.26"; }, nullptr, 10,
       "fraction of diffuse radiation is too small: 0.04 (should be 0.05 ... 0.5)\n"},
      {"diffuse too large", [](EtpSection& s) { s.c = "0.6 0.1 0.2 0.1"; }, nullptr, 10,
       "fraction of diffuse radiation is too large: 0.6 (should be 0.05 ... 0.5)\n"},
      {"coefficient sum 1.011", [](EtpSection& s) { s.c = "0.23 0.1 0.6 0.081"; }, nullptr, 10,
       "die Koeffizienten fuer die Modellierung der Globalstrahlung muessen in ihrer Summe 1 ergeben\n derzeitige "
       "Summe: 0.23 + 0.1 + 0.6 + 0.081 = 1.011"},
      {"sunshine root below 0", [](EtpSection& s) { s.cs = "0.2 1 0 0"; }, nullptr, 10,
       "\n----------------------------!! Error !! -----------------------\nThe coefficients for sunshine duration "
       "modelling are wrong!\nNo null point (root) was found between 0 and 1!\nCS[0]=0.2, CS[1]=1, CS[2]=0, "
       "CS[3]=0\n\nuse e.g.: CS[0]=0.072, CS[1]=-0.808, CS[2]=1.749, CS[3]=-0.239\n"
       "----------------------------------------------------------------"},
      {"sunshine constant", [](EtpSection& s) { s.cs = "0.1 0 0 0"; }, nullptr, 10,
       "The coefficients for sunshine duration modelling are wrong!\nThere must be at minimum a linear "
       "relationship\nbetween radiation and sunshine duration\nCS[0]=0.1, CS[1]=0, CS[2]=0, CS[3]=0\n\n"},
      // A method none of the four fails where the inputs are checked, saying so rather than asking for radiation.
      {"method 0", [](EtpSection& s) { s.method = 0; }, nullptr, 46,
       "error in control file, method 0 of [evapotranspiration]: it must be 1 (Penman-Monteith), 2 (HAMON), 3 "
       "(WENDLING) or 4 (HAUDE)!"},
      {"method 5", [](EtpSection& s) { s.method = 5; }, nullptr, 46,
       "error in control file, method 5 of [evapotranspiration]: it must be 1 (Penman-Monteith), 2 (HAMON), 3 "
       "(WENDLING) or 4 (HAUDE)!"},
      {"method 9", [](EtpSection& s) { s.method = 9; }, nullptr, 46,
       "error in control file, method 9 of [evapotranspiration]: it must be 1 (Penman-Monteith), 2 (HAMON), 3 "
       "(WENDLING) or 4 (HAUDE)!"},
      {"no radiation input", nullptr, [](EtpBasin& b) { b.Add("vapor_pressure", 10); }, 46, radiation, 1, false},
      {"no humidity input", nullptr, [](EtpBasin& b) { b.Add("global_radiation", 10); }, 46,
       "---------------------------- ERROR ---------------------------------------\nEvapotranspiration requires at "
       "least one of the following entities\nvapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1).\n"
       "-------------------------------------------------------------------\n",
       1, false},
      {"fk unreadable", [](EtpSection& s) { s.fk = "abc"; }, nullptr, 17,
       "error in control file, fk - Coastfactor (WENDLING) for; evapotranspirationnot found!"},
      {"statistics code missing", [](EtpSection& s) { s.potStat = "etp.sta"; }, nullptr, 17,
       "error in control file, Name of ETP-stat.file for ; evapotranspirationnot found!"},
      // Numbers that are none and factors below 0 are values out of range of the section.
      {"PEC nan", [](EtpSection& s) { s.pec = "1 2 3 nan 5 6 7 8 9 10 11 12"; }, nullptr, 17,
       "error in control file, monthly PEC-parameter for HAMON-evaporation; evapotranspiration: value nan out of "
       "range [0..inf)!"},
      {"negative fh", [](EtpSection& s) { s.fh = "0.22 0.22 0.22 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.22 -0.22"; },
       nullptr, 17,
       "error in control file, monthly fh-parameter for HAUDE-evaporation; evapotranspiration: value -0.22 out of "
       "range [0..inf)!"},
      {"fk inf", [](EtpSection& s) { s.fk = "inf"; }, nullptr, 17,
       "error in control file, fk - Coastfactor (WENDLING) for; evapotranspiration: value inf out of range (-inf..inf)!"},
      {"coefficient 1e999", [](EtpSection& s) { s.cs = "0.072 -0.808 1e999 -0.239"; }, nullptr, 17,
       "error in control file, coefficients of the sunshine duration; evapotranspiration: value inf out of range "
       "(-inf..inf)!"},
      {"z_A nan", [](EtpSection& s) { s.zA = "nan"; }, nullptr, 17,
       "error in control file, z_A; evapotranspiration: value nan out of range (-inf..inf)!"},
      {"negative amplitude", [](EtpSection& s) { s.amplitude = "4 5 6 7 8 9 -9 8 7 6 5 4"; }, nullptr, 17,
       "error in control file, monthly temperature amplitude; evapotranspiration: value -9 out of range [0..inf)!"},
      {"variability nan", [](EtpSection& s) { s.split = "0.7 nan"; }, nullptr, 17,
       "error in control file, fraction of the temperature amplitude for the day and its annual variability; "
       "evapotranspiration: value nan out of range (-inf..inf)!"},
      {"diffuse 0.05 accepted", [](EtpSection& s) { s.c = "0.05 0.1 0.6 0.25"; }, nullptr, 0, ""},
      {"diffuse 0.5 accepted", [](EtpSection& s) { s.c = "0.5 0.1 0.3 0.1"; }, nullptr, 0, ""},
      {"coefficient sum 1.009 accepted", [](EtpSection& s) { s.c = "0.23 0.1 0.6 0.079"; }, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    EtpBasin b;
    b.AddVegetation(c.layers);
    if (c.penmanInputs) {
      b.AddPenmanInputs(false, true, false);
    } else {
      b.Add("temperature", 10);
      b.Add("wind_speed", 1);
    }
    if (c.basin) c.basin(b);
    EtpSection sec;
    if (c.section) c.section(sec);
    int error = -1;
    auto m = b.Make(sec, error);
    EXPECT_EQ(error, c.code) << c.what << "\n" << b.console.str();
    if (c.code != 0) {
      EXPECT_TRUE(EndsWith(b.console.str(), c.message + "\n")) << c.what << "\n" << b.console.str();
    } else {
      m->DeleteModule();
    }
  }
}

TEST(Evapotranspiration, MissingGridAndFullRegistry) {
  {
    EtpBasin b;
    b.AddVegetation();
    b.Add("temperature", 10);
    b.Add("vapor_pressure", 10);
    b.Add("global_radiation", 10);
    int error = -1;
    auto m = b.Make(EtpSection{}, error);
    EXPECT_EQ(error, 33);  // wind_speed
    EXPECT_NE(b.console.str().find("wind_speed not found in memory"), std::string::npos);
  }
  // The registry filled up to the given number of free entries before the layer grids.
  const std::pair<int, std::string> cases[] = {{0, "no free grid left1000"},
                                               {1, "no free grid left of 1000!\n"},
                                               {2, "no free ghrid left of 1000!\n"}};
  for (const auto& [free, message] : cases) {
    EtpBasin b;
    b.AddVegetation();
    b.AddPenmanInputs(false, true, false);
    for (int i = 1; i < kRegistryFull - free; ++i)
      if (b.registry[size_t(i)].gridName.empty()) b.registry[size_t(i)].gridName = "filler" + std::to_string(i);
    int error = -1;
    auto m = b.Make(EtpSection{}, error);
    EXPECT_EQ(error, 12) << free;
    EXPECT_TRUE(EndsWith(b.console.str(), message + "\n")) << free << "\n" << b.console.str();
  }
}

TEST(Evapotranspiration, ShortStepWarningAndCloudinessLine) {
  EtpBasin b;
  b.AddVegetation();
  b.Add("temperature", 10);
  EtpSection sec;
  sec.method = 2;
  sec.last = "";
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  EXPECT_NE(b.console.str().find(
                "\n---------------------- error in evapotranspiration model ------------------- \n\nModelling "
                "evapotranspiration after HAMON, WENDLING or HAUDE should only be used\nfor daily time steps or "
                "larger. The actual time step is less than 1440 min.\nactual parameters: method: 2, timestep: 60 "
                "minutes\n\n-----------------------------------------------------------------------\n\n"),
            std::string::npos);
  EXPECT_NE(testutil::ReadFile(b.dir.file("d.xml")).find("<line level=\"2\""), std::string::npos);
  EXPECT_EQ(m->cloudinessStatFile, "cloudiness");
  EXPECT_EQ(m->cloudinessStatCode, 0);
  m->DeleteModule();

  const std::tuple<std::string, std::string, int> lastLines[] = {{"x\n", "cloudiness", 0},
                                                                 {"cl.sta 2001\n", "cl.sta", 2001}};
  for (const auto& [last, file, code] : lastLines) {
    EtpBasin b2;
    b2.AddVegetation();
    b2.Add("temperature", 10);
    EtpSection s2;
    s2.method = 2;
    s2.interval = 1440;
    s2.last = last;
    auto m2 = b2.Make(s2, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(b2.console.str().find("WARNING"), std::string::npos);
    EXPECT_EQ(m2->cloudinessStatCode, code);
    EXPECT_TRUE(EndsWith(m2->cloudinessStatFile, file));
    m2->DeleteModule();
  }
}

TEST(Evapotranspiration, InactiveModelOnlyKeepsSnowMethodAndSubsteps) {
  EtpBasin b;
  EtpSection sec;
  sec.flow = 0;
  int error = -1;
  auto m = b.Make(sec, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(m->GetFlowControlParameter(), 0);
  EXPECT_EQ(b.Grid("pot_transpiration0"), nullptr);
  double** g = b.Grid("MPIRegions");
  m->SetCorrectionGrid(g);
  m->SetSolidSnowStorage(g);
  m->SetSnowMethod(5);
  m->SetInnerIterations(4);
  m->PotentialEvapotranspiration(12, 1, 6, 2001);
  EXPECT_EQ(m->correctionGrid, nullptr);
  EXPECT_EQ(m->solidSnowStorage, nullptr);
  EXPECT_EQ(m->snowMethod, 5);
  EXPECT_EQ(m->GetInnerIterations(), 4);
  m->DeleteModule();
}

// ---------------------------------------------------------------- the one-layer methods

TEST(Evapotranspiration, HamonByDateAndCell) {
  EtpBasin b;
  b.AddVegetation();
  double** T = b.Add("temperature", 10);
  T[2][3] = 25;
  T[3][1] = -3;
  EtpSection sec;
  sec.method = 2;
  sec.interval = 1440;
  sec.potCode = "1";  // every step, under the grid's file name
  sec.evapCode = "1";
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  const double pec[14] = {0.52, 0.30, 0.32, 0.34, 0.36, 0.38, 0.40, 0.42, 0.44, 0.46, 0.48, 0.50, 0.52, 0.30};
  struct Date {
    long day, month;
    double pecDay;
  };
  const Date dates[] = {
      {15, 3, pec[3]},
      {5, 1, pec[0] * (15 - 5) / 30.0 + pec[1] * (5 + 15) / 30.0},
      {28, 2, pec[2] * (28 + 16 - 28) / 28.0 + pec[3] * (28 - 16) / 28.0},
      {20, 7, pec[7] * (31 + 16 - 20) / 31.0 + pec[8] * (20 - 16) / 31.0},
  };
  for (const Date& d : dates) {
    m->PotentialEvapotranspiration(24, d.day, d.month, 2001);
    for (auto [r, c] : {std::pair{1, 1}, {2, 3}, {3, 1}}) {
      const double t = T[r][c];
      const double expected =
          std::max(0.0, 0.1651 * d.pecDay * 2 * m->dayFraction * 216.7 * Svp(t) / (273.3 + t));
      EXPECT_NEAR(At(b, "pot_transpiration0", r, c), expected, 1e-12) << d.day << "." << d.month << " " << r << c;
      EXPECT_EQ(At(b, "pot_transpiration1", r, c), At(b, "pot_transpiration0", r, c));
      EXPECT_EQ(At(b, "potential_InterceptionEvap0", r, c), At(b, "pot_transpiration0", r, c));
      EXPECT_EQ(At(b, "potential_InterceptionEvap1", r, c), At(b, "pot_transpiration0", r, c));
      EXPECT_EQ(At(b, "potential_evaporation", r, c), 0);
      // No radiation for HAMON: nothing corrected, cloudiness one half.
      EXPECT_EQ(At(b, "AspectCorrectedGlobalRadiation", r, c), 0);
      EXPECT_EQ(At(b, "cloudiness", r, c), 0.5);
    }
    EXPECT_GT(m->dayFraction, 0.3);
    EXPECT_EQ(At(b, "pot_transpiration0", 1, 2), kNo);
  }
  for (const char* file : {"etp.grd", "etp_Layer_1.grd", "evap.grd"})
    EXPECT_TRUE(std::filesystem::exists(b.dir.file(file))) << file;
  EXPECT_FALSE(std::filesystem::exists(b.dir.file("eip.grd")));
  m->DeleteModule();
}

TEST(Evapotranspiration, HaudeWithHumidityOrVapourPressure) {
  for (bool withHumidity : {true, false}) {
    EtpBasin b;
    b.AddVegetation();
    double** T = b.Add("temperature_14", 20);
    T[1][3] = -1;
    T[2][2] = 38;
    double** moisture = withHumidity ? b.Add("air_humidity_14", 0.4) : b.Add("vapor_pressure_14", 9.0);
    if (withHumidity) moisture[2][2] = 0;
    EtpSection sec;
    sec.method = 4;
    sec.interval = 1440;
    int error = -1;
    auto m = b.Make(sec, error);
    ASSERT_EQ(error, 0) << b.console.str();
    for (long month : {4L, 8L}) {
      m->PotentialEvapotranspiration(24, 10, month, 2001);
      const double fh = month == 4 ? 0.29 : 0.25;
      for (auto [r, c] : {std::pair{1, 1}, {1, 3}, {2, 2}}) {
        const double t = T[r][c];
        const double es = t < 0 ? 6.11 * std::exp(22.46 * t / (272.46 + t)) : 6.11 * std::exp(17.62 * t / (243.12 + t));
        const double rh = withHumidity ? moisture[r][c] : std::min(1.0, moisture[r][c] / es);
        const double expected = std::min(es * fh * (1 - rh), 7.0);
        EXPECT_NEAR(At(b, "pot_transpiration0", r, c), expected, 1e-12) << withHumidity << " " << month << r << c;
      }
    }
    if (withHumidity) {
      EXPECT_EQ(At(b, "pot_transpiration0", 2, 2), 7);
    }
    m->DeleteModule();
  }
}

// 24 hourly WENDLING steps add up to the daily value of the same day's radiation: the per-step radiation
// enters once, only the daily coast term is scaled to the step.
TEST(Evapotranspiration, WendlingHourlyStepsSumToTheDailyValue) {
  auto run = [](double interval, const std::function<double(long)>& radiationAt, long lastHour, long firstHour) {
    EtpBasin b;
    b.AddVegetation();
    b.Add("temperature", 15);
    double** Rg = b.Add("global_radiation", 0);
    b.Add("sunshine_duration", 0.5);
    EtpSection sec;
    sec.method = 3;
    sec.interval = interval;
    int error = -1;
    auto m = b.Make(sec, error);
    EXPECT_EQ(error, 0) << b.console.str();
    double sum = 0;
    for (long h = firstHour; h <= lastHour; ++h) {
      for (int r = 1; r <= b.nrows; ++r)
        for (int c = 1; c <= b.ncols; ++c) Rg[r][c] = radiationAt(h);
      m->PotentialEvapotranspiration(h, 21, 6, 2001);
      sum += At(b, "pot_transpiration0", 2, 2);
    }
    m->DeleteModule();
    return sum;
  };
  // Radiation only in hours that lie wholly in daylight.
  const double hourly = run(60, [](long h) { return (h >= 9 && h <= 17) ? 300.0 : 0.0; }, 24, 1);
  const double daily = run(1440, [](long) { return 2700.0; }, 24, 24);
  const double F = (22 + 15.0) / (150 * (123 + 15.0));
  EXPECT_NEAR(daily, (0.36 * 2700 * (1.1 - 0.2) + 93 * 0.5) * F, 1e-12);
  EXPECT_NEAR(hourly, daily, 1e-12);
}

// ---------------------------------------------------------------- Penman-Monteith
// Penman-Monteith on a day of steady weather (15 °C, vapour pressure 10 hPa, wind 2 m/s, half the day's
// sunshine, no temperature amplitude) in one daily step gives what its 24 hourly steps give, within the
// difference its day and night parts make against each hour's own sun: the radiation, longwave and
// aerodynamic terms are taken per step, so a daily step does not evaporate a twenty-fourth or half of the
// hourly sum (radiation read as Wh/m² of the step, as the README's daily steps say).
TEST(Evapotranspiration, PenmanMonteithDailyStepAsItsHours) {
  auto run = [](double interval, long firstHour, long lastHour) {
    EtpBasin b;
    b.AddVegetation();
    b.AddPenmanInputs(false, false, false);
    b.Add("sunshine_duration", 0.5);
    if (interval > 720) b.Add("temperature_night", 15.0);  // a daily step's night part
    EtpSection sec;
    sec.interval = interval;
    sec.amplitude = "0 0 0 0 0 0 0 0 0 0 0 0";
    int error = -1;
    auto m = b.Make(sec, error);
    EXPECT_EQ(error, 0) << b.console.str();
    double sum = 0;
    for (long h = firstHour; h <= lastHour; ++h) {
      m->PotentialEvapotranspiration(h, 21, 6, 2001);
      sum += At(b, "pot_transpiration0", 2, 2);
    }
    m->DeleteModule();
    return sum;
  };
  const double hourly = run(60, 1, 24), daily = run(1440, 24, 24);
  EXPECT_GT(hourly, 2.0);                     // mm on a June day: 3.60 hourly,
  EXPECT_NEAR(daily, hourly, 0.03 * hourly);  // 3.57 daily
}


TEST(Evapotranspiration, PenmanMonteithDayAndNightStepsPerCell) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(true, false, true);
  double** T = b.Grid("temperature");
  double** ea = b.Grid("vapor_pressure");
  double** u = b.Grid("wind_speed");
  double** Rn = b.Grid("net_radiation");
  T[2][1] = 25;
  ea[2][1] = 12;
  u[2][1] = 4;
  T[3][2] = 3;
  ea[3][2] = 7;
  b.Grid("RoughnessLength1")[3][2] = 2.5;  // tall canopy: the wind-only resistance
  EtpSection sec;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  struct Step {
    long hour;
    double radiation;
    bool daylight;
  };
  for (const Step& s : {Step{13, 350, true}, Step{1, -40, false}}) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) Rn[r][c] = s.radiation;
    m->PotentialEvapotranspiration(s.hour, 21, 6, 2001);
    ASSERT_EQ(s.daylight ? m->dayFraction : m->nightFraction, 1.0);
    for (auto [r, c] : {std::pair{1, 1}, {2, 1}, {3, 2}}) {
      PmCase pc{T[r][c], ea[r][c], u[r][c], 500, 1.0, 60, s.daylight, true, true,
                0.8, 3.0, 60, 10, b.Grid("RoughnessLength1")[r][c], 250, 0.3, 10, 0, s.radiation};
      double ra1 = 0, below = 0;
      const PmOut e = ExpectedPm(pc, ra1, below);
      EXPECT_NEAR(At(b, "pot_transpiration1", r, c), std::max(e.tr, 0.0), 1e-12) << s.hour << " " << r << c;
      EXPECT_NEAR(At(b, "potential_InterceptionEvap1", r, c), std::max(e.ei, 0.0), 1e-12) << s.hour << " " << r << c;
      EXPECT_NEAR(At(b, "potential_evaporation", r, c), e.es, 1e-12) << s.hour << " " << r << c;
      EXPECT_NEAR(At(b, "pot_transpiration0", r, c), std::max(e.tr, 0.0) + e.es, 1e-12);
      EXPECT_EQ(At(b, "real_transpiration1", r, c), 0);
    }
    // The model's own entry point gives the same layer value.
    double es = 0, ei = 0, ra1 = 0, rn = 0, rd = 0;
    const double tr = m->PenmanMonteithLayer(1, 2, 1, s.daylight ? 1 : 0, T[2][1], 1.0, &es, &ei, &ra1, &rn, &rd,
                                             0.6, 0, 0);
    EXPECT_NEAR(std::max(tr, 0.0), At(b, "pot_transpiration1", 2, 1), 1e-12);
  }
  m->DeleteModule();
}

// Two layers: the upper one takes its share of the net radiation and sets the aerodynamic resistance, the
// lower one gets the rest, a resistance raised by the leaf area above, and the soil below it.
TEST(Evapotranspiration, PenmanMonteithTwoLayers) {
  EtpBasin b;
  b.AddVegetation(2);
  b.AddPenmanInputs(true, false, false);
  b.Grid("landuse1")[2][2] = kNo;  // no upper layer here: the lower layer receives the radiation
  EtpSection sec;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  m->PotentialEvapotranspiration(13, 21, 6, 2001);
  ASSERT_EQ(m->dayFraction, 1.0);

  PmCase upper{15, 10, 2, 500, 1.0, 60, true, true, false, 0.8, 3.0, 60, 10, 0.5, 250, 0.5, 8.0, 0, 300};
  double ra1 = 0, below = 0;
  const PmOut e1 = ExpectedPm(upper, ra1, below);
  PmCase lower = upper;
  lower.top = false;
  lower.bottom = true;
  lower.lai = 1.5;
  lower.rsc = 120;
  lower.rsi = 20;
  lower.z0 = 0.25;
  lower.laiAbove = 3.0;
  const PmOut e2 = ExpectedPm(lower, ra1, below);
  EXPECT_NEAR(At(b, "pot_transpiration1", 1, 1), e1.tr, 1e-12);
  EXPECT_NEAR(At(b, "potential_InterceptionEvap1", 1, 1), e1.ei, 1e-12);
  EXPECT_NEAR(At(b, "pot_transpiration2", 1, 1), e2.tr, 1e-12);
  EXPECT_NEAR(At(b, "potential_InterceptionEvap2", 1, 1), e2.ei, 1e-12);
  EXPECT_NEAR(At(b, "potential_evaporation", 1, 1), e2.es, 1e-12);
  EXPECT_NEAR(At(b, "pot_transpiration0", 1, 1), e1.tr + e2.tr + e2.es, 1e-12);
  EXPECT_NEAR(At(b, "potential_InterceptionEvap0", 1, 1), e1.ei + e2.ei, 1e-12);

  PmCase alone = lower;
  alone.top = true;
  double ra = 0, rest = 0;
  const PmOut e3 = ExpectedPm(alone, ra, rest);
  EXPECT_EQ(At(b, "pot_transpiration1", 2, 2), 0);
  EXPECT_EQ(At(b, "potential_InterceptionEvap1", 2, 2), 0);
  EXPECT_NEAR(At(b, "pot_transpiration2", 2, 2), e3.tr, 1e-12);
  EXPECT_NEAR(At(b, "potential_evaporation", 2, 2), e3.es, 1e-12);
  m->DeleteModule();
}

// With a net-radiation input the daylight and the night part of a step each use their share of it: with
// no vapour deficit and no resistances, transpiration and soil evaporation of both parts together use
// Δ/(Δ + γ) of the net radiation of the step, once.
TEST(Evapotranspiration, NetRadiationIsSharedBetweenDayAndNight) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(true, false, false);
  const double T = 15;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) b.Grid("vapor_pressure")[r][c] = Svp(T);
  for (const char* name : {"SurfaceCanopyResistance1", "SurfaceIntercepResistance1", "SurfaceEvaporationResistance"})
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) b.Grid(name)[r][c] = 0;
  EtpSection sec;
  sec.interval = 720;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  m->PotentialEvapotranspiration(12, 21, 6, 2001);
  ASSERT_GT(m->nightFraction, 0.2);
  ASSERT_GT(m->dayFraction, 0.2);
  const double p = 1013 * std::exp(-500 / (7991 + 29.33 * T));
  const double slope = 25029 * std::exp(17.26 * T / (T + 237.3)) / std::pow(T + 237.3, 2);
  const double gamma = 1.6158 * p / (2500.8 - 2.372 * T);
  const double netMm = 300 / (694.67 - 0.6589 * T);
  EXPECT_NEAR(At(b, "pot_transpiration0", 1, 1), slope / (slope + gamma) * netMm, 1e-12);
  m->DeleteModule();
}

// Global radiation against the clear-sky sum of the step's sun positions: relative radiation, sunshine
// duration from the cubic, cloudiness.
TEST(Evapotranspiration, GlobalRadiationAgainstClearSkySum) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(false, true, false);
  EtpSection sec;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  double azimuth = 0, elevation = 0;
  m->SunAzimuthElevation(21, 6, &azimuth, &elevation, 47, 8, 10.5);  // the one sub-interval of 10-11 h
  const double s1 = std::cos(teilmodellklasse::kPi / 2 - elevation);
  const double tau = 0.7 + 0.1 * std::cos(((6 - 1) * 30.5 + 10 + 21) * 2 * 3.14159265359 / 365);
  const double p = 1013 * std::exp(-500 / (7991 + 29.33 * 15));
  const double R0 = 1367 * std::pow(tau, p / 1013 / s1) * s1;
  double** Rg = b.Grid("global_radiation");
  Rg[1][1] = 0.5 * R0;
  Rg[2][1] = 1.2 * R0;
  m->PotentialEvapotranspiration(11, 21, 6, 2001);
  ASSERT_EQ(m->dayFraction, 1.0);
  ASSERT_EQ(m->sun.count, 1);
  const double s05 = 0.072 - 0.808 * 0.5 + 1.749 * 0.25 - 0.239 * 0.125;
  EXPECT_NEAR(At(b, "SSDTemp", 1, 1), s05, 1e-9);
  EXPECT_NEAR(At(b, "cloudiness", 1, 1), 0.4473 * 0.5 + 0.997 - 1.4059 * 0.25, 1e-9);
  EXPECT_NEAR(At(b, "SSDTemp", 2, 1), 0.774, 1e-9);
  EXPECT_NEAR(At(b, "cloudiness", 2, 1), 0.4473 + 0.997 - 1.4059, 1e-9);
  EXPECT_DOUBLE_EQ(At(b, "AspectCorrectedGlobalRadiation", 2, 1), 1.2 * R0);

  // With a correction grid the radiation input itself is corrected, by the direct part only.
  double** K = b.NewGrid(1.1);
  m->SetCorrectionGrid(K);
  Rg[1][1] = 1.5 * R0;  // above the clear-sky sum of 11-12 h too: full sunshine
  m->PotentialEvapotranspiration(12, 21, 6, 2001);
  EXPECT_NEAR(Rg[1][1], (1 + (1 - 0.23) * 0.774 * 0.1) * 1.5 * R0, 1e-6);
  EXPECT_DOUBLE_EQ(At(b, "AspectCorrectedGlobalRadiation", 1, 1), Rg[1][1]);
  m->DeleteModule();
}

// Short steps: the mean relative sunshine of the day's daylight steps is what the night reads.
TEST(Evapotranspiration, DailySunshineMeanOfShortSteps) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(true, false, true);
  double** s = b.Grid("sunshine_duration");
  EtpSection sec;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  double sum = 0;
  int count = 0;
  for (long h = 1; h <= 24; ++h) {
    const double v = 0.1 * double(h % 7);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) s[r][c] = v;
    m->PotentialEvapotranspiration(h, 21, 6, 2001);
    if (m->dayFraction > 0.05) {
      sum += v;
      ++count;
    }
  }
  ASSERT_GT(count, 12);
  EXPECT_NEAR(At(b, "SSDTemp", 2, 2), sum / count, 1e-12);
  m->DeleteModule();
}

// A warm start in the middle of a day: the run that stops writes the day's sunshine so far (the grid beside
// the state file, the daylight steps in its block), and the run that goes on from there averages the same
// day at its first night step as an uninterrupted run does, bit for bit, and takes the same night values.
// A state file without the block, or without the grid, starts the day anew with WARNING entries; read
// mode 0 writes but reads nothing, 2 neither reads nor writes; a block that cannot be written ends the run
// with the write error.
TEST(Evapotranspiration, TheDaysSunshineGoesAcrossAWarmStart) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(false, false, true);
  b.s.writeDoubleGrids = true;
  b.s.inputDirectory = b.dir.path() + "/";
  double** s = b.Grid("sunshine_duration");
  // Dry air, so that the night evaporates and its longwave term (of the day's mean sunshine) counts.
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) b.Grid("vapor_pressure")[r][c] = 4.0;
  auto step = [&](verdunstungsmodellklasse& m, long h) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) s[r][c] = 0.1 * double((h + r + c) % 9);
    m.PotentialEvapotranspiration(h, 21, 6, 2001);
  };
  EtpSection sec;
  int error = -1;
  auto whole = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  std::vector<double> continuous;
  for (long h = 1; h <= 24; ++h) {
    step(*whole, h);
    if (h > 12) {
      const std::vector<double> v = b.Values({"SSDTemp", "pot_transpiration0"});
      continuous.insert(continuous.end(), v.begin(), v.end());
    }
  }
  whole->DeleteModule();

  auto first = b.Make(sec, error);
  ASSERT_EQ(error, 0);
  first->ReadStorageFile("state.ftz_0", 0);
  first->SetInitFlag(1);
  for (long h = 1; h <= 12; ++h) step(*first, h);
  ASSERT_TRUE(first->daylightBegun);
  const int32_t steps = first->daylightSteps;
  ASSERT_GT(steps, 3);
  first->DeleteModule();
  EXPECT_EQ(testutil::ReadFile(b.dir.file("state.ftz_0")),
            "[evapotranspiration]\n" + std::to_string(steps) +
                " 1 (daylight steps of the day so far, 1 when its daylight has begun)\n\n");
  ASSERT_TRUE(std::filesystem::exists(b.dir.file("state.ftz_0_SSDTemp")));

  auto second = b.Make(sec, error);
  ASSERT_EQ(error, 0);
  second->ReadStorageFile("state.ftz_0", 1);
  EXPECT_EQ(second->daylightSteps, steps);
  std::vector<double> continued;
  for (long h = 13; h <= 24; ++h) {
    step(*second, h);
    const std::vector<double> v = b.Values({"SSDTemp", "pot_transpiration0"});
    continued.insert(continued.end(), v.begin(), v.end());
  }
  second->DeleteModule();
  ASSERT_EQ(continued.size(), continuous.size());
  for (size_t i = 0; i < continuous.size(); ++i) EXPECT_EQ(continued[i], continuous[i]) << i;
  // The potential evapotranspiration of cell (2, 2) in the last step, a night step.
  const double night = continuous[continuous.size() - 24 + 12 + 5];
  EXPECT_GT(night, 0.0);

  // A state file without the block, then one without the grid: the day starts anew, and its night is
  // another one.
  std::filesystem::remove(b.dir.file("state.ftz_0_SSDTemp"));
  for (const char* text : {"[snow_model]\n1 (number of subasins)\n\n", "[evapotranspiration]\n5 1 (steps)\n\n"}) {
    testutil::WriteFile(b.dir.file("state.ftz_0"), text);
    b.console.str("");
    auto anew = b.Make(sec, error);
    ASSERT_EQ(error, 0);
    anew->ReadStorageFile("state.ftz_0", 1);
    EXPECT_EQ(anew->daylightSteps, 0);
    EXPECT_FALSE(anew->daylightBegun);
    EXPECT_NE(b.console.str().find("the daily mean of the relative sunshine duration starts anew"), std::string::npos)
        << text;
    for (long h = 13; h <= 24; ++h) step(*anew, h);
    EXPECT_NE(b.Grid("pot_transpiration0")[2][2], night);
    anew->DeleteModule();
  }
  // Read mode 2 keeps no state: nothing is written at the end.
  std::filesystem::remove(b.dir.file("state.ftz_0"));
  auto none = b.Make(sec, error);
  ASSERT_EQ(error, 0);
  none->ReadStorageFile("state.ftz_0", 2);
  none->SetInitFlag(1);
  none->DeleteModule();
  EXPECT_FALSE(std::filesystem::exists(b.dir.file("state.ftz_0")));

  b.s.outputDirectory = b.dir.file("no/such/dir") + "/";
  auto failing = b.Make(sec, error);
  ASSERT_EQ(error, 0);
  failing->ReadStorageFile("state.ftz_0", 0);
  failing->SetInitFlag(1);
  EXPECT_EQ(testutil::CodeOf([&] { failing->DeleteModule(); }), 18);
}

// The stored count of daylight steps lies within the steps of a day (24 of an hour): a count beyond it,
// below 0 or beyond 64 bits is named and ends the run, as a missing one does.
TEST(Evapotranspiration, StoredDaylightStepsWithinTheDay) {
  struct Case {
    const char* block;
    int code;
    const char* words;  // after "reading daylight steps of the day:\n"
  };
  const Case cases[] = {
      {"24 1", 0, ""},
      {"0 0", 0, ""},
      {"25 1", 71, "value 25 out of range [0..24] in storage file "},
      {"-1 0", 71, "value -1 out of range [0..24] in storage file "},
      {"2147483648 1", 71, "value 2147483648 out of range [0..24] in storage file "},
      {"x 1", 71, "no value could be read from storage file "},
  };
  for (const Case& c : cases) {
    EtpBasin b;
    b.AddVegetation();
    b.AddPenmanInputs(false, true, false);
    b.s.inputDirectory = b.dir.path() + "/";
    testutil::WriteFile(b.dir.file("state.ftz_0"), std::string("[evapotranspiration]\n") + c.block + " (steps)\n\n");
    int error = -1;
    auto m = b.Make(EtpSection{}, error);
    ASSERT_EQ(error, 0) << b.console.str();
    EXPECT_EQ(testutil::CodeOf([&] { m->ReadStorageFile("state.ftz_0", 1); }), c.code) << c.block;
    if (c.code == 0) continue;
    EXPECT_NE(b.console.str().find(std::string("(evapotranspiration) error in storage file content reading daylight "
                                               "steps of the day:\n") +
                                   c.words + b.dir.file("state.ftz_0") + "\nTavrel throws..."),
              std::string::npos)
        << c.block << b.console.str();
  }
}

// Daily steps: each step's own sunshine is its mean; a later step never reads a running sum.
TEST(Evapotranspiration, DailySunshineOfLongStepsIsResetEveryStep) {
  auto makeBasin = [](EtpBasin& b) {
    b.AddVegetation();
    b.AddPenmanInputs(false, true, false);
    b.Add("temperature_night", 8);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) b.Grid("global_radiation")[r][c] = 2500 + 300 * r;
  };
  auto resetTemperatures = [](EtpBasin& b) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        b.Grid("temperature")[r][c] = 15;
        b.Grid("temperature_night")[r][c] = 8;
      }
  };
  EtpSection sec;
  sec.interval = 1440;
  EtpBasin b;
  makeBasin(b);
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  for (long d = 20; d <= 22; ++d) {
    resetTemperatures(b);
    m->PotentialEvapotranspiration(24, d, 6, 2001);
    EXPECT_LE(At(b, "SSDTemp", 1, 1), 1.0);
  }
  EtpBasin single;
  makeBasin(single);
  auto one = single.Make(sec, error);
  ASSERT_EQ(error, 0);
  resetTemperatures(single);
  one->PotentialEvapotranspiration(24, 22, 6, 2001);
  for (const char* name : {"SSDTemp", "pot_transpiration0", "potential_evaporation", "temperature", "temperature_night"})
    for (auto [r, c] : {std::pair{1, 1}, {3, 3}}) EXPECT_EQ(At(b, name, r, c), At(single, name, r, c)) << name;
  // The day's amplitude warmed the day and cooled the night.
  EXPECT_GT(At(b, "temperature", 1, 1), 15);
  EXPECT_LT(At(b, "temperature_night", 1, 1), 8);
  m->DeleteModule();
  one->DeleteModule();
}

// Daily Penman-Monteith raises the day temperature in place, here in the radiation correction's corrected
// temperature. With the correction computed only every third day, the days between start again from the
// corrected temperature of the computing day, not from the raised one: at a constant 5 degrees C on flat
// ground (factor 1, so the corrected temperature is the temperature), every day gives exactly what a
// correction computed every day gives.
TEST(Evapotranspiration, DailyPenmanMonteithOnACorrectedTemperatureDoesNotDrift) {
  auto run = [](int every) {
    EtpBasin b;
    b.AddVegetation();
    b.AddPenmanInputs(false, true, false);
    b.Add("slope_angle", 0);
    b.Add("slope_aspect", 0);
    radtest::Section rad;
    rad.interval = 1440;
    rad.method = 2;
    rad.stepInterval = every;
    EtpSection sec;
    sec.interval = 1440;
    b.Control(rad.Text() + sec.Text());
    int radiationError = -1, etpError = -1;
    expokorrklasse radiation(radiationError, b.s, "radiation_correction");
    EXPECT_EQ(radiationError, 0) << b.console.str();
    verdunstungsmodellklasse etp(etpError, b.s, "evapotranspiration");
    EXPECT_EQ(etpError, 0) << b.console.str();
    std::vector<double> out;
    for (long day = 20; day <= 25; ++day) {
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) b.Grid("temperature")[r][c] = 5;  // the input of the day
      radiation.RunStep(24, day, 6, 2001);
      out.push_back(At(b, "corr_temperature", 2, 2));
      etp.PotentialEvapotranspiration(24, day, 6, 2001);
      out.push_back(At(b, "corr_temperature", 2, 2));
      out.push_back(At(b, "pot_transpiration0", 2, 2));
    }
    etp.DeleteModule();
    radiation.DeleteModule();
    return out;
  };
  const std::vector<double> daily = run(1), third = run(3);
  ASSERT_EQ(daily.size(), third.size());
  for (size_t i = 0; i < daily.size(); ++i) EXPECT_EQ(daily[i], third[i]) << "day " << 20 + i / 3 << ", value " << i % 3;
  EXPECT_EQ(daily[0], 5);  // the temperature of flat ground
  EXPECT_GT(daily[1], 5);  // raised for the day part
}

// A step of two days has more daylight sub-intervals than one day holds.
TEST(Evapotranspiration, StepsAboveADayHaveRoomForTheirSubIntervals) {
  EtpBasin b;
  b.AddVegetation();
  b.AddPenmanInputs(false, true, false);
  b.Add("temperature_night", 8);
  EtpSection sec;
  sec.interval = 2880;
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  m->PotentialEvapotranspiration(24, 21, 6, 2001);
  EXPECT_GT(m->sun.count, 24);
  for (const char* name : {"cloudiness", "SSDTemp", "pot_transpiration0"}) {
    EXPECT_TRUE(std::isfinite(At(b, name, 2, 2))) << name;
  }
  EXPECT_GE(At(b, "cloudiness", 2, 2), 0);
  EXPECT_LE(At(b, "cloudiness", 2, 2), 1);
  m->DeleteModule();
}

// ---------------------------------------------------------------- response units, statistics, threads

TEST(Evapotranspiration, ResponseUnitsComputeMasterCellsAndCopy) {
  EtpBasin b;
  b.AddVegetation();
  double** T = b.Add("temperature", 10);
  double** unit = b.ResponseUnits({{1, 1}, {2, 3}}).first;
  for (int r = 1; r <= 3; ++r)
    for (int c = 3; c <= 4; ++c) unit[r][c] = 2;
  T[1][1] = 12;
  T[2][3] = 22;
  EtpSection sec;
  sec.method = 2;
  sec.interval = 1440;
  sec.potStat = "etp.sta 2001";
  int error = -1;
  auto m = b.Make(sec, error);
  ASSERT_EQ(error, 0) << b.console.str();
  m->PotentialEvapotranspiration(24, 15, 6, 2001);
  const double a = At(b, "pot_transpiration0", 1, 1), c2 = At(b, "pot_transpiration0", 2, 3);
  EXPECT_GT(c2, a);
  for (auto [r, c] : {std::pair{2, 1}, {3, 2}}) {
    EXPECT_EQ(At(b, "pot_transpiration0", r, c), a);
    EXPECT_EQ(At(b, "potential_InterceptionEvap1", r, c), a);
  }
  for (auto [r, c] : {std::pair{1, 4}, {3, 3}}) EXPECT_EQ(At(b, "pot_transpiration1", r, c), c2);
  EXPECT_EQ(At(b, "pot_transpiration0", 1, 2), kNo);  // another process's cell
  m->FlushStatistics();
  const auto lines = testutil::Lines(testutil::ReadFile(b.dir.file("etp.sta")));
  ASSERT_EQ(lines.size(), 4u);
  char row[200];
  std::snprintf(row, sizeof row, "2001\t 6\t15\t24\t%.5f\t%.5f\t%.5f", (3 * a + 4 * c2) / 7, (2 * a + c2) / 3,
                (5 * a + 5 * c2) / 10);
  EXPECT_EQ(lines[3], row);

  // A cell whose unit is not in the unit table would keep the values of no master: the run ends once the
  // other cells are copied.
  unit[3][2] = 7;
  EXPECT_EQ(b.CodeOf([&] { m->PotentialEvapotranspiration(24, 16, 6, 2001); }), 1030);
  EXPECT_NE(b.console.str().find("response unit 7 of cell (row 3, column 2) is not in the response-unit table; "
                                 "evapotranspiration"),
            std::string::npos)
      << b.console.str();
  EXPECT_EQ(At(b, "pot_transpiration0", 2, 1), At(b, "pot_transpiration0", 1, 1));
  m->DeleteModule();
}

// One thread and many give the same grids, bit for bit.
TEST(Evapotranspiration, OneThreadEqualsManyThreads) {
  auto run = [](int threads) {
    EtpBasin b(40, 30);
    b.AddVegetation(2);
    b.AddPenmanInputs(false, true, false);
    b.Add("temperature_night", 4);
    for (int r = 1; r <= b.nrows; ++r)
      for (int c = 1; c <= b.ncols; ++c) {
        b.Grid("temperature")[r][c] = 5 + 0.3 * r - 0.1 * c;
        b.Grid("global_radiation")[r][c] = 1500 + 40 * c;
        b.Grid("[elevation_model]")[r][c] = 300 + 20 * r + 7 * c;
        b.Grid("leaf_area_index1")[r][c] = 1 + 0.1 * c;
        if ((r + c) % 7 == 0) b.Grid("landuse2")[r][c] = kNo;
      }
    EtpSection sec;
    sec.interval = 1440;
    sec.potStat = "etp.sta 2001";
    sec.eipStat = "eip.sta 4001";
    sec.rgexStat = "rgex.sta 2001";
    int error = -1;
    auto m = b.Make(sec, error);
    EXPECT_EQ(error, 0) << b.console.str();
    omp_set_num_threads(threads);
    omp_set_schedule(omp_sched_dynamic, 1);
    m->PotentialEvapotranspiration(24, 3, 5, 2002);
    m->PotentialEvapotranspiration(24, 4, 5, 2002);
    const std::vector<double> out =
        b.Values({"pot_transpiration0", "pot_transpiration1", "pot_transpiration2", "potential_InterceptionEvap2",
                  "potential_evaporation", "cloudiness", "SSDTemp", "temperature", "temperature_night"});
    m->FlushStatistics();
    const std::string tables = b.Texts({"etp.sta", "etp_Layer_2.sta", "eip_Layer_1.sta", "rgex.sta"});
    m->DeleteModule();
    return std::make_pair(out, tables);
  };
  std::string tables;
  etptest::ExpectOneThreadEqualsMany(run, tables);
  EXPECT_EQ(testutil::Lines(tables).size(), 4u * 5u);
}
