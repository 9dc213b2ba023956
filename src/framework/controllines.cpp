/*
 * Traces a line of the compiled copy back to the control file by rereading that file and counting
 * the lines the copy keeps.
 */
#include "framework/controllines.h"

#include <cstdio>

#include "framework/regularfiles.h"
#include "framework/whitespace.h"

bool IsSymbolDefinition(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return line.compare(i, 4, "$set") == 0 && (i + 4 == line.size() || IsBlank(line[i + 4]));
}

bool CompiledCopyKeeps(const std::string& line) {
  if (!line.empty() && line[0] == '#') return false;
  // Cutting at '#' first makes "$set#x" a definition too; without a '#', find gives npos and the
  // whole line is tested.
  return !IsSymbolDefinition(line.substr(0, line.find('#')));
}

int64_t UserLineOfCompiledLine(const std::string& userPath, int64_t compiledLine) {
  std::FILE* f = OpenInputFile(userPath, "r");
  if (!f) return 0;
  int64_t user = 0, kept = 0, found = 0;
  std::string line;
  bool more = true;
  while (more && found == 0) {
    line.clear();
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') line.push_back(char(ch));
    more = ch != EOF;
    if (!more && line.empty()) break;  // the end of a file whose last line ends with its line end
    ++user;
    if (CompiledCopyKeeps(line) && ++kept == compiledLine) found = user;
  }
  std::fclose(f);
  return found;
}
