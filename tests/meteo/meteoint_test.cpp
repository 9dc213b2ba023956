/*
 * Sets up meteorological inputs from control-file sections and checks what the constructor reads,
 * registers, logs and throws, and in a few cases how the input then steps or is deleted. A test
 * creates a scratch basin, writes the station files and alters single entries of a default
 * section; Build then writes the control file and constructs the input, turning a thrown integer
 * into a code the test can compare. Station files and extra grids have to be in place before that
 * construction, because it opens the files and looks the grids up in the basin's registry. The
 * input works on the basin's shared settings and registry, so the basin is declared first and
 * outlives it.
 */
#include "meteo/meteoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "meteo_fixture.h"

using meteotest::Basin;
using meteotest::CodeOf;
using meteotest::Section;

namespace {

// Ten hourly rows that begin two hours before the default start date, so the input has to search
// forward to its first record instead of taking the first row.
std::string FourStationFile() {
  // Station i holds 10 * i + k in row k, which makes both station and row recognisable in a value.
  // Row 0 is hour 22 of 31 December, so midnight of 1 January is row 2: station 1 then has 12 and
  // station 4 has 42.
  return meteotest::StationHeader(meteotest::kFourStations) +
         meteotest::HourlyRows(1999, 12, 31, 22, 10, 4, [](int k, int i) { return 10 * i + k; });
}

// Outcome of one construction. After a throw m is null and code holds the thrown number; code 0
// means that the constructor finished. The error starts at -1, a value that is neither success nor
// one of the expected codes, so a constructor that leaves it untouched is noticed.
struct Built {
  std::unique_ptr<meteointerpol> m;
  int code = 0;
  int error = -1;
};

// Writes the section as the control file and constructs the input. The entry defaults to the
// section's name; a test passes its own to add text behind the name, as in "temperature 7". Tests
// check the code before using m, since m is null after a failure.
Built Build(Basin& b, const Section& sec, const char* entry = nullptr) {
  b.Write("c.$$$", sec.Text());
  Built out;
  try {
    // The first free index is taken before the constructor registers anything, so the result grid
    // lands at the index a test can read from FirstFree just before calling Build.
    out.m = std::make_unique<meteointerpol>(b.s, entry ? entry : sec.name.c_str(), b.FirstFree(), out.error);
  } catch (int c) {
    // Only integers are caught, the type in which the constructor reports its failures; another
    // exception ends the test through the framework.
    out.code = c;
  }
  return out;
}

}  // namespace

