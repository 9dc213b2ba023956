#include "framework/gifgrid.h"
#include "framework/runfiles.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

constexpr int32_t kMaxTableSize = 4096;  // 12-bit codes
constexpr double kNodataValue = -9999.0;

[[noreturn]] void Fail(const std::string& text) { throw text; }

std::string InvalidBlockText(uint8_t id) {
  char text[64];
  std::snprintf(text, sizeof text, "invalid extension type ID \"0x%X\" found", unsigned(id));
  return text;
}

// Row (0-based) of the k-th row in decoding order of an interlaced image of the given height: every
// 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd from 1. Returns height or more
// when k is beyond the image.
int32_t InterlacedRow(int32_t k, int32_t height) {
  const int32_t pass1 = (height + 7) / 8;
  if (k < pass1) return 8 * k;
  k -= pass1;
  const int32_t pass2 = (height + 3) / 8;
  if (k < pass2) return 4 + 8 * k;
  k -= pass2;
  const int32_t pass3 = (height + 1) / 4;
  if (k < pass3) return 2 + 4 * k;
  k -= pass3;
  return 1 + 2 * k;
}

// An index limited to lo..hi; a value that is no number goes to lo.
int32_t Limit(double v, int32_t lo, int32_t hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int32_t(v);
}

}  // namespace

GifGrid::GifGrid(const std::string& fileName) : fileName_(fileName) {}

GifGrid::~GifGrid() = default;

void GifGrid::ReadFile() {
  data_.clear();
  pos_ = 0;
  ClaimInputFile(fileName_, "a GIF grid");
  FILE* f = OpenInputFile(fileName_.c_str(), "rb");
  if (!f) Fail("cannot open the file");
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) data_.insert(data_.end(), block, block + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) Fail("cannot read the file");
}

uint8_t GifGrid::NextByte() {
  if (pos_ >= data_.size()) Fail("unexpected end of file before the trailer");
  return data_[pos_++];
}

void GifGrid::ReadSize(int32_t* width, int32_t* height) {
  ReadFile();
  pos_ = 6;  // signature
  const uint8_t lo = NextByte(), hi = NextByte();
  screenWidth_ = lo | (hi << 8);
  const uint8_t lo2 = NextByte(), hi2 = NextByte();
  screenHeight_ = lo2 | (hi2 << 8);
  if (screenWidth_ == 0 || screenHeight_ == 0) Fail("image without pixels");
  *width = screenWidth_;
  *height = screenHeight_;
}

void GifGrid::Decode(double** matrix) {
  // The window is cut to the screen: the whole image.
  Decode(matrix, Window{1, INT32_MAX, 1, INT32_MAX});
}

void GifGrid::Decode(double** matrix, const Window& window) {
  if (data_.empty()) ReadFile();
  matrix_ = matrix;
  window_ = window;
  pos_ = 6;
  int32_t width = NextByte();
  width |= NextByte() << 8;
  int32_t height = NextByte();
  height |= NextByte() << 8;
  // The matrix was sized by ReadSize; a file that changed in between must not write past it.
  if (screenWidth_ == 0) {
    screenWidth_ = width;
    screenHeight_ = height;
  }
  if (width != screenWidth_ || height != screenHeight_) Fail("screen size differs from the size read before");
  window_.firstRow = std::max(window_.firstRow, 1);
  window_.lastRow = std::min(window_.lastRow, screenHeight_);
  window_.firstColumn = std::max(window_.firstColumn, 1);
  window_.lastColumn = std::min(window_.lastColumn, screenWidth_);
  // What the image data leave uncovered is no value: a radar image that ends early is not zero rain.
  for (int32_t r = window_.firstRow; r <= window_.lastRow; ++r)
    std::fill(matrix_[r] + window_.firstColumn, matrix_[r] + window_.lastColumn + 1, kNodataValue);
  packed_ = NextByte();
  NextByte();  // background colour
  NextByte();  // aspect
  if (packed_ & 0x80) {
    const size_t entries = size_t(1) << ((packed_ & 7) + 1);
    for (size_t i = 0; i < 3 * entries; ++i) NextByte();
  }
  for (;;) {
    const uint8_t introducer = NextByte();
    if (introducer == 0x3B) break;  // trailer
    if (introducer == 0x21) {
      const uint8_t label = NextByte();
      if (label == 0x01 || label == 0xFE || label == 0xFF) {
        SkipSubBlocks();
      } else if (label == 0xF9) {
        const uint8_t size = NextByte();
        for (int i = 0; i < size; ++i) NextByte();
        if (NextByte() != 0)
          Fail("Graphics COntrol extension found, but block end not found as 0x00 after " + std::to_string(size) +
               " bytes\n");
      } else {
        Fail(InvalidBlockText(label));
      }
    } else if (introducer == 0x2C) {
      DecodeImage();
    } else {
      Fail(InvalidBlockText(introducer));
    }
  }
}

void GifGrid::SkipSubBlocks() {
  for (uint8_t size = NextByte(); size != 0; size = NextByte())
    for (int i = 0; i < size; ++i) NextByte();
}

