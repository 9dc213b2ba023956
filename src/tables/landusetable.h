// The land-use table: every land use of the model area with its vegetation parameters at fixpoint days of
// the year, how the fixpoints move with altitude and (dynamic phenology) with the weather, its root-water
// uptake, interception, surface-routing and frozen-soil n-factor parameters.
//
// The table is an array of count + 1 entries. Entry 0 is a summary: count in its code and the days of the
// year on which the vegetation-period sums of the outputs are reset and written. Once the land-use grid
// has been checked, the land-use layer grids hold entry positions 1..count.
//
// A row holds one value per fixpoint at indices 1..n; index 0 repeats fixpoint n and stands for it one year
// earlier, so that a date before the first fixpoint interpolates from the last fixpoint of the year before.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tables/landuseparams.h"

class DiagnosticsLog;
class modelobject;

// Bits of useInternalParameters: a set bit makes the daily update evaluate that parameter from the table.
enum LanduseParameterBit : int32_t {
  kBitZ0 = 128,
  kBitRootDepth = 64,
  kBitVCF = 32,
  kBitLAI = 16,
  kBitRsInterception = 8,
  kBitRsc = 4,
  kBitRsEvaporation = 2,
  kBitAlbedo = 1,
};

// The value at x on the straight line through (xa, ya) and (xb, yb); ya when xb equals xa.
inline double InterpolateLinear(double xa, double ya, double xb, double yb, double x) {
  if (xb == xa) return ya;
  return (xb - x) / (xb - xa) * ya + (x - xa) / (xb - xa) * yb;
}

class LanduseTableEntry {
public:
  LanduseTableEntry() = default;
  explicit LanduseTableEntry(int32_t code) : code_(code) {}

  // ---- reading
  // A block "code name method = <name> { key = value; ... }"; methodName is VariableDayCount or
  // DynamicPhenology_1..4. Failures end the run with code 29.
  void ParseBlock(DiagnosticsLog* log, const std::string& text, const char* methodName);
  // An old one-line entry (method 1); soil-model kind 2 also reads RootDist and HReduDry.
  void ParseOldLine(DiagnosticsLog* log, const std::string& line, int soilModelKind);
  // The physical range of the values read (code 29), rows over their fixpoints.
  void CheckRanges(DiagnosticsLog* log, int fixpointCount) const;
  // The JulDays day list: sets the fixpoint count n and the table days.
  void ReadJulDays(DiagnosticsLog* log, const std::string& keyText);
  // count values of a key into row[1..count], row[0] = row[count].
  void ReadParameterRow(const std::string& keyText, const char* key, double* row, int count);
  // The SoilTillage day list (absent: no days).
  void ReadSoilTillage(DiagnosticsLog* log, const std::string& keyText);

  // ---- evaluation for a date and a cell (landuseparams.cpp)
  // "layer" is the vegetation layer 1..L, "row" and "column" the cell, "elevation" its height in metres.
  // The per-cell phenology grids are read at [layer][row][column] when the entry refers to them.

  // Day code of a date (LanduseDayCode); code 150 outside 0..366.
  static int32_t JulianDay(int64_t day, int64_t month, int64_t year);
  // The table day of fixpoint i (0..n) shifted with the elevation (m) of a cell: AltDep days per metre above
  // the reference elevation, cut toward zero. An absurd elevation (NaN included) gives a day far below the
  // year, which the range checks refuse, instead of a wrapped or NaN day.
  double AltitudeCorrectedDay(int i, double elevation) const;
  // The cell's fixpoint days into corrected[0..n] (n + 1 values): shifted with elevation, the dynamic start
  // placed on startDay (-1: not started yet), index 0 the last table day one year earlier. Code 152 when a
  // corrected day lies outside -1..366.
  void CorrectFixpointDays(DiagnosticsLog* log, int32_t startDay, double elevation, int32_t* corrected) const;
  // The first fixpoint 1..n whose corrected day is on or after the day code, or not yet placed (negative);
  // n + 1 when there is none. Code 152 as CorrectFixpointDays.
  int32_t FindFixpoint(DiagnosticsLog* log, int32_t dayCode, int32_t startDay, double elevation) const;

