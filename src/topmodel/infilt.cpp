/*
 * Sets up the infiltration part on top of the soil model and runs it ahead of that model's step.
 * The constructor reads a second control-file section once the base is built, then creates the
 * excess grid, the marker grid and a zone table. Each step lowers the shared input grid cell by
 * cell and stores what was removed, so the base step that follows works on the reduced input. The
 * marker grid carries surface saturation from one step to the next. Release runs once, either
 * through DeleteModule or the destructor.
 */
#include "topmodel/infilt.h"

#include <cmath>
#include <cstdio>

#include "framework/outputbuffer.h"
#include "framework/diaglog.h"

namespace {

// Restores the module name after a section of another name has been read with it.
struct ModuleNameScope {
  // A reference, so the swap changes the caller's own string; the copy in saved also lets
  // ReadSection quote the outer section's name.
  std::string& name;
  std::string saved;
  ModuleNameScope(std::string& n, const std::string& use) : name(n), saved(n) { name = use; }
  ~ModuleNameScope() { name = saved; }
};

}  // namespace

infiltrationsmodellklasse::infiltrationsmodellklasse(int& error, const SubmodelSettings& settings, const char* name)
    : bodenmodellklasse(error, settings, "soil_model") {
  if (error != 0 || !registry) return;
  CaptureFailure(error, log, moduleName, [&] {
    infiltrationName = name ? name : "";
    // The cut comes before the section search, so a longer name is looked up by its first 50
    // characters.
    if (infiltrationName.size() > 50) infiltrationName.resize(50);
    *log << "initialisieren " << (infiltrationName + "[end-entry]");
    OpenControlFile("ERROR: error opening ");
    {
      // Read errors of this section name it.
      ModuleNameScope scope(moduleName, infiltrationName);
      SeekKeyword(("[" + infiltrationName + "]").c_str(), true);
      ReadValue(controlFile, "%d", &infiltrationFlag, "ignoranzparameter fuer Infiltrationsmodell, dem Vorfahr vom ");
    }
    if (flowControl == 0 && infiltrationFlag == 1)
      // A FATAL entry as every failure that ends the run has: an ERROR entry alone would leave the run's end
      // unexplained.
      ThrowFatal(log, 47, "FATAL: ------------ Fehler in der Steuerdatei! ----------------\n",
                 "Das Infiltrationsmodell kann nur ausgefuehrt werden, wenn\n",
                 "auch das Bodenmodell ausgefuehrt wird. Da hier das Bodenmodell\n",
                 "nicht ausgefuehrt werden soll, kann das Modell nicht ordentlich\n", "abgearbeitet werden. Ende...");
    // Flags other than 0 and 1 also read the section and create the grids, but RunStep computes
    // for 1 alone, so those grids keep their starting values.
    if (infiltrationFlag != 0) {
      *log << "file " << "infilt" << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
      ReadSection();
      // Without the soil model there are no subbasins to hold the grids and the statistics.
      if (flowControl != 0) CreateGrids();
    }
    CloseControlFile("ERROR: error closing ");
    if (flowControl == 0) BindGlacierGrid();
  });
}

infiltrationsmodellklasse::~infiltrationsmodellklasse() {
  // DeleteModule sets the flag, which keeps the grids from being freed a second time here. Without
  // it the memory is freed but the registry entries are left alone.
  if (!infiltrationReleased_) ReleaseInfiltration(false);
}

void infiltrationsmodellklasse::ReadSection() {
  ModuleNameScope scope(moduleName, infiltrationName);
  FILE* f = controlFile;
  double interval = 0;
  ReadValue(f, "%lf", &interval, "Intervall fuer ");
  ReadValue(f, "%s", &infexFile, "Name des Infiltrations-Ueberschuss-Grids fuer ");
  ReadValue(f, "%d", &infexWriteCode, "Writegrid INFEX in ");
  {
    char token[kMaxLine + 1] = {};
    int32_t code = 0;
    if (std::fscanf(f, "%1199s", token) != 1 || ScanInteger(f, code) != IntegerScan::Read)
      ControlFileError("Name des INFEXstatfiles fuer ", moduleName);
    std::snprintf(infexStats.fileName.data(), infexStats.fileName.size(), "%s", token);
    infexStats.code = code;
    // Takes the rest of the line after the two values, so the next read starts on a new line; at
    // the end of the file the buffer becomes an empty string.
    if (!std::fgets(lineRest, int(kMaxLine), f)) lineRest[0] = '\0';
  }
  ReadValue(f, "%s", &markerFile, "Name des Saettigungs-Merker-Grids fuer ");
  ReadValue(f, "%d", &markerWriteCode, "Writegrid Satt-Merker in ");
  ReadValue(f, "%lf", &macroporeShare, "Durch Makroporen versickernder Anteil P fuer ", kFraction);
  // The soil model converted its parameters to its own step length; another interval here would mix two
  // step lengths in one balance.
  if (flowControl != 0 && interval != timeStep)
    ThrowFatal(log, 17, "FATAL: error in control file, Intervall fuer ", infiltrationName, ": ", interval,
               " minutes differ from the time interval ", timeStep, " minutes of [", scope.saved, "]");
  timeStep = interval;
  // An interval of 60 minutes gives 24 steps per day; zero or a negative one gives 0 instead of a
  // division by zero.
  stepsPerDay = interval > 0 ? 1440.0 / interval : 0.0;
}