// Follows one input of method 1 from the section to its deletion. Several entries differ from the
// fixture's defaults, so that a value can be traced to the line it was read from.
TEST(MeteoInput, ReadsSectionRegistersResultAndStartsAtStartDate) {
  Basin b;
  b.Write("stations.txt", FourStationFile());
  Section sec;
  // The option stands in the middle of free text: the file name ends at the first blank, the
  // option is found wherever it stands, and the line is kept as written apart from its line end.
  sec.stationLines = "stations.txt   some text AdditionalColumns=0 more\n";
  sec.writeCode = "11";
  sec.scaling = "1.1";
  sec.fraction = "0.25";
  sec.slope = "10";
  sec.ratio = "1";
  // Has to be read before Build, which takes this index for the result grid.
  const int index = b.FirstFree();
  Built r = Build(b, sec, "temperature 7");
  ASSERT_EQ(r.code, 0) << b.Console();
  meteointerpol& m = *r.m;
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(m.name, "temperature");
  EXPECT_EQ(m.method, 1);
  EXPECT_EQ(m.stations[0].fileName, b.dir.file("stations.txt"));
  EXPECT_EQ(m.stations[0].sectionLine, "stations.txt   some text AdditionalColumns=0 more");
  EXPECT_EQ(m.regression.fileName, b.dir.file("regress.txt"));
  EXPECT_EQ(m.resultGridName, "temperature.asc");
  EXPECT_EQ(m.writeCode, 11);
  EXPECT_EQ(m.scalingFactor, 1.1);
  EXPECT_EQ(m.statisticsName, "temperature.sta");
  EXPECT_EQ(m.statisticsCode, 1001);
  EXPECT_EQ(m.dataNodata, 9999);
  EXPECT_EQ(m.MissingMarker(), -10000);
  EXPECT_EQ(m.idwWeight, 2);
  // The weight is also held as an integer in thousandths: 2 * 1000 = 2000.
  EXPECT_EQ(m.idwWeightCode, 2000);
  EXPECT_EQ(m.idwFraction, 0.25);
  EXPECT_EQ(m.maxDistance, 9e6);  // squared for the weight 2
  // The slope is stored in radians. The tolerance is tight enough to fix the conversion constant
  // too: a more exact pi / 180 would change the result for 10 degrees by about 1.1e-14, more than
  // the 1e-15 allowed.
  EXPECT_NEAR(m.anisotropySlope, 10 * 0.017453292519944444, 1e-15);
  EXPECT_EQ(m.anisotropyRatio, 1);
  EXPECT_EQ(m.lowerLimit, -40);
  EXPECT_EQ(m.lowerReplacement, -41);
  EXPECT_EQ(m.upperLimit, 50);
  EXPECT_EQ(m.upperReplacement, 51);
  EXPECT_EQ(m.scenarioUse, 0);

  // Result grid under the input's name, filled with nodata.
  ASSERT_EQ(m.LookupGrid(RegistryGridName{"temperature"}, false), index);
  EXPECT_EQ(b.registry[index].fileName, "temperature.asc");
  EXPECT_EQ(b.registry[index].grid, m.result);
  EXPECT_EQ(m.result[2][3], -9999);

  // The current record is the start row.
  long h, d, mo, y;
  // The pointers go in the order hour, day, month, year; the comparison below turns them round to
  // year first.
  m.GetDate(&h, &d, &mo, &y);
  EXPECT_EQ(std::vector<long>({y, mo, d, h}), std::vector<long>({2000, 1, 1, 0}));
  EXPECT_EQ(m.stations[0].n, 4);
  // Station arrays count from 1. The start hour is row 2 of the file, so station 1 has 10 * 1 + 2
  // = 12.
  EXPECT_EQ(m.stations[0].values[1], 12);
  EXPECT_EQ(m.stations[0].values[4], 42);
  EXPECT_EQ(m.stations[0].x[2], 1450);
  EXPECT_EQ(m.stations[0].altitude[3], 800);
  EXPECT_EQ(m.IsEndOfData(), 0);

  // Log entries and the statistics header with the description of the method.
  const std::string log = b.Console();
  EXPECT_NE(log.find("initializing interpolator for temperature\n"), std::string::npos);
  EXPECT_NE(log.find("reading station description for temperature from " + b.dir.file("stations.txt") + " ..."),
            std::string::npos);
  EXPECT_NE(log.find(" (4) Stationen "), std::string::npos);
  EXPECT_NE(log.find("looking for starting date 1.1.2000 for temperature in "), std::string::npos);
  // The file is read while the input still exists, so the header must have reached the disk by the
  // end of the construction.
  const std::string header = testutil::ReadFile(b.dir.file("temperature.sta"));
  // The distance appears here as the control file gives it, 3000, although the input holds it
  // squared as 9e6 by now.
  EXPECT_NE(header.find("temperature interpolated with idw from " + b.dir.file("stations.txt") +
                        ", zones from zones.asc, weighting =  2.0,  maxentf =     3000, control file " +
                        b.dir.file("c.$$$") + ", additional columns: 0_submodel:temperature"),
            std::string::npos)
      << header;

  // Deleting takes the result grid out of the registry. A lookup then yields 0, which cannot be
  // mistaken for a grid because the basin registers from index 1.
  m.DeleteModule();
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"temperature"}, false), 0);
  EXPECT_NE(b.Console().find("deleting interpolator for temperature"), std::string::npos);
}

// The third line of a section means something different for each method: a file name, a lapse rate
// with options, or inversion bounds. Each block has its own scope, so one input is destroyed
// before the next is built on the same basin.
TEST(MeteoInput, MethodParameterLines) {
  Basin b;
  b.Write("stations.txt", FourStationFile());
  {
    Section sec;
    sec.method = "12";
    sec.thirdLine = "-0.0065\n";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    EXPECT_EQ(r.m->lapseRate, -0.0065);
    // Optional numbers that the line leaves out are held as -9999, which tells "not given" from a
    // real 0.
    EXPECT_EQ(r.m->inversionHeight, -9999);
    EXPECT_EQ(r.m->upperLapseRate, -9999);
    EXPECT_EQ(r.m->pTypeFlag, 0);
  }
  {
    Section sec;
    sec.method = "12";
    // The inversion height and the upper lapse rate come as a pair; a line with only one of them
    // is refused, as the case with two numbers in ConstructionErrors shows. The word after the
    // numbers switches the flag on.
    sec.thirdLine = "-0.0065 1200 0.002 P-type-precipitation\n";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    EXPECT_EQ(r.m->inversionHeight, 1200);
    EXPECT_EQ(r.m->upperLapseRate, 0.002);
    EXPECT_EQ(r.m->pTypeFlag, 1);
  }
  {
    Section sec;
    sec.method = "11";
    // Five numbers are the shortest legal line for this method. The optional sixth, a lapse rate
    // above the upper inversion, is missing, so its field stays at -9999.
    sec.thirdLine = "400 1200 50 1 300\n";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    EXPECT_EQ(r.m->lowerInversion, 400);
    EXPECT_EQ(r.m->upperInversion, 1200);
    EXPECT_EQ(r.m->inversionTolerance, 50);
    EXPECT_EQ(r.m->inversionOverlap, 1);
    EXPECT_EQ(r.m->clusterRange, 300);
    EXPECT_EQ(r.m->upperLapseRateFixed, -9999);
  }
  {
    Section sec;  // scenario percentages become factors; IDW weight 1.5 keeps the distance
    sec.idwWeight = "1.5";
    // After the use switch, the scenario method and the number of points, each row holds two
    // leading numbers, the first being x, and then twelve monthly percentages. A percentage p
    // becomes the factor 1 + p / 100: 10 gives 1.1, 120 gives 2.2 and -50 gives 0.5.
    sec.scenarios = "1 SzenUse\n3 SzenMeth\n2 SzenNum\n1 2 10 20 30 40 50 60 70 80 90 100 110 120\n"
                    "3 4 0 0 0 0 0 0 0 0 0 0 0 -50\n";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    EXPECT_EQ(r.m->maxDistance, 3000);
    EXPECT_EQ(r.m->idwWeightCode, 1500);
    ASSERT_EQ(r.m->scenarioCount, 2);
    EXPECT_DOUBLE_EQ(r.m->scenarioPoints[1].monthly[1], 1.1);
    EXPECT_DOUBLE_EQ(r.m->scenarioPoints[1].monthly[12], 2.2);
    EXPECT_EQ(r.m->scenarioPoints[2].x, 3);
    EXPECT_DOUBLE_EQ(r.m->scenarioPoints[2].monthly[12], 0.5);
  }
}