  // Never throw, never log: false with the failure filled in (codes 150, 152, 154).
  bool TryEvaluate(LanduseParameter parameter, int32_t dayCode, int layer, long row, long column, double elevation,
                   double& value, LanduseFailure& failure) const noexcept;
  // The date form: the monthly rule for the resistances of old one-line entries, else the day code.
  bool TryEvaluateForDate(LanduseParameter parameter, int64_t day, int64_t month, int64_t year, int layer,
                          double elevation, long row, long column, double& value, LanduseFailure& failure) const noexcept;
  // Vegetation period of the balance outputs: the day code when the day opens (period test) or closes (stop
  // test) the period, -1 when it does not, 0 when the entry names no start (stop) fixpoint.
  bool TryVegetationTest(bool stopTest, int32_t dayCode, int layer, long row, long column, double elevation,
                         double& value, LanduseFailure& failure) const noexcept;
  bool TryNFactorForDate(int64_t day, int64_t month, int64_t year, double& value, LanduseFailure& failure) const noexcept;

  // Day-code forms; failures are logged and thrown.
  double AlbedoForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  double LaiForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  double VcfForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  double RoughnessForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  // A failed altitude correction adds an entry naming the cell.
  double RootDepthForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  double StemDiameterForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                            double elevation) const;
  double ResidueCoverForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                            double elevation) const;
  double RsEvaporationForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                             double elevation) const;
  double RsInterceptionForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                              double elevation) const;
  double RscForDay(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column, double elevation) const;
  double VegetationPeriodTest(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                              double elevation) const;
  double VegetationStopTest(DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                            double elevation) const;
  // The frozen-soil n-factor on the table days (no altitude correction, no dynamic start).
  double NFactorForDay(DiagnosticsLog* log, int32_t dayCode) const;

  // Date forms; code 150 when the day code lies outside 0..366.
  double AlbedoForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer, double elevation,
                       long row, long column) const;
  double StemDiameterForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                             double elevation, long row, long column) const;
  double ResidueCoverForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                             double elevation, long row, long column) const;
  double LaiForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer, double elevation,
                    long row, long column) const;
  double VcfForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer, double elevation,
                    long row, long column) const;
  double RoughnessForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                          double elevation, long row, long column) const;
  double RootDepthForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                          double elevation, long row, long column) const;
  double VegetationPeriodDay(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                             double elevation, long row, long column) const;
  double VegetationStopDay(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                           double elevation, long row, long column) const;
  double NFactorForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year) const;
  // Old one-line entries (method 1) interpolate their monthly values (code 154 for a month outside 1..12);
  // the other methods evaluate the day code.
  double RsEvaporationForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                              double elevation, long row, long column) const;
  double RsInterceptionForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer,
                               double elevation, long row, long column) const;
  double RscForDate(DiagnosticsLog* log, int64_t day, int64_t month, int64_t year, int layer, double elevation,
                    long row, long column) const;

  // ---- getters (fields as they are; rows are not copied)
  int32_t GetCode() const { return code_; }
  const char* GetName() const { return name_.c_str(); }
  int32_t GetMethod() const { return method_; }
  int32_t GetFixpointCount() const { return fixpointCount_; }
  const int32_t* GetJulDays() const { return julDays_.empty() ? nullptr : julDays_.data(); }
  const double* GetAltDepRow() const { return Row(altDep_); }
  const double* GetForcingThresholdRow() const { return Row(forcingThreshold_); }
  const double* GetRscRow() const { return Row(rsc_); }
  const double* GetRsInterceptionRow() const { return Row(rsInterception_); }
  const double* GetRsEvaporationRow() const { return Row(rsEvaporation_); }
  const double* GetAlbedoRow() const { return Row(albedo_); }
  const double* GetLaiRow() const { return Row(lai_); }
  const double* GetZ0Row() const { return Row(z0_); }
  const double* GetVcfRow() const { return Row(vcf_); }
  const double* GetRootDepthRow() const { return Row(rootDepth_); }
  const double* GetSrStemDiameterRow() const { return Row(srStemDiameter_); }
  const double* GetSrResidCovrgRow() const { return Row(srResidCovrg_); }
  const double* GetNFactorRow() const { return Row(nFactor_); }
  const int32_t* GetMonthLengths() const { return monthLengths_; }
  double GetRootDist() const { return rootDist_; }
  double GetHReduDry() const { return hReduDry_; }
  double GetTReduWet() const { return tReduWet_; }
  double GetLimitReduWet() const { return limitReduWet_; }
  double GetIntercepCap() const { return intercepCap_; }
  double GetStressFactorDynPhen() const { return stressFactorDynPhen_; }
  int32_t GetTStart() const { return tStart_; }
  bool GetFirstSeasonFlag() const { return firstSeason_; }
  int32_t GetStartFixpoint() const { return startFixpoint_; }
  double GetFStar() const { return fStar_; }
  int32_t GetDp1T1Dorm() const { return dp1T1Dorm_; }
  double GetDp1TBf() const { return dp1TBf_; }
  int32_t GetDp2T0Dorm() const { return dp2T0Dorm_; }
  int32_t GetDp2T1Dorm() const { return dp2T1Dorm_; }
  double GetDp2TBf() const { return dp2TBf_; }
  double GetDp2TBc() const { return dp2TBc_; }
  double GetDp2ParA() const { return dp2ParA_; }
  double GetDp2ParB() const { return dp2ParB_; }
  double GetDp2Offset1() const { return dp2Offset1_; }
  double GetDp2Offset2() const { return dp2Offset2_; }
  int32_t GetDp4T0Dorm() const { return dp4T0Dorm_; }
  int32_t GetDp4T1Dorm() const { return dp4T1Dorm_; }
  double GetDp4T0() const { return dp4T0_; }
  double GetDp4T1() const { return dp4T1_; }
  double GetDp4ParA() const { return dp4ParA_; }
  double GetDp4ParB() const { return dp4ParB_; }
  double GetDp4TXylstop() const { return dp4TXylstop_; }
  int32_t GetDp4TXs1() const { return dp4TXs1_; }
  int32_t GetDp4Spslf() const { return dp4Spslf_; }
  int32_t GetJdResetTStart() const { return jdResetTStart_; }
  int32_t GetMaxStartJd() const { return maxStartJd_; }
  int32_t GetInternalParameterBits() const { return internalBits_; }
  std::string GetUseInternalParametersText() const { return useInternalParametersText_; }
  int32_t GetStartVegetationPeriod() const { return startVegetationPeriod_; }
  int32_t GetStopVegetationPeriod() const { return stopVegetationPeriod_; }
  int32_t GetJdVegetationReset() const { return jdVegetationReset_; }
  int32_t GetJdVegetationWrite() const { return jdVegetationWrite_; }
  int32_t GetSrCultivation() const { return srCultivation_; }
  double GetSrCropDistX() const { return srCropDistX_; }
  double GetSrCropDistY() const { return srCropDistY_; }
  double GetSrKSt() const { return srKSt_; }
  double GetSrCWr() const { return srCWr_; }
  int32_t GetStageDayLevels() const { return stageDayLevels_; }
  double**** GetStageDays() const { return stageDays_; }
  double*** GetStartDayGrids() const { return startDayGrids_; }
  double*** GetForcingThresholdGrids() const { return forcingThresholdGrids_; }
  double*** GetForcingSumGrids() const { return forcingSumGrids_; }

  // ---- getters that check their index
  // Table day of fixpoint i for 0 <= i <= n, else -1.
  int32_t GetJulDay(int i) const { return i >= 0 && i <= fixpointCount_ && !julDays_.empty() ? julDays_[size_t(i)] : -1; }
  // AltDep of fixpoint i for 0 <= i <= n, else 0.
  double GetAltDep(int i) const { return i >= 0 && i <= fixpointCount_ && !altDep_.empty() ? altDep_[size_t(i)] : 0.0; }
  // ForcingThreshold of fixpoint i for 0 <= i <= n when the method is 5, else -1.
  double GetForcingThreshold(int i) const {
    return method_ == 5 && i >= 0 && i <= fixpointCount_ && !forcingThreshold_.empty() ? forcingThreshold_[size_t(i)]
                                                                                        : -1.0;
  }
  int32_t TestInternalParameterBits(int32_t mask) const { return mask & internalBits_; }
  void GetSoilTillage(int32_t& count, const int32_t*& days) const {
    count = tillageCount_;
    days = tillageDays_.empty() ? nullptr : tillageDays_.data();
  }
  void GetSrRoughCoeff1(double& a, double& b, double& c) const { RoughCoeff(srRoughCoeff1_, a, b, c); }
  void GetSrRoughCoeff2(double& a, double& b, double& c) const { RoughCoeff(srRoughCoeff2_, a, b, c); }
  // The three arguments are not used.
  double GetNfFreezing(DiagnosticsLog*, int, int) const { return nfFreezing_; }
  double GetNfThawing(DiagnosticsLog*, int, int) const { return nfThawing_; }

  // ---- setters
  void SetCode(int32_t code) { code_ = code; }
  void SetTStart(int32_t tStart) { tStart_ = tStart; }
  void SetFirstSeasonFlag(bool flag) { firstSeason_ = flag; }
  void SetInternalParameterBits(int32_t bits) { internalBits_ = bits; }
  void SetJdVegetationReset(int32_t day) { jdVegetationReset_ = day; }
  void SetJdVegetationWrite(int32_t day) { jdVegetationWrite_ = day; }
  void SetStartDayGrids(double*** grids) { startDayGrids_ = grids; }
  void SetForcingThresholdGrids(double*** grids) { forcingThresholdGrids_ = grids; }
  void SetForcingSumGrids(double*** grids) { forcingSumGrids_ = grids; }
  void SetStageDays(int32_t levels, double**** stacks) {
    stageDayLevels_ = levels;
    stageDays_ = stacks;
  }

