#include "surface/irrigate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/parallel.h"
#include "tables/irrigationtable.h"

namespace {
constexpr const char* kRoutingRequired = "FATAL: if irrigation is modelled, also routing has to be modelled!";
}  // namespace

irrigationclass::irrigationclass(int& error, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, true) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    if (!registry || !zoneGrid || flowControl == 0) return;
    // Response units copy the results of master cells; irrigation has no such copy and stays idle.
    if (spinUpSwitch != 0) {
      CloseControlFile();
      return;
    }
    *log << "file " << "irrigate" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
    ReadSection();
    CloseControlFile();
    BindGrids();
    BuildRules();

    const int32_t n = zoneCount;
    records.assign(size_t(n) + 1, IrrigationRecord{});
    for (int32_t z = 0; z <= n; ++z) {
      records[size_t(z)].zone_code = zoneTable[z].code;
      records[size_t(z)].relative_area = zoneTable[z].relArea;
    }
    supply.assign(size_t(n) + 1, SubbasinSupply{});
    demand_.assign(size_t(n) + 1, 0.0);
    capacity_.assign(size_t(n) + 1, 0.0);
    available_.assign(size_t(n) + 1, 0.0);
    area_.assign(size_t(n) + 1, 0.0);
    for (int32_t z = 0; z <= n; ++z) area_[size_t(z)] = records[size_t(z)].relative_area;
    target_.assign(size_t(n) + 1, 0);
    order_.assign(size_t(n) + 1, 0);
    depth_.assign(size_t(n) + 1, 0);
    drainedInto_.assign(size_t(n) + 1, 0);

    MakeStatTable(groundwaterStats, groundwaterStatName, groundwaterStatCode, kGroundwaterTitle);
    MakeStatTable(surfaceStats, surfaceStatName, surfaceStatCode, kSurfaceTitle);
    if (!unmetStatName.empty()) MakeStatTable(unmetStats, unmetStatName, unmetStatCode, kUnmetTitle);
    asked_.assign(size_t(nrows + 1) * size_t(ncols + 1), 0.0);
    running = matrix(1, nrows, 1, ncols, nrows);
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) running[r][c] = zoneGrid[r][c] > nodata ? 0.0 : nodata;
    setUp_ = true;
  });
}

irrigationclass::~irrigationclass() {
  // A construction that failed while reading the section leaves the control file open; a run that ended
  // with a fatal code never deletes its modules.
  DropControlFile();
  if (running) FreeMatrix(running, 1, nrows, 1, ncols);
}

// ---------------------------------------------------------------- section, grids, table

void irrigationclass::ReadSection() {
  ReadNameAndCode("Name des GWSTANDstatfiles fuer ", groundwaterStatName, groundwaterStatCode);
  ReadNameAndCode("Name des GWSTANDstatfiles fuer ", surfaceStatName, surfaceStatCode);
  ReadUnmetStatistics();
}

// A third line of a statistics file and its code, when the section goes on with one: older control files
// end the section after the two tables, and their runs keep the two tables alone.
void irrigationclass::ReadUnmetStatistics() {
  const std::vector<TableLine> unmet = ReadOptionalTableLines(1, "the two statistics lines");
  if (unmet.empty()) return;
  unmetStatName = unmet[0].name;
  unmetStatCode = unmet[0].code;
}

void irrigationclass::BindGrids() {
  precipitation = registry[FindGrid(grids::kPrecipitation)].grid;
  irrigationCodes = registry[FindGrid(grids::kIrrigationCodes)].grid;
  maxPumping = registry[FindGrid(grids::kMaxPumping)].grid;
  pumped = registry[FindGrid(grids::kIrrigationPumped)].grid;
  amountsIndex = FindGrid(grids::kIrrigationAmounts);
  amounts = registry[amountsIndex].grid;
  sb1 = registry[FindGrid(grids::kSB1Grid)].grid;
  sbLow = registry[FindGrid(grids::kSBLowGrid)].grid;
  sbHigh = registry[FindGrid(grids::kSBHighGrid)].grid;
  etrEtp = registry[FindGrid(grids::kETR2ETP)].grid;
  rootDepth = registry[FindGrid(LayerGridName(grids::kRootDepth, 1))].grid;
  // Without heat transport the soil has no temperature, without the snow model no snow.
  if (const int t = LookupGrid(grids::kSoilTemperatureStack, false); t && registry[t].stack && registry[t].levels >= 1)
    soilTemperature = registry[t].stack;
  if (const int sn = LookupGrid(grids::kSnowStorageTotal, false)) snowStorage = registry[sn].grid;
  // The subbasin of a cell is its code in the soil model's zone grid, to which the zone table belongs.
  const int s = LookupGrid(grids::kZonegridSoilmodel, false);
  subbasinGrid = s ? registry[s].grid : zoneGrid;
}