void GifGrid::DecodeImage() {
  uint8_t descriptor[9];
  for (uint8_t& b : descriptor) b = NextByte();
  row_ = column_ = 1;
  imageHeight_ = descriptor[6] | (descriptor[7] << 8);
  interlaced_ = (descriptor[8] & 0x40) != 0;
  if (descriptor[8] & 0x80) {
    const size_t entries = size_t(1) << ((descriptor[8] & 7) + 1);
    for (size_t i = 0; i < 3 * entries; ++i) NextByte();
  }
  minimumCodeSize_ = NextByte();
  // Roots carry their own number as pixel byte, so more than 8 bits of roots cannot be pixels.
  if (minimumCodeSize_ < 1 || minimumCodeSize_ > 8)
    Fail("invalid LZW minimum code size " + std::to_string(minimumCodeSize_));
  clearCode_ = 1 << minimumCodeSize_;
  endCode_ = clearCode_ + 1;
  codeSize_ = minimumCodeSize_ + 1;
  codeMask_ = (1 << codeSize_) - 1;
  bitBuffer_ = 0;
  bitCount_ = 0;
  firstCode_ = true;
  previousCode_ = currentCode_ = -1;
  ResetTable();

  bool ended = false;  // after the end code the rest of the image data is not looked at
  for (uint8_t size = NextByte(); size != 0; size = NextByte()) {
    for (int i = 0; i < size; ++i) {
      const uint8_t byte = NextByte();
      if (ended) continue;
      bitBuffer_ |= uint64_t(byte) << bitCount_;
      bitCount_ += 8;
      while (bitCount_ >= codeSize_) {
        const int32_t code = int32_t(bitBuffer_ & uint64_t(codeMask_));
        bitBuffer_ >>= codeSize_;
        bitCount_ -= codeSize_;
        previousCode_ = currentCode_;
        currentCode_ = code;
        const int32_t entries = int32_t(table_.size());
        if (code == clearCode_) {
          ResetTable();
          firstCode_ = true;
        } else if (code == endCode_) {
          bitBuffer_ = 0;
          bitCount_ = 0;
          ended = true;
        } else if (firstCode_) {
          // After a clear code only a root can follow: there is no previous string to extend.
          if (code > clearCode_) Fail("invalid LZW code " + std::to_string(code) + " after a clear code");
          EmitCode(code);
          firstCode_ = false;
        } else if (code < entries) {
          EmitCode(code);
          AddCode(previousCode_, FirstByte(code));
        } else if (code == entries) {
          // The code being defined: the previous string followed by its own first pixel.
          AddCode(previousCode_, FirstByte(previousCode_));
          EmitCode(code);
        } else {
          Fail("invalid LZW code " + std::to_string(code) + " (table holds " + std::to_string(entries) + ")");
        }
      }
    }
  }
}

void GifGrid::ResetTable() {
  table_.clear();
  table_.reserve(kMaxTableSize);
  for (int32_t i = 0; i <= clearCode_ + 1; ++i) table_.push_back({-1, uint8_t(i), uint8_t(i)});
  codeSize_ = minimumCodeSize_ + 1;
  codeMask_ = (1 << codeSize_) - 1;
}

void GifGrid::AddCode(int32_t prefix, uint8_t pixel) {
  const int32_t entries = int32_t(table_.size());
  // A full table takes no further entries until the next clear code (codes cannot address them).
  if (entries >= kMaxTableSize) return;
  if (prefix < 0 || prefix >= entries || prefix == clearCode_ || prefix == endCode_)
    Fail("invalid LZW code sequence");
  table_.push_back({prefix, pixel, table_[prefix].first});
  if (int32_t(table_.size()) == codeMask_ + 1 && codeSize_ <= 11) {
    ++codeSize_;
    codeMask_ = 2 * codeMask_ + 1;
  }
}

uint8_t GifGrid::FirstByte(int32_t code) const {
  if (code < 0 || code >= int32_t(table_.size())) Fail("invalid LZW code sequence");
  return table_[code].first;
}

void GifGrid::EmitCode(int32_t code) {
  if (code < 0 || code >= int32_t(table_.size())) Fail("invalid LZW code sequence");
  // Every prefix is an earlier entry, so the walk to the root ends within the table size.
  chain_.clear();
  for (int32_t c = code; c >= 0; c = table_[c].prefix) chain_.push_back(table_[c].pixel);
  for (size_t i = chain_.size(); i-- > 0;) PutPixel(chain_[i]);
}

void GifGrid::PutPixel(uint8_t pixel) {
  int32_t target = row_;
  if (interlaced_) {
    target = row_ > imageHeight_ ? screenHeight_ + 1 : 1 + InterlacedRow(row_ - 1, imageHeight_);
  }
  if (target > screenHeight_) Fail("image data exceed the image size");
  if (target >= window_.firstRow && target <= window_.lastRow && column_ >= window_.firstColumn &&
      column_ <= window_.lastColumn)
    matrix_[target][column_] = pixel == 255 ? kNodataValue : double(pixel);
  if (++column_ > screenWidth_) {
    column_ = 1;
    ++row_;
  }
}

