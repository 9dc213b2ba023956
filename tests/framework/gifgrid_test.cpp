#include "framework/gifgrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "framework/modelobject.h"
#include "addresslimit.h"
#include "gifwriter.h"
#include "gridtest.h"

using testutil::GifOptions;
using testutil::GridFixture;
using testutil::MakeGif;
using testutil::WriteFile;
using namespace std::string_literals;

namespace {

std::vector<uint8_t> RandomPixels(size_t n, int colours, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> p(n);
  for (auto& v : p) v = uint8_t(gen() % unsigned(colours));
  return p;
}

}  // namespace

TEST(GifGrid, DecodesImages) {
  struct Case {
    const char* label;
    int width, height;
    std::vector<uint8_t> pixels;
    GifOptions options;
  };
  std::vector<uint8_t> ramp(12 * 10);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t((i * 7) % 254);
  std::vector<uint8_t> runs(40 * 30, 3);  // long runs: strings of the code being defined
  for (size_t i = 0; i < runs.size(); i += 97) runs[i] = 255;
  GifOptions twoColour;
  twoColour.minCodeSize = 2;
  GifOptions deferred;
  deferred.clearWhenFull = false;
  GifOptions extended;
  extended.extensions = true;
  GifOptions interlaced;
  interlaced.interlace = true;
  GifOptions local;
  local.localTable = true;
  local.extensions = true;
  const Case cases[] = {
      // 256 colours: codes from 9 bits up to 12, the table fills and is cleared again.
      {"8 bit", 100, 100, RandomPixels(100 * 100, 256, 1), {}},
      {"8 bit, deferred clear", 100, 100, RandomPixels(100 * 100, 256, 2), deferred},
      {"2 colours", 17, 9, RandomPixels(17 * 9, 2, 3), twoColour},
      {"runs", 40, 30, runs, {}},
      {"extensions", 12, 10, ramp, extended},
      {"interlaced", 12, 10, ramp, interlaced},
      {"interlaced, one row", 5, 1, RandomPixels(5, 256, 4), interlaced},
      {"local colour table", 12, 10, ramp, local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::ScratchDir dir;
    const std::string path = dir.file("a.gif");
    WriteFile(path, MakeGif(c.width, c.height, c.pixels, c.options));
    GifGrid gif(path);
    int32_t w = 0, h = 0;
    gif.ReadSize(&w, &h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    memory_handling mem;
    double** image = mem.matrix(1, h, 1, w, 0);
    gif.Decode(image);
    int wrong = 0;
    for (int r = 1; r <= h; ++r)
      for (int col = 1; col <= w; ++col) {
        const uint8_t p = c.pixels[size_t((r - 1) * w + col - 1)];
        wrong += image[r][col] != (p == 255 ? -9999.0 : double(p));
      }
    EXPECT_EQ(wrong, 0);
    mem.FreeMatrix(image, 1, h, 1, w);
  }
}

TEST(GifGrid, BrokenFilesEndWithCode22AndTheDecoderText) {
  const std::vector<uint8_t> pixels = RandomPixels(6 * 4, 4, 5);
  GifOptions brokenControl;
  brokenControl.minCodeSize = 2;
  brokenControl.beforeImage = std::string("\x21\xF9\x04\x00\x0A\x00\x00\x05", 8);
  GifOptions badLabel;
  badLabel.minCodeSize = 2;
  badLabel.beforeImage = "\x21\x2A";
  GifOptions badBlock;
  badBlock.minCodeSize = 2;
  badBlock.beforeImage = "\x07";
  GifOptions noTrailer;
  noTrailer.minCodeSize = 2;
  noTrailer.trailer = false;
  std::string tooManyPixels = MakeGif(6, 4, pixels, [] { GifOptions o; o.minCodeSize = 2; return o; }());
  tooManyPixels[8] = 3;  // the screen becomes 6 x 3
  // A code far beyond the table right after the first pixel: clear (4), 0, then 13 with 3-bit codes.
  const std::string badCode = "GIF89a\x02\x00\x02\x00\x81\x00\x00"s + std::string(12, '\0') +
                              ",\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x02\x04\x00\x00;"s;
  std::string badCodeFile = badCode;
  // codes 4, 0, 7 at 3 bits: 100 000 111 -> byte 0 = 0b11000100 = 0xC4, byte 1 = 0b1 (then zeros)
  badCodeFile[badCodeFile.size() - 4] = char(0xC4);
  badCodeFile[badCodeFile.size() - 3] = char(0x01);
  const std::pair<std::string, std::string> cases[] = {
      {MakeGif(6, 4, pixels, brokenControl), "Graphics COntrol extension found, but block end not found as 0x00 after 4 bytes\n"},
      {MakeGif(6, 4, pixels, badLabel), "invalid extension type ID \"0x2A\" found"},
      {MakeGif(6, 4, pixels, badBlock), "invalid extension type ID \"0x7\" found"},
      {MakeGif(6, 4, pixels, noTrailer), "unexpected end of file before the trailer"},
      {tooManyPixels, "image data exceed the image size"},
      {badCodeFile, "invalid LZW code 7 (table holds 6)"},
      {"GIF89a\x00\x00\x04\x00"s, "image without pixels"},
  };
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(text);
    GridFixture f(3, 2);
    f.model.SetGifGeometry(nullptr, 1000, 2000, 100);
    WriteFile(f.Path("b.gif"), content);
    double** g = nullptr;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("b.gif", &g, 0, true, false, 0, false, true, false); }), 22);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(f.TakeConsole(), "error reading GIF " + f.Path("b.gif") + " (" + text + ")\n");
  }
}

