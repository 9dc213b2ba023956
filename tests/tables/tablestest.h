// Fixtures of the table tests: a model object with a control file, and a small model extent with a zone
// grid and further registered grids, all released at the end of the test.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "modeltest.h"

namespace testutil {

// A nodata cell of the test grids, and the rule line that frames the tables' messages.
inline constexpr double X = -9999;
inline const std::string kRule(71, '-');

using Cells = std::vector<std::vector<double>>;

// Reads a table from a control-file text; the table is freed at the end of the scope.
template <class Entry, class Reader>
std::unique_ptr<Entry[]> ReadTable(ModelFixture& f, const std::string& controlText, Reader reader) {
  f.UseControlFile(controlText);
  return std::unique_ptr<Entry[]>(reader(f.model));
}

// A model extent of rows x cols cells whose zone grid (registry index 1) is given as rows of values.
struct GridWorld : ModelFixture {
  std::vector<double**> owned;
  std::vector<RowExtent> extents;

  GridWorld(std::initializer_list<std::vector<double>> zone) : GridWorld(Cells(zone)) {}
  explicit GridWorld(const Cells& zone) {
    model.nrows = int32_t(zone.size());
    model.ncols = int32_t(zone.at(0).size());
    extents.assign(size_t(model.nrows) + 1, RowExtent{1, model.ncols});
    model.rowExtents = extents.data();
    model.moduleName = "defaults";
    Register(1, "zone.asc", "zone", zone);
  }
  ~GridWorld() {
    for (double** g : owned) model.FreeMatrix(g, 1, model.nrows, 1, model.ncols);
  }
  double** NewGrid(const std::vector<std::vector<double>>& values) {
    double** g = model.matrix(1, model.nrows, 1, model.ncols, model.nrows);
    owned.push_back(g);
    for (size_t r = 0; r < values.size(); ++r)
      for (size_t c = 0; c < values[r].size(); ++c) g[r + 1][c + 1] = values[r][c];
    return g;
  }
  double** Register(int index, const char* file, const char* name, std::initializer_list<std::vector<double>> values) {
    return Register(index, file, name, Cells(values));
  }
  double** Register(int index, const char* file, const char* name, const Cells& values) {
    double** g = NewGrid(values);
    model.RegisterGrid(index, file, g, nullptr, 1, RegistryGridName{name}, 0, 1, model.nrows);
    return g;
  }
  // Takes over a grid allocated by the code under test.
  void Own(double** g) {
    if (g) owned.push_back(g);
  }
  static std::vector<std::vector<double>> Values(double** g, int rows, int cols) {
    std::vector<std::vector<double>> v(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols)));
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) v[size_t(r - 1)][size_t(c - 1)] = g[r][c];
    return v;
  }
  std::vector<std::vector<double>> Values(double** g) const { return Values(g, model.nrows, model.ncols); }
};

}  // namespace testutil