// Numbers that a control file may hold but no integer: casting a nodata value of 8.9e23 to a 64-bit integer,
// or an IDW weight of 1e12 times 1000 to an int32, would be undefined.
TEST(MeteoInput, ValuesBeyondEveryIntegerAreReadWithoutOverflow) {
  Basin b;
  b.Write("stations.txt", FourStationFile());
  // Each case is the nodata text, the weight text and the expected weight code. 1e12 * 1000 = 1e15
  // exceeds an int32 and is held at the largest one, while 2147483.647 * 1000 lands exactly on
  // that limit and must come through unchanged.
  const std::tuple<const char*, const char*, int32_t> cases[] = {
      {"8.9e23", "2", 2000}, {"-8.9e23", "1e12", INT32_MAX}, {"9999", "2147483.647", 2147483647}};
  for (const auto& [nodata, weight, code] : cases) {
    Section sec;
    sec.nodata = nodata;
    sec.idwWeight = weight;
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    // The nodata value stays a double, so it has to equal the parsed text exactly; a detour
    // through an integer would lose it.
    EXPECT_EQ(r.m->dataNodata, std::stod(nodata));
    EXPECT_EQ(r.m->idwWeightCode, code) << weight;
  }
}

// Stations given in other units than the grids (degrees for metres) reach no cell of the basin: an input
// that interpolates by inverse distance ends at set-up, naming the maximum distance that would reach the
// nearest cell. Stations at (50, 50) and (60, 40); the nearest cell centre is (1050, 2050), 1000 m east and
// 2000 m north of the first: sqrt(1000² + 2000²) = 2236.07 m, with anisotropy b/a 0.5 along x
// sqrt(500² + 2000²) = 2061.55 m. Methods without a search radius (Thiessen) take the nearest station.
TEST(MeteoInput, StationsThatReachNoCellEndTheRunAtSetUp) {
  // One section variant with its expected code. The distance text is empty where the construction
  // should succeed, as no message is compared then.
  struct Case {
    const char* method;
    const char* thirdLine;
    const char* maxDistance;
    const char* ratio;
    int code;
    const char* needed;  // the distance named
  };
  // The named distance is rounded up, so that entering it really reaches the cell: 2236.07 m
  // becomes 2237 m, where rounding to the nearest metre would give 2236 m and fall short. The case
  // with 2237 as its maximum distance proves this. The second station is slightly farther away, at
  // 2240.6 m, and does not set the number.
  const Case cases[] = {
      {"1", "regress.txt\n", "1000", "1", 49, "2237 m"},
      {"3", "regress.txt\n", "1000", "1", 49, "2237 m"},
      {"11", "750 1200 50 0 10\n", "1000", "1", 49, "2237 m"},
      {"1", "regress.txt\n", "1000", "0.5", 49, "2062 m (along the shortened axis of the anisotropy)"},
      {"1", "regress.txt\n", "2237", "1", 0, ""},
      {"4", "regress.txt\n", "1000", "1", 0, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.method) + " " + t.maxDistance + " " + t.ratio);
    Basin b;
    b.Write("stations.txt", meteotest::StationHeader({{600, 50, 50}, {700, 60, 40}}) +
                                meteotest::HourlyRows(2000, 1, 1, 0, 2, 2, [](int, int i) { return double(i); }));
    // Written for every case, so that a missing regression file cannot be what produces code 49.
    b.Write("regress.txt", "jr mo\n2000 1 1 0 1 2 3 4 5 6 7 8 9 10 11\n");
    Section sec;
    sec.method = t.method;
    sec.thirdLine = t.thirdLine;
    sec.maxDistance = t.maxDistance;
    sec.ratio = t.ratio;
    const Built r = Build(b, sec);
    EXPECT_EQ(r.code, t.code);
    if (t.code == 0) continue;
    // The 1000 m in the text is fixed because the failing cases share that maximum distance; a
    // failing case with another distance would need it built from the case.
    EXPECT_TRUE(b.Logged("FATAL: [temperature]: no station of " + b.dir.file("stations.txt") +
                         " lies within the maximum distance (1000 m) of any cell of the basin: the nearest cell would "
                         "need a maximum distance of " + t.needed + ". Are the station coordinates (lines 3 and 4) "
                         "in the unit and system of the grids, in metres?\n"))
        << b.Console();
  }
}

