// [ExternalCoupling]: reading the section, binding the exchange grids and statistics, reading, renaming
// and deleting the other model's files, and the values written for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "framework/zonetypes.h"
#include "setupfixture.h"

namespace fs = std::filesystem;
using testutil::SetupFixture;

namespace {

// The values stand in a fixed order, each list led by its count. Text after a single value on its
// line is comment. Tests below cut this string or swap pieces of it, so fragments such as "D
// one", "250   wait" and "done" must stay in it, and their first occurrence must be the one meant.
const std::string kSection =
    "[ExternalCoupling]\n"
    "1   coupling on\n"
    "ext.sem   semaphore of the other model\n"
    "250   wait interval\n"
    "D   one exchange per day\n"
    "1440   the other model's step\n"
    "2   grids to read\n"
    "in/a.asc GWTableExtern 1 1\n"
    "in/b.asc\n  other 2\n  5\n"
    "3   grids to write\n"
    "out/s.asc x Sum out/m.asc y Mean\n"
    "out/t.asc z SumTotal_DM   the rest of the last entry's line is comment\n"
    "1   statistics\n"
    "s.txt precipitation_interp Last\n"
    "notify.sem   semaphore for the other model\n"
    "done   its content\n";

// Swaps the first occurrence of from. A fragment that is not found marks the test as failed and
// hands the text back unchanged; EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A set-up of 2 x 3 cells: the zone grid holds nodata in its last cell.
struct CouplingFixture : SetupFixture {
  // Rows run from 1 to 2 and columns from 1 to 3, as in every grid made by Grid. The memory is
  // freed through indices like that of the others, so it must not be freed on its own.
  double** zone = nullptr;
  std::vector<int> indices;  // registry entries of the grids made here, freed here
  CouplingFixture() {
    defaultini& d = ini;
    d.nrows = 2;
    d.ncols = 3;
    d.cellsize = 10;
    d.firstRowOfProcess = 1;
    d.lastRowOfProcess = 2;
    d.outputDirectory = dir.path() + "/";
    d.writeAsciiGrids = true;
    zone = Grid("zone.asc", "[zone_grid]", 1);
    // This cell is why the summed and averaged grids end in -9999 in their sixth value further
    // down, while the grid with code Last shows 4 there.
    zone[2][3] = -9999;
  }
  // The coupling settings point into the grids, so they are released before the grids are freed.
  // FreeMatrix needs the same bounds that matrix was given, and the registry pointer is cleared
  // last so that no dangling address stays behind.
  ~CouplingFixture() {
    ini.ReleaseCoupling();
    for (int i : indices) {
      ini.FreeMatrix(registry[size_t(i)].grid, 1, 2, 1, 3);
      ini.UnregisterGrid(i);
      registry[size_t(i)].grid = nullptr;
    }
  }
  // Makes a grid with all six cells set to value and registers it under name, the key by which
  // ResolveCouplingNames finds it. A test must therefore call this before binding names. The
  // fixture keeps ownership; callers just use the returned pointer.
  double** Grid(const char* file, const char* name, double value) {
    double** g = ini.matrix(1, 2, 1, 3, 2);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) g[r][c] = value;
    const int index = ini.FreeGridIndex();
    ini.RegisterGrid(index, file, g, nullptr, 1, RegistryGridName{name}, 0, 1, 2);
    indices.push_back(index);
    return g;
  }
  // Gives 0 when the reader comes back normally, otherwise the code it stopped with. A test may
  // call it again on the same fixture: the new section takes the place of the old settings, and
  // names must then be bound again.
  int Read(const std::string& section) {
    Control(section);
    return CodeOf([&] { ini.GetCouplingParameters(); });
  }
  // The arguments go row by row, a to c into row 1 and d to f into row 2, so e ends up in cell
  // [2][2]. Size and cell size match the fixture's set-up.
  static std::string AsciiGrid(double a, double b, double c, double d, double e, double f) {
    char text[256];
    // The header takes 71 characters, and six %g values of at most 13 characters with their
    // separators add 84, so the 256 bytes are enough for any input.
    std::snprintf(text, sizeof text,
                  "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 10\nnodata_value -9999\n%g %g %g\n%g %g %g\n",
                  a, b, c, d, e, f);
    return text;
  }
  std::vector<double> Values(const std::string& file) { return testutil::AsciiGridValues(dir.file(file)); }
};

}  // namespace

