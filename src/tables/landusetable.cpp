/*
 * Reads the [landuse_table] section of the control file into an array of land-use entries.
 * ReadLanduseTable takes the count, collects the text of an entry and hands it to ParseBlock when
 * its first line names a method, otherwise to ParseOldLine. Both fill the same members and finish
 * with CheckRanges, so that later users need not know which form an entry had. Rows over the
 * fixpoints are 1-based, and slot 0 repeats the last fixpoint as that of the previous year. A
 * value that cannot be read travels as an ItemFailure to the parser of its entry, which logs it
 * and ends with code 29.
 */
#include "tables/landusetable.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/diaglog.h"
#include "framework/modelobject.h"
#include "framework/sectionkeys.h"
#include "tables/tableread.h"

using tables::FindItem;
using tables::ItemFailure;

namespace {

// Shared by both entry forms, so that a name is held to the same limit in either.
constexpr int kMaxLanduseName = 199;

// Block method names in the order in which a first line is tested for them, and their method numbers.
constexpr const char* kMethodNames[5] = {"VariableDayCount", "DynamicPhenology_1", "DynamicPhenology_2",
                                         "DynamicPhenology_3", "DynamicPhenology_4"};

double Real(const char* key, const std::string& v) {
  return tables::ReadItem(key, v, "a finite number", tables::LeadingReal);
}
int32_t Int(const char* key, const std::string& v) {
  return tables::ReadItem(key, v, "a whole number", tables::LeadingInt);
}

// The keys a block of the method reads: those of every block, then the method's own.
std::vector<std::string> BlockKeys(int method) {
  // Keep this list in step with the reads in ParseBlock and ReadPhenologyKeys: a key that is read
  // there but not listed here is treated by the key check as one the method does not read.
  std::vector<std::string> keys = {
      "RootDist", "TReduWet", "useInternalParameters", "LimitReduWet", "HReduDry",
      "StartVegetationPeriodForBalance", "StopVegetationPeriodForBalance", "JDVegetationResetForBalance",
      "JDVegetationWriteForBalance", "IntercepCap", "StressFactorDynPhen", "JulDays", "Albedo", "rsc", "LAI", "Z0",
      "VCF", "RootDepth", "AltDep", "rs_interception", "rs_evaporation", "SoilTillage", "SR_cultivation",
      "SR_CropDistX", "SR_CropDistY", "SR_K_ST", "SR_C_WR", "SR_rough_coeff1", "SR_rough_coeff2",
      "SR_StemDiameter", "SR_ResidCovrg", "n-factor", "nf_freezing", "nf_thawing"};
  auto add = [&](std::initializer_list<const char*> more) { keys.insert(keys.end(), more.begin(), more.end()); };
  // Method numbers are the index in kMethodNames plus 2: 2 is VariableDayCount, 3 to 6 are
  // DynamicPhenology_1 to DynamicPhenology_4. The keys named DP2 therefore belong to method 4 and
  // those named DP4 to method 6.
  if (method >= 3) add({"DP1_t1_dorm", "DP1_T_Bf", "JDReset_TStart", "maxStartJDforDP1"});
  if (method == 3 || method == 4 || method == 6) add({"F*"});
  if (method == 4)
    add({"DP2_t0_dorm", "DP2_t1_dorm", "DP2_T_Bf", "DP2_T_Bc", "DP2_Par_a", "DP2_Par_b", "DP2_Offset_1",
         "DP2_Offset_2"});
  if (method == 5) add({"ForcingThreshold"});
  if (method == 6)
    add({"DP4_t0_dorm", "DP4_t1_dorm", "DP4_T0", "DP4_T1", "DP4_Par_a", "DP4_Par_b", "DP4_T_xylstop", "DP4_t_xs1",
         "DP4_SPSLF"});
  return keys;
}

// Tests for the key without reading its value, for rows that may be absent: ReadParameterRow
// itself throws when its key is not there.
bool HasKey(const std::string& keys, const char* key) {
  return FindKey(keys, key, KeyForm::Items) != std::string::npos;
}

// Only builds the failure; the caller has to throw it.
ItemFailure Missing(const char* key) {
  return ItemFailure{std::string("\"") + key + "\"", "no such key", std::string("the item \"") + key + " = ...;\""};
}

// The fallback stands in for an absent key only. A key that is present goes through Real, so a
// value that cannot be read is not replaced by the fallback.
double RealOr(const std::string& keys, const char* key, double fallback) {
  std::string v;
  return FindItem(keys, key, v) ? Real(key, v) : fallback;
}

int32_t IntOr(const std::string& keys, const char* key, int32_t fallback) {
  std::string v;
  return FindItem(keys, key, v) ? Int(key, v) : fallback;
}

double RequiredReal(const std::string& keys, const char* key) {
  std::string v;
  if (!FindItem(keys, key, v)) throw Missing(key);
  return Real(key, v);
}

}  // namespace

