// A model object with a small extent for grid file tests: a zone grid at registry entry 1, row extents,
// and the scratch directory as input and output directory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "modeltest.h"

namespace testutil {

struct GridFixture : ModelFixture {
  struct Owned {
    double** grid;
    long first, last;
  };
  std::vector<RowExtent> extents;
  std::vector<Owned> owned;
  double** zone = nullptr;

  GridFixture(int ncols, int nrows, double xll = 1000, double yll = 2000, double cellsize = 100) {
    modelobject& m = model;
    m.ncols = ncols;
    m.nrows = nrows;
    m.xllcorner = xll;
    m.yllcorner = yll;
    m.cellsize = cellsize;
    m.nodata = -9999;
    m.firstRowOfProcess = 1;
    m.lastRowOfProcess = nrows;
    m.inputDirectory = m.outputDirectory = dir.path() + "/";
    extents.assign(size_t(nrows) + 1, RowExtent{1, ncols});
    m.rowExtents = extents.data();
    zone = NewGrid(1.0);
    m.RegisterGrid(1, "zone.asc", zone, nullptr, 1, RegistryGridName{"zones"}, 0, 1, nrows);
  }
  ~GridFixture() {
    for (const Owned& o : owned) model.FreeMatrix(o.grid, o.first, o.last, 1, model.ncols);
  }

  // A grid of the whole extent with every cell (column 0 included) set to `fill`, freed with the fixture.
  double** NewGrid(double fill) {
    double** g = model.matrix(1, model.nrows, 1, model.ncols, model.nrows);
    for (long r = 1; r <= model.nrows; ++r)
      for (long c = 0; c <= model.ncols; ++c) g[r][c] = fill;
    return Adopt(g);
  }
  double** Adopt(double** g, long first = 1, long last = 0) {
    owned.push_back({g, first, last > 0 ? last : model.nrows});
    return g;
  }
  std::string Path(const std::string& name) const { return dir.file(name); }
};

// Bytes of a binary grid or stack file: the 12 header values and the data, as doubles or floats.
inline std::string BinaryFile(const std::vector<double>& header, const std::vector<double>& values, bool asDouble) {
  std::string bytes;
  auto put = [&](double v) {
    if (asDouble) {
      bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else {
      const float f = float(v);
      bytes.append(reinterpret_cast<const char*>(&f), sizeof f);
    }
  };
  for (double v : header) put(v);
  for (double v : values) put(v);
  return bytes;
}

// The doubles of a file from a byte offset on.
inline std::vector<double> DoublesAt(const std::string& bytes, size_t offset, size_t count) {
  std::vector<double> v(count);
  if (offset + count * sizeof(double) <= bytes.size()) std::memcpy(v.data(), bytes.data() + offset, count * sizeof(double));
  return v;
}
inline std::vector<double> FloatsAt(const std::string& bytes, size_t offset, size_t count) {
  std::vector<double> v(count);
  for (size_t i = 0; i < count && offset + (i + 1) * sizeof(float) <= bytes.size(); ++i) {
    float f;
    std::memcpy(&f, bytes.data() + offset + i * sizeof(float), sizeof f);
    v[i] = f;
  }
  return v;
}

}  // namespace testutil