// Bilinear resampling reproduces a linear field exactly at the cell corners; outside the image the
// border values are carried on, a nodata pixel spoils its stencil, and the mask wins.
TEST(GifGrid, ResampleLinearRamp) {
  const int width = 8, height = 6;
  const double pixelSize = 10;  // image from (0, 0) to (80, 60)
  memory_handling mem;
  double** image = mem.matrix(1, height, 1, width, 0);
  // Pixel centre (x, y) = (10 j - 5, 10 (height - i) + 5) holds 0.3 x + 0.7 y - 5.
  for (int i = 1; i <= height; ++i)
    for (int j = 1; j <= width; ++j) image[i][j] = 3 * (j - 1) + 7 * (height - i);
  auto linear = [](double x, double y) { return 0.3 * x + 0.7 * y - 5; };

  struct Case {
    double xll, yll, cellsize;
    std::function<double(double, double)> expected;
  };
  const Case cases[] = {
      {12, 9, 7, linear},
      {5, 5, 10, linear},  // corners on pixel centres
      // West of the image: both columns are the first, the rows are still interpolated.
      {-40, 9, 7, [&](double, double y) { return linear(5, y); }},
  };
  for (const Case& c : cases) {
    const int ncols = 5, nrows = 4;
    double** target = mem.matrix(1, nrows, 1, ncols, 0);
    GifGrid::Resample(image, 1, width, 1, height, 0, 0, pixelSize, c.xll, c.yll, c.cellsize, target, 1, ncols, 1, nrows,
                      nullptr);
    for (int r = 1; r <= nrows; ++r)
      for (int col = 1; col <= ncols; ++col) {
        const double x = c.xll + (col - 1) * c.cellsize, y = c.yll + (nrows - r) * c.cellsize;
        if (c.xll < 0 && x > 5) continue;
        EXPECT_NEAR(target[r][col], c.expected(x, y), 1e-9) << x << " " << y;
      }
    mem.FreeMatrix(target, 1, nrows, 1, ncols);
  }

  // Nodata pixel (row 3, column 4), centre (35, 35): the cells whose four pixels include it.
  image[3][4] = -9999;
  double** target = mem.matrix(1, 4, 1, 5, 0);
  double** mask = mem.matrix(1, 4, 1, 5, 0);
  mask[4][5] = -9999;
  GifGrid::Resample(image, 1, width, 1, height, 0, 0, pixelSize, 12, 9, 7, target, 1, 5, 1, 4, mask);
  for (int r = 1; r <= 4; ++r)
    for (int col = 1; col <= 5; ++col) {
      const double x = 12 + (col - 1) * 7.0, y = 9 + (4 - r) * 7.0;
      const bool stencil = x >= 25 && x < 45 && y >= 25 && y < 45;
      if (r == 4 && col == 5) {
        EXPECT_EQ(target[r][col], -9999);
      } else if (stencil) {
        EXPECT_EQ(target[r][col], -9999) << x << " " << y;
      } else {
        EXPECT_NEAR(target[r][col], linear(x, y), 1e-9) << x << " " << y;
      }
    }
  mem.FreeMatrix(target, 1, 4, 1, 5);
  mem.FreeMatrix(mask, 1, 4, 1, 5);
  mem.FreeMatrix(image, 1, height, 1, width);
}

