// The example basin copied into a scratch directory (the working directory for the scope) and a set-up
// object for its control file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/diaglog.h"
#include "framework/zonetypes.h"
#include "setup/defltuzr.h"
#include "testutil.h"

namespace testutil {

struct ExampleSetup {
  ScratchDir dir;
  ChangeDir cd{dir.path()};
  std::ostringstream console;
  DiagnosticsLog log{dir.file("diag.xml"), 4, &console};
  std::vector<GridEntry> registry = MakeGridRegistry();
  std::vector<StatRegistryEntry> stats = std::vector<StatRegistryEntry>(kStatRegistryCapacity + 1);
  int32_t error = -1;
  std::unique_ptr<defaultini> ini;

  explicit ExampleSetup(int kind = 2) {
    testutil::CopyExampleBasin(dir.path());
    ini = std::make_unique<defaultini>(&error, &log, "basin.ctl", stats.data(), kStatRegistryCapacity, kind,
                                       registry.data());
  }
  int Run() {
    try {
      int32_t done = 0;
      while (!done) ini->InitStep(done);
      ini->CreateGridStatistics();
    } catch (int code) {
      return code;
    }
    return 0;
  }
  int Index(const char* name) const {
    for (int i = 1; i < kRegistryFull; ++i)
      if (registry[size_t(i)].gridName == name) return i;
    return 0;
  }
  // The control file is read only by Run(): these change it before.
  // The soil table of tavreltkz's example (one line per soil type) in place of tavrelrzo's blocks, which
  // tavreltkz refuses.
  void UseTopmodelSoilTable() {
    auto section = [](const std::string& text) {
      const size_t at = text.find("[soil_table]");
      return std::pair{at, text.find("\n[", at) - at};
    };
    const std::string tkz = ReadFile(dir.file("basin_tkz.ctl"));
    std::string text = ReadFile(dir.file("basin.ctl"));
    const auto [from, length] = section(text);
    const auto [tkzFrom, tkzLength] = section(tkz);
    text.replace(from, length, tkz.substr(tkzFrom, tkzLength));
    WriteFile(dir.file("basin.ctl"), text);
  }
  void Append(const std::string& text) { WriteFile(dir.file("basin.ctl"), ReadFile(dir.file("basin.ctl")) + text); }
  void Replace(const std::string& from, const std::string& to) {
    std::string text = ReadFile(dir.file("basin.ctl"));
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(dir.file("basin.ctl"), text);
  }
};

}  // namespace testutil
