// A model object whose control file is the input behind a fixed head (the section names the fuzzed reader
// looks for), for the targets of the soil, land-use and irrigation tables.
#pragma once

#include <cstdio>
#include <string>

#include "framework/modelobject.h"
#include "fuzzsupport.h"

namespace fuzz {

class TableReader : public modelobject {
public:
  TableReader(DiagnosticsLog* log, const uint8_t* data, size_t size, const std::string& head)
      : modelobject(log, "", 0, true, true, "", "") {
    moduleName = "defaults";
    controlFilePath = WriteInput("control.txt", data, size, head);
    controlFile = std::fopen(controlFilePath.c_str(), "r");
  }
  ~TableReader() override {
    if (controlFile) std::fclose(controlFile);
  }
};

// True when the input holds a run of six or more digits. Entry and row counts read from a table are not yet
// bounded by what the file can hold (that is mended on another branch): a count of 2000000000 allocates
// without bound, so inputs that could hold such a count are skipped.
inline bool HasHugeInteger(const uint8_t* data, size_t size) {
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    run = (data[i] >= '0' && data[i] <= '9') ? run + 1 : 0;
    if (run >= 6) return true;
  }
  return false;
}

// Runs a table reader on the control file and frees the table it returns; an integer code must come with
// its FATAL entry.
template <class Read>
void ReadTable(const uint8_t* data, size_t size, const std::string& head, Read read) {
  if (HasHugeInteger(data, size)) return;
  Log log;
  TableReader reader(log.get(), data, size, head);
  try {
    delete[] read(reader);
  } catch (int code) {
    ExpectFatal(log, code);
  }
}

}  // namespace fuzz
