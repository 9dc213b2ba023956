// The example basin run through its whole period and, beside it, split at a step into two runs, the
// second continuing from the state the first left (state grids and the state file, copied from the first
// run's output into the input directory, and read modes switched to reading). A warm start must continue
// exactly: the grids, stacks and the state file at the end are the same bytes, and every dated row of the
// tables and point files from the second run's start on is the same text.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "testutil.h"

namespace testutil {

using Edits = std::vector<std::pair<std::string, std::string>>;

// Replaces each `from` of the file by its `to`; returns the texts that were not found.
inline std::vector<std::string> EditFile(const std::string& path, const Edits& edits) {
  std::string text = ReadFile(path);
  std::vector<std::string> missing;
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    if (at == std::string::npos) {
      missing.push_back(from);
      continue;
    }
    text.replace(at, from.size(), to);
  }
  WriteFile(path, text);
  return missing;
}

// The east field's soil-moisture rule starting at a suction of 0.4 m instead of the example's 0.5 m. The
// shallow tables of the example's columns feed the field's root zone, which stays wetter than 0.5 m after
// the first hours; the tests that follow the field's irrigation (a split inside it, a lake it draws dry)
// need it to last into day 3.
inline Edits ExampleFieldIrrigatedLonger() { return {{"1 field 3 2 0.5 0.1", "1 field 3 2 0.4 0.1"}}; }

// The switches that make a run of the example read the state an earlier run wrote at its end (the soil
// columns with their temperatures, the interception storages, the snow cover and the tracers they hold,
// silting-up's crust and the water left on the surface), and the files of that state.
inline Edits ExampleStateReading() {
  return {{"0               read control parameter for storage grids: compute the initial state",
           "1               read control parameter for storage grids: from the files of an earlier run"},
          {"0      start with empty storages", "1      read the storages"},
          {"0               start without snow", "1               read the snow state"},
          {"0               read control parameter for storage grids: start from 0",
           "1               read control parameter for storage grids: the crust of an earlier run"},
          {"readcode = 0 defaultValue = 0 writecode = 3", "readcode = 1 writecode = 3"},
          {"0      grid read parameter: heads from the soil columns' table",
           "1      grid read parameter: heads and tracers of an earlier run"}};
}
inline std::vector<std::string> ExampleStateFiles() {
  return {"theta.stk",    "hh.stk",        "hgeo.stk",     "qunten.stk",   "gwstand.asc",    "gwtheta.asc",
          "gwlevel.asc",  "deltagw.asc",   "pond.asc",     "si.asc",       "si_Layer_1.asc", "storage.ftz_0",
          "days.asc",     "age.asc",       "solid.asc",    "liquid.asc",   "total.asc",      "temper.stk",
          "nitunsat.stk", "nitinter.stk",  "nitsnow_.stk", "surfstor.asc", "rainpause.asc",  "ekin.asc",
          "tsbb.asc",     "sdisp.asc",     "nitSilti.stk", "gwhead.asc",   "gwhead_old.asc", "nit1grou.stk"};
}

struct WarmStartRuns {
  ScratchDir whole, split;
  std::vector<std::string> problems;  // texts not found, failed runs, differences

  // `edits` apply to both; `stateFiles` are carried from the first half to the second, which starts with
  // the step of `splitHour` on `splitDay` of the example's month (the first half ends with the step before).
  // `prepare`, when given, changes the inputs of both copies of the basin before they run.
  WarmStartRuns(const Edits& edits, const Edits& reading, const std::vector<std::string>& stateFiles,
                int splitDay, int splitHour = 0, const std::function<void(const ScratchDir&)>& prepare = nullptr) {
    CopyExampleBasin(whole.path());
    CopyExampleBasin(split.path());
    if (prepare) {
      prepare(whole);
      prepare(split);
    }
    Note(EditFile(whole.file("basin.ctl"), edits));
    Edits first = edits;
    const std::string endDay = "23    end hour\n5     end day";
    const std::string firstEnd = splitHour == 0
                                     ? "23    end hour\n" + std::to_string(splitDay - 1) + "     end day"
                                     : std::to_string(splitHour - 1) + "    end hour\n" + std::to_string(splitDay) +
                                           "     end day";
    first.push_back({endDay, firstEnd});
    Note(EditFile(split.file("basin.ctl"), first));
    Run(whole, "whole run");
    Run(split, "first half");
    namespace fs = std::filesystem;
    for (const std::string& f : stateFiles) {
      std::error_code ec;
      fs::copy_file(split.file("output/" + f), split.file("grids/" + f), fs::copy_options::overwrite_existing, ec);
      if (ec) problems.push_back("state file not written by the first half: " + f);
    }
    fs::rename(split.file("output"), split.file("output_first"));
    fs::create_directory(split.file("output"));
    Edits second = reading;
    second.push_back({"0     start hour\n1     start day",
                      std::to_string(splitHour) + "     start hour\n" + std::to_string(splitDay) + "     start day"});
    second.push_back({firstEnd, endDay});
    Note(EditFile(split.file("basin.ctl"), second));
    Run(split, "second half");
    Compare(splitDay, splitHour);
  }

private:
  void Note(const std::vector<std::string>& missing) {
    for (const std::string& m : missing) problems.push_back("not in the control file: " + m);
  }
  void Run(const ScratchDir& dir, const char* what) {
    const ProcessResult p = RunProcess(TAVRELRZO, {"basin.ctl"}, dir.path());
    if (p.exitCode != 0)
      problems.push_back(std::string(what) + " ended with " + std::to_string(p.exitCode) + ": " +
                         p.output.substr(p.output.size() > 1500 ? p.output.size() - 1500 : 0));
  }
  // The rows of a table or point file dated from the given step on (dates in the first four fields).
  static std::vector<std::string> RowsFrom(const std::string& path, int day, int hour) {
    std::vector<std::string> rows;
    for (const std::string& line : Lines(ReadFile(path))) {
      int y = 0, m = 0, d = 0, h = 0;
      if (std::sscanf(line.c_str(), "%d %d %d %d", &y, &m, &d, &h) == 4 && y > 1000 &&
          (d > day || (d == day && h >= hour)))
        rows.push_back(line);
    }
    return rows;
  }
  void Compare(int splitDay, int splitHour) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(whole.file("output"))) {
      const std::string name = e.path().filename().string();
      const std::string a = e.path().string(), b = split.file("output/" + name);
      if (!fs::exists(b)) {
        problems.push_back("not written by the warm start: " + name);
        continue;
      }
      const std::string ext = e.path().extension().string();
      if (ext == ".sta" || ext == ".txt") {
        const auto ra = RowsFrom(a, splitDay, splitHour), rb = RowsFrom(b, splitDay, splitHour);
        if (ra != rb) problems.push_back("rows differ: " + name);
      } else if (ReadFile(a) != ReadFile(b)) {
        problems.push_back("bytes differ: " + name);
      }
    }
  }
};

}  // namespace testutil
