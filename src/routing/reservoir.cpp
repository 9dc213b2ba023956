#include "routing/reservoir.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"
#include "framework/valuerange.h"
#include "framework/weightedmean.h"
#include "framework/runfiles.h"

void SP_class::BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                          int32_t tgIndex, const std::string& outputDirectory) {
  log_ = log;
  tracerTable_ = tracerTable;
  ntr_ = std::max(0, tracerCount);
  tgCode_ = tgCode;
  tgIndex_ = tgIndex;
  outputDirectory_ = outputDirectory;
  content.assign(size_t(ntr_) + 1, 0.0);
  owedIrrigationConc.assign(size_t(ntr_) + 1, 0.0);
  owedTracer.assign(size_t(ntr_) + 1, 0.0);
  previousContent_.assign(size_t(ntr_) + 1, 0.0);
  cellContent_.assign(size_t(ntr_) + 1, 0.0);
}

void SP_class::BindLake(int32_t lakeSwitch, const LakeGrids& grids) {
  lakeSwitch_ = lakeSwitch;
  lake_ = grids;
  lake_.amounts.resize(lake_.tracers.size(), 0);
}

// A lake's water is the pond of its cells, whose tracer the soil columns hold in the store of the surface:
// the lake reads the concentration of that water and gives its own back to it, so that what soaks in, what
// evaporates and what the lake lets out carry one tracer.
double SP_class::PondConcentration(int32_t k, int32_t r, int32_t c) const {
  const double v = lake_.tracers[size_t(k)][r][c][0], p = lake_.ponding[r][c];
  if (!lake_.amounts[size_t(k)]) return v;
  return p > 0 ? v / p : 0.0;
}

void SP_class::SetPondTracer(int32_t k, int32_t r, int32_t c, double concentration) const {
  lake_.tracers[size_t(k)][r][c][0] = lake_.amounts[size_t(k)] ? concentration * lake_.ponding[r][c] : concentration;
}

// The cells of the bounding rectangle that carry the reservoir's number, in row-then-column order.
template <class F>
void SP_class::ForEachLakeCell(F&& f) const {
  const double code = number;
  for (int32_t r = lakeRow0_; r <= lakeRow1_; ++r)
    for (int32_t c = lakeCol0_; c <= lakeCol1_; ++c)
      if (lake_.codes[r][c] == code) f(r, c);
}

