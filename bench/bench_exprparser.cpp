// A silting-up style formula evaluated cell after cell: the cell's values are set as variables, the
// formula (an assignment) is evaluated and its result read back, for 10^6 cells per iteration: from its
// text (the token list kept, or scanned afresh every time) or from its operations, for its value alone (as
// silting-up evaluates).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "framework/exprparser.h"

namespace {

constexpr long kCells = 1000000;
constexpr const char* kFormula = "sed = 0.002 * Q^1.5 * exp(-0.3 * depth) / (1 + sqrt(depth)) + maxsed * (depth > 2)";

enum class Form { kKeptParse, kFreshScan, kCompiled };

void CellLoop(benchmark::State& state, Form form) {
  std::vector<double> q(kCells), depth(kCells);
  for (long i = 0; i < kCells; ++i) {
    q[size_t(i)] = 1.0 + 0.001 * double(i % 5000);
    depth[size_t(i)] = 0.5 + 0.0003 * double(i % 10000);
  }
  VariableList vars;
  ExpressionParser parser(&vars);
  parser.KeepParses(form == Form::kKeptParse);
  CompiledExpressions compiled;
  compiled.Add(kFormula);
  vars.SetVariable("maxsed", 0.25);
  double sum = 0;
  for (auto _ : state) {
    for (long i = 0; i < kCells; ++i) {
      vars.SetVariable("Q", q[size_t(i)]);
      vars.SetVariable("depth", depth[size_t(i)]);
      if (form == Form::kCompiled)
        parser.Compute(compiled, 0);
      else
        parser.Compute(kFormula);
      double sed = 0;
      vars.GetVariable("sed", sed);
      sum += sed;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCells);
}

void BM_FormulaPerCellKeptParse(benchmark::State& state) { CellLoop(state, Form::kKeptParse); }
void BM_FormulaPerCellFreshScan(benchmark::State& state) { CellLoop(state, Form::kFreshScan); }
void BM_FormulaPerCellCompiled(benchmark::State& state) { CellLoop(state, Form::kCompiled); }

}  // namespace

BENCHMARK(BM_FormulaPerCellKeptParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormulaPerCellFreshScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormulaPerCellCompiled)->Unit(benchmark::kMillisecond);
