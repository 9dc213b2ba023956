// Time series of grid values at chosen points: one text file per block of [special_output], one column per
// point and one row per model step. Flux quantities are summed over the soil sub-steps of a step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"

class SpecialOutputFile;

struct SpecialOutputRow {
  int64_t year = 0, month = 0, day = 0, hour = 0;
  uint64_t step = 0;         // output::StepTag of the step that made the row
  double* values = nullptr;  // index 1..P, in the value block of its file
};

class SpecialOutputEntity {
public:
  // Parses one entity text; throws 1006, 1007 or 1008 on inconsistent points, 104 on a format error.
  SpecialOutputEntity(SpecialOutputFile* file, DiagnosticsLog* log, const std::string& text, GridEntry* registry,
                      int ncols, double xllcorner, double yllcorner, double cellsize, int nrows, int substeps);
  // Writes the point values into row r from column c on; returns the next free column.
  int Sample(std::vector<SpecialOutputRow>& rows, uint64_t r, int c, int inSubstep, int substep);
  int LookupGrid(const std::string& name) const;

  DiagnosticsLog* log;
  int points = 0;
  int gridIndex = 0;  // 0: not registered
  double xllcorner, yllcorner, cellsize;
  int ncols, nrows;
  std::string id, symbol;
  std::vector<double> x, y;
  std::vector<int32_t> levels;  // empty or one per point
  std::vector<int32_t> columns, rows;
  GridEntry* registry;
  SpecialOutputFile* file;
  bool flux = false;
  int substeps;
};

class SpecialOutputFile {
public:
  SpecialOutputFile(teilmodellklasse* owner, DiagnosticsLog* log, const std::string& block, GridEntry* registry,
                    int ncols, double xllcorner, double yllcorner, double cellsize, int nrows,
                    const std::string& outputDirectory, int substeps);
  ~SpecialOutputFile();
  SpecialOutputFile(const SpecialOutputFile&) = delete;
  SpecialOutputFile& operator=(const SpecialOutputFile&) = delete;
  void RecordRow(long hour, long day, long month, long year, int inSubstep, int substep);
  // Appends the rows of the steps that have ended: the row of a step still running (sampled over the soil
  // sub-steps so far) waits for the rest of its step, and a run that stopped in a step never writes it.
  void WriteRows();
  void Release();

  DiagnosticsLog* log;
  int P = 0;
  std::vector<SpecialOutputRow> rows;  // used from index 1
  // The values of all rows in one block, P + 1 per row: a buffer of tens of thousands of rows is two
  // allocations, not one per row.
  std::vector<double> rowValues;
  uint64_t capacity = 0;
  uint64_t rowsBuffered = 0;
  std::string header, fileName;
  std::vector<std::unique_ptr<SpecialOutputEntity>> entities;
  GridEntry* registry;
  teilmodellklasse* owner;
  int substeps;
  bool newRow = true;
  bool writeFailed = false;  // the write error of the file is reported

private:
  // Creates the file with its two header blocks (columns and rows of the points, then their coordinates).
  void WriteFileHeader();
  // Appends the first `count` rows; the others move to the front of the buffer. A failed write cuts the
  // rows off the file again and keeps them.
  void AppendRows(uint64_t count);
};

class SpecialOutputClass : public teilmodellklasse {
public:
  // The section is optional: without it, or with flow control 0, special output is off. result is 0 or the
  // error code (1006, 1007, 1008, 104); failures of the base part are thrown.
  SpecialOutputClass(int& result, const SubmodelSettings& settings, const char* moduleName = "special_output");
  // (date, 1, i) for the soil sub-steps i = 1..n, (date, 0, 0) at the end of every step.
  void RecordStep(long hour, long day, long month, long year, int inSubstep, int substep);
  void FlushFiles();
  void DeleteModule() override;

  int32_t fileCount = 0;
  std::vector<std::unique_ptr<SpecialOutputFile>> files;

private:
  void ReadFiles();
};

// Key readers of the special-output blocks, shared with other parsers of "key = value;" texts.
namespace keytext {
// First occurrence of key; the text after the next '=' up to the next ';'. false when the key is absent.
bool ValueAfterFirst(const std::string& text, const std::string& key, std::string& value);
// Last occurrence of key, split at tabs, blanks, ';' and ','; absent key: empty list.
std::vector<double> Numbers(const std::string& text, const std::string& key);
}  // namespace keytext
