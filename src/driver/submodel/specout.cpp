/*
 * Writes tab-separated text tables of grid values at chosen points, as the control file's
 * [special_output] section asks. The section is cut into file blocks by counting braces, and each
 * block builds a file object that cuts out its entities, sizes its row buffer and, on process 0,
 * claims and creates the file. While the model runs, a call for a sub-step or a step's end passes
 * through the files to their entities, which fill neighbouring columns of one shared row. Calls
 * for the soil sub-steps have to come before the step's closing call, which ends the row. Rows
 * stay in memory until the buffer is full, a flush is asked for or the module is deleted.
 */
#include "driver/submodel/specout.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "framework/diaglog.h"
#include "framework/outputbuffer.h"
#include "framework/signals.h"
#include "framework/zonalstat.h"
#include "framework/runfiles.h"
#include "framework/sectionkeys.h"
#include "framework/whitespace.h"

namespace {

// A malformed section: the code stays that of the format error, the message says what was wrong.
[[noreturn]] void FormatError(DiagnosticsLog* log, const std::string& what) {
  ThrowFatal(log, 104, "FATAL: Error in section [special_output]: ", what);
}

// The entity constructor looks for these as parts of an ID, not as whole names, so "gw_flow_x_"
// also marks "gw_flow_x_2" as a flux. A quantity missing here is sampled once at the step's end
// instead of being summed.
const char* const kFluxNames[] = {grids::kBaseflow,
                                  grids::kIrrigationAmounts,
                                  "macropore_infiltration",
                                  grids::kGroundwaterRecharge,
                                  "Capillar_Uprise",
                                  "Percolation",
                                  grids::kDirectRunoffSiltingUp,
                                  grids::kDirectflow,
                                  grids::kInterflow,
                                  "infiltration_excess",
                                  "total_infiltration",
                                  "drainage_flow",
                                  "river_infiltration",
                                  "river_exfiltration",
                                  "q_down",
                                  "SurfaceRoutingFluxes",
                                  "SurfaceRoutingHead",
                                  "SurfaceRoutingQIn",
                                  "SurfaceRoutingQOut",
                                  "gw_flow_x_",
                                  "gw_flow_y_",
                                  "gw_leakage_"};

// Returns only the first blank-delimited word of the value: "header = my table;" gives "my". The
// width in the scan format must not exceed kMaxLine, because `word` holds that many characters
// plus the terminator.
std::string KeyWord(DiagnosticsLog* log, const std::string& text, const std::string& key, const std::string& where) {
  std::string value;
  if (!keytext::ValueAfterFirst(text, key, value)) FormatError(log, "no key \"" + key + "\" in " + where);
  char word[kMaxLine + 1] = {};
  if (std::sscanf(value.c_str(), "%1200s", word) != 1) FormatError(log, "no value for \"" + key + "\" in " + where);
  return word;
}

// The next entity of a file block: the text after the "{" of the next word "entity" up to and including the
// "}" that closes it; `rest` keeps what follows that "}", `statements` gains what stood before the word.
// False when no entity is left.
bool CutEntityBlock(DiagnosticsLog* log, std::string& rest, std::string& statements, std::string& entity) {
  // A rejected match is skipped by the six letters of the word, so the search moves on and cannot
  // find the same place again.
  size_t word = 0;
  for (;; word += 6) {
    word = rest.find("entity", word);
    if (word == std::string::npos) {
      statements += rest;
      rest.clear();
      return false;
    }
    // The word alone, not a part of a longer one ("entity_count", "myentity").
    const size_t end = word + 6;
    // A "}" is not among the accepted characters before the word. An entity directly behind
    // another one is still found, because the erase below removes the previous "}" and leaves the
    // word at position 0.
    const bool starts = word == 0 || IsBlank(rest[word - 1]) || rest[word - 1] == ';' || rest[word - 1] == '{';
    if (starts && (end == rest.size() || IsBlank(rest[end]) || rest[end] == '{')) break;
  }
  // Only blanks may stand between the word and its "{". The first "}" after that ends the entity,
  // so entity texts cannot contain nested braces.
  const size_t open = rest.find_first_not_of(" \t\r\n\v\f", word + 6);
  const size_t close = open == std::string::npos || rest[open] != '{' ? std::string::npos : rest.find('}', open);
  if (close == std::string::npos) FormatError(log, "an entity without its braces { }");
  statements += rest.substr(0, word);
  entity = rest.substr(open + 1, close - open);
  rest.erase(0, close + 1);
  return true;
}

}  // namespace