// The methods without a search radius take a value from a station however far it lies: stations farther
// than ten times the grid's diagonal (10 x 640 m here) and than 100 km from every cell are not the basin's
// network. The four stations shifted east by 150 km: the nearest, (151050, 2050), lies 149600 m from the
// cell centre (1450, 2050); shifted by 90 km (89600 m) or 5 km, outside the basin but near it, they are legal.
// A coordinate beyond any map's is refused as it is read, whatever the method.
TEST(MeteoInput, StationsFarFromEveryCellEndTheRunForEveryMethod) {
  // The text carries the word STATIONS in place of the station file's path, because the scratch
  // directory is known only once the case has its basin.
  struct Case {
    const char* method;
    const char* thirdLine;
    double shift;  // m, added to every station's x
    int code;
    std::string text;  // the FATAL entry's words after "FATAL: "
  };
  // The first station moves to (151050, 2350), level with the cell centre (1450, 2350) in the last
  // column of the top row: 151050 - 1450 = 149600 m.
  const std::string far = "[temperature]: every station of STATIONS lies 149600 m or more from the nearest cell of the "
                          "basin, farther than ten times the diagonal of the zone grid and than 100 km (100000 m): are "
                          "the station coordinates (lines 3 and 4) in the unit and system of the grids, in metres?\n";
  // 9.3e18 lies just above the largest 64-bit integer, about 9.22e18, so the coordinate has to be
  // checked as a double before anything converts it. The original 1050 m vanish in the sum, and
  // the message shows the bare shift.
  const std::string beyond = "\nline 3 of STATIONS: the x coordinate of station 1: value 9.3e+18 out of range "
                             "[-1e+09..1e+09] (m)\n";
  // Both limits must be exceeded before a network is refused. Shifted by 90 km it lies 89600 m
  // away, far more than ten diagonals (about 6400 m) but less than 100 km, and is accepted; 149600
  // m exceeds both.
  const Case cases[] = {
      {"4", "regress.txt\n", 150000, 49, far},
      {"5", "regress.txt\n", 150000, 49, far},
      {"6", "regress.txt\n", 150000, 49, far},
      {"7", "regress.txt\n", 150000, 49, far},
      {"8", "regress.txt\n", 150000, 49, far},
      {"10", "750 1200 50 0 10\n", 150000, 49, far},
      {"12", "-0.0065\n", 150000, 49, far},
      {"4", "regress.txt\n", 90000, 0, ""},
      {"10", "750 1200 50 0 10\n", 5000, 0, ""},
      {"4", "regress.txt\n", 9.3e18, 49, beyond},
      {"1", "regress.txt\n", 9.3e18, 49, beyond},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.method) + " shifted by " + std::to_string(t.shift));
    Basin b;
    // A copy, since the shared station list is constant and the next case starts from the
    // unshifted positions.
    auto stations = meteotest::kFourStations;
    for (auto& st : stations) st.x += t.shift;
    const std::string file = meteotest::StationHeader(stations) +
                             meteotest::HourlyRows(2000, 1, 1, 0, 2, 4, [](int, int i) { return double(i); });
    b.Write("stations.txt", file);
    // Same content as the first file, so the methods that read two station files find matching
    // stations and dates, and distance alone decides the outcome.
    b.Write("second.txt", file);
    b.Write("regress.txt", "jr mo\n2000 1 1 0 1 2 3 4 5 6 7 8 9 10 11\n");
    Section sec;
    sec.method = t.method;
    sec.thirdLine = t.thirdLine;
    // Methods 6 and 8 take two station files, hence two station lines in the section.
    if (sec.method == "6" || sec.method == "8") sec.stationLines = "stations.txt\nsecond.txt AdditionalColumns=0\n";
    const Built r = Build(b, sec);
    EXPECT_EQ(r.code, t.code) << b.Console();
    if (t.code == 0) continue;
    std::string text = t.text;
    text.replace(text.find("STATIONS"), 8, b.dir.file("stations.txt"));
    EXPECT_TRUE(b.Logged("FATAL: " + text)) << b.Console();
  }
}

TEST(MeteoInput, ScalingGridBoundWhenRegistered) {
  Basin b;
  b.Write("stations.txt", FourStationFile());
  double** scale = b.mem.matrix(1, 4, 1, 5, 4);
  // The constructor finds this grid by its name, the prefix followed by the input's name, so it
  // must be registered beforehand.
  b.Register(b.FirstFree(), "scale.asc", "ScalingGrid_temperature", scale);
  Built r = Build(b, Section{});
  ASSERT_EQ(r.code, 0) << b.Console();
  // The same pointer is expected: the input uses the registered grid itself and not a copy.
  EXPECT_EQ(r.m->scalingGrid, scale);
  // The input goes first because it still points to the grid that is freed next.
  r.m.reset();
  b.mem.FreeMatrix(scale, 1, 4, 1, 5);
}

