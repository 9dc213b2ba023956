// Regional superposition: further grids ("entities") formed as region-weighted sums of grids already
// registered, typically interpolated meteorological inputs. Every entity names its input grids and gives
// each input one weight per region of the region grid; a cell takes, for each of up to three regions the
// set-up assigns to it with a transition weight, the weighted sum of the inputs for that region times its
// transition weight. Each entity registers its result under its own name, writes it by its write code and
// keeps a zonal statistics table.
//
// The application constructs it after the meteorological inputs and before the precipitation correction;
// every step it calls RunStep after all inputs have interpolated, then (when this model is active) the
// precipitation correction of the grid, and later in the step WriteOutput; FlushStatistics at the end of a
// successful run or on request; DeleteModule at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/zonalstat.h"

// The ranking of the region grid's codes made by the set-up: region codes 1..largest code map to their
// region index 1..count in ascending order of codes, other codes to 0.
struct RegionRanking {
  int32_t count = 0;        // number of regions
  int32_t largestCode = 0;  // largest region code
  const int32_t* map = nullptr;  // indexed by code 0..largestCode; null: the run has no region grid
};

class RegionalSuperposition;

// One input grid of an entity with its weight for every region.
struct SuperpositionInput {
  std::string gridName;
  int index = 0;
  double** grid = nullptr;
  std::vector<int32_t> regionCodes;  // as listed: the region codes in ascending order
  std::vector<double> weights;       // 1..regions (index 0 unused), indexed by region index
};

// One entity: its inputs, its result grid and its statistics table.
class cSuperposition {
public:
  // Parses and checks the block text of the entity, registers the result grid, creates the statistics
  // table and binds the region layers. Failures are thrown as integer codes after their FATAL entry;
  // whatever was registered or allocated by then is released again first.
  cSuperposition(RegionalSuperposition& owner, const std::string& blockText);
  virtual ~cSuperposition();
  cSuperposition(const cSuperposition&) = delete;
  cSuperposition& operator=(const cSuperposition&) = delete;

  // Grid output by write code and the statistics row of the step computed last.
  virtual void WriteOutput();
  virtual void FlushStatistics();
  // The result grid of the step. Parallel over rows.
  virtual void Compute(long hour, long day, long month, long year);
  // Frees the result grid and its registry entry, releases the statistics table.
  virtual void Release();

  // ---- members ----
  std::string name;  // the entity name: grid name of the result
  std::vector<SuperpositionInput> inputs;
  std::string outputGridName;
  int32_t writeCode = 0;
  std::string statisticsName;
  int32_t statisticsCode = 0;
  int resultIndex = 0;
  double** result = nullptr;
  long resultFirstRow = 0, resultLastRow = 0;
  // Region layers k = 1..layers: the cell's k-th region code and its transition weight.
  int layers = 0;
  double** regionCode[4] = {};
  double** transitionWeight[4] = {};
  double** mpiRegions = nullptr;
  double** responseUnitGrid = nullptr;     // SpinUp's response units: the unit of every cell
  double** masterResponseUnits = nullptr;  // and nodata except at each unit's master cell
  int32_t processNumber = 0;
  int64_t hour = 0, day = 0, month = 0, year = 0;  // date of the step computed last

private:
  // Reads one "key = value;" statement sequence of the body into inputs and output settings.
  void ParseBody(const std::string& body);
  void CheckRegions(const SuperpositionInput& in, const std::vector<std::string>& items);
  void CheckWeights(SuperpositionInput& in, const std::vector<std::string>& items);
  void CheckWeightSums();
  void CreateResultGrid();
  void CreateStatistics();
  void BindRegionLayers();

  RegionalSuperposition& owner_;
  std::vector<ZoneRecord> zones_;  // the table's own copy of the zone table
  std::unique_ptr<zonalstatistic> statistics_;
  bool released_ = false;
};

class RegionalSuperposition : public teilmodellklasse {
public:
  // Reads [RegionalSuperposition] (flow control parameter and time interval, then "NumberOfEntities" and
  // one block per entity). Failures are thrown as integer codes.
  RegionalSuperposition(const SubmodelSettings& settings, const RegionRanking& regions,
                        const char* name = "RegionalSuperposition");
  ~RegionalSuperposition() override;

  void DeleteModule() override;
  // Stores the date (also when inactive) and computes every entity in list order.
  void RunStep(long hour, long day, long month, long year) override;
  virtual void WriteOutput();
  virtual void FlushStatistics();

  // ---- members ----
  int32_t regionCount = 0;  // nr
  int32_t largestRegionCode = 0;
  const int32_t* regionMap = nullptr;  // not owned; null: no region grid
  std::vector<int32_t> regionCodeOf;   // region index 1..nr -> its code
  int32_t entityCount = 0;
  std::vector<std::unique_ptr<cSuperposition>> entities;

private:
  // The next line of the section (at most 1200 characters at a time); false at the end of the file.
  bool ReadLine(std::string& line);
};