void irrigationclass::BuildRules() {
  entryCount = irrigationTable ? std::max<int32_t>(0, irrigationTable[0].code) : 0;
  rules.assign(size_t(entryCount) + 1, IrrigationRule{});
  for (int32_t i = 1; i <= entryCount; ++i) {
    const IrrigationTableEntry& e = irrigationTable[i];
    IrrigationRule& r = rules[size_t(i)];
    r.method = e.method;
    r.origin = e.origin;
    r.minEtrEtp = e.minEtrEtp;
    // Rows 1..tabcnt, never past what the arrays hold.
    const size_t held = std::min({e.months.size(), e.days.size(), e.amounts.size()});
    r.rows = held > 0 ? std::min<int32_t>(std::max<int32_t>(0, e.tabcnt), int32_t(held) - 1) : 0;
    if (r.rows > 0) {
      r.months = e.months.data();
      r.days = e.days.data();
      r.amounts = e.amounts.data();
    }
  }
}

void irrigationclass::MakeStatTable(StatTable& s, const std::string& file, int32_t code, const char* title) {
  s.zones.assign(size_t(zoneCount) + 1, ZoneRecord{0, 0, 0, 0, 0});
  for (int32_t z = 0; z <= zoneCount; ++z) {
    s.zones[size_t(z)].code = zoneTable[z].code;
    s.zones[size_t(z)].relArea = zoneTable[z].relArea;
  }
  std::snprintf(s.fileName.data(), s.fileName.size(), "%s", file.c_str());
  int result = 0;
  s.table = std::make_unique<zonalstatistic>(result, log, statRegistry, statRegistrySize, relCellArea, nrows, ncols,
                                             s.zones.data(), zoneCount, code, 4, s.fileName.data(),
                                             outputDirectory.c_str(), outputListCount, outputListCodes);
  if (result != 0) throw result;
  s.table->WriteHeader(title, moduleName.c_str(), statRegistry, statRegistrySize);
}

// ---------------------------------------------------------------- wiring

void irrigationclass::SetQg(SubbasinFlowArray q) {
  if (Active()) qg = q;
}

void irrigationclass::SetRiverExchangeTable(RiverExchangeRecord* table) {
  if (Active()) riverExchange = table;
}

void irrigationclass::RequireRouting(const void* array, const char* routingLine, const char* detail) {
  if (!array) ThrowFatal(log, 60, routingLine, detail);
}

void irrigationclass::SetMaxIrrigation(double** mi, double** fromReservoirs) {
  if (!Active()) return;
  RequireRouting(mi, kRoutingRequired, "\n(Adress of array maxirrig[] is NULL\n");
  RequireRouting(fromReservoirs, kRoutingRequired, "\n(Adress of array maxirrigFromReservoirs[] is NULL\n");
  maxIrrigation = mi;
  maxIrrigationFromReservoirs = fromReservoirs;
}

void irrigationclass::SetRoutingTargets(int32_t** targets) {
  if (!Active()) return;
  RequireRouting(targets, "FATAL: if irrigation is modelled, also routing has to be modelled! ",
                 "\n(Adress of array routing-target is NULL)\n");
  routingTargets = targets;
}

void irrigationclass::SetAbfrel(double** a) {
  if (!Active()) return;
  RequireRouting(a, kRoutingRequired, " \n(Adress of array abfrel is NULL)\n");
  abfrel = a;
}

