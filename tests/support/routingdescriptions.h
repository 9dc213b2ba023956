// Routing descriptions without elements, run by either program on its example control file for its first
// day: a subbasin routed alone passes its runoff, a headwater routed alone before its outlet changes
// nothing of the routed discharge, and a headwater below its outlet or an outlet with two descriptions is
// refused.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "testutil.h"

namespace testutil {

// The values behind the four date columns of each data row of a statistics table.
inline std::vector<std::vector<double>> TableValues(const std::string& path) {
  std::vector<std::vector<double>> rows;
  const std::vector<std::string> lines = Lines(ReadFile(path));
  for (size_t i = 3; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<double> values;
    double v = 0;
    for (int column = 0; in >> v; ++column)
      if (column >= 4) values.push_back(v);
    rows.push_back(values);
  }
  return rows;
}

// `program` runs `control` of the example basin; `elements` are the lines of the example's description
// behind its "TG 2" line, `runoff` the table of the runoff routing takes.
inline void CheckDescriptionsWithoutElements(const std::string& program, const std::string& control,
                                             const std::string& elements, const std::string& runoff) {
  const std::string tg2 = "TG 2 (AE = 3.32, AF = 1)\n";
  using Edits = std::vector<std::pair<std::string, std::string>>;
  const Edits firstDay = {{"23    end hour\n5     end day", "23    end hour\n1     end day"}};
  const std::string twice = "subbasin 2 is the outlet of routing descriptions 1 and 2: a subbasin has one "
                            "description, which lists all its tributaries, inflows, abstractions and reservoirs\n";
  struct Case {
    const char* name;
    Edits edits;
    int status;
    std::string fatal;  // the FATAL entry of a refused description, as the console shows it
  } cases[] = {
      {"example", {}, 0, ""},
      {"headwater_before_its_outlet", {{tg2, "TG 1 (AE = 1.66, AF = 1)\n" + tg2}}, 0, ""},
      {"outlet_without_elements", {{tg2 + elements, tg2}}, 0, ""},
      // The descriptions are routed in their order: a headwater below its outlet is refused, not reordered.
      {"headwater_after_its_outlet", {{tg2 + elements, tg2 + elements + "TG 1 (AE = 1.66, AF = 1)\n"}}, 38,
       "[routing_model]: routing description 2 (TG 1) stands below routing description 1 (TG 2), which names "
       "subbasin 1 as its tributary: a tributary's description stands before the description of the subbasin it "
       "flows into\n"},
      {"outlet_named_twice_first_without_elements", {{tg2, tg2 + tg2}}, 41, twice},
      {"outlet_named_twice_second_without_elements", {{tg2 + elements, tg2 + elements + tg2}}, 41, twice},
  };
  std::vector<std::vector<double>> example;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    CopyExampleBasin(dir.path());
    std::string text = ReadFile(dir.file(control));
    for (const auto& edits : {firstDay, c.edits})
      for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
      }
    WriteFile(dir.file(control), text);
    const ProcessResult p = RunProcess(program, {control}, dir.path());
    ASSERT_EQ(p.exitCode, c.status) << Tail(p.output);
    if (c.status != 0) {
      EXPECT_NE(p.output.find(c.fatal), std::string::npos) << p.output;
      EXPECT_NE(p.output.find("Program aborted with exit code " + std::to_string(c.status) + "\n"), std::string::npos);
      continue;
    }
    const auto routed = TableValues(dir.file(ExampleOutputFolder(control) + "/routed.sta"));
    ASSERT_EQ(routed.size(), 24u);
    if (c.edits.empty()) {
      example = routed;
    } else if (std::string(c.name) == "headwater_before_its_outlet") {
      // Subbasin 1's own description hands its runoff on unchanged to the channel of subbasin 2.
      EXPECT_EQ(routed, example);
    } else {
      // Each subbasin's outlet passes its own runoff: nothing is routed into subbasin 2.
      const auto own = TableValues(dir.file(ExampleOutputFolder(control) + "/" + runoff));
      ASSERT_EQ(own.size(), routed.size());
      for (size_t k = 0; k < routed.size(); ++k)
        for (size_t i = 0; i < 2; ++i)
          EXPECT_NEAR(routed[k][i], own[k][i], 1e-5) << "row " << k << " subbasin " << i + 1;
    }
  }
}

}  // namespace testutil
