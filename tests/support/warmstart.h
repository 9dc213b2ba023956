// The example basin run through its whole period and, beside it, in parts: each part after the first
// continues from the state the part before it left (state grids and the state file, copied from that
// part's output into the input directory, and read modes switched to reading). A warm start must continue
// exactly: every dated row of the tables and point files that a part writes is the same text as the whole
// run's, and the grids, stacks and the state file at the end of the last part are the same bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "examplecopy.h"
#include "process.h"
#include "testutil.h"

namespace testutil {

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
  return {"theta.stk",    "hh.stk",        "hgeo.stk",     "qunten.stk",   "gwstand.bin",    "gwtheta.bin",
          "gwlevel.bin",  "deltagw.bin",   "pond.bin",     "si.bin",       "si_Layer_1.bin", "storage.ftz_0",
          "days.bin",     "age.bin",       "solid.bin",    "liquid.bin",   "total.bin",      "temper.stk",
          "nitunsat.stk", "nitinter.stk",  "nitsnow_.stk", "surfstor.bin", "rainpause.bin",  "ekin.bin",
          "tsbb.bin",     "sdisp.bin",     "nitSilti.stk", "gwhead.bin",   "gwhead_old.bin", "nit1grou.stk",
          // kept beside the state file: evapotranspiration's daily sunshine, the albedo the snow left and
          // the running amounts of irrigation's soil-water rules
          "storage.ftz_0_SSDTemp", "storage.ftz_0_albedo", "storage.ftz_0_irrigation_running"};
}

// Sets the value at `row` and `column` (from 1, the northern row first) and at `level` of a stack (0 for a
// grid) in a binary grid or stack file as the programs write them: a header of 12 doubles, then the rows,
// each cell's levels together. False when the file holds no such cell.
inline bool SetBinaryCell(const std::string& path, long row, long column, int level, double value) {
  std::string bytes = ReadFile(path);
  double header[12];
  if (bytes.size() < sizeof header) return false;
  std::memcpy(header, bytes.data(), sizeof header);
  const bool stack = path.ends_with(".stk");
  const size_t levels = stack ? size_t(header[11]) + 1 : 1;
  if (row < 1 || column < 1 || column > long(header[0]) || level < 0 || size_t(level) >= levels) return false;
  const size_t cell = size_t(row - 1) * size_t(header[0]) + size_t(column - 1);
  const size_t at = sizeof header + (cell * levels + size_t(level)) * sizeof value;
  if (at + sizeof value > bytes.size()) return false;
  std::memcpy(bytes.data() + at, &value, sizeof value);
  WriteFile(path, bytes);
  return true;
}

// The values of a binary grid or stack file as the programs write them (a header of 12 doubles, then the
// rows, each cell's levels together), and the number of values a cell has (1 for a grid); empty for a file
// without its header. WriteBinaryValues writes them back under the file's header.
inline std::vector<double> BinaryValues(const std::string& path, size_t& levels) {
  const std::string bytes = ReadFile(path);
  double header[12];
  if (bytes.size() < sizeof header) return {};
  std::memcpy(header, bytes.data(), sizeof header);
  std::vector<double> values((bytes.size() - sizeof header) / sizeof(double));
  const size_t cells = size_t(header[0]) * size_t(header[1]);
  levels = cells > 0 ? values.size() / cells : 0;
  std::memcpy(values.data(), bytes.data() + sizeof header, values.size() * sizeof(double));
  return values;
}
inline void WriteBinaryValues(const std::string& path, const std::vector<double>& values) {
  std::string bytes = ReadFile(path);
  bytes.resize(12 * sizeof(double));
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  WriteFile(path, bytes);
}

// Replaces the first value of the state file's line that carries `label` (e.g. " (QDd[0][1])") by
// `value`; false when no line carries it.
inline bool SetStateFileValue(const std::string& path, const std::string& label, const std::string& value) {
  std::string text = ReadFile(path);
  const size_t at = text.find(label);
  if (at == std::string::npos) return false;
  const size_t start = text.rfind('\n', at) + 1;
  text.replace(start, text.find(' ', start) - start, value);
  WriteFile(path, text);
  return true;
}

// Copies every file a run wrote into `outputFolder` into the input grids of the basin copied to `dir`, where
// a warm start reads them.
inline void CopyOutputsToGrids(const std::string& outputFolder, const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(outputFolder))
    std::filesystem::copy_file(e.path(), std::filesystem::path(dir) / "grids" / e.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
}

// A step of the example's month (June 2005, hourly steps) by its day and hour stamp.
struct StepOfMonth {
  int day = 1;
  int hour = 0;
  int Key() const { return day * 24 + hour; }
  StepOfMonth Before() const { return hour > 0 ? StepOfMonth{day, hour - 1} : StepOfMonth{day - 1, 23}; }
};

// Sets the start and the end step of [model_time] (its first, second, fifth and sixth line; the comments
// after the numbers stay); false when the section is not there.
inline bool SetModelTime(const std::string& path, StepOfMonth start, StepOfMonth end) {
  std::vector<std::string> lines = Lines(ReadFile(path));
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("[model_time]", 0) != 0) ++at;
  if (at + 6 >= lines.size()) return false;
  const std::pair<size_t, int> values[] = {{1, start.hour}, {2, start.day}, {5, end.hour}, {6, end.day}};
  for (const auto& [offset, value] : values) {
    std::string& line = lines[at + offset];
    const size_t rest = line.find_first_of(" \t");
    line = std::to_string(value) + (rest == std::string::npos ? std::string() : line.substr(rest));
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteFile(path, text);
  return true;
}

