/*
 * Sets up one abstraction from its description text and works out how much water it takes in a
 * step. BindArrays comes first, because ReadParameters already needs the areas and step length to
 * convert limits to mm per step; ReadRules then loads the table of the rule modes. Once running,
 * ComputeAbstraction turns the discharge into an amount in mm, while EvaluateRules turns a
 * reservoir volume into a rate in m³/s. Both rule paths limit the result through LinkLimit, which
 * depends on the link made by ConnectInternalInflow. Modes with a table of their own buffer
 * records and write them out on FlushOutput.
 */
#include "routing/abstraction.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/valuerange.h"

void AL_class::BindArrays(DiagnosticsLog* log, tracer_info_table* tracerTable, int32_t tracerCount, int32_t tgCode,
                          double area, double factor, double step, const std::string& outputDirectory) {
  log_ = log;
  tracerTable_ = tracerTable;
  ntr_ = std::max(0, tracerCount);
  tgCode_ = tgCode;
  catchmentArea = area;
  areaFactor = factor;
  dt = step;
  outputDirectory_ = outputDirectory;
  // Slot 0 is kept for the rate and slots 1..ntr_ for the tracers, so the array has one entry even
  // without tracers.
  values.assign(size_t(ntr_) + 1, 0.0);
}

void AL_class::ReadParameters(int32_t n, DescriptionCursor& cur, long year, long month, long day, long hour) {
  number = n;
  auto unreadable = [&](const char* what) {
    ThrowFatal(log_, 38, "FATAL: error reading the routing description of subbasin ", tgCode_, ": ", what,
               " of abstraction ", number, " missing or not readable");
  };
  std::string word;
  if (!cur.SkipToEquals() || !cur.ReadWordCut(word, 1200)) unreadable("the mode");
  static const char* kModes[] = {"intern", "extern", "from_file", "intern_with_rule", "extern_with_rule",
                                 "intern_with_rule_from_reservoir"};
  mode = 0;
  // The order of kModes must match the kAbstraction constants, which start at 3: "from_file" at
  // index 2 gives 5. A mode still 0 after the loop means an unknown word.
  for (int k = 0; k < 6; ++k)
    if (word == kModes[k]) mode = k + 3;
  if (mode == 0) ThrowFatal(log_, 44, "FATAL: the modus \"", word, "\" is not supported for abstraction ", number);

  std::string outputName;
  if (mode == kAbstractionExtern || mode == kAbstractionExternWithRule) {
    if (!cur.ReadWordCut(outputName, 1200)) unreadable("the output file name");
  } else if (mode == kAbstractionFromFile) {
    // Its own key, not the one of an abstraction behind it.
    if (!cur.FindBefore("input_file", cur.ElementEnd())) unreadable("\"input_file\"");
    if (!cur.SkipToEquals() || !cur.ReadWordCut(inputName, 1200)) unreadable("the input file name");
    if (!cur.IntAfterEquals(seriesColumn_)) unreadable("the value column");
    if (!cur.SkipToEquals() || !cur.ReadWordCut(outputName, 1200)) unreadable("the output file name");
  }
  // Modes other than intern and extern keep these zeros, as their amounts come from a series or a
  // rule table.
  fraction = qmin = qmax = 0;
  if (mode == kAbstractionIntern || mode == kAbstractionExtern) {
    // Flows are not below 0, and the abstraction takes a share of what passes.
    const struct {
      double* value;
      const char* what;
      ValueRange range;
    } values[] = {{&qmin, "the minimum flow", kNonNegative},
                  {&fraction, "the fraction", kFraction},
                  {&qmax, "the maximum abstraction", kNonNegative}};
    // The three values are taken by position, each behind the next "=", so their order in the text
    // is fixed; the key is fetched only for the error message.
    for (const auto& v : values) {
      std::string key;
      cur.KeyOfNextValue(key);
      if (!cur.DoubleAfterEquals(*v.value)) unreadable(v.what);
      // The maximum may carry its unit without a blank ("0.01m3/s"); any other word glued to a number makes
      // it no number.
      const std::string glued = cur.GluedToNumber();
      const bool unit = v.value == &qmax && (glued.rfind("m3/s", 0) == 0 || glued.rfind("m^3/s", 0) == 0 ||
                                             glued.rfind("m3s", 0) == 0);
      if (!glued.empty() && !unit)
        ThrowFatal(log_, 38, "FATAL: error in the routing description of subbasin ", tgCode_, ": \"", key, " = ",
                   cur.WrittenValue(glued), "\" (", v.what, " of abstraction ", number, ") is no number: \"", glued,
                   "\" follows the number ", NumberText(*v.value), "; a value is a number alone");
      if (!v.range.Contains(*v.value))
        ThrowFatal(log_, 38, "FATAL: error in the routing description of subbasin ", tgCode_, ": ", v.what,
                   " of abstraction ", number, ": ", OutOfRangeText(*v.value, v.range));
    }
    std::string unit;
    // Reading the unit is a trial: if the word turns out to be an element keyword, the cursor goes
    // back here so that the next element is still found.
    const size_t before = cur.pos;
    size_t word = before;
    while (word < cur.text.size() && std::isspace(static_cast<unsigned char>(cur.text[word]))) ++word;
    cur.ReadWordCut(unit, 1200);
    // Without a unit the next word may already be the next element.
    for (const char* keyword : kElementKeywords)
      if (KeywordAt(cur.text, word, keyword, cur.lineStarts)) {
        cur.pos = before;
        unit.clear();
        break;
      }
    // Only a unit in m³/s triggers a conversion; without one both limits count as mm per step
    // already. The fraction has no unit and stays as read.
    if (unit.find("m^3/s") != std::string::npos || unit.find("m3/s") != std::string::npos ||
        unit.find("m3s") != std::string::npos) {
      qmin = ToMillimetres(qmin, ConversionArea(), dt);
      qmax = ToMillimetres(qmax, ConversionArea(), dt);
    }
  }

  if (mode == kAbstractionFromFile) {
    series_ = std::make_unique<TimeSeriesReader>();
    TimeSeriesReader& r = *series_;
    r.Open(inputName, 0, 1000000);
    if (r.state == TimeSeriesReader::kNoFile || r.state == TimeSeriesReader::kFormatError)
      ThrowFatal(log_, 37, "FATAL: error opening ", inputName, " for abstraction ", number, " (", OpenFailure(), ")");
    r.SetRow(-1);
    for (;;) {
      r.Next();
      if (r.state == TimeSeriesReader::kEnd)
        ThrowFatal(log_, 38, "FATAL: starting date ", day, ".", month, ".", year, ", ", hour, ". h in ", inputName,
                   " not found.");
      int32_t y = 0, m = 0, d = 0, h = 0;
      r.GetDate(y, m, d, h);
      // Years of up to three digits count from 1900, so 97 becomes 1997 before the comparison with
      // the start date.
      if (y <= 999) y += 1900;
      // Leaves the reader on the row of the starting date, whose value the first
      // ComputeAbstraction uses before it moves on.
      if (y == year && m == month && d == day && h == hour) break;
    }
  }

  if (WritesTable()) {
    outputPath = ElementFileName(outputDirectory_, outputName);
    WriteElementTableHead(log_, outputPath, "YY\tMM\tDD\tHH\tm^3/s", tracerTable_, ntr_, "abstraction", number);
    output_.path = outputPath;
    // Capacity in records: the buffer's bytes divided by 8 per value plus 32 per record, so two
    // tracers give 3 * 8 + 32 = 56 bytes each.
    output_.Allocate(size_t(output::BufferBytes()) / ((size_t(ntr_) + 1) * 8 + 32), size_t(ntr_) + 1);
  }
}

