// A set-up object for tests: its own log (console captured), registry and scratch directory.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diaglog.h"
#include "setup/defltuzr.h"
#include "testutil.h"

namespace testutil {

struct SetupFixture {
  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), DiagnosticsLog::DEBUG, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  int32_t error = -1;
  defaultini ini{&error, &log, "", nullptr, 200, 2, registry.data()};

  SetupFixture() { console.str(""); }
  ~SetupFixture() { ini.ReleaseSetupGrids(); }

  // Writes a control file and makes it the object's control file.
  std::string Control(const std::string& text, const std::string& name = "control.txt") {
    const std::string path = dir.file(name);
    WriteFile(path, text);
    ini.controlFilePath = path;
    return path;
  }
  // Writes a control file and opens it as the object's open control file.
  void OpenControl(const std::string& text) {
    Control(text);
    ini.OpenControlFile();
  }

  // The integer thrown by f (0 when none).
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
