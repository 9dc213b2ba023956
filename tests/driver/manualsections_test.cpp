// The README writes out the sections that no example control file shows, each with a snippet to paste into a
// control file. Every snippet, pasted into a copy of the example basin as its block says (with the grid lines
// the block names), must pass tavrelrzo's readers and do what it is there for: a snippet the readers refuse,
// or one that a renamed section would leave unread, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "examplecopy.h"
#include "examplelake.h"
#include "readmesnippet.h"
#include "testutil.h"

// A named namespace: the test programs are built as unity sources, where anonymous namespaces meet.
namespace manualsections {

namespace fs = std::filesystem;

// The headings of the blocks under "### Sections no example shows".
std::vector<std::string> BlockHeadings() {
  std::vector<std::string> headings;
  bool inside = false;
  for (const std::string& line : testutil::Lines(testutil::ReadFile(std::string(TAVREL_SOURCE_DIR) + "/README.md"))) {
    if (line.starts_with("## ") || line.starts_with("### ")) inside = line == "### Sections no example shows";
    if (inside && line.starts_with("#### ")) headings.push_back(line.substr(5));
  }
  return headings;
}

using testutil::SnippetOf;
using testutil::WriteConstantGrid;

// The first text in backticks in the README's block under "#### <heading>" that begins with `prefix`.
std::string CodeSpanOf(const std::string& heading, const std::string& prefix) {
  std::string text;
  for (const std::string& line : testutil::ReadmeBlock(heading)) text += line + " ";
  for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
    const size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string span = text.substr(at + 1, end - at - 1);
    if (span.starts_with(prefix)) return span;
    at = end;
  }
  ADD_FAILURE() << "no `" << prefix << "...` under #### " << heading;
  return "";
}

struct Case {
  const char* heading;
  double gridValue;  // of the grids the block names (the lake's grid is the example lake's)
  // Puts the snippet into the example's control file; the edits of the case come first.
  std::function<void(std::string& control, const std::string& snippet)> paste;
  std::function<void(const std::string& basin, const std::string& snippet)> prepare;
  const char* written;  // a file of the output folder, or of the working directory with "./", that shows it
};

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

void Append(std::string& control, const std::string& snippet) { control += "\n" + snippet; }

// The first word of the snippet's line `k` (0: the section's name).
std::string WordOfLine(const std::string& snippet, size_t k) {
  const auto lines = testutil::Lines(snippet);
  std::istringstream in(k < lines.size() ? lines[k] : "");
  std::string word;
  in >> word;
  return word;
}

TEST(ManualSections, EverySnippetPassesTheReaders) {
  const std::vector<Case> cases = {
      {"[ice_firn]", 1, Append, nullptr, "qglac_qsgl_.sta"},
      {"[permafrost]", 0.05, Append, nullptr, "thawdepth.sta"},
      {"The extra block of [snow_model]", 0,
       [](std::string& control, const std::string& snippet) {
         Replace(control, "1      method: temperature index", "5      method: energy balance");
         Replace(control, "0               start without snow\n", "0               start without snow\n" + snippet);
       },
       nullptr, "snowtemp.sta"},
      {"[multilayer_landuse]", 0, Append, nullptr, "si_Layer_2.sta"},
      {"[unsatzon_tuning]", 0, Append, nullptr, nullptr},
      {"[groundwater_tuning]", 0, Append, nullptr, nullptr},
      {"[lake_model]", 0, Append, [](const std::string& basin, const std::string&) { testutil::AddExampleLake(basin); },
       "./W_V_Table_01.dat"},
      {"[abstraction_rule_reservoir_<n>] and [abstraction_rule_abstraction_<n>]", 0,
       [](std::string& control, const std::string& snippet) {
         const size_t at = control.find("[abstraction_rule_reservoir_1]");
         ASSERT_NE(at, std::string::npos);
         control.replace(at, control.find("\n[", at + 1) + 1 - at, snippet);
         // The block writes the example's external abstraction out as one by rule, whose table the snippet
         // gives.
         Replace(control, "AL 1 (mode = extern abstraction1.txt Qmin = 0.002, f = 0.2, Qmax = 0.01 m3/s)",
                 CodeSpanOf("[abstraction_rule_reservoir_<n>] and [abstraction_rule_abstraction_<n>]",
                            "AL 1 (mode = extern_with_rule"));
       },
       nullptr, "reservoir1.txt"},
      {"[SpinUp]", 0, Append, nullptr, "All_HydrologicResponseUnits"},
      {"[ExternalCoupling]", 0, Append,
       [](const std::string& basin, const std::string& snippet) {
         // The other model has its grids ready (the semaphore file of line 2): the run reads them at its
         // first step and ends before the next interval, whatever its letter.
         testutil::WriteFile(basin + "/" + WordOfLine(snippet, 2), "ready\n");
       },
       "./ready.sem"},
  };
  // Every block has its case here.
  const std::vector<std::string> headings = BlockHeadings();
  EXPECT_EQ(headings.size(), cases.size());
  for (const std::string& heading : headings)
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return heading == c.heading; }))
        << "no case pastes the snippet of #### " << heading;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    const testutil::ReadmeSnippet snippet = SnippetOf(c.heading);
    ASSERT_FALSE(snippet.text.empty());
    testutil::ExampleCopy example(TAVRELRZO, "basin.ctl");
    const std::string basin = example.dir.path();
    std::string control = example.Control();
    // One step: what is read is read at the set-up, and a step shows the set-up holds.
    Replace(control, "23    end hour\n5     end day", "0     end hour\n1     end day");
    if (!snippet.gridLines.empty()) {
      std::string lines;
      for (const std::string& line : snippet.gridLines) {
        lines += line + "\n";
        const std::string file = line.substr(0, line.find(' '));
        if (!fs::exists(basin + "/grids/" + file)) WriteConstantGrid(basin, file, c.gridValue);
      }
      Replace(control, "[standard_grids]\n18\n",
              "[standard_grids]\n" + std::to_string(18 + snippet.gridLines.size()) + "\n" + lines);
    }
    c.paste(control, snippet.text);
    if (c.prepare) c.prepare(basin, snippet.text);
    example.WriteControl("pasted.ctl", control);
    const testutil::ProcessResult p = example.Run({"pasted.ctl"});
    EXPECT_EQ(p.exitCode, 0) << p.output.substr(p.output.size() > 3000 ? p.output.size() - 3000 : 0);
    if (c.written) {
      const std::string written = c.written;
      const std::string path =
          written.starts_with("./") ? example.dir.file(written.substr(2)) : example.Output(written);
      EXPECT_TRUE(fs::exists(path)) << path;
    }
  }
}

}  // namespace manualsections
