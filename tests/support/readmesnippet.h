// The README's blocks of the sections that no example control file shows ("#### [section]"), each with a
// snippet to paste into a control file and the grid lines that switch it on, and the pasting of one into a
// copy of the example basin, as a user of the manual would paste it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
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

// The block's snippet (its first indented lines, the indent taken off) and the grid lines the paragraph
// before it gives in backticks ("With the grid lines `a.asc A 1` and `b.asc B 1`:").
struct ReadmeSnippet {
  std::string text;
  std::vector<std::string> gridLines;
};
inline ReadmeSnippet SnippetOf(const std::string& heading) {
  const auto block = ReadmeBlock(heading);
  ReadmeSnippet s;
  size_t k = 0;
  while (k < block.size() && !block[k].starts_with("    ")) ++k;
  EXPECT_LT(k, block.size()) << "no snippet under #### " << heading;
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

}  // namespace testutil
