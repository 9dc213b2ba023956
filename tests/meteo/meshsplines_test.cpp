#include "meteo/meshsplines.h"

#include <gtest/gtest.h>

#include "meteofixture.h"

using meteotest::TestGrid;
using meteotest::TestModel;
using meteotest::TestStations;

// A plane carried by a regular station mesh is reproduced by the spline surface inside the mesh.
TEST(MeshSplines, PlaneIsReproducedInsideTheMesh) {
  TestModel model(20, 20, 0, 0, 100);
  TestStations st;
  auto plane = [](double x, double y) { return 3.0 + 0.01 * x - 0.02 * y; };
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      const double x = 50 + 450.0 * j, y = 50 + 450.0 * i;
      st.Add(x, y, 0, plane(x, y));
    }
  const meteo::StationFileView view = st.View();
  const meteo::MeanSpacing spacing = meteo::MeanStationDistances(view.n, view.xr, view.yr);
  meteo::StationMesh mesh;
  ASSERT_TRUE(meteo::BuildStationMesh(view, spacing, mesh).ok());
  meteo::MeshSplineSetup setup;
  setup.mesh = &mesh;
  setup.cellX = model.X.g();
  setup.cellY = model.Y.g();
  setup.zone = model.zone.g();
  setup.geometry = model.geo;
  setup.spacing = spacing;
  meteo::MeshSplineSurface surface(setup);
  TestGrid result(20, 20, -9999);
  ASSERT_TRUE(meteo::FillGridFromMeshSplines(surface, view.v, result.g()).ok());
  int checked = 0;
  for (int r = 1; r <= 20; ++r)
    for (int c = 1; c <= 20; ++c) {
      const double x = model.X[r][c], y = model.Y[r][c];
      if (x < 100 || x > 1850 || y < 100 || y > 1850 || result[r][c] == -9999) continue;
      // The surface is evaluated on a raster anchored at the lower-left station (50, 50): a cell takes the
      // raster row nearest to it and the middle of the raster column it falls in.
      const double xr = 50 + (std::trunc((x - 50) / 100) + 0.5) * 100;
      const double yr = 50 + std::trunc((y - 50) / 100 + 0.4999) * 100;
      EXPECT_NEAR(result[r][c], plane(xr, yr), 1e-9) << r << "," << c;
      ++checked;
    }
  EXPECT_GT(checked, 200);
}
