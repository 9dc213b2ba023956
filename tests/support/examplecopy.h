// A copy of the example basin in a scratch directory, run by one of the programs as a process: its control
// file read, changed and written, and what a run leaves (the diagnostics file, the status file).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "testutil.h"

namespace testutil {

// Ends the run of `text`, an example control file, after day `day` of its five (June 1 to 5, 2005, with
// rain on days 2 to 4): at hour 23 of June `day`.
inline void EndExampleAfterDay(std::string& text, int day) {
  const std::string end = "23    end hour\n5     end day";
  const size_t at = text.find(end);
  ASSERT_NE(at, std::string::npos) << end;
  text.replace(at, end.size(), "23    end hour\n" + std::to_string(day) + "     end day");
}

// Texts of a control file and what replaces each.
using Edits = std::vector<std::pair<std::string, std::string>>;

// Replaces the first place of each `from` of `text` by its `to` (`edits`: Edits, or an array of such
// pairs); a text it does not hold fails the test.
template <class Pairs = Edits>
void ReplaceEach(std::string& text, const Pairs& edits) {
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
}

struct ExampleCopy {
  ScratchDir dir;
  std::string program;  // the executable
  std::string control;  // the example's control file of that program

  ExampleCopy(std::string programIn, std::string controlIn)
      : program(std::move(programIn)), control(std::move(controlIn)) {
    CopyExampleBasin(dir.path());
  }
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::string& interruptAfter = "") const {
    return RunProcess(program, args, dir.path(), input, interruptAfter);
  }
  // A file of the output folder of the example control file (and of the control files made from it).
  std::string Output(const std::string& name) const { return dir.file(ExampleOutputFolder(control) + "/" + name); }
  std::string Control() const { return ReadFile(dir.file(control)); }
  void WriteControl(const std::string& name, const std::string& text) const { WriteFile(dir.file(name), text); }
  // The example control file with one piece of it replaced.
  std::string Replaced(const std::string& from, const std::string& to) const {
    std::string text = Control();
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  bool WellFormed(const std::string& file = "Tavrel_Diag.xml") const {
    return std::system(("xmllint --noout '" + dir.file(file) + "' 2>/dev/null").c_str()) == 0;
  }
  // The first two lines of the run's status file in the output folder: its state and its exit status.
  std::string Status() const {
    const auto lines = Lines(ReadFile(Output("Tavrel_Run.status")));
    return lines.size() >= 2 ? lines[0] + "\n" + lines[1] : "";
  }
};

}  // namespace testutil