void irrigationclass::WarnOfSubbasinsWithoutRiver(const std::vector<char>& river) {
  if (!Active() || processNumber != 0) return;
  std::vector<char> surface(size_t(zoneCount) + 1, 0);
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (zoneGrid[r][c] <= nodata) continue;
      const IrrigationRule* rule = RuleOf(EntryOf(irrigationCodes[r][c]));
      const int32_t z = SubbasinOf(r, c);
      if (rule && z >= 1 && SourceOf(rule->origin) == IrrigationSource::kSurfaceWater) surface[size_t(z)] = 1;
    }
  }
  std::string names;
  int32_t count = 0;
  for (int32_t z = 1; z <= zoneCount; ++z) {
    if (!surface[size_t(z)] || (size_t(z) < river.size() && river[size_t(z)])) continue;
    names += (count++ > 0 ? ", " : "") + std::to_string(int64_t(zoneTable[z].code));
  }
  if (count == 0) return;
  *log << "WARNING: " << moduleName << ": cells irrigated from surface water in subbasin" << (count > 1 ? "s " : " ")
       << names << " can take no river water: no channel or inflow of routing flows into "
       << (count > 1 ? "their outlets" : "its outlet")
       << ", and river water comes only from those; a reservoir at the outlet alone gives them water"
       << "[end-entry]";
}

// ---------------------------------------------------------------- tracers

void irrigationclass::InitTracers(int& error, int count, tracer_info_table* table, StatRegistryEntry* statReg,
                                  int statRegSize) {
  error = 0;
  if (!Active()) return;
  teilmodellklasse::InitTracers(error, count, table, statReg, statRegSize);
  if (error != 0 || count < 1) return;
  CaptureFailure(error, log, moduleName, [&] {
    tracerInput.assign(size_t(count) + 1, nullptr);
    for (int t = 1; t <= count; ++t)
      tracerInput[size_t(t)] = registry[FindGrid(grids::TracerFluxName(t, grids::kTracerInput))].grid;
  });
}

void irrigationclass::BindTracerStorage() {
  if (!Active() || tracerCount < 1) return;
  tracerStorage.assign(size_t(tracerCount) + 1, nullptr);
  for (int t = 1; t <= tracerCount; ++t)
    tracerStorage[size_t(t)] = registry[FindGrid(grids::TracerStorageName(t, grids::section::kUnsatzon))].grid;
}

void irrigationclass::ReleaseTracers() {
  if (!Active()) return;
  teilmodellklasse::ReleaseTracers();
  tracerInput.clear();
  tracerStorage.clear();
}

// ---------------------------------------------------------------- step

void irrigationclass::RunStep(long h, long d, long m, long y) {
  if (!Active()) return;
  teilmodellklasse::RunStep(h, d, m, y);
  groundwaterStats.table->ResetStep();
  surfaceStats.table->ResetStep();
  if (unmetStats.table) unmetStats.table->ResetStep();
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) tracers[size_t(t)].statistics->ResetStep();
  if (processNumber != 0) return;
  ComputeDemand();
  SumSurfaceDemand();
  ShareSurfaceWater();
  ApplyIrrigation();
  AccumulateStatistics();
  CloseStep();
}

// The water every cell asks for, limited by the pump where it comes from groundwater: the soil column
// gives the pumped water out of its saturated part in its first sub-step of the step. A cell without
// irrigation holds 0, so that nothing of the input grid reaches its precipitation. The soil-water rules
// go on from their running amounts, and ask for nothing while the ground is frozen or under snow.
void irrigationclass::ComputeDemand() {
  const double nd = nodata;
  const double dt = timeStep;
  const long mo = long(month), da = long(day);
  const long first = firstRowOfProcess, last = lastRowOfProcess;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    const double* z = zoneGrid[r];
    double* a = amounts[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (z[c] <= nd) {
        a[c] = nd;
        continue;
      }
      const IrrigationRule* rule = RuleOf(EntryOf(irrigationCodes[r][c]));
      pumped[r][c] = 0.0;
      Asked(r, c) = 0.0;
      double& run = running[r][c];
      if (!rule) {
        a[c] = run = 0.0;
        continue;
      }
      const bool soilWater = IsSoilWaterRule(*rule);
      IrrigationCell cell;
      cell.amount = soilWater ? run : a[c];
      cell.frozenOrSnow = soilWater && FrozenOrSnowCovered(r, c);
      cell.sb1 = sb1[r][c];
      cell.sbLow = sbLow[r][c];
      cell.sbHigh = sbHigh[r][c];
      cell.etrEtp = etrEtp[r][c];
      cell.rootDepth = rootDepth[r][c];
      cell.maxPumping = maxPumping[r][c];
      const CellRequest q = CellIrrigation(*rule, cell, mo, da, dt, nd);
      a[c] = q.granted;
      Asked(r, c) = q.asked;
      run = soilWater ? q.asked : 0.0;
      if (SourceOf(rule->origin) == IrrigationSource::kGroundwater) pumped[r][c] = q.granted;
    }
  }
}

