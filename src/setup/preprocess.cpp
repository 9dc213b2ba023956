// Control-file pre-processor: "$set" symbols are substituted, comments after '#' are cut and the text on
// both sides of "//" is joined; the result goes to the control file's name with ".$$$" appended, which
// every later reader of the run reads.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "framework/controllines.h"
#include "framework/diaglog.h"
#include "framework/whitespace.h"
#include "setup/defltuzr.h"
#include "framework/runfiles.h"

namespace {

constexpr const char* kRule = "-----------------------------------------------------------";

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Everything from the first '#' on is comment. Only the '#' and what follows it go, so a value written
// directly before the '#' is kept whole.
void CutComment(std::string& line) {
  const size_t p = line.find('#');
  if (p != std::string::npos) line.erase(p);
}

// Numbers may be given to several symbols without a warning: a value that a decimal conversion consumes
// whole, or one that names an infinity or a NaN.
bool MayRepeat(const std::string& value) {
  for (const char* special : {"inf", "nan", "INF", "NAN", "Inf", "Nan"})
    if (value.find(special) != std::string::npos) return true;
  if (value.empty() || value.find_first_of("xX") != std::string::npos) return false;
  char* end = nullptr;
  std::strtod(value.c_str(), &end);
  return end && *end == '\0';
}

// The section a line begins, as the readers find it: its first word, when that word is a name in square
// brackets; "" otherwise. The zone grid and the elevation model are also grids named "[zone_grid]" and
// "[elevation_model]", which lines of other sections name as their first word ([SpinUp], special output):
// those names are no evidence of a second section and are left out.
std::string SectionName(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  size_t end = i;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  if (end - i < 3 || line[i] != '[' || line[end - 1] != ']') return "";
  std::string name = line.substr(i, end - i);
  if (name == "[zone_grid]" || name == "[elevation_model]") return "";
  return name;
}

// The lines of a text; a line keeps no line end, `ended` tells whether it had one.
struct TextLine {
  std::string text;
  bool ended;
};

std::vector<TextLine> SplitLines(const std::string& content) {
  std::vector<TextLine> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t nl = content.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back({content.substr(start), false});
      break;
    }
    lines.push_back({content.substr(start, nl - start), true});
    start = nl + 1;
  }
  return lines;
}

}  // namespace

void defaultini::FreeSymbolBuffers() {
  std::vector<std::string>().swap(symbolNames);
  std::vector<std::string>().swap(symbolValues);
  std::vector<int32_t>().swap(symbolLines);
}

void defaultini::SymbolError(const std::string& what, int32_t lineNumber, const std::string& line) {
  ThrowFatal(log, 17, "FATAL: \n", kRule, "\npossible error in control file!\n", what, " at line ", lineNumber, ":\n",
             line, "\n\n", kRule, "\n");
}

std::string& defaultini::SubstituteSymbols(std::string& line, int32_t lineNumber,
                                           const std::vector<std::string>& names,
                                           const std::vector<std::string>& values, int32_t count) {
  CutComment(line);
  if (IsSymbolDefinition(line)) return line;

  for (size_t dollar; (dollar = line.find('$')) != std::string::npos;) {
    size_t end = dollar;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    std::string word = line.substr(dollar, end - dollar);
    if (const size_t join = word.find("//"); join != std::string::npos) word.erase(join);
    if (const size_t semicolon = word.find(';'); semicolon != std::string::npos) word.erase(semicolon);
    int32_t match = -1;
    for (int32_t i = 0; i < count; ++i)
      if (names[i] == word) {
        match = i;
        break;
      }
    if (match < 0) SymbolError("undefined symbol", lineNumber, line);
    // The values of all symbols defined before are free of '$' (they were substituted when defined), so
    // a value that still holds one is the symbol being defined: it refers to itself, and substituting
    // it would never end.
    if (values[match].find('$') != std::string::npos)
      SymbolError("symbol " + names[match] + " refers to itself", lineNumber, line);
    line.replace(line.find(names[match]), names[match].size(), values[match]);
  }

  for (size_t join; (join = line.find("//")) != std::string::npos;) line.erase(join, 2);
  return line;
}

void defaultini::CompileSymbols(const std::string& pathIn, std::string& pathBuffer) {
  CompileControlText(pathIn);
  WriteCompiledControlFile();
  pathBuffer = compiledName;  // the buffer may be the path read: only now that the file is written
}

