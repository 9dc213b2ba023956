// The irrigation table: how every irrigation type of the grid "irrigation_codes" is irrigated (a fixed
// schedule, a schedule generated from rule texts, or on demand by suction or by the ratio of real to
// potential evapotranspiration) and where its water comes from.
//
// The table is an array of count + 1 entries; entry 0 holds count in its code. Once the grid has been
// checked it holds entry numbers 1..count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DiagnosticsLog;
class modelobject;

struct IrrigationTableEntry {
  int32_t code = 0;  // entry 0: the number of entries
  std::string name;  // one word of at most 50 characters
  // 1 fixed schedule, 2 schedule rules, 3 demand by suction, 4 demand by the ratio ETR/ETP (any other
  // value reads like 3 and has no schedule).
  int32_t method = 0;
  int32_t origin = 0;   // where the water is taken from: 1 groundwater, 2 surface water
  double psi_dry = 0;   // suction at which irrigation starts (method 4: 20)
  double psi_wet = 0;   // suction at which irrigation ends (method 4: 3.45)
  double minEtrEtp = 0;  // method 4: ratio of real to potential evapotranspiration that starts irrigation
  // Schedule rows 1..tabcnt (index 0 holds no row); empty for methods other than 1 and 2. A row means:
  // on that month and day the amount (mm per day) is applied.
  int32_t tabcnt = 0;
  std::vector<int64_t> months;
  std::vector<int64_t> days;
  std::vector<double> amounts;
};

// Reads [irrigation] and, when its flag is on, [irrigation_table] for soil-model kind 2 and above; keeps
// the first value of [irrigation] in irrigationFlag. Returns the new table (free it with delete[]) or null
// when nothing was read. Failures end the run with codes 17 or 29.
IrrigationTableEntry* ReadIrrigationTable(modelobject& reader, int soilModelKind, int32_t& irrigationFlag);

// Generates the schedule rows of entry number `position` from the rule texts of a line:
//   starting from MM DD with XX mm to MM DD with YY mm every ZZ day
//   starting from MM DD with XX mm AA times every ZZ days
// Several rules of a line follow each other in the rows.
void ParseIrrigationRules(DiagnosticsLog* log, const std::string& line, int position, IrrigationTableEntry& entry);

// The FATAL entry on a wrong rule text of entry number `position`; ends the run with code 29.
[[noreturn]] void IrrigationRuleError(DiagnosticsLog* log, int position);
