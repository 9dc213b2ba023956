// The one test that tells the encoding of a grid or stack file from its first bytes. The grid reader,
// the stack reader and the zone-grid header probe all use it, so that a file one of them accepts is
// taken the same way by the others.
#pragma once

#include <cstdio>
#include <string>

class DiagnosticsLog;

enum class GridFormat { Ascii, Double, Float, Gif, Unknown };

// A grid file that cannot be opened is tried again: six attempts, 200 ms apart (on a shared file system the
// model that writes it may not have finished).
inline constexpr int kGridOpenAttempts = 6;
inline constexpr int kGridOpenRetryMs = 200;
inline int& GridOpenRetrySetting() {
  static int ms = kGridOpenRetryMs;
  return ms;
}
// Test hook: the fuzz targets build models whose sections name files that do not exist, and a second of
// waiting for each would take most of their time. Set before a grid is read, never while one is.
inline void SetGridOpenRetryMs(int ms) { GridOpenRetrySetting() = ms < 0 ? 0 : ms; }

// A grid file is ASCII when it begins with "ncol" or "NCOL", a stack file when it begins with "stack";
// otherwise it holds binary doubles when its sixth double is -9999, binary floats when its sixth float is
// -9999, and, a grid only, a GIF image when it begins with "GIF8". The file is rewound afterwards.
GridFormat DetectGridFormat(std::FILE* file, bool stack);

// The twelve header values of a binary grid (format Double or Float) from the start of the file into h;
// a short header ends the run with the reader's format error (22) naming the file.
void ReadBinaryGridHeader(DiagnosticsLog* log, std::FILE* file, GridFormat format, double h[12],
                          const std::string& name);