// Every construction failure: its code, the code in the error parameter and its message.
TEST(MeteoInput, ConstructionErrors) {
  // The set function changes the basin or the section before the control file is written. The text
  // is a part of the expected entry, with %s for the path of the first station file. The two flags
  // leave grids out of the basin and stand last, so that most cases can omit them.
  struct Case {
    const char* what;
    std::function<void(Basin&, Section&)> set;
    int code;
    std::string text;
    bool relCellArea = true, coordinates = true;
  };
  const std::string rows = meteotest::HourlyRows(1999, 12, 31, 22, 10, 4, [](int, int i) { return i; });
  const std::string good = meteotest::StationHeader(meteotest::kFourStations) + rows;
  // Each case spoils one thing in an otherwise valid set-up, so that its code and message can have
  // only that cause.
  const std::vector<Case> cases = {
      {"no section", [](Basin&, Section& s) { s.name = "renamed"; }, 17,
       "FATAL: error in control file, [temperature]; (EOF)not found!"},
      {"control file missing", [](Basin& b, Section&) { b.s.controlFile = b.dir.file("none.$$$"); }, 28,
       "FATAL: error opening "},
      {"unreadable value", [](Basin&, Section& s) { s.scaling = "x"; }, 17,
       "FATAL: error in control file, scaling factor for ; temperaturenot found!"},
      {"no RelCellArea", [](Basin&, Section&) {}, 74, "Tavrel-Zemb no longer works without a RelCellArea-Grid.", false},
      {"no CoordX", [](Basin&, Section&) {}, 33, "CoordX not found in memory", true, false},
      {"response units without their grids", [](Basin& b, Section&) { b.s.spinUpSwitch = 1; }, 33,
       "HydrologicResponseUnits not found in memory"},
      {"additional columns unreadable", [](Basin&, Section& s) { s.stationLines = "stations.txt AdditionalColumns=x\n"; }, 49,
       "FATAL: error reading station data file name nr. 0 for interpolation of temperature"},
      {"GIF parameters", [](Basin&, Section& s) { s.method = "9"; s.thirdLine = "1 2 3 4\n"; }, 49,
       "FATAL: error reading the required 5 GIF-Mapping parameters f1 (default=8.916787e-5), x1 (0.0767528404), "
       "threshold (127), f2 (default=6.00e-006), x2 (0.098) for interpolation of temperature"},
      {"regression parameters", [](Basin&, Section& s) { s.method = "10"; s.thirdLine = "1 2 3 4\n"; }, 49,
       "FATAL: error reading the required 5 or 6 regression parameters <lower inversion> <upper inversion> "
       "<tolerance> <overlap> <clusterrange> [<lapse rate above upper inversion>] for interpolation of temperature"},
      {"lapse rate with two numbers", [](Basin&, Section& s) { s.method = "12"; s.thirdLine = "-0.0065 1000\n"; }, 49,
       "FATAL: error reading the required parameter \"lapse rate\" and/or optional parameters inversion_hight and "
       "fix upper lapse rate for interpolation of temperature"},
      // Numbers that are none, values out of their range, a station header that drops a station.
      {"scaling nan", [](Basin&, Section& s) { s.scaling = "nan"; }, 17,
       "FATAL: error in control file, scaling factor for ; temperature: value nan out of range (-inf..inf)!"},
      {"fraction 1.5", [](Basin&, Section& s) { s.fraction = "1.5"; }, 17,
       "FATAL: error in control file, fraction of idw on weighted interpolation (method 3); temperature: value 1.5 "
       "out of range [0..1]!"},
      {"negative idw weight", [](Basin&, Section& s) { s.idwWeight = "-2"; }, 17,
       "FATAL: error in control file, idw-weight in ; temperature: value -2 out of range [0..inf)!"},
      {"negative distance", [](Basin&, Section& s) { s.maxDistance = "-3000"; }, 17,
       "FATAL: error in control file, maximum distance in ; temperature: value -3000 out of range [0..inf)!"},
      {"GIF parameter inf", [](Basin&, Section& s) { s.method = "9"; s.thirdLine = "1 inf 127 3 4\n"; }, 49,
       "FATAL: error reading the required 5 GIF-Mapping parameters"},
      {"lapse rate nan", [](Basin&, Section& s) { s.method = "12"; s.thirdLine = "nan\n"; }, 49,
       "FATAL: error reading the required parameter \"lapse rate\""},
      {"regression cluster range 1e999", [](Basin&, Section& s) { s.method = "10"; s.thirdLine = "1 2 3 4 1e999\n"; },
       49, "FATAL: error reading the required 5 or 6 regression parameters"},
      {"scenario count beyond its rows", [](Basin&, Section& s) { s.scenarios = "1\n2\n2000000000\n"
                                                                          "1 2 3 4 5 6 7 8 9 10 11 12 13 14\n"; }, 48,
       "FATAL: error! scenario-data row 2, column 1 in temperature: read error!"},
      {"scenario value nan", [](Basin&, Section& s) { s.scenarios = "1\n2\n1\n1 2 3 4 nan\n"; }, 48,
       "FATAL: error! scenario-data row 1, column 5 in temperature: read error!"},
      {"four altitudes for five stations", [](Basin& b, Section&) {
         b.Write("stations.txt", "station data\nYY MM DD HH 600 700 800 900\nYY MM DD HH 1 2 3 4 5\n"
                                 "YY MM DD HH 1 2 3 4 5\nYY MM DD HH a b c d e\n2000 1 1 0 1 2 3 4 5\n");
       }, 49,
       "FATAL: \nline 3 of " + std::string("%s") + " holds more than the 4 station values of line 2 (altitude, x and y "
       "of every station are needed)"},
      {"altitude nan", [](Basin& b, Section&) {
         // A number parser may well accept "nan", so being readable is not enough; the entry names
         // the station by its position in the line.
         b.Write("stations.txt", "station data\nYY MM DD HH 600 nan\nYY MM DD HH 1 2\n"
                                 "YY MM DD HH 1 2\nYY MM DD HH a b\n2000 1 1 0 1 2\n");
       }, 49, ": the value of station 2 is nan, no finite number"},
      {"station file missing", [](Basin&, Section& s) { s.stationLines = "absent.txt\n"; }, 49,
       "FATAL: \nerror opening "},
      // The entry gives the date the file should hold, the date it begins with and how rows are stamped.
      {"start date missing", [](Basin& b, Section&) { b.SetStart(2001, 3, 1, 0); }, 51,
       "FATAL: file %s holds no row dated 1.3.2001, hour 0, the start of [model_time]; its first data row (line 6) "
       "is dated 31.12.1999, hour 22: a row carries the date and hour in which its step begins (hours 0 to 23), so "
       "the row of the first step carries the start hour"},
      {"no data row", [](Basin& b, Section&) { b.Write("stations.txt", meteotest::StationHeader(meteotest::kFourStations)); },
       51, "FATAL: file %s holds no row dated 1.1.2000, hour 0, the start of [model_time]; it holds no data row: "},
      {"method 13", [](Basin&, Section& s) { s.method = "13"; }, 53,
       "FATAL: error! interpolation method has to range from 1..12 (here: 13)\n"},
      {"method 0", [](Basin&, Section& s) { s.method = "0"; }, 53,
       "FATAL: error! interpolation method has to range from 1..12 (here: 0)\n"},
      {"scenario point", [](Basin&, Section& s) { s.scenarios = "1\n2\n1\n1 2 3 4 x\n"; }, 48,
       "FATAL: error! scenario-data row 1, column 5 in temperature: read error!"},
      {"scenario month grid", [](Basin&, Section& s) { s.scenarios = "1\n5\njan.asc\nfeb.asc\n"; }, 17,
       "FATAL: error in control file: scenario grid for month 3 in temperature not found!\nThere have to be exactly "
       "12 filenames after the sceario application mode\nreferring to each of the 12 months if using scenario method "
       "5.\nHowever, if methods 0..4 are used, NO FILENAMES are allowed there\n (for backwards compatibility reasons)"},
      {"slope 95", [](Basin&, Section& s) { s.slope = "95"; }, 54,
       "FATAL: anisotropy slope has to range from -90 to +90 degree \n"},
      {"ratio 0", [](Basin&, Section& s) { s.ratio = "0"; }, 54,
       "FATAL: ratio of anisotropy has to range from +1 to >0 liegen"},
      {"ratio 1.2", [](Basin&, Section& s) { s.ratio = "1.2"; }, 54,
       "FATAL: ratio of anisotropy has to range from +1 to >0 liegen"},
      {"mesh 4 + 3", [](Basin& b, Section& s) {
         // Four stations stand at x = 1000 and three at x = 1100. Seven stations in two unequal
         // columns form no full rows-by-columns mesh, which this method needs.
         s.method = "7";
         b.Write("stations.txt", meteotest::StationHeader({{1, 1000, 2300}, {1, 1000, 2200}, {1, 1000, 2100},
                                                          {1, 1000, 2000}, {1, 1100, 2300}, {1, 1100, 2200},
                                                          {1, 1100, 2100}}) +
                                      meteotest::HourlyRows(2000, 1, 1, 0, 2, 7, [](int, int) { return 1; }));
       }, 70,
       "FATAL: Error converting the station coordinates into a grid:\nThe actual version of Tavrel-Zemb accepts only "
       "station meshs\nwith an equal number of more or less equally spaced stations\nin each column, whereas the "
       "total number of both, rows \nand columns, are each virtually unlimited\n"},
      {"second file with fewer stations", [&](Basin& b, Section& s) {
         s.method = "6";
         s.stationLines = "stations.txt\nsecond.txt AdditionalColumns=0\n";
         // One station against the four of the first file: both files must describe the same
         // network.
         b.Write("second.txt", meteotest::StationHeader({{600, 1050, 2350}}) +
                                   meteotest::HourlyRows(2000, 1, 1, 0, 2, 1, [](int, int) { return 1; }));
       }, 73,
       "FATAL: \n------- Error 73 in Interpolation input data ---------\nmeteorological station files "},
      {"second file with other coordinates", [&](Basin& b, Section& s) {
         s.method = "6";
         s.stationLines = "stations.txt\nsecond.txt\n";
         auto moved = meteotest::kFourStations;
         // Index 2 of the list is station 3 in the message, which counts from 1. A shift of a
         // single metre already makes the files differ.
         moved[2].x = 1051;
         b.Write("second.txt", meteotest::StationHeader(moved) + rows);
       }, 73,
       "Altitude and/or coordinates of station 3 are different in\nmeteorological station files "},
  };
  for (const Case& c : cases) {
    // A new basin for each case keeps registry, console and files free of traces from the case
    // before.
    Basin b(c.relCellArea, c.coordinates);
    // Written before the case is applied, so that a case can replace it with its own station file.
    b.Write("stations.txt", good);
    Section sec;
    c.set(b, sec);
    // The text is built after the case has changed the section; built earlier, those changes would
    // not reach the control file.
    const std::string control = sec.Text();
    // A renamed section stands for a missing one: the control file then holds only a foreign
    // section, and the search runs to its end.
    b.Write("c.$$$", sec.name == "temperature" ? control : "[other]\n1\n");
    int error = -1;
    const int code = CodeOf([&] { meteointerpol m(b.s, "temperature", b.FirstFree(), error); });
    EXPECT_EQ(code, c.code) << c.what << "\n" << b.Console();
    // A constructor that throws leaves no object to ask, so the reference parameter must carry the
    // same code as the exception.
    EXPECT_EQ(error, c.code) << c.what;
    std::string text = c.text;
    if (const size_t file = text.find("%s"); file != std::string::npos) text.replace(file, 2, b.dir.file("stations.txt"));
    EXPECT_TRUE(b.Logged(text)) << c.what << "\n" << b.Console();
    // Every failure leaves its FATAL entry in the diagnostics file.
    EXPECT_NE(testutil::ReadFile(b.dir.file("d.xml")).find("<line level=\"0\""), std::string::npos) << c.what;
    // Nothing stays registered by a failed construction.
    EXPECT_EQ(b.FirstFree(), 1 + 2 + int(c.relCellArea) + 2 * int(c.coordinates)) << c.what;
  }
}

