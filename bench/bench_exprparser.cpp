// A silting-up style formula evaluated cell after cell: the cell's values are set as variables, the
// formula (an assignment) is evaluated and its result read back, for 10^6 cells per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "framework/exprparser.h"

namespace {

constexpr long kCells = 1000000;
constexpr const char* kFormula = "sed = 0.002 * Q^1.5 * exp(-0.3 * depth) / (1 + sqrt(depth)) + maxsed * (depth > 2)";

void CellLoop(benchmark::State& state, bool keepParses) {
  std::vector<double> q(kCells), depth(kCells);
  for (long i = 0; i < kCells; ++i) {
    q[size_t(i)] = 1.0 + 0.001 * double(i % 5000);
    depth[size_t(i)] = 0.5 + 0.0003 * double(i % 10000);
  }
  VariableList vars;
  ExpressionParser parser(&vars);
  parser.KeepParses(keepParses);
  vars.SetVariable("maxsed", 0.25);
  double sum = 0;
  for (auto _ : state) {
    for (long i = 0; i < kCells; ++i) {
      vars.SetVariable("Q", q[size_t(i)]);
      vars.SetVariable("depth", depth[size_t(i)]);
      parser.Evaluate(kFormula);
      double sed = 0;
      vars.GetVariable("sed", sed);
      sum += sed;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_FormulaPerCellKeptParse(benchmark::State& state) { CellLoop(state, true); }
void BM_FormulaPerCellFreshScan(benchmark::State& state) { CellLoop(state, false); }

}  // namespace

BENCHMARK(BM_FormulaPerCellKeptParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormulaPerCellFreshScan)->Unit(benchmark::kMillisecond);
