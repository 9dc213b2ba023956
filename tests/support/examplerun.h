// The example basin run by tavrelrzo inside the test's own process, so that the models can be looked at
// between their steps: every line the log writes reaches the test as soon as it is complete.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "testutil.h"

namespace testutil {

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
inline bool IsProgressOf(const std::string& line, const std::string& model) {
  return line.rfind(std::string(20 - model.size(), ' ') + model + " ", 0) == 0 &&
         line.find("(time of meteo data)") != std::string::npos;
}

// The first grid registered under `name` in the application's registry: the one every model finds.
inline double** GridOf(ModellApplication& app, const char* name) {
  for (size_t i = 1; i < app.registry.size(); ++i)
    if (app.registry[i].gridName == name) return app.registry[i].grid;
  ADD_FAILURE() << name;
  return nullptr;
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
  // application, `atEnd` the application after its last step, before it ends the run, and `atStart` (if
  // given) the application once it is built, before its first step.
  void Run(const std::function<void(ModellApplication&, const std::string&)>& onLine,
           const std::function<void(ModellApplication&)>& atEnd,
           const std::function<void(ModellApplication&)>& atStart = nullptr) {
    testutil::ChangeDir cd(dir.path());
    LineHook hook;
    std::ostream console(&hook);
    DiagnosticsLog log("Tavrel_Diag.xml", DiagnosticsLog::DEBUG, &console);
    std::string program = "tavrelrzo", control = "basin.ctl";
    char* argv[] = {program.data(), control.data(), nullptr};
    ModellApplication app(&log, 2, argv, 1);
    if (atStart) atStart(app);
    hook.onLine = [&](const std::string& line) { onLine(app, line); };
    EXPECT_EQ(app.run(), 0);
    hook.onLine = nullptr;
    atEnd(app);
    app.ClearMemory();
  }
};

}  // namespace testutil
