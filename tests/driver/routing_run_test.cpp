// tavrelrzo on the example basin with routing (a channel, a reservoir and an abstraction) and irrigation
// (a field watered from the river and the reservoir, an orchard from groundwater): the run is made in the
// test's own process, so that the models can be looked at between their steps.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "lateral/surfrout.h"
#include "routing/abfluss.h"
#include "surface/irrigate.h"
#include "unsatzone/unsatzon.h"

#include "routingbalance.h"
#include "testutil.h"

namespace {

// The console of an in-process run: every line the log writes goes to `onLine` as soon as it is complete.
// A model writes its progress line first thing in its step, so a model's line marks the moment between
// the models that ran before it in the step and itself.
class LineHook : public std::streambuf {
public:
  std::function<void(const std::string&)> onLine;

protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c == '\n') {
      // An exception would leave the log's stream bad and end the calls silently.
      try {
        if (onLine) onLine(line_);
      } catch (...) {
        ADD_FAILURE() << "exception at the line " << line_;
      }
      line_.clear();
    } else {
      line_.push_back(char(c));
    }
    return c;
  }

private:
  std::string line_;
};

// The progress line of a model: its name right-aligned in 20 characters, then the date of the step.
bool IsProgressOf(const std::string& line, const std::string& model) {
  return line.rfind(std::string(20 - model.size(), ' ') + model + " ", 0) == 0 &&
         line.find("(time of meteo data)") != std::string::npos;
}

// The example basin copied into a scratch directory, its progress lines written every step.
struct ExampleBasin {
  testutil::ScratchDir dir;
  ExampleBasin() {
    testutil::CopyExampleBasin(dir.path());
    Replace("24        report interval", "1         report interval");
  }
  void Replace(const std::string& from, const std::string& to) {
    std::string text = testutil::ReadFile(dir.file("basin.ctl"));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testutil::WriteFile(dir.file("basin.ctl"), text);
  }
  // One run of the control file in this process; `onLine` sees every line of the run with the
  // application, `atEnd` the application after its last step, before it ends the run.
  void Run(const std::function<void(ModellApplication&, const std::string&)>& onLine,
           const std::function<void(ModellApplication&)>& atEnd) {
    testutil::ChangeDir cd(dir.path());
    LineHook hook;
    std::ostream console(&hook);
    DiagnosticsLog log("Tavrel_Diag.xml", DiagnosticsLog::DEBUG, &console);
    std::string program = "tavrelrzo", control = "basin.ctl";
    char* argv[] = {program.data(), control.data(), nullptr};
    ModellApplication app(&log, 2, argv, 1);
    hook.onLine = [&](const std::string& line) { onLine(app, line); };
    EXPECT_EQ(app.run(), 0);
    hook.onLine = nullptr;
    atEnd(app);
    app.ClearMemory();
  }
};

}  // namespace

