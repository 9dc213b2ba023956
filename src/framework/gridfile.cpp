// Grid and stack files: ASCII, binary double and binary float grids, GIF images read as grids, and
// ASCII and binary stacks.
#include <sys/stat.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "framework/diaglog.h"
#include "framework/gifgrid.h"
#include "framework/gridformat.h"
#include "framework/gridtext.h"
#include "framework/modelobject.h"
#include "framework/signals.h"
#include "framework/textformat.h"
#include "framework/runfiles.h"

namespace {

constexpr int kFillRadius = 10;  // cells searched around a nodata hole

// The first line of an ASCII grid's data (from `data` on, `begin` the start of the file) with more values
// than the header's ncols, where every line before it holds one row: the row that holds an extra value.
// Its row, line of the file and count of values; false when the values are laid out otherwise.
struct LongRow {
  long row = 0, line = 0, values = 0;
};
bool FindLongRow(const char* begin, const char* data, const char* end, long ncols, LongRow& found) {
  long line = 1 + long(std::count(begin, data, '\n'));
  long row = 0;
  for (const char* p = data; p < end; ++line) {
    long values = 0;
    while (p < end && *p != '\n') {
      while (p < end && *p != '\n' && IsBlank(*p)) ++p;
      if (p >= end || *p == '\n') break;
      ++values;
      while (p < end && !IsBlank(*p)) ++p;
    }
    if (p < end) ++p;  // the line end
    if (values == 0) continue;
    ++row;
    if (values == ncols) continue;
    if (values < ncols) return false;
    found = {row, line, values};
    return true;
  }
  return false;
}

// One entry (not thrown): the pieces and the end marker.
template <class... Pieces>
void Note(DiagnosticsLog* log, const Pieces&... pieces) {
  if (log) {
    (*log << ... << pieces);
    *log << "[end-entry]";
  }
}

std::string Tail35(const std::string& s) { return s.size() > 35 ? s.substr(s.size() - 35) : s; }

std::string InputName(const std::string& fileName, const std::string& directory) {
  std::string name = fileName;
  modelobject::PrefixPath(directory.c_str(), name);
  return name;
}

// Closes a file that was read when the scope is left without an explicit close.
struct InputFile {
  FILE* f = nullptr;
  ~InputFile() {
    if (f) std::fclose(f);
  }
  // Returns false when closing fails.
  bool Close() {
    FILE* file = f;
    f = nullptr;
    return std::fclose(file) == 0;
  }
};

// Only a plain file is ever deleted: a name may as well be a device or a link. With `written` (the file
// that was written, when it is one on disk), only that file: another put under the name since stays.
void RemoveIfRegular(const std::string& name, const struct stat* written = nullptr) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (written && (st.st_dev != written->st_dev || st.st_ino != written->st_ino)) return;
  // Before the run is accepted the file on disk is an earlier run's: only what is held for it goes.
  RemoveOutputFile(name);
}

// A file being written. A write that fails, or a scope left by an exception, closes and removes it, so
// that no partial file is left that looks complete.
class OutputFile {
public:
  OutputFile(modelobject& owner, FILE* f, const std::string& name) : owner_(owner), f_(f), name_(name) {
    // A stream held until the run is accepted has no file yet.
    onDisk_ = ::fstat(::fileno(f), &written_) == 0;
  }
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  FILE* get() const { return f_; }
  void Write(const void* data, size_t size, size_t count) {
    if (count > 0 && std::fwrite(data, size, count, f_) != count) Failed();
  }
  [[noreturn]] void Failed() {
    const std::string reason = std::strerror(errno);  // before the close and the removal set errno again
    Discard();
    owner_.WriteError(name_, reason);
    throw 18;  // an override of WriteError must not return either
  }
  void Close() {
    // What is still buffered is written first: a write that fails there (a full disk, the file size limit)
    // is a write error like any other, not a failure to close.
    if (std::fflush(f_) != 0) Failed();
    FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) {
      const std::string reason = std::strerror(errno);
      RemoveIfRegular(name_, onDisk_ ? &written_ : nullptr);
      ThrowFatal(owner_.log, 27, "FATAL: error closing ", name_, " (", reason, ")");
    }
  }

private:
  void Discard() {
    if (!f_) return;
    std::fclose(f_);
    f_ = nullptr;
    RemoveIfRegular(name_, onDisk_ ? &written_ : nullptr);
  }
  modelobject& owner_;
  FILE* f_;
  std::string name_;
  struct stat written_ {};
  bool onDisk_ = false;
};