// `value` is left untouched when false is returned, which also happens when no '=' follows the
// key. Blanks after the '=' are kept ("numfiles = 2;" gives " 2"), and without a ';' the value
// runs to the end of the text.
bool keytext::ValueAfterFirst(const std::string& text, const std::string& key, std::string& value) {
  const size_t at = FindKey(text, key, KeyForm::Items);
  if (at == std::string::npos) return false;
  const size_t eq = text.find('=', at + key.size());
  if (eq == std::string::npos) return false;
  const size_t semi = text.find(';', eq + 1);
  value = text.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
  return true;
}

// The comma separates numbers and is no decimal sign: "1,5" is read as 1 and 5. A missing key or
// '=' gives an empty list, which the entity constructor takes as "no levels" for the key "Level".
std::vector<double> keytext::Numbers(const std::string& text, const std::string& key) {
  std::vector<double> numbers;
  const size_t at = FindKey(text, key, KeyForm::Items, true);
  if (at == std::string::npos) return numbers;
  const size_t eq = text.find('=', at + key.size());
  if (eq == std::string::npos) return numbers;
  const size_t semi = text.find(';', eq + 1);
  std::vector<std::string> pieces;
  SplitString(text.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1), "\t ;,", pieces,
              false);
  // Neighbouring separators, as in "1, 2", can leave empty pieces. strtod would turn each into a 0
  // and shift the pairing of coordinates and levels.
  for (const std::string& p : pieces)
    if (!p.empty()) numbers.push_back(std::strtod(p.c_str(), nullptr));
  return numbers;
}

// ---------------------------------------------------------------- entity

SpecialOutputEntity::SpecialOutputEntity(SpecialOutputFile* fileIn, DiagnosticsLog* logIn, const std::string& text,
                                         GridEntry* registryIn, int ncolsIn, double xll, double yll, double cs,
                                         int nrowsIn, int substepsIn)
    : log(logIn),
      xllcorner(xll),
      yllcorner(yll),
      cellsize(cs),
      ncols(ncolsIn),
      nrows(nrowsIn),
      registry(registryIn),
      file(fileIn),
      substeps(substepsIn) {
  // The ID is read first because the later error messages name the entity by it.
  id = KeyWord(log, text, "ID", "an entity");
  symbol = KeyWord(log, text, "Symbol", "entity " + id);
  // A statement no reader takes (a misspelt "Symbl = H" beside "Symbol") would be lost unseen.
  UnreadKeys(log, "entity " + id + " of [special_output]", {"ID", "Symbol", "Xcoords", "Ycoords", "Level"})
      .Unknown(text, KeyForm::Items, {"Xcoords", "Ycoords", "Level"});
  x = keytext::Numbers(text, "Xcoords");
  y = keytext::Numbers(text, "Ycoords");
  for (double l : keytext::Numbers(text, "Level")) {
    // A level that is no whole 32-bit number cannot name a stack level (and must not reach the cast).
    if (!(l >= INT32_MIN && l <= INT32_MAX))
      ThrowFatal(log, 104, "FATAL: Error in section [special_output]: level ", l, " for entity ", id,
                 " is no level number.");
    // The negated range test has already refused NaN, which fails every comparison.
    levels.push_back(int32_t(l));
  }
  // Coordinates and levels belong together by index. The counts are compared before the loops
  // below, which read y[i] with an index that runs over x.
  if (x.size() != y.size())
    ThrowFatal(log, 1006,
               "FATAL: Error in section [special_output]: count of X coordinates dos not match the number of Y "
               "coordinates for entity ",
               id);
  if (!levels.empty() && levels.size() != x.size())
    ThrowFatal(log, 1007,
               "FATAL: Error in section [special_output]: number of levels dos not match the number of X and Y "
               "coordinates for entity ",
               id, ". EIther each point has a level or none has.");
  // A coordinate that is no finite number passes every range comparison: it is a format error.
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      ThrowFatal(log, 104, "FATAL: Error in section [special_output]: ", std::isfinite(x[i]) ? "y" : "x",
                 "-coordinate ", std::isfinite(x[i]) ? y[i] : x[i], ", defined as point ", long(i), " for entity ", id,
                 ", is no finite number.");
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // Columns count from 1 at the left edge, and a point on a cell border belongs to the cell on
    // its left. With xllcorner 0 and cellsize 100, x = 250 gives ceil(2.5) = 3 and x = 200 gives
    // 2, while x = 0 gives 0 and is refused.
    const double c = std::ceil((x[i] - xllcorner) / cellsize);
    if (c < 1 || c > ncols)
      ThrowFatal(log, 1008, "FATAL: Error in section [special_output]: x-coordinate ", x[i], ", defined as point ",
                 long(i), " for entity ", id, ", is located outside the actual grid.");
    columns.push_back(int32_t(c));
  }
  for (size_t i = 0; i < y.size(); ++i) {
    // Rows count from 1 at the top while y grows upwards, hence the subtraction. With yllcorner 0,
    // cellsize 100 and 10 rows, y = 250 gives 10 - 2 = 8 and y = 0 gives the bottom row 10, while
    // y = 1000 gives 0 and is refused.
    const double r = nrows - std::floor((y[i] - yllcorner) / cellsize);
    if (r < 1 || r > nrows)
      ThrowFatal(log, 1008, "FATAL: Error in section [special_output]: y-coordinate ", y[i], ", defined as point ",
                 long(i), " for entity ", id, ", is located outside the actual grid.");
    rows.push_back(int32_t(r));
  }
  points = int(columns.size());
  // The grid is looked up once, here. One registered under this name later is not picked up, and
  // the entity keeps writing kNodata.
  gridIndex = LookupGrid(id);
  if (gridIndex == 0)
    *log << "WARNING: special output: grid " << id
         << " is not registered in this run; its points are written as -9999" << "[end-entry]";
  // With a single sub-step there is nothing to sum, so fluxes are then sampled at the step's end
  // like any other quantity.
  if (substeps > 1)
    for (const char* name : kFluxNames)
      if (id.find(name) != std::string::npos) flux = true;
}

