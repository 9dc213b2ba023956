#include "routing/routingdesc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"
#include "framework/textformat.h"
#include "framework/weightedmean.h"
#include "framework/zonetypes.h"
#include "framework/runfiles.h"

routingclass::routingclass(int& error, const Settings& s)
    : modelobject(s.log, s.controlFile.c_str(), 0, s.writeAsciiGrids, s.writeDoubleGrids, s.inputDirectory.c_str(),
                  s.outputDirectory.c_str()) {
  error = 0;
  CaptureFailure(error, log, moduleName, [&] {
    log = s.log;
    moduleName = "routingmodel";
    static_cast<RunFrame&>(*this) = s;
    registry = s.registry;
    routing_ = s.routing;
    outline_ = s.outline;
    ntr_ = std::max(0, routing_.tracerCount);

    const int32_t nE = ElementCount();
    decay_.assign(size_t(ntr_) + 1, 1.0);
    sourceTracers_.assign(size_t(ntr_) + 1, 0.0);
    // The element records (codes, "&" lists, channel parameters and tables) and the area shares report
    // their own numbers when they cannot be allocated.
    auto allocating = [&](int number, auto&& allocate) {
      try {
        allocate();
      } catch (const std::bad_alloc&) {
        ThrowFatal(log, 1, "FATAL: routing: memory allocation error ", number, " ");
      } catch (const std::length_error&) {
        ThrowFatal(log, 1, "FATAL: routing: memory allocation error ", number, " ");
      }
    };
    allocating(2, [&] { elements_.resize(size_t(nE) + 1); });
    allocating(3, [&] { share_.assign(size_t(nE) + 1, 0.0); });
    // A description without elements routes its outlet's own runoff through the work rows all the same.
    allocating(17, [&] { AllocateWorkRows(std::max(1, routing_.subIntervals)); });
    elements_[0].code = outline_.tgCode;
    share_[0] = routing_.abfrel[0][Index(outline_.tgCode)];
    inflows_.resize(size_t(outline_.nZL) + 1);
    for (auto& z : inflows_) z.startValues.assign(size_t(ntr_) + 1, 0.0);
    exchange_.assign(size_t(ntr_) + 1, 0.0);
    abstractions_.resize(size_t(std::max(0, outline_.nAL)) + 1);
    for (int32_t a = 1; a <= outline_.nAL; ++a)
      abstractions_[a].BindArrays(log, routing_.tracerTable, ntr_, outline_.tgCode, outline_.catchmentArea,
                                  outline_.areaFactor, routing_.timeStep, outputDirectory);
    reservoirs_.resize(size_t(std::max(0, outline_.nSP)) + 1);
    for (int32_t l = 1; l <= outline_.nSP; ++l)
      reservoirs_[l].BindArrays(log, routing_.tracerTable, ntr_, outline_.tgCode, Index(outline_.tgCode),
                                outputDirectory);
    if (routing_.lakeSwitch != 0 && outline_.nSP > 0) {
      // With lake modelling on every reservoir is a lake on the cells of its number.
      LakeGrids g;
      g.codes = registry[FindGrid(grids::kLakeCodes)].grid;
      const int ponding = LookupGrid(grids::kPondingStorage, false);
      g.ponding = registry[ponding ? ponding : FindGrid(grids::kPondingStorageTop)].grid;
      g.maxPonding = registry[FindGrid(grids::kMaxPondingStorage)].grid;
      g.zones = registry[FindGrid(grids::kZonegridSoilmodel)].grid;
      g.ground = registry[FindGrid(grids::kElevationModel)].grid;
      g.etr = registry[FindGrid(grids::kRealTranspirationTotal)].grid;
      if (const int q = LookupGrid(grids::kQDownExt, false)) g.qDownExt = registry[q].grid;
      if (const int q = LookupGrid(grids::kBaseflow, false)) g.baseflow = registry[q].grid;
      g.prec = registry[FindGrid(grids::kPrecOnLakes)].grid;
      if (const int in = LookupGrid(grids::kLakeInflow, false), et = LookupGrid(grids::kLakeEvapotranspiration, false),
          ex = LookupGrid(grids::kLakeGroundExchange, false);
          in && et && ex) {
        g.pondInflow = registry[in].grid;
        g.pondEvapotranspiration = registry[et].grid;
        g.pondExchange = registry[ex].grid;
      }
      if (const int k = LookupGrid(grids::kRoutedLakeCells, false)) g.routedCells = registry[k].grid;
      g.tracers.assign(size_t(ntr_) + 1, nullptr);
      g.amounts.assign(size_t(ntr_) + 1, 0);
      for (int32_t k = 1; k <= ntr_; ++k) {
        g.tracers[size_t(k)] = registry[FindGrid(grids::TracerStorageName(k, grids::section::kUnsatzon))].stack;
        g.amounts[size_t(k)] = routing_.tracerTable && routing_.tracerTable[k].evaporating == 0;
      }
      g.rowExtents = rowExtents;
      g.firstRow = firstRowOfProcess;
      g.lastRow = lastRowOfProcess;
      g.cellsize = cellsize;
      g.nodata = nodata;
      g.codeMap = zoneCodeMap;
      g.largestCode = largestZoneCode;
      for (int32_t l = 1; l <= outline_.nSP; ++l) reservoirs_[l].BindLake(routing_.lakeSwitch, g);
    }
  });
}

// ---------------------------------------------------------------- tables

int32_t routingclass::ElementColumn(int32_t e) const {
  if (e == 0) return Index(outline_.tgCode);
  return IsInflow(e) ? zoneCount + elements_[e].code : Index(elements_[e].code);
}

double routingclass::ElementWater(int32_t e) const {
  const RoutingElement& el = elements_[e];
  if (!el.built || !H_) return 0.0;
  const WqTable& w = el.table;
  const double* h = H_[0][ElementColumn(e)];
  const int32_t bk = w.BlockLength(), nsub = subIntervals_;
  const double cm = w.params.storageMean, cf = w.params.storageFlood;
  double s = 0;
  for (int32_t P = 1; P <= w.SubchannelCount(); ++P) {
    for (int32_t k = (P - 1) * bk + nsub + 1; k <= w.fill_position[size_t(P)]; ++k) s += h[k];
    for (int32_t m = 1; m <= nsub; ++m) {
      const double flood = w.QausFlood[size_t(P)][size_t(m)], mean = w.Qaus[size_t(P)][size_t(m)] - flood;
      if (cm < 1) s += cm / (1 - cm) * mean;
      if (cf < 1) s += cf / (1 - cf) * flood;
    }
    if (!w.displaced.empty()) s += w.displaced[0][size_t(P)];
  }
  return s / nsub;
}

double routingclass::ElementWaterM3(int32_t e, double basinArea) const {
  const double mm = ElementWater(e);
  if (mm == 0) return 0.0;
  const RoutingElement& el = elements_[e];
  if (IsInflow(e)) return mm * el.table.params.catchmentArea * 1000.0;
  // A channel's input is the runoff of its subbasin (mixed over the "&" subbasins of a SUMTRIB element),
  // a depth over their areas.
  const double* rel = routing_.abfrel[0];
  const double* fac = routing_.abfrel[1];
  double share = 0;
  auto add = [&](int32_t i) { share += fac[i] != 0 ? rel[i] / fac[i] : 0.0; };
  for (int32_t c : el.ampCodes) add(Index(c));
  add(ElementColumn(e));
  return mm * share * basinArea * 1000.0;
}

int32_t routingclass::MaxBufferLength(int32_t a) const {
  for (int32_t e = 1; e <= ElementCount(); ++e)
    if (elements_[e].built) a = std::max(a, elements_[e].table.buffer_length);
  return a;
}

void routingclass::BuildWqTables(int32_t element, int32_t code, const int32_t* ampList, int32_t subIntervals,
                                 int32_t observedSubstitution, const ChannelParameters& parameters, double qmin,
                                 double qmax, double intervals) {
  RoutingElement& el = elements_[element];
  el.code = code;
  el.sumtrib = element > outline_.nOL && element <= outline_.nOL + outline_.nSUMTRIB;
  el.ampCodes.clear();
  if (el.sumtrib && ampList)
    for (int32_t k = 1; k <= ampList[0]; ++k) el.ampCodes.push_back(ampList[k]);
  el.columns.clear();
  for (int32_t c : el.ampCodes) el.columns.push_back(Index(c));
  el.columns.push_back(ElementColumn(element));
  subIntervals_ = subIntervals;
  observedSubstitution_ = observedSubstitution;
  const TableLimits limits{qmin, qmax, intervals, subIntervals, routing_.timeStep};
  try {
    el.table = BuildWqTable(parameters, limits, ntr_);
  } catch (const WqAllocationError& failed) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", failed.number);
    ThrowFatal(log, 1, "FATAL: memory allocation error ", number, " ");
  }
  if (el.table.buffer_length < 0)
    ThrowFatal(log, 1, "FATAL: error allocating memory for flow-arrays", " (channel register of element ", element,
               " of subbasin ", outline_.tgCode, " too long)");
  el.built = true;
  AllocateWorkRows(subIntervals);
}

// The work rows of the step are shared by all elements of the description and exist from its construction
// on; an element read with more sub-intervals than they hold widens them (a failed allocation names the
// reading operation, `failure`).
void routingclass::AllocateWorkRows(int32_t subIntervals, const char* failure) {
  subIntervals_ = subIntervals;
  if (!W_.empty() && W_[0].size() >= size_t(subIntervals) + 2) return;
  try {
    W_.assign(size_t(ntr_) + 1, std::vector<double>(size_t(subIntervals) + 2, 0.0));
    T_.assign(size_t(ntr_) + 1, std::vector<double>(size_t(subIntervals) + 2, 0.0));
  } catch (const std::bad_alloc&) {
    W_.clear();
    T_.clear();
    if (!failure) throw;
    ThrowFatal(log, 1, failure);
  }
}

