/*
 * Forms additional grids as region-weighted sums of registered grids. The constructor of
 * RegionalSuperposition reads the control file section, cuts it into blocks and builds one
 * cSuperposition from each; that entity checks its lists, registers a result grid and opens a
 * statistics table. In each step RunStep fills the result grids in list order, and WriteOutput
 * then writes them and their zonal means, so it has to follow RunStep. Entities reach the
 * registry, zone grid, region map and row range through owner_, which must outlive them. Fatal
 * errors are thrown as integers, and each constructor undoes its own work before passing them on.
 */
#include "meteo/superpos.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "framework/responseunit.h"
#include "framework/sectionkeys.h"
#include "meteo/stationfile.h"

namespace {

constexpr int kEntityStatisticsDecimals = 4;
// Room for 1200 characters and the terminating null; snprintf cuts a longer name.
constexpr size_t kEntityStatisticsNameBytes = 1201;
// Weights of one region must sum to 1 within this tolerance.
constexpr double kWeightSumTolerance = 0.0001;

const char* const kWhite = " \t\r\n\v\f";

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(kWhite);
  // Without this return a blank text would call substr with npos, which throws std::out_of_range.
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

// The first word of a value text.
std::string FirstWord(const std::string& s) {
  const size_t b = s.find_first_not_of(kWhite);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_first_of(kWhite, b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// One "key = value;" statement of an entity body.
struct Statement {
  std::string key;
  // Kept as written, blanks included; FirstWord or ListItems strips it, depending on the key.
  std::string value;
};

// Splits a body into its statements at ";". The key is the whole text before the first "=" of a
// statement, so a key word is only ever matched as itself, never inside a grid or file name
// ("p_regions", "weights.asc"). A last statement without ";" runs to the end of the body; pieces without
// "=" carry no setting.
std::vector<Statement> Statements(const std::string& body) {
  std::vector<Statement> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find(';', start);
    if (end == std::string::npos) end = body.size();
    const std::string piece = body.substr(start, end - start);
    const size_t eq = piece.find('=');
    // Only the first "=" splits, so any further one stays in the value. For the body "regions = 1
    // 2; ; writecode = 3" this yields the keys "regions" and "writecode"; the blank piece between
    // the semicolons has no "=" and is dropped.
    if (eq != std::string::npos) out.push_back(Statement{Trim(piece.substr(0, eq)), piece.substr(eq + 1)});
    // After a last statement without ";" this becomes size() + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

// Newlines separate items as blanks do, so a long list may run over several lines of the block.
std::vector<std::string> ListItems(const std::string& value) {
  std::vector<std::string> items;
  SplitString(value, "\n\t ;,", items, false);
  return items;
}

bool ParseInt(const std::string& token, int64_t& v) { return meteo::ParseLong(token, v); }

}  // namespace

// ================================================================ cSuperposition

cSuperposition::cSuperposition(RegionalSuperposition& owner, const std::string& blockText) : owner_(owner) {
  try {
    // 1. The entity name: the first word of the block, ending before "{".
    const size_t open = blockText.find('{');
    // The search starts at the "{", so a "}" standing before it does not count as the closing one.
    const size_t close = open == std::string::npos ? std::string::npos : blockText.find('}', open);
    const size_t nameStart = blockText.find_first_not_of(kWhite);
    if (nameStart != std::string::npos && nameStart < open) {
      // "{" ends the name as well, so "rain{" and "rain {" both give "rain". With no "{" or blank
      // behind it the name runs to the end of the text, which lets the message below still show
      // it.
      const size_t nameEnd = blockText.find_first_of(" \t\r\n\v\f{", nameStart);
      name = blockText.substr(nameStart, nameEnd - nameStart);
    }
    if (open == std::string::npos || close == std::string::npos)
      owner_.ControlFileError("\"{\" opening the entity " + name + " in ", "[" + owner_.moduleName + "] ");
    if (name.empty())
      owner_.ControlFileError("name of an entity before \"{\" in ", "[" + owner_.moduleName + "] ");
    // Models find the result by its name, and a search by name ends at the first grid of that name: under
    // a name that is registered already (an input, another entity) no model would ever read the result.
    if (owner_.LookupGrid(GivenGridName(name), false))
      ThrowFatal(owner_.log, 17, "FATAL: error in control file, entity ", name, " in [", owner_.moduleName,
                 "]: a grid named ", name, " is registered already, the models would not read the entity's result!");
    // Without a region grid there are no regions to weight the inputs by.
    if (!owner_.regionMap)
      ThrowFatal(owner_.log, 134, "FATAL: \nerror reading regions in ", owner_.moduleName, " entity: ", name,
                 "\nthe run has no region grid, so the inputs cannot be weighted by regions\n");

    // 2. The process region.
    if (const int i = owner_.LookupGrid(grids::kMPIRegions, false)) mpiRegions = owner_.registry[i].grid;
    // The value a cell of mpiRegions must hold to be computed and counted by this entity.
    processNumber = 0;

    // 3. to 5. Inputs, weights and output settings.
    ParseBody(blockText.substr(open + 1, close - open - 1));

    // 6. to 8.
    CreateResultGrid();
    // The order of these steps matters: ParseBody has looked up the inputs before the result is
    // registered, so an entity can never find its own result as an input. A failure from here on
    // finds the grid already registered, and Release takes it out again.
    CreateStatistics();
    BindRegionLayers();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the grid and its
    // registry entry have to be given back here.
    Release();
    throw;
  }
}

cSuperposition::~cSuperposition() {
  // An entity that was never released (a run that did not end through DeleteModule) still frees its grid;
  // the registry may already be gone, so it is not touched.
  if (!released_ && result) owner_.memory_handling::FreeMatrix(result, resultFirstRow, resultLastRow, 1, owner_.ncols);
  result = nullptr;
}

void cSuperposition::ParseBody(const std::string& body) {
  const std::string& module = owner_.moduleName;
  const std::string section = "[" + module + "] ";
  struct RawInput {
    std::string grid;
    std::vector<std::string> regions, weights;
    bool haveRegions = false, haveWeights = false;
  };
  // The statements are first only collected, then resolved in a second pass. "regions" and
  // "weights" may therefore stand in either order behind their "entityinputgrid", while
  // CheckWeights still runs after CheckRegions.
  std::vector<RawInput> raw;
  std::string outputs[4];
  bool haveOutput[4] = {};
  static const char* const kOutputKeys[4] = {"outputgrid", "writecode", "outputtable", "statcode"};

  UnreadKeys unread(owner_.log, "entity " + name + " of [" + module + "]",
                    "entityinputgrid, regions, weights, outputgrid, writecode, outputtable, statcode");
  for (const Statement& s : Statements(body)) {
    if (s.key == "entityinputgrid") {
      raw.push_back(RawInput{FirstWord(s.value), {}, {}, false, false});
    } else if (s.key == "regions" || s.key == "weights") {
      const bool regions = s.key == "regions";
      if (raw.empty())
        owner_.ControlFileError("\"entityinputgrid\" before \"" + s.key + "\" in entity " + name + " of ", section);
      // A list belongs to the input named last before it.
      RawInput& in = raw.back();
      bool& have = regions ? in.haveRegions : in.haveWeights;
      if (have)
        owner_.ControlFileError("a single \"" + s.key + "\" for input " + in.grid + " in entity " + name + " of ",
                                section);
      // Set even for an empty list, so a second list for the same input is refused whatever the
      // first one held.
      have = true;
      (regions ? in.regions : in.weights) = ListItems(s.value);
    } else {
      bool taken = false;
      for (int k = 0; k < 4; ++k)
        if (s.key == kOutputKeys[k]) {
          if (haveOutput[k])
            owner_.ControlFileError(std::string("a single \"") + kOutputKeys[k] + "\" in entity " + name + " of ",
                                    section);
          haveOutput[k] = true;
          outputs[k] = FirstWord(s.value);
          taken = true;
        }
      // An unknown key does not stop the run; it is handed to the collector of unread keys.
      if (!taken) unread.Passed(s.key + " =");
    }
  }

  // Every input in list order: its grid, its region list, its weights.
  for (RawInput& r : raw) {
    SuperpositionInput in;
    in.gridName = r.grid;
    // Entities are built in list order and register their results at once, so an input may name
    // the result of an entity further up, but not of one further down.
    in.index = owner_.FindGrid(GivenGridName(r.grid));
    in.grid = owner_.registry[in.index].grid;
    // An input whose list was never given arrives here with an empty one. The count check refuses
    // it, because a run with a region map has at least one region.
    CheckRegions(in, r.regions);
    for (const std::string& item : r.regions) {
      int64_t code = 0;
      // The return value needs no test: CheckRegions has let through only items that are numbers
      // between 1 and the largest region code, which also makes the cast below exact.
      ParseInt(item, code);
      in.regionCodes.push_back(int32_t(code));
    }
    CheckWeights(in, r.weights);
    inputs.push_back(std::move(in));
  }
  // Has to wait until all inputs are read, since the weights of one region are spread over them.
  CheckWeightSums();

  for (int k = 0; k < 4; ++k)
    if (!haveOutput[k] || outputs[k].empty())
      owner_.ControlFileError(std::string("\"") + kOutputKeys[k] + "\" of entity " + name + " in ", section);
  outputGridName = outputs[0];
  statisticsName = outputs[2];
  // The codes are 32-bit integers: a larger number is refused rather than cut to another code.
  auto code32 = [&](const std::string& value, const char* key) {
    int64_t code = 0;
    if (!ParseInt(value, code))
      owner_.ControlFileError(std::string("\"") + key + "\" (an integer) of entity " + name + " in ", section);
    // For example 3000000000 is above 2147483647 and ends here; a plain cast would commonly turn
    // it into -1294967296.
    if (code < INT32_MIN || code > INT32_MAX)
      owner_.ControlFileRangeError(std::string("\"") + key + "\" of entity " + name + " in ", section, INT32_MIN,
                                   INT32_MAX);
    return int32_t(code);
  };
  writeCode = code32(outputs[1], "writecode");
  statisticsCode = code32(outputs[3], "statcode");
}

// Demands that the list names every region code in ascending order, by checking that the item at
// position p maps to region index p. With the codes 3, 7 and 12 in the grid, "3 7 12" passes. "3 5
// 12" fails at position 2, as 5 maps to 0 and is unknown. "7 3 12" fails at position 1, as 7 maps
// to index 2, and the message names the expected code 3.
void cSuperposition::CheckRegions(const SuperpositionInput& in, const std::vector<std::string>& items) {
  const std::string& module = owner_.moduleName;
  const int32_t nr = owner_.regionCount;
  if (int64_t(items.size()) != nr)
    ThrowFatal(owner_.log, 134, "FATAL: \nerror reading regions in ", module, " entity: ", name, ", inputgrid ",
               in.gridName, "\nThe number of regions here (", int64_t(items.size()),
               ") does not equal the number of", "\nregions in the regiongrid (", nr, ")\n");
  for (int32_t p = 1; p <= nr; ++p) {
    const std::string& item = items[size_t(p - 1)];
    int64_t code = 0;
    const bool number = ParseInt(item, code);
    int32_t index = 0;
    // The range is tested before the map is read, as the map holds only the entries 0 to
    // largestRegionCode. A word or a code outside the range keeps index 0 and is reported as
    // unknown.
    if (number && code >= 1 && code <= owner_.largestRegionCode) index = owner_.regionMap[code];
    if (index == p) continue;
    if (index < 1 || index > nr)
      ThrowFatal(owner_.log, 134, "FATAL: \nerror reading regions in ", module, " entity: ", name, ", inputgrid ",
                 in.gridName, "\nregion on position ", p, " was read as ", number ? std::to_string(code) : item,
                 "\nThere is now region with this code in the region grid\n",
                 "\nOnly the region codes from the region grid must be listet in ascending order here\n",
                 "regardless of their actual weight for this superposition instance\n");
    ThrowFatal(owner_.log, 134, "FATAL: \nerror reading regions in ", module, " entity: ", name, ", inputgrid ",
               in.gridName, "\nregion on position ", p, " in the region list should have value ",
               owner_.regionCodeOf[size_t(p)], "\nbut was read as ", code,
               "\nAll regions must be listet in ascending order here\n",
               "regardless of their actual weight for this superposition instance\n");
  }
}

// Stores the weight at position p under region index p. This is right only because CheckRegions
// has already forced the region list of the same input into index order.
void cSuperposition::CheckWeights(SuperpositionInput& in, const std::vector<std::string>& items) {
  const std::string& module = owner_.moduleName;
  const int32_t nr = owner_.regionCount;
  if (int64_t(items.size()) != nr)
    ThrowFatal(owner_.log, 135, "FATAL: \nerror reading weights for regions in ", module, " entity: ", name,
               ", inputgrid ", in.gridName, "\nThe number of regions (", nr, ") does not equal the number of weights (",
               int64_t(items.size()), ")\n");
  // One entry more than there are regions, so that Compute can index directly with the region
  // index from the map; entry 0 stays unused.
  in.weights.assign(size_t(nr) + 1, 0.0);
  for (int32_t p = 1; p <= nr; ++p) {
    double w = 0;
    if (!meteo::ParseDouble(items[size_t(p - 1)], w))
      ThrowFatal(owner_.log, 135, "FATAL: \nerror reading weights for regions in ", module, " entity: ", name,
                 ", inputgrid ", in.gridName, "\nweight on position ", p, " was read as ", items[size_t(p - 1)],
                 ", which is no number\n");
    in.weights[size_t(p)] = w;
  }
}

void cSuperposition::CheckWeightSums() {
  const int32_t nr = owner_.regionCount;
  for (int32_t r = 1; r <= nr; ++r) {
    double sum = 0;
    for (const SuperpositionInput& in : inputs) sum += in.weights[size_t(r)];
    // Written as a negated "<=" so that a sum that is not a number fails as well.
    if (!(std::fabs(sum - 1.0) <= kWeightSumTolerance))
      ThrowFatal(owner_.log, 135, "FATAL: \nerror reading weights for regions in ", owner_.moduleName, "\nentity: ",
                 name, "\nregion ", r, ": The sum of all weights is not 1.0 but ", sum, " \n");
  }
}

void cSuperposition::CreateResultGrid() {
  const int index = owner_.FreeGridIndex();
  // Index 0 stands for "no grid" throughout this code, so usable indices run from 1 to
  // kRegistryFull - 1.
  if (index < 1 || index >= kRegistryFull)
    ThrowFatal(owner_.log, 12, "FATAL: no free grid anymore, allowed number of grids is ", kRegistryFull, "!");
  // Kept in the entity because the matrix must be freed with the same row bounds it was allocated
  // with.
  resultFirstRow = owner_.firstRowOfProcess;
  resultLastRow = owner_.lastRowOfProcess;
  const int32_t ncols = owner_.ncols;
  result = owner_.matrix(resultFirstRow, resultLastRow, 1, ncols, owner_.nrows);
  double** zone = owner_.zoneGrid;
  const double nodata = owner_.nodata;
  // Cells outside all zones get nodata once, here; Compute skips them and never writes them again.
  // Zone cells that belong to another process are skipped as well and keep this 0.
  for (long r = resultFirstRow; r <= resultLastRow; ++r)
    for (int c = 1; c <= ncols; ++c) result[r][c] = zone[r][c] == nodata ? nodata : 0.0;
  owner_.RegisterGrid(index, outputGridName.c_str(), result, nullptr, 0, GivenGridName(name), writeCode, resultFirstRow,
                      resultLastRow);
  // Set only after registering succeeded. If RegisterGrid throws, the index is still 0 and Release
  // frees the matrix without touching the registry.
  resultIndex = index;
}

// Gives the table zone records of its own, with only code and area share copied, so that its sums
// do not mix with those of other tables. The table receives a pointer into zones_, so that vector
// must not be resized while the table exists.
void cSuperposition::CreateStatistics() {
  zones_.assign(size_t(owner_.zoneCount) + 1, ZoneRecord{});
  // Without a zone table the records keep their default values.
  for (int i = 0; i <= owner_.zoneCount && owner_.zoneTable; ++i) {
    zones_[size_t(i)].code = owner_.zoneTable[i].code;
    zones_[size_t(i)].relArea = owner_.zoneTable[i].relArea;
  }
  std::vector<char> fileName(kEntityStatisticsNameBytes, '\0');
  std::snprintf(fileName.data(), fileName.size(), "%s", statisticsName.c_str());
  int rc = 0;
  statistics_ = std::make_unique<zonalstatistic>(
      rc, owner_.log, owner_.statRegistry, owner_.statRegistrySize, owner_.relCellArea, owner_.nrows, owner_.ncols,
      zones_.data(), owner_.zoneCount, statisticsCode, kEntityStatisticsDecimals, fileName.data(),
      owner_.outputDirectory.c_str(), owner_.outputListCount, owner_.outputListCodes);
  // The table's constructor reports failure through rc; thrown as an integer, it takes the same
  // path through Release as the fatal errors.
  if (rc != 0) throw rc;
  statistics_->WriteHeader(name.c_str(), owner_.moduleName.c_str(), owner_.statRegistry, owner_.statRegistrySize);
}

// Binds the grids that tell Compute which regions a cell belongs to and how strongly. Entry 0 of
// both name lists is a filler, so that the index equals the layer number k.
void cSuperposition::BindRegionLayers() {
  static constexpr RegistryGridName kCodes[4] = {grids::kNoGrid, grids::kRegressionRegions,
                                                 grids::kRegressionRegions2, grids::kRegressionRegions3};
  static constexpr RegistryGridName kWeights[4] = {grids::kNoGrid, grids::kRegressionWeights1,
                                                   grids::kRegressionWeights2, grids::kRegressionWeights3};
  const int32_t nr = owner_.regionCount;
  // With two regions only layers 1 and 2 are bound, and the grids of the third are not looked up
  // at all.
  layers = nr < 3 ? nr : 3;
  for (int k = 1; k <= layers; ++k) {
    regionCode[k] = owner_.registry[owner_.FindGrid(kCodes[k])].grid;
    transitionWeight[k] = owner_.registry[owner_.FindGrid(kWeights[k])].grid;
  }
  // In other runs masterResponseUnits stays null, and Compute leaves out the copy from the master
  // cells.
  if (owner_.spinUpSwitch != 0 && owner_.responseUnits) {
    responseUnitGrid = owner_.registry[owner_.FindGrid(grids::kHydrologicResponseUnits)].grid;
    masterResponseUnits = owner_.registry[owner_.FindGrid(grids::kMasterHydrologicResponseUnits)].grid;
  }
}

// Each cell gets the sum over its region layers and over the inputs of value * weight * transition
// weight. Take inputs of 10 and 20, with weights 0.8 and 0.2 in region 1 and 0.4 and 0.6 in region
// 2: the regions give 12 and 16, and transition weights of 0.75 and 0.25 make it 9 + 4 = 13. The
// sum is not divided by the transition weights, so it relies on them adding up to 1.
void cSuperposition::Compute(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  // The table is reset here and not in WriteOutput, so every WriteOutput needs a Compute of its
  // own before it.
  if (statistics_) statistics_->ResetStep();

  const long firstRow = owner_.firstRowOfProcess, lastRow = owner_.lastRowOfProcess;
  const RowExtent* extents = owner_.rowExtents;
  double** zone = owner_.zoneGrid;
  double** regions = mpiRegions;
  const double process = processNumber;
  const double nodata = owner_.nodata;
  const int32_t* map = owner_.regionMap;
  const double largest = owner_.largestRegionCode;
  const int L = layers;
  const size_t n = inputs.size();
  const SuperpositionInput* in = inputs.data();
  // A thread writes only to the result rows it is given and reads everything else, so the loop
  // needs no locks.
  double** out = result;

#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(firstRow, lastRow, owner_.ncols))
  for (long r = firstRow; r <= lastRow; ++r) {
    const RowExtent e = extents[r];
    const double* z = zone[r];
    const double* reg = regions ? regions[r] : nullptr;
    // The promise that this row overlaps nothing else read here holds because the inputs were
    // bound before the result matrix was allocated.
    double* __restrict o = out[r];
    for (int c = e.first; c <= e.last; ++c) {
      if (z[c] == nodata) continue;
      if (reg && reg[c] != process) continue;
      double sum = 0;
      bool missing = false;
      for (int k = 1; k <= L; ++k) {
        // The k-th region code of the cell, truncated; codes below 1 (also "no further region") add nothing.
        const double code = regionCode[k][r][c];
        // Tested before the cast: a nodata value or one that is not a number fails the condition
        // and never becomes an index. "largest + 1" leaves room for the truncation: with 12 as the
        // largest code, 12.9 passes and counts as 12.
        if (!(code >= 1 && code < largest + 1)) continue;
        const int32_t region = map[int32_t(code)];
        // Codes that lie between existing ones, but name no region, map to 0.
        if (region <= 0) continue;
        const double transition = transitionWeight[k][r][c];
        for (size_t i = 0; i < n; ++i) {
          const double v = in[i].grid[r][c];
          // An input without a value here leaves the cell without one: nodata never enters as a number.
          if (!(v > nodata)) {
            // This applies even if the input's weight for the region is 0. The remaining inputs
            // are still visited, but the cell's outcome is settled.
            missing = true;
            continue;
          }
          sum += v * in[i].weights[size_t(region)] * transition;
        }
      }
      // A cell with no usable region code in any layer ends with 0, not with nodata.
      o[c] = missing ? nodata : sum;
    }
  }
  // With SpinUp's response units the models below compute a unit at its master cell and copy the results
  // to its other cells, water included: a member cell must show the water its master received, or the
  // tables would book water that no model had (the cells of a unit lie in different regions).
  if (masterResponseUnits)
    CopyFromMasterCells(owner_, responseUnitGrid, masterResponseUnits, {ResponseUnitCopy{result, nullptr, 0}});
}

void cSuperposition::WriteOutput() {
  if (!result) return;
  owner_.AggregateGrid(resultIndex, 1, false);
  if (!statistics_) return;
  double** zone = owner_.zoneGrid;
  const double nodata = owner_.nodata;
  for (long r = owner_.firstRowOfProcess; r <= owner_.lastRowOfProcess; ++r) {
    const RowExtent e = owner_.rowExtents[r];
    for (int c = e.first; c <= e.last; ++c) {
      const double z = zone[r][c];
      if (z == nodata) continue;
      // The same test as in Compute; without it the zeros left in the cells of other processes
      // would pull the means down.
      if (mpiRegions && mpiRegions[r][c] != processNumber) continue;
      if (!(result[r][c] > nodata)) continue;  // a cell without a value stays out of the means
      const int32_t zoneIndex = ZoneIndexOf(owner_.zoneCodeMap, owner_.largestZoneCode, z);
      // Zone codes without an index in the table are left out; every other cell enters with the
      // same weight of 1.
      if (zoneIndex > 0) statistics_->Add(r, c, zoneIndex, result[r][c], 1.0);
    }
  }
  statistics_->WriteStep(long(year), long(month), long(day), long(hour), 1);
}

void cSuperposition::FlushStatistics() {
  if (statistics_) statistics_->Flush();
}

// May be called repeatedly: the flag makes later calls return at once, and the destructor then
// leaves the grid alone.
void cSuperposition::Release() {
  if (released_) return;
  released_ = true;
  if (result) {
    owner_.memory_handling::FreeMatrix(result, resultFirstRow, resultLastRow, 1, owner_.ncols);
    // The entry is removed only if it still holds this very grid, so an index that has since
    // passed to another grid is not cleared by mistake.
    if (resultIndex > 0 && owner_.registry && owner_.registry[resultIndex].grid == result)
      owner_.UnregisterGrid(resultIndex);
    result = nullptr;
  }
  resultIndex = 0;
  // The table goes before zones_, because it works on the records in that vector.
  if (statistics_) {
    statistics_->Release();
    statistics_.reset();
  }
  zones_.clear();
  zones_.shrink_to_fit();
}

// ================================================================ RegionalSuperposition

RegionalSuperposition::RegionalSuperposition(const SubmodelSettings& s, const RegionRanking& regions,
                                             const char* name)
    : teilmodellklasse(s, name, true) {
  if (flowControl == 0) return;  // inactive: nothing more is read
  try {
    *log << "file " << "superpos" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    // Without a region grid regionMap stays null. A section with 0 entities still loads then,
    // while the first entity built would end the run.
    if (regions.map && regions.count > 0) {
      regionCount = regions.count;
      largestRegionCode = regions.largestCode;
      regionMap = regions.map;
      regionCodeOf.assign(size_t(regionCount) + 1, 0);
      // Reverses the map, from region index back to code; CheckRegions uses it to name the code it
      // expected.
      for (int32_t code = 1; code <= largestRegionCode; ++code) {
        const int32_t index = regionMap[code];
        if (index >= 1 && index <= regionCount) regionCodeOf[size_t(index)] = code;
      }
    }

    // "NumberOfEntities = n;" on the next line.
    std::string line;
    bool found = false;
    // Skips blank lines only: the first line with any text must hold the keyword, otherwise the
    // section is refused.
    while (ReadLine(line)) {
      if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
      found = line.find("NumberOfEntities") != std::string::npos;
      break;
    }
    int64_t count = -1;
    if (found) {
      const size_t eq = line.find('=');
      const size_t semicolon = line.find(';');
      // The number is the text between "=" and ";", so "NumberOfEntities = 2;" gives 2. Any
      // failure puts the count back to -1, since the parse may have changed it; 0 is a valid
      // count.
      if (eq == std::string::npos || semicolon == std::string::npos || semicolon < eq ||
          !meteo::ParseLong(Trim(line.substr(eq + 1, semicolon - eq - 1)), count) || count < 0 ||
          count > INT32_MAX)
        count = -1;
    }
    if (count < 0)
      ThrowFatal(log, 133, "FATAL: could not read \"NumberOfEntities\" keyword in section [", moduleName, "]\n\n");
    entityCount = int32_t(count);

    // One block per entity: lines joined up to the first line that holds "}".
    for (int32_t k = 1; k <= entityCount; ++k) {
      std::string block;
      bool closed = false;
      while (!closed && ReadLine(line)) {
        block += line;
        // Whatever follows the "}" on its line goes into this block and is not read, so the next
        // entity has to start on a new line.
        closed = line.find('}') != std::string::npos;
      }
      if (!closed) ControlFileError("\"}\" closing entity block " + std::to_string(k) + " in ", "[" + moduleName + "] ");
      // An entity that fails while being built never enters the list and has cleaned up after
      // itself; the handler below deals with the ones before it.
      entities.push_back(std::make_unique<cSuperposition>(*this, block));
    }
    CloseControlFile();
  } catch (...) {
    // Release is called explicitly because the entity's destructor would free the matrix but leave
    // its registry entry pointing to it.
    for (auto& e : entities) e->Release();
    entities.clear();
    DropControlFile();
    throw;
  }
}

// Entities still in the list are destroyed after this body but before the base class, so their
// destructors can still use the owner's column count and FreeMatrix.
RegionalSuperposition::~RegionalSuperposition() { DropControlFile(); }

// The line end stays in the text, which keeps words on neighbouring lines apart when a block is
// joined. A line longer than the buffer arrives in several calls, and appending the pieces
// restores it.
bool RegionalSuperposition::ReadLine(std::string& line) {
  char buffer[kMaxLine + 1];
  if (!controlFile || !std::fgets(buffer, sizeof buffer, controlFile)) {
    line.clear();
    return false;
  }
  line = buffer;
  return true;
}

void RegionalSuperposition::RunStep(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  if (flowControl == 0) return;
  // List order is part of the result: an entity that takes an earlier one as its input reads that
  // grid's values of this same step.
  for (auto& e : entities) e->Compute(h, d, m, y);
}

void RegionalSuperposition::WriteOutput() {
  if (flowControl == 0) return;
  for (auto& e : entities) e->WriteOutput();
}

void RegionalSuperposition::FlushStatistics() {
  if (flowControl == 0) return;
  output::FlushEach each;
  for (auto& e : entities) each([&] { e->FlushStatistics(); });
  each.Done();
}

void RegionalSuperposition::DeleteModule() {
  if (flowControl != 0) {
    // Has to come before the base class shuts down, as Release still needs the registry. The
    // emptied list makes a second call harmless for the entities.
    for (auto& e : entities) e->Release();
    entities.clear();
  }
  modelobject::DeleteModule();
}
