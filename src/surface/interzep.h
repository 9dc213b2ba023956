// Interception "interception_model": the water arriving at the vegetation (precipitation, or the outflow
// of the snow cover) passes an interception storage per vegetation layer from the top layer down; the
// storages evaporate against the potential values of the evapotranspiration model (lowering its potential
// transpiration in place), and what falls through the lowest layer is the cell's throughfall. Index 0 of
// every per-layer grid holds the cell totals; "throughfall0" is the water input of snow and soil when
// interception runs before snow (methods above 10).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/submodel/teilmod.h"
#include "framework/responseunit.h"
#include "framework/zonecells.h"
#include "surface/interception_kernels.h"

class interzeptionsmodellklasse : public teilmodellklasse {
public:
  // Reads [interception_model], binds the grids it reads and registers the storage, evaporation and
  // throughfall grids of every layer 0..n with their statistics tables. Codes thrown by the base part
  // leave the constructor; later failures come back in `error` (250 for anything that is not a code).
  interzeptionsmodellklasse(int& error, const SubmodelSettings& settings, const char* name = "interception_model");
  ~interzeptionsmodellklasse() override;

  void DeleteModule() override;
  // Base tracer set-up, then the input concentration of every tracer: the first registered of
  // "concflux_tracer_<t>_snow_model", "..._irrigation" and "..._input". With several vegetation layers each
  // layer's storage keeps its tracers in grids of its own (tracerLayers), read at a warm start like the
  // tracer's grid.
  void InitTracers(int& error, int tracerCount, tracer_info_table* table, StatRegistryEntry* statRegistry,
                   int statRegistrySize) override;
  void ReleaseTracers() override;
  // One step. Snow and soil take "throughfall0" of this step, so with methods above 10 the application
  // calls this before the snow model; with methods 1 and 2 after it (the input is then the snow cover's
  // outflow). Evapotranspiration's potential values of the step must be computed before.
  void RunStep(long hour, long day, long month, long year) override;
  virtual void FlushStatistics();
  // 0 when the flow control parameter is 0 or below; above 10 interception runs before snow.
  virtual int32_t GetMethod() { return flowControl > 0 ? method : 0; }


  // A statistics table of one layer with its own copy of the zone table and its file-name buffer.
  struct StatTable {
    std::vector<ZoneRecord> zones;
    std::unique_ptr<zonalstatistic> table;
    std::array<char, kMaxLine + 1> fileName{};
  };

  struct Layer {
    // Owned (process rows), registered as "<stem><k>".
    double** storage = nullptr;      // "interception_storage", mm
    double** evaporation = nullptr;  // "interception_evaporation", mm per step
    double** throughfall = nullptr;  // "throughfall", mm per step
    int storageIndex = 0, evaporationIndex = 0, throughfallIndex = 0;
    std::string storageFile, evaporationFile, throughfallFile;
    std::string storageStatFile, evaporationStatFile, throughfallStatFile;
    StatTable evaporationStats, storageStats, throughfallStats;
    // Bound (not owned); the land-use grids exist for layers 1..n only.
    double** landuse = nullptr;  // land-use position of the layer, nodata where the layer is empty
    double** leafAreaIndex = nullptr;
    double** cover = nullptr;                  // vegetation coverage degree, 0..1
    double** transpiration = nullptr;          // potential transpiration (mm), lowered in place
    double** interceptionPotential = nullptr;  // potential interception evaporation (mm)
    double** realTranspiration = nullptr;
  };

  // ---- settings of [interception_model] ----
  int32_t method = 0;
  std::string outflowName, evaporationName, storageName;  // grid file names of layer 0
  int32_t outflowWriteCode = 0, evaporationWriteCode = 0, storageWriteCode = 0;
  std::string outflowStatName, evaporationStatName, storageStatName;  // statistics files of layer 0
  int32_t outflowStatCode = 0, evaporationStatCode = 0, storageStatCode = 0;
  double maxWaterLayer = 0;  // mm per unit of leaf area index, where the land use gives no capacity
  int32_t readGrid = 0;      // 1: the storages of the start are read from their files

  // ---- layers 0..n ----
  int32_t layerCount = 1;  // n
  std::vector<Layer> layers;
  // Capacity per unit of leaf area index (mm) by land-use position; 0 stands for an unknown position.
  std::vector<double> capacityPerLai;

  // ---- grids read (not owned) ----
  double** input = nullptr;      // precipitation or the snow cover's outflow, mm per step
  int inputIndex = 0;            // its registry entry, whose giver's tracers the input carries
  double** elevation = nullptr;  // m
  double** glacier = nullptr;    // glacier fraction of the cell, optional
  double** responseUnitGrid = nullptr;
  double** masterResponseUnits = nullptr;
  std::vector<double**> tracerInput;  // input concentration of tracer t at index t
  std::vector<TracerKind> tracerKinds;  // index t

  // Tracer t in the storage of vegetation layer l, at [t][l] for l = 1..n: an amount or a concentration as
  // the tracer's storage grid holds it. With one layer that grid itself; with several a grid of each layer
  // ("concstor_tracer_<t>_layer_<l>_interception_model", written by the tracer's grid code as the tracer's
  // file with "_Layer_<l>", the state of a warm start), and the tracer's grid holds the cell's total: the
  // layers' amounts summed, or the concentration of all the water they hold (0 where they hold none).
  struct TracerLayer {
    double** storage = nullptr;
    bool owned = false;  // a grid of the layer's own, not the tracer's
    int index = 0;       // its registry entry
    std::string file;
  };
  std::vector<std::vector<TracerLayer>> tracerLayers;

private:
  void ReadSection();
  // Reads a file name and an integer code from one line of the section.
  void BindGrids();
  void RegisterLayers();
  void MakeStatTable(StatTable& s, const std::string& file, int32_t code, const char* stem, int layer);
  // Fills the process rows of `grid` from the state grid `file` of an earlier run, a value at every cell of
  // the basin; `what` names it in a message.
  void ReadStateGrid(double** grid, const std::string& file, const std::string& what);
  void RegisterTracerLayers();
  bool missingTracerLayer = false;  // said once: a warm start without the layers' tracer storages
  void ReleaseTracerLayers(bool unregister);
  int TakeFreeEntry();
  double** NewGrid();
  bool IsComputed(long r, long c) const {
    if (zoneGrid[r][c] <= nodata) return false;
    return !mpiRegions || mpiRegions[r][c] == double(processNumber);
  }
  double GlacierFraction(long r, long c) const;
  int ZoneOf(long r, long c) const;
  void ComputeCells();
  void CopyResponseUnits();
  void AccumulateStatistics();
  void CloseStep();
  void ReleaseGrids(bool unregister);

  // The cells of this process with a zone, which every statistics table books.
  ZoneCells tableCells_;
  std::vector<ResponseUnitCopy> unitCopies_;  // what a member cell of a response unit takes from its master
  bool released_ = false;
};