TEST(MeteoInput, TwoStationFilesMustAgreeInDateWhileStepping) {
  Basin b;
  const std::string header = meteotest::StationHeader(meteotest::kFourStations);
  b.Write("stations.txt", header + meteotest::HourlyRows(2000, 1, 1, 0, 3, 4, [](int, int) { return 1; }));
  // The second file skips hour 1. Both files hold the start hour, so the set-up succeeds and the
  // difference shows only at the next record.
  b.Write("second.txt", header + "2000 1 1 0 1 1 1 1\n2000 1 1 2 1 1 1 1\n");
  Section sec;
  sec.method = "6";
  sec.stationLines = "stations.txt\nsecond.txt AdditionalColumns=0\n";
  Built r = Build(b, sec);
  ASSERT_EQ(r.code, 0) << b.Console();
  EXPECT_EQ(r.m->stationFileCount, 2);
  // The step reads hour 1 from the first file and hour 2 from the second; a common position in the
  // files does not make up for different dates.
  EXPECT_EQ(CodeOf([&] { r.m->NextRecord(); }), 73);
  EXPECT_NE(b.Console().find("error reading date from stationfiles:\nfile " + b.dir.file("stations.txt") +
                             ": YYYY=2000, MM=1, DD=1, HH=1\nfile " + b.dir.file("second.txt") +
                             ": YYYY=2000, MM=1, DD=1, HH=2\n"),
            std::string::npos)
      << b.Console();
}