// ---------------------------------------------------------------- list readers

void LanduseTableEntry::ReadJulDays(DiagnosticsLog*, const std::string& keyText) {
  // Sets fixpointCount_, by which the parameter rows are sized and read, so it has to run before
  // SetRowDefaults, ReadPhenologyKeys and the reading of the rows.
  std::string v;
  if (!FindItem(keyText, "JulDays", v)) throw Missing("JulDays");
  const std::vector<int32_t> days = tables::ReadItem("JulDays", v, "a list of days", [](const std::string& text) {
    std::vector<int32_t> read = tables::ReadDayList(text);
    // At least one day is needed: days.back() below has no meaning for an empty list.
    if (read.empty()) throw ItemFailure{};
    return read;
  });
  fixpointCount_ = int32_t(days.size());
  julDays_.assign(days.size() + 1, 0);
  for (size_t i = 0; i < days.size(); ++i) julDays_[i + 1] = days[i];
  // Slot 0 is the last fixpoint placed in the previous year, always counted with 366 days. The
  // days 1, 100 and 330 give fixpointCount_ 3 and julDays_ {-36, 1, 100, 330}.
  julDays_[0] = days.back() - 366;
}

void LanduseTableEntry::ReadParameterRow(const std::string& keyText, const char* key, double* row, int count) {
  std::string v;
  // The row must already have count + 1 elements, because the numbers are written through the bare
  // pointer to row[1]..row[count] with no check of its size.
  if (!FindItem(keyText, key, v)) throw Missing(key);
  const std::string expected = std::to_string(count) + (count == 1 ? " number" : " numbers, one per fixpoint day");
  tables::ReadItem(key, v, expected.c_str(), [&](const std::string& text) {
    tables::NumberCursor numbers(text);
    // Fewer numbers than fixpoints is a failure; a short row is not padded.
    for (int i = 1; i <= count; ++i)
      if (!numbers.Next(row[i])) throw ItemFailure{};
    return 0;
  });
  // Pairs with julDays_[0]: a day before the first fixpoint lies between the last value of the
  // year and the first. The numbers 0.2, 0.3, 0.25 give the row {0.25, 0.2, 0.3, 0.25}.
  row[0] = row[count];
}

void LanduseTableEntry::ReadSoilTillage(DiagnosticsLog*, const std::string& keyText) {
  std::string v;
  std::vector<int32_t> days;
  // The key is optional. Without it the list stays empty and the entry gets a count of 0 and the
  // single day -9999.
  if (FindItem(keyText, "SoilTillage", v))
    days = tables::ReadItem("SoilTillage", v, "a list of days", tables::ReadDayList);
  tillageCount_ = int32_t(days.size());
  if (days.empty()) {
    tillageDays_.assign(1, -9999);
    return;
  }
  tillageDays_.assign(days.size() + 1, 0);
  for (size_t i = 0; i < days.size(); ++i) tillageDays_[i + 1] = days[i];
  // The same step back by 366 days as for the fixpoints: a last tillage day of 300 gives -66 in
  // slot 0.
  tillageDays_[0] = days.back() - 366;
}