// ---------------------------------------------------------------- abstractions and reservoirs

void routingclass::SetAblaufModus(int32_t element, DescriptionCursor& cur, int32_t subIntervals, long year,
                                  long month, long day, long hour) {
  int32_t number = 0;
  if (!cur.FindKeyword("AL") || !cur.ReadInt(number))
    ThrowFatal(log, 38, "FATAL: error reading the routing description of subbasin ", outline_.tgCode,
               ": abstraction number behind AL missing or not a number");
  const int32_t a = element - outline_.nOL - outline_.nSUMTRIB - outline_.nZL;
  AllocateWorkRows(subIntervals, "FATAL: memory allocation error in SetAblaufModus()");
  abstractions_[a].ReadParameters(number, cur, year, month, day, hour);
}

void routingclass::SetSpeicherParams(int32_t element, DescriptionCursor& cur, int32_t subIntervals) {
  int32_t number = 0;
  if (!cur.FindKeyword("SP") || !cur.ReadInt(number))
    ThrowFatal(log, 38, "FATAL: error reading the routing description of subbasin ", outline_.tgCode,
               ": reservoir number behind SP missing or not a number");
  const int32_t l = element - outline_.nOL - outline_.nSUMTRIB - outline_.nZL - outline_.nAL;
  AllocateWorkRows(subIntervals, "FATAL: memory allocation error in SetSpeicherParams()\n");
  SP_class& sp = reservoirs_[l];
  sp.ReadParameters(number, cur);
  // A lake starts from the water on its cells, or spreads its initial volume over them.
  if (routing_.readgrids)
    sp.LakeVolumeFromWetCell();
  else
    sp.DistributeLakeLevel(sp.content[0]);
}

void routingclass::ReadReservoirRules(std::FILE* controlFile) {
  for (int32_t l = 1; l <= outline_.nSP; ++l) {
    SP_class& sp = reservoirs_[l];
    sp.ReadRules(controlFile);
    // The first outflow: the rules at set-up (no inflow, time window closed), at most the stored volume.
    double q = sp.EvaluateRules(nullptr, nullptr, 0, 0, 0, 0, 0, 0.0, routing_.timeStep);
    if (q * routing_.timeStep * 60.0 > sp.content[0]) q = sp.content[0] / 60.0 / routing_.timeStep;
    sp.outflow = q;
  }
}

void routingclass::ReadAbstractionRules(std::FILE* controlFile) {
  for (int32_t a = 1; a <= outline_.nAL; ++a) abstractions_[a].ReadRules(controlFile);
}

void routingclass::FlushElementOutputs() {
  output::FlushEach each;
  for (int32_t a = 1; a <= outline_.nAL && a < int32_t(abstractions_.size()); ++a)
    each([&] { abstractions_[a].FlushOutput(1); });
  for (int32_t l = 1; l <= outline_.nSP && l < int32_t(reservoirs_.size()); ++l)
    each([&] { reservoirs_[l].FlushOutput(1); });
  each.Done();
}

void routingclass::DeliverToInflow(int32_t number, double m3s) {
  const int32_t c = zoneCount + number;
  const int32_t tg = Index(outline_.tgCode);
  for (int32_t s = 1; s <= subIntervals_; ++s) {
    I_[0][s][c] = m3s;
    for (int32_t r = 1; r <= ntr_; ++r) I_[r][s][c] = Q_[r][tg];
  }
  // The step discharge keeps the whole delivery: an inflow whose description is routed before this one
  // receives it from there at the next step, concentrations included.
  for (int32_t r = 0; r <= ntr_; ++r) Q_[r][c] = r == 0 ? m3s : Q_[r][tg];
}

std::vector<int32_t> routingclass::OutputColumns() const {
  std::vector<int32_t> columns{Index(outline_.tgCode)};
  for (int32_t a = 1; a <= outline_.nAL; ++a)
    if (abstractions_[a].IsInternal()) columns.push_back(zoneCount + abstractions_[a].number);
  return columns;
}

void routingclass::KeepOutputs(const std::vector<int32_t>& columns, std::vector<double>& kept) const {
  kept.clear();
  for (int32_t c : columns)
    for (int32_t r = 0; r <= ntr_; ++r) {
      kept.push_back(Q_[r][c]);
      for (int32_t s = 1; s <= subIntervals_; ++s) kept.push_back(I_[r][s][c]);
    }
}

void routingclass::HandOnOutputs(const std::vector<int32_t>& columns, const std::vector<double>& kept) {
  size_t at = 0;
  for (int32_t c : columns)
    for (int32_t r = 0; r <= ntr_; ++r) {
      Q_[r][c] = kept[at++];
      for (int32_t s = 1; s <= subIntervals_; ++s) I_[r][s][c] = kept[at++];
    }
}

void routingclass::WriteWqTables() {
  char name[64];
  char title[kMaxLine + 200];
  for (int32_t e = 1; e <= ElementCount(); ++e) {
    const RoutingElement& el = elements_[e];
    if (!el.built) continue;
    if (IsInflow(e)) {
      std::snprintf(name, sizeof name, "wq_tabZL.%.3d", el.code);
      std::snprintf(title, sizeof title,
                    "waterlevel-discharge-table for the channel of inflow %d to the outlet of subbasin %d\n", el.code,
                    outline_.tgCode);
    } else {
      std::snprintf(name, sizeof name, "wq_table.%.3d", Index(el.code));
      if (el.sumtrib && !el.ampCodes.empty()) {
        std::string t = "waterlevel-discharge-table for the channel of subbasins " + std::to_string(el.code);
        for (size_t k = 0; k + 1 < el.ampCodes.size(); ++k) t += ", " + std::to_string(el.ampCodes[k]);
        t += " and " + std::to_string(el.ampCodes.back()) + " to the outlet of subbasin " +
             std::to_string(outline_.tgCode) + "\n";
        std::snprintf(title, sizeof title, "%s", t.c_str());
      } else {
        std::snprintf(title, sizeof title,
                      "waterlevel-discharge-table for the channel of subbasin %d to the outlet of subbasin %d\n",
                      el.code, outline_.tgCode);
      }
    }
    const std::string text = std::string(title) + WqTableBody(el.table);
    FILE* f = OpenOutputFile(name, "wt", std::string("the water level-discharge table ") + name);
    bool ok = f != nullptr;
    if (f) {
      ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      ok = std::fclose(f) == 0 && ok;
    }
    // The table is an output like any other: a run that goes on without it, or leaves a part of it looking
    // complete, would report a FATAL and still end as a success.
    if (!ok) {
      if (f) std::remove(name);
      ThrowFatal(log, kCannotWriteCode, "FATAL: error ", f ? "writing" : "opening", " file ", name,
                 " (check user rights or disk space): the water-level/discharge table of every channel is written "
                 "into the working directory at set-up");
    }
  }
}

// ---------------------------------------------------------------- inflows

void routingclass::OpenInflowFile(int32_t element, int32_t number, int32_t mode, const std::string& fileName,
                                  int64_t searchLine, double constant, int32_t column, long year, long month,
                                  long day, long hour) {
  const int32_t z = element - outline_.nOL - outline_.nSUMTRIB;
  InflowElement& in = inflows_[z];
  in.number = number;
  in.mode = mode;
  in.fileName = fileName;
  in.searchLine = searchLine;
  in.column = column;
  std::fill(in.startValues.begin(), in.startValues.end(), 0.0);
  if (mode != kInflowExtern) {
    in.startValues[0] = mode == kInflowConstant ? constant : 0.0;
    return;
  }
  in.reader = std::make_unique<TimeSeriesReader>();
  TimeSeriesReader& r = *in.reader;
  const int64_t headerLines = r.Open(fileName, 0, 100000);
  if (r.state == TimeSeriesReader::kNoFile || r.state == TimeSeriesReader::kFormatError)
    ThrowFatal(log, 37, "FATAL: error opening ", fileName, " for inflow ", z, " (", OpenFailure(), ")");
  // Skip to the search line (header lines counted), then step back so that the search reads it first.
  int64_t passed = headerLines;
  while (passed < searchLine - 1) {
    r.Next();
    if (r.state == TimeSeriesReader::kEnd)
      ThrowFatal(log, 38, "FATAL: error searching in ", fileName, " for row ", long(searchLine),
                 "\nactual reached row: ", long(passed));
    ++passed;
  }
  r.MoveRow(-1);
  int32_t y = 0, m = 0, d = 0, h = 0;
  for (;;) {
    r.Next();
    if (r.state == TimeSeriesReader::kEnd)
      ThrowFatal(log, 38, "FATAL: starting date ", day, ".", month, ".", year, ", ", hour, ". h in ", fileName,
                 " not found (", "search started at row ", long(searchLine), ")");
    r.GetDate(y, m, d, h);
    if (y < 1000) y += 1900;
    if (y == year && m == month && d == day && h == hour) break;
  }
  if (r.N < column + ntr_ - 4)
    ThrowFatal(log, 38, "FATAL: there is not the required number of columns in ", fileName, " for reading ZL[", z,
               "] and the follwoing ", ntr_, " tracer values starting from column ", column);
  for (int32_t k = 0; k <= ntr_; ++k) in.startValues[k] = r.GetValue(column - 5 + k);
}