// Surface-water records of the subbasins from the amounts in the grid, in row order (one thread, so the
// sums do not depend on the number of threads). Every cell counts with its weight; cells irrigated from
// groundwater and cells without irrigation count with 0, cells of a rule without a water source not at all.
void irrigationclass::SumSurfaceDemand() {
  const int32_t n = zoneCount;
  for (IrrigationRecord& rec : records) rec.cell_count = rec.demand_mm = rec.weight_sum = 0.0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (zoneGrid[r][c] <= nodata) continue;
      const Counted kind = CountedAs(RuleOf(EntryOf(irrigationCodes[r][c])));
      if (kind == Counted::kNot) continue;
      const int32_t z = SubbasinOf(r, c);
      if (z < 1) continue;
      const double w = WeightOf(r, c);
      IrrigationRecord& f = records[size_t(z)];
      f.cell_count += 1.0;
      if (kind == Counted::kSurfaceWater) f.demand_mm += amounts[r][c] * w;
      f.weight_sum += w;
    }
  }
  IrrigationRecord& total = records[0];
  for (int32_t i = 1; i <= n; ++i) {
    total.cell_count += records[size_t(i)].cell_count;
    total.demand_mm += records[size_t(i)].demand_mm;
    total.weight_sum += records[size_t(i)].weight_sum;
  }
}

// Reservoirs first, then the rivers flowing into each subbasin, each up to what routing offers; the offers
// receive the shares: the met share of the river demand in maxirrig and the water taken from the
// reservoirs in maxirrigFromReservoirs, which routing withdraws in its step.
void irrigationclass::ShareSurfaceWater() {
  const int32_t n = zoneCount;
  const int32_t* targets = routingTargets ? routingTargets[1] : nullptr;
  for (int32_t i = 1; i <= n; ++i) {
    const IrrigationRecord& f = records[size_t(i)];
    demand_[size_t(i)] = f.weight_sum > 0.0 ? f.demand_mm / f.weight_sum : 0.0;
    capacity_[size_t(i)] = maxIrrigationFromReservoirs ? maxIrrigationFromReservoirs[0][i] : 0.0;
    available_[size_t(i)] = maxIrrigation ? maxIrrigation[0][i] : 0.0;
    target_[size_t(i)] = targets ? targets[i] : 0;
  }
  SurfaceWaterNetwork net;
  net.n = n;
  net.target = target_.data();
  net.area = area_.data();
  net.stepMinutes = timeStep;
  ::ShareSurfaceWater(net, demand_.data(), capacity_.data(), available_.data(), riverExchange, supply.data(),
                      order_.data(), depth_.data(), drainedInto_.data());
  for (int32_t i = 1; i <= n; ++i) {
    if (maxIrrigation) maxIrrigation[0][i] = supply[size_t(i)].ratio;
    if (maxIrrigationFromReservoirs) maxIrrigationFromReservoirs[0][i] = supply[size_t(i)].reservoir;
  }
}

