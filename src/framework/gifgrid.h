// GIF images read as grids (radar rainfall and the like): the first image of a file is decoded into a
// matrix of palette indices, resampled bilinearly onto the model grid and mapped to physical values.
// Decoding errors are thrown as a text (std::string); the grid reader reports them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class GifGrid {
public:
  explicit GifGrid(const std::string& fileName);
  ~GifGrid();
  GifGrid(const GifGrid&) = delete;
  GifGrid& operator=(const GifGrid&) = delete;

  // The part of an image that resampling onto a model extent can look at: image rows firstRow..lastRow
  // and columns firstColumn..lastColumn (1-based, rows from the top).
  struct Window {
    int32_t firstRow, lastRow, firstColumn, lastColumn;
  };

  // Screen width and height from the logical screen descriptor.
  void ReadSize(int32_t* width, int32_t* height);
  // Fills matrix rows 1..height, columns 1..width (the size ReadSize returned) with the palette index
  // of each pixel, or -9999 for index 255. Pixels the image data do not cover (an image smaller than
  // its screen) are -9999 too.
  void Decode(double** matrix);
  // The same for the window only: the matrix holds the window's rows and columns 1..lastColumn, and
  // pixels outside the window are decoded but not kept.
  void Decode(double** matrix, const Window& window);

  // The window of a width x height image that Resample reads for the given geometry and model extent;
  // throws the decoder text on a geometry that cannot place the image. Needs no allocation, so a
  // screen size in a header never decides alone how much memory is taken.
  static Window ResampleWindow(int32_t width, int32_t height, double originX, double originY, double pixelSize,
                               double xllcorner, double yllcorner, double cellsize, int32_t ncols, int32_t nrows);

  // Bilinear resampling of the image onto the target grid; the image's lower left corner lies at
  // (originX, originY), a pixel is pixelSize wide. A mask value at or below -9999 is copied instead.
  static void Resample(double** image, int32_t firstImageColumn, int32_t width, int32_t firstImageRow,
                       int32_t height, double originX, double originY, double pixelSize, double xllcorner,
                       double yllcorner, double cellsize, double** target, int32_t firstColumn, int32_t ncols,
                       int32_t firstRow, int32_t nrows, double** mask);
  // Palette values to physical values: two exponential branches split at the threshold, above 250
  // nodata, 0 stays 0.
  static void MapValues(double** grid, int32_t firstColumn, int32_t ncols, int32_t firstRow, int32_t nrows,
                        double f1, double x1, double f2, double x2, int32_t threshold);

  // LZW table operations of Decode.
  void EmitCode(int32_t code);
  uint8_t FirstByte(int32_t code) const;
  void AddCode(int32_t prefix, uint8_t pixel);
  void ResetTable();

private:
  struct Entry {
    int32_t prefix;  // -1 for a root
    uint8_t pixel;
    uint8_t first;   // first pixel of the code's string
  };

  uint8_t NextByte();
  void ReadFile();
  void SkipSubBlocks();
  void DecodeImage();
  void PutPixel(uint8_t pixel);

  std::string fileName_;
  std::vector<uint8_t> data_;  // the whole file
  size_t pos_ = 0;
  int32_t screenWidth_ = 0, screenHeight_ = 0;  // as returned by ReadSize: the matrix size
  uint8_t packed_ = 0;

  // LZW state.
  std::vector<Entry> table_;
  std::vector<uint8_t> chain_;  // pixels of one code, last first
  int32_t minimumCodeSize_ = 0;
  int32_t codeSize_ = 0;
  int32_t codeMask_ = 0;
  int32_t clearCode_ = 0, endCode_ = 0;
  int32_t previousCode_ = -1, currentCode_ = -1;
  uint64_t bitBuffer_ = 0;
  int32_t bitCount_ = 0;
  bool firstCode_ = true;

  // Output.
  double** matrix_ = nullptr;
  Window window_{};
  int32_t row_ = 1, column_ = 1;
  int32_t decodedRow_ = 0;  // rows completed in decoding order
  bool interlaced_ = false;
  int32_t imageHeight_ = 0;
};