void routingclass::ReadInflowRecord(double** Q, long year, long month, long day, long hour) {
  for (int32_t z = 1; z <= outline_.nZL; ++z) {
    InflowElement& in = inflows_[z];
    if (in.mode != kInflowExtern || !in.reader) continue;
    TimeSeriesReader& r = *in.reader;
    if (r.state == TimeSeriesReader::kEnd)
      ThrowFatal(log, 39, "FATAL: error reading from ", in.fileName, " (or from its buffer) for inflow ", in.number,
                 "\nreached end of file!");
    int32_t y = 0, m = 0, d = 0, h = 0;
    r.GetDate(y, m, d, h);
    if (y < 1000) y += 1900;
    if (y != year || m != month || d != day || h != hour)
      ThrowFatal(log, 36, "FATAL: error comparing dates in ", in.fileName, ":\n     read: ", y, ".", m, ".", d, ", ",
                 h, ". h,\nshould be: ", year, ".", month, ".", day, ", ", hour, ". h.\n");
    const int32_t c = zoneCount + in.number;
    double x = r.GetValue(in.column - 5);
    if (x <= -9998) x = 0;
    for (int32_t k = 1; k <= ntr_; ++k) {
      const double v = r.GetValue(in.column - 5 + k);
      Q[k][c] = v <= -9998 ? 0.0 : v;
    }
    Q[0][c] = ToMillimetres(x, elements_[outline_.nOL + outline_.nSUMTRIB + z].table.params.catchmentArea,
                            routing_.timeStep);
    r.Next();
  }
}

// ---------------------------------------------------------------- areas

namespace {

// The river water the soil took (a mean over the step in m3/s) as mm over the element's catchment, turned
// so in place: from here until routing refreshes the record, `taken_m3s` holds mm.
double TakenM3sToMillimetresInPlace(RiverExchangeRecord& rec, double dt) {
  rec.taken_m3s = routingclass::ToMillimetres(rec.taken_m3s, rec.catchment_area, dt);
  return rec.taken_m3s;
}

// An area written in a description that is this share or more off the zone grid's area is taken for a
// slip (a wrong unit, a digit too many) and named in a WARNING; smaller differences are the usual ones
// between a map's areas and a grid's cells.
constexpr double kAreaMismatchShare = 0.1;

bool FarFrom(double written, double grid) { return std::fabs(written - grid) > kAreaMismatchShare * grid; }

// An area this many times off or more is in another unit (m² or ha for km²): a channel routed with it
// turns its discharges into depths over an area that is not its catchment, and the basin's balance no
// longer closes.
constexpr double kAreaUnitFactor = 100;

bool OrdersOff(double written, double grid) {
  return written >= kAreaUnitFactor * grid || grid >= kAreaUnitFactor * written;
}

}  // namespace

void routingclass::AdoptSubbasinAreas() {
  double* rel = routing_.abfrel[0];
  double* fac = routing_.abfrel[1];
  const int32_t tg = Index(outline_.tgCode);
  double sum = share_[0] = rel[tg];
  for (int32_t e = 1; e <= outline_.nOL; ++e) sum += share_[e] = rel[Index(elements_[e].code)];
  for (int32_t e = outline_.nOL + 1; e <= outline_.nOL + outline_.nSUMTRIB; ++e) {
    double s = rel[Index(elements_[e].code)];
    for (int32_t c : elements_[e].ampCodes) s += rel[Index(c)];
    share_[e] = s;
    sum += s;
  }
  // A channel's table turns its discharges into depths over the area written for it, which the zone grid
  // does not correct: one far off it gives the channel other speeds and travel times.
  if (rel[0] > 0)
    for (int32_t e = 1; e <= outline_.nOL + outline_.nSUMTRIB; ++e) {
      const double written = elements_[e].table.params.catchmentArea, gridArea = rel[0] * share_[e];
      if (OrdersOff(written, gridArea))
        ThrowFatal(log, 38, "FATAL: Basin ", outline_.tgCode, ": catchment area AE of ",
                   e > outline_.nOL ? "SUMTRIB " : "OL ", elements_[e].code, " in contr.file: ", written,
                   " km2 <-> zone-grid ", gridArea, " km2 upstream of its outlet: ", kAreaUnitFactor,
                   " times or more off, no area of the channel's catchment (AE is in km2, not in m2 or ha; are "
                   "all subbasins upstream named?)");
      if (FarFrom(written, gridArea))
        *log << "WARNING: Basin " << outline_.tgCode << ": catchment area AE of "
             << (e > outline_.nOL ? "SUMTRIB " : "OL ")
             << elements_[e].code << " in contr.file: " << written << " km2 <-> zone-grid " << gridArea
             << " km2 upstream of its outlet: the channel is routed with the former" << "[end-entry]";
    }
  for (int32_t e = 0; e <= outline_.nOL + outline_.nSUMTRIB; ++e)
    share_[e] = sum > 0 ? share_[e] / sum * outline_.areaFactor : 0.0;
  // Descriptions come upstream first, so a tributary's entry already holds its whole catchment.
  rel[tg] = sum;
  fac[tg] = outline_.areaFactor;
  if (rel[0] > 0) {
    const double gridArea = rel[0] * rel[tg];  // km²
    if (outline_.catchmentArea < gridArea - 0.001 || outline_.catchmentArea > gridArea + 0.001) {
      if (FarFrom(outline_.catchmentArea, gridArea))
        *log << "WARNING: Basin " << outline_.tgCode << ": catchment area AE of the outlet in contr.file: "
             << outline_.catchmentArea << " km2 <-> zone-grid " << gridArea
             << " km2 of the subbasins upstream (adjusted to the latter; more than 10 % off: is AE in km2, are "
                "all subbasins upstream named?)" << "[end-entry]";
      else
        *log << "INFO: Basin " << outline_.tgCode << ": area in contr.file: " << outline_.catchmentArea
             << " <-> zone-grid " << gridArea << " (adjusted to the latter)" << "[end-entry]";
      // Abstraction limits are depths over the catchment: the same volumes over the corrected area.
      for (int32_t a = 1; a <= outline_.nAL; ++a) {
        AL_class& al = abstractions_[a];
        al.qmin *= outline_.catchmentArea / gridArea;
        al.qmax *= outline_.catchmentArea / gridArea;
        al.catchmentArea = gridArea;
      }
      outline_.catchmentArea = gridArea;
    }
  }
}

// ---------------------------------------------------------------- binding and initial state

void routingclass::BindGrids(double** Q, double*** I, double*** H, double** observedWindow, int32_t* columnMap) {
  Q_ = Q;
  I_ = I;
  H_ = H;
  observed_ = observedWindow;
  columnMap_ = columnMap;
  const int32_t nC = outline_.nOL + outline_.nSUMTRIB;
  for (int32_t e = nC + 1; e <= ElementCount(); ++e)
    Q[0][ElementColumn(e)] =
        ToMillimetres(inflows_[e - nC].startValues[0], elements_[e].table.params.catchmentArea, routing_.timeStep);
  auto allocate = [&](int32_t e, int32_t column, bool observedFill) {
    const int32_t length = elements_[e].table.RegisterLength();
    double obs = 0;
    // A missing observation (-9999 and the like) never enters the channel as water.
    const bool useObserved = observedFill && observedSubstitution_ == 1 && ObservedValue(column, obs) && obs >= 0;
    for (int32_t r = 0; r <= ntr_; ++r) {
      try {
        registers_.emplace_back(size_t(length) + 1, 0.0);
      } catch (const std::bad_alloc&) {
        ThrowFatal(log, 1, "FATAL: error allocating memory for flow-arrays");
      }
      std::vector<double>& reg = registers_.back();
      const double value = useObserved ? obs : Q[r][column];
      std::fill(reg.begin() + 1, reg.end(), value);
      H[r][column] = reg.data();
    }
  };
  for (int32_t e = 1; e <= ElementCount(); ++e)
    for (int32_t c : elements_[e].columns) allocate(e, c, e <= nC);
}

bool routingclass::ObservedValue(int32_t subbasin, double& value) const {
  if (!observed_ || !columnMap_ || subbasin < 1 || subbasin > zoneCount) return false;
  const int32_t col = columnMap_[subbasin];
  if (col <= 0) return false;
  value = observed_[10][col];
  return true;
}

void routingclass::InitChannelStates() {
  for (int32_t e = 1; e <= ElementCount(); ++e) {
    WqTable& w = elements_[e].table;
    const int32_t c = ElementColumn(e);
    const int32_t a = TableIndex(e, Q_[0][c]);
    for (int32_t j = 1; j <= w.SubchannelCount(); ++j) {
      // The outflow of the step before comes from the mean channel alone (flood share 0).
      for (int32_t m = 1; m <= subIntervals_; ++m) {
        w.Qaus[j][m] = Q_[0][c];
        w.QausFlood[j][m] = 0;
      }
      w.qvzuq[j] = 0;
      w.fill_position[j] = subIntervals_ + w.delta[a] + (j - 1) * w.BlockLength();
    }
  }
}

// ---------------------------------------------------------------- the step

double routingclass::MaxOfSubIntervals(const double* row) const {
  double m = row[1];
  for (int32_t s = 2; s <= subIntervals_; ++s) m = std::max(m, row[s]);
  return m;
}

void routingclass::RouteStep(long year, long month, long day, long hour) {
  // The first call (month 0) only fills the registers: it takes no water and writes no output.
  const bool init = month < 1;
  riverIrrigation_.assign(size_t(ntr_) + 1, 0.0);
  riverToSoil_.assign(size_t(ntr_) + 1, 0.0);
  if (!init && irrigation_ && maxirrig_) DebitChannelIrrigation();
  TakeOutletSubbasin();
  for (int32_t e = 1; e <= ElementCount(); ++e) RouteElement(e, init);
  startFromInflow_ = false;
  CollectOutletOutflow();
  WithdrawAtOutlet(init);
  abstractedTotal_ = 0;
  const double irrigationVolume = ReservoirWaterForIrrigation(init);
  Abstract(init, irrigationVolume, year, month, day, hour);
  RouteReservoirs(init, irrigationVolume, year, month, day, hour);
}

