// The example basin with a lake: reservoir 1 at the outlet of the east subbasin lies as ponding water on
// three cells of its valley floor near the outlet (rows 18 and 19, ground 505.5 to 517.5 m), which the
// grid "lake_codes" marks with the reservoir's number. Their maximum ponding reaches up to one top at
// 520 m, so that the lake's surface is level; its initial 3000 m³ stand 0.3 m deep on the lowest cell.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "warmstart.h"

namespace testutil {

struct LakeCell {
  int row, column;  // from 1, row 1 at the top
};
inline const std::vector<LakeCell>& ExampleLakeCells() {
  static const std::vector<LakeCell> cells = {{18, 12}, {19, 12}, {19, 13}};
  return cells;
}
inline constexpr double kExampleLakeTop = 520.0;  // m a.s.l.

// The control file's lines for the lake: its grid and [lake_model] (the soil columns under the lake start
// saturated; the lake's initial volume is the reservoir's V0). The lake's tests follow it as the field's
// irrigation draws it down until it runs dry on day 2: the field's rule starts at 0.4 m, so that it
// irrigates long enough, and the brook exchanges no water with the groundwater here, which would give the
// east subbasin water enough to keep the lake from running dry.
inline Edits ExampleLakeEdits() {
  Edits edits = {{"2      surface water interaction:", "0      surface water interaction:"},
                 {"[standard_grids]\n18\n",
                  "[standard_grids]\n19\nlake_codes.asc lake_codes 0   the lake of reservoir 1 (code 1)\n"},
                 {"[special_output]",
                  "[lake_model]\n1      flow control\n1      initialization method: no change of the grids\n"
                  "0.08   albedo of open water\n0.001  roughness of open water\n"
                  "0      readgrids: the lake starts from V0\n\n[special_output]"}};
  for (const auto& edit : ExampleFieldIrrigatedLonger()) edits.push_back(edit);
  return edits;
}

// Writes "lake_codes.asc", which marks `cells` with reservoir 1, and sets their maximum ponding in
// "ponding.asc" (m) to `depth` of each cell (its ground from "dem.asc" given), in the grids folder of a copy
// of the example.
template <class Depth>
void AddLakeOnCells(const std::string& basinDirectory, const std::vector<LakeCell>& cells, Depth depth) {
  const std::string grids = basinDirectory + "/grids/";
  auto rowsOf = [](const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(text)) {
      std::istringstream in(line);
      std::vector<std::string> fields;
      for (std::string f; in >> f;) fields.push_back(f);
      rows.push_back(fields);
    }
    return rows;
  };
  auto write = [](const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + row[i];
      text += "\n";
    }
    WriteFile(path, text);
  };
  const auto dem = rowsOf(ReadFile(grids + "dem.asc"));
  auto ponding = rowsOf(ReadFile(grids + "ponding.asc"));
  auto codes = ponding;
  for (size_t r = 6; r < codes.size(); ++r)
    for (std::string& v : codes[r]) v = "-9999";
  for (const LakeCell& cell : cells) {
    const size_t r = size_t(5 + cell.row), c = size_t(cell.column - 1);
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(depth(std::stod(dem[r][c]))));
    ponding[r][c] = text;
    codes[r][c] = "1";
  }
  write(grids + "ponding.asc", ponding);
  write(grids + "lake_codes.asc", codes);
}

// The lake of ExampleLakeEdits: the maximum ponding of its cells raised up to the lake's top.
inline void AddExampleLake(const std::string& basinDirectory) {
  AddLakeOnCells(basinDirectory, ExampleLakeCells(), [](double ground) { return kExampleLakeTop - ground; });
}

// A lake as a user sets one up from the README: on the example's lowest cell, the outlet of the east
// subbasin, whose reservoir 1 it becomes, with the grid line and the README's [lake_model] snippet in
// basin.ctl and nothing else changed. Full at its maximum ponding, `depth` m over the cell's 10,000 m².
inline LakeCell OutletLakeCell() { return {20, 11}; }
inline Edits OutletLakeEdits() {
  return {{"[standard_grids]\n18\n", "[standard_grids]\n19\nlake_codes.asc lake_codes 0\n"},
          {"[special_output]",
           "[lake_model]\n1      flow control: lakes on\n1      initialization method: the grids stay as they are\n"
           "0.08   albedo of open water\n0.001  roughness length of open water (m)\n"
           "0      readgrids: a lake starts with its reservoir's V0\n\n[special_output]"}};
}
inline void AddOutletLake(const std::string& basinDirectory, double depth) {
  AddLakeOnCells(basinDirectory, {OutletLakeCell()}, [depth](double) { return depth; });
}

// A reservoir's or an abstraction's table (reservoir1.txt, abstraction1.txt) by its column names: one value
// per row, after its three head lines.
inline std::map<std::string, std::vector<double>> ReservoirColumns(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  std::map<std::string, std::vector<double>> columns;
  if (lines.size() < 3) return columns;
  std::vector<std::string> names;
  std::istringstream head(lines[0]);
  for (std::string name; head >> name;) names.push_back(name);
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    for (const std::string& name : names) {
      double v = 0;
      if (row >> v) columns[name].push_back(v);
    }
  }
  return columns;
}

}  // namespace testutil
