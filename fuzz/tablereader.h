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
    OpenControlFile();
  }
  ~TableReader() override { DropControlFile(); }
};

// Runs a table reader on the control file and frees the table it returns; an integer code must come with
// its FATAL entry.
template <class Read>
void ReadTable(const uint8_t* data, size_t size, const std::string& head, Read read) {
  Log log;
  TableReader reader(log.get(), data, size, head);
  try {
    delete[] read(reader);
  } catch (int code) {
    ExpectFatal(log, code);
  }
}

}  // namespace fuzz