void infiltrationsmodellklasse::CreateGrids() {
  // Borrowed from the registry: this class writes into it but does not free it.
  fillablePorosity = registry[FindGrid(grids::kFillablePorosity)].grid;
  const char* const full = "ERROR: no free grid in memeory at ";
  auto fresh = [&]() {
    double** g = matrix(1, nrows, 1, ncols, nrows);
    // Cells outside the subbasins get nodata. The 0 elsewhere means "not saturated" for the
    // marker, so the first step works out a time to saturation.
    for (long r = 1; r <= nrows; ++r)
      for (long c = 1; c <= ncols; ++c) g[r][c] = subbasinGrid[r][c] == nodata ? nodata : 0.0;
    return g;
  };
  infexIndex = TakeFreeEntry(full);
  INFEX = fresh();
  RegisterGrid(infexIndex, infexFile.c_str(), INFEX, nullptr, 1, grids::kInfiltrationExcess, infexWriteCode, 1, nrows);
  // A second pointer to the same matrix, not a second owner; ReleaseInfiltration clears it and
  // frees the matrix through INFEX.
  infiltrationExcess = INFEX;
  markerIndex = TakeFreeEntry(full);
  saturationMarker = fresh();
  RegisterGrid(markerIndex, markerFile.c_str(), saturationMarker, nullptr, 1, grids::kInfiltrationSaturation,
               markerWriteCode, 1, nrows);
  infexFile.clear();
  markerFile.clear();
  MakeStatTable(infexStats, "Infiltrationueberschuss in mm je Zone  ", infiltrationName.c_str());
}

void infiltrationsmodellklasse::RunStep(long h, long d, long m, long y) {
  hour = h;
  day = d;
  month = m;
  year = y;
  if (flowControl != 0 && infiltrationFlag == 1 && INFEX) {
    WriteProgress(infiltrationName.c_str(), h, d, m, y);
    if (!input) SelectInputGrid(interceptionFirst);
    zonalstatistic* table = infexStats.table.get();
    table->ResetStep();
    const double P = macroporeShare;
    for (long r = 1; r <= nrows; ++r) {
      const RowExtent e = rowExtents[r];
      for (long c = e.first; c <= e.last; ++c) {
        const int32_t k = SubbasinOf(subbasinGrid[r][c]);
        if (k == 0) continue;
        double& excess = INFEX[r][c];
        double& marker = saturationMarker[r][c];
        // Glacier cells take no soil water: their input stays whole for the snow model. The soil of a cell
        // partly under glacier takes its input per area of open ground, and its excess counts over that share.
        const double g = GlacierFractionAt(r, c);
        if (g >= 1.0) {
          excess = 0;
          marker = 0;
        } else {
          // The storages are still those the previous step left, because the soil step runs after
          // this loop. With SD 100, SUZ 40, porosity 0.2, SB 0.7, nFK 100 and root depth 0.5 the
          // result is 0.12 + 0.06 = 0.18.
          const double na = topmodel::FillablePorosity(SD[r][c], SUZ[r][c], DrainablePorosityAt(r, c), SB[r][c],
                                                        nFK[r][c], RootDepthAt(r, c));
          fillablePorosity[r][c] = na;
          // Changes input and marker in place. With na 0.1, suction 40, KS 4, P 0.25, input 20 and
          // marker 1, infiltration is 2 + 6 = 8; of the remaining 12 the excess takes 9 and the
          // input becomes 11, so both still add up to 20.
          excess = topmodel::InfiltrationExcess(na, SuctionAt(r, c), KS[r][c], P, input[r][c], marker);
        }
        // The two entries share the cell's weight: with g = 0.25 the excess counts with 0.75 and a
        // zero with 0.25.
        if (g > 0.0 && g < 1.0) {
          table->Add(r, c, k, excess, 1.0 - g);
          table->Add(r, c, k, 0.0, g);
        } else {
          table->Add(r, c, k, excess, 1.0);
        }
      }
    }
    table->WriteStep(y, m, d, h);
    AggregateGrid(infexIndex, 1, false);
    AggregateGrid(markerIndex, 1, false);
  }
  // Runs even when the infiltration part is off, and has to come last because it needs the lowered
  // input.
  bodenmodellklasse::RunStep(h, d, m, y);
}

void infiltrationsmodellklasse::FlushStatistics() {
  output::FlushEach each;
  if (infiltrationFlag > 0 && infexStats.table) each([&] { infexStats.table->Flush(); });
  each([&] { bodenmodellklasse::FlushStatistics(); });
  each.Done();
}

// Each pointer is tested and then cleared, so a partly built set of grids can be released too.
// Entries leave the registry before their matrix is freed, so it holds no pointer to freed memory.
void infiltrationsmodellklasse::ReleaseInfiltration(bool unregister) {
  if (infexStats.table) {
    if (unregister) infexStats.table->Release();
    infexStats.table.reset();
  }
  infiltrationExcess = nullptr;
  if (saturationMarker) {
    if (unregister && markerIndex > 0) UnregisterGrid(markerIndex);
    FreeMatrix(saturationMarker, 1, nrows, 1, ncols);
    saturationMarker = nullptr;
  }
  if (INFEX) {
    if (unregister && infexIndex > 0) UnregisterGrid(infexIndex);
    FreeMatrix(INFEX, 1, nrows, 1, ncols);
    INFEX = nullptr;
  }
  infexIndex = markerIndex = 0;
  infiltrationReleased_ = true;
}

void infiltrationsmodellklasse::DeleteModule() {
  // Goes before the base clean-up, since freeing the matrices still needs nrows and ncols.
  ReleaseInfiltration(true);
  infexFile.clear();
  markerFile.clear();
  bodenmodellklasse::DeleteModule();
}
