// The README's blocks of the sections that no example control file shows ("#### [section]"), each with a
// snippet to paste into a control file and the grid lines that switch it on, and the pasting of one into a
// copy of the example basin, as a user of the manual would paste it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace testutil {

// The README's block under the heading "#### <heading>": the lines up to the next heading.
inline std::vector<std::string> ReadmeBlock(const std::string& heading) {
  const auto lines = Lines(ReadFile(std::string(TAVREL_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.starts_with("#")) {
      if (inside) break;
      inside = line == "#### " + heading;
      continue;
    }
    if (inside) block.push_back(line);
  }
  return block;
}

// The block's snippet (its first indented lines, the indent taken off; with `nth` the snippet after `nth`
// others) and the grid lines the paragraph before it gives in backticks ("With the grid lines `a.asc A 1` and
// `b.asc B 1`:").
struct ReadmeSnippet {
  std::string text;
  std::vector<std::string> gridLines;
};
inline ReadmeSnippet SnippetOf(const std::string& heading, int nth = 0) {
  const auto block = ReadmeBlock(heading);
  ReadmeSnippet s;
  size_t k = 0;
  for (int skipped = 0;; ++skipped) {
    while (k < block.size() && !block[k].starts_with("    ")) ++k;
    if (skipped == nth) break;
    while (k < block.size() && block[k].starts_with("    ")) ++k;
  }
  EXPECT_LT(k, block.size()) << "no snippet " << nth << " under #### " << heading;
  size_t end = k;
  while (end > 0 && block[end - 1].empty()) --end;
  std::string paragraph;
  for (size_t p = end; p > 0 && !block[p - 1].empty(); --p) paragraph = block[p - 1] + " " + paragraph;
  if (paragraph.find("grid line") != std::string::npos) {
    static const std::regex code("`([^`]+)`");
    for (auto m = std::sregex_iterator(paragraph.begin(), paragraph.end(), code); m != std::sregex_iterator(); ++m)
      s.gridLines.push_back((*m)[1].str());
  }
  for (; k < block.size() && block[k].starts_with("    "); ++k) s.text += block[k].substr(4) + "\n";
  return s;
}

// A grid of the example's raster holding one value in every cell, written as grids/<name> of the basin.
inline void WriteConstantGrid(const std::string& basin, const std::string& name, double value) {
  const auto lines = Lines(ReadFile(basin + "/grids/zones.asc"));
  std::ostringstream out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k < 6) {
      out << lines[k] << "\n";
      continue;
    }
    std::istringstream row(lines[k]);
    for (std::string x; row >> x;) out << value << " ";
    out << "\n";
  }
  WriteFile(basin + "/grids/" + name, out.str());
}

// Puts grid lines at the head of [standard_grids] of a control file's text, counting them in.
inline void AddStandardGrids(std::string& control, const std::vector<std::string>& gridLines) {
  const std::string head = "[standard_grids]\n";
  const size_t at = control.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t count = at + head.size(), end = control.find('\n', count);
  const int n = std::stoi(control.substr(count, end - count));
  std::string lines;
  for (const std::string& line : gridLines) lines += line + "\n";
  control.replace(count, end + 1 - count, std::to_string(n + int(gridLines.size())) + "\n" + lines);
}

// The README's [permafrost] snippet pasted into the control file `control` of the example basin copied to
// `basin`: its two grid lines (their grids holding the thaw coefficient `alpha`, m per √day, and the start
// of the thaw depth `start`, m, in every cell) and the section at the end.
inline void PasteReadmePermafrost(const std::string& basin, const std::string& control, double alpha, double start) {
  const ReadmeSnippet s = SnippetOf("[permafrost]");
  ASSERT_EQ(s.gridLines.size(), 2u);
  for (const std::string& line : s.gridLines) {
    const std::string file = line.substr(0, line.find(' '));
    WriteConstantGrid(basin, file, line.find("ThawCoeffPermaFrost") != std::string::npos ? alpha : start);
  }
  std::string text = ReadFile(basin + "/" + control);
  AddStandardGrids(text, s.gridLines);
  text += "\n" + s.text;
  WriteFile(basin + "/" + control, text);
}

