// tavrelrzo coupled to another model through exchange files: the test plays the other model from a thread
// while the program runs the example basin as a process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "process.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDays = 3;  // coupling intervals: one per day, hourly steps
constexpr double kGridNodata = -9999;

// The example basin's precipitation stations all report p(d, h) = 24 (d - 1) + h + 1 for day d of June
// 2005 and hour h, so that every interpolated cell and every zone mean holds exactly that value.
double Precipitation(int d, int h) { return 24.0 * (d - 1) + h + 1; }

std::vector<std::string> SplitLines(const std::string& text) { return testutil::Lines(text); }

using testutil::AsciiGridValues;

struct CoupledBasin {
  testutil::ScratchDir dir;
  std::string header;        // the six header lines of the model extent
  std::vector<double> zone;  // zone codes, row-major

  CoupledBasin() {
    testutil::CopyExampleBasin(dir.path());
    fs::create_directories(dir.file("grids/exch"));
    fs::create_directories(dir.file("output/exch"));
    fs::create_directories(dir.file("notify"));
    const auto lines = SplitLines(testutil::ReadFile(dir.file("grids/zones.asc")));
    for (int k = 0; k < 6; ++k) header += lines[size_t(k)] + "\n";
    zone = AsciiGridValues(dir.file("grids/zones.asc"));

    std::string text = testutil::ReadFile(dir.file("basin.ctl"));
    auto replace = [&](const std::string& from, const std::string& to) {
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    replace("23    end hour\n5     end day", "23    end hour\n3     end day");
    replace("[standard_grids]\n18\n", "[standard_grids]\n20\n");
    // The statistics of the inverse-distance input, which the blend of the whole basin equals here.
    replace("precipitation_idw.sta 0", "precipitation_idw.sta 4001");
    replace("WriteAsciiGrids = 0", "WriteAsciiGrids = 1");  // the exchange grids are read as text here
    // The exported precipitation is the interpolated one: no irrigation water is added to it.
    replace("[irrigation]\n1", "[irrigation]\n0");
    replace("landuse.asc landuse     1 writecode = 0\n",
            "landuse.asc landuse     1 writecode = 0\n"
            "gw_in.asc gw_in 0 readcode = 0 defaultValue = 0 statfile = gw_in.sta statcode = 2001\n"
            "gw_in_b.asc gw_in_b 0 readcode = 0 defaultValue = 0\n");
    text +=
        "\n[ExternalCoupling]\n"
        "1       coupling mode\n"
        "exchange.sem   semaphore file of the other model\n"
        "100     wait interval (processor-clock ticks)\n"
        "D       coupling interval: each day\n"
        "60      the external model's time step\n"
        "3       grids to read\n"
        "exch/gw_a.asc gw_in 0 1\n"
        "exch/gw_b.asc gw_in_b 0 0\n"
        "exch/gw_c.asc   gw_in_b\n  0 7\n"
        "6       grids to write\n"
        "exch/p_sum.asc precipitation Sum\n"
        "exch/p_mean.asc precipitation Mean\n"
        "exch/p_total.asc precipitation SumTotal_DM\n"
        "exch/p_last.asc precipitation Last\n"
        "exch/gw_back.asc gw_in Last\n"
        "exch/gwb_back.asc gw_in_b Last\n"
        "5       statistics to write\n"
        "p_sum.txt precipitation_idw_interpolated Sum\n"
        "p_mean.txt precipitation_idw_interpolated Mean\n"
        "p_total.txt precipitation_idw_interpolated SumTotal\n"
        "p_again.txt precipitation_idw_interpolated Sum\n"
        "gw.txt gw_in_submodel Last\n"
        "notify/model.sem   semaphore for the other model\n"
        "ready       its content\n";
    testutil::WriteFile(dir.file("coupled.ctl"), text);

    std::string series;
    const auto stations = SplitLines(testutil::ReadFile(dir.file("meteo/precipitation.txt")));
    for (int k = 0; k < 5; ++k) series += stations[size_t(k)] + "\n";
    for (int d = 1; d <= 5; ++d)
      for (int h = 0; h < 24; ++h) {
        char row[160];
        const double p = Precipitation(d, h);
        std::snprintf(row, sizeof row, "2005\t6\t%d\t%d\t%g\t%g\t%g\t%g\t%g\n", d, h, p, p, p, p, p);
        series += row;
      }
    testutil::WriteFile(dir.file("meteo/precipitation.txt"), series);
  }

  // A grid of the model extent holding f(zone code) at the cells of the basin and nodata elsewhere.
  template <class F>
  void WriteGrid(const std::string& name, F&& f) const {
    std::string text = header;
    for (size_t i = 0; i < zone.size(); ++i) {
      char v[32];
      std::snprintf(v, sizeof v, "%g", zone[i] == kGridNodata ? kGridNodata : f(zone[i]));
      text += v;
      text += (i + 1) % 20 == 0 ? "\n" : "\t";
    }
    // Written completely under another name first: the model may only see whole files.
    testutil::WriteFile(dir.file(name + ".part"), text);
    fs::rename(dir.file(name + ".part"), dir.file(name));
  }
};

// What the other model saw when this model announced the end of an interval.
struct Interval {
  bool announced = false;
  bool temporaryWritten = false;  // the semaphore was written under its temporary name beside it first ...
  bool createdInPlace = false;    // ... and never created under its own name
  std::string content;
  bool semaphoreDeleted = false, renamedA = false, deletedB = false, keptC = false;
  std::map<std::string, std::vector<double>> grids;
  std::map<std::string, std::string> statistics;
};

// The processor time (s) that the running process `pid` has used, user and system together.
double ProcessorSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t name = text.rfind(')');  // the program name in parentheses may hold blanks
  if (name == std::string::npos) return 0;
  std::istringstream fields(text.substr(name + 1));
  std::string skipped;
  for (int k = 3; k <= 13; ++k) fields >> skipped;  // state to cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// One interval of the example takes the model a few seconds of processor time, even under the sanitizers;
// a model that has spent this much since its last announcement is spinning in its wait for a semaphore
// that the other model, itself waiting for the announcement, never writes. Processor time, unlike the
// clock, does not run on while the machine is busy with other work.
constexpr double kStuckProcessorSeconds = 600;

// The other model: for each interval it writes its three grids and its semaphore, then waits until this
// model's semaphore appears, takes what it was given and removes that semaphore. It stops waiting once
// the model has ended (`ended`), or is stuck.
void OtherModel(const CoupledBasin& basin, std::atomic<int>& pid, const std::atomic<bool>& ended,
                std::vector<Interval>& seen) {
  const int watch = inotify_init1(IN_NONBLOCK);
  inotify_add_watch(watch, basin.dir.file("notify").c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  bool stuck = false;
  double announcedAt = 0;  // the model's processor time (s) at the last announcement
  for (int k = 1; k <= kDays; ++k) {
    basin.WriteGrid("grids/exch/gw_a.asc", [k](double z) { return 10.0 * k + z; });
    basin.WriteGrid("grids/exch/gw_b.asc", [](double) { return 555.0; });
    basin.WriteGrid("grids/exch/gw_c.asc", [k](double) { return 1000.0 + k; });
    testutil::WriteFile(basin.dir.file("exchange.sem"), "go");

    Interval& in = seen[size_t(k)];
    while (!in.announced && !stuck) {
      // Read before the events: what the model did before it ended is queued by then.
      const bool modelEnded = ended.load();
      pollfd p{watch, POLLIN, 0};
      if (poll(&p, 1, modelEnded ? 0 : 100) <= 0) {
        if (modelEnded) break;
        stuck = pid.load() > 0 && ProcessorSeconds(pid.load()) - announcedAt > kStuckProcessorSeconds;
        continue;
      }
      alignas(inotify_event) char buffer[8192];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = e->len ? e->name : "";
        const std::string temporary = "model.sem." + std::to_string(pid.load()) + ".tmp";
        if (name == temporary && (e->mask & IN_CLOSE_WRITE)) in.temporaryWritten = true;
        if (name == "model.sem" && (e->mask & IN_CREATE)) in.createdInPlace = true;
        if (name == "model.sem" && (e->mask & IN_MOVED_TO)) in.announced = true;
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    if (!in.announced) break;
    if (pid.load() > 0) announcedAt = ProcessorSeconds(pid.load());
    in.content = testutil::ReadFile(basin.dir.file("notify/model.sem"));
    in.semaphoreDeleted = !fs::exists(basin.dir.file("exchange.sem"));
    const std::regex stamped("gw_a\\.asc_2005_06_0" + std::to_string(k) + "_00_[0-9]+");
    for (const auto& e : fs::directory_iterator(basin.dir.file("grids/exch")))
      if (std::regex_match(e.path().filename().string(), stamped)) in.renamedA = true;
    in.renamedA = in.renamedA && !fs::exists(basin.dir.file("grids/exch/gw_a.asc"));
    in.deletedB = !fs::exists(basin.dir.file("grids/exch/gw_b.asc"));
    in.keptC = fs::exists(basin.dir.file("grids/exch/gw_c.asc"));
    for (const char* g : {"p_sum", "p_mean", "p_total", "p_last", "gw_back", "gwb_back"})
      in.grids[g] = AsciiGridValues(basin.dir.file(std::string("output/exch/") + g + ".asc"));
    for (const char* s : {"p_sum.txt", "p_mean.txt", "p_total.txt", "p_again.txt", "gw.txt"})
      in.statistics[s] = testutil::ReadFile(basin.dir.file(s));
    fs::remove(basin.dir.file("notify/model.sem"));
  }
  close(watch);
  // A stuck model would wait for ever.
  if (stuck) kill(pid.load(), SIGKILL);
}

}  // namespace

TEST(Coupling, ThreeDailyIntervalsWithAnotherModel) {
  CoupledBasin basin;
  std::atomic<int> pid{0};
  std::atomic<bool> ended{false};
  std::vector<Interval> seen(kDays + 1);
  std::thread other(OtherModel, std::cref(basin), std::ref(pid), std::cref(ended), std::ref(seen));
  const testutil::ProcessResult p =
      testutil::RunProcess(TAVRELRZO, {"coupled.ctl"}, basin.dir.path(), "", "", 1, &pid);
  ended = true;
  other.join();
  ASSERT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);

  // The table names of the precipitation statistics: the second head row of its own table.
  const std::string title = SplitLines(testutil::ReadFile(basin.dir.file("output/precipitation_idw.sta")))[1];
  ASSERT_GT(title.size(), 100u);  // long names are cut in the exchange files
  const std::string precipitationHead = title.substr(0, 100) + "...; 2 Gebiete\n";

  double total = 0, statisticsTotal = 0;
  for (int k = 1; k <= kDays; ++k) {
    SCOPED_TRACE("interval " + std::to_string(k));
    const Interval& in = seen[size_t(k)];
    ASSERT_TRUE(in.announced);
    EXPECT_TRUE(in.temporaryWritten);
    EXPECT_FALSE(in.createdInPlace);
    EXPECT_EQ(in.content, "ready");
    EXPECT_TRUE(in.semaphoreDeleted);
    EXPECT_TRUE(in.renamedA);
    EXPECT_TRUE(in.deletedB);
    EXPECT_TRUE(in.keptC);

    double sum = 0;
    for (int h = 0; h < 24; ++h) sum += Precipitation(k, h);
    const double last = Precipitation(k, 23);
    total += last;  // the grid's running total grows by the current value at the end of each interval
    statisticsTotal += sum;  // the statistic's running total grows every step
    for (size_t i = 0; i < basin.zone.size(); ++i) {
      const double z = basin.zone[i];
      auto expect = [&](const char* grid, double value) {
        const auto& v = in.grids.at(grid);
        ASSERT_EQ(v.size(), basin.zone.size()) << grid;
        EXPECT_NEAR(v[i], z == kGridNodata ? kGridNodata : value, 1e-9) << grid << " cell " << i;
      };
      expect("p_sum", sum);
      expect("p_mean", sum / 24);
      expect("p_total", total);
      if (z == kGridNodata) continue;
      expect("p_last", last);
      expect("gw_back", 10.0 * k + z);
      expect("gwb_back", 1000.0 + k);  // gw_c is read after gw_b into the same grid
    }
    auto rows = [](double a) {
      std::ostringstream s;
      s << "1\t" << a << "\n2\t" << a << "\n";
      return s.str();
    };
    EXPECT_EQ(in.statistics.at("p_sum.txt"), precipitationHead + rows(sum));
    EXPECT_EQ(in.statistics.at("p_again.txt"), precipitationHead + rows(sum));
    EXPECT_EQ(in.statistics.at("p_mean.txt"), precipitationHead + rows(sum / 24));
    EXPECT_EQ(in.statistics.at("p_total.txt"), precipitationHead + rows(statisticsTotal));
    std::ostringstream gw;
    gw << "gw_in_submodel:(default); 2 zones\n1\t" << 10 * k + 1 << "\n2\t" << 10 * k + 2 << "\n";
    EXPECT_EQ(in.statistics.at("gw.txt"), gw.str());
  }

  // The running total is also kept at the end of each day and, at the end of the run, of the month.
  std::map<std::string, double> dated;
  for (const auto& e : fs::directory_iterator(basin.dir.file("output/exch"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("SumTotal_EndOf_", 0) == 0) dated[name] = AsciiGridValues(e.path().string())[10 * 20 + 9];
  }
  const std::map<std::string, double> expected = {{"SumTotal_EndOf_Day_2005_06_01_p_total.asc", 24},
                                                  {"SumTotal_EndOf_Day_2005_06_02_p_total.asc", 72},
                                                  {"SumTotal_EndOf_Day_2005_06_03_p_total.asc", 144},
                                                  {"SumTotal_EndOf_Month_2005_06_p_total.asc", 144}};
  EXPECT_EQ(dated, expected);

  size_t waits = 0;
  for (size_t at = 0; (at = p.output.find("waiting for external synchronisation file exchange.sem...found it! ", at)) !=
                      std::string::npos;
       ++at)
    ++waits;
  EXPECT_EQ(waits, size_t(kDays));
  // The other model took every semaphore: no temporary is left beside it, and none was made elsewhere.
  EXPECT_TRUE(fs::is_empty(basin.dir.file("notify")));
  EXPECT_FALSE(fs::exists(basin.dir.file("Tavrel_Zemb_temporary_semaphore.file")));
}

