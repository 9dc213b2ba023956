// What the set-up hands to every model object of a run: its extent and rows, zone table, dates, output list,
// solar position, shared tables and directories. The set-up's results (SetupSettings) and the settings of
// every sub-model's construction (SubmodelSettings) both hold it, so that the application passes it on
// whole.
#pragma once

#include <cstdint>
#include <string>

#include "framework/modelobject.h"
#include "framework/zonetypes.h"

struct RunSettings {
  std::string controlFile;     // the compiled control file every object reads
  int32_t reportInterval = 0;  // hours between progress entries
  double minToIntEnd = 0;      // minutes from the hour stamp of the meteorological data to the end of the step
  double latitude = 0, longitude = 0, meridian = 0;  // degrees
  double timeShift = 0;                               // hours from data time to local time
  int32_t outputListCount = 0;
  int32_t* outputListCodes = nullptr;  // codes 1..count; element 0 receives the count
  // Zone table: a null code map makes every sub-model inactive without reading anything.
  ZoneRecord* zoneTable = nullptr;
  int32_t* zoneCodeMap = nullptr;
  RowExtent* rowExtents = nullptr;
  int32_t zoneCount = 0, largestZoneCode = 0;
  int32_t ncols = 0, nrows = 0, firstRow = 0, lastRow = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0, nodata = kNodata;
  int64_t startHour = 0, startDay = 0, startMonth = 0, startYear = 0;
  int64_t endHour = 0, endDay = 0, endMonth = 0, endYear = 0;
  LanduseTableEntry* landuseTable = nullptr;
  SoilTableEntry* soilTable = nullptr;
  MultilayerLanduseEntry* multilayerLanduseTable = nullptr;
  bool writeAsciiGrids = false, writeDoubleGrids = false;
  std::string inputDirectory, outputDirectory;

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