// ---------------------------------------------------------------- blocks

void LanduseTableEntry::SetRowDefaults() {
  // One element per fixpoint plus slot 0, so fixpointCount_ must be set before the call.
  const size_t n = size_t(fixpointCount_) + 1;
  srStemDiameter_.assign(n, 0.01);
  srResidCovrg_.assign(n, 0.01);
  nFactor_.assign(n, -9999.9);
  // The three coefficients stand in 1..3, the places that ReadParameterRow fills when a block
  // gives its own.
  srRoughCoeff1_ = {0, 0.0198, 0.712, 0.142};
  srRoughCoeff2_ = {0, 0.0198, 0.712, 0.142};
  tillageCount_ = 0;
  tillageDays_.assign(1, -9999);
  // 3 is the number that ParseBlock gives to "other". This default and those of the crop
  // distances, SR_K_ST, SR_C_WR and the nf_ values hold for the old one-line entries; ParseBlock
  // repeats the numbers as its fallbacks, so a change has to be made in both places.
  srCultivation_ = 3;
  srCropDistX_ = 0.3;
  srCropDistY_ = 0.3;
  srKSt_ = 10.0;
  srCWr_ = 1.5;
  nfFreezing_ = -9999.9;
  nfThawing_ = -9999.9;
}

void LanduseTableEntry::ReadPhenologyKeys(DiagnosticsLog* log, const std::string& keys) {
  std::string v;
  // Returns a reference to the one string v, which the next lookup overwrites; real and integer
  // therefore convert the value at once.
  auto value = [&](const char* key) -> const std::string& {
    if (!FindItem(keys, key, v)) {
      *log << "FATAL: parameter " << "\"" << key << "\"" << " not found for land use " << code_ << "[end-entry]";
      // The message with the key is already in the log. The empty failure only carries control to
      // the handler in ParseBlock, which ends the run.
      throw ItemFailure{};
    }
    return v;
  };
  auto real = [&](const char* key) { return Real(key, value(key)); };
  auto integer = [&](const char* key) { return Int(key, value(key)); };
  auto offset = [&](const char* key, double fallback) {
    // Unlike the keys read through value, an offset may be absent; the default taken is then noted
    // in the log.
    if (FindItem(keys, key, v)) return Real(key, v);
    *log << "INFO: parameter " << "\"" << key << "\"" << " not found for land use " << code_ << "; Using default of "
         << fallback << "[end-entry]";
    return fallback;
  };
  // Method 5 is the one dynamic method left out: it has no F* and no start fixpoint, and works
  // with the ForcingThreshold row that ParseBlock reads.
  const bool withFStar = method_ == 3 || method_ == 4 || method_ == 6;
  if (withFStar) fStar_ = real("F*");
  dp1T1Dorm_ = integer("DP1_t1_dorm");
  dp1TBf_ = real("DP1_T_Bf");
  jdResetTStart_ = integer("JDReset_TStart");
  maxStartJd_ = integer("maxStartJDforDP1");
  if (withFStar) {
    // The dynamic start: the first fixpoint before the last whose day is negative.
    startFixpoint_ = -1;
    // The last fixpoint is left out, so a start that is found has a fixpoint after it, which
    // CheckRanges relies on as startFixpoint_ + 1. The days 1, -1, 40, 300 give startFixpoint_ 2;
    // without a negative day it stays -1.
    for (int i = 1; i < fixpointCount_; ++i) {
      if (julDays_[size_t(i)] < 0) {
        startFixpoint_ = i;
        break;
      }
    }
  }
  if (method_ == 4) {
    dp2T0Dorm_ = integer("DP2_t0_dorm");
    dp2T1Dorm_ = integer("DP2_t1_dorm");
    dp2TBf_ = real("DP2_T_Bf");
    dp2TBc_ = real("DP2_T_Bc");
    dp2ParA_ = real("DP2_Par_a");
    dp2ParB_ = real("DP2_Par_b");
    dp2Offset1_ = offset("DP2_Offset_1", -3.4);
    dp2Offset2_ = offset("DP2_Offset_2", 12.0);
  } else if (method_ == 6) {
    dp4T0Dorm_ = integer("DP4_t0_dorm");
    dp4T1Dorm_ = integer("DP4_t1_dorm");
    dp4T0_ = real("DP4_T0");
    dp4T1_ = real("DP4_T1");
    dp4ParA_ = real("DP4_Par_a");
    dp4ParB_ = real("DP4_Par_b");
    dp4TXylstop_ = real("DP4_T_xylstop");
    dp4TXs1_ = integer("DP4_t_xs1");
    dp4Spslf_ = integer("DP4_SPSLF");
  }
}