// Text output collected in a large buffer and written in few calls.
class TextWriter {
public:
  TextWriter(OutputFile& out, size_t largestPiece) : out_(out), buffer_(std::max<size_t>(1 << 20, 2 * largestPiece)) {}
  // Room for `bytes` more characters; returns the write position.
  char* Reserve(size_t bytes) {
    if (used_ + bytes > buffer_.size()) Flush();
    return buffer_.data() + used_;
  }
  void Commit(char* end) { used_ = size_t(end - buffer_.data()); }
  void Append(const char* text) {
    const size_t n = std::strlen(text);
    char* p = Reserve(n);
    std::memcpy(p, text, n);
    Commit(p + n);
  }
  void Flush() {
    out_.Write(buffer_.data(), 1, used_);
    used_ = 0;
  }

private:
  OutputFile& out_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// The whole text of a file, read in one piece (a file that reports no size is read in blocks).
class FileText {
public:
  bool Load(FILE* f) {
    struct stat st;
    size_t capacity = 1 << 16;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) capacity = size_t(st.st_size) + 1;
    data_.reset(new char[capacity]);
    size_ = 0;
    for (;;) {
      size_ += std::fread(data_.get() + size_, 1, capacity - size_, f);
      if (size_ < capacity) break;
      // The file grew, or had no size: read on into a buffer twice as large.
      std::unique_ptr<char[]> larger(new char[2 * capacity]);
      std::memcpy(larger.get(), data_.get(), size_);
      data_ = std::move(larger);
      capacity *= 2;
    }
    return std::ferror(f) == 0;
  }
  const char* begin() const { return data_.get(); }
  const char* end() const { return data_.get() + size_; }
  void Release() {
    data_.reset();
    size_ = 0;
  }

private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// Reads exactly `bytes` bytes at the file offset into the buffers of `parts`, with as few system calls
// as the kernel allows; false when the file ends first or reading fails.
bool ReadExactly(int fd, off_t offset, std::vector<iovec>& parts) {
  size_t next = 0;
  while (next < parts.size()) {
    const int n = int(std::min<size_t>(parts.size() - next, IOV_MAX));
    const ssize_t got = ::preadv(fd, parts.data() + next, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    offset += got;
    size_t left = size_t(got);
    while (left > 0) {
      iovec& part = parts[next];
      if (left >= part.iov_len) {
        left -= part.iov_len;
        ++next;
      } else {
        part.iov_base = static_cast<char*>(part.iov_base) + left;
        part.iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// Widening floats is the whole work of reading a float grid after the copy from the file. Where the
// processor can, the grid is written with streaming stores, which do not first read the old contents
// of the grid into the cache.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void FloatsToDoublesAvx2(const float* in, double* out, size_t n) {
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i) out[i] = in[i];
  for (; i + 4 <= n; i += 4) _mm256_stream_pd(out + i, _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = in[i];
}
#endif

void FloatsToDoubles(const float* in, double* out, size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    FloatsToDoublesAvx2(in, out, n);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = in[i];
}

// Makes the streaming stores of FloatsToDoubles visible before the grid is used.
void StoreFence() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

bool IsRegularFile(FILE* f) {
  struct stat st;
  return ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Owns a grid of the reader until it is handed to the caller.
struct GridHolder {
  memory_handling* owner;
  double** grid = nullptr;
  long first = 0, last = 0, lastColumn = 0;
  ~GridHolder() {
    if (grid) owner->FreeMatrix(grid, first, last, 1, lastColumn);
  }
  double** Release() {
    double** g = grid;
    grid = nullptr;
    return g;
  }
};

struct StackHolder {
  memory_handling* owner;
  double*** stack = nullptr;
  long first = 0, last = 0;
  ~StackHolder() {
    if (stack) owner->FreeMatrix3D(stack, first, last);
  }
};

struct LogFile {
  FILE* f = nullptr;
  ~LogFile() {
    if (f) std::fclose(f);
  }
};

}  // namespace

// ---------------------------------------------------------------- reading

void ReadBinaryGridHeader(DiagnosticsLog* log, std::FILE* f, GridFormat format, double h[12], const std::string& name) {
  if (format == GridFormat::Double) {
    if (std::fread(h, sizeof(double), 12, f) != 12)
      ThrowFatal(log, 22, "FATAL: error reading double value from the header of ", name);
    return;
  }
  for (int k = 1; k <= 12; ++k) {
    float v;
    if (std::fread(&v, sizeof v, 1, f) != 1)
      ThrowFatal(log, 22, "FATAL: error reading double value #", k, " from the header of ", name);
    h[k - 1] = v;
  }
}

GridFormat DetectGridFormat(std::FILE* f, bool stack) {
  GridFormat format = GridFormat::Unknown;
  char magic[5] = {};
  const size_t magicBytes = std::fread(magic, 1, 5, f);
  double h[12];
  float h4[6];
  if (stack ? magicBytes >= 5 && std::memcmp(magic, "stack", 5) == 0
            : magicBytes >= 4 && (std::memcmp(magic, "ncol", 4) == 0 || std::memcmp(magic, "NCOL", 4) == 0)) {
    format = GridFormat::Ascii;
  } else if (std::rewind(f), std::fread(h, sizeof(double), 12, f) >= 6 && h[5] == -9999.0) {
    format = GridFormat::Double;
  } else if (std::rewind(f), std::fread(h4, sizeof(float), 6, f) == 6 && h4[5] == -9999.0f) {
    format = GridFormat::Float;
  } else if (!stack && magicBytes >= 4 && std::memcmp(magic, "GIF8", 4) == 0) {
    format = GridFormat::Gif;
  }
  std::rewind(f);
  return format;
}

bool modelobject::GridExtentMatches(const std::string& name, bool stack, bool floatFile) {
  double* h = headerBuffer;
  const double rawX = h[2], rawY = h[3];
  // A float file holds the extent rounded to floats; the model's own float files must read back.
  auto stored = [floatFile](double v) { return floatFile ? double(float(v)) : v; };
  // Which of the six header values fit the model extent, in header order.
  bool fits[6];
  fits[0] = std::floor(h[0]) == double(ncols);
  fits[1] = std::floor(h[1]) == double(nrows);
  if (stack) {
    fits[2] = h[2] == stored(xllcorner);
    fits[3] = h[3] == stored(yllcorner);
    fits[5] = h[5] == stored(nodata);
  } else {
    h[2] = std::floor(h[2]);
    h[3] = std::floor(h[3]);
    // Equal floors alone accept grids in degrees that are shifted by many cells; an origin half a cell
    // or more away is another grid. A float file is compared with the origin as a float holds it: the
    // rounding can cross a whole number (999.99999999 is 1000 as a float).
    const double x = stored(xllcorner), y = stored(yllcorner);
    fits[2] = std::floor(x) == h[2] && std::fabs(rawX - x) < 0.5 * cellsize;
    fits[3] = std::floor(y) == h[3] && std::fabs(rawY - y) < 0.5 * cellsize;
    fits[5] = h[5] <= nodata;
  }
  fits[4] = h[4] == stored(cellsize);
  if (std::all_of(fits, fits + 6, [](bool f) { return f; })) return true;
  const std::string shown = Tail35(name);
  const std::string zoneName = registry ? Tail35(ZoneGridEntry().fileName) : std::string();
  // Each value by name, as the zone grid gives it and as the file holds it, the misfits marked.
  static constexpr const char* kNames[6] = {"columns (ncols)", "rows (nrows)",           "x (xllcorner)",
                                            "y (yllcorner)",   "cell size (cellsize)",   "nodata (nodata_value)"};
  const double expected[6] = {double(ncols), double(nrows), xllcorner, yllcorner, cellsize, nodata};
  const double found[6] = {h[0], h[1], rawX, rawY, h[4], h[5]};
  std::string pairs;
  for (int i = 0; i < 6; ++i) {
    pairs += std::string("\n") + kNames[i] + ": expected ";
    AppendExact(pairs, expected[i]);
    pairs += ", found ";
    AppendExact(pairs, found[i]);
    if (!fits[i]) pairs += "  <- does not fit";
  }
  Note(log, "FATAL: ", shown, " has not the specified grid measures (in ", moduleName, stack ? ")\n" : ")!\n",
       "expected: the extent of the zone grid ", zoneName, ", found: the header of ", shown, pairs);
  return false;
}

void modelobject::ReadGifImage(const std::string& name, double** grid) {
  GifGrid gif(name);
  GridHolder image{this};
  try {
    int32_t width = 0, height = 0;
    gif.ReadSize(&width, &height);
    // Only the pixels around the model extent are kept: the screen size of a header (up to 65535 x 65535)
    // never decides alone how much is allocated.
    const GifGrid::Window window = GifGrid::ResampleWindow(width, height, gifOriginX, gifOriginY, gifCellSize,
                                                           xllcorner, yllcorner, cellsize, ncols, nrows);
    image.grid = matrix(window.firstRow, window.lastRow, 1, window.lastColumn, height);
    image.first = window.firstRow;
    image.last = window.lastRow;
    image.lastColumn = window.lastColumn;
    gif.Decode(image.grid, window);
    GifGrid::Resample(image.grid, window.firstColumn, width, window.firstRow, height, gifOriginX, gifOriginY,
                      gifCellSize, xllcorner, yllcorner, cellsize, grid, 1, ncols, 1, nrows, gifMask);
    GifGrid::MapValues(grid, 1, ncols, 1, nrows, gifF1, gifX1, gifF2, gifX2, gifThreshold);
  } catch (const std::string& text) {
    ThrowFatal(log, 22, "FATAL: error reading GIF ", name, " (", text, ")");
  }
}

void modelobject::ReadGrid(const std::string& fileName, double*** grid, int32_t nodataMode, bool allocate,
                           bool verbose, double replacementValue, bool fillHoles, bool wholeGrid, bool haloRows) {
  const std::string name = InputName(fileName, inputDirectory);
  ClaimInputFile(name, "a grid read by " + moduleName);

  InputFile in;
  // The retry entries say only that another attempt follows: the console's "The run failed:" must quote
  // the entry that ends the attempts with the system's reason, not the first retry.
  const std::string reasonBefore = log ? log->FirstFatal() : std::string();
  for (int attempt = 1;; ++attempt) {
    in.f = OpenInputFile(name.c_str(), "rb");
    if (in.f) break;
    if (attempt == kGridOpenAttempts) {
      if (log) log->WithdrawFatalReason(reasonBefore);
      ThrowFatal(log, 21, "FATAL: still error opening ", name, " - no retry.", " (", OpenFailure(), ")");
    }
    const int ms = GridOpenRetrySetting();
    Note(log, "FATAL: error opening ", name, ". Will try again in ", ms, " ms... (retriesleft = ",
         kGridOpenAttempts - attempt, ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (log) log->WithdrawFatalReason(reasonBefore);
  FILE* f = in.f;

  using Format = GridFormat;
  const Format format = DetectGridFormat(f, false);
  if (format == Format::Unknown)
    ThrowFatal(log, 22, "FATAL: could not recognise file format (neither ascii, nor single, double, or GIF) for ",
               name);
  if (verbose) Note(log, "reading ", name, " for ", moduleName, "...");

  // Header.
  FileText text;  // the whole ASCII file
  const char* cursor = nullptr;
  const char* textEnd = nullptr;
  switch (format) {
    case Format::Ascii: {
      bool read = false;
      try {
        read = text.Load(f);
      } catch (const std::bad_alloc&) {
        MemoryError(22);
      }
      if (!read) ThrowFatal(log, 22, "FATAL: error reading ascii grid ", name, " in ASCII-Format in row ", 1, ", col ", 1);
      cursor = text.begin();
      textEnd = text.end();
      for (int k = 1; k <= 6; ++k)
        if (!SkipWord(cursor, textEnd) || !ParseGridValue(cursor, textEnd, headerBuffer[k - 1]))
          ThrowFatal(log, 22, "FATAL: error reading ascii value #", k, " from ", name);
      break;
    }
    case Format::Double:
    case Format::Float:
      ReadBinaryGridHeader(log, f, format, headerBuffer, name);
      break;
    case Format::Unknown:
    case Format::Gif:
      headerBuffer[0] = ncols;
      headerBuffer[1] = nrows;
      headerBuffer[2] = xllcorner;
      headerBuffer[3] = yllcorner;
      headerBuffer[4] = cellsize;
      headerBuffer[5] = nodata;
      break;
  }
  if (!GridExtentMatches(name, false, format == Format::Float)) {
    if (!in.Close()) ThrowFatal(log, 23, "FATAL: error closing grid ", name);
    throw 24;
  }
  std::copy(headerBuffer, headerBuffer + 12, gridHeader);

  // Rows: a binary grid read as it is may be read for this process's rows only.
  long first = 1, last = nrows;
  const bool binary = format == Format::Double || format == Format::Float;
  if (binary && nodataMode == 0 && !wholeGrid && firstRowOfProcess >= 1 && lastRowOfProcess >= firstRowOfProcess &&
      lastRowOfProcess <= nrows) {
    first = firstRowOfProcess;
    last = lastRowOfProcess;
    if (haloRows) {
      first = std::max(1L, first - 1);
      last = std::min<long>(nrows, last + 1);
    }
  }

  // Every cell of the chosen rows is read below or the read fails and the new grid is released, so the
  // new grid needs no nodata fill first.
  GridHolder fresh{this};
  double** target = nullptr;
  if (allocate) {
    fresh.grid = matrix(first, last, 1, ncols, nrows);
    fresh.first = first;
    fresh.last = last;
    fresh.lastColumn = ncols;
    target = fresh.grid;
  } else {
    target = grid ? *grid : nullptr;
    bool rowsPresent = target != nullptr;
    for (long r = first; rowsPresent && r <= last; ++r) rowsPresent = target[r] != nullptr;
    if (!rowsPresent)
      ThrowFatal(log, 22, "FATAL: error reading grid ", name,
                 " no memory allocated (pointer given to function is NULL)");
  }

  switch (format) {
    case Format::Double: {
      // The rows are read straight into the grid, with one system call for many rows.
      const size_t rowBytes = size_t(ncols) * sizeof(double);
      const off_t start = off_t(96) + off_t(first - 1) * off_t(rowBytes);
      bool read;
      if (IsRegularFile(f)) {
        std::vector<iovec> parts;
        parts.reserve(size_t(last - first + 1));
        for (long r = first; r <= last; ++r) parts.push_back({target[r] + 1, rowBytes});
        read = ReadExactly(::fileno(f), start, parts);
      } else {
        read = first == 1 || std::fseek(f, long(start), SEEK_SET) == 0;
        for (long r = first; read && r <= last; ++r)
          read = std::fread(target[r] + 1, sizeof(double), size_t(ncols), f) == size_t(ncols);
      }
      if (!read) ThrowFatal(log, 22, "FATAL: error reading double grid ", name);
      break;
    }
    case Format::Float: {
      // Blocks of whole rows through a buffer that stays in the cache while it is converted.
      const size_t rowBytes = size_t(ncols) * sizeof(float);
      const long rowsPerBlock = std::max<long>(1, long((256 * 1024) / rowBytes));
      std::vector<float> block(size_t(rowsPerBlock) * size_t(ncols));
      const bool regular = IsRegularFile(f);
      off_t offset = off_t(48) + off_t(first - 1) * off_t(rowBytes);
      if (!regular && first > 1 && std::fseek(f, long(offset), SEEK_SET) != 0)
        ThrowFatal(log, 22, "FATAL: error reading double grid ", name);
      for (long r0 = first; r0 <= last; r0 += rowsPerBlock) {
        const long rows = std::min(rowsPerBlock, last - r0 + 1);
        const size_t values = size_t(rows) * size_t(ncols);
        bool read;
        if (regular) {
          std::vector<iovec> part{{block.data(), values * sizeof(float)}};
          read = ReadExactly(::fileno(f), offset, part);
          offset += off_t(values * sizeof(float));
        } else {
          read = std::fread(block.data(), sizeof(float), values, f) == values;
        }
        if (!read) ThrowFatal(log, 22, "FATAL: error reading double grid ", name);
        for (long i = 0; i < rows; ++i)
          FloatsToDoubles(block.data() + size_t(i) * size_t(ncols), target[r0 + i] + 1, size_t(ncols));
        StoreFence();
      }
      break;
    }
    case Format::Ascii: {
      const char* data = cursor;
      for (long r = first; r <= last; ++r) {
        double* out = target[r];
        for (int c = 1; c <= ncols; ++c)
          if (!ParseGridValue(cursor, textEnd, out[c]))
            ThrowFatal(log, 22, "FATAL: error reading ascii grid ", name, " in ASCII-Format in row ", r, ", col ", c);
      }
      // Values beyond the extent mean the header does not describe the file.
      if (!OnlyBlanksLeft(cursor, textEnd)) {
        LongRow row;
        if (FindLongRow(text.begin(), data, textEnd, ncols, row))
          ThrowFatal(log, 22, "FATAL: error reading ascii grid ", name, " in ASCII-Format: values after row ", last,
                     ", col ", ncols, ": row ", row.row, " (line ", row.line, " of the file) holds ", row.values,
                     " values, but the header gives ncols ", ncols);
        ThrowFatal(log, 22, "FATAL: error reading ascii grid ", name, " in ASCII-Format: values after row ", last,
                   ", col ", ncols);
      }
      break;
    }
    case Format::Gif:
      ReadGifImage(name, target);
      break;
    case Format::Unknown:
      break;
  }
  if (binary) {
    // A NaN or infinity is no cell value: it would surface many steps later far from its cause.
    for (long r = first; r <= last; ++r) {
      const double* row = target[r];
      bool finite = true;
      for (long c = 1; c <= ncols; ++c) finite &= std::isfinite(row[c]);
      if (finite) continue;
      for (long c = 1; c <= ncols; ++c)
        if (!std::isfinite(row[c])) ThrowFatal(log, 22, "FATAL: error reading double grid ", name, " in row ", r, ", col ", c);
    }
    // So does a file longer than its header says.
    struct stat st;
    const off_t expected = off_t(format == Format::Double ? 96 : 48) +
                           off_t(nrows) * off_t(ncols) * off_t(format == Format::Double ? sizeof(double) : sizeof(float));
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > expected)
      ThrowFatal(log, 22, "FATAL: error reading double grid ", name, ": values after row ", nrows, ", col ", ncols);
  }
  if (!in.Close()) ThrowFatal(log, 23, "FATAL: error closing grid ", name);
  text.Release();

  if (nodataMode == 1 || nodataMode == 2) ReplaceNodata(name, target, replacementValue, nodataMode, fillHoles, verbose);

  if (allocate) *grid = fresh.Release();
}

void modelobject::ReplaceNodata(const std::string& name, double** grid, double replacementValue, int32_t nodataMode,
                                bool fillHoles, bool verbose) {
  if (verbose) Note(log, "... ", name, " checking nodata values and replace");
  char logName[32];
  std::snprintf(logName, sizeof logName, "modell_%d.log", processNumber);
  LogFile logFile{OpenLogForRecord(logName)};
  // Another file put under the log's name takes none of its lines: the grid is read all the same.
  if (!logFile.f && !NotTheClaimedFile())
    ThrowFatal(log, 5, "FATAL: error opening log file ", logName, " (", OpenFailure(), ")");

  GridHolder work{this, matrix(1, nrows, 1, ncols, nrows), 1, nrows, ncols};
  const double fileNodata = headerBuffer[5];
  for (long r = 1; r <= nrows; ++r)
    for (long c = 1; c <= ncols; ++c) {
      if (grid[r][c] == fileNodata) grid[r][c] = nodata;
      work.grid[r][c] = grid[r][c];
    }

  double** zone = registry ? ZoneGridEntry().grid : nullptr;
  long count = 0;
  for (long r = 1; r <= nrows; ++r) {
    for (long c = 1; c <= ncols; ++c) {
      if (zone && zone[r][c] == nodata) {
        work.grid[r][c] = nodata;
        continue;
      }
      if (grid[r][c] != nodata) continue;
      ++count;
      if (nodataMode == 2 || !fillHoles) {
        work.grid[r][c] = replacementValue;
        continue;
      }
      // Search rings of growing radius; within radius k the rows r-k..r+k are scanned, row r-k+j over
      // the columns c-j..c+j, so the first valid value found is the nearest one above and to the left.
      bool found = false;
      double value = nodata;
      for (long k = 1; k <= kFillRadius && !found; ++k) {
        for (long j = 0; j <= 2 * k && !found; ++j) {
          const long m = r - k + j;
          if (m < 1 || m > nrows) continue;
          for (long n = std::max(1L, c - j); n <= std::min<long>(ncols, c + j); ++n) {
            if (grid[m][n] != nodata) {
              value = grid[m][n];
              found = true;
              break;
            }
          }
        }
      }
      const double old = grid[r][c];
      if (!found) {
        if (logFile.f) std::fprintf(logFile.f, "In %s is a too big hole at x/y = %ld/%ld\n!\n", name.c_str(), c, r);
        // A grid written south row first holds the basin upside down: its values then cover the basin
        // when the rows are taken in the other order.
        bool flipped = zone != nullptr;
        for (long m = 1; m <= nrows && flipped; ++m)
          for (long n = 1; n <= ncols && flipped; ++n)
            flipped = zone[m][n] == nodata || grid[nrows + 1 - m][n] != nodata;
        ThrowFatal(log, 25, "FATAL: In ", name, " is a too big hole at x/y = ", c, "/", r, ": row ", r, ", column ",
                   c, " lies in the basin, but the grid holds nodata there and within ", long(kFillRadius),
                   " cells around it",
                   flipped ? "; its values cover the basin when its rows are taken in the other order: the file "
                             "is written with its southern row first, but a grid's first row is its northern one"
                           : "",
                   "!");
      }
      work.grid[r][c] = value;
      Note(log, "DEBUG: y: ", r, " x: ", c, "in ", name, ": ", old, " replaced by ", value);
      if (logFile.f)
        std::fprintf(logFile.f, "y: %ld x: %ld  in %s %lf replaced by %lf!\n", r, c, name.c_str(), old, value);
    }
  }
  if (count > 0) {
    Note(log, "DEBUG: In ", name, ": ", count, " nodata values replaced!");
    if (logFile.f) std::fprintf(logFile.f, "in %s: %ld nodata values replaced!\n\n", name.c_str(), count);
    for (long r = 1; r <= nrows; ++r) std::copy(work.grid[r] + 1, work.grid[r] + ncols + 1, grid[r] + 1);
  }
}

int32_t modelobject::ReadStack(const std::string& fileName, double**** stack, bool wholeGrid) {
  const std::string name = InputName(fileName, inputDirectory);
  ClaimInputFile(name, "a stack read by " + moduleName);
  InputFile in{OpenInputFile(name.c_str(), "rb")};
  if (!in.f) ThrowFatal(log, 21, "FATAL: error opening ", name, " (", OpenFailure(), ")");
  FILE* f = in.f;
  Note(log, "reading ", name, " for ", moduleName, "...");

  using Format = GridFormat;
  const Format format = DetectGridFormat(f, true);
  FileText text;
  const char* cursor = nullptr;
  const char* textEnd = nullptr;
  if (format == Format::Ascii) {
    bool read = false;
    try {
      read = text.Load(f);
    } catch (const std::bad_alloc&) {
      MemoryError(22);
    }
    cursor = text.begin();
    textEnd = text.end();
    for (int k = 0; k < 12 && read; ++k)
      read = SkipWord(cursor, textEnd) && ParseGridValue(cursor, textEnd, headerBuffer[k]);
    if (!read) ThrowFatal(log, 22, "FATAL: error reading from ", name);
  } else if (format == Format::Double) {
    if (std::fread(headerBuffer, sizeof(double), 12, f) != 12) ThrowFatal(log, 22, "FATAL: error reading from ", name);
  } else if (format == Format::Float) {
    float h[12];
    if (std::fread(h, sizeof(float), 12, f) != 12) ThrowFatal(log, 22, "FATAL: error reading from ", name);
    std::copy(h, h + 12, headerBuffer);
  } else {
    ThrowFatal(log, 22, "FATAL: could not recognise file format (ascii, double or double) for stack ", name);
  }
  if (!GridExtentMatches(name, true, format == Format::Float)) {
    if (!in.Close()) ThrowFatal(log, 23, "FATAL: error closing stack (1) ", name);
    throw 24;
  }
  // The level count sizes the allocation: it must be a plain count.
  if (!(headerBuffer[11] >= 0 && headerBuffer[11] <= 1e6)) ThrowFatal(log, 22, "FATAL: error reading from ", name);
  const int32_t levels = int32_t(std::floor(headerBuffer[11]));
  const long values = long(levels) + 1;

  long first = 1, last = nrows;
  if (format != Format::Ascii && !wholeGrid && firstRowOfProcess >= 1 && lastRowOfProcess >= firstRowOfProcess &&
      lastRowOfProcess <= nrows) {
    first = firstRowOfProcess;
    last = lastRowOfProcess;
  }
  // The level count of the header sizes the allocation (up to 10^6 levels, gigabytes for a header of a
  // few bytes): before anything is allocated the file must hold the values the header promises. A file
  // that falls short is refused with the entry its reading would end with.
  const size_t bytes = format == Format::Double ? sizeof(double) : sizeof(float);
  const size_t rowValues = size_t(ncols) * size_t(values);
  const off_t rowBytes = off_t(rowValues * bytes);
  const off_t offset = off_t(format == Format::Double ? 96 : 48) + off_t(first - 1) * rowBytes;  // of row `first`
  const char* kind = format == Format::Double ? "FATAL: error reading double stack " : "FATAL: error reading float stack ";
  // Reads the ASCII values into the stack, or only checks them when there is no stack yet.
  auto readAscii = [&](double*** stack) {
    double value = 0;
    for (long r = first; r <= last; ++r)
      for (long c = 1; c <= ncols; ++c)
        for (long l = 0; l <= levels; ++l)
          if (!ParseGridValue(cursor, textEnd, stack ? stack[r][c][l] : value))
            ThrowFatal(log, 22, "FATAL: error reading ascii stack ", name, "at row ", r, ", column ", c, ", level ", l);
  };
  if (format == Format::Ascii) {
    // Every value takes a character and, but for the last, a blank after it.
    const size_t promised = size_t(last - first + 1) * rowValues;
    if (promised > (size_t(textEnd - cursor) + 1) / 2) {
      const char* start = cursor;
      readAscii(nullptr);
      cursor = start;
    }
  } else {
    struct stat st;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < offset + off_t(last - first + 1) * rowBytes) {
      const size_t held = st.st_size > offset ? size_t(st.st_size - offset) / bytes : 0;
      ThrowFatal(log, 22, kind, name, "at row ", first + long(held / rowValues), ", column ",
                 long(held % rowValues / size_t(values)) + 1);
    }
  }
  StackHolder s{this, Matrix3D(first, last, 1, ncols, levels, nrows), first, last};

  if (format == Format::Ascii) {
    readAscii(s.stack);
    if (!OnlyBlanksLeft(cursor, textEnd))
      ThrowFatal(log, 22, "FATAL: error reading ascii stack ", name, "after row ", last, ", column ", ncols, ", level ",
                 levels);
  } else {
    if (first > 1 && std::fseek(f, long(offset), SEEK_SET) != 0)
      ThrowFatal(log, 22, kind, name, "at row ", first, ", column ", 1);
    std::vector<double> row(rowValues);
    std::vector<float> floats(format == Format::Float ? rowValues : 0);
    for (long r = first; r <= last; ++r) {
      const size_t n = format == Format::Double ? std::fread(row.data(), sizeof(double), rowValues, f)
                                                : std::fread(floats.data(), sizeof(float), rowValues, f);
      if (n != rowValues) ThrowFatal(log, 22, kind, name, "at row ", r, ", column ", long(n / size_t(values)) + 1);
      if (format == Format::Float) std::copy(floats.begin(), floats.end(), row.begin());
      for (size_t i = 0; i < rowValues; ++i)
        if (!std::isfinite(row[i])) ThrowFatal(log, 22, kind, name, "at row ", r, ", column ", long(i / size_t(values)) + 1);
      for (long c = 1; c <= ncols; ++c)
        std::copy_n(row.data() + (c - 1) * values, values, s.stack[r][c]);
    }
    struct stat st;
    const off_t expected = offset + off_t(nrows - first + 1) * rowBytes;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > expected)
      ThrowFatal(log, 22, kind, name, "after row ", nrows, ", column ", ncols);
  }
  if (!in.Close()) ThrowFatal(log, 23, "FATAL: error closing stack (3) ", name);
  *stack = s.stack;
  s.stack = nullptr;
  return levels;
}

// ---------------------------------------------------------------- writing

std::string modelobject::StateGridFileName(const std::string& stateFileName, const char* gridName, bool discarded) {
  // A state file given /dev/null discards the grids beside it with it.
  if (discarded) return stateFileName;
  return stateFileName + "_" + gridName;
}

std::string modelobject::WrittenStateGridName(const std::string& stateFileName, const char* gridName) const {
  // As the set-up found the state file: its claims and its end write form the same names.
  return StateGridFileName(stateFileName, gridName, DiscardedOutput(InputName(stateFileName, outputDirectory)));
}

void modelobject::WriteStateBlock(const std::string& name, bool append, const std::string& text) {
  FILE* f = OpenOutputFile(name.c_str(), append ? "a" : "w");
  if (!f) WriteError(name, OpenFailure());
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int writeFailure = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written) WriteError(name, std::strerror(writeFailure));
  if (!closed) WriteError(name, std::strerror(errno));
}

void modelobject::WriteStateGrid(const std::string& stateFileName, const char* gridName, double** grid) {
  WriteGrid(WrittenStateGridName(stateFileName, gridName), grid, writeAsciiGrids, writeDoubleGrids);
}

void modelobject::ClaimStateGrid(const std::string& stateFileName, const char* gridName) {
  ClaimEndStateFile(InputName(WrittenStateGridName(stateFileName, gridName), outputDirectory),
                  std::string("the grid ") + gridName + " beside the state file written at the end of the run");
}

bool modelobject::ReadStateGrid(const std::string& stateFileName, const char* gridName, double** grid,
                                std::string& path) {
  const std::string name = StateGridFileName(stateFileName, gridName, files::IsNullDevice(stateFileName));
  path = InputName(name, inputDirectory);
  const std::string use = std::string("the grid ") + gridName + " kept beside the storage content file";
  // Only a missing file is the caller's to report (ReadGrid would wait for it to appear). A folder, a FIFO,
  // a socket or a device under the name is none missing but a file no warm start reads, /dev/null as much
  // as any other device (it holds no state: its read would fail as a grid of no values); any other file
  // that cannot be opened is ReadGrid's to report.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
  } else if (!S_ISREG(st.st_mode)) {
    ThrowFatal(log, kRefusedFileCode, "FATAL: the file ", path, " (", use, ") is ", files::KindOf(st),
               ": a warm start reads its state from regular files only; move it away");
  }
  ReadGrid(name, &grid, 0, false, true, 0.0, false, false, false);
  const bool processRows = firstRowOfProcess >= 1 && lastRowOfProcess >= firstRowOfProcess && lastRowOfProcess <= nrows;
  RequireStateValues(grid, nullptr, 0, processRows ? firstRowOfProcess : 1, processRows ? lastRowOfProcess : nrows,
                     headerBuffer[5], use, name);
  return true;
}

void modelobject::WriteGrid(const std::string& fileName, double** grid, bool ascii, bool binaryDouble) {
  WriteGridFile(fileName, grid, ascii, binaryDouble, false);
}

void modelobject::WriteMaskedGrid(const std::string& fileName, double** grid, bool ascii, bool binaryDouble) {
  WriteGridFile(fileName, grid, ascii, binaryDouble, true);
}

void modelobject::WriteGridFile(const std::string& fileName, double** grid, bool ascii, bool binaryDouble,
                                bool masked) {
  const std::string name = InputName(fileName, outputDirectory);
  ClaimOutputFile(name, "a grid written by " + moduleName);
  FILE* f = OpenOutputFile(name.c_str(), ascii ? "w" : "wb");
  // A link or another file put under the name of a grid of the run since the set-up: a write error.
  if (!f && NotTheClaimedFile()) WriteError(name, OpenFailure());
  if (!f)
    ThrowFatal(log, 26, "FATAL: error creating ", name,
               ascii ? " for writing in text mode." : " for writing in binary mode.", " (", OpenFailure(), ")");
  OutputFile out(*this, f, name);

  const double extent[6] = {double(ncols), double(nrows), xllcorner, yllcorner, cellsize, nodata};
  std::copy(extent, extent + 6, headerBuffer);
  std::fill(headerBuffer + 6, headerBuffer + 12, 0.0);

  // The masked writer clears the cells outside a row's active columns in the caller's grid first.
  auto prepareRow = [&](long r) {
    double* row = grid[r];
    if (!masked || !rowExtents) return;
    const RowExtent e = rowExtents[r];
    if (e.last < 1) {
      std::fill(row + 1, row + ncols + 1, nodata);
      return;
    }
    for (long c = 1; c < std::min<long>(e.first, ncols + 1); ++c) row[c] = nodata;
    for (long c = std::max<long>(e.last + 1, 1); c <= ncols; ++c) row[c] = nodata;
  };

  if (ascii) {
    TextWriter w(out, size_t(ncols) * 16 + 2);
    char header[512];
    std::snprintf(header, sizeof header, "ncols\t%d\nnrows\t%d\nxllcorner\t%s\nyllcorner\t%s\ncellsize\t%s\nnodata_value\t%s\n",
                  ncols, nrows, FormatHeaderNumber(xllcorner).c_str(), FormatHeaderNumber(yllcorner).c_str(),
                  FormatHeaderNumber(cellsize).c_str(), FormatHeaderNumber(nodata).c_str());
    w.Append(header);
    char nodataText[32];
    if (masked) {
      *FormatGeneral6(nodataText, nodataText + 31, nodata) = '\0';
    } else {
      std::strcpy(nodataText, "-9999");
    }
    const size_t nodataLength = std::strlen(nodataText);
    for (long r = 1; r <= nrows; ++r) {
      // A value takes at most 13 characters ("-1.23457e+308") and its separator one more.
      char* p = w.Reserve(size_t(ncols) * 16 + 2);
      char* const limit = p + size_t(ncols) * 16 + 2;
      if (grid && grid[r]) {
        prepareRow(r);
        const double* row = grid[r];
        for (long c = 1; c <= ncols; ++c) {
          if (c > 1) *p++ = '\t';
          p = FormatGeneral6(p, limit, row[c]);
        }
      } else {
        for (long c = 1; c <= ncols; ++c) {
          if (c > 1) *p++ = '\t';
          std::memcpy(p, nodataText, nodataLength);
          p += nodataLength;
        }
      }
      *p++ = '\n';
      w.Commit(p);
    }
    w.Flush();
  } else {
    if (binaryDouble) {
      out.Write(headerBuffer, sizeof(double), 12);
    } else {
      float h[12];
      std::copy(headerBuffer, headerBuffer + 12, h);
      out.Write(h, sizeof(float), 12);
    }
    ResetStatistic(nodata);
    std::vector<double> nodataRow(size_t(ncols), nodata);
    std::vector<float> floats(binaryDouble ? 0 : size_t(ncols));
    for (long r = 1; r <= nrows; ++r) {
      const double* values = nodataRow.data();
      if (grid && grid[r]) {
        prepareRow(r);
        const double* row = grid[r];
        long from = 1, to = ncols;
        const bool whole = !rowExtents || rowExtents[r].last < 1;
        if (!whole) {
          from = std::max<long>(1, rowExtents[r].first);
          to = std::min<long>(ncols, rowExtents[r].last);
        }
        if (!whole && relCellArea) {
          // A cell between the row's first and last basin cells that lies outside the basin has no area
          // (nodata): its value, if the grid holds one there, is none of the basin's.
          const double* weight = relCellArea[r];
          for (long c = from; c <= to; ++c)
            if (weight[c] > nodata) AccumulateStatistic(row[c], weight[c]);
        } else if (relCellArea) {
          // Without the row's basin columns each cell counts alike, but a cell outside the basin not at all.
          const double* weight = relCellArea[r];
          for (long c = from; c <= to; ++c)
            if (weight[c] > nodata) AccumulateStatistic(row[c], 1.0);
        } else {
          for (long c = from; c <= to; ++c) AccumulateStatistic(row[c], 1.0);
        }
        values = row + 1;
      }
      if (binaryDouble) {
        out.Write(values, sizeof(double), size_t(ncols));
      } else {
        std::copy(values, values + ncols, floats.begin());
        out.Write(floats.data(), sizeof(float), size_t(ncols));
      }
    }
    double* s = headerBuffer + 6;
    GetStatistic(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]);
    if (std::fseek(out.get(), binaryDouble ? 48 : 24, SEEK_SET) != 0) out.Failed();
    if (binaryDouble) {
      out.Write(s, sizeof(double), 6);
    } else {
      float h[6];
      std::copy(s, s + 6, h);
      out.Write(h, sizeof(float), 6);
    }
  }
  out.Close();
}

void modelobject::WriteStack(const std::string& fileName, double*** stack, int32_t levels, bool ascii,
                             bool binaryDouble) {
  const std::string name = InputName(fileName, outputDirectory);
  ClaimOutputFile(name, "a stack written by " + moduleName);
  FILE* f = OpenOutputFile(name.c_str(), ascii ? "w" : "wb");
  if (!f && NotTheClaimedFile()) WriteError(name, OpenFailure());
  if (!f) ThrowFatal(log, 26, "FATAL: error opening ", name, " (", OpenFailure(), ")");
  OutputFile out(*this, f, name);
  const double extent[6] = {double(ncols), double(nrows), xllcorner, yllcorner, cellsize, nodata};
  std::copy(extent, extent + 6, headerBuffer);
  std::fill(headerBuffer + 6, headerBuffer + 11, 0.0);
  headerBuffer[11] = levels;
  const size_t values = size_t(std::max(levels, 0)) + 1;
  const size_t rowValues = size_t(ncols) * values;

  // One row of cells with their levels, contiguous as in the file.
  std::vector<double> row(rowValues);
  auto gatherRow = [&](long r) {
    if (!stack || !stack[r]) {
      std::fill(row.begin(), row.end(), nodata);
      return;
    }
    for (long c = 1; c <= ncols; ++c) std::copy_n(stack[r][c], values, row.data() + (c - 1) * values);
  };

  if (ascii) {
    TextWriter w(out, rowValues * 15 + 2);
    char header[1024];
    std::snprintf(header, sizeof header,
                  "stack_ncols\t%lg\nnrows\t%lg\nxll\t%s\nyll\t%s\ncs\t%s\nnodata\t%s\ncnt\t%lg\nmin\t%lg\nmax\t%lg\n"
                  "sum\t%lg\naverage\t%lg\nnumlevels\t%lg\n",
                  headerBuffer[0], headerBuffer[1], FormatHeaderNumber(xllcorner).c_str(),
                  FormatHeaderNumber(yllcorner).c_str(), FormatHeaderNumber(cellsize).c_str(),
                  FormatHeaderNumber(nodata).c_str(), 0.0, 0.0, 0.0, 0.0, 0.0, headerBuffer[11]);
    w.Append(header);
    for (long r = 1; r <= nrows; ++r) {
      gatherRow(r);
      char* p = w.Reserve(rowValues * 15 + 2);
      char* const limit = p + rowValues * 15 + 2;
      for (double v : row) {
        p = FormatGeneral6(p, limit, v);
        *p++ = '\n';
      }
      w.Commit(p);
    }
    w.Flush();
  } else {
    std::vector<float> floats(binaryDouble ? 0 : rowValues);
    if (binaryDouble) {
      out.Write(headerBuffer, sizeof(double), 12);
    } else {
      float h[12];
      std::copy(headerBuffer, headerBuffer + 12, h);
      out.Write(h, sizeof(float), 12);
    }
    for (long r = 1; r <= nrows; ++r) {
      gatherRow(r);
      if (binaryDouble) {
        out.Write(row.data(), sizeof(double), rowValues);
      } else {
        std::copy(row.begin(), row.end(), floats.begin());
        out.Write(floats.data(), sizeof(float), rowValues);
      }
    }
  }
  out.Close();
}