TEST(Coupling, SectionIsReadWithEveryValue) {
  CouplingFixture f;
  // Sections before and after make sure that the reader looks for its own heading and stops after
  // its last value.
  ASSERT_EQ(f.Read("[model_time]\n0\n" + kSection + "[next]\n"), 0) << f.TakeConsole();
  const CouplingSettings& c = f.ini.coupling;
  EXPECT_TRUE(f.ini.IsCouplingActive());
  EXPECT_STREQ(f.ini.GetSemaphoreFile(), "ext.sem");
  EXPECT_EQ(f.ini.GetWaitInterval(), 250);
  EXPECT_EQ(f.ini.GetCouplingInterval(), 'D');
  EXPECT_EQ(f.ini.GetExternalTimeStep(), 1440);
  ASSERT_EQ(c.readGrids.size(), 2u);
  EXPECT_EQ(c.readGrids[0].externalFile, "in/a.asc");
  EXPECT_EQ(c.readGrids[0].internalName, "GWTableExtern");
  EXPECT_EQ(c.readGrids[0].fillCode, 1);
  EXPECT_EQ(c.readGrids[0].renameCode, 1);
  EXPECT_EQ(c.readGrids[1].externalFile, "in/b.asc");  // an entry may run over several lines
  EXPECT_EQ(c.readGrids[1].internalName, "other");
  EXPECT_EQ(c.readGrids[1].fillCode, 2);
  EXPECT_EQ(c.readGrids[1].renameCode, 5);
  EXPECT_TRUE(f.ini.ReadsExternalGwTable());
  // Three entries come from two lines of text: the count decides where the list ends, not the line
  // breaks.
  ASSERT_EQ(c.writeGrids.size(), 3u);
  const char* codes[] = {"Sum", "Mean", "SumTotal_DM"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.writeGrids[i].writeCode, codes[i]);
    // Accumulators for these codes exist as soon as the section is read, before any name is bound
    // to a grid.
    EXPECT_NE(c.writeGrids[i].accumulator, nullptr);
  }
  EXPECT_EQ(c.writeGrids[2].externalFile, "out/t.asc");
  EXPECT_EQ(c.writeGrids[2].internalName, "z");
  ASSERT_EQ(c.statistics.size(), 1u);
  EXPECT_EQ(c.statistics[0].file, "s.txt");
  EXPECT_EQ(c.statistics[0].internalName, "precipitation_interp");
  EXPECT_EQ(c.statistics[0].writeCode, "Last");
  EXPECT_STREQ(f.ini.GetNotifyFile(), "notify.sem");
  EXPECT_STREQ(f.ini.GetNotifyContent(), "done");

  // Mode 2 reads the whole section and leaves coupling off; an unknown write code has no accumulator.
  ASSERT_EQ(f.Read(Replaced(Replaced(kSection, "1   coupling on", "2"), "SumTotal_DM", "Last")), 0);
  EXPECT_FALSE(f.ini.IsCouplingActive());
  // The content is the last value of the section, so finding it shows that the reader went through
  // to the end although coupling is off.
  EXPECT_STREQ(f.ini.GetNotifyContent(), "done");
  EXPECT_EQ(f.ini.coupling.writeGrids[2].accumulator, nullptr);
}