void LanduseTableEntry::ParseBlock(DiagnosticsLog* log, const std::string& text, const char* methodName) {
  method_ = 0;
  // Number 1 is left for the old one-line entries and 0 for a name that matched nothing:
  // DynamicPhenology_3 has index 3 and becomes method 5.
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(methodName, kMethodNames[i]) == 0) method_ = i + 2;
  if (method_ == 0) ThrowFatal(log, 29, "FATAL: landuse table method unknown ", text);
  firstSeason_ = false;
  tStart_ = -1;
  // Starts as the whole entry so that the handler below has text to print even when the failure
  // comes before the brace is found.
  std::string keys = text;
  try {
    // Until this succeeds code_ is the entry's position in the table, set by ReadLanduseTable, so
    // that an early message still leads to an entry.
    if (!tables::ReadCodeAndName(text, code_, name_, kMaxLanduseName))
      throw ItemFailure{"its start", "\"" + text.substr(0, text.find_first_of("\r\n")) + "\"",
                        "the code (a whole number) and the name of the land use"};
    const size_t brace = text.find('{');
    if (brace == std::string::npos)
      throw ItemFailure{"its block", "none", "the \"{\" that opens the keys after the code and name"};
    // Keys are looked up from the brace on, so that nothing in the land use's name can be taken
    // for one.
    keys = text.substr(brace);
    // A key the block's method does not read (a misspelt "Albedoo") would leave its value at the default
    // unseen.
    UnreadKeys(log, "land use " + std::to_string(code_) + " (" + name_ + ") of [landuse_table]", BlockKeys(method_))
        .Unknown(keys, KeyForm::Items);

    rootDist_ = RequiredReal(keys, "RootDist");
    tReduWet_ = RequiredReal(keys, "TReduWet");
    std::string v;
    if (FindItem(keys, "useInternalParameters", v)) {
      // Text before the first 0 or 1 is skipped.
      const size_t first = v.find_first_of("01");
      if (first == std::string::npos)
        throw ItemFailure{"\"useInternalParameters\"", "\"" + v + "\"", "eight digits 0 or 1"};
      useInternalParametersText_ = v.substr(first);
      internalBits_ = 0;
      // The first digit becomes bit 7 and the eighth bit 0: "10000001" gives 129. Digits that are
      // not given leave their bits at 0, so "11" gives 192, whereas an absent key sets all eight
      // bits (255).
      for (size_t k = 0; k < 8 && k < useInternalParametersText_.size(); ++k)
        if (useInternalParametersText_[k] == '1') internalBits_ |= 1 << (7 - k);
    } else {
      useInternalParametersText_ = "11111111";
      internalBits_ = 255;
    }
    limitReduWet_ = RealOr(keys, "LimitReduWet", 0);
    hReduDry_ = RequiredReal(keys, "HReduDry");
    startVegetationPeriod_ = IntOr(keys, "StartVegetationPeriodForBalance", 0);
    stopVegetationPeriod_ = IntOr(keys, "StopVegetationPeriodForBalance", 0);
    // -1 means that this entry gives no day: ReadLanduseTable takes only days above 0 when it
    // looks for those of the whole table.
    jdVegetationReset_ = IntOr(keys, "JDVegetationResetForBalance", -1);
    jdVegetationWrite_ = IntOr(keys, "JDVegetationWriteForBalance", -1);
    intercepCap_ = RealOr(keys, "IntercepCap", -1);
    stressFactorDynPhen_ = RealOr(keys, "StressFactorDynPhen", 0);
    // From here on fixpointCount_ and julDays_ are valid; the checks, rows and phenology keys
    // below depend on them.
    ReadJulDays(log, keys);
    const int n = fixpointCount_;
    if (method_ == 5) {
      // Stages run through the whole year: the first sample must be January 1, the last day 366.
      if (julDays_[1] != 1) {
        *log << "FATAL: Error in Landuse Table (Code: " << code_
             << "): for Method DynamicPhenology_3 the first sample day (JulDay) must be 1 and not " << julDays_[1]
             << "[end-entry]";
        throw ItemFailure{};
      }
      // With 366 as the last day slot 0 becomes day 0, directly before the first sample on January
      // 1, so the stages leave no gap at the turn of the year.
      if (julDays_[size_t(n)] != 366) {
        *log << "FATAL: Error in Landuse Table (Code: " << code_
             << "): for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 and not "
             << julDays_[size_t(n)] << "[end-entry]";
        throw ItemFailure{};
      }
    }
    // Needs the days read above, among which it looks for the dynamic start.
    if (method_ >= 3) ReadPhenologyKeys(log, keys);

    const size_t values = size_t(n) + 1;
    // Gives the rows their size before ReadParameterRow writes into them through data().
    for (auto* row : {&rsc_, &rsInterception_, &rsEvaporation_, &albedo_, &lai_, &z0_, &vcf_, &rootDepth_, &altDep_})
      row->assign(values, 0.0);
    if (method_ == 5) forcingThreshold_.assign(values, 0.0);
    // Has to stand before the optional SR_ and n-factor keys: it sizes their rows and would
    // overwrite values already read.
    SetRowDefaults();

    if (method_ == 5) ReadParameterRow(keys, "ForcingThreshold", forcingThreshold_.data(), n);
    ReadParameterRow(keys, "Albedo", albedo_.data(), n);
    ReadParameterRow(keys, "rsc", rsc_.data(), n);
    ReadParameterRow(keys, "LAI", lai_.data(), n);
    ReadParameterRow(keys, "Z0", z0_.data(), n);
    ReadParameterRow(keys, "VCF", vcf_.data(), n);
    ReadParameterRow(keys, "RootDepth", rootDepth_.data(), n);
    ReadParameterRow(keys, "AltDep", altDep_.data(), n);
    // An absent key fills the whole row including slot 0 with the fallback, so the parameter is
    // constant over the year. A key that is present must give a number for each fixpoint.
    auto optionalRow = [&](const char* key, std::vector<double>& row, double fallback) {
      if (HasKey(keys, key))
        ReadParameterRow(keys, key, row.data(), n);
      else
        row.assign(values, fallback);
    };
    optionalRow("rs_interception", rsInterception_, 20);
    optionalRow("rs_evaporation", rsEvaporation_, 200);

    ReadSoilTillage(log, keys);
    // The order of the tests matters: "nonconserving" contains "conserving", so it has to be tried
    // first or it would be read as 1. Without the key the value 3 from SetRowDefaults stays.
    if (FindItem(keys, "SR_cultivation", v)) {
      if (v.find("other") != std::string::npos) {
        srCultivation_ = 3;
      } else if (v.find("nonconserving") != std::string::npos) {
        srCultivation_ = 2;
      } else if (v.find("conserving") != std::string::npos) {
        srCultivation_ = 1;
      } else {
        *log << "FATAL: no valid value for parameter " << "\"SR_cultivation\"" << " for land use " << code_
             << "[end-entry]";
        throw ItemFailure{};
      }
    }
    srCropDistX_ = RealOr(keys, "SR_CropDistX", 0.3);
    srCropDistY_ = RealOr(keys, "SR_CropDistY", 0.3);
    srKSt_ = RealOr(keys, "SR_K_ST", 10.0);
    srCWr_ = RealOr(keys, "SR_C_WR", 1.5);
    // These rows have three coefficients whatever the number of fixpoints; without their key they
    // keep the values of SetRowDefaults.
    for (auto [key, row] : {std::pair{"SR_rough_coeff1", &srRoughCoeff1_}, std::pair{"SR_rough_coeff2", &srRoughCoeff2_}})
      if (HasKey(keys, key)) ReadParameterRow(keys, key, row->data(), 3);
    optionalRow("SR_StemDiameter", srStemDiameter_, 0.01);
    optionalRow("SR_ResidCovrg", srResidCovrg_, 0.01);
    optionalRow("n-factor", nFactor_, -9999.9);
    nfFreezing_ = RealOr(keys, "nf_freezing", -9999.9);
    nfThawing_ = RealOr(keys, "nf_thawing", -9999.9);
  } catch (const ItemFailure& f) {
    // Failures of the reads above meet here, so that an entry that is only partly filled never
    // reaches CheckRanges or the finished table.
    tables::WriteItemFailure(log, "landuse table", code_, f);
    ThrowFatal(log, 29, "FATAL: landuse table code ", code_, ": some values could not be read\n", keys);
  }
  CheckRanges(log, fixpointCount_);
}

