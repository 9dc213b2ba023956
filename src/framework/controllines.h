// The lines of a control file and of the copy the pre-processor compiles from it (its name with ".$$$"
// appended), which every model reads: the copy leaves out the lines of comment and the symbol definitions,
// so a line of the copy is found in the user's file by the same rule that left them out. An entry about a
// line of the control file names the line the user wrote, never one of the copy.
#pragma once

#include <cstdint>
#include <string>

// A "$set" line, which defines a symbol: its first word is "$set" (a comment after '#' already cut).
bool IsSymbolDefinition(const std::string& line);

// Whether the compiled copy keeps a line of the control file: not a line that begins with '#', nor a
// symbol definition once its comment is cut.
bool CompiledCopyKeeps(const std::string& line);

// The line (from 1) of the control file `userPath` that gave line `compiledLine` (from 1) of its compiled
// copy; 0 when the file cannot be read or holds no such line.
int64_t UserLineOfCompiledLine(const std::string& userPath, int64_t compiledLine);