TEST(GifGrid, MapValues) {
  const double f1 = 0.5, x1 = 0.03, f2 = 2, x2 = 0.01;
  const std::pair<double, double> cases[] = {
      {0, 0},        {127, f1 * std::exp(x1 * 127)}, {128, f2 * std::exp(x2 * 128)}, {250, f2 * std::exp(x2 * 250)},
      {251, -9999},  {-5, f1 * std::exp(x1 * -5)},   {-9999, -9999},                 {-20000, -20000},
      {1, f1 * std::exp(x1)}};
  memory_handling mem;
  double** g = mem.matrix(1, 1, 1, 9, 0);
  for (int i = 0; i < 9; ++i) g[1][i + 1] = cases[i].first;
  GifGrid::MapValues(g, 1, 9, 1, 1, f1, x1, f2, x2, 127);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(g[1][i + 1], cases[i].second) << cases[i].first;
  mem.FreeMatrix(g, 1, 1, 1, 9);
}

// The whole way through ReadGrid: cell corners on pixel centres take the pixel values, which are then
// mapped; the mask keeps its nodata.
TEST(GifGrid, ReadAsGrid) {
  GridFixture f(4, 3, 1050, 2050, 100);
  const std::vector<uint8_t> pixels{0, 10, 20, 30, 200, 210, 220, 255, 1, 2, 3, 4};
  for (bool extensions : {false, true}) {
    GifOptions o;
    o.extensions = extensions;
    WriteFile(f.Path("p.gif"), MakeGif(4, 3, pixels, o));
    modelobject& m = f.model;
    double** mask = f.NewGrid(1);
    mask[3][1] = -9999;
    m.SetGifGeometry(mask, 1000, 2000, 100);
    m.gifF1 = 2;
    m.gifX1 = 0.01;
    m.gifF2 = 3;
    m.gifX2 = 0.001;
    m.gifThreshold = 100;
    double** g = nullptr;
    m.ReadGrid("p.gif", &g, 0, true, false, 0, false, true, false);
    f.Adopt(g);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        const double p = pixels[size_t((r - 1) * 4 + c - 1)];
        double expected = p == 0 ? 0 : p <= 100 ? 2 * std::exp(0.01 * p) : 3 * std::exp(0.001 * p);
        // The cell corner lies on the pixel centre, but the stencil holds the pixels to the right and
        // above too, so the nodata pixel (2, 4) spoils the cells (2..3, 3..4).
        if ((r == 2 || r == 3) && (c == 3 || c == 4)) expected = -9999;
        if (r == 3 && c == 1) expected = -9999;
        EXPECT_NEAR(g[r][c], expected, 1e-12) << r << "," << c;
      }
    EXPECT_EQ(m.headerBuffer[0], 4);
  }
}

// An image smaller than its screen leaves pixels that no image data cover: they are nodata, not 0
// (which the mapping turns into zero rain).
TEST(GifGrid, PixelsTheImageDoesNotCoverAreNodata) {
  testutil::ScratchDir dir;
  const std::vector<uint8_t> pixels{5, 6, 7, 8};
  std::string bytes = MakeGif(4, 1, pixels);
  bytes[8] = 3;  // screen 4 x 3, image 4 x 1
  WriteFile(dir.file("a.gif"), bytes);
  GifGrid gif(dir.file("a.gif"));
  int32_t w = 0, h = 0;
  gif.ReadSize(&w, &h);
  ASSERT_EQ(h, 3);
  memory_handling mem;
  double** image = mem.matrix(1, h, 1, w, 0);
  gif.Decode(image);
  for (int col = 1; col <= 4; ++col) {
    EXPECT_EQ(image[1][col], pixels[size_t(col - 1)]);
    EXPECT_EQ(image[2][col], -9999);
    EXPECT_EQ(image[3][col], -9999);
  }
  mem.FreeMatrix(image, 1, h, 1, w);
}