// ---------------------------------------------------------------- old one-line entries

void LanduseTableEntry::ParseOldLine(DiagnosticsLog* log, const std::string& line, int soilModelKind) {
  auto unreadable = [&]() {
    ThrowFatal(log, 29, "FATAL: landuse table code ", code_, ": some values could not be read\n", line);
  };
  method_ = 1;
  fixpointCount_ = 4;
  julDays_.assign(5, 0);
  // The resistances are monthly in this form, 1..12 with a slot before and after the year, while
  // the other rows go by the four fixpoints.
  for (auto* row : {&rsc_, &rsInterception_, &rsEvaporation_}) row->assign(14, 0.0);
  for (auto* row : {&albedo_, &lai_, &z0_, &vcf_, &rootDepth_, &altDep_}) row->assign(5, 0.0);

  double albedo = 0;
  try {
    // The values have no keys, so the order of these reads is the format: code, name, albedo, 12
    // monthly rsc, 4 fixpoint days, then 4 values each of LAI, Z0, VCF and root depth. That makes
    // 35 values, or 37 with the two that follow for soil model kind 2.
    tables::LineValues values(line);
    values.Integer(code_, "the code");
    name_ = values.Word(kMaxLanduseName, "the name");
    values.Real(albedo, "the albedo");
    for (int m = 1; m <= 12; ++m) values.Real(rsc_[size_t(m)], "rsc of a month");
    for (int i = 1; i <= 4; ++i) values.Integer(julDays_[size_t(i)], "a fixpoint day");
    for (const auto& [row, item] : {std::pair{&lai_, "LAI"}, std::pair{&z0_, "Z0"}, std::pair{&vcf_, "VCF"},
                                    std::pair{&rootDepth_, "the root depth"}})
      for (int i = 1; i <= 4; ++i) values.Real((*row)[size_t(i)], item);
    // For the other kinds the line is not read for these two, and both members keep the values
    // they had before the call.
    if (soilModelKind == 2) {
      values.Real(rootDist_, "RootDist");
      values.Real(hReduDry_, "HReduDry");
    }
  } catch (const ItemFailure& f) {
    tables::WriteItemFailure(log, "landuse table", code_, f);
    unreadable();
  }

  // The line has one albedo for the whole year, spread here over the four fixpoints.
  for (int i = 1; i <= 4; ++i) albedo_[size_t(i)] = albedo;
  // In days per m, so 0.025 amounts to 15 days over 600 m of elevation. The line does not give
  // these values; element 0 repeats element 4, as in the other rows.
  const double altDep[5] = {-0.025, 0.025, 0.025, -0.025, -0.025};
  for (int i = 0; i <= 4; ++i) altDep_[size_t(i)] = altDep[i];
  // A last fixpoint on day 300 gives -66.
  julDays_[0] = julDays_[4] - 366;
  // Monthly rows: 0 repeats December and 13 January, for the interpolation over the turn of the year.
  rsc_[0] = rsc_[12];
  rsc_[13] = rsc_[1];
  // Copied after slots 0 and 13 are set, so that both reach the copy. A block without
  // rs_evaporation gets 200 instead, while the 20 for interception is the same in both forms.
  rsEvaporation_ = rsc_;
  rsInterception_.assign(14, 20.0);
  // ReadParameterRow does this for a block; here the rows were filled value by value, so slot 0 is
  // still to be set.
  for (auto* row : {&albedo_, &lai_, &z0_, &vcf_, &rootDepth_}) (*row)[0] = (*row)[4];
  tReduWet_ = 0.95;
  limitReduWet_ = 0;
  // What a block without these keys would have.
  SetRowDefaults();
  CheckRanges(log, 4);
}

