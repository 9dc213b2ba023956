// A small basin for the surface routing model: every grid it finds by name, a land-use table with a
// Strickler coefficient and the [SurfaceRoutingModel] section as a record.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "basinfixture.h"
#include "lateral/surfrout.h"
#include "tables/landusetable.h"

namespace srtest {

constexpr double kNd = -9999;

struct OverlandSection {
  int flow = 1;
  double interval = 60;
  std::string method = "1";
  std::string dtMin = "60", dtMax = "600";
  double epsA = 0.0001, epsV = 0.00001;
  int kA = 10, kV = 20;
  double hCrop = 0.01, phi = 1;
  std::string readGrid = "0";
  std::string storageLine = "ss.sta 0\n";
  std::string velocityCode = "0", fluxCode = "0";

  std::string Text() const {
    std::ostringstream s;
    s << "[SurfaceRoutingModel]\n"
      << flow << " flow control parameter\n"
      << interval << " time interval\n"
      << method << " method for flowpath-calculation\n"
      << "qd.sta 0 statistics QDSR\nqi.sta 0 statistics QISR\nqb.sta 0 statistics QBSR\nqg.sta 0 statistics QGSR\n"
      << "vel.stk velocity stack\n"
      << velocityCode << " write code\n"
      << "flux.stk fluxes stack\n"
      << fluxCode << " write code\n"
      << epsA << " error A_NL\n"
      << kA << " steps A_NL\n"
      << epsV << " error velocity\n"
      << kV << " steps velocity\n"
      << dtMin << " minimum sub time step\n"
      << dtMax << " maximum sub time step\n"
      << hCrop << " crop depth\n"
      << phi << " concentration factor\n"
      << readGrid << " read control parameter\n"
      << storageLine << "[next_section]\n";
    return s.str();
  }
};

// rows x cols cells of `cellsize` m in one subbasin (code 1), ground `ground` (may be changed after
// construction of the fixture, before the model), land use 1 with SR_K_ST = 25, no rivers.
struct Basin : testutil::BasinFixture {
  std::vector<LanduseTableEntry> landuse = std::vector<LanduseTableEntry>(2);
  double **zones, **ground, **storage, **direct, **inter, **riverDepth, **riverWidth;

  Basin(int rows, int cols, double cellsize = 10, const OverlandSection& section = OverlandSection(),
        int zonesCount = 1)
      : BasinFixture(rows, cols, cellsize, Zones(zonesCount)) {
    zones = Add("zonegrid_soilmodel", 1);
    ground = Add("[elevation_model]", 100);
    Add("landuse1", 1);
    Add("vegetation_coverage_degree1", 1);
    Add("soil_types", 1);
    storage = Add("SurfStorSiltingUp", 0);
    direct = Add("directflow", 0);
    inter = Add("interflow", 0);
    riverDepth = Add("river_depth", kNd);  // the river grids hold values only along rivers
    riverWidth = Add("river_width", kNd);
    Add("river_links", 0);
    landuse[0].SetCode(1);
    landuse[1].ParseBlock(&log,
                          "10 meadow method = VariableDayCount {\n"
                          " RootDist = 1.5; TReduWet = 0.9; HReduDry = 3.45;\n"
                          " JulDays = 1, 120 240\t366;\n"
                          " Albedo = 0.2 0.25 0.3 0.21; rsc = 80 60 50 70; LAI = 1 3 4 2; Z0 = 0.02 0.05 0.06 0.03;\n"
                          " VCF = 0.5 0.9 0.95 0.6; RootDepth = 0.2 0.4 0.5 0.3; AltDep = 0.02 0.02 -0.02 -0.01;\n"
                          " SR_K_ST = 25;\n}",
                          "VariableDayCount");
    s.landuseTable = landuse.data();
    s.inputDirectory = dir.path() + "/";
    WriteControl(section.Text());
  }

  static std::vector<ZoneRecord> Zones(int n) {
    std::vector<ZoneRecord> z;
    z.push_back({1, 1, 0, 1, 0});
    for (int i = 1; i <= n; ++i) z.push_back({1, 1, double(i), 1.0 / n, 0});
    return z;
  }
  void Control(const OverlandSection& section) const { WriteControl(section.Text()); }
  void River(long r, long c) {
    riverDepth[r][c] = 1;
    riverWidth[r][c] = 1;
  }
};

struct Model {
  int error = -1;
  surfaceroutingclass m;
  explicit Model(Basin& b, int substeps = 1) : m(error, b.s, "SurfaceRoutingModel", substeps) {}
  ~Model() { m.FinishRun(false); }
};

// The console shows an entry without its level prefix.
inline bool Logged(const Basin& b, std::string text) {
  for (const char* prefix : {"FATAL: ", "INFO: ", "WARNING: "})
    if (text.rfind(prefix, 0) == 0) text = text.substr(std::string(prefix).size());
  return b.console.str().find(text) != std::string::npos;
}

// A hillside of 5 x 6 cells of 10 m falling east (0.5 m per column) and slightly south, drained by a river in
// the last column; 10 mm of direct runoff on every other cell.
inline void Hillside(Basin& b, double fallPerColumn = 0.5, double runoff = 10) {
  for (int r = 1; r <= b.nrows; ++r)
    for (int c = 1; c <= b.ncols; ++c) {
      b.ground[r][c] = 100 - fallPerColumn * c - 0.01 * r;
      b.direct[r][c] = c == b.ncols ? 0 : runoff;
    }
  for (int r = 1; r <= b.nrows; ++r) b.River(r, b.ncols);
}

inline OverlandSection Method(const char* method, const char* dtMin = "10", const char* dtMax = "60") {
  OverlandSection s;
  s.method = method;
  s.dtMin = dtMin;
  s.dtMax = dtMax;
  return s;
}

}  // namespace srtest