// Over the whole run the water that ran off the two subbasins into routing either left the outlet, was
// abstracted, was given to irrigation (from the reservoir and from the river), or is still held by the
// channel and the reservoir; water a river still owes counts against what it holds. Along the way the
// irrigated cells receive the amounts of their rules: the soil-suction rule refills the field's root
// zone, (SBHIGH - SB_1) · root depth · 1000 · Δ / 1440 while SB_1 is below SBLOW, scaled by the share of
// its subbasin's demand that reservoir and river met; the orchard pumps its dates' daily amount spread
// over the step, at most "Max_Pumping".
TEST(RoutingRun, OutletDischargeIsTheRoutedRunoffAndIrrigationTheRulesAmounts) {
  ExampleBasin basin;
  testutil::RoutingBalance balance;
  int steps = 0;

  // The irrigated cells as irrigation found them at the start of its step.
  struct CellBefore {
    long r, c;
    int code;
    double precipitation, sb1, sbLow, sbHigh, rootDepth, pumping;
  };
  std::vector<CellBefore> cells;
  double reservoirOffer = 0;
  int full = 0, part = 0, pumped = 0;
  auto grid = [](ModellApplication& app, const char* name) {
    for (size_t i = 1; i < app.registry.size(); ++i)
      if (app.registry[i].gridName == name) return app.registry[i].grid;
    ADD_FAILURE() << name;
    return static_cast<double**>(nullptr);
  };

  basin.Run(
      [&](ModellApplication& app, const std::string& line) {
        if (IsProgressOf(line, "irrigation")) {
          cells.clear();
          double** codes = grid(app, "irrigation_codes");
          for (long r = 1; r <= 20; ++r)
            for (long c = 1; c <= 20; ++c) {
              if (!(codes[r][c] >= 1)) continue;
              cells.push_back({r, c, int(codes[r][c]), grid(app, "precipitation")[r][c], grid(app, "SB_1_grid")[r][c],
                               grid(app, "SBLOW_grid")[r][c], grid(app, "SBHIGH_grid")[r][c],
                               grid(app, "root_depth1")[r][c], grid(app, "Max_Pumping")[r][c]});
            }
          reservoirOffer = app.routing->GetMaxIrrigationFromReservoirs()[0][2];
        }
        if (!IsProgressOf(line, "routing_model")) return;
        // Routing is about to route this step: the runoff and the irrigation of the step are known.
        if (steps == 0)
          balance.Begin(app);
        else
          balance.StepOut(app);
        ++steps;
        balance.HandedIn(app);
        balance.Irrigated(app);
        const IrrigationRecord* rec = app.irrigation->GetIrrigationRecords();

        // Irrigation of the step, cell by cell (hourly steps: Δ / 1440 = 1 / 24).
        const long month = app.month, day = app.day;
        double** p = grid(app, "precipitation");
        double demand = 0, ratio = -1;
        for (const CellBefore& k : cells) {
          const double added = p[k.r][k.c] - k.precipitation;
          if (k.code == 2) {
            const double asked = month == 6 && (day == 2 || day == 4) ? 24.0 / 24 : 0.0;
            EXPECT_NEAR(added, std::min(asked, k.pumping), 1e-12) << day << " " << app.hour;
            pumped += added > 0;
            continue;
          }
          const double asked = k.sb1 < k.sbLow ? (k.sbHigh - k.sb1) * k.rootDepth * 1000 / 24 : 0.0;
          demand += asked / 166;  // the mean over the subbasin's 166 cells
          if (asked <= 0) {
            EXPECT_EQ(added, 0) << day << " " << app.hour;
          } else if (ratio < 0) {
            ratio = added / asked;
          } else {
            EXPECT_NEAR(added / asked, ratio, 1e-12) << day << " " << app.hour;
          }
        }
        if (ratio >= 0) {
          EXPECT_LE(ratio, 1 + 1e-12);
          EXPECT_NEAR(ratio * demand, rec[2].values[1] / rec[2].values[4], 1e-12);
          if (reservoirOffer >= demand) {
            EXPECT_NEAR(ratio, 1, 1e-12) << day << " " << app.hour;
            ++full;
          } else if (ratio < 1) {
            ++part;
          }
        }
      },
      [&](ModellApplication& app) {
        balance.StepOut(app);
        EXPECT_EQ(steps, 120);
        EXPECT_GT(balance.abstracted, 0);
        EXPECT_GT(balance.granted, 0);
        // Routing converts mm to m³/s with 16.6666667 and back with 0.06: a round trip is off by 2e-9.
        EXPECT_NEAR(balance.Residual(app), 0, 1e-8 * balance.in)
            << "in " << balance.in << " out " << balance.out << " abstracted " << balance.abstracted
            << " irrigation " << balance.granted << " stored " << balance.start << " -> "
            << testutil::RoutingBalance::Stored(app);
      });
  // The reservoir met the whole demand at some steps, at others reservoir and river together only part.
  EXPECT_GT(full, 0);
  EXPECT_GT(part, 0);
  EXPECT_GT(pumped, 0);

  // The tables of the run: three head lines, then one row per step.
  for (const char* table : {"routed.sta", "irrig_sw.sta", "irrig_gw.sta", "reservoir1.txt", "abstraction1.txt"})
    EXPECT_EQ(testutil::Lines(testutil::ReadFile(basin.dir.file(std::string("output/") + table))).size(), 123u)
        << table;
  // The orchard's twelve cells pumped 1 mm in every hour of 2 and 4 June: 12 / 166 mm over the west subbasin.
  const std::vector<std::string> rows = testutil::Lines(testutil::ReadFile(basin.dir.file("output/irrig_gw.sta")));
  for (size_t k = 3; k < rows.size(); ++k) {
    std::istringstream in(rows[k]);
    double y = 0, m = 0, d = 0, h = 0, west = 0, east = 0;
    in >> y >> m >> d >> h >> west >> east;
    EXPECT_NEAR(west, d == 2 || d == 4 ? 12.0 / 166 : 0.0, 5e-5) << rows[k];
    EXPECT_EQ(east, 0) << rows[k];
  }
}

// Irrigation takes its surface water from routing: irrigation switched on without routing ends the run
// while the application wires them, with irrigation's message and code 60.
TEST(RoutingRun, IrrigationWithoutRoutingIsRefused) {
  ExampleBasin basin;
  basin.Replace("[routing_model]\n1", "[routing_model]\n0");
  testutil::ChangeDir cd(basin.dir.path());
  std::ostringstream console;
  DiagnosticsLog log("Tavrel_Diag.xml", DiagnosticsLog::DEBUG, &console);
  std::string program = "tavrelrzo", control = "basin.ctl";
  char* argv[] = {program.data(), control.data(), nullptr};
  int code = 0;
  try {
    ModellApplication app(&log, 2, argv, 1);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 60);
  EXPECT_NE(console.str().find("if irrigation is modelled, also routing has to be modelled!\n(Adress of array "
                               "maxirrig[] is NULL\n"),
            std::string::npos)
      << console.str().substr(console.str().size() > 2000 ? console.str().size() - 2000 : 0);
  EXPECT_NE(console.str().find("exceptions in ModellApplication::init() caught!"), std::string::npos);
}