// Resampling from the window that ResampleWindow gives, decoded with the windowed Decode, equals
// resampling from the whole image, for model extents inside, across and outside the image.
TEST(GifGrid, WindowHoldsEveryPixelResamplingReads) {
  const int width = 23, height = 17;
  const std::vector<uint8_t> pixels = RandomPixels(size_t(width * height), 250, 7);
  testutil::ScratchDir dir;
  WriteFile(dir.file("w.gif"), MakeGif(width, height, pixels));
  struct Case {
    double xll, yll, cellsize;
  };
  const double originX = 1000, originY = 2000, pixelSize = 10;  // image from (1000, 2000) to (1230, 2170)
  const Case cases[] = {{1052, 2031, 7}, {1003, 2004, 3.3}, {950, 1950, 25}, {1200, 2150, 9},
                        {5000, 9000, 10}, {0, 0, 1}, {1100.5, 2080.25, 0.7}};
  memory_handling mem;
  GifGrid whole(dir.file("w.gif"));
  int32_t w = 0, h = 0;
  whole.ReadSize(&w, &h);
  double** image = mem.matrix(1, h, 1, w, 0);
  whole.Decode(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xll);
    const int ncols = 6, nrows = 5;
    const GifGrid::Window win =
        GifGrid::ResampleWindow(w, h, originX, originY, pixelSize, c.xll, c.yll, c.cellsize, ncols, nrows);
    ASSERT_GE(win.firstRow, 1);
    ASSERT_LE(win.lastRow, h);
    ASSERT_GE(win.firstColumn, 1);
    ASSERT_LE(win.lastColumn, w);
    GifGrid part(dir.file("w.gif"));
    part.ReadSize(&w, &h);
    double** windowed = mem.matrix(win.firstRow, win.lastRow, 1, win.lastColumn, h);
    part.Decode(windowed, win);
    double** expected = mem.matrix(1, nrows, 1, ncols, 0);
    double** got = mem.matrix(1, nrows, 1, ncols, 0);
    GifGrid::Resample(image, 1, w, 1, h, originX, originY, pixelSize, c.xll, c.yll, c.cellsize, expected, 1, ncols, 1,
                      nrows, nullptr);
    GifGrid::Resample(windowed, win.firstColumn, w, win.firstRow, h, originX, originY, pixelSize, c.xll, c.yll,
                      c.cellsize, got, 1, ncols, 1, nrows, nullptr);
    for (int r = 1; r <= nrows; ++r)
      for (int col = 1; col <= ncols; ++col) EXPECT_EQ(got[r][col], expected[r][col]) << r << "," << col;
    mem.FreeMatrix(expected, 1, nrows, 1, ncols);
    mem.FreeMatrix(got, 1, nrows, 1, ncols);
    mem.FreeMatrix(windowed, win.firstRow, win.lastRow, 1, win.lastColumn);
  }
  mem.FreeMatrix(image, 1, h, 1, w);
}

// A 65535 x 65535 screen (34 GB of doubles) with a few pixels of data reads in a process limited to a few
// gigabytes of address space more than it already has: only the window around the model is kept, and
// the pixels the data do not reach are nodata.
TEST(GifGridDeathTest, HugeScreenTakesOnlyTheWindowAroundTheModel) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit would leave";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GridFixture f(3, 2, 1000, 2000, 100);
  std::string bytes = MakeGif(4, 1, {1, 2, 3, 4});
  bytes[6] = bytes[7] = bytes[8] = bytes[9] = char(0xFF);
  WriteFile(f.Path("huge.gif"), bytes);
  // The model lies at the image's top left: the corners of model row 1 on the centres of image row 1,
  // those of model row 2 on image row 2, which the data do not reach.
  f.model.SetGifGeometry(nullptr, 1000 - 50, 2100 - 65534.5 * 100, 100);
  f.model.gifF1 = 1;
  f.model.gifX1 = 1;
  f.model.gifThreshold = 100;  // pixel value v becomes e^v
  EXPECT_EXIT(
      {
        testutil::LimitAddressSpace(rlim_t(4) << 30);
        double** g = nullptr;
        const int code = f.CodeOf([&] { f.model.ReadGrid("huge.gif", &g, 0, true, false, 0, false, true, false); });
        bool nodataBelowTheData = code == 0 && g[1][1] == std::exp(1.0) && g[1][2] == std::exp(2.0);
        for (int c = 1; c <= 3 && nodataBelowTheData; ++c) nodataBelowTheData = g[2][c] == -9999;
        testutil::EndDeathTestChild(code != 0 ? 10 + code : nodataBelowTheData ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}