void SP_class::InitLake() {
  if (!lakeSwitch_) return;
  const LakeGrids& g = lake_;
  auto indexOf = [&](double code) {
    const long k = long(code);
    return k >= 0 && k <= g.largestCode ? g.codeMap[k] : -1;
  };
  const int32_t tgIndex = indexOf(tgCode_);
  bool first = true;
  double T0 = 0;
  for (int32_t r = g.firstRow; r <= g.lastRow; ++r)
    for (int32_t c = g.rowExtents[r].first; c <= g.rowExtents[r].last; ++c) {
      if (g.zones[r][c] == g.nodata || g.codes[r][c] != double(number)) continue;
      const double top = g.maxPonding[r][c] / 1000.0 + g.ground[r][c];
      if (first) {
        T0 = top;
        lakeRow0_ = lakeRow1_ = r;
        lakeCol0_ = lakeCol1_ = c;
        first = false;
      }
      // The lake's surface is level: every cell must reach up to the same top.
      if (std::fabs(T0 - top) > 0.01)
        ThrowFatal(log_, 213, "FATAL: \n============== ERROR ====================\n", "Error in initialization for lake ",
                   number, ".", "All Cells for a lake must have the same Altitude value for DEM + MAXPOND\n",
                   "Value at row ", r, ", col ", c, " is ", g.ground[r][c], "\n",
                   "but first value of dhm for this lake was ", T0, "\n", "\n\n=======================================\n");
      // The lake's water leaves through the outlet of one subbasin only.
      if (indexOf(g.zones[r][c]) != tgIndex)
        ThrowFatal(log_, 224, "FATAL:  error in routing description or LAKE grid:\n", " Lake ", number,
                   " must be located completely within subbasin ", tgCode_, ".");
      lakeRow0_ = std::min(lakeRow0_, r), lakeRow1_ = std::max(lakeRow1_, r);
      lakeCol0_ = std::min(lakeCol0_, c), lakeCol1_ = std::max(lakeCol1_, c);
    }
  // Without a cell the lake has no top, bottom or table.
  if (first)
    ThrowFatal(log_, 213, "FATAL: \n============== ERROR ====================\n", "Error in initialization for lake ",
               number, ". The LAKE grid has no cell with this code inside subbasin ", tgCode_,
               "\n\n=======================================\n");

  double t = 0, b = 9999;
  ForEachLakeCell([&](int32_t r, int32_t c) {
    t = std::max(t, g.maxPonding[r][c] / 1000.0 + g.ground[r][c]);
    b = std::min(b, g.ground[r][c]);
    // The lake lets its water out: the soil keeps it in the cell's pond, whatever stands above the top.
    if (g.routedCells) g.routedCells[r][c] = 1;
  });
  const double h = t - b;
  // Level steps: 1 cm over the first 4 m below the top, 2 cm over the next 10 m, 5 cm below.
  long p1 = 0, p2 = 0, p3 = 0;
  double e = 0;
  if (h < 4) {
    p1 = long(h / 0.01);
    if (p1 == 0) p1 = 1;
  } else {
    p1 = 400;
    const double c = h - 4;
    if (c >= 10) {
      p2 = 500;
      e = 10;
    } else {
      p2 = long(c / 0.02);
      e = c;
    }
    p3 = long(std::ceil((c - e) / 0.05));
  }
  const long N = p1 + p2 + p3 + 1;
  levels_.assign(size_t(N), 0.0);
  volumes_.assign(size_t(N), 0.0);
  for (long k = 0; k < p1; ++k) levels_[size_t(k)] = t - 0.01 * double(k);
  for (long k = 0; k < p2; ++k) levels_[size_t(p1 + k)] = t - 4 - 0.02 * double(k);
  for (long k = 0; k < p3; ++k) levels_[size_t(p1 + p2 + k)] = t - 4 - e - 0.05 * double(k);
  levels_[size_t(N - 1)] = b;
  const double a = g.cellsize * g.cellsize;
  for (long k = 0; k < N - 1; ++k) {
    const double level = levels_[size_t(k)];
    double v = 0;
    ForEachLakeCell([&](int32_t r, int32_t c) {
      if (g.ground[r][c] < level) v += a * (level - g.ground[r][c]);
    });
    volumes_[size_t(k)] = v;
  }

  char name[64];
  std::snprintf(name, sizeof name, "W_V_Table_%02d.dat", number);
  std::FILE* f = OpenOutputFile(name, "w", std::string("the volume table of reservoir ") + std::to_string(number));
  bool failed = f == nullptr;
  if (f) {
    std::fprintf(f, "waterlevel-volume-table lake %d\n", number);
    std::fprintf(f, "Level[m a.s.l.]\tVolume[m^3]\n");
    for (long k = 0; k < N; ++k) std::fprintf(f, "%g\t%g\n", levels_[size_t(k)], volumes_[size_t(k)]);
    failed = std::ferror(f) != 0;
    failed = std::fclose(f) != 0 || failed;
  }
  if (failed)
    ThrowFatal(log_, 225, "FATAL: error opening ", name, " for writing the waterlevel-volume-relation to disk.", " (", OpenFailure(), ")");
}

// Linear interpolation in a descending table x -> y; the first and last segments extend beyond it.
static double Interpolate(const std::vector<double>& x, const std::vector<double>& y, double v) {
  const size_t N = x.size();
  if (N == 0) return 0.0;
  if (N == 1) return y[0];
  size_t k = 0;
  if (!(v >= x[1] || N < 3)) {
    k = 1;
    while (k < N - 2 && !(x[k + 1] <= v)) ++k;
  }
  const double d = x[k] - x[k + 1];
  // A lake without depth has one level for every volume.
  if (d == 0) return y[k];
  return ((x[k] - v) * y[k + 1] + (v - x[k + 1]) * y[k]) / d;
}

double SP_class::VolumeToLevel(double volume) const {
  return lakeSwitch_ ? Interpolate(volumes_, levels_, volume) : 0.0;
}

double SP_class::LevelToVolume(double level) const {
  return lakeSwitch_ ? Interpolate(levels_, volumes_, level) : 0.0;
}