TEST(Coupling, SectionFaults) {
  // Shared end of the messages that go with code 10. Those with code 17 name the missing value and
  // do without it.
  const std::string block =
      "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block\n";
  struct Case {
    std::string section;
    int code;
    std::string message;  // the console text of the entry ("" when there is none)
  };
  // The first two cases are no faults: without the section, or with mode 0, nothing further is
  // parsed. The others break one value at a time: a blank before the interval letter, an unknown
  // letter, a word in place of a number, an entry cut short, and a file name of 1300 characters.
  // List entries and the interval letter end in code 10, the other single values in 17.
  const Case cases[] = {
      {"[model_time]\n0\n", 0, ""},
      {"[ExternalCoupling]\n0   off\nnothing else\n", 0, ""},
      {Replaced(kSection, "D   one", " D   one"), 10,
       "-----------------error------------\nerror reading Coupling Mode (I, H, D, M or Y) for external gw table grid "
       "defaults" + block},
      {Replaced(kSection, "D   one", "W   one"), 10,
       "-----------------error------------\nerror reading Coupling Mode (I, H, D, M or Y) for external gw table grid "
       "defaults" + block},
      {Replaced(kSection, "in/a.asc GWTableExtern 1 1", "in/a.asc GWTableExtern one 1"), 10,
       "-----------------error------------\nerror reading external (read) grid name/entity/fill code/rename code "
       "defaults" + block},
      {kSection.substr(0, kSection.find("out/t.asc z")) + "out/t.asc z", 10,
       "-----------------error------------\nerror reading external (write) grid name/entity/Writecodedefaults" + block},
      {kSection.substr(0, kSection.find("s.txt")) + "s.txt precipitation", 10,
       "-----------------error------------\nerror reading external (write) Statfile name/entity/writecodedefaults" +
           block},
      {Replaced(kSection, "250   wait", "soon   wait"), 17,
       "error in control file, wait interval for scanning for external grids ; defaultsnot found!\n"},
      {kSection.substr(0, kSection.find("done")), 17,
       "error in control file, semaphore Content for informing the external model ; defaultsnot found!\n"},
      {Replaced(kSection, "in/b.asc", std::string(1300, 'b')), 10,
       "-----------------error------------\nerror reading external (read) grid name/entity/fill code/rename code "
       "defaults" + block},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that the defaults checked below cannot be left over from, or
    // hidden by, an earlier section.
    CouplingFixture f;
    EXPECT_EQ(f.Read(c.section), c.code) << c.section;
    const std::string console = f.TakeConsole();
    if (!c.message.empty()) {
      EXPECT_NE(console.find(c.message), std::string::npos) << console;
    }
    if (c.code == 0) {
      EXPECT_FALSE(f.ini.IsCouplingActive());
      // 100 and 'I' are the values the settings hold when the section is missing or switched off.
      EXPECT_EQ(f.ini.GetWaitInterval(), 100);
      EXPECT_EQ(f.ini.GetCouplingInterval(), 'I');
    }
  }

  CouplingFixture f;
  f.ini.controlFilePath = f.dir.file("absent.ctl");
  EXPECT_EQ(f.CodeOf([&] { f.ini.GetCouplingParameters(); }), 14);
  EXPECT_EQ(f.TakeConsole(), "error opening " + f.dir.file("absent.ctl") + " (No such file or directory)\n");
  // The section is the one that reads without fault elsewhere, so the refusal comes from the
  // process count alone.
  f.ini.processCount = 2;
  EXPECT_EQ(f.Read(kSection), 1009);
  EXPECT_NE(f.TakeConsole().find("external coupling does not work when running in MPI mode with more than 1 "
                                 "instance (i.e. you should use the non-MPI-version)"),
            std::string::npos);
}

namespace {

// A statistics registry entry with its own arrays: two zone columns and the total.
struct FakeStatistic {
  // Element 0 is filler, 1 and 2 are the zones, 3 is the total. The zone codes 4 and 9 are what
  // the statistics files show in their first column.
  std::vector<double> latest{0, 0, 0, 0}, second{0, 0, 0, 0}, areas{0, 0.5, 0.5, 1};
  std::vector<uint64_t> codes{0, 4, 9, 0};
  std::string name;
  explicit FakeStatistic(const std::string& n) : name(n) {}
  // The entry holds bare pointers into this object, which must outlive it and must not have its
  // arrays or name resized. In return, values a test later puts into latest are seen by the
  // coupling code without binding again.
  StatRegistryEntry Entry() {
    StatRegistryEntry e;
    e.columns = 3;
    e.latest = latest.data();
    e.second = second.data();
    e.areas = areas.data();
    e.name = name.data();
    e.codes = codes.data();
    return e;
  }
};

}  // namespace

