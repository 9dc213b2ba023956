// The set-up of a run, one numbered step per call, and what it hands to the application.
#include <memory>

#include "framework/diaglog.h"
#include "framework/zonalstat.h"
#include "setup/defltuzr.h"
#include "tables/codecheck.h"
#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"

// Builds a run's set-up as a state machine: each InitStep call does the work of one state and
// moves setupState on, so the caller repeats it until done is 1. The early states read the control
// file and code tables, the later ones load, check and derive grids, which are found again through
// the registry. CreateGridStatistics then attaches zonal statistics to the registered grids, and
// GetSettings hands the results over as plain pointers. ReleaseOwned frees the irrigation table
// and other tables here, so whoever holds the settings must be finished with them before
// DeleteModule runs.
void defaultini::InitStep(int32_t& done) {
  done = 0;
  switch (setupState) {
    case 0: {
      // The output folder comes first, from the compiled text in memory: the application makes the run's
      // status file there before the set-up writes anything else (the compiled file next).
      pathCopy = controlFilePath;
      const std::string userPath = controlFilePath;
      CompileControlText(userPath);
      // From here on readers open the compiled name; pathCopy takes the same name and is what
      // GetSettings passes on as the control file.
      controlFilePath = compiledName;
      pathCopy = controlFilePath;
      ReadOutputFolder();
      minToIntEndHours = minToIntEnd / 60.0;
      break;
    }
    case 1:
      WriteCompiledControlFile();
      ReadOutputSettings(controlFilePath);
      // Worked out again because ReadOutputSettings has run since state 0; 90 minutes give 1.5
      // hours.
      minToIntEndHours = minToIntEnd / 60.0;
      // The file stays open across calls until state 5 closes it. ReadRadiationCorrection, for
      // one, seeks its keyword without opening anything itself.
      OpenControlFile();
      ReadGridLists();
      break;
    case 2:
      ReadModelTime();
      SetEndDate(endYear, endMonth, endDay, endHour);
      break;
    case 3:
      multilayerLanduseTable = ReadMultilayerLanduseTable(*this);
      landuseTable = ReadLanduseTable(*this, soilModelKind);
      break;
    case 4:
      soilTable = ReadSoilTable(*this, soilModelKind);
      break;
    case 5:
      // State 15 uses this flag to choose between checking the irrigation codes and dropping the
      // table.
      irrigationFlag = 0;
      irrigationTable = ReadIrrigationTable(*this, soilModelKind, irrigationFlag);
      ReadRadiationCorrection();
      CloseControlFile();
      break;
    case 6:
      LoadZoneGrid();
      break;
    case 7:
      // The relative cell areas are made later (state 10): every cell of a zone counts 1 here.
      RankZoneCodes(registry, nullptr, ncols, nrows, nodata);
      break;
    case 8:
      LoadSetupGrids();
      break;
    case 9:
      if (int i = SetupGridIndex(grids::kRelCellArea)) relCellArea = registry[i].grid;
      break;
    case 10:
      MakeCellSizeGrids();
      break;
    case 11:
      MakeCoordinateGrids();
      break;
    case 12:
      elevationModel = ElevationModelEntry().grid;
      maxElevation = GridMaximum(2);
      break;
    case 13: {
      const int landuse = SetupGridIndex(grids::kLanduse);
      CheckLanduseCodes(*this, landuse, landuseTable, multilayerLanduseTable, layerGrids);
      // The index is kept because the single-layer branch below renames the entry.
      landuseCodeGrid = landuse;
      KeepCheckedCopy(landuse);
      if (landuse) {
        if (multilayerLanduseTable) {
          layerGrids = MakeLayerLanduseGrids(*this, multilayerLanduseTable, standardGridCount);
          // Layers count from 1 and element 0 is no layer of its own, so three elements mean two
          // layers.
          layerCount = int32_t(layerGrids.size()) - 1;
        } else {
          // One vegetation layer: the land-use grid is its own layer grid, under the layer's name.
          layerGrids.assign(2, registry[landuse].grid);
          registry[landuse].gridName = LayerGridName(grids::kLanduse, 1).str();
          layerCount = 1;
        }
      } else {
        // With a layer count of 0, state 14 makes no parameter grids.
        layerGrids.clear();
        layerCount = 0;
      }
      break;
    }
    case 14:
      if (layerCount > 0) {
        *log << "generateMultiLayerParameterGrids..." << "[end-entry]";
        generateMultiLayerParameterGrids(layerCount);
        *log << "...ok" << "[end-entry]";
      }
      break;
    case 15:
      if (irrigationFlag) {
        *log << "check_irrig_Codes" << "[end-entry]";
        irrigationCodeGrid = SetupGridIndex(grids::kIrrigationCodes);
        CheckIrrigationCodes(*this, irrigationCodeGrid, irrigationTable);
        KeepCheckedCopy(irrigationCodeGrid);
        *log << "...ok" << "[end-entry]";
      } else {
        delete[] irrigationTable;
        // The null lets ReleaseOwned delete the pointer again without harm, and GetSettings then
        // passes on no table.
        irrigationTable = nullptr;
      }
      break;
    case 16:
      *log << "check_SOIL_Codes..." << "[end-entry]";
      soilCodeGrid = SetupGridIndex(grids::kSoilTypes);
      CheckSoilCodes(*this, soilCodeGrid, soilTable);
      KeepCheckedCopy(soilCodeGrid);
      *log << "...ok" << "[end-entry]";
      break;
    case 17:
      if (soilModelKind == 1) {
        *log << "make_nFK_kWert_and_Na..." << "[end-entry]";
        make_nFK_kWert_and_Na();
        *log << "...ok" << "[end-entry]";
      }
      break;
    case 18:
      *log << "make_Slope_and_Aspect..." << "[end-entry]";
      make_Slope_and_Aspect();
      *log << "...ok" << "[end-entry]";
      break;
    case 19:
      *log << "check_ice_firn_grid..." << "[end-entry]";
      check_ice_firn_grid();
      *log << "...ok" << "[end-entry]";
      break;
    case 20:
      *log << "MakeRegionWeightGrids..." << "[end-entry]";
      // This step opens the control file in its own scope, since state 5 has closed the shared
      // one.
      MakeRegionWeightGrids();
      *log << "...ok" << "[end-entry]";
      break;
    case 21:
      break;
    case 22:
      *log << "GetCouplingParameters..." << "[end-entry]";
      GetCouplingParameters();
      *log << "...ok" << "[end-entry]";
      break;
    default:
      // Reached with setupState 23, on the 24th call. The return skips the increment, so further
      // calls end here again and report done.
      CloseControlFile();
      SetReportInterval(1);
      done = 1;
      return;
  }
  ++setupState;
}

