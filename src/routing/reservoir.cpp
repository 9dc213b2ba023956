#include "routing/reservoir.h"

#include <algorithm>
#include <cmath>

#include "framework/diaglog.h"
#include "framework/signals.h"

void SP_class::BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                          int32_t tgIndex, const std::string& outputDirectory) {
  log_ = log;
  tracerTable_ = tracerTable;
  ntr_ = std::max(0, tracerCount);
  tgCode_ = tgCode;
  tgIndex_ = tgIndex;
  outputDirectory_ = outputDirectory;
  content.assign(size_t(ntr_) + 1, 0.0);
}

double SP_class::WeightedMean(double a, double b, double wa, double wb) {
  const double sa = std::fabs(wa), sb = std::fabs(wb);
  return sa + sb == 0 ? 0.0 : (sa * a + sb * b) / (sa + sb);
}

void SP_class::ReadParameters(int32_t n, DescriptionCursor& cur) {
  number = n;
  auto missing = [&](const char* key) {
    ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": no \"", key, " =\" found!");
  };
  auto seek = [&](const char* key) {
    if (cur.text.find(key) == std::string::npos) return false;
    return cur.Find(key) && cur.SkipToEquals();
  };
  std::string name;
  if (!seek("file") || !cur.ReadWordCut(name, 1200)) missing("file");
  outputPath = ElementFileName(outputDirectory_, name);
  double v0 = 0;
  if (!seek("V0") || !cur.ReadDouble(v0)) missing("V0");
  double c0[9] = {0};
  if (!seek("C0")) missing("C0");
  for (double& c : c0) {
    while (cur.pos < cur.text.size() && (cur.text[cur.pos] == ',' || cur.text[cur.pos] == ';')) ++cur.pos;
    if (!cur.ReadDouble(c)) missing("C0");
    while (cur.pos < cur.text.size() && (cur.text[cur.pos] == ',' || cur.text[cur.pos] == ';')) ++cur.pos;
  }
  // A negative store has no meaning; it would be released as negative outflow.
  if (!(v0 >= 0)) ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": \"V0 =\" must not be negative (", v0, ")");
  content[0] = v0;
  for (int32_t k = 1; k <= ntr_ && k <= 9; ++k) content[k] = c0[k - 1];
  dTmin = 60.0;
  const size_t before = cur.pos;
  double step = 0;
  if (seek("dTmin") && cur.ReadDouble(step)) {
    // The rule sub-steps divide the step; a length of 0 or below never ends.
    if (!(step > 0))
      ThrowFatal(log_, 35, "FATAL: for reservoir ", number, ": \"dTmin =\" must be positive (", step, ")");
    dTmin = step;
  } else {
    cur.pos = before;
  }
  output_.path = outputPath;
  output_.Allocate(kElementBufferBytes / ((size_t(ntr_) + 35) * 8), size_t(kResTerms) + size_t(ntr_));

  IgnoreCtrlC();
  std::FILE* f = std::fopen(outputPath.c_str(), "w");
  if (!f) {
    InstallCtrlCHandler();
    ThrowFatal(log_, 37, "FATAL: error opening ", outputPath, " for reservoir ", number);
  }
  static const char* kHeader =
      "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]\tIrrig[m3]\t"
      "Irrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]\tPREC[m3]\tPREC[mm]\tPREC[m3s]\t"
      "dV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]\tErr[m3]\tErr[mm]\tErr[m3s]";
  auto header = [&]() {
    std::fputs(kHeader, f);
    for (int32_t i = 1; i <= ntr_; ++i) std::fprintf(f, "\t%s", tracerTable_ ? tracerTable_[i].name.c_str() : "");
  };
  header();
  std::fprintf(f, "\nreservoir_%d\n", number);
  header();
  std::fprintf(f, "\n");
  const bool failed = std::ferror(f) != 0;
  const bool closeFailed = std::fclose(f) != 0;
  InstallCtrlCHandler();
  if (failed || closeFailed) ThrowFatal(log_, 37, "FATAL: error opening ", outputPath, " for reservoir ", number);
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
  double mean = 0;
  if (N > 0) {
    double V = content[0];
    const int32_t n = rules.n;
    for (long step = 0; step < N; ++step) {
      const double U = V + inflow * dTmin;
      double M = 0;
      if (!rules.flow && U > rules.key[n]) {
        // Above the table the reservoir overflows: the inflow passes, whatever the time window.
        M = inflow;
      } else if (open) {
        M = RuleTableValue(rules, c, U);
      }
      const double cap = rules.targetCap[c.i];
      if (cap > 0 && M > cap) M = cap;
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
  double& V = content[0];
  V = std::max(0.0, V - balance[kResIrrigM3] - T);
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  double Vin = 0;
  if (normal) {
    for (int32_t k = 1; k <= ntr_; ++k)
      if (tracerTable_ && tracerTable_[k].radioactive == 1) content[k] *= tracerTable_[k].decayFactor;
    Vin = u * inflow[0];
    for (int32_t k = 1; k <= ntr_; ++k) content[k] = WeightedMean(content[k], Q[k][tgIndex_], V, Vin);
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
  if (normal) V -= u * outflow;
  balance[kResVolume] = V;
  balance[kResAbstrM3] = T;
  balance[kResOutM3] = u * outflow;
  // A reservoir that is no lake has no wet area: its depths stay 0.
  for (int term = kResInM3; term < kResTerms; term += 3) balance[size_t(term) + 2] = balance[size_t(term)] / u;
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