// 1. Surface-water irrigation is debited from the subbasins that feed a channel, once per step: an outlet
// routed before already gave it at its outlet (step 5), also when it carried no water.
void routingclass::DebitChannelIrrigation() {
  double*** I = I_;
  const int32_t nC = outline_.nOL + outline_.nSUMTRIB;
  for (int32_t e = 1; e <= nC; ++e) {
    auto debit = [&](int32_t L) {
      if (L < 1 || L > zoneCount) return;
      if (debited_ ? debited_[L] != 0 : maxirrig_[0][L] != 0) return;
      for (int32_t r = 0; r <= ntr_; ++r) maxirrig_[r][L] = I[r][1][L];
      Withdraw(L, irrigation_[L].demand_mm, routing_.abfrel[0][L] * routing_.abfrel[0][0]);
      if (debited_) debited_[L] = 1;
    };
    for (int32_t c : elements_[e].ampCodes) debit(Index(c));
    debit(Index(elements_[e].code));
  }
}

// 2. The outlet's own subbasin.
void routingclass::TakeOutletSubbasin() {
  const int32_t tg = Index(outline_.tgCode);
  double*** I = I_;
  for (int32_t s = 1; s <= subIntervals_; ++s) {
    T_[0][s] = share_[0] * I[0][s][tg];
    for (int32_t r = 1; r <= ntr_; ++r) T_[r][s] = I[r][s][tg];
  }
}

// 3. One element through its sub-channels into the outlet.
void routingclass::RouteElement(int32_t e, bool init) {
  const int32_t nsub = subIntervals_;
  const int32_t nC = outline_.nOL + outline_.nSUMTRIB;
  const double dt = routing_.timeStep;
  double** Q = Q_;
  double*** I = I_;
  RoutingElement& el = elements_[e];
  WqTable& w = el.table;
  const int32_t O = ElementColumn(e);
  const bool inflow = e > nC;

  // 3.1 What earlier steps could not give leaves the channel input first.
  if (!init && !inflow && owed_) {
    for (int32_t c : el.ampCodes) Withdraw(Index(c), 0.0);
    Withdraw(O, 0.0);
  }

  // 3.2 A group of subbasins joining at the start.
  const double weightSum = el.sumtrib ? JoinGroup(e) : 0.0;

  // 3.3 An internal inflow arrives in m³/s from its abstraction.
  if (inflow && inflows_[e - nC].mode == kInflowIntern) {
    for (int32_t s = 1; s <= nsub; ++s) I[0][s][O] = ToMillimetres(I[0][s][O], w.params.catchmentArea, dt);
    for (int32_t r = 0; r <= ntr_; ++r) Q[r][O] = I[r][1][O];
  }

  // 3.4 Input rows of the element; observed discharge stands in for a single subbasin only (a group
  // joined at the start was mixed above, with the observations of its members).
  double obs = 0;
  if (observedSubstitution_ == 1 && !inflow && !el.sumtrib && ObservedValue(O, obs) && obs >= 0) {
    for (int32_t s = 1; s <= nsub; ++s) W_[0][s] = obs;
  } else {
    for (int32_t r = 0; r <= ntr_; ++r)
      for (int32_t s = 1; s <= nsub; ++s) W_[r][s] = I[r][s][O];
  }

  if (startFromInflow_) StartChannelFromInput(e);
  RouteSubchannels(e);
  if (!init && !inflow && riverTable_) TakeSoilWithdrawals(e);
  AddToOutlet(e, weightSum);
}

// 3.2 A group of subbasins joining at the start: area-weighted mean depth, flow-weighted concentrations.
// Returns the sum of the area weights of the group.
double routingclass::JoinGroup(int32_t e) {
  const double* rel = routing_.abfrel[0];
  const double* fac = routing_.abfrel[1];
  double*** I = I_;
  const RoutingElement& el = elements_[e];
  const int32_t O = ElementColumn(e);
  double weightSum = 0;
  for (int32_t s = 1; s <= subIntervals_; ++s) {
    double sw = 0, swx = 0;
    std::fill(sourceTracers_.begin(), sourceTracers_.end(), 0.0);
    auto addSubbasin = [&](int32_t i) {
      const double wi = fac[i] != 0 ? rel[i] / fac[i] : 0.0;
      double x = I[0][s][i];
      double obs = 0;
      if (observedSubstitution_ == 1 && ObservedValue(i, obs) && obs >= 0) x = obs;
      sw += wi;
      swx += wi * x;
      for (int32_t r = 1; r <= ntr_; ++r) sourceTracers_[r] += wi * x * I[r][s][i];
    };
    for (int32_t c : el.ampCodes) addSubbasin(Index(c));
    addSubbasin(O);
    I[0][s][O] = sw != 0 ? swx / sw : 0.0;
    for (int32_t r = 1; r <= ntr_; ++r) I[r][s][O] = swx != 0 ? sourceTracers_[r] / swx : 0.0;
    weightSum = sw;
  }
  return weightSum;
}

// What BindGrids and InitChannelStates do to a channel, with the discharge the element receives now (its
// input rows as a step: the mean of the sub-intervals, the tracers weighted by the water) in place of its
// column's discharge at the set-up: every register position holds it and every sub-channel released it in
// the step before, from the mean channel alone, at the delay of that discharge.
void routingclass::StartChannelFromInput(int32_t e) {
  if (!elements_[e].built) return;
  const int32_t nsub = subIntervals_;
  WqTable& w = elements_[e].table;
  const int32_t O = ElementColumn(e);
  double water = 0;
  for (int32_t s = 1; s <= nsub; ++s) water += W_[0][s];
  for (int32_t r = 0; r <= ntr_; ++r) {
    double x = 0;
    if (r == 0) {
      x = water / nsub;
    } else if (water != 0) {
      for (int32_t s = 1; s <= nsub; ++s) x += W_[0][s] / water * W_[r][s];
    } else {
      x = W_[r][1];
    }
    std::fill(H_[r][O] + 1, H_[r][O] + w.RegisterLength() + 1, x);
  }
  const double x0 = water / nsub;
  const int32_t a = TableIndex(e, x0);
  for (int32_t j = 1; j <= w.SubchannelCount(); ++j) {
    for (int32_t m = 1; m <= nsub; ++m) {
      w.Qaus[j][m] = x0;
      w.QausFlood[j][m] = 0;
    }
    w.qvzuq[j] = 0;
    w.fill_position[j] = nsub + w.delta[a] + (j - 1) * w.BlockLength();
  }
}

// 3.5 Sub-channels from the top: the output of sub-channel P is the input of sub-channel P - 1. The input
// rows W_ become the element's output rows.
void routingclass::RouteSubchannels(int32_t e) {
  const int32_t nsub = subIntervals_;
  const double dt = routing_.timeStep;
  double*** H = H_;
  WqTable& w = elements_[e].table;
  const int32_t O = ElementColumn(e);
  const int32_t bk = w.BlockLength();
  const double cm = w.params.storageMean, cf = w.params.storageFlood;
  for (int32_t P = w.SubchannelCount(); P >= 1; --P) {
    const int32_t a = TableIndex(e, MaxOfSubIntervals(W_[0].data()));
    const int32_t d = w.delta[a];
    // Decay over the delay of this sub-channel for tracers with a half-life; the register keeps no
    // concentration of the others (only the water row is routed on, the concentrations of W go with it).
    for (int32_t r = 1; r <= ntr_; ++r) {
      const double tau = routing_.tracerTable ? routing_.tracerTable[r].half_time : 0.0;  // days
      decay_[r] = tau > 0 ? std::exp(-d * (dt / nsub) / 60.0 / 24.0 / (tau * 1.442695041111)) : 0.0;
    }
    const int32_t R = d + nsub + bk * (P - 1) + 1;
    const int32_t f = w.fill_position[P];
    double* h0 = H[0][O];
    if (f + 1 < R) {
      // The delay grew: the gap takes the smaller of the last stored value and the first new input.
      const bool fromRegister = h0[f] <= W_[0][1];
      const double u = fromRegister ? h0[f] : W_[0][1];
      for (int32_t r = 1; r <= ntr_; ++r) sourceTracers_[r] = fromRegister ? H[r][O][f] : W_[r][1];
      for (int32_t k = f + 1; k <= R - 1; ++k) {
        h0[k] = u;
        for (int32_t r = 1; r <= ntr_; ++r) H[r][O][k] = sourceTracers_[r];
      }
      w.displaced[0][P] -= (R - f - 1) * u;
    }
    for (int32_t k = R; k <= R + nsub - 1; ++k) {
      const int32_t m = k - R + 1;
      if (k <= f) {
        // The delay shrank: the position still holds water that the new input overwrites.
        const bool fromRegister = h0[k] <= W_[0][m];
        const double add = fromRegister ? h0[k] : W_[0][m];
        for (int32_t r = 1; r <= ntr_; ++r)
          w.displaced[r][P] =
              WeightedMean(w.displaced[r][P], fromRegister ? H[r][O][k] : W_[r][m], std::fabs(w.displaced[0][P]),
                           std::fabs(add));
        w.displaced[0][P] += add;
      }
      for (int32_t r = 0; r <= ntr_; ++r) H[r][O][k] = W_[r][m];
    }
    const int32_t first = (P - 1) * bk + 1, last = P * bk;
    for (int32_t k = first; k <= last; ++k) h0[k] = h0[k + nsub];
    for (int32_t r = 1; r <= ntr_; ++r) {
      double* hr = H[r][O];
      for (int32_t k = first; k <= last; ++k) hr[k] = hr[k + nsub] * decay_[r];
    }
    w.fill_position[P] = R - 1;
    double largest = h0[first];
    for (int32_t m = 2; m <= nsub; ++m) largest = std::max(largest, h0[first - 1 + m]);
    const double phi = w.flood_share[TableIndex(e, largest)];
    // Two parallel linear storages, mean channel and flood plain, each sub-interval against its own
    // outflow of the previous step. The mean channel receives the share 1 - phi of the water, the flood
    // plain phi, and each releases from its own content: splitting last step's total outflow by the new
    // or the old share instead would lose or create water whenever the two constants differ.
    for (int32_t m = 1; m <= nsub; ++m) {
      const double x = h0[first - 1 + m];
      const double meanBefore = w.Qaus[P][m] - w.QausFlood[P][m];
      const double flood = (1 - cf) * phi * x + cf * w.QausFlood[P][m];
      const double out = (1 - cm) * (1 - phi) * x + cm * meanBefore + flood;
      W_[0][m] = out;
      w.Qaus[P][m] = out;
      w.QausFlood[P][m] = flood;
    }
    w.qvzuq[P] = phi;
  }
}

