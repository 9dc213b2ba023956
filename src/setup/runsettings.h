// What the set-up hands to every model object of a run: the frame every model object holds (extent and
// rows, zone table, dates, shared tables, output modes and directories, report interval, stamp shift), the
// compiled control file, the solar position and the output list. The set-up's results (SetupSettings) and
// the settings of every sub-model's construction (SubmodelSettings) both hold it, so that the application
// passes it on whole.
#pragma once

#include <cstdint>
#include <string>

#include "framework/modelobject.h"
#include "framework/zonetypes.h"

// A null zone code map in the frame makes every sub-model inactive without reading anything.
struct RunSettings : RunFrame {
  std::string controlFile;  // the compiled control file every object reads
  double latitude = 0, longitude = 0, meridian = 0;  // degrees
  double timeShift = 0;                               // hours from data time to local time
  int32_t outputListCount = 0;
  int32_t* outputListCodes = nullptr;  // codes 1..count; element 0 receives the count

  // Another zone table in place of the set-up's: the subbasins of a soil model.
  void UseZones(ZoneRecord* table, int32_t* codeMap, int32_t count, int32_t largestCode) {
    zoneTable = table;
    zoneCodeMap = codeMap;
    zoneCount = count;
    largestZoneCode = largestCode;
  }
  // The start of the run in place of its end: routing dates its tables and inflows from the start.
  void EndAtStart() {
    endHour = startHour;
    endDay = startDay;
    endMonth = startMonth;
    endYear = startYear;
  }
};