// What no vegetation can have ends the run with code 29: an albedo, a cover or a residue cover outside
// 0..1, a negative leaf area, root depth or roughness, stress limits outside their scale, a crop distance
// that is none. The resistances are limited where their grids are filled, so that their rows are only
// finite. Rows are checked over their fixpoints.
void LanduseTableEntry::CheckRanges(DiagnosticsLog* log, int fixpointCount) const {
  // Ends the run at the first value found outside its range, so later ones are not reported in the
  // same run.
  auto fail = [&](const char* key, double value, const ValueRange& range) {
    ThrowFatal(log, 29, "FATAL: landuse table code ", code_, ": ", key, ": ", OutOfRangeText(value, range), "!");
  };
  const tables::NamedValue singles[] = {
      {"HReduDry", hReduDry_, kNonNegative},  // a suction, m
      {"TReduWet", tReduWet_, kFraction},     // of the saturated water content
      {"LimitReduWet", limitReduWet_, kFraction},
      {"SR_CropDistX", srCropDistX_, kPositive},
      {"SR_CropDistY", srCropDistY_, kPositive},
  };
  for (const tables::NamedValue& v : singles)
    if (!v.range.Contains(v.value)) fail(v.key, v.value, v.range);
  struct Row {
    const char* key;
    const std::vector<double>* values;
    ValueRange range;
    int count;
  };
  // The ranges are tested at the fixpoints only. Slot 0 needs no test of its own, as it is a copy
  // of the last fixpoint or the same default.
  const Row rows[] = {
      {"Albedo", &albedo_, kFraction, fixpointCount},
      {"LAI", &lai_, kNonNegative, fixpointCount},
      {"VCF", &vcf_, kFraction, fixpointCount},
      {"RootDepth", &rootDepth_, kNonNegative, fixpointCount},
      {"Z0", &z0_, kNonNegative, fixpointCount},
      {"SR_StemDiameter", &srStemDiameter_, kNonNegative, fixpointCount},
      {"SR_ResidCovrg", &srResidCovrg_, kFraction, fixpointCount},
  };
  for (const Row& row : rows)
    for (int i = 1; i <= row.count && size_t(i) < row.values->size(); ++i)
      if (!row.range.Contains((*row.values)[size_t(i)])) fail(row.key, (*row.values)[size_t(i)], row.range);

  // The fixpoints follow each other through the year; a day before its predecessor would make the search
  // of the interval stop early and the interpolation run backwards. With a dynamic start (methods 3, 4
  // and 6) a negative day marks the start and the day after it counts from the start, so neither is a day
  // of the year.
  const bool dynamic = method_ == 3 || method_ == 4 || method_ == 6;
  // Index of the last fixpoint that took part in the comparison, 0 while there is none. It is not
  // simply i - 1, because skipped fixpoints are passed over.
  int previous = 0;
  for (int i = 1; i <= fixpointCount && size_t(i) < julDays_.size(); ++i) {
    const int32_t day = julDays_[size_t(i)];
    // With the days 1, -1, 40, 300 and startFixpoint_ 2, fixpoints 2 and 3 are skipped and day 300
    // is compared with day 1. For the other methods a negative day is compared like any other.
    if (dynamic && (day < 0 || (startFixpoint_ > 0 && i == startFixpoint_ + 1))) continue;
    // Equal days pass; only a fall is an error.
    if (previous > 0 && day < julDays_[size_t(previous)])
      ThrowFatal(log, 29, "FATAL: landuse table code ", code_, ": JulDays: day ", day, " of fixpoint ", i,
                 " comes before day ", julDays_[size_t(previous)], " of fixpoint ", previous,
                 "; the days must not fall!");
    previous = i;
  }
}