// 3.5a River water the soil along the channel took during the step (a mean rate over the step in m³/s, as
// mm over the element's catchment) leaves its outflow, which holds at least the release it was offered from
// in every sub-interval. Beyond the offer by round-off (its shares among the cells, m³/s and back) the offer
// is taken; a channel that still falls short owes the rest to the next steps.
void routingclass::TakeSoilWithdrawals(int32_t e) {
  const int32_t nsub = subIntervals_;
  const double dt = routing_.timeStep;
  const RoutingElement& el = elements_[e];
  double due = 0;
  // The soil received the water at the concentrations of the river's record: the channel gives it at them
  // (its outflow keeps what remains of its tracer), and what it cannot give yet it owes at them.
  owedTracer_.assign(size_t(ntr_) + 1, 0.0);
  for (int32_t c : el.columns) {
    if (c < 1 || c > zoneCount) continue;
    RiverExchangeRecord& rec = riverTable_[c];
    const double mm = TakenM3sToMillimetresInPlace(rec, dt);
    due += mm;
    for (int32_t r = 1; r <= ntr_ && r <= 9; ++r) owedTracer_[size_t(r)] += mm * rec.flow_mm[r];
  }
  if (!(due > 0)) return;
  for (int32_t r = 1; r <= ntr_; ++r) sourceTracers_[r] = owedTracer_[size_t(r)];  // the tracer received
  std::fill(owedTracer_.begin(), owedTracer_.end(), 0.0);
  const double offered = size_t(e) < soilOffer_.size() ? soilOffer_[size_t(e)] : 0.0;
  if (due > offered && due <= offered * (1 + 1e-9)) due = offered;
  const double m3PerMm = el.table.params.catchmentArea * 1000.0 / nsub;  // a sub-interval's mm per step
  // owedTracer_ now holds the tracer the soil received that the channel has not given yet (sub-intervals
  // short of water or of tracer): later sub-intervals give it where they can, the debt takes what remains.
  double shortfall = 0;
  for (int32_t s = 1; s <= nsub; ++s) {
    const double before = W_[0][s];
    const double taken = std::min(std::max(before, 0.0), due);
    W_[0][s] -= taken;
    shortfall += due - taken;
    riverToSoil_[0] += taken * m3PerMm;
    for (int32_t r = 1; r <= ntr_; ++r) {
      const double has = std::max(0.0, before * W_[r][s]);
      double& unpaid = owedTracer_[size_t(r)];
      const double want = sourceTracers_[r] + unpaid;
      // A sub-interval that gives all its water gives all its tracer with it.
      const double give = W_[0][s] > 0 ? std::min(want, has) : has;
      unpaid = want - give;
      riverToSoil_[size_t(r)] += give * m3PerMm;
      if (W_[0][s] > 0) W_[r][s] = (has - give) / W_[0][s];
    }
  }
  bool owes = shortfall > 0;
  for (int32_t r = 1; r <= ntr_; ++r) owes = owes || owedTracer_[size_t(r)] != 0;
  if (!owed_ || !owes) return;
  const int32_t O = ElementColumn(e);
  for (int32_t r = 1; r <= ntr_; ++r) sourceTracers_[r] = OwedTracer(O, r) + owedTracer_[size_t(r)] / nsub;
  owed_[O] += shortfall / nsub;
  for (int32_t r = 1; r <= ntr_; ++r) SetOwedTracer(O, r, sourceTracers_[r]);
}

// 3.6 The element's output into the outlet, as depth over the outlet's catchment.
void routingclass::AddToOutlet(int32_t e, double weightSum) {
  const int32_t tg = Index(outline_.tgCode);
  const double* rel = routing_.abfrel[0];
  const double* fac = routing_.abfrel[1];
  const RoutingElement& el = elements_[e];
  const WqTable& w = el.table;
  const bool inflow = e > outline_.nOL + outline_.nSUMTRIB;
  for (int32_t s = 1; s <= subIntervals_; ++s) {
    const double x = W_[0][s];
    double a = 0;
    if (inflow) {
      a = outline_.catchmentArea != 0 ? x * w.params.catchmentArea / outline_.catchmentArea * outline_.areaFactor : 0.0;
    } else if (el.sumtrib) {
      a = rel[tg] != 0 ? x * outline_.areaFactor / rel[tg] * weightSum : 0.0;
    } else {
      const double f = fac[Index(el.code)];
      a = f != 0 ? share_[e] / f * x : 0.0;
    }
    // Routing's volumes weigh by their magnitude.
    for (int32_t r = 1; r <= ntr_; ++r) T_[r][s] = WeightedMean(T_[r][s], W_[r][s], std::fabs(T_[0][s]), std::fabs(a));
    T_[0][s] += a;
  }
}

// 4. Outflow of the outlet per sub-interval and for the step.
void routingclass::CollectOutletOutflow() {
  const int32_t nsub = subIntervals_;
  const int32_t tg = Index(outline_.tgCode);
  double** Q = Q_;
  double*** I = I_;
  double sum = 0;
  for (int32_t s = 1; s <= nsub; ++s) {
    for (int32_t r = 0; r <= ntr_; ++r) I[r][s][tg] = T_[r][s];
    sum += T_[0][s];
  }
  Q[0][tg] = sum / nsub;
  for (int32_t r = 1; r <= ntr_; ++r) {
    double c = 0;
    if (sum > 0)
      for (int32_t s = 1; s <= nsub; ++s) c += T_[0][s] / sum * T_[r][s];
    Q[r][tg] = c;
  }
}

// 5. Irrigation withdrawal at the outlet (mm over the irrigated part of the catchment), with what the
// outlet still owes (a debt a state file may bring). Irrigation was offered no more than the outlet
// carries in this step in any case, less what it owed, and the soil along the channels into it no more
// than irrigation left of that, so the discharge holds both. The next step is offered what the outlet
// will carry then in any case, less what it still owes.
void routingclass::WithdrawAtOutlet(bool init) {
  const int32_t nsub = subIntervals_;
  const int32_t tg = Index(outline_.tgCode);
  const double* rel = routing_.abfrel[0];
  double** Q = Q_;
  double*** I = I_;
  const bool irrigationOn = !init && irrigation_ && maxirrig_;
  const bool debitOutlet = irrigationOn && (debited_ ? debited_[tg] == 0 : maxirrig_[0][tg] == 0);
  double g = 0, offerPerMm = 0;
  if (debitOutlet) {
    const double a = irrigation_[tg].relative_area;
    const double withdrawal = irrigation_[tg].demand_mm;
    if (a > 0 && rel[tg] > 0) {
      offerPerMm = rel[tg] / a / outline_.areaFactor;
      for (int32_t r = 1; r <= ntr_; ++r) maxirrig_[r][tg] = Q[r][tg];
      g = a / rel[tg] * withdrawal * outline_.areaFactor;
    }
    if (debited_) debited_[tg] = 1;
  }
  if (!init && (g > 0 || (owed_ && owed_[tg] > 0) || OwesTracer(tg))) {
    const bool mixed = Withdraw(tg, g, outline_.catchmentArea / outline_.areaFactor);
    double left = 0;
    for (int32_t s = 1; s <= nsub; ++s) left += I[0][s][tg];
    Q[0][tg] = left / nsub;
    // Irrigation's water left at the concentrations it was received at: the outlet's water carries what
    // remains of its tracer.
    if (mixed)
      for (int32_t r = 1; r <= ntr_; ++r) {
        double c = 0;
        if (left > 0)
          for (int32_t s = 1; s <= nsub; ++s) c += I[0][s][tg] / left * I[r][s][tg];
        Q[r][tg] = c;
      }
  }
  if (offerPerMm > 0) maxirrig_[0][tg] = offerPerMm * std::max(0.0, GuaranteedOutflow() - (owed_ ? owed_[tg] : 0.0));
}

// The reservoir water irrigation took in this step (m³), from the last reservoir's store; it is in mm over
// the outlet's own subbasin, like its demand.
double routingclass::ReservoirWaterForIrrigation(bool init) const {
  const bool records = !init && irrigation_ && maxirrigFromReservoirs_;
  const double ownArea = SubbasinArea();
  if (!records || !(ownArea > 0) || outline_.nSP <= 0) return 0.0;
  // The store has not changed since it made its offer. Irrigation granted all of it or a part: the whole
  // offer is exactly the volume it was made of (a conversion there and back would leave the store owing
  // round-off), a part converts once and never exceeds it.
  const SP_class& sp = reservoirs_[outline_.nSP];
  const double granted = maxirrigFromReservoirs_[0][Index(outline_.tgCode)], available = sp.Available();
  if (granted >= ReservoirOffer(sp, ownArea)) return available;
  const double dt = routing_.timeStep;
  if (granted > 0) return std::min(available, 60.0 * dt * ToCubicMetresPerSecond(granted, ownArea, dt));
  return 0.0;
}