// Surface-water cells receive the share of their amount that their subbasin's sources met (none outside
// every subbasin); the tracers of the water reaching the ground are mixed, each source's water at the
// concentration its store offered it with (routing's reservoirs and lakes, its rivers, the soil columns'
// saturated part); the granted water joins the precipitation.
void irrigationclass::ApplyIrrigation() {
  const double nd = nodata;
  const int T = int(tracers.size()) - 1;
  const bool mixTracers = T >= 1 && int(tracerInput.size()) == T + 1;
  const long first = firstRowOfProcess, last = lastRowOfProcess;
  bool scaled = false;
  for (int32_t i = 1; i <= zoneCount; ++i) scaled = scaled || supply[size_t(i)].scale != 1.0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallel::RowTeam(first, last, ncols))
  for (long r = first; r <= last; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (zoneGrid[r][c] <= nd) continue;
      const int32_t entry = EntryOf(irrigationCodes[r][c]);
      if (entry < 0) continue;
      const IrrigationRule* rule = RuleOf(entry);
      const IrrigationSource source = rule ? SourceOf(rule->origin) : IrrigationSource::kNone;
      double A = amounts[r][c];
      const int32_t z = SubbasinOf(r, c);
      if (source == IrrigationSource::kSurfaceWater && (scaled || z < 1)) {
        const double s = z >= 1 ? supply[size_t(z)].scale : 0.0;
        if (s != 1.0) amounts[r][c] = A = A * s;
      }
      const double P = precipitation[r][c] > nd ? precipitation[r][c] : 0.0;
      if (mixTracers) {
        for (int t = 1; t <= T; ++t) {
          const double cIn = tracerInput[size_t(t)][r][c];
          double cSource = cIn;
          if (source == IrrigationSource::kGroundwater && pumpedConcentration && A > 0.0)
            cSource = pumpedConcentration(r, c, A, t);
          else if (source == IrrigationSource::kGroundwater && t < int(tracerStorage.size()) && tracerStorage[size_t(t)] &&
                   tracerStorage[size_t(t)][r][c] > nd)  // nodata: a dried top layer has no concentration
            cSource = tracerStorage[size_t(t)][r][c];
          else if (source == IrrigationSource::kSurfaceWater && z >= 1 && maxIrrigation)
            cSource = SurfaceWaterConcentration(
                supply[size_t(z)], maxIrrigationFromReservoirs ? maxIrrigationFromReservoirs[t][z] : 0.0,
                maxIrrigation[t][z]);
          tracers[size_t(t)].flux[r][c] = IrrigatedConcentration(P, A, cIn, cSource);
        }
      }
      if (A != 0.0) precipitation[r][c] = P + A;
    }
  }
}

// Both tables receive the granted amounts of every counted cell with weight 1 (the groundwater table the
// pumped water, the surface-water table the surface water), the table of the demand not met what each
// cell asked for beyond that; when amounts were cut the surface-water records are summed again, so that
// routing withdraws exactly what the cells received. A step in which a pump found less water in the
// saturated zone than its cells asked for says so.
void irrigationclass::AccumulateStatistics() {
  bool scaled = false;
  for (int32_t i = 1; i <= zoneCount; ++i) scaled = scaled || supply[size_t(i)].scale != 1.0;
  if (scaled) SumSurfaceDemand();
  zonalstatistic* gw = groundwaterStats.table.get();
  zonalstatistic* sw = surfaceStats.table.get();
  zonalstatistic* unmet = unmetStats.table.get();
  const int T = int(tracers.size()) - 1;
  long dryCells = 0, driestRow = 0, driestColumn = 0;
  double notPumped = 0, driest = 0;
  for (long r = firstRowOfProcess; r <= lastRowOfProcess; ++r) {
    const RowExtent e = rowExtents[r];
    for (long c = e.first; c <= e.last; ++c) {
      if (zoneGrid[r][c] <= nodata) continue;
      const int32_t entry = EntryOf(irrigationCodes[r][c]);
      const Counted kind = CountedAs(RuleOf(entry));
      const int32_t z = SubbasinOf(r, c);
      const double A = amounts[r][c];
      if (kind != Counted::kNot) {
        gw->Add(r, c, z, kind == Counted::kGroundwater ? A : 0.0, 1.0);
        sw->Add(r, c, z, kind == Counted::kSurfaceWater ? A : 0.0, 1.0);
        const double missing = std::max(0.0, Asked(r, c) - A);
        if (unmet) unmet->Add(r, c, z, missing, 1.0);
        if (kind == Counted::kGroundwater && missing > 0) {
          ++dryCells;
          notPumped += missing;
          if (missing > driest) driest = missing, driestRow = r, driestColumn = c;
        }
      }
      if (entry < 0 || T < 1) continue;
      // The concentration counts by the water that reached the ground.
      const double water = precipitation[r][c] > nodata ? precipitation[r][c] : 0.0;
      for (int t = 1; t <= T; ++t)
        if (tracers[size_t(t)].statistics) tracers[size_t(t)].statistics->Add(r, c, z, tracers[size_t(t)].flux[r][c], water);
    }
  }
  if (dryCells > 0)
    *log << "WARNING: " << moduleName << ": the saturated zone of " << dryCells
         << " cells held less groundwater than their irrigation asked for at " << day << "." << month << "."
         << year << " " << hour << " h: " << notPumped << " mm were not pumped (largest " << driest
         << " mm at row " << driestRow << ", column " << driestColumn << ")" << "[end-entry]";
}