// Index 0 means "not found", so the search starts at 1. An entry that has a name but neither grid
// nor stack ends the search without a match.
int SpecialOutputEntity::LookupGrid(const std::string& name) const {
  for (int i = 1; i < kRegistryFull; ++i) {
    const GridEntry& e = registry[i];
    // An entry freed by UnregisterGrid may stand between registered ones: passed over, as by LookupGrid.
    if (e.fileName.empty() && e.gridName.empty()) continue;
    if (!e.grid && !e.stack) return 0;
    if (e.gridName == name) return i;
  }
  return 0;
}

// Returns c + points on every path, even when nothing is written, so that the columns of the
// entities behind this one do not shift.
int SpecialOutputEntity::Sample(std::vector<SpecialOutputRow>& rowBuffer, uint64_t r, int c, int inSubstep,
                                int substep) {
  // Quantities that are not fluxes are read only in the closing call of the step, so their column
  // shows the state at its end.
  if (!flux && inSubstep != 0) return c + points;
  double* out = rowBuffer[r].values;
  // The entry is read anew in every call, so the grid pointers used are those it holds now.
  const GridEntry* entry = gridIndex ? &registry[gridIndex] : nullptr;
  double** regions = file->owner->mpiRegions;
  double** zones = registry[grids::kZoneGridEntry].grid;
  for (int j = 0; j < points; ++j) {
    const int row = rows[j], col = columns[j];
    double value = kNodata;
    // With a region grid, a point counts only for the process whose number its cell carries;
    // without one, the cell must have a zone. Both grids are indexed before the range test below,
    // which relies on the constructor having refused points outside the grid.
    const bool inRegion = regions ? regions[row][col] == file->owner->processNumber
                                  : (zones && zones[row][col] != kNodata);
    if (entry && inRegion && row >= 1 && row <= nrows && col >= 1 && col <= ncols) {
      // Levels matter only for a stack: an entity with levels on a plain grid reads that grid, and
      // a stack without levels falls back to the entry's grid if there is one. A level outside
      // 1..entry->levels leaves kNodata.
      if (entry->stack && !levels.empty()) {
        const int level = levels[j];
        if (level >= 1 && level <= entry->levels) value = entry->stack[row][col][level];
      } else if (entry->grid) {
        value = entry->grid[row][col];
      }
    }
    double& cell = out[size_t(c + j)];
    if (!flux) {
      cell = value;
    } else if (inSubstep != 0) {
      // The first sub-step replaces the cell and later ones add to it: 0.2, 0.3 and 0.1 end as
      // 0.6. kNodata is never part of an addition; it replaces the sum, or is replaced by the next
      // value. The closing call leaves the sum as it is.
      if (substep <= 1 || value == kNodata || cell == kNodata) cell = value;
      else cell += value;
    }
  }
  return c + points;
}