// 6. Abstractions from the outlet's discharge, or from the last reservoir's store when there is one.
void routingclass::Abstract(bool init, double irrigationVolume, long year, long month, long day, long hour) {
  if (outline_.nAL <= 0) return;
  const int32_t nsub = subIntervals_;
  const int32_t tg = Index(outline_.tgCode);
  const double dt = routing_.timeStep;
  double** Q = Q_;
  double*** I = I_;
  const double A = outline_.catchmentArea / outline_.areaFactor;
  const double available =
      outline_.nSP > 0 ? ToMillimetres((reservoirs_[outline_.nSP].Available() - irrigationVolume) / dt / 60.0, A, dt)
                       : Q[0][tg];
  for (int32_t a = 1; a <= outline_.nAL; ++a) {
    AL_class& al = abstractions_[a];
    if (al.mode == kAbstractionInternFromReservoir) continue;
    const double x = al.ComputeAbstraction(Q, abstractedTotal_, available, year, month, day, hour);
    exchange_[0] = ToCubicMetresPerSecond(x, A, dt);
    for (int32_t r = 1; r <= ntr_; ++r)
      exchange_[r] = outline_.nSP > 0 ? reservoirs_[outline_.nSP].content[r] : Q[r][tg];
    if (!init) al.BufferOutputRecord(year, month, day, hour, exchange_.data());
    if (outline_.nSP == 0) {
      Q[0][tg] -= x;
      for (int32_t s = 1; s <= nsub; ++s) I[0][s][tg] -= x;
    }
    if (al.mode == kAbstractionIntern || al.mode == kAbstractionInternWithRule) DeliverToInflow(al.number, exchange_[0]);
  }
}

// 7. Reservoirs in series at the outlet: each takes the outflow of the one before; the last one gives
// irrigation its water and takes the abstractions of the step.
void routingclass::RouteReservoirs(bool init, double irrigationVolume, long year, long month, long day, long hour) {
  const int32_t nsub = subIntervals_;
  const int32_t tg = Index(outline_.tgCode);
  const double dt = routing_.timeStep;
  double** Q = Q_;
  double*** I = I_;
  double*** H = H_;
  const double A = outline_.catchmentArea / outline_.areaFactor;
  const double ownArea = SubbasinArea();
  for (int32_t l = 1; l <= outline_.nSP; ++l) {
    SP_class& sp = reservoirs_[l];
    const bool last = l == outline_.nSP;
    double inflow[1] = {ToCubicMetresPerSecond(Q[0][tg], A, dt)};
    const double abstractionVolume = last && !init ? 60.0 * dt * ToCubicMetresPerSecond(abstractedTotal_, A, dt) : 0.0;
    sp.ComputeReservoir(H, Q, inflow, abstractions_.data(), outline_.nAL, dt, last ? irrigationVolume : 0.0,
                        abstractionVolume, year, month, day, hour);
    for (int32_t a = 1; a <= outline_.nAL; ++a) {
      AL_class& al = abstractions_[a];
      if (al.mode != kAbstractionInternFromReservoir) continue;
      exchange_[0] = al.values[0];
      for (int32_t r = 1; r <= ntr_; ++r) exchange_[r] = sp.content[r];
      DeliverToInflow(al.number, exchange_[0]);
      if (year > 0) al.BufferOutputRecord(year, month, day, hour, exchange_.data());
    }
    Q[0][tg] = ToMillimetres(sp.outflow, A, dt);
    for (int32_t r = 1; r <= ntr_; ++r) Q[r][tg] = sp.content[r];
    for (int32_t r = 0; r <= ntr_; ++r)
      for (int32_t s = 1; s <= nsub; ++s) I[r][s][tg] = Q[r][tg];
    if (!init) {
      if (last && maxirrigFromReservoirs_) {
        maxirrigFromReservoirs_[0][tg] = ownArea > 0 ? ReservoirOffer(sp, ownArea) : 0.0;
        for (int32_t r = 1; r <= ntr_; ++r) maxirrigFromReservoirs_[r][tg] = sp.content[r];
      }
      sp.BufferOutputRecord(year, month, day, hour);
    }
  }
}

double routingclass::OutletShare(int32_t e) const {
  const RoutingElement& el = elements_[e];
  const double* rel = routing_.abfrel[0];
  const double* fac = routing_.abfrel[1];
  if (IsInflow(e))
    return outline_.catchmentArea != 0
               ? el.table.params.catchmentArea / outline_.catchmentArea * outline_.areaFactor
               : 0.0;
  if (el.sumtrib) {
    const int32_t tg = Index(outline_.tgCode);
    double weights = 0;
    auto add = [&](int32_t i) { weights += fac[i] != 0 ? rel[i] / fac[i] : 0.0; };
    for (int32_t c : el.ampCodes) add(Index(c));
    add(ElementColumn(e));
    return rel[tg] != 0 ? outline_.areaFactor / rel[tg] * weights : 0.0;
  }
  const double f = fac[Index(el.code)];
  return f != 0 ? share_[e] / f : 0.0;
}

double routingclass::ElementRelease(int32_t e, int32_t s) const {
  const WqTable& w = elements_[e].table;
  if (w.SubchannelCount() < 1 || w.Qaus.size() < 2 || w.Qaus[1].size() <= size_t(s)) return 0.0;
  const double mean = w.Qaus[1][s] - w.QausFlood[1][s], flood = w.QausFlood[1][s];
  return w.params.storageMean * mean + w.params.storageFlood * flood;
}

double routingclass::GuaranteedOutflow() const {
  double least = 0;
  for (int32_t s = 1; s <= subIntervals_; ++s) {
    double sum = 0;
    for (int32_t e = 1; e <= ElementCount(); ++e) sum += OutletShare(e) * ElementRelease(e, s);
    least = s == 1 ? sum : std::min(least, sum);
  }
  return std::max(0.0, least);
}

double routingclass::ReservoirOffer(const SP_class& sp, double ownArea) const {
  return ToMillimetres(sp.Available() / 60.0 / routing_.timeStep, ownArea, routing_.timeStep);
}

double routingclass::SubbasinArea() const {
  const int32_t tg = Index(outline_.tgCode);
  return zoneTable && tg >= 1 ? zoneTable[tg].relArea * zoneTable[0].relArea : 0.0;
}

double routingclass::OwedTracer(int32_t column, int32_t r) const {
  if (!owedConc_) return 0.0;
  const double water = owed_ ? owed_[column] : 0.0;
  return water > 0 ? water * owedConc_[r][column] : owedConc_[r][column];
}

void routingclass::SetOwedTracer(int32_t column, int32_t r, double amount) {
  if (!owedConc_) return;
  const double water = owed_ ? owed_[column] : 0.0;
  owedConc_[r][column] = water > 0 ? std::max(0.0, amount) / water : std::max(0.0, amount);
}

bool routingclass::OwesTracer(int32_t column) const {
  if (!owedConc_ || (owed_ && owed_[column] > 0)) return false;
  for (int32_t r = 1; r <= ntr_; ++r)
    if (owedConc_[r][column] > 0) return true;
  return false;
}

bool routingclass::Withdraw(int32_t column, double mm, double area) {
  double* owed = owed_ ? &owed_[column] : nullptr;
  const double irrigation = std::max(0.0, mm), debt = owed ? *owed : 0.0;
  const double due = irrigation + debt;
  const bool tracerOwed = OwesTracer(column);  // without water
  if (!(due > 0) && !tracerOwed) return false;
  // Irrigation received the river's water at the concentrations routing offered it at the end of the step
  // before (its tracer rows of maxirrig); the river gives it at those, so that the tracer the field receives
  // is the tracer the river gives, and what the runoff of this step changed stays with the water that flows
  // on. Water owed from earlier steps goes first, at the concentrations it was received at; what the column
  // cannot give now it owes at them, the older debt's and this step's mixed by their water.
  const bool atOffer = irrigation > 0 && irrigatedConc_ && ntr_ > 0;
  const int32_t nsub = subIntervals_;
  const double m3PerMm = area * 1000.0 / nsub;  // a sub-interval's mm per step, over `area` km²
  bool mixed = false;
  double shortfall = 0;
  owedTracer_.assign(size_t(ntr_) + 1, 0.0);
  // Tracer owed without water (mm per step times the concentration): what a river short of tracer could not
  // give with the water it gave. The next sub-intervals give it where they have it, later steps the rest.
  std::vector<double>& unpaidTracer = sourceTracers_;
  for (int32_t r = 1; r <= ntr_; ++r) unpaidTracer[r] = tracerOwed ? owedConc_[r][column] : 0.0;
  for (int32_t s = 1; s <= nsub; ++s) {
    double& x = I_[0][s][column];
    const double before = x;
    const double taken = std::min(std::max(x, 0.0), due);
    x -= taken;
    shortfall += due - taken;
    const double paid = std::min(taken, debt);                     // of the debt
    const double received = std::min(taken - paid, irrigation);    // irrigation's water of this step
    const double unpaid = debt - paid, unreceived = due - taken - unpaid;
    riverIrrigation_[0] += received * m3PerMm;
    for (int32_t r = 1; r <= ntr_; ++r) {
      double& c = I_[r][s][column];
      const double offered = atOffer ? irrigatedConc_[r][column] : c;
      const double owedAt = owedConc_ && debt > 0 ? owedConc_[r][column] : c;
      // A river that has not enough tracer for the water it gives at those concentrations gives what it
      // has, to the older debt first, and owes the rest of the tracer. One that gives all its water and
      // still owes gives all its tracer with it, and owes what remains of the tracer the water was received
      // with (none below).
      const double has = std::max(0.0, before * c);
      const double debtWith = paid * owedAt + unpaidTracer[r] * nsub, irrigationWith = received * offered;
      const bool gaveAll = due > taken;
      const double forDebt = std::min(debtWith, has);
      const double forIrrigation = gaveAll ? has - forDebt : std::min(irrigationWith, has - forDebt);
      riverIrrigation_[size_t(r)] += forIrrigation * m3PerMm;
      const double left = has - forDebt - forIrrigation;
      const bool short_ = forDebt < debtWith || forIrrigation < irrigationWith;
      owedTracer_[size_t(r)] += unpaid * owedAt + unreceived * offered + (gaveAll ? debtWith + irrigationWith - has : 0.0);
      unpaidTracer[r] = gaveAll ? 0.0 : (debtWith + irrigationWith - forDebt - forIrrigation) / nsub;
      if ((offered != c || (paid > 0 && owedAt != c) || tracerOwed || short_) && x > 0) {
        c = left / x;
        mixed = true;
      }
    }
  }
  if (owed) {
    *owed = shortfall / nsub;
    if (owedConc_)
      for (int32_t r = 1; r <= ntr_; ++r) {
        owedConc_[r][column] = shortfall > 0 ? std::max(0.0, owedTracer_[size_t(r)]) / shortfall : 0.0;
        if (unpaidTracer[r] != 0) SetOwedTracer(column, r, OwedTracer(column, r) + unpaidTracer[r]);
      }
  }
  return mixed;
}