TEST(MeteoInput, MeshOrientationFromStations) {
  // A regular mesh of 3 rows 1000 m apart and 4 columns 800 m apart, turned by 20 degrees (and by 50,
  // which is used as -40, so that the rows run vertically in rotated coordinates), or not at all.
  const std::tuple<double, double, double, double, double> cases[] = {
      {20, 20, 0.995, 800, 1000}, {50, -40, 0.995, 1000, 800}, {0, 0, 1, 800, 1000}};
  // Slope, ratio and spacings are derived from the station positions: the section keeps its
  // defaults, slope 0 and ratio 1, yet a turned mesh must end with 0.995.
  for (const auto& [turn, slope, ratio, h, v] : cases) {
    Basin b;
    std::vector<meteotest::Station> st;
    const double a = turn * 3.14159265358979 / 180;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        const double u = 800.0 * j, w = 1000.0 * i;
        // Turns the mesh point (u, w) counterclockwise about (1000, 2000). With 20 degrees, the
        // point (800, 0) goes to about (1751.8, 2273.6).
        st.push_back({500, 1000 + u * std::cos(a) - w * std::sin(a), 2000 + u * std::sin(a) + w * std::cos(a)});
      }
    b.Write("stations.txt", meteotest::StationHeader(st) +
                                meteotest::HourlyRows(2000, 1, 1, 0, 2, 12, [](int, int i) { return i; }));
    Section sec;
    sec.method = "5";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    EXPECT_NEAR(r.m->anisotropySlope, slope * 0.017453292519944444, 1e-6) << turn;
    EXPECT_EQ(r.m->anisotropyRatio, ratio) << turn;
    EXPECT_NEAR(r.m->spacing.horizontal, h, 1e-6) << turn;
    EXPECT_NEAR(r.m->spacing.vertical, v, 1e-6) << turn;
    // Rotated grids registered under the input's name exactly when anisotropy is on.
    EXPECT_EQ(r.m->LookupGrid(RegistryGridName{"CoordXRot_temperature"}, false) != 0, ratio < 1) << turn;
  }
}