// ---------------------------------------------------------------- file

SpecialOutputFile::SpecialOutputFile(teilmodellklasse* ownerIn, DiagnosticsLog* logIn, const std::string& block,
                                     GridEntry* registryIn, int ncols, double xll, double yll, double cs, int nrows,
                                     const std::string& outputDirectory, int substepsIn)
    : log(logIn), registry(registryIn), owner(ownerIn), substeps(substepsIn) {
  // The block's own statements (header, filename) are those outside its entities.
  std::string rest = block, statements, text;
  // Entity texts are collected first, because header and filename may also stand between or behind
  // the entities and `statements` is complete only after the last cut.
  std::vector<std::string> entityTexts;
  while (CutEntityBlock(log, rest, statements, text)) entityTexts.push_back(text);
  header = KeyWord(log, statements, "header", "a file block");
  fileName = KeyWord(log, statements, "filename", "a file block");
  UnreadKeys(log, "the block of file " + fileName + " of [special_output]", {"header", "filename"})
      .Unknown(statements, KeyForm::Items);
  modelobject::PrefixPath(outputDirectory.c_str(), fileName);
  for (const std::string& t : entityTexts)
    entities.push_back(std::make_unique<SpecialOutputEntity>(this, log, t, registry, ncols, xll, yll, cs, nrows,
                                                             substeps));
  for (const auto& e : entities) P += e->points;
  const uint64_t budget = output::BufferBytes();
  // A row is counted as P + 1 doubles plus 32 bytes: with P = 7 that is 96 bytes, so a budget of
  // 9,600,000 bytes holds 100,000 rows. The 40 is the same sum for P = 0. At least one row is
  // kept, however small the budget.
  capacity = std::max<uint64_t>(1, entities.empty() ? budget / 40 : budget / (uint64_t(P + 1) * 8 + 32));
  rows.resize(capacity + 1);
  const size_t width = size_t(P) + 1;
  rowValues.assign((capacity + 1) * width, 0.0);
  // Each row points into rowValues for good, so that vector must not be resized while rows are in
  // use.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].values = rowValues.data() + i * width;

  // The other processes buffer rows too, but neither claim nor create the file.
  if (owner->processNumber != 0) return;
  // Another table of the run writing this file would mix its rows with the points' or replace them.
  const std::string title = "special output \"" + header + "\"";
  if (const std::string other = ClaimTableFile(owner->statRegistry, fileName, this, title); !other.empty())
    ThrowFatal(log, kRefusedFileCode, "FATAL: the file ", fileName, " of the ", title,
               " is written by the table \"", other, "\" already: each table of a run needs a file of its own!");
  try {
    ClaimOutputFile(fileName, "the file of the " + title);
    WriteFileHeader();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the claim has to be
    // given back here.
    ReleaseTableFile(this);
    throw;
  }
}

// Rows still buffered are not written here; that takes a call of Release before the object goes.
SpecialOutputFile::~SpecialOutputFile() { ReleaseTableFile(this); }