TEST(Coupling, NamesAreBound) {
  const std::string section =
      "[ExternalCoupling]\n1\nsem\n100\nI\n0\n1\nin.asc gw 0 1\n1\nout.asc gw Last\n3\n"
      "a.txt evapo Last b.txt of_snow Last c.txt snow_submodel Last\nnotify\nx\n";
  CouplingFixture f;
  double** gw = f.Grid("gw.asc", "gw", 3);
  ASSERT_EQ(f.Read(section), 0) << f.TakeConsole();
  // "evapo" occurs in both names, so the first entry must win. "of_snow" fits the second name just
  // because its blanks count as underscores.
  FakeStatistic evapo("evapo transpiration_submodel:evapotranspiration"), snow("evaporation of snow_submodel:snow");
  std::vector<StatRegistryEntry> registry{evapo.Entry(), snow.Entry(), StatRegistryEntry{}};
  ASSERT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(registry.data(), 3); }), 0) << f.TakeConsole();
  const CouplingSettings& c = f.ini.coupling;
  // The addresses are compared, not the contents: reading and writing work on the model's own
  // grid, and one grid may serve both.
  EXPECT_EQ(c.readGrids[0].grid, gw);
  EXPECT_EQ(c.writeGrids[0].grid, gw);
  // The first entry whose name (blanks read as '_') contains the listed name.
  EXPECT_EQ(c.statistics[0].block.latest, evapo.latest.data());
  EXPECT_EQ(c.statistics[1].block.latest, snow.latest.data());
  EXPECT_EQ(c.statistics[2].block.latest, snow.latest.data());

  struct Case {
    std::string from, to;
    int code;
    std::string message;
  };
  // "GW" differs from "gw" in case alone, and "gw2" must not be satisfied by the shorter "gw".
  // Read grids, write grids and statistics have a code each.
  const Case cases[] = {
      {"in.asc gw", "in.asc GW", 1003,
       "-----------------error------------\nerror looking for internal grid to read from in.asc, with internal name "
       "\"GW\"\npossible reason: internal name of the grid is wrong (case sensitive!)\n"},
      {"out.asc gw", "out.asc gw2", 1004,
       "-----------------error------------\nerror looking for internal grid to write to out.asc with internal name "
       "\"gw2\"\npossible reason: internal name of the grid is wrong (case sensitive!)\n"},
      {"c.txt snow_submodel", "c.txt rain", 1005,
       "-----------------error------------\nerror looking for zonal statistic with internal name \"rain\"\npossible "
       "reason: name of the statistic entity is wrong (case sensitive!)\n"},
  };
  for (const Case& k : cases) {
    // A wrong name goes unnoticed while the section is read; it is found when names are bound.
    ASSERT_EQ(f.Read(Replaced(section, k.from, k.to)), 0);
    // Drops what reading printed, since the message below is compared as a whole.
    f.TakeConsole();
    EXPECT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(registry.data(), 3); }), k.code);
    EXPECT_EQ(f.TakeConsole(), k.message);
  }
}