void defaultini::make_nFK_kWert_and_Na() {
  // The lambda lends this object's WriteOnce to a function outside the class.
  MakeSoilDerivedGrids(*this, soilTable, standardGridCount, [this](int index) { WriteOnce(index); });
}

// Only logs when the grid is absent; the run goes on. The search stops at the first entry without
// a file name, so named entries must stand without gaps.
void defaultini::check_ice_firn_grid() {
  int i = 1;
  for (; i < kRegistryFull - 1; ++i) {
    if (registry[i].fileName.empty()) break;
    if (registry[i].gridName == grids::kIceFirn) return;
  }
  *log << "INFO: ice-grid not found in memory (at position " << i << ")" << "[end-entry]";
}

void defaultini::CreateGridStatistics() {
  const int last = LastSetupIndex();
  for (int i = 2; i <= last; ++i) {
    GridEntry& e = registry[i];
    // Entries that already have a table are passed over, so a repeated call creates no second one.
    if (e.statisticsFileName.empty() || e.statisticsTable) continue;
    e.statisticsZoneGrid = zoneGrid;
    e.statisticsCodeMap = zoneCodeMap;
    // Each grid gets its own copy of the zone records, with area and cell sums starting at 0, so
    // statistics of different grids do not share sums. Element 0 is copied too, hence the extra
    // record. The zones must be ranked before this point.
    auto* zones = new ZoneRecord[size_t(zoneCount) + 1];
    for (int z = 0; z <= zoneCount; ++z) {
      zones[z] = zoneTable[z];
      zones[z].areaSum = zones[z].cellCount = 0;
    }
    e.statisticsZoneTable = zones;
    char fileName[kMaxLine + 1];
    // A name longer than kMaxLine characters is cut to fit the buffer.
    std::snprintf(fileName, sizeof fileName, "%s", e.statisticsFileName.c_str());
    int result = 0;
    auto* table = new zonalstatistic(result, log, static_cast<StatRegistryEntry*>(statisticsRegistry),
                                     statisticsCapacity, relCellArea, nrows, ncols, zones, zoneCount,
                                     e.statisticsCode, 5, fileName, outputDirectory.c_str(), outputListCount,
                                     outputListCodes.data());
    // Stored before the result is tested, so that ReleaseOwned can still find and free the table
    // after the throw.
    e.statisticsTable = table;
    if (result != 0) throw result;
    table->WriteHeader(e.gridName.c_str(), "(default)", static_cast<StatRegistryEntry*>(statisticsRegistry),
                       statisticsCapacity);
  }
}