// Three lines result: the column titles with grid indices, such as "H/12/34/2" for symbol, column,
// row and level, then the header word, then the titles again with the coordinates as given in the
// control file. The level part is left out for entities without levels.
void SpecialOutputFile::WriteFileHeader() {
  FILE* f = OpenOutputFile(fileName.c_str(), "wt");
  if (!f)
    ThrowFatal(log, 1007, "FATAL: error opening file for special output of file\n", fileName,
               "\n-> check file name, disk space or user rights (", OpenFailure(), ")");
  bool ok = std::fputs("YY\tMM\tDD\tHH", f) >= 0;
  for (const auto& e : entities)
    for (int j = 0; j < e->points; ++j) {
      ok = ok && std::fprintf(f, "\t%s/%d/%d", e->symbol.c_str(), e->columns[j], e->rows[j]) >= 0;
      if (!e->levels.empty()) ok = ok && std::fprintf(f, "/%d", e->levels[j]) >= 0;
    }
  ok = ok && std::fprintf(f, "\n%s\nYY\tMM\tDD\tHH", header.c_str()) >= 0;
  for (const auto& e : entities)
    for (int j = 0; j < e->points; ++j) {
      ok = ok && std::fprintf(f, "\t%s/%lg/%lg", e->symbol.c_str(), e->x[j], e->y[j]) >= 0;
      if (!e->levels.empty()) ok = ok && std::fprintf(f, "/%d", e->levels[j]) >= 0;
    }
  ok = ok && std::fputc('\n', f) != EOF;
  // fclose stands first in the condition so that the file is closed even after a failed write. It
  // also flushes the stream, so a full disk may show only here.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) owner->WriteError(fileName, std::strerror(errno));
}

// The first call of a step opens a row and the call with substep 0 closes it. With two sub-steps
// the calls (1, 1), (1, 2) and (0, 0) fill one row; a lone (0, 0) opens and closes its row at
// once. The row keeps the date of the call that opened it.
void SpecialOutputFile::RecordRow(long hour, long day, long month, long year, int inSubstep, int substep) {
  if (newRow) {
    // A full buffer makes room when the next row begins: the rows it writes are those of whole steps.
    if (rowsBuffered >= capacity)
      AppendRows(output::RoomRows(rowsBuffered, [&](uint64_t i) { return rows[i + 1].step; }));
    newRow = false;
    ++rowsBuffered;
    SpecialOutputRow& row = rows[rowsBuffered];
    row.year = year;
    row.month = month;
    row.day = day;
    row.hour = hour;
    row.step = output::StepTag();
    // The slot may hold values of a row written earlier, since AppendRows does not clear what it
    // frees.
    std::fill(row.values, row.values + P + 1, 0.0);
  }
  int c = 1;
  for (auto& e : entities) c = e->Sample(rows, rowsBuffered, c, inSubstep, substep);
  if (substep == 0) newRow = true;
}

// While newRow is false the last row is still open and is held back; rowsBuffered is then at least
// 1, so the subtraction cannot wrap. With five rows, the fifth open, and four belonging to ended
// steps, four are written and the fifth becomes row 1, where the next sub-step goes on adding to
// it.
void SpecialOutputFile::WriteRows() {
  const uint64_t complete = newRow ? rowsBuffered : rowsBuffered - 1;
  const uint64_t whole = output::WholeStepRows(complete, [&](uint64_t i) { return rows[i + 1].step; });
  AppendRows(whole);
  // The rows of a step a stopped run never finished are not written later either.
  if (whole < complete) {
    // This drops the open row as well, so the next call has to start a new one.
    rowsBuffered = 0;
    newRow = true;
  }
}

void SpecialOutputFile::AppendRows(uint64_t count) {
  if (count == 0) return;
  // Other processes write nothing but still free the rows below, or their buffers would stay full.
  if (owner->processNumber == 0) {
    *log << "write " << fileName << "[end-entry]";
    output::RowBatch batch(log, fileName, writeFailed);
    // Rows are formatted into one buffer and written in one go.
    std::string text;
    // Twelve characters per value and four date fields are only an estimate; the string grows if
    // the numbers need more.
    text.reserve(size_t(count) * size_t(P + 4) * 12);
    char number[64];
    for (uint64_t i = 1; i <= count; ++i) {
      const SpecialOutputRow& row = rows[i];
      std::snprintf(number, sizeof number, "%ld\t%ld\t%ld\t%ld", long(row.year), long(row.month), long(row.day),
                    long(row.hour));
      text += number;
      for (int v = 1; v <= P; ++v) {
        // %g keeps six significant digits: 1234567 is written as 1.23457e+06.
        std::snprintf(number, sizeof number, "\t%g", row.values[size_t(v)]);
        text += number;
      }
      text += '\n';
    }
    batch.Write(text.data(), text.size());
    // Rows leave the buffer only after this call. If it throws, the move below is not reached and
    // they are still there.
    batch.End();
    *log << "(" << static_cast<long long>(count * 8 * uint64_t(P + 4)) << " of "
         << static_cast<long long>(output::BufferBytes()) << " buffer-bytes)" << "[end-entry]";
    output::WrittenAfterAll(log, fileName, writeFailed);
  }
  // The rows not written (a step still running) move to the front.
  const size_t width = size_t(P) + 1;
  // Going upwards, each row is read before it can be overwritten: with count = 3 and five rows,
  // row 4 moves to 1 and row 5 to 2.
  for (uint64_t r = count + 1; r <= rowsBuffered; ++r) {
    SpecialOutputRow& to = rows[r - count];
    const SpecialOutputRow& from = rows[r];
    to.year = from.year;
    to.month = from.month;
    to.day = from.day;
    to.hour = from.hour;
    to.step = from.step;
    // The values are copied, not the pointer; otherwise two rows would share one stretch of
    // rowValues.
    std::copy_n(from.values, width, to.values);
  }
  rowsBuffered -= count;
}