// The files read are found under the input directory, and it is those files that are renamed or deleted,
// never a file of the same name in the working directory.
TEST(Coupling, ExternalGridsAreReadRenamedAndDeleted) {
  CouplingFixture f;
  testutil::ChangeDir cd(f.dir.path());
  double** a = f.Grid("a.asc", "a", 0);
  double** b = f.Grid("b.asc", "b", 0);
  // The directory is put straight in front of the listed names, so it needs its closing slash.
  f.ini.inputDirectory = "in/";
  fs::create_directories(f.dir.file("in/x"));
  // The last number of each entry is the rename code: 1 renames the file after reading, 0 deletes
  // it, 4 leaves it in place.
  const std::string section =
      "[ExternalCoupling]\n1\next.sem\n100\nI\n0\n3\nx/a.asc a 0 1 x/b.asc b 0 0 x/c.asc b 0 4\n0\n0\nn\nx\n";
  ASSERT_EQ(f.Read(section), 0) << f.TakeConsole();
  ASSERT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(nullptr, 0); }), 0);
  fs::create_directories(f.dir.file("x"));
  for (const char* decoy : {"x/a.asc", "x/b.asc"}) testutil::WriteFile(f.dir.file(decoy), "decoy");
  testutil::WriteFile(f.dir.file("in/x/a.asc"), CouplingFixture::AsciiGrid(1, 2, 3, 4, 5, -9999));
  testutil::WriteFile(f.dir.file("in/x/b.asc"), CouplingFixture::AsciiGrid(7, 7, 7, 7, 7, 7));
  testutil::WriteFile(f.dir.file("in/x/c.asc"), CouplingFixture::AsciiGrid(8, 8, 8, 8, 8, 8));
  // The semaphore lies in the working directory, not under the input directory, and has to exist
  // for the exchange to succeed.
  testutil::WriteFile(f.dir.file("ext.sem"), "");

  // Year, month, day and hour; they return in the new file name as _2001_03_04_05_ followed by a
  // number that the test leaves open.
  ASSERT_EQ(f.CodeOf([&] { f.ini.ReadExternalGrids(2001, 3, 4, 5); }), 0) << f.TakeConsole();
  EXPECT_EQ(a[1][1], 1);
  EXPECT_EQ(a[2][2], 5);
  EXPECT_EQ(b[2][1], 8);  // c.asc is read after b.asc into the same grid
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(f.dir.file("in/x"))) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 2u);
  // A directory iterator promises no order, so the names are sorted before they are checked by
  // position.
  std::sort(files.begin(), files.end());
  EXPECT_TRUE(std::regex_match(files[0], std::regex("a\\.asc_2001_03_04_05_[0-9]+"))) << files[0];
  EXPECT_EQ(files[1], "c.asc");  // rename code 4 leaves the file
  EXPECT_EQ(testutil::ReadFile(f.dir.file("x/a.asc")), "decoy");
  EXPECT_EQ(testutil::ReadFile(f.dir.file("x/b.asc")), "decoy");
  EXPECT_FALSE(fs::exists(f.dir.file("ext.sem")));

  // A renamed file whose new name the file system refuses (longer than a name may be) stops the run.
  const std::string longName = "x/" + std::string(240, 'n');
  // The name alone is 240 characters long. The date suffix adds 15 and the number at least one
  // more, giving 256, one above the usual limit of 255.
  ASSERT_EQ(f.Read(Replaced(section, "x/a.asc a 0 1", longName + " a 0 1")), 0);
  ASSERT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(nullptr, 0); }), 0);
  testutil::WriteFile(f.dir.file("in/" + longName), CouplingFixture::AsciiGrid(1, 2, 3, 4, 5, 6));
  f.TakeConsole();
  // The semaphore is already gone from the first exchange, yet the code is 1002 and not 1001:
  // grids are dealt with before the semaphore is deleted.
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadExternalGrids(2001, 3, 4, 6); }), 1002);
  EXPECT_NE(f.TakeConsole().find("error renaming external grid in/" + longName + " nach in/" + longName +
                                 "_2001_03_04_06_"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(f.dir.file("in/" + longName)));

  // Without a semaphore file to delete the exchange is broken.
  ASSERT_EQ(f.Read(section), 0);
  ASSERT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(nullptr, 0); }), 0);
  // The first exchange renamed a.asc and deleted b.asc, so both are supplied again. c.asc is still
  // there, which leaves the semaphore as the one thing missing.
  testutil::WriteFile(f.dir.file("in/x/a.asc"), CouplingFixture::AsciiGrid(1, 2, 3, 4, 5, 6));
  testutil::WriteFile(f.dir.file("in/x/b.asc"), CouplingFixture::AsciiGrid(1, 2, 3, 4, 5, 6));
  f.TakeConsole();
  EXPECT_EQ(f.CodeOf([&] { f.ini.ReadExternalGrids(2001, 3, 4, 6); }), 1001);
  EXPECT_NE(f.TakeConsole().find("error deleting semaphore file ext.sem\n"), std::string::npos);
}