double SP_class::LakeVolumeFromCells(std::vector<double>& c) const {
  std::fill(c.begin(), c.end(), 0.0);
  if (!lakeSwitch_) return 0.0;
  const double a = lake_.cellsize * lake_.cellsize;
  ForEachLakeCell([&](int32_t r, int32_t col) {
    const double p = lake_.ponding[r][col];
    if (!(p > 0)) return;
    const double w = p / 1000.0 * a;
    c[0] += w;
    for (int32_t k = 1; k <= ntr_; ++k) c[size_t(k)] += PondConcentration(k, r, col) * w;
  });
  for (int32_t k = 1; k <= ntr_; ++k) c[size_t(k)] = c[0] > 0 ? c[size_t(k)] / c[0] : 0.0;
  return c[0];
}

long SP_class::DistributeLakeLevel(double volume) {
  if (!lakeSwitch_) return 0;
  const double L = VolumeToLevel(volume);
  long wet = 0;
  ForEachLakeCell([&](int32_t r, int32_t c) {
    const double z = lake_.ground[r][c];
    const bool under = z < L;
    lake_.ponding[r][c] = under ? (L - z) * 1000.0 : 0.0;
    for (int32_t k = 1; k <= ntr_; ++k) SetPondTracer(k, r, c, under ? content[size_t(k)] : 0.0);
    wet += under ? 1 : 0;
  });
  return wet;
}

void SP_class::LakeVolumeFromWetCell() {
  if (!lakeSwitch_) return;
  bool found = false;
  ForEachLakeCell([&](int32_t r, int32_t c) {
    if (found || !(lake_.ponding[r][c] > 0)) return;
    found = true;
    content[0] = LevelToVolume(lake_.ponding[r][c] / 1000.0 + lake_.ground[r][c]);
    for (int32_t k = 1; k <= ntr_; ++k) content[size_t(k)] = PondConcentration(k, r, c);
  });
  if (!found) std::fill(content.begin(), content.end(), 0.0);
}

void SP_class::ReadParameters(int32_t n, DescriptionCursor& cur) {
  number = n;
  auto missing = [&](const char* key) {
    ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": no \"", key, " =\" found!");
  };
  // The keys of this reservoir stand before the next element: one left out is missing, not taken from there.
  const size_t end = cur.ElementEnd();
  auto seek = [&](const char* key) { return cur.FindBefore(key, end) && cur.SkipToEquals(); };
  // A number with a word glued to it ("3000abc", "3000m3") is no value of the reservoir.
  auto alone = [&](const char* key, double value, bool list) {
    if (const std::string glued = cur.GluedToNumber(list); !glued.empty())
      ThrowFatal(log_, 38, "FATAL: error in the routing description of subbasin ", tgCode_, ": \"", key, " = ",
                 cur.WrittenValue(glued), "\" of reservoir ", number, " is no number: \"", glued,
                 "\" follows the number ", NumberText(value), "; a value is a number alone");
  };
  // A key written with something else than a number behind it ("dTmin = abc", "V0 = x1") is no value either:
  // taken for missing, a sub-step length would fall back to its default unseen.
  auto notANumber = [&](const char* key) {
    const std::string written = cur.WordAtValue();
    ThrowFatal(log_, 38, "FATAL: error in the routing description of subbasin ", tgCode_, ": \"", key,
               written.empty() ? " =" : " = ", written, "\" of reservoir ", number,
               " is no number; a value is a number alone");
  };
  // Nothing behind the "=" but the end of the list: the value is missing, as its key would be.
  auto noNumber = [&](const char* key) { cur.WordAtValue().empty() ? missing(key) : notANumber(key); };
  // A key given again in the element counts with its last value, as in the other blocks of keys; the
  // reading goes on from behind its first, where the keys after it stand.
  auto lastOf = [&](const char* key, auto read) {
    const size_t after = cur.pos;
    if (!cur.FindRepeated(key, end)) return;
    read();
    cur.pos = after;
  };
  std::string name;
  auto readName = [&] {
    if (!cur.ReadWordCut(name, 1200)) missing("file");
  };
  if (!seek("file")) missing("file");
  readName();
  lastOf("file", readName);
  outputPath = ElementFileName(outputDirectory_, name);
  double v0 = 0;
  auto readVolume = [&] {
    if (!cur.ReadDouble(v0)) noNumber("V0");
    alone("V0", v0, false);
  };
  if (!seek("V0")) missing("V0");
  readVolume();
  lastOf("V0", readVolume);
  double c0[9] = {0};
  auto readConcentrations = [&] {
    for (double& c : c0) {
      while (cur.pos < cur.text.size() && (cur.text[cur.pos] == ',' || cur.text[cur.pos] == ';')) ++cur.pos;
      if (!cur.ReadDouble(c)) noNumber("C0");
      alone("C0", c, true);
      if (!std::isfinite(c))
        ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": \"C0 =\" ", OutOfRangeText(c, kAnyFinite));
      while (cur.pos < cur.text.size() && (cur.text[cur.pos] == ',' || cur.text[cur.pos] == ';')) ++cur.pos;
    }
  };
  if (!seek("C0")) missing("C0");
  readConcentrations();
  lastOf("C0", readConcentrations);
  // A negative store has no meaning; it would be released as negative outflow. The largest lakes of the
  // world hold some 2e13 m3.
  constexpr ValueRange kInitialVolume = Between(0, 1e14);
  if (!kInitialVolume.Contains(v0))
    ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": \"V0 =\" ", OutOfRangeText(v0, kInitialVolume));
  content[0] = v0;
  for (int32_t k = 1; k <= ntr_ && k <= 9; ++k) content[k] = c0[k - 1];
  dTmin = 60.0;
  const size_t before = cur.pos;
  double step = 0;
  auto readStep = [&] {
    if (!cur.ReadDouble(step)) notANumber("dTmin");
    alone("dTmin", step, false);
    // The rule sub-steps divide the step; a length of 0 or below never ends.
    if (!kPositive.Contains(step))
      ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": \"dTmin =\" ", OutOfRangeText(step, kPositive));
    dTmin = step;
  };
  if (seek("dTmin")) {
    readStep();
    lastOf("dTmin", readStep);
  } else {
    cur.pos = before;
  }
  output_.path = outputPath;
  output_.Allocate(size_t(output::BufferBytes()) / ((size_t(ntr_) + 35) * 8), size_t(kResTerms) + size_t(ntr_));
  InitLake();

  static const char* kColumns =
      "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]\tIrrig[m3]\t"
      "Irrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]\tPREC[m3]\tPREC[mm]\tPREC[m3s]\t"
      "dV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]\tErr[m3]\tErr[mm]\tErr[m3s]";
  WriteElementTableHead(log_, outputPath, kColumns, tracerTable_, ntr_, "reservoir", number);
}