void AL_class::ReadRules(std::FILE* controlFile) {
  if (mode != kAbstractionInternWithRule && mode != kAbstractionExternWithRule &&
      mode != kAbstractionInternFromReservoir)
    return;
  ReadRuleSection(controlFile, "abstraction_rule_abstraction_" + std::to_string(number), rules, log_);
}

// `total` links the abstractions that share one discharge: each call sees only what earlier calls
// left and adds its own amount, so the order of calls decides who goes short.
double AL_class::ComputeAbstraction(double** Q, double& total, double available, long year, long month, long day,
                                    long hour) {
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  const double R = available - total;
  const double room = std::max(0.0, R);  // never more than what is left, never water added
  double x = 0;
  switch (mode) {
    case kAbstractionIntern:
    case kAbstractionExtern: {
      // The share is taken of the whole discharge above qmin, not of the remainder, and is then
      // cut so that qmin stays in the river. With available 10, total 4, qmin 2 and fraction 0.9,
      // R is 6 and t is 7.2; 6 - 7.2 is below 2, so t becomes 4. When R is below qmin, t turns
      // negative and the amount is 0.
      double t = R >= qmin ? (available - qmin) * fraction : 0.0;
      if (R - t < qmin) t = R - qmin;
      x = std::min({qmax, std::max(0.0, t), room});
      break;
    }
    case kAbstractionFromFile: {
      TimeSeriesReader& r = *series_;
      // Tests the state left by the previous step's Next, so a series that has run out is fatal
      // only when a further step asks for a value.
      if (r.state == TimeSeriesReader::kEnd)
        ThrowFatal(log_, 39, "FATAL: error reading from ", inputName, " (or from its buffer) for abstraction ", number,
                   "\nreached end of file!");
      double v = r.GetValue(seriesColumn_);
      if (v <= -9998) v = 0;  // a missing value takes nothing
      x = std::clamp(ToMillimetres(v, ConversionArea(), dt), 0.0, room);
      // A call with a month below 1 uses the current row without advancing the series.
      if (month >= 1) r.Next();
      break;
    }
    case kAbstractionInternWithRule:
    case kAbstractionExternWithRule:
    case kAbstractionInternFromReservoir: {
      // The rule is looked up with the full discharge, before earlier abstractions; what they took
      // counts only through `room`.
      const double q = ToCubicMetresPerSecond(available, ConversionArea(), dt);
      x = std::clamp(FlowRuleAbstraction(Q, year, month, day, hour, q), 0.0, room);
      break;
    }
    default:
      x = 0;
  }
  total += x;
  return x;
}

