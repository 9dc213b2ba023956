// The expression evaluator: the input is split at line ends into expressions evaluated one after the other
// against one variable list (assignments of earlier lines are visible in later ones), once with the kept
// parses and once without; both must give the same answers and the same errors.
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/exprparser.h"

namespace {

std::string Outcome(ExpressionParser& parser, const std::string& text) {
  try {
    return parser.Evaluate(text);
  } catch (const Error& e) {
    return std::to_string(e.id) + "@" + std::to_string(e.column) + ":" + e.message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  VariableList keptVariables, freshVariables;
  ExpressionParser kept(&keptVariables), fresh(&freshVariables);
  kept.KeepParses(true);
  fresh.KeepParses(false);
  for (int pass = 0; pass < 2; ++pass) {
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      const std::string line = input.substr(start, end - start);
      if (Outcome(kept, line) != Outcome(fresh, line)) std::abort();
      start = end + 1;
    }
  }
  return 0;
}