// The README's snippet of dynamic glaciers pasted into `controlFile` of the example basin copied to `basin`,
// as a user would paste it: its two grid lines, whose grids make the static glaciers of ice_firn.asc (the
// valley's upper rim) glaciers of one code per subbasin covering their cells of row 1 wholly, of row 2 by
// 0.6 and of row 3 by 0.3 (or, with `wholeCells`, every glacier cell wholly: the 0/1 outline a user
// usually has), and the section. In basin_tkz.ctl the table of the water moved by glacier
// resizing follows the other optional tables of [soil_model]; in a control file of tavrelrzo (basin.ctl)
// silting-up and overland flow are switched off, which dynamic glaciers refuse (code 2), and the soil
// columns write that table beside sb2.sta (sb2_immo.sta). Each of `edits` replaces a text of the pasted
// control file.
using TextEdits = std::vector<std::pair<std::string, std::string>>;
inline void PasteReadmeDynamicGlaciers(const std::string& basin, const TextEdits& edits = {},
                                       const std::string& controlFile = "basin_tkz.ctl", bool wholeCells = false) {
  const ReadmeSnippet s = SnippetOf("[ice_firn]", 1);
  ASSERT_EQ(s.gridLines.size(), 2u);
  const auto ice = Lines(ReadFile(basin + "/grids/ice_firn.asc"));
  const auto zones = Lines(ReadFile(basin + "/grids/zones.asc"));
  std::string shares, codes;
  for (size_t k = 0; k < ice.size(); ++k) {
    if (k < 6) {
      shares += ice[k] + "\n";
      codes += ice[k] + "\n";
      continue;
    }
    std::istringstream a(ice[k]), z(zones[k]);
    std::string v, code;
    while (a >> v && z >> code) {
      const bool outside = v == "-9999", glacier = v == "1";
      const char* share = k == 6 || wholeCells ? "1" : k == 7 ? "0.6" : "0.3";
      shares += (outside ? "-9999" : glacier ? share : "0") + std::string("\t");
      codes += (outside ? "-9999" : glacier ? code : "0") + std::string("\t");
    }
    shares += "\n";
    codes += "\n";
  }
  for (const std::string& line : s.gridLines) {
    const std::string file = line.substr(0, line.find(' '));
    WriteFile(basin + "/grids/" + file, line.find("GlacierCodes") != std::string::npos ? codes : shares);
  }
  std::string control = ReadFile(basin + "/" + controlFile);
  AddStandardGrids(control, s.gridLines);
  TextEdits all;
  if (controlFile == "basin_tkz.ctl") {
    const std::string transit =
        "qdtransit.sta 2001  runoff on its way to the outlet (flow-time zones and linear storages, mm)\n";
    all.push_back({transit, transit + "resized.sta 2001  water of the soil and the leaves moved by glacier resizing\n"});
  } else {
    for (const char* section : {"[SiltingUpModel]\n", "[SurfaceRoutingModel]\n"})
      all.push_back({std::string(section) + "1      flow control", std::string(section) + "0      flow control: off"});
  }
  all.insert(all.end(), edits.begin(), edits.end());
  control += "\n" + s.text;
  for (const auto& [from, to] : all) {
    const size_t e = control.find(from);
    ASSERT_NE(e, std::string::npos) << from;
    control.replace(e, from.size(), to);
  }
  WriteFile(basin + "/" + controlFile, control);
}

// The edits of PasteReadmeDynamicGlaciers that bring the glaciers' yearly update to the end of 3 June, in a
// cold spell (the temperatures of the stations halved and below 0 °C, so that little melts and most falls as
// snow) in which a cover of more than 5 mm turns into glacier: the glaciers grow, new ones start on open
// ground, snow moves onto them, and the soil and the leaves of the ground they take leave the soil model.
inline TextEdits ColdGlacierYear() {
  return {{"30 9           GMBEvalDay", "3 6            GMBEvalDay"},
          {"1000 0.25      maxSnowPackToCreateGlacier", "5 0.25         maxSnowPackToCreateGlacier"},
          {"1.0    scaling factor\ntemperature.sta", "-0.5   scaling factor\ntemperature.sta"}};
}

// The edits of PasteReadmeDynamicGlaciers that bring the glaciers' yearly update to the end of 3 June in a
// warm spell (the temperatures of the stations 1.5 times as high): the glaciers lose mass in the days
// before it and give ground back.
inline TextEdits WarmGlacierYear() {
  return {{"30 9           GMBEvalDay", "3 6            GMBEvalDay"},
          {"1.0    scaling factor\ntemperature.sta", "1.5    scaling factor\ntemperature.sta"}};
}

}  // namespace testutil