// ---------------------------------------------------------------- river exchange

void routingclass::FillRiverRecord(int32_t b, int32_t e, bool first, int32_t description) {
  if (b < 1 || b > zoneCount) return;
  RiverExchangeRecord& rec = riverTable_[b];
  const WqTable& w = elements_[e].table;
  const double x = Q_[0][b];
  for (int32_t r = 0; r <= ntr_ && r <= 9; ++r) rec.flow_mm[r] = Q_[r][b];
  rec.taken_m3s = 0;
  rec.soil_offer_m3s = 0;
  rec.flowm3s = ToCubicMetresPerSecond(x, w.params.catchmentArea, routing_.timeStep);
  rec.speed = w.v[TableIndex(e, x)];
  if (first) {
    rec.catchment_area = w.params.catchmentArea;
    rec.description_no = description;
    rec.element_no = e;
  }
}

void routingclass::InitRiverExchange(RiverExchangeRecord* table, int32_t description) {
  riverTable_ = table;
  if (!table || !Q_) return;
  for (int32_t e = 1; e <= outline_.nOL + outline_.nSUMTRIB; ++e)
    for (int32_t c : elements_[e].columns) FillRiverRecord(c, e, true, description);
  OfferRiverWaterToSoil();
}

void routingclass::UpdateRiverExchange() {
  if (!riverTable_) return;
  for (int32_t e = 1; e <= outline_.nOL + outline_.nSUMTRIB; ++e)
    for (int32_t c : elements_[e].columns) FillRiverRecord(c, e, false, 0);
  OfferRiverWaterToSoil();
}

void routingclass::OfferRiverWaterToSoil() {
  soilOffer_.resize(size_t(ElementCount()) + 1);
  std::fill(soilOffer_.begin(), soilOffer_.end(), 0.0);
  if (!riverTable_) return;
  // The outlet's debt is paid from the same releases: the soil is offered the share the debt leaves.
  const double G = GuaranteedOutflow();
  const double owed = owed_ ? owed_[Index(outline_.tgCode)] : 0.0;
  const double keep = G > 0 ? std::max(0.0, 1.0 - owed / G) : 0.0;
  for (int32_t e = 1; e <= outline_.nOL + outline_.nSUMTRIB; ++e) {
    const RoutingElement& el = elements_[e];
    double release = 0;
    for (int32_t s = 1; s <= subIntervals_; ++s)
      release = s == 1 ? ElementRelease(e, s) : std::min(release, ElementRelease(e, s));
    const double offer = std::max(0.0, release) * keep;
    soilOffer_[size_t(e)] = offer;
    double discharge = 0;
    int32_t columns = 0;
    for (int32_t c : el.columns) {
      if (c < 1 || c > zoneCount) continue;
      discharge += std::max(0.0, riverTable_[c].flow_mm[0]);
      ++columns;
    }
    for (int32_t c : el.columns) {
      if (c < 1 || c > zoneCount) continue;
      const double part = discharge > 0 ? std::max(0.0, riverTable_[c].flow_mm[0]) / discharge : 1.0 / columns;
      riverTable_[c].soil_offer_m3s =
          ToCubicMetresPerSecond(offer * part, el.table.params.catchmentArea, routing_.timeStep);
    }
  }
}

// ---------------------------------------------------------------- state file and end

template <class Registers, class Storages, class River>
void routingclass::ForEachStatePart(Registers&& registers, Storages&& storages, River&& river) {
  const int32_t nC = outline_.nOL + outline_.nSUMTRIB;
  for (int32_t e = 1; e <= ElementCount(); ++e) {
    RoutingElement& el = elements_[e];
    const bool tributary = e <= nC;
    const bool kept = !tributary && inflows_[e - nC].mode == kInflowIntern && Q_;
    for (int32_t column : el.columns) {
      registers(el.table.RegisterLength(), column, tributary, kept);
      // An inflow's own storages (not those of the j-th element of the description).
      storages(e, el.table);
      if (tributary && riverTable_) river(column);
    }
  }
}

// Values are written with 17 significant digits so that a run continued from the file goes on exactly as
// the run that wrote it; the fill position of every sub-channel, the flood plain's part of its storage
// outflows and the balance of the water its changing delay displaced (with the tracers of that water)
// stand behind its flood share.
void routingclass::WriteStorage(FILE* f) {
  std::fprintf(f, "%d (routing subbasin with tributaries", outline_.tgCode);
  for (int32_t e = 1; e <= outline_.nOL; ++e) std::fprintf(f, " %d", elements_[e].code);
  std::fprintf(f, "\n");
  const int32_t nsub = subIntervals_;
  // Register values ten to a line; a tributary's rows end with a line end, an inflow's run on to one line
  // end after the last row. An internal inflow keeps what its abstraction delivered in the step discharge
  // until its next step (the abstraction may stand in a later description): that value stands behind the
  // row's codes.
  auto registers = [&](int32_t length, int32_t column, bool tributary, bool kept) {
    for (int32_t r = 0; r <= ntr_; ++r) {
      if (kept)
        std::fprintf(f, "%d %d %.17g (tracer/flow index and external inflow, inflow kept between steps)\n", r, column,
                     Q_[r][column]);
      else
        std::fprintf(f, "%d %d (tracer/flow index and %s)\n", r, column,
                     tributary ? "tributary subbasin" : "external inflow");
      const double* h = H_ ? H_[r][column] : nullptr;
      for (int32_t k = 1; k <= length; ++k) {
        std::fprintf(f, "%.17g ", h ? h[k] : 0.0);
        if (k % 10 == 0) std::fprintf(f, "\n");
      }
      if (tributary) std::fprintf(f, "\n");
    }
    if (!tributary) std::fprintf(f, "\n");
  };
  auto storages = [&](int32_t l, const WqTable& w) {
    for (int32_t k = 1; k <= w.SubchannelCount(); ++k) {
      for (int32_t m = 1; m <= nsub; ++m) std::fprintf(f, "%.17g ", w.Qaus[k][m]);
      std::fprintf(f, " (wqtab[local tributary %d].Qaus[subchannel %d][1..%d])\n", l, k, nsub);
      std::fprintf(f, "%.17g %d", w.qvzuq[k], w.fill_position[k]);
      for (int32_t m = 1; m <= nsub; ++m) std::fprintf(f, " %.17g", w.QausFlood[k][m]);
      for (int32_t r = 0; r <= ntr_; ++r) std::fprintf(f, " %.17g", w.displaced[r][k]);
      std::fprintf(f,
                   " (wqtab[local tributary %d].qvzuq[subchannel %d], fill position, flood plain Qaus[1..%d], "
                   "displaced water and tracers[0..%d])\n",
                   l, k, nsub, ntr_);
    }
  };
  auto river = [&](int32_t b) {
    for (int32_t r = 0; r <= ntr_; ++r) std::fprintf(f, "%.17lg ", riverTable_[b].flow_mm[r]);
    std::fprintf(f, "(riverflow_table[%d].flow_mm[%d])\n", b, ntr_ + 1);
    std::fprintf(f, "%.17lg %.17lg (riverflow_table[%d].flowm3s/speed\n", riverTable_[b].flowm3s,
                 riverTable_[b].speed, b);
  };
  ForEachStatePart(registers, storages, river);
  std::fprintf(f, "%d (number of reservoirs)\n", outline_.nSP);
  for (int32_t l = 1; l <= outline_.nSP; ++l) {
    const SP_class& sp = reservoirs_[l];
    for (double v : sp.content) std::fprintf(f, "%.17lg ", v);
    // A store that owes irrigation or abstractions water carries the debt on (only then is it written), with
    // the tracer concentrations irrigation received the water it owes at, and the tracer it owes beyond that
    // water (only when it owes any).
    bool tracerOwed = false;
    for (int32_t k = 1; k <= ntr_; ++k) tracerOwed = tracerOwed || sp.owedTracer[size_t(k)] != 0;
    if (sp.owedIrrigation != 0 || sp.owedAbstraction != 0 || tracerOwed) {
      std::fprintf(f, "%.17lg %.17lg ", sp.owedIrrigation, sp.owedAbstraction);
      for (int32_t k = 1; k <= ntr_; ++k) std::fprintf(f, "%.17lg ", sp.owedIrrigationConc[size_t(k)]);
      for (int32_t k = 1; k <= ntr_ && tracerOwed; ++k) std::fprintf(f, "%.17lg ", sp.owedTracer[size_t(k)]);
      std::fprintf(f, " (reservoir %d, then what it owes irrigation and abstractions, m3%s)\n", l,
                   ntr_ > 0 ? ", and the tracers of what it owes irrigation" : "");
    } else
      std::fprintf(f, " (reservoir %d)\n", l);
  }
  std::fprintf(f, "\n\n");
}