TEST(MeteoInput, SplineMeshAndLookupStations) {
  Basin b;
  // A 2 x 2 mesh around the basin: stations 1 upper left, 2 upper right, 3 lower left, 4 lower right.
  b.Write("stations.txt", meteotest::StationHeader({{1, 900, 2500}, {1, 1600, 2500}, {1, 900, 1900}, {1, 1600, 1900}}) +
                              meteotest::HourlyRows(2000, 1, 1, 0, 2, 4, [](int, int i) { return i; }));
  {
    Section sec;
    sec.method = "7";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    // The dimensions are asserted first because the lookups below are meaningful only inside a 2 x
    // 2 mesh. Row 1 is the northern one and columns run from west to east.
    ASSERT_EQ(r.m->mesh.rows, 2);
    ASSERT_EQ(r.m->mesh.cols, 2);
    EXPECT_EQ(r.m->mesh.StationAt(1, 1), 1);
    EXPECT_EQ(r.m->mesh.StationAt(1, 2), 2);
    EXPECT_EQ(r.m->mesh.StationAt(2, 1), 3);
    EXPECT_EQ(r.m->mesh.StationAt(2, 2), 4);
    EXPECT_NE(r.m->splineSurface, nullptr);
  }
  {
    Section sec;
    sec.method = "5";
    Built r = Build(b, sec);
    ASSERT_EQ(r.code, 0) << b.Console();
    for (long row = 1; row <= 4; ++row)
      for (long col = 1; col <= 5; ++col) {
        if (row == 4 && col == 5) continue;  // outside the basin
        // The four slots go round the cell counterclockwise from the upper right: upper right,
        // upper left, lower left, lower right. That gives stations 2, 1, 3 and 4, the same for
        // each cell because the whole basin lies within one mesh rectangle.
        EXPECT_EQ(r.m->LookupStation(1, row, col), 2) << row << "," << col;
        EXPECT_EQ(r.m->LookupStation(2, row, col), 1);
        EXPECT_EQ(r.m->LookupStation(3, row, col), 3);
        EXPECT_EQ(r.m->LookupStation(4, row, col), 4);
      }
  }
}

TEST(MeteoInput, ScenarioMonthGridsAreRegisteredAfterTheResult) {
  Basin b;
  b.Write("stations.txt", FourStationFile());
  const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string list;
  for (int m = 0; m < 12; ++m) {
    std::string grid = "ncols 5\nnrows 4\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
    // The first column holds the month's number and the others hold 1, so a single cell tells
    // which month's grid is loaded.
    for (int r = 0; r < 4; ++r) grid += std::to_string(m + 1) + " 1 1 1 1\n";
    b.Write(std::string(months[m]) + ".asc", grid);
    list += std::string(months[m]) + ".asc\n";
  }
  Section sec;
  // With this scenario method the section lists twelve file names, January first, in place of the
  // rows of points.
  sec.scenarios = "1 SzenUse\n6 SzenMeth\n" + list;
  const int index = b.FirstFree();
  Built r = Build(b, sec);
  ASSERT_EQ(r.code, 0) << b.Console();
  meteointerpol& m = *r.m;
  ASSERT_EQ(m.LookupGrid(RegistryGridName{"scenariogrid_temperature"}, false), index + 1);
  EXPECT_EQ(b.registry[index + 1].fileName, "jan.asc");
  EXPECT_EQ(m.scenarioGrid[2][1], 1);
  // The start date lies in January, so the constructor has loaded the first grid.
  EXPECT_EQ(m.scenarioMonthLoaded, 1);
  // Months count on across years and are mapped back to the twelve files: 14 - 12 = 2.
  m.LoadScenarioMonthGrid(14);  // February of the next year
  // The new month takes over the registry entry of the old one. Only file name and content change,
  // so other users of the registry still find the grid under the same index.
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"scenariogrid_temperature"}, false), index + 1);
  EXPECT_EQ(b.registry[index + 1].fileName, "feb.asc");
  EXPECT_EQ(m.scenarioGrid[2][1], 2);
  m.DeleteModule();
  // Deleting the input removes the scenario grid as well as the result grid.
  EXPECT_EQ(m.LookupGrid(RegistryGridName{"scenariogrid_temperature"}, false), 0);
}