void irrigationclass::CloseStep() {
  AggregateGrid(amountsIndex, 1, false);
  groundwaterStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  surfaceStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  if (unmetStats.table) unmetStats.table->WriteStep(long(year), long(month), long(day), long(hour));
  for (int t = 1; t < int(tracers.size()); ++t) {
    TracerRecord& tr = tracers[size_t(t)];
    if (tr.statistics) tr.statistics->WriteStep(long(year), long(month), long(day), long(hour));
    AggregateGrid(tr.fluxIndex, 1, false);
  }
}

void irrigationclass::FlushStatistics() {
  if (!Active()) return;
  output::FlushEach each;
  for (StatTable* s : {&groundwaterStats, &surfaceStats, &unmetStats})
    if (s->table) each([&] { s->table->Flush(); });
  for (int t = 1; t < int(tracers.size()); ++t)
    if (tracers[size_t(t)].statistics) each([&] { tracers[size_t(t)].statistics->Flush(); });
  each.Done();
}

// ---------------------------------------------------------------- end of run

void irrigationclass::ReleaseAll(bool release) {
  for (StatTable* s : {&groundwaterStats, &surfaceStats, &unmetStats}) {
    if (s->table && release) s->table->Release();
    s->table.reset();
    std::vector<ZoneRecord>().swap(s->zones);
  }
  std::vector<IrrigationRecord>().swap(records);
  std::vector<SubbasinSupply>().swap(supply);
  std::vector<double>().swap(asked_);
  if (running) FreeMatrix(running, 1, nrows, 1, ncols);
  running = nullptr;
  groundwaterStatName.clear();
  surfaceStatName.clear();
  unmetStatName.clear();
  setUp_ = false;
  released_ = true;
}

void irrigationclass::DeleteModule() {
  // A run that did not complete has its init flag cleared and keeps no state; a failed write is raised
  // once everything is released.
  int code = 0;
  if (!released_ && Active() && initFlag) {
    try {
      WriteStorageFile();
    } catch (int c) {
      code = c;
    }
  }
  if (!released_) ReleaseAll(true);
  DropControlFile();
  modelobject::DeleteModule();
  if (code != 0) throw code;
}

// ---------------------------------------------------------------- state

void irrigationclass::ReadStorageFile(const char* fileName, int32_t readMode) {
  // Modes 2 and 4 neither read nor write the state; mode 0 only writes it.
  if (!Active() || readMode == 2 || readMode == 4 || !fileName || !*fileName) return;
  storageFileName = fileName;
  if (storageFileName.size() > kMaxLine) storageFileName.resize(kMaxLine);
  ClaimStateGrid(storageFileName, kRunningGrid);
  if (readMode == 0) return;
  std::string path;
  if (!ReadStateGrid(storageFileName, kRunningGrid, running, path)) {
    *log << "WARNING: in irrigation model: no grid of the running amounts beside the storage content file: " << path
         << "; the soil-water rules of irrigation start anew" << "[end-entry]";
  }
}

void irrigationclass::WriteStorageFile() {
  if (storageFileName.empty() || !running) return;
  WriteStateGrid(storageFileName, kRunningGrid, running);
}