void SP_class::ReadRules(std::FILE* controlFile) {
  ReadRuleSection(controlFile, "abstraction_rule_reservoir_" + std::to_string(number), rules, log_);
}

double SP_class::EvaluateRules(double*** H, AL_class* abstractions, int32_t count, long year, long month, long day,
                               long hour, double inflow, double dt) {
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  const RuleColumns c = ColumnsOfDate(rules, month, day);
  const bool open = RuleWindowOpen(rules, c.i, year, month, day, hour);
  const long N = long(60.0 * dt / dTmin);
  std::vector<double> sums(size_t(std::max(0, count)) + 1, 0.0);
  // A lake is full at its top, where its cells' ponds reach their maximum: what stands above it spills
  // over its outlet, whatever its rule, time window or target capacity say. Its cells keep all the water
  // that reaches them (an overflow of theirs would run back into the lake as its inflow), so here is
  // where a full lake lets it go.
  const bool spills = IsLake() && !volumes_.empty();
  const double full = FullVolume();
  double mean = 0;
  if (N > 0) {
    double V = content[0];
    const int32_t n = rules.n;
    for (long step = 0; step < N; ++step) {
      const double U = V + inflow * dTmin;
      double M = 0;
      if (!rules.flow && U > rules.key[n]) {
        // Above the table the reservoir passes its inflow on, whatever the time window. A lake passes at
        // least its inflow: the last segment of its columns goes on where that gives more.
        M = inflow;
        if (IsLake()) M = std::max(M, MixedColumn(rules, c, n) + MixedSlope(rules, c, n - 1) * (U - rules.key[n]));
      } else if (open) {
        // Beyond its last fixpoint day a rule goes on along its last two columns and may fall below 0: the
        // reservoir then lets nothing out, and its volume in the later sub-steps is what it holds.
        M = std::max(0.0, RuleTableValue(rules, c, U));
      }
      const double cap = rules.targetCap[c.i];
      if (cap > 0 && M > cap) M = cap;
      if (spills && U - M * dTmin > full) M = (U - full) / dTmin;
      V = U - M * dTmin;
      if (V < 0) M += V / dTmin;
      mean += std::max(M, 0.0) / double(N);
      for (int32_t a = 1; a <= count; ++a) {
        AL_class& al = abstractions[a];
        if (al.mode != kAbstractionInternFromReservoir) continue;
        double take = al.EvaluateRules(H, year, month, day, hour, V) * dTmin;
        V -= take;
        if (V < 0) take += V;
        sums[size_t(a)] = std::max(sums[size_t(a)], 0.0) + take;
      }
    }
  }
  // A step shorter than the rule's sub-step releases nothing by rule, but a full lake still spills.
  if (N <= 0 && spills) mean = std::max(0.0, content[0] + inflow * 60.0 * dt - full) / (60.0 * dt);
  for (int32_t a = 1; a <= count; ++a)
    if (abstractions[a].mode == kAbstractionInternFromReservoir)
      abstractions[a].values[0] = N > 0 ? sums[size_t(a)] / (60.0 * dt) : 0.0;
  return mean;
}

