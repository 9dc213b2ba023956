// A basin generated from the example's control file and station series (bench_tavrelrzo's valley,
// bench_setup's regions): its folder laid out as the example's, its ASCII grids, the example's station
// series on its own five stations, and the example's texts read and edited. Removed after the program unless
// TAVREL_BENCH_KEEP is set: a kept basin is a control file the programs run as it is.
#pragma once

#include <errno.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace benchbasin {

namespace fs = std::filesystem;

// The lower left corner of every generated basin (m).
inline constexpr double kXll = 3456700, kYll = 5432100;

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the first `from` of the example's text; a text the example no longer holds ends the benchmark.
inline void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s: the example control file has no \"%s\"\n", program_invocation_short_name, from.c_str());
    std::abort();
  }
  text.replace(at, from.size(), to);
}

// An ASCII grid of rows x cols cells of `cellsize` m; value(r, c) gives nodata as -9999.
template <class F>
void WriteGrid(const fs::path& p, long rows, long cols, long cellsize, F&& value) {
  std::string out = "ncols\t" + std::to_string(cols) + "\nnrows\t" + std::to_string(rows) +
                    "\nxllcorner\t" + std::to_string(long(kXll)) +
                    "\nyllcorner\t" + std::to_string(long(kYll)) + "\ncellsize\t" + std::to_string(cellsize) +
                    "\nnodata_value\t-9999\n";
  out.reserve(size_t(rows * cols) * 9);
  char buf[32];
  for (long r = 1; r <= rows; ++r)
    for (long c = 1; c <= cols; ++c) {
      const auto res = std::to_chars(buf, buf + sizeof buf, value(r, c), std::chars_format::general, 8);
      out.append(buf, res.ptr);
      out.push_back(c < cols ? '\t' : '\n');
    }
  std::ofstream(p, std::ios::binary) << out;
}

// The folder of a generated basin removed when the object goes, unless TAVREL_BENCH_KEEP is set.
struct KeptScratch {
  fs::path path;
  ~KeptScratch() {
    std::error_code ec;
    if (!path.empty() && !std::getenv("TAVREL_BENCH_KEEP")) fs::remove_all(path, ec);
  }
};

// The folders of the example in `d`: grids, meteo and output, and examples/basin leading back to `d`, so
// that the example's paths find the generated basin.
inline void LayOut(const fs::path& d) {
  fs::create_directories(d / "grids");
  fs::create_directories(d / "meteo");
  fs::create_directories(d / "output");
  fs::create_directories(d / "examples");
  fs::create_directory_symlink(d, d / "examples" / "basin");
}

// The example's station series (from `example`/meteo) on five stations spread over rows x cols cells of
// `cellsize` m: the two coordinate lines of every series replaced.
inline void WriteStations(const fs::path& d, const fs::path& example, long rows, long cols, double cellsize) {
  const double xs[5] = {0.1, 0.9, 0.5, 0.1, 0.9}, ys[5] = {0.9, 0.9, 0.5, 0.1, 0.1};
  std::string xLine = "YY\tMM\tDD\tHH", yLine = xLine;
  char number[32];
  for (int k = 0; k < 5; ++k) {
    std::snprintf(number, sizeof number, "\t%.0f", kXll + xs[k] * double(cols) * cellsize);
    xLine += number;
    std::snprintf(number, sizeof number, "\t%.0f", kYll + ys[k] * double(rows) * cellsize);
    yLine += number;
  }
  for (const auto& e : fs::directory_iterator(example / "meteo")) {
    std::istringstream in(ReadText(e.path()));
    std::string out, l;
    for (int k = 0; std::getline(in, l); ++k) out += (k == 2 ? xLine : k == 3 ? yLine : l) + "\n";
    std::ofstream(d / "meteo" / e.path().filename(), std::ios::binary) << out;
  }
}

}  // namespace benchbasin
