// The expression evaluator: the input is split at line ends into expressions evaluated one after the other
// against one variable list (assignments of earlier lines are visible in later ones), with the kept parses,
// without them, and from the lines turned into operations once; all three must give the same answers to the
// bit, the same errors and the same variables.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/exprparser.h"

namespace {

template <class Evaluation>
std::string Outcome(ExpressionParser& parser, Evaluation evaluate) {
  std::string s;
  try {
    s = evaluate();
  } catch (const Error& e) {
    s = std::to_string(e.id) + "@" + std::to_string(e.column) + ":" + e.message;
  }
  char bits[24];
  std::snprintf(bits, sizeof bits, "|%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(parser.Answer())));
  return s + bits;
}

std::string Variables(const VariableList& v) {
  std::string s;
  char bits[24];
  for (size_t i = 0; i < v.Count(); ++i) {
    std::snprintf(bits, sizeof bits, "=%016llx;", static_cast<unsigned long long>(std::bit_cast<uint64_t>(v.Value(i))));
    s += v.Name(i);
    s += bits;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  CompiledExpressions compiled;
  for (const std::string& line : lines) compiled.Add(line);
  VariableList keptVariables, freshVariables, compiledVariables;
  ExpressionParser kept(&keptVariables), fresh(&freshVariables), fromOperations(&compiledVariables);
  kept.KeepParses(true);
  fresh.KeepParses(false);
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::string expected = Outcome(fresh, [&] { return std::string(fresh.Evaluate(line)); });
      if (Outcome(kept, [&] { return std::string(kept.Evaluate(line)); }) != expected) std::abort();
      if (Outcome(fromOperations, [&] { return std::string(fromOperations.Evaluate(compiled, i)); }) != expected)
        std::abort();
      const std::string variables = Variables(freshVariables);
      if (Variables(keptVariables) != variables || Variables(compiledVariables) != variables) std::abort();
    }
  return 0;
}