// Values handed over at the ends of intervals: sums and means start again each interval, running totals
// never; date-stamped copies of running totals at the ends of days, months and years as their codes say.
TEST(Coupling, ExchangeValuesOverIntervals) {
  CouplingFixture f;
  double** v = f.Grid("v.asc", "v", 0);
  // The letters after SumTotal_ name the period ends at which a dated copy is written: D day, M
  // month, Y year.
  const std::string section =
      "[ExternalCoupling]\n1\nsem\n100\nD\n0\n0\n"
      "7\nsum.asc v Sum mean.asc v Mean d/total.asc v SumTotal_D y.asc v SumTotal_Y my.asc v SumTotal_MY\n"
      "dmy.asc v SumTotal_DMY last.asc v Last\n"
      "4\nsum.txt rain Sum mean.txt rain Mean total.txt rain SumTotal last.txt long Last\n"
      "notify\nx\n";
  ASSERT_EQ(f.Read(section), 0) << f.TakeConsole();
  // Created beforehand because d/total.asc and its dated copies are written into it.
  fs::create_directories(f.dir.file("d"));
  FakeStatistic rain("rain_submodel:precipitation"), longName(std::string(120, 'L') + "_submodel:long");
  std::vector<StatRegistryEntry> registry{rain.Entry(), longName.Entry(), StatRegistryEntry{}};
  ASSERT_EQ(f.CodeOf([&] { f.ini.ResolveCouplingNames(registry.data(), 3); }), 0) << f.TakeConsole();
  testutil::ChangeDir cd(f.dir.path());

  // Changes the bound grid and statistics in place, as a model step would; nothing is added up
  // until one of the coupling calls follows. The total is the area-weighted mean of the zones: 0.5
  // * value + 0.5 * 2 * value = 1.5 * value.
  auto step = [&](double value) {
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 3; ++c) v[r][c] = value;
    rain.latest[1] = value;
    rain.latest[2] = 2 * value;
    rain.latest[3] = 1.5 * value;
    longName.latest[1] = value;
  };
  // Interval 1: four steps of 1, 2, 3, 4, ending a day.
  for (double x : {1.0, 2.0, 3.0}) {
    step(x);
    f.ini.AccumulateCouplingValues();
  }
  // The last step of an interval gets no AccumulateCouplingValues call, since WriteCouplingOutput
  // takes in the current values itself: 1 + 2 + 3 + 4 = 10, and 10 / 4 = 2.5. Calling both would
  // count the step twice.
  step(4);
  // The three flags decide about dated copies, not the date: on 31 December with just the day flag
  // set, no month or year copy appears.
  ASSERT_EQ(f.CodeOf([&] { f.ini.WriteCouplingOutput(31, 12, 2004, true, false, false); }), 0) << f.TakeConsole();
  const double N = -9999;
  EXPECT_EQ(f.Values("sum.asc"), (std::vector<double>{10, 10, 10, 10, 10, N}));
  EXPECT_EQ(f.Values("mean.asc"), (std::vector<double>{2.5, 2.5, 2.5, 2.5, 2.5, N}));
  // A grid's running total takes the value at the end of the interval, here 4. The running total
  // of a statistic further down takes in every step and reaches 10.
  EXPECT_EQ(f.Values("d/total.asc"), (std::vector<double>{4, 4, 4, 4, 4, N}));
  EXPECT_EQ(f.Values("last.asc"), (std::vector<double>{4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(testutil::ReadFile(f.dir.file("sum.txt")), "rain_submodel:precipitation; 0 zones\n4\t10\n9\t20\n");
  EXPECT_EQ(testutil::ReadFile(f.dir.file("mean.txt")), "rain_submodel:precipitation; 0 zones\n4\t2.5\n9\t5\n");
  EXPECT_EQ(testutil::ReadFile(f.dir.file("total.txt")), "rain_submodel:precipitation; 0 zones\n4\t10\n9\t20\n");
  // Names longer than 100 characters are cut and marked with dots. Zone 9 shows 0 because step
  // sets just the first zone of this statistic.
  EXPECT_EQ(testutil::ReadFile(f.dir.file("last.txt")), std::string(100, 'L') + "...; 0 Gebiete\n4\t4\n9\t0\n");
  std::set<std::string> dated;
  // Searches subdirectories too, because a dated copy lies beside its grid. Paths are taken
  // relative to the test directory so that they can be compared with fixed names.
  auto listDated = [&] {
    dated.clear();
    for (const auto& e : fs::recursive_directory_iterator(f.dir.path()))
      if (e.path().filename().string().rfind("SumTotal_EndOf", 0) == 0)
        dated.insert(fs::relative(e.path(), f.dir.path()).string());
  };
  listDated();
  EXPECT_EQ(dated, (std::set<std::string>{"d/SumTotal_EndOf_Day_2004_12_31_total.asc",
                                          "SumTotal_EndOf_Day_2004_12_31_dmy.asc"}));

  // Interval 2: two steps of 10, ending a day, a month and a year.
  step(10);
  f.ini.AccumulateCouplingValues();
  ASSERT_EQ(f.CodeOf([&] { f.ini.WriteCouplingOutput(1, 1, 2005, true, true, true); }), 0) << f.TakeConsole();
  // 10 + 10 from this interval alone. Had the first interval been carried over, the sum would be
  // 30 and the mean 30 / 6 = 5.
  EXPECT_EQ(f.Values("sum.asc"), (std::vector<double>{20, 20, 20, 20, 20, N}));
  EXPECT_EQ(f.Values("mean.asc"), (std::vector<double>{10, 10, 10, 10, 10, N}));
  // 4 from the first interval plus 10 from the end of this one.
  EXPECT_EQ(f.Values("d/total.asc"), (std::vector<double>{14, 14, 14, 14, 14, N}));
  EXPECT_EQ(f.Values("SumTotal_EndOf_Year_2005_y.asc"), (std::vector<double>{14, 14, 14, 14, 14, N}));
  EXPECT_EQ(testutil::ReadFile(f.dir.file("sum.txt")), "rain_submodel:precipitation; 0 zones\n4\t20\n9\t40\n");
  EXPECT_EQ(testutil::ReadFile(f.dir.file("mean.txt")), "rain_submodel:precipitation; 0 zones\n4\t10\n9\t20\n");
  // Goes on from the first interval: 10 + 20 for zone 4 and 20 + 40 for zone 9.
  EXPECT_EQ(testutil::ReadFile(f.dir.file("total.txt")), "rain_submodel:precipitation; 0 zones\n4\t30\n9\t60\n");
  listDated();
  // The copies of the first interval stay beside the new ones. Month names carry year and month,
  // year names the year alone.
  EXPECT_EQ(dated, (std::set<std::string>{
                       "d/SumTotal_EndOf_Day_2004_12_31_total.asc", "SumTotal_EndOf_Day_2004_12_31_dmy.asc",
                       "d/SumTotal_EndOf_Day_2005_01_01_total.asc", "SumTotal_EndOf_Day_2005_01_01_dmy.asc",
                       "SumTotal_EndOf_Month_2005_01_my.asc", "SumTotal_EndOf_Month_2005_01_dmy.asc",
                       "SumTotal_EndOf_Year_2005_y.asc", "SumTotal_EndOf_Year_2005_my.asc",
                       "SumTotal_EndOf_Year_2005_dmy.asc"}));
}