// Cuts a rate in m³/s so that the receiving element's flow plus the abstraction stays within the
// rule column's cap. With cap 5 and 3.5 already flowing, a rate of 2 becomes 1.5; with 6 flowing
// it becomes 0. A cap of 0 or less means no limit, as does an unconnected abstraction.
double AL_class::LinkLimit(double v, const RuleColumns& c, double receiving) const {
  if (outlet <= 0 || firstElement <= 0) return v;
  const double cap = rules.targetCap[c.i];
  const double y = ToCubicMetresPerSecond(receiving, receivingArea, dt);
  if (cap > 0 && v + y > cap) v = std::max(0.0, cap - y);
  return v;
}

double AL_class::FlowRuleAbstraction(double** Q, long year, long month, long day, long hour, double q) {
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  if (!rules.present) return 0.0;
  const RuleColumns c = ColumnsOfDate(rules, month, day);
  // Unless rules.flow is set, a discharge beyond the last key holds the last key's value instead
  // of going through the table lookup.
  double v = !rules.flow && q > rules.key[rules.n] ? rules.column[c.i][rules.n] : RuleTableValue(rules, c, q);
  if (Q && outlet > 0 && firstElement > 0) v = LinkLimit(v, c, Q[0][firstElement]);
  return ToMillimetres(v, ConversionArea(), dt);
}

// The result stays in m³/s, unlike that of FlowRuleAbstraction, so a caller must convert it before
// mixing it with depths. Without rules, or outside the column's time window, it is 0.
double AL_class::EvaluateRules(double*** H, long year, long month, long day, long hour, double volume) {
  date_[0] = year, date_[1] = month, date_[2] = day, date_[3] = hour;
  if (!rules.present) return 0.0;
  const RuleColumns c = ColumnsOfDate(rules, month, day);
  if (!RuleWindowOpen(rules, c.i, year, month, day, hour)) return 0.0;
  double v = !rules.flow && volume > rules.key[rules.n] ? rules.column[c.i][rules.n]
                                                          : RuleTableValue(rules, c, volume);
  if (H && outlet > 0 && firstElement > 0 && H[0][firstElement]) v = LinkLimit(v, c, H[0][firstElement][1]);
  // A rule extrapolated below 0 beyond its last fixpoint day takes nothing: a pump never gives water back.
  return std::max(0.0, v);
}

void AL_class::BufferOutputRecord(long year, long month, long day, long hour, const double* v) {
  if (!WritesTable()) return;
  output_.Add(log_, year, month, day, hour, v);
}

void AL_class::FlushOutput(int flag) {
  if (flag <= 0 || !WritesTable()) return;
  output_.Flush(log_);
}

// The area must be the receiving description's own, since LinkLimit uses it to turn that side's
// depths into m³/s. Until this call outlet is -1 and no cap applies.
void AL_class::ConnectInternalInflow(int32_t receivingOutlet, int32_t receivingFirst, double, double,
                                     double area) {
  outlet = receivingOutlet;
  firstElement = receivingFirst;
  receivingArea = area;
}