// The program that runs the parts and the example control file it runs.
struct ExampleProgram {
  std::string program;
  std::string control;
};

struct WarmStartRuns {
  ScratchDir whole, split;
  std::vector<std::string> problems;  // texts not found, failed runs, differences

#ifdef TAVRELRZO
  // `edits` apply to both; `stateFiles` are carried from the first half to the second, which starts on
  // `splitDay` of the example's month (the first half ends the day before).
  WarmStartRuns(const Edits& edits, const Edits& reading, const std::vector<std::string>& stateFiles,
                int splitDay)
      : WarmStartRuns(edits, reading, stateFiles, std::vector<StepOfMonth>{{splitDay, 0}}) {}

  // The run from `first` to `last`, whole and in parts that begin at the steps of `splits` (in order).
  // `edits` apply to every run, `reading` to the parts after the first; `stateFiles` are carried from
  // each part to the next.
  WarmStartRuns(const Edits& edits, const Edits& reading, const std::vector<std::string>& stateFiles,
                const std::vector<StepOfMonth>& splits, StepOfMonth first = {1, 0}, StepOfMonth last = {5, 23},
                const std::function<void(const ScratchDir&)>& prepare = nullptr)
      : WarmStartRuns(ExampleProgram{TAVRELRZO, "basin.ctl"}, edits, reading, stateFiles, splits, first, last,
                      prepare) {}
#endif

  // The same with `example.program` running `example.control` of the example basin.
  WarmStartRuns(const ExampleProgram& example, const Edits& edits, const Edits& reading,
                const std::vector<std::string>& stateFiles, const std::vector<StepOfMonth>& splits,
                StepOfMonth first = {1, 0}, StepOfMonth last = {5, 23},
                const std::function<void(const ScratchDir&)>& prepare = nullptr)
      : program_(example.program), control_(example.control), output_(ExampleOutputFolder(example.control)) {
    CopyExampleBasin(whole.path());
    CopyExampleBasin(split.path());
    if (prepare) {
      prepare(whole);
      prepare(split);
    }
    const std::string& control = control_;
    Note(EditFile(whole.file(control), edits));
    Note(EditFile(split.file(control), edits));
    if (!SetModelTime(whole.file(control), first, last) || !SetModelTime(split.file(control), first, last))
      problems.push_back("no [model_time] in the control file");
    Run(whole, "whole run");

    std::vector<StepOfMonth> starts{first};
    starts.insert(starts.end(), splits.begin(), splits.end());
    namespace fs = std::filesystem;
    for (size_t k = 0; k < starts.size(); ++k) {
      const bool lastPart = k + 1 == starts.size();
      const StepOfMonth end = lastPart ? last : starts[k + 1].Before();
      const std::string part = "part " + std::to_string(k + 1) + " (from day " + std::to_string(starts[k].day) +
                               " hour " + std::to_string(starts[k].hour) + ")";
      if (k > 0) {
        for (const std::string& f : stateFiles) {
          std::error_code ec;
          fs::copy_file(split.file(output_ + "/" + f), split.file("grids/" + f),
                        fs::copy_options::overwrite_existing, ec);
          if (ec) problems.push_back("state file not written by the part before " + part + ": " + f);
        }
        fs::rename(split.file(output_), split.file(output_ + "_part" + std::to_string(k)));
        fs::create_directory(split.file(output_));
        if (k == 1) Note(EditFile(split.file(control), reading));
      }
      SetModelTime(split.file(control), starts[k], end);
      Run(split, part.c_str());
      Compare(part, starts[k], end, lastPart);
    }
  }

private:
  std::string program_, control_, output_;  // output_: the control file's output folder

  void Note(const std::vector<std::string>& missing) {
    for (const std::string& m : missing) problems.push_back("not in the control file: " + m);
  }
  void Run(const ScratchDir& dir, const char* what) {
    const ProcessResult p = RunProcess(program_, {control_}, dir.path());
    if (p.exitCode != 0)
      problems.push_back(std::string(what) + " ended with " + std::to_string(p.exitCode) + ": " +
                         p.output.substr(p.output.size() > 1500 ? p.output.size() - 1500 : 0));
  }
  // The rows of a table or point file dated from `from` to `to` (dates in the first four fields).
  static std::vector<std::string> RowsBetween(const std::string& path, StepOfMonth from, StepOfMonth to) {
    std::vector<std::string> rows;
    for (const std::string& line : Lines(ReadFile(path))) {
      int y = 0, m = 0, d = 0, h = 0;
      if (std::sscanf(line.c_str(), "%d %d %d %d", &y, &m, &d, &h) != 4 || y <= 1000) continue;
      const int key = StepOfMonth{d, h}.Key();
      if (key >= from.Key() && key <= to.Key()) rows.push_back(line);
    }
    return rows;
  }
  // The rows of the part against the whole run's; at the end of the last part every other file too.
  void Compare(const std::string& part, StepOfMonth from, StepOfMonth to, bool lastPart) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(whole.file(output_))) {
      const std::string name = e.path().filename().string();
      const std::string a = e.path().string(), b = split.file(output_ + "/" + name);
      const std::string ext = e.path().extension().string();
      const bool rows = ext == ".sta" || ext == ".txt";
      if (!rows && !lastPart) continue;
      if (!fs::exists(b)) {
        problems.push_back(part + ": not written by the warm start: " + name);
        continue;
      }
      if (rows) {
        if (RowsBetween(a, from, to) != RowsBetween(b, from, to)) problems.push_back(part + ": rows differ: " + name);
      } else if (ReadFile(a) != ReadFile(b)) {
        problems.push_back(part + ": bytes differ: " + name);
      }
    }
  }
};

}  // namespace testutil