void defaultini::CompileControlText(const std::string& pathIn) {
  const std::string path = pathIn;  // the argument may be a member written here
  *log << "DEBUG: compiling symbols in control file " << path << "[end-entry]";
  compiledName = path + ".$$$";
  compiledText.clear();
  ClaimInputFile(path, "the control file");

  // The system's reason says which it is: a name mistyped, a folder not readable, a folder in its place.
  FILE* in = OpenInputFile(path.c_str(), "r");
  if (!in) ThrowFatal(log, 28, "FATAL: error opening ", path, " (", OpenFailure(), ")");
  std::string content;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) content.append(chunk, n);
  const bool readFailed = std::ferror(in) != 0;
  const int readErrno = errno;
  if (std::fclose(in) != 0 && !readFailed) ThrowFatal(log, 11, "FATAL: error closing ", path);
  if (readFailed) ReadError(path, 19, std::strerror(readErrno));
  const std::vector<TextLine> lines = SplitLines(content);

  // First pass: the definitions, in order. A value may use the symbols defined before it.
  FreeSymbolBuffers();
  int32_t lineNumber = 0;
  for (const TextLine& raw : lines) {
    ++lineNumber;
    // A NUL byte would end the line for every C reader of the compiled file and glue the next line on,
    // shifting every later value of its section by one.
    if (const size_t nul = raw.text.find('\0'); nul != std::string::npos)
      SymbolError("NUL character (byte 0) in column " + std::to_string(nul + 1), lineNumber, raw.text.substr(0, nul));
    std::string line = raw.text;
    CutComment(line);
    if (!IsSymbolDefinition(line)) continue;
    const std::vector<std::string> words = Words(line);
    if (words.size() < 4) SymbolError("incomplete symbol definition", lineNumber, line);
    if (int32_t(symbolNames.size()) >= kMaxSymbols)
      SymbolError("more than " + std::to_string(kMaxSymbols) + " symbols", lineNumber, line);
    // A second definition would be passed over without a word (the first one is used), so the value the
    // user changed last would silently not count.
    for (size_t i = 0; i < symbolNames.size(); ++i)
      if (symbolNames[i] == words[1])
        SymbolError("symbol " + words[1] + " is defined twice: at line " + std::to_string(symbolLines[i]) +
                        " with the value " + symbolValues[i] + ", and again",
                    lineNumber, line);
    symbolNames.push_back(words[1]);
    symbolValues.push_back(words[3]);
    symbolLines.push_back(lineNumber);
    std::string value = words[3];
    // A name or a value has no limit of its own: the lines it is substituted into are held to theirs.
    SubstituteSymbols(value, lineNumber, symbolNames, symbolValues, int32_t(symbolNames.size()));
    symbolValues.back() = value;
    if (MayRepeat(value)) continue;
    for (size_t i = 0; i + 1 < symbolNames.size(); ++i)
      if (symbolValues[i] == value)
        *log << "INFO: \n------------------------ WARNING --------------------------"
             << "\npossible error in control file!\n"
             << "content of symbol " << symbolNames[i] << " is the same as symbol " << symbolNames.back()
             << ", \n (which is: " << value << ").\n"
             << "this may lead to collusions!"
             << "\n-----------------------------------------------------------\n"
             << "[end-entry]";
  }

  // Second pass: every line substituted and kept, except the definitions and the comment lines.
  try {
    lineNumber = 0;
    const int32_t count = int32_t(symbolNames.size());
    // Every reader finds its section at the first line that begins with its name: a second section of
    // the same name would never be read.
    std::map<std::string, int32_t> sectionLines;
    std::string section;
    for (const TextLine& raw : lines) {
      ++lineNumber;
      // The one rule of the lines the copy keeps, by which an entry finds a line of the copy in the user's
      // file again (UserLineOfCompiledLine).
      if (!CompiledCopyKeeps(raw.text)) continue;
      std::string line = raw.text;
      SubstituteSymbols(line, lineNumber, symbolNames, symbolValues, count);
      if (const std::string name = SectionName(line); !name.empty()) {
        section = name;
        const auto [at, isNew] = sectionLines.emplace(name, lineNumber);
        if (!isNew)
          ThrowFatal(log, 17, "FATAL: error in control file, section ", name, " is given twice, at line ", at->second,
                     " and at line ", lineNumber, ": only the first would be read; join them into one");
      }
      // Every reader of the compiled file takes lines of at most this length. A line of a megabyte is shown
      // by its start; the routing descriptions have their own code for it.
      if (line.size() > kMaxLine - 1) {
        const std::string start = line.substr(0, 200) + "... (" + std::to_string(line.size()) + " characters)";
        if (section == "[routing_model]")
          ThrowFatal(log, 40, "FATAL: string is too long (max. ", int(kMaxLine), " chars):\nline ", lineNumber,
                     " of ", path, " in [routing_model] holds more than ", int(kMaxLine - 1),
                     " characters before its line end:\n", start);
        SymbolError("line longer than " + std::to_string(kMaxLine - 1) + " characters", lineNumber, start);
      }
      if (raw.ended) line += '\n';
      compiledText += line;
    }
  } catch (...) {
    compiledText.clear();
    FreeSymbolBuffers();
    throw;
  }
  FreeSymbolBuffers();
}

void defaultini::WriteCompiledControlFile() {
  const std::string& outputName = compiledName;
  // Written under a temporary name and renamed into place when complete: a reader (another run of the same
  // control file, a sub-model reopening it) sees the earlier file or this one whole, never a half-written
  // one, and a failure leaves no compiled file of its own behind. On disk at once (the set-up reads it
  // next), so not held as the outputs of the set-up are.
  TemporaryFile temporary(outputName);
  FILE* out = temporary.Open("w");
  const std::string& temporaryName = temporary.Name();
  if (!out) ThrowFatal(log, 28, "FATAL: error opening ", temporaryName, " (", OpenFailure(), ")");
  try {
    if (!compiledText.empty() && std::fwrite(compiledText.data(), 1, compiledText.size(), out) != compiledText.size())
      WriteError(temporaryName, std::strerror(errno));
    if (std::fflush(out) != 0 || std::ferror(out)) WriteError(temporaryName, std::strerror(errno));
    FILE* closing = out;
    out = nullptr;
    if (std::fclose(closing) != 0)
      ThrowFatal(log, 11, "FATAL: error closing ", temporaryName, " (", std::strerror(errno), ")");
    if (!temporary.PutInPlace())
      ThrowFatal(log, 28, "FATAL: error opening ", outputName, " (the compiled file ", temporaryName,
                 " cannot be renamed to it: ", std::strerror(errno), ")");
  } catch (...) {
    if (out) std::fclose(out);
    temporary.Discard();
    throw;
  }
  std::string().swap(compiledText);
  // Claimed as it is now, a new file: no output of the run may take its place later. Its folder, the
  // control file's, is not held for the run: runs of other control files there write other files, and a
  // second run of this one is refused at its output folder.
  ClaimOutputFile(outputName, "the compiled control file", false);
}
