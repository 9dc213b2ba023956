// A model object for tests: its own log (console captured), registry and scratch directory.
#pragma once

#include <sstream>
#include <string>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "testutil.h"

namespace testutil {

struct TestModel : modelobject {
  explicit TestModel(DiagnosticsLog* l, const std::string& controlFile = "")
      : modelobject(l, controlFile.c_str(), 0, true, true, "", "") {
    moduleName = "testmodel";
  }
};

// Owns what a model object borrows: the log, the registry and a scratch directory.
struct ModelFixture {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  TestModel model{&log};

  ModelFixture() { model.registry = registry.data(); }

  // Opens a control file with the given text as the model's control file.
  void UseControlFile(const std::string& text) {
    const std::string path = dir.file("control.txt");
    WriteFile(path, text);
    model.controlFilePath = path;
    model.OpenControlFile();
  }
  ~ModelFixture() { model.DropControlFile(); }

  // The integer thrown by f (0 when none); the console text it produced is in `console`.
  template <class F>
  int CodeOf(F&& f) {
    return testutil::CodeOf(f);
  }
  std::string TakeConsole() {
    std::string s = console.str();
    console.str("");
    return s;
  }
};

}  // namespace testutil