SetupSettings defaultini::GetSettings() {
  SetupSettings s;
  // The cast assigns the base part alone; the remaining members are filled one by one below.
  static_cast<RunFrame&>(s) = *this;  // extent, zones, dates, shared tables, output modes, directories
  // The set-up's own progress lines keep their own interval; the model objects get that of [output_interval].
  s.reportInterval = outputReportInterval;
  s.controlFile = pathCopy;
  s.warningSwitch = stationWarningSwitch;
  s.thirdOutputValue = thirdOutputValue;
  s.meteoCount = meteoCount;
  s.meteoNames = meteoNames;
  s.latitude = latitude;
  s.longitude = longitude;
  s.meridian = referenceMeridian;
  s.timeShift = timeShift;
  s.outputListCount = outputListCount;
  // Points into this object's vector, so it holds only while the vector is neither resized nor
  // destroyed.
  s.outputListCodes = outputListCodes.empty() ? nullptr : outputListCodes.data();
  s.standardGridCount = standardGridCount;
  s.variableGridCount = variableGridCount;
  // Other soil model kinds get null even if a table was read; it is still owned and freed here.
  s.irrigationTable = soilModelKind == 2 ? irrigationTable : nullptr;
  return s;
}

void defaultini::DeleteModule() {
  // The stage days are written, and the table entries let go of the per-cell arrays, before the tables go.
  WriteFinalStageDays();
  ReleaseLanduseParameterGrids();
  ReleaseOwned();
  modelobject::DeleteModule();
}

// Pointers are nulled after deletion, so a second call does not free the tables twice.
void defaultini::ReleaseOwned() {
  ReleaseCoupling();
  delete[] multilayerLanduseTable;
  delete[] landuseTable;
  delete[] soilTable;
  delete[] irrigationTable;
  multilayerLanduseTable = nullptr;
  landuseTable = nullptr;
  soilTable = nullptr;
  irrigationTable = nullptr;
  // Drops the pointers only; with one vegetation layer they refer to the registry's own land-use
  // grid.
  layerGrids.clear();
  const int last = LastSetupIndex();
  for (int i = 1; i <= last; ++i) {
    GridEntry& e = registry[i];
    // The statistics table goes before the zone records it was built on. The casts restore the
    // real types, which delete needs to run the right destructors.
    if (auto* table = static_cast<zonalstatistic*>(e.statisticsTable)) {
      table->Release();
      delete table;
      e.statisticsTable = nullptr;
    }
    delete[] static_cast<ZoneRecord*>(e.statisticsZoneTable);
    e.statisticsZoneTable = nullptr;
  }
  // Comes last because the loop above still reads the registry entries.
  if (registry) ReleaseSetupGrids();
}