void routingclass::ReadStorage(FILE* f, const std::string& name) {
  long position = 1;
  auto fail = [&](const char* what, long at) {
    ThrowFatal(log, 71, "FATAL: error reading ", what, " in file ", name, " (position ", at, ")");
  };
  // Every number of the block is finite; water (register and outflow rows of the flow, a reservoir's
  // volume) is not below 0 beyond the rounding of the run that wrote it.
  auto refuse = [&](double v, const ValueRange& range) {
    ThrowFatal(log, 71, "FATAL: error reading the values behind a code in file ", name, " (position ", position,
               "): ", OutOfRangeText(v, range));
  };
  auto readDouble = [&](double& v, const ValueRange& range = kAnyFinite) {
    const RealScan r = ScanReal(f, v);
    if (r == RealScan::Missing) fail("the values behind a code", position);
    if (r == RealScan::NotFinite || !range.Contains(v)) refuse(v, range);
  };
  // An optional number: false when none stands there.
  auto readOptional = [&](double& v) {
    const RealScan r = ScanReal(f, v);
    if (r == RealScan::NotFinite) refuse(v, kAnyFinite);
    return r == RealScan::Read;
  };
  int32_t code = 0;
  if (ScanInteger(f, code) != IntegerScan::Read || code != outline_.tgCode) fail("subbasin code", 1);
  SkipRestOfLine(f);
  const int32_t nsub = subIntervals_;
  auto registers = [&](int32_t length, int32_t column, bool /*tributary*/, bool kept) {
    for (int32_t r = 0; r <= ntr_; ++r) {
      ++position;
      int32_t row = 0, index = 0;
      if (ScanInteger(f, row) != IntegerScan::Read || row != r) fail("tracer code", position);
      if (ScanInteger(f, index) != IntegerScan::Read || index != column) fail("tributary index", position);
      // The value an internal inflow keeps; a file written without it leaves the one of the set-up.
      double value = 0;
      if (kept && readOptional(value)) Q_[r][column] = value;
      SkipRestOfLine(f);
      double* h = H_ ? H_[r][column] : nullptr;
      for (int32_t k = 1; k <= length; ++k) {
        double v = 0;
        readDouble(v, r == 0 ? kStoredAmount : kAnyFinite);
        if (h) h[k] = v;
      }
    }
    SkipRestOfLine(f);
  };
  auto storages = [&](int32_t /*element*/, WqTable& w) {
    for (int32_t k = 1; k <= w.SubchannelCount(); ++k) {
      position += 2;
      for (int32_t m = 1; m <= nsub; ++m) readDouble(w.Qaus[k][m], kStoredAmount);
      SkipRestOfLine(f);
      readDouble(w.qvzuq[k]);
      // The fill position stands behind the flood share; a file without it keeps the initial one.
      int32_t fill = 0;
      if (ScanInteger(f, fill) == IntegerScan::Read && fill >= 1 && fill <= w.RegisterLength())
        w.fill_position[k] = fill;
      // Then the flood plain's part of the outflows. A file without it comes from storages that split
      // their outflow by the flood share of the step before, which gives the parts.
      int32_t parts = 0;
      for (double v = 0; parts < nsub && readOptional(v);) {
        if (!kStoredAmount.Contains(v)) refuse(v, kStoredAmount);
        w.QausFlood[k][++parts] = v;
      }
      if (parts == 0)
        for (int32_t m = 1; m <= nsub; ++m) w.QausFlood[k][m] = w.qvzuq[k] * w.Qaus[k][m];
      else if (parts < nsub)
        fail("the values behind a code", position);
      // Then the balance of displaced water with its tracers; a file without it starts the balance anew.
      int32_t rows = 0;
      for (double v = 0; parts == nsub && rows <= ntr_ && readOptional(v);) w.displaced[rows++][k] = v;
      if (rows != 0 && rows != ntr_ + 1) fail("the values behind a code", position);
      SkipRestOfLine(f);
    }
  };
  auto river = [&](int32_t b) {
    position += 2;
    for (int32_t r = 0; r <= ntr_; ++r) {
      double v = 0;
      readDouble(v);
      if (r <= 9) riverTable_[b].flow_mm[r] = v;
    }
    SkipRestOfLine(f);
    readDouble(riverTable_[b].flowm3s);
    readDouble(riverTable_[b].speed);
    SkipRestOfLine(f);
  };
  ForEachStatePart(registers, storages, river);
  int32_t count = 0;
  if (ScanInteger(f, count) != IntegerScan::Read || count != outline_.nSP) fail("reservoir code", position + 1);
  SkipRestOfLine(f);
  for (int32_t l = 1; l <= outline_.nSP; ++l) {
    SP_class& sp = reservoirs_[l];
    // The stored volume (m³), then its tracers.
    for (double& v : sp.content) readDouble(v, &v == sp.content.data() ? kStoredAmount : kAnyFinite);
    // What the store owes, when it owed anything: two volumes (m³, 0 or more) or none.
    sp.owedIrrigation = sp.owedAbstraction = 0;
    std::fill(sp.owedTracer.begin(), sp.owedTracer.end(), 0.0);
    if (readOptional(sp.owedIrrigation)) {
      readDouble(sp.owedAbstraction);
      if (!(sp.owedIrrigation >= 0 && sp.owedAbstraction >= 0))
        fail("the debt of a reservoir", position + 1);
      // Then the tracers of what it owes irrigation; a file written without them owes water of the store's.
      for (int32_t k = 1; k <= ntr_; ++k) {
        double& c = sp.owedIrrigationConc[size_t(k)];
        if (!readOptional(c)) {
          if (k > 1) fail("the debt of a reservoir", position + 1);
          for (int32_t j = 1; j <= ntr_; ++j) sp.owedIrrigationConc[size_t(j)] = sp.content[size_t(j)];
          break;
        }
      }
      // Then, where it owed tracer beyond that water, that tracer.
      for (int32_t k = 1; k <= ntr_; ++k) {
        double owed = 0;
        if (!readOptional(owed)) {
          if (k > 1) fail("the debt of a reservoir", position + 1);
          break;
        }
        sp.owedTracer[size_t(k)] = owed;
      }
    }
    SkipRestOfLine(f);
    // The run that wrote the file ended its last step by levelling its lakes out over their cells; the
    // ponding grids it wrote hold the water before that step's outflow. The cells get the stored lake back.
    sp.DistributeLakeLevel(sp.content[0]);
  }
}

void routingclass::DeleteModule() {
  *log << " free memory TG " << outline_.tgCode;
  const int32_t nC = outline_.nOL + outline_.nSUMTRIB;
  for (int32_t e = 1; e <= ElementCount(); ++e) {
    const RoutingElement& el = elements_[e];
    if (e <= nC) {
      *log << ", OL " << e << " (Subb. " << el.code;
      for (int32_t c : el.ampCodes) *log << ", " << c;
      *log << ")";
    } else {
      *log << ", (only ZL's)";
    }
  }
  if (outline_.nZL > 0) {
    *log << ", --> ZLs...";
    for (int32_t z = 1; z <= outline_.nZL; ++z) *log << " " << inflows_[z].number << ",";
  }
  // The last buffered rows of every abstraction and reservoir table are written before the objects go,
  // also when the run ended without a flush; a table that cannot be written does not keep the others
  // from theirs, and its code follows once everything is released.
  int failure = 0;
  auto flush = [&](auto& element) {
    try {
      element.FlushOutput(1);
    } catch (int code) {
      if (failure == 0) failure = code;
    }
  };
  if (outline_.nAL > 0) {
    *log << ", --> ALs...";
    for (int32_t a = 1; a <= outline_.nAL && a < int32_t(abstractions_.size()); ++a) {
      flush(abstractions_[a]);
      *log << " " << abstractions_[a].number << ",";
    }
  }
  if (outline_.nSP > 0) {
    *log << ", --> SPs...";
    for (int32_t l = 1; l <= outline_.nSP && l < int32_t(reservoirs_.size()); ++l) {
      flush(reservoirs_[l]);
      *log << " " << l << " ";
    }
  }
  *log << " Rest...";
  // The registers of this description go; the routing model's pointer rows must not keep them.
  if (H_)
    for (int32_t e = 1; e <= ElementCount(); ++e)
      for (int32_t c : elements_[e].columns)
        for (int32_t r = 0; r <= ntr_; ++r) H_[r][c] = nullptr;
  registers_.clear();
  inflows_.clear();
  abstractions_.clear();
  reservoirs_.clear();
  elements_.clear();
  W_.clear();
  T_.clear();
  modelobject::DeleteModule();
  *log << " ok" << "[end-entry]";
  if (failure != 0) throw failure;
}