// ---------------------------------------------------------------- the table

LanduseTableEntry* ReadLanduseTable(modelobject& reader, int soilModelKind) {
  DiagnosticsLog* log = reader.log;
  reader.SeekKeyword("[landuse_table]", true);
  FILE* file = reader.controlFile;
  int32_t count = 0;
  reader.ReadValue(file, "%d", &count, "number of land uses");
  // Every entry takes at least a line of the file: a count the file cannot hold is no valid count.
  if (count < 0 || !tables::CountFitsFile(file, count)) reader.ControlFileError("[landuse_table]", "a valid number of land uses ");
  // Holds the array while entries are read, so that it is freed when one of them ends the reading
  // with an exception. The extra element is entry 0, which is no land use but carries values of
  // the whole table.
  std::unique_ptr<LanduseTableEntry[]> table(new LanduseTableEntry[size_t(count) + 1]);
  // The code of entry 0 is the number of land uses, from which the holder of the bare pointer can
  // learn the table's length.
  table[0].SetCode(count);
  // Provisional codes for messages; each is replaced when the entry's own code is read.
  for (int32_t i = 1; i <= count; ++i) table[size_t(i)].SetCode(i);

  std::string line;
  tables::CodeRegister codes;
  for (int32_t i = 1; i <= count; ++i) {
    const std::string entry = "land use " + std::to_string(i);
    tables::ReadEntryLine(reader, "[landuse_table]", entry, line);
    const char* method = nullptr;
    // The word "method", the opening brace and a known method name must all be on the entry's
    // first line for it to be taken as a block.
    if (line.find("method") != std::string::npos && line.find('{') != std::string::npos) {
      for (const char* name : kMethodNames) {
        if (line.find(name) != std::string::npos) {
          method = name;
          break;
        }
      }
    }
    if (method) {
      // Extends line to the whole block, since ParseBlock searches the complete text for its keys.
      tables::ReadToClosingBrace(reader, "[landuse_table]", entry, line);
      table[size_t(i)].ParseBlock(log, line, method);
    } else {
      table[size_t(i)].ParseOldLine(log, line, soilModelKind);
    }
    // Possible only after parsing, when the entry's own code has replaced the provisional one.
    if (const int32_t earlier = codes.Add(table[size_t(i)].GetCode(), i))
      ThrowFatal(log, 29, "FATAL: land use ", table[size_t(i)].GetCode(), " is given twice in [landuse_table] (entries ",
                 earlier, " and ", i, ")!");
  }
  tables::WarnEntryAfterTable(reader, "[landuse_table]", count, "land uses");

  // The days on which the vegetation-period sums of the outputs are reset and written: those of the
  // first entry that gives one.
  int32_t reset = 1, write = 365;
  // Runs backwards so that the first entry is the last to write: if entry 2 gives 90 and entry 5
  // gives 120, reset becomes 120 and then 90. The two days are chosen independently and may come
  // from different entries; without any they are 1 and 365.
  for (int32_t i = count; i >= 1; --i) {
    if (table[size_t(i)].GetJdVegetationReset() > 0) reset = table[size_t(i)].GetJdVegetationReset();
    if (table[size_t(i)].GetJdVegetationWrite() > 0) write = table[size_t(i)].GetJdVegetationWrite();
  }
  table[0].SetJdVegetationReset(reset);
  table[0].SetJdVegetationWrite(write);
  // Ownership passes to the caller, who has to free the array with delete[].
  return table.release();
}