private:
  static const double* Row(const std::vector<double>& row) { return row.empty() ? nullptr : row.data(); }
  static void RoughCoeff(const std::vector<double>& v, double& a, double& b, double& c) {
    a = v.size() > 3 ? v[1] : 0.0;
    b = v.size() > 3 ? v[2] : 0.0;
    c = v.size() > 3 ? v[3] : 0.0;
  }
  void ReadPhenologyKeys(DiagnosticsLog* log, const std::string& keyText);

  // Where a day code falls among the corrected fixpoint days of a cell.
  struct FixpointInterval {
    int32_t index = 0;  // 1..n + 1
    int32_t left = 0;   // corrected day of fixpoint index - 1 (index <= n)
    int32_t right = 0;  // corrected day of fixpoint index (index <= n)
    int32_t first = 0;  // corrected day of fixpoint 1, for the wrap into the next year
  };
  bool HasDynamicStart() const { return method_ == 3 || method_ == 4 || method_ == 6; }
  // The dynamic start fixpoint when the start placement applies, else 0.
  int32_t PlacedStartFixpoint() const;
  double CorrectedDay(int i, int32_t placedStart, int32_t startDay, double elevation) const;
  // Fills the code-152 failure of fixpoint i, whose corrected day is `day`.
  void DescribeCorrection(int i, int32_t placedStart, int32_t startDay, double elevation, double day,
                          LanduseFailure& failure) const noexcept;
  int32_t StartDayOf(int layer, long row, long column) const;
  bool UsesStageDays() const;
  bool LocateFixpoint(int32_t dayCode, int32_t startDay, double elevation, FixpointInterval& where,
                      LanduseFailure& failure) const noexcept;
  const std::vector<double>* RowFor(LanduseParameter parameter) const;
  double Evaluate(LanduseParameter parameter, DiagnosticsLog* log, int32_t dayCode, int layer, long row, long column,
                  double elevation) const;
  double EvaluateForDate(LanduseParameter parameter, DiagnosticsLog* log, int64_t day, int64_t month, int64_t year,
                         int layer, double elevation, long row, long column) const;
  void SetRowDefaults();

  std::string name_;  // at most 199 characters
  int32_t code_ = 0;  // entry 0: the number of entries
  int32_t method_ = 0;
  int32_t fixpointCount_ = 0;
  int32_t stageDayLevels_ = 0;
  int32_t startVegetationPeriod_ = 0;
  int32_t stopVegetationPeriod_ = 1000;
  int32_t jdVegetationReset_ = 1;
  int32_t jdVegetationWrite_ = 0;
  int32_t internalBits_ = 255;
  std::string useInternalParametersText_ = "11111111";
  // Per-cell phenology state of the vegetation layers, owned by the set-up (arrays over layers 1..L).
  double**** stageDays_ = nullptr;
  double*** startDayGrids_ = nullptr;
  double*** forcingThresholdGrids_ = nullptr;
  double*** forcingSumGrids_ = nullptr;
  int32_t tStart_ = 0;
  int32_t startFixpoint_ = 0;
  std::vector<int32_t> julDays_;  // 0..n, index 0 = day n - 366
  std::vector<double> rsc_;  // s/m; 14 monthly values for method 1 (0 = December, 13 = January)
  std::vector<double> rsInterception_;
  std::vector<double> rsEvaporation_;
  std::vector<double> albedo_;
  std::vector<double> lai_;
  std::vector<double> z0_;  // roughness length, m
  std::vector<double> vcf_;  // vegetation cover fraction
  std::vector<double> rootDepth_;  // m
  std::vector<double> altDep_;  // shift of the fixpoint day, days per metre of elevation
  std::vector<double> forcingThreshold_;  // method 5
  double rootDist_ = 0;
  double hReduDry_ = 0;
  double tReduWet_ = 0;
  double limitReduWet_ = 0;
  double fStar_ = 0;
  int32_t jdResetTStart_ = 0;
  int32_t dp1T1Dorm_ = 0;
  double dp1TBf_ = 0;
  int32_t dp2T0Dorm_ = 0;
  int32_t dp2T1Dorm_ = 0;
  double dp2TBc_ = 0;
  double dp2TBf_ = 0;
  double dp2ParA_ = 0;
  double dp2ParB_ = 0;
  double dp2Offset1_ = 0;
  double dp2Offset2_ = 0;
  int32_t dp4T0Dorm_ = 0;
  int32_t dp4T1Dorm_ = 0;
  double dp4T0_ = 0;
  double dp4T1_ = 0;
  double dp4ParA_ = 0;
  double dp4ParB_ = 0;
  double dp4TXylstop_ = 0;
  int32_t dp4TXs1_ = 0;
  int32_t dp4Spslf_ = 0;
  int32_t maxStartJd_ = 0;
  bool firstSeason_ = false;
  double stressFactorDynPhen_ = 0;
  double intercepCap_ = -1;
  std::vector<int32_t> tillageDays_;  // 0..count, index 0 = last day - 366
  int32_t tillageCount_ = 0;
  int32_t srCultivation_ = 0;  // 1 conserving, 2 nonconserving, 3 other
  std::vector<double> srStemDiameter_;
  std::vector<double> srResidCovrg_;
  double srCropDistX_ = 0;
  double srCropDistY_ = 0;
  double srKSt_ = 0;
  double srCWr_ = 0;
  std::vector<double> srRoughCoeff1_;  // values 1..3 used, 0 repeats 3
  std::vector<double> srRoughCoeff2_;
  std::vector<double> nFactor_;
  // Given only by a block; entries without one take the value of a block without these keys.
  double nfFreezing_ = -9999.9;
  double nfThawing_ = -9999.9;
  // 0 = December of the year before, 1..12 = January..December; February's length comes from the year.
  int32_t monthLengths_[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
};

// The land use a layer-grid value names: its position 1..count in the table (the value cut toward zero);
// 0 for the nodata value, NaN and a position that no entry has. Every reader of the layer grids looks the
// entry up here.
inline int32_t LanduseEntryIndex(int32_t count, double value, double nodata) {
  if (!(value > nodata)) return 0;
  const double e = std::trunc(value);
  return e >= 1 && e <= count ? int32_t(e) : 0;
}
inline const LanduseTableEntry* LanduseEntryOf(const LanduseTableEntry* table, int32_t count, double value,
                                               double nodata) {
  const int32_t i = LanduseEntryIndex(count, value, nodata);
  return i ? &table[i] : nullptr;
}

// Reads [landuse_table] (required) into a new table (free it with delete[]) and fills the summary entry 0.
// Failures end the run with codes 17 or 29.
LanduseTableEntry* ReadLanduseTable(modelobject& reader, int soilModelKind);