void SpecialOutputFile::Release() {
  // Writing comes first because it needs the file name and rows cleared below. The row of an
  // unfinished step is lost.
  WriteRows();
  rows.clear();
  rowValues.clear();
  entities.clear();
  header.clear();
  fileName.clear();
  ReleaseTableFile(this);
}

// ---------------------------------------------------------------- class

SpecialOutputClass::SpecialOutputClass(int& result, const SubmodelSettings& settings, const char* name)
    : teilmodellklasse(settings, name, false) {
  // Set before the early return, so that a switched-off section reports success.
  result = 0;
  if (flowControl == 0) return;
  if (int i = LookupGrid(grids::kMPIRegions, false)) mpiRegions = registry[i].grid;
  *log << "file " << "teilmod" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  CaptureFailure(result, log, moduleName, [&] {
    ReadFiles();
  });
  DropControlFile();
}

void SpecialOutputClass::ReadFiles() {
  char line[kMaxLine + 1];
  if (!std::fgets(line, int(kMaxLine), controlFile)) FormatError(log, "the line with \"numfiles\" is missing");
  std::string value;
  const bool found = keytext::ValueAfterFirst(line, "numfiles", value);
  const char* count = value.c_str();
  if (!found || ScanInteger(count, fileCount) != IntegerScan::Read)
    FormatError(log, "no \"numfiles = <count>;\" after the time interval");
  for (int i = 0; i < fileCount; ++i) {
    // The block's first line opens it whatever it holds; a line with '{' deepens, one with '}' closes.
    std::string block;
    // The block's "{" is expected on its first line, whose braces are not counted. On the second
    // line it would count as a deeper level and need a "}" of its own.
    int depth = 1;
    bool first = true;
    while (depth >= 1) {
      if (!std::fgets(line, int(kMaxLine), controlFile))
        FormatError(log, "the control file ends inside the block of file " + std::to_string(i + 1));
      const bool opens = std::strchr(line, '{') != nullptr;
      const bool closes = std::strchr(line, '}') != nullptr;
      block += line;
      if (first) {
        first = false;
        continue;
      }
      // Each line changes the depth by one at most: "entity { ID = a; }" leaves it alone, and "}
      // }" closes a single level.
      if (opens && !closes) ++depth;
      if (closes && !opens) --depth;
    }
    // Files are created block by block, so an error in the third block comes after the first two
    // files already exist with their headers.
    files.push_back(std::make_unique<SpecialOutputFile>(this, log, block, registry, ncols, xllcorner, yllcorner,
                                                        cellsize, nrows, outputDirectory, substeps));
  }
}

void SpecialOutputClass::RecordStep(long h, long d, long m, long y, int inSubstep, int substep) {
  for (auto& f : files) f->RecordRow(h, d, m, y, inSubstep, substep);
}

void SpecialOutputClass::FlushFiles() {
  output::FlushEach each;
  for (auto& f : files) each([&] { f->WriteRows(); });
  each.Done();
}

// Pending rows are written before the files go; no "deleting module" line for special output.
void SpecialOutputClass::DeleteModule() {
  // Release has to run before the clear, since destroying a file object does not write its rows.
  for (auto& f : files) f->Release();
  files.clear();
}