namespace {

void CheckGeometry(double originX, double originY, double pixelSize) {
  if (!(pixelSize > 0) || !std::isfinite(pixelSize) || !std::isfinite(originX) || !std::isfinite(originY))
    Fail("invalid image geometry (origin or pixel size)");
}

// Image rows of the pixel centres nearest below (lower) and above (upper) the height y, rows counted
// from the top; pixels beyond the image border are those of the border.
std::pair<int32_t, int32_t> ImageRows(double y, double originY, double pixelSize, int32_t firstImageRow,
                                      int32_t height) {
  const double w = std::floor((y - (originY + 0.5 * pixelSize)) / pixelSize);
  return {Limit(double(height) - w, firstImageRow, height), Limit(double(height) - w - 1, firstImageRow, height)};
}

// Image columns of the pixel centres nearest left and right of x.
std::pair<int32_t, int32_t> ImageColumns(double x, double originX, double pixelSize, int32_t firstImageColumn,
                                         int32_t width) {
  const double u = std::floor((x - (originX + 0.5 * pixelSize)) / pixelSize);
  return {Limit(1.0 + u, firstImageColumn, width), Limit(2.0 + u, firstImageColumn, width)};
}

}  // namespace

GifGrid::Window GifGrid::ResampleWindow(int32_t width, int32_t height, double originX, double originY,
                                        double pixelSize, double xllcorner, double yllcorner, double cellsize,
                                        int32_t ncols, int32_t nrows) {
  CheckGeometry(originX, originY, pixelSize);
  if (width < 1 || height < 1) Fail("image without pixels");
  // Rows depend on y only and columns on x only: one pass over each is the whole window.
  Window w{height, 1, width, 1};
  for (int32_t row = 1; row <= nrows; ++row) {
    const auto [lower, upper] = ImageRows(yllcorner + double(nrows - row) * cellsize, originY, pixelSize, 1, height);
    w.firstRow = std::min({w.firstRow, lower, upper});
    w.lastRow = std::max({w.lastRow, lower, upper});
  }
  for (int32_t col = 1; col <= ncols; ++col) {
    const auto [left, right] = ImageColumns(xllcorner + double(col - 1) * cellsize, originX, pixelSize, 1, width);
    w.firstColumn = std::min({w.firstColumn, left, right});
    w.lastColumn = std::max({w.lastColumn, left, right});
  }
  if (w.firstRow > w.lastRow) w.firstRow = w.lastRow = 1;  // no model row: keep one image row
  if (w.firstColumn > w.lastColumn) w.firstColumn = w.lastColumn = 1;
  return w;
}

void GifGrid::Resample(double** image, int32_t firstImageColumn, int32_t width, int32_t firstImageRow,
                       int32_t height, double originX, double originY, double pixelSize, double xllcorner,
                       double yllcorner, double cellsize, double** target, int32_t firstColumn, int32_t ncols,
                       int32_t firstRow, int32_t nrows, double** mask) {
  CheckGeometry(originX, originY, pixelSize);
  if (width < firstImageColumn || height < firstImageRow) Fail("image without pixels");
  for (int32_t row = nrows; row >= firstRow; --row) {
    const double y = yllcorner + double(nrows - row) * cellsize;
    // Image row of the pixel centre nearest below the point, counted from the image's bottom.
    const auto [lower, upper] = ImageRows(y, originY, pixelSize, firstImageRow, height);
    const int32_t rowsBelow = height - lower;
    const double h = (y - ((rowsBelow + 0.5) * pixelSize + originY)) / pixelSize;
    const double* lowerRow = image[lower];
    const double* upperRow = image[upper];
    for (int32_t col = firstColumn; col <= ncols; ++col) {
      if (mask && mask[row][col] <= kNodataValue) {
        target[row][col] = mask[row][col];
        continue;
      }
      const double x = xllcorner + double(col - 1) * cellsize;
      const auto [left, right] = ImageColumns(x, originX, pixelSize, firstImageColumn, width);
      const double ll = lowerRow[left], lr = lowerRow[right], ul = upperRow[left], ur = upperRow[right];
      if (ll <= kNodataValue || lr <= kNodataValue || ul <= kNodataValue || ur <= kNodataValue) {
        target[row][col] = kNodataValue;
        continue;
      }
      const double g = (x - ((left - 1 + 0.5) * pixelSize + originX)) / pixelSize;
      target[row][col] = (1 - g) * (1 - h) * ll + g * (1 - h) * lr + (1 - g) * h * ul + g * h * ur;
    }
  }
}

void GifGrid::MapValues(double** grid, int32_t firstColumn, int32_t ncols, int32_t firstRow, int32_t nrows,
                        double f1, double x1, double f2, double x2, int32_t threshold) {
  for (int32_t r = firstRow; r <= nrows; ++r) {
    double* row = grid[r];
    for (int32_t c = firstColumn; c <= ncols; ++c) {
      const double v = row[c];
      if (v <= kNodataValue) continue;
      if (v == 0) row[c] = 0;
      else if (v <= threshold) row[c] = f1 * std::exp(x1 * v);
      else if (v <= 250) row[c] = f2 * std::exp(x2 * v);
      else row[c] = kNodataValue;
    }
  }
}