void SP_class::ComputeReservoir(double*** H, double** Q, const double* inflow, AL_class* abstractions,
                                int32_t count, double dt, double irrigationVolume, double abstractionVolume,
                                long year, long month, long day, long hour) {
  const double u = 60.0 * dt;
  const bool normal = year >= 1;
  balance.fill(0.0);
  balance[kResIrrigM3] = irrigationVolume;
  double T = abstractionVolume;
  balance[kResInM3] = u * inflow[0];
  balance[kResInM3s] = balance[kResInM3] / u;
  double Vprev = content[0];
  if (lakeSwitch_) {
    // The soil and surface models have acted on the ponding water of the lake cells during the step:
    // their fluxes are summed here, and the lake's volume is re-read from the cells.
    const double a = lake_.cellsize * lake_.cellsize;
    const bool groundwater = lake_.qDownExt && lake_.baseflow;
    const bool pondAccount = lake_.pondInflow && lake_.pondEvapotranspiration && lake_.pondExchange;
    ForEachLakeCell([&](int32_t r, int32_t c) {
      if (pondAccount) {
        // The soil columns tell what changed each pond. Every lake cell counts, dry ones too: the rain on a
        // cell that soaks into its soil, or the last water of a pond that dries up, is the lake's as well.
        // The cell's whole evapotranspiration (interception, snow, soil) and the groundwater's rate for the
        // next step are not what the lake's water gave or got.
        balance[kResPrecM3] += lake_.pondInflow[r][c] * a / 1000.0;
        balance[kResEtrM3] += lake_.pondEvapotranspiration[r][c] * a / 1000.0;
        balance[kResGwM3] += lake_.pondExchange[r][c] * a / 1000.0;
        return;
      }
      if (!(lake_.ponding[r][c] > 0)) return;
      balance[kResEtrM3] += lake_.etr[r][c] * a / 1000.0;
      if (groundwater) {
        const double x = lake_.qDownExt[r][c];
        if (std::fabs(x) > 1e-10)
          balance[kResGwM3] += a * x * u;
        else
          balance[kResGwM3] -= a * lake_.baseflow[r][c] * u;
      }
      balance[kResPrecM3] += lake_.prec[r][c] * a / 1000.0;
    });
    LakeVolumeFromCells(cellContent_);
    balance[kResArea] = a * double(DistributeLakeLevel(cellContent_[0]));
    previousContent_ = content;
    content = cellContent_;
  }
  double& V = content[0];
  // Irrigation and abstractions took what the store held at the end of the last step. A lake's water lay
  // on its cells meanwhile, where the soil's evapotranspiration could take it as well: what the lake cannot
  // give now it owes and gives from its next water, instead of a floor at 0 making the water anew. The
  // table books what the lake gave in the step.
  auto give = [&V](double due) {
    const double paid = std::clamp(due, 0.0, std::max(0.0, V));
    V -= paid;
    return paid;
  };
  {
    const double dueIrrigation = balance[kResIrrigM3] + owedIrrigation;
    const double dueAbstraction = T + owedAbstraction;
    const double held = V, owedBefore = owedIrrigation + owedAbstraction;
    const double received = balance[kResIrrigM3] + T;
    balance[kResIrrigM3] = give(dueIrrigation);
    T = give(dueAbstraction);
    // Irrigation and the abstractions received a lake's water with the concentrations the lake offered it
    // with at the end of the last step (the water it still owed, the older debt paid first, with those of
    // the step they took it in): what rain, evaporation, groundwater and the soil changed of the lake's
    // water since stays with the water that remains. Tracer the lake cannot give (rain diluted it below what
    // they received, and they took all of it) it owes as it owes water, and tracer left without water to
    // hold it joins the next water: the lake neither makes nor loses any.
    if (lakeSwitch_ && normal) {
      const double paid = balance[kResIrrigM3] + T;
      const double old = std::min(paid, owedBefore), now = paid - old;
      const double oldLeft = owedBefore - old, nowLeft = received - now, left = oldLeft + nowLeft;
      for (int32_t k = 1; k <= ntr_; ++k) {
        const double out = old * owedIrrigationConc[k] + now * previousContent_[k] + owedTracer[k];
        if (out != 0 || V != held) {
          const double kept = held * content[k] - out;
          const bool holds = V > 0 && kept >= 0;
          content[k] = holds ? kept / V : 0.0;
          owedTracer[k] = holds ? 0.0 : -kept;
        }
        owedIrrigationConc[k] =
            left > 0 ? (oldLeft * owedIrrigationConc[k] + nowLeft * previousContent_[k]) / left : 0.0;
      }
    }
    owedIrrigation = dueIrrigation - balance[kResIrrigM3];
    owedAbstraction = dueAbstraction - T;
  }
  if (lakeSwitch_) {
    balance[kResDvM3] = balance[kResGwM3] - balance[kResEtrM3] - balance[kResIrrigM3] - T + balance[kResPrecM3];
    balance[kResErrM3] = V - Vprev - balance[kResDvM3];
  }
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  double Vin = 0;
  if (normal) {
    for (int32_t k = 1; k <= ntr_; ++k)
      if (tracerTable_ && tracerTable_[k].radioactive == 1) content[k] *= tracerTable_[k].decayFactor;
    Vin = u * inflow[0];
    for (int32_t k = 1; k <= ntr_; ++k) content[k] = WeightedMean(content[k], Q[k][tgIndex_], std::fabs(V), std::fabs(Vin));
  }
  outflow = EvaluateRules(H, abstractions, count, year, month, day, hour, balance[kResInM3s], dt);
  if (normal)
    for (int32_t a = 1; a <= count; ++a)
      if (abstractions[a].mode == kAbstractionInternFromReservoir) {
        // The rule simulation may promise more than the store and the step's inflow hold.
        double take = u * abstractions[a].values[0];
        if (take > std::max(0.0, V + Vin)) {
          take = std::max(0.0, V + Vin);
          abstractions[a].values[0] = take / u;
        }
        V -= take;
        T += take;
      }
  V += Vin;
  if (u * outflow > V) outflow = std::max(0.0, V / u);  // a step releases at most what is stored
  if (outflow < 0) outflow = 0;
  if (normal) {
    V -= u * outflow;
    DistributeLakeLevel(V);  // the lake's new level over its cells
  }
  if (lakeSwitch_) {
    balance[kResDvM3] = balance[kResInM3] + balance[kResGwM3] + balance[kResPrecM3] - balance[kResEtrM3] -
                        balance[kResIrrigM3] - T - u * outflow;
    balance[kResErrM3] = V - Vprev - balance[kResDvM3];
  }
  balance[kResVolume] = V;
  balance[kResAbstrM3] = T;
  balance[kResOutM3] = u * outflow;
  // Depths over the wet lake area; a reservoir that is no lake has no wet area and its depths stay 0.
  const double A = balance[kResArea];
  for (int term = kResInM3; term < kResTerms; term += 3) {
    balance[size_t(term) + 1] = A > 0 ? balance[size_t(term)] / A * 1000.0 : 0.0;
    balance[size_t(term) + 2] = balance[size_t(term)] / u;
  }
  balance[kResOutM3s] = outflow;
}

void SP_class::BufferOutputRecord(long year, long month, long day, long hour) {
  std::vector<double> v(size_t(kResTerms) + size_t(ntr_), 0.0);
  std::copy(balance.begin(), balance.end(), v.begin());
  v[kResLevel] = VolumeToLevel(content[0]);
  for (int32_t k = 1; k <= ntr_; ++k) v[size_t(kResTerms) + size_t(k) - 1] = content[k];
  output_.Add(log_, year, month, day, hour, v.data());
}

void SP_class::FlushOutput(int flag) {
  if (flag <= 0) return;
  output_.Flush(log_);
}
