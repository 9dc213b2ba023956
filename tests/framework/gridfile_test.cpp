/*
 * Checks how grids (one value per cell) and stacks (several levels per cell) are formatted,
 * written, read back and refused. The first tests exercise the number formatter and parser alone.
 * The others set up a fixture with a model of a given extent, write real files through the model
 * or as hand-made bytes, and compare the values, the exact file contents, the fatal code and the
 * exact console text. The fixture's console text is taken after a failing call, so a later
 * comparison sees only what was printed since. Grid rows and columns count from 1, stack levels
 * from 0.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <csignal>
#include <filesystem>

#include "framework/gridtext.h"
#include "framework/modelobject.h"
#include "addresslimit.h"
#include "gridtest.h"

using testutil::BinaryFile;
using testutil::DoublesAt;
using testutil::FloatsAt;
using testutil::GridFixture;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// The messages about grid measures show just the end of a long path, so the expected text is cut
// the same way. A path of 40 characters loses its first five; one of 35 or fewer stays whole.
std::string Tail35(const std::string& s) { return s.size() > 35 ? s.substr(s.size() - 35) : s; }

std::string AsciiGrid(const std::string& header, const std::string& rows) { return header + rows; }

// These numbers have to agree with the fixture's defaults (corner 1000/2000, cell size 100, nodata
// -9999) and with an extent of 4 columns by 3 rows, since the reader compares the header with the
// model. Tests that use this header therefore build GridFixture f(4, 3).
const char* kHeader43 = "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n";
const char* kRows43 = "1 2 3 4\n5 6 7 8\n9 10 11 12\n";

}  // namespace

// The C library's "%g" is the reference, so the test holds no expected texts of its own. Files
// written with the formatter stay comparable byte by byte only as long as the two agree.
TEST(GridText, GeneralFormatIsByteIdenticalToPrintf) {
  // The list crosses the places where "%g" changes its notation: 1e-4 stays 0.0001 but 1e-5
  // becomes 1e-05, and 123456 keeps its digits while 1234567 becomes 1.23457e+06. 999999.5 has six
  // leading nines and carries over into 1e+06. 5e-324 and 2.5e-310 are subnormal, and -0.0 must
  // keep its sign.
  const double values[] = {0.0,     -0.0,      1e-5,       123456,      1234567,    0.1,       1e21,
                           -9999,   1e-4,      0.0001234,  999999.5,    9999995,    -1.5e-300, 5e-324,
                           DBL_MIN, DBL_MAX,   -DBL_MAX,   1.0 / 3,     2.5e-310,   100000,    1e6,
                           0.5,     123.4565,  -0.000999,  4.9999995e7, 1e100,      1e-100,    65536.25};
  for (double v : values) {
    char expected[64], got[64];
    // FormatGeneral6 returns the position after its last character, and the test puts the
    // terminator there itself; without it the string comparison would run into uninitialised
    // bytes.
    std::snprintf(expected, sizeof expected, "%g", v);
    *FormatGeneral6(got, got + sizeof got, v) = '\0';
    EXPECT_STREQ(got, expected) << v;
  }
  // A sweep across magnitudes and rounding boundaries.
  for (int e = -320; e <= 308; e += 7)
    for (double m : {1.0, 1.2345649999, 9.999995, 9.9999949, 5.55555}) {
      // The exponent starts at -320, where the products are subnormal, and its steps of 7 end at
      // 303, so no product overflows to infinity.
      const double v = m * std::pow(10.0, e);
      char expected[64], got[64];
      std::snprintf(expected, sizeof expected, "%g", v);
      *FormatGeneral6(got, got + sizeof got, v) = '\0';
      // This check ends the test at the first difference, because one wrong rounding rule would
      // otherwise be reported for a large part of the sweep.
      ASSERT_STREQ(got, expected) << v;
    }
}

// Header numbers use the short text where it reads back to the same double and more digits where
// it does not: 1000 stays "1000", but 1234567 is written out instead of the 1.23457e+06 that a
// cell value would get. A rounded corner or cell size would no longer fit the model's extent.
TEST(GridText, HeaderNumbersReadBackExactlyAndKeepPrintfTextWhereExact) {
  const std::pair<double, const char*> cases[] = {
      {1000, "1000"}, {0.5, "0.5"}, {-9999, "-9999"}, {1e21, "1e+21"}, {3456789.5, "3456789.5"},
      {0.1, "0.1"},   {1234567, "1234567"}, {5234567.25, "5234567.25"}, {0.008333333333333333, "0.008333333333333333"}};
  for (auto [v, text] : cases) {
    EXPECT_EQ(FormatHeaderNumber(v), text);
    EXPECT_EQ(std::strtod(FormatHeaderNumber(v).c_str(), nullptr), v);
  }
}

// Each successful call moves p behind the number it read, so the loop walks through one text
// holding spaces, a tab, a line end, a sign, a hexadecimal number and an infinity. The parser
// itself takes the 7 from "7abc" and stops before the letters; that glued text and infinities are
// errors in a grid is decided by the grid reader, as the ReadErrors test shows.
TEST(GridText, ParsesLikeScanf) {
  const char text[] = " 1.5\t-2e3\n+4 0x10 inf 7abc";
  const char* p = text;
  // The end lies before the terminating zero, so the parser is given the characters of the text
  // alone.
  const char* end = text + sizeof text - 1;
  double v;
  for (double expected : {1.5, -2000.0, 4.0, 16.0, HUGE_VAL, 7.0}) {
    ASSERT_TRUE(ParseScanfDouble(p, end, v));
    EXPECT_EQ(v, expected);
  }
  // A failed call must leave p where it was, so that the caller can still look at the text that is
  // no number.
  EXPECT_FALSE(ParseScanfDouble(p, end, v));  // "abc"
  EXPECT_STREQ(p, "abc");
}

// Grids and stacks written in every encoding read back to the same values, and a grid read and written
// again gives the same bytes.
TEST(GridFiles, RoundTripInEveryEncoding) {
  // The cases below use three combinations: text, binary doubles and binary floats.
  struct Case {
    bool ascii, asDouble;
  };
  struct Extent {
    double xll, yll, cellsize;
  };
  // Coordinates that six digits (or a float) cannot hold, a cell size of 30 arc seconds, and origins whose
  // float rounding crosses a whole number or moves by more than a small cell.
  for (Extent x : {Extent{3456789.5, 5234567.25, 12.5}, Extent{10.2, 47.3, 1.0 / 120},
                   Extent{999.99999999, -0.0000000001, 0.1}, Extent{16777217.3, 4194303.9999999, 1.0 / 3},
                   Extent{-1e-9, 2.9999999999, 1e-4}})
  for (Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(c.ascii ? "ascii" : c.asDouble ? "double" : "float");
    GridFixture f(4, 3, x.xll, x.yll, x.cellsize);
    modelobject& m = f.model;
    double** g = f.NewGrid(0);
    const double values[3][4] = {{1.5, -3.25, 123456, 0.125}, {-9999, 1e-05, 0, 65536}, {2.5e-3, -7, 1e21, 42}};
    // The model's rows and columns count from 1 and the local array's from 0, hence the shift by
    // one.
    for (int r = 1; r <= 3; ++r)
      for (int col = 1; col <= 4; ++col) g[r][col] = values[r - 1][col - 1];
    m.WriteGrid("a.grd", g, c.ascii, c.asDouble);

    double** back = nullptr;
    // The fourth argument asks ReadGrid to allocate the grid, so back may start as null. The later
    // read of c.grd passes false and fills the same grid again; with false a null pointer is an
    // error.
    m.ReadGrid("a.grd", &back, 0, true, false, 0, false, true, false);
    f.Adopt(back);
    // Float files hold the values rounded to floats.
    auto stored = [&](double v) {
      // Gives the value that a file of the current encoding can hold: the double itself, the
      // nearest float, or six significant digits. The stack value 1e-05 + 100 shows the need for
      // it: it is 100.00001 as a double but comes back from text as 100.
      if (c.asDouble) return v;
      if (!c.ascii) return double(float(v));
      char text[32];
      std::snprintf(text, sizeof text, "%g", v);
      return std::strtod(text, nullptr);
    };
    for (int r = 1; r <= 3; ++r)
      for (int col = 1; col <= 4; ++col) EXPECT_EQ(back[r][col], stored(values[r - 1][col - 1])) << r << "," << col;
    // The reader keeps the floor of the corner as the file holds it.
    EXPECT_EQ(m.headerBuffer[2], std::floor(c.ascii || c.asDouble ? x.xll : double(float(x.xll))));
    m.WriteGrid("b.grd", back, c.ascii, c.asDouble);
    // Equal bytes also show that the floored corner in headerBuffer does not reach the next file:
    // b.grd carries the same corner as a.grd, fraction included.
    EXPECT_EQ(ReadFile(f.Path("a.grd")), ReadFile(f.Path("b.grd")));

    // A missing row is written as nodata.
    double* saved = g[2];
    // Only the row pointer is taken out for the write; it is put back right afterwards so that the
    // row is not lost to the grid that holds it.
    g[2] = nullptr;
    m.WriteGrid("c.grd", g, c.ascii, c.asDouble);
    g[2] = saved;
    m.ReadGrid("c.grd", &back, 0, false, false, 0, false, true, false);
    for (int col = 1; col <= 4; ++col) EXPECT_EQ(back[2][col], -9999);
    // A value from the row after the missing one shows that the missing row still took its full
    // place in the file and nothing moved up.
    EXPECT_EQ(back[3][3], stored(1e21));

    // Stacks: L + 1 values per cell.
    double*** s = m.Matrix3D(1, 3, 1, 4, 2, 3);
    for (int r = 1; r <= 3; ++r)
      for (int col = 1; col <= 4; ++col)
        for (int l = 0; l <= 2; ++l) s[r][col][l] = values[r - 1][col - 1] + 100 * l;
    m.WriteStack("s.stk", s, 2, c.ascii, c.asDouble);
    double*** t = nullptr;
    // The result is the highest level as well, so it is 2 although each cell holds three values.
    EXPECT_EQ(m.ReadStack("s.stk", &t, true), 2);
    for (int r = 1; r <= 3; ++r)
      for (int col = 1; col <= 4; ++col)
        for (int l = 0; l <= 2; ++l) EXPECT_EQ(t[r][col][l], stored(s[r][col][l]));
    m.WriteStack("t.stk", t, 2, c.ascii, c.asDouble);
    EXPECT_EQ(ReadFile(f.Path("s.stk")), ReadFile(f.Path("t.stk")));
    m.FreeMatrix3D(t, 1, 3);
    // A missing stack row is nodata at every level.
    double** savedRow = s[1];
    s[1] = nullptr;
    m.WriteStack("u.stk", s, 2, c.ascii, c.asDouble);
    s[1] = savedRow;
    m.ReadStack("u.stk", &t, true);
    // The filler is plain -9999 on level 2 too, without the 100 per level that the test added to
    // its own values.
    EXPECT_EQ(t[1][4][2], -9999);
    // Here -9999 was an ordinary input that became -9899 on level 1. It must come back as that
    // number and not be taken for nodata.
    EXPECT_EQ(t[2][1][1], -9999 + 100);
    m.FreeMatrix3D(t, 1, 3);
    m.FreeMatrix3D(s, 1, 3);
  }
}

// Fixes the text layout byte by byte: tabs between name and number and between the cells of a row,
// one line per row, and no trailing tab.
TEST(GridFiles, AsciiLayout) {
  GridFixture f(3, 2, 3456789.5, 100, 0.5);
  modelobject& m = f.model;
  double** g = f.NewGrid(0);
  // The same file shows both number rules: this cell is cut to six digits, 1.23457e+06, while the
  // corner 3456789.5 in the header keeps all of its digits.
  g[1][1] = 1234567;
  g[1][2] = -0.0;
  g[1][3] = 0.1;
  g[2][1] = 1e-5;
  g[2][2] = 123456;
  g[2][3] = -9999;
  m.WriteGrid("a.asc", g, true, false);
  EXPECT_EQ(ReadFile(f.Path("a.asc")),
            "ncols\t3\nnrows\t2\nxllcorner\t3456789.5\nyllcorner\t100\ncellsize\t0.5\nnodata_value\t-9999\n"
            "1.23457e+06\t-0\t0.1\n1e-05\t123456\t-9999\n");
  double*** s = m.Matrix3D(1, 2, 1, 3, 1, 2);
  // The last level of the last cell is set, so its value has to be the last line of the file,
  // which pins the order in which the cells and levels are written.
  s[2][3][1] = 2.5;
  m.WriteStack("a.stk", s, 1, true, false);
  const auto lines = testutil::Lines(ReadFile(f.Path("a.stk")));
  // Twelve header lines are followed by one line per value: 2 rows times 3 columns times 2 levels,
  // 24 lines in all.
  ASSERT_EQ(lines.size(), 12u + 2 * 3 * 2);
  EXPECT_EQ(lines[0], "stack_ncols\t3");
  EXPECT_EQ(lines[2], "xll\t3456789.5");
  EXPECT_EQ(lines[11], "numlevels\t1");
  EXPECT_EQ(lines.back(), "2.5");
  m.FreeMatrix3D(s, 1, 2);
}

// Header values 7 to 12 of a binary grid: the statistic of the written values over the active columns,
// weighted by the relative cell area where one is set.
TEST(GridFiles, BinaryHeaderStatistic) {
  {
    GridFixture f(3, 1);
    double** g = f.NewGrid(0);
    g[1][1] = 1, g[1][2] = 2, g[1][3] = 3;
    f.model.WriteGrid("d.bin", g, false, true);
    const std::string bytes = ReadFile(f.Path("d.bin"));
    // The header has twelve numbers of the same type as the data: 12 * 8 = 96 bytes, then three
    // doubles of 8 bytes. The second half of the header starts at byte 48.
    ASSERT_EQ(bytes.size(), 96u + 24);
    // The order is count, minimum, maximum, sum, mean and standard deviation. For 1, 2, 3 the
    // squares add up to 14, and 14 - 6 * 6 / 3 = 2 divided by 3 - 1 gives a deviation of 1.
    EXPECT_EQ(DoublesAt(bytes, 48, 6), (std::vector<double>{3, 1, 3, 6, 2, 1}));
    EXPECT_EQ(DoublesAt(bytes, 0, 6), (std::vector<double>{3, 1, 1000, 2000, 100, -9999}));
    g[1][2] = -9999;
    f.model.WriteGrid("f.bin", g, false, false);
    const std::string floats = ReadFile(f.Path("f.bin"));
    ASSERT_EQ(floats.size(), 48u + 12);
    // The nodata cell is left out of the statistic: two cells, 1 to 3, sum 4, mean 2. With just
    // these two values the deviation is expected as nodata. All offsets are half of those in the
    // double file, since the header numbers are floats too.
    EXPECT_EQ(FloatsAt(floats, 24, 6), (std::vector<double>{2, 1, 3, 4, 2, -9999}));
  }
  {
    // Weighted, over the row extents only; a row without active columns counts whole.
    GridFixture f(4, 3);
    double** g = f.NewGrid(0);
    double** area = f.NewGrid(0);
    f.model.relCellArea = area;
    // Row 1 counts columns 2 and 3, row 2 has no active column, and row 3 counts column 4 only.
    // The areas are 0.75 + 0.875 for row 1 and 1.0 for row 3, and row 2 adds four cells of weight
    // 1, so the total weight is 6.625.
    f.extents[1] = {2, 3};
    f.extents[2] = {1, 0};
    f.extents[3] = {4, 4};
    double w = 0, sum = 0, squares = 0, lo = 1e9, hi = -1e9;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        g[r][c] = r * 3.5 - c * 1.25;
        area[r][c] = 0.5 + 0.125 * c;
        const RowExtent e = f.extents[r];
        // An extent whose last column is below 1 means that the row has no active columns. Its
        // cells are then all counted, with weight 1 instead of their area.
        const bool counted = e.last < 1 || (c >= e.first && c <= e.last);
        if (!counted) continue;
        const double weight = e.last < 1 ? 1.0 : area[r][c];
        w += weight;
        sum += g[r][c] * weight;
        squares += g[r][c] * g[r][c] * weight;
        lo = std::min(lo, g[r][c]);
        hi = std::max(hi, g[r][c]);
      }
    f.model.WriteGrid("w.bin", g, false, true);
    const auto h = DoublesAt(ReadFile(f.Path("w.bin")), 48, 6);
    EXPECT_DOUBLE_EQ(h[0], w);
    EXPECT_DOUBLE_EQ(h[1], lo);
    EXPECT_DOUBLE_EQ(h[2], hi);
    EXPECT_DOUBLE_EQ(h[3], sum);
    EXPECT_DOUBLE_EQ(h[4], sum / w);
    // The deviation divides by the total weight less one, so the weight has to be above 1 for this
    // formula. Different orders of summing may differ in the last digits, hence the fixed
    // tolerance.
    EXPECT_NEAR(h[5], std::sqrt((squares - sum * sum / w) / (w - 1)), 1e-12);
  }
}

// WriteMaskedGrid changes the caller's grid as well as the file, so the test checks both. A row
// without active columns is cleared completely here, whereas the header statistic counts such a
// row whole. Row 3 keeps the extents that the fixture gave it.
TEST(GridFiles, MaskedWriteClearsCellsOutsideTheRowExtents) {
  GridFixture f(4, 3);
  double** g = f.NewGrid(5);
  f.extents[1] = {2, 3};
  f.extents[2] = {1, 0};
  f.model.WriteMaskedGrid("m.asc", g, true, false);
  EXPECT_EQ(g[1][1], -9999);
  EXPECT_EQ(g[1][2], 5);
  EXPECT_EQ(g[1][4], -9999);
  EXPECT_EQ(g[2][3], -9999);
  EXPECT_EQ(g[3][1], 5);
  const auto lines = testutil::Lines(ReadFile(f.Path("m.asc")));
  // Six header lines and three rows; the first row is therefore at index 6.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6], "-9999\t5\t5\t-9999");
  EXPECT_EQ(lines[7], "-9999\t-9999\t-9999\t-9999");
}

TEST(GridFiles, FormatDetection) {
  struct Case {
    const char* label;
    std::string content;
    // The code the run ends with, 0 when the grid was read. A firstValue is compared only for code
    // 0, so the refused cases just carry a 0 there.
    int code;
    double firstValue;
  };
  const std::vector<double> header{4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 0};
  std::vector<double> values(12);
  for (int i = 0; i < 12; ++i) values[i] = i + 1;
  std::vector<double> header9998 = header;
  // Nothing but the nodata value differs from the accepted double file, so the case shows that a
  // binary file is recognised by -9999 in its sixth number. Text files may carry another nodata
  // value, as the extent test shows.
  header9998[5] = -9998;
  // The text header is recognised when its words are all lower case or all upper case; a first
  // word in mixed case is refused with 22. Content too short for a header, or none at all, ends
  // with the same code.
  const Case cases[] = {
      {"ascii", AsciiGrid(kHeader43, kRows43), 0, 1},
      {"ascii upper case", AsciiGrid("NCOLS 4\nNROWS 3\nXLLCORNER 1000\nYLLCORNER 2000\nCELLSIZE 100\nNODATA_VALUE -9999\n",
                                     kRows43),
       0, 1},
      {"mixed case word", AsciiGrid("Ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n",
                                    kRows43),
       22, 0},
      {"double", BinaryFile(header, values, true), 0, 1},
      {"float", BinaryFile(header, values, false), 0, 1},
      {"double with nodata -9998", BinaryFile(header9998, values, true), 22, 0},
      {"short", "GIF", 22, 0},
      {"empty", "", 22, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GridFixture f(4, 3);
    WriteFile(f.Path("g"), c.content);
    double** g = f.NewGrid(0);
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("g", &g, 0, false, false, 0, false, true, false); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(g[1][1], c.firstValue);
      EXPECT_EQ(g[3][4], 12);
    } else {
      EXPECT_EQ(f.TakeConsole(), "could not recognise file format (neither ascii, nor single, double, or GIF) for " +
                                     f.Path("g") + "\n");
    }
  }
}

TEST(GridFiles, ExtentCheck) {
  struct Case {
    const char* header;
    double modelXll, modelCellsize;
    int code;
  };
  const Case cases[] = {
      // Equal floors of the corner pass, and the reader keeps the floor.
      {"ncols 4\nnrows 3\nxllcorner 1000.7\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n", 1000.2, 100, 0},
      {"ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100.0000001\nnodata_value -9999\n", 1000, 100, 24},
      {"ncols 4\nnrows 2\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n", 1000, 100, 24},
      {"ncols 4.5\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n", 1000, 100, 0},
      {"ncols 4\nnrows 3\nxllcorner 1001\nyllcorner 2000\ncellsize 100\nnodata_value -9999\n", 1000, 100, 24},
      // A nodata value below the model's is accepted, one above is not.
      {"ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -99999\n", 1000, 100, 0},
      {"ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9998\n", 1000, 100, 24},
      // Degrees: the same floor but 50 cells away is another grid; less than half a cell is the same one.
      {"ncols 4\nnrows 3\nxllcorner 10.7\nyllcorner 2000\ncellsize 0.01\nnodata_value -9999\n", 10.2, 0.01, 24},
      {"ncols 4\nnrows 3\nxllcorner 10.204\nyllcorner 2000\ncellsize 0.01\nnodata_value -9999\n", 10.2, 0.01, 0},
      {"ncols 4\nnrows 3\nxllcorner 10.206\nyllcorner 2000\ncellsize 0.01\nnodata_value -9999\n", 10.2, 0.01, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    GridFixture f(4, 3, c.modelXll, 2000, c.modelCellsize);
    WriteFile(f.Path("e.asc"), AsciiGrid(c.header, kRows43));
    double** g = nullptr;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("e.asc", &g, 0, true, false, 0, false, true, false); }), c.code);
    // The reader allocates only for a file that it accepts, so there may be no grid to hand over
    // to the fixture.
    if (g) f.Adopt(g);
    if (c.code == 0) {
      // The file's corner is floored, 1000.7 to 1000 and 10.204 to 10, and the rounded model
      // corner gives the same number for the accepted rows above. That holds because their model
      // corners have a fraction below one half; an accepted row with a corner such as 10.6 would
      // need another expectation here.
      EXPECT_EQ(f.model.headerBuffer[2], std::floor(c.modelXll + 0.5));
      EXPECT_EQ(g[2][3], 7);
    } else {
      EXPECT_EQ(g, nullptr);
    }
  }
  // The message.
  GridFixture f(4, 3, 1000.2, 2000, 100);
  // The file name alone has 36 characters, so the shortened form starts inside it, with "ad_grid",
  // whatever directory the fixture uses.
  WriteFile(f.Path("bad_grid_with_a_rather_long_name.asc"),
            AsciiGrid("ncols 4\nnrows 3\nxllcorner 1000.7\nyllcorner 2000\ncellsize 100.0000001\nnodata_value -9999\n",
                      kRows43));
  double** g = f.NewGrid(0);
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("bad_grid_with_a_rather_long_name.asc", &g, 0, false, false, 0, false, true, false); }),
            24);
  const std::string shown = Tail35(f.Path("bad_grid_with_a_rather_long_name.asc"));
  // Only the cell size is marked as not fitting. The x corners differ too, but their floors are
  // equal and they lie less than half a cell apart. The cell size must be printed with all its
  // digits, since six would show 100 against 100.
  EXPECT_EQ(f.TakeConsole(), shown + " has not the specified grid measures (in testmodel)!\nexpected: the extent of "
                                 "the zone grid zone.asc, found: the header of " + shown +
                                 "\ncolumns (ncols): expected 4, found 4\nrows (nrows): expected 3, found 3\n"
                                 "x (xllcorner): expected 1000.2, found 1000.7\ny (yllcorner): expected 2000, found "
                                 "2000\ncell size (cellsize): expected 100, found 100.0000001  <- does not fit\n"
                                 "nodata (nodata_value): expected -9999, found -9999\n");
  // Stacks compare the corner exactly.
  WriteFile(f.Path("s.stk"), "stack_ncols 4\nnrows 3\nxll 1000.7\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
                             "sum 0\naverage 0\nnumlevels 0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
  double*** s = nullptr;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s.stk", &s, true); }), 24);
  const std::string stackShown = Tail35(f.Path("s.stk"));
  // The entry for stacks differs from the one for grids in small ways that this comparison fixes:
  // it follows a "reading" line with the full path, its first line has no exclamation mark, and
  // the x corner is marked as soon as it is not equal.
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s.stk") + " for testmodel...\n" + stackShown +
                                 " has not the specified grid measures (in testmodel)\nexpected: the extent of the "
                                 "zone grid zone.asc, found: the header of " + stackShown +
                                 "\ncolumns (ncols): expected 4, found 4\nrows (nrows): expected 3, found 3\n"
                                 "x (xllcorner): expected 1000.2, found 1000.7  <- does not fit\ny (yllcorner): "
                                 "expected 2000, found 2000\ncell size (cellsize): expected 100, found 100\n"
                                 "nodata (nodata_value): expected -9999, found -9999\n");
}

// Each damaged file must end with 22, leave the caller's pointer null and print exactly one entry
// that names the place. Positions count from 1, for header values as well as for rows and columns.
TEST(GridFiles, ReadErrors) {
  struct Case {
    const char* label;
    std::string content;
    const char* prefix;   // before the file name
    std::string message;  // after the file name
  };
  const std::vector<double> header{4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 0};
  std::vector<double> withNan(12, 1.0), withInf(12, 1.0);
  // With four columns, index 6 is row 2, column 3, and index 11 below is row 3, column 4.
  withNan[6] = std::nan("");
  withInf[11] = -INFINITY;
  const char* ascii = "error reading ascii grid ";
  const char* binary = "error reading double grid ";
  const Case cases[] = {
      {"bad ascii value", AsciiGrid(kHeader43, "1 2 3 4\n5 6 x 8\n9 10 11 12\n"), ascii, " in ASCII-Format in row 2, col 3"},
      {"short ascii", AsciiGrid(kHeader43, "1 2 3 4\n5 6 7 8\n9 10 11\n"), ascii, " in ASCII-Format in row 3, col 4"},
      {"ascii header", "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner\n", "error reading ascii value #4 from ", ""},
      {"junk after a header number", "ncols 4\nnrows 3\nxllcorner 1000,5\nyllcorner 2000\ncellsize 100\n"
       "nodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 12\n", "error reading ascii value #3 from ", ""},
      {"short double rows", BinaryFile(header, std::vector<double>(11, 1.0), true), binary, ""},
      {"short float rows", BinaryFile(header, std::vector<double>(11, 1.0), false), binary, ""},
      // Values that are no numbers, numbers with junk glued on, and values beyond the last row.
      {"ascii nan", AsciiGrid(kHeader43, "1 2 3 4\n5 nan 7 8\n9 10 11 12\n"), ascii, " in ASCII-Format in row 2, col 2"},
      {"ascii infinity", AsciiGrid(kHeader43, "1 2 3 4\n5 6 7 8\n-inf 10 11 12\n"), ascii, " in ASCII-Format in row 3, col 1"},
      {"ascii overflow", AsciiGrid(kHeader43, "1 2 3 1e999\n5 6 7 8\n9 10 11 12\n"), ascii, " in ASCII-Format in row 1, col 4"},
      {"junk after the last number", AsciiGrid(kHeader43, "1 2 3 4\n5 6 7 8\n9 10 11 12abc\n"), ascii,
       " in ASCII-Format in row 3, col 4"},
      {"decimal comma", AsciiGrid(kHeader43, "1 2 3 4\n5 6,5 7 8\n9 10 11 12\n"), ascii, " in ASCII-Format in row 2, col 2"},
      {"surplus ascii values", AsciiGrid(kHeader43, std::string(kRows43) + "13\n"), ascii,
       " in ASCII-Format: values after row 3, col 4"},
      // The row that holds the extra value is named where the lines hold a row each.
      {"an extra value in row 2", AsciiGrid(kHeader43, "1 2 3 4\n5 6 7 8 8.5\n9 10 11 12\n"), ascii,
       " in ASCII-Format: values after row 3, col 4: row 2 (line 8 of the file) holds 5 values, but the header "
       "gives ncols 4"},
      {"double nan", BinaryFile(header, withNan, true), binary, " in row 2, col 3"},
      {"float infinity", BinaryFile(header, withInf, false), binary, " in row 3, col 4"},
      {"surplus double values", BinaryFile(header, std::vector<double>(13, 1.0), true), binary, ": values after row 3, col 4"},
      {"surplus float values", BinaryFile(header, std::vector<double>(16, 1.0), false), binary, ": values after row 3, col 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GridFixture f(4, 3);
    WriteFile(f.Path("r"), c.content);
    double** g = nullptr;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("r", &g, 0, true, false, 0, false, true, false); }), 22);
    EXPECT_EQ(g, nullptr);  // the new grid is released again
    EXPECT_EQ(f.TakeConsole(), c.prefix + f.Path("r") + c.message + "\n");
  }
  {
    // Trailing white space and a last line without its line end are fine.
    GridFixture f(4, 3);
    // Covers a carriage return before a line end, a blank after the last value, an empty line and
    // a final tab and blank. Only further text after the last cell counts as a surplus value.
    WriteFile(f.Path("ok"), AsciiGrid(kHeader43, "1 2 3 4\r\n5 6 7 8\n9 10 11 12 \n\n\t "));
    double** g = nullptr;
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("ok", &g, 0, true, false, 0, false, true, false); }), 0);
    f.Adopt(g);
    EXPECT_EQ(g[3][4], 12);
  }
  // A float header cut short, and a grid that the caller did not allocate.
  GridFixture f(4, 3);
  // Seven floats are enough to reach the nodata value in sixth place, so the format is recognised
  // and the error names the eighth number, the first one that is absent.
  WriteFile(f.Path("h"), BinaryFile({4, 3, 1000, 2000, 100, -9999, 0}, {}, false));
  double** g = nullptr;
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("h", &g, 0, true, false, 0, false, true, false); }), 22);
  EXPECT_EQ(f.TakeConsole(), "error reading double value #8 from the header of " + f.Path("h") + "\n");
  WriteFile(f.Path("a"), AsciiGrid(kHeader43, kRows43));
  // Here the fourth argument is false, so the reader may not allocate, and g is still null after
  // the refused read above.
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("a", &g, 0, false, false, 0, false, true, false); }), 22);
  EXPECT_EQ(f.TakeConsole(), "error reading grid " + f.Path("a") + " no memory allocated (pointer given to function is NULL)\n");
  // Stacks.
  double*** s = nullptr;
  WriteFile(f.Path("s1"), "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
                          "sum 0\naverage 0\nnumlevels 1\n1\n2\n3\n");
  // The highest level is 1, so each cell takes two values: 1 and 2 fill column 1, 3 is level 0 of
  // column 2, and the reading ends at level 1 of that cell.
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s1", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s1") + " for testmodel...\nerror reading ascii stack " + f.Path("s1") +
                                 "at row 1, column 2, level 1\n");
  // Thirteen values at two per cell fill six cells and half of the seventh, which is row 2, column
  // 3. The entry for a binary stack names the cell without a level.
  WriteFile(f.Path("s2"), BinaryFile({4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 1}, std::vector<double>(13, 1.0), true));
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s2", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s2") + " for testmodel...\nerror reading double stack " + f.Path("s2") +
                                 "at row 2, column 3\n");
  WriteFile(f.Path("s3"), BinaryFile({4, 3, 1000, 2000, 100, -9998, 0, 0, 0, 0, 0, 1}, std::vector<double>(24, 1.0), true));
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s3", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s3") + " for testmodel...\ncould not recognise file format (ascii, "
                                 "double or double) for stack " + f.Path("s3") + "\n");
  // A negative highest level is refused while the header is read, so the entry names no cell.
  WriteFile(f.Path("s4"), BinaryFile({4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, -3}, {}, true));
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s4", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s4") + " for testmodel...\nerror reading from " + f.Path("s4") + "\n");
  // Stack values that are no numbers, and values beyond the last cell.
  WriteFile(f.Path("s5"), "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
                          "sum 0\naverage 0\nnumlevels 0\n1\n2\nnan\n");
  // With a highest level of 0 there is one value per cell, so the third value, nan, belongs to
  // column 3, level 0.
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s5", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s5") + " for testmodel...\nerror reading ascii stack " + f.Path("s5") +
                                 "at row 1, column 3, level 0\n");
  std::string surplus = "stack_ncols 4\nnrows 3\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
                        "sum 0\naverage 0\nnumlevels 0\n";
  // Twelve cells with one level each take twelve values; the thirteenth is the surplus.
  for (int v = 1; v <= 13; ++v) surplus += std::to_string(v) + "\n";
  WriteFile(f.Path("s6"), surplus);
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s6", &s, true); }), 22);
  EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s6") + " for testmodel...\nerror reading ascii stack " + f.Path("s6") +
                                 "after row 3, column 4, level 0\n");
  std::vector<double> stackValues(24, 1.0);
  // At two values per cell, index 9 falls into the fifth cell, the first one of row 2.
  stackValues[9] = INFINITY;  // row 2, column 1, level 1
  for (bool asDouble : {true, false}) {
    WriteFile(f.Path("s7"), BinaryFile({4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 1}, stackValues, asDouble));
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s7", &s, true); }), 22);
    EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s7") + " for testmodel...\nerror reading " +
                                   (asDouble ? "double" : "float") + " stack " + f.Path("s7") + "at row 2, column 1\n");
    WriteFile(f.Path("s8"), BinaryFile({4, 3, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 1},
                                       std::vector<double>(25, 1.0), asDouble));
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("s8", &s, true); }), 22);
    EXPECT_EQ(f.TakeConsole(), "reading " + f.Path("s8") + " for testmodel...\nerror reading " +
                                   (asDouble ? "double" : "float") + " stack " + f.Path("s8") + "after row 3, column 4\n");
  }
  // A stack that cannot be opened ends at once with 21 and a single entry. It has none of the
  // retries that a grid gets, and no "reading" line comes before the error.
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadStack("none", &s, true); }), 21);
  EXPECT_EQ(f.TakeConsole(), "error opening " + f.Path("none") + " (No such file or directory)\n");
  // One check after all the stack cases is enough, because a refused read that left a stack behind
  // would show here unless a later one had reset the pointer.
  EXPECT_EQ(s, nullptr);
}

// A stack header may ask for up to 10^6 levels: 160 GB for this extent of 200 x 100 cells. A file that
// holds only three values is refused with the entry its reading ends with, before anything is allocated:
// the process is limited to 1 GB of address space more than it has (the address sanitizer reserves more
// than that, so its build reads without the limit).
TEST(GridFilesDeathTest, StackLevelsTheFileCannotHoldAreRefusedBeforeAllocation) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork, so it builds its own fixture and files before it reaches the exit check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GridFixture f(200, 100);
  const std::vector<double> header{200, 100, 1000, 2000, 100, -9999, 0, 0, 0, 0, 0, 1e6};
  struct Case {
    const char* file;
    std::string content;
    std::string message;
  };
  // A cell needs 1000001 values. The text reader takes 1, 2 and 3 as levels 0 to 2 and names level
  // 3 as the first one absent, while the binary entries name just the cell.
  const Case cases[] = {
      {"d.stk", BinaryFile(header, {1, 2, 3}, true), "error reading double stack " + f.Path("d.stk") + "at row 1, column 1"},
      {"f.stk", BinaryFile(header, {1, 2, 3}, false), "error reading float stack " + f.Path("f.stk") + "at row 1, column 1"},
      {"a.stk",
       "stack_ncols 200\nnrows 100\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\nsum 0\n"
       "average 0\nnumlevels 1000000\n1\n2\n3\n",
       "error reading ascii stack " + f.Path("a.stk") + "at row 1, column 1, level 3"},
  };
  for (const Case& c : cases) WriteFile(f.Path(c.file), c.content);
  // 0 when every case ends with code 22 and its entry, else 1 + the number of the first case that did not.
  auto failedCase = [&]() {
    for (int i = 0; i < 3; ++i) {
      // Empties the console text first, so that output from before this case cannot spoil the
      // comparison.
      f.TakeConsole();
      double*** s = nullptr;
      const int code = f.CodeOf([&] { f.model.ReadStack(cases[i].file, &s, true); });
      const std::string expected = "reading " + f.Path(cases[i].file) + " for testmodel...\n" + cases[i].message + "\n";
      if (code != 22 || s != nullptr || f.TakeConsole() != expected) return i + 1;
    }
    return 0;
  };
#ifdef __SANITIZE_ADDRESS__
  EXPECT_EQ(failedCase(), 0);
#else
  // The limit applies to the child process alone, so later tests keep their full address space.
  // The result of failedCase comes back as the exit code, and 0 means that all three cases ended
  // as expected.
  EXPECT_EXIT(
      {
        testutil::LimitAddressSpace(rlim_t(1) << 30);
        testutil::EndDeathTestChild(failedCase());
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// A grid that cannot be opened is tried six times, 200 ms apart, before the run ends with 21.
TEST(GridFiles, OpenIsRetriedSixTimes) {
  GridFixture f(4, 3);
  double** g = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid("missing.asc", &g, 0, true, false, 0, false, true, false); }), 21);
  // Six attempts have five waits between them, so at least 1000 ms must pass. There is no upper
  // bound, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 200));
  std::string expected;
  // The first five attempts announce 5 down to 1 retries left; the sixth prints the closing entry
  // with the system's reason instead.
  for (int n = 5; n >= 1; --n)
    expected += "error opening " + f.Path("missing.asc") + ". Will try again in 200 ms... (retriesleft = " +
                std::to_string(n) + ")\n";
  expected += "still error opening " + f.Path("missing.asc") + " - no retry. (No such file or directory)\n";
  EXPECT_EQ(f.TakeConsole(), expected);
  // The reason of the failure is the last attempt's entry with the system's reason, not the first retry.
  EXPECT_EQ(f.log.FirstFatal(),
            "still error opening " + f.Path("missing.asc") + " - no retry. (No such file or directory)");
}

TEST(GridFiles, BinaryRowsOfTheProcessWithHalo) {
  GridFixture f(2, 4);
  double** g = f.NewGrid(0);
  // Each value spells its own place, 21 for row 2, column 1, so a wrong file offset shows up at
  // once.
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 2; ++c) g[r][c] = 10 * r + c;
  f.model.WriteGrid("p.bin", g, false, false);
  // The process is given row 3 only after the whole grid was written, so the file holds all four
  // rows. With the last two flags swapped against the other tests, ReadGrid loads the row of the
  // process and one neighbour on each side, rows 2 to 4. Row 1 must be skipped in the file and
  // gets no memory.
  f.model.firstRowOfProcess = 3;
  f.model.lastRowOfProcess = 3;
  double** part = nullptr;
  f.model.ReadGrid("p.bin", &part, 0, true, false, 0, false, false, true);
  f.Adopt(part, 2, 4);
  EXPECT_EQ(part[1], nullptr);
  EXPECT_EQ(part[2][1], 21);
  EXPECT_EQ(part[4][2], 42);
}

// Nodata modes 1 and 2: nodata cells inside the catchment receive the replacement value or the first
// valid value of the widening search; cells outside it become nodata once anything was replaced.
TEST(GridFiles, NodataFill) {
  GridFixture f(7, 7);
  // The replacements are also logged to modell_0.log in the current directory, so the test moves
  // into the fixture's directory, where it reads that log back.
  testutil::ChangeDir cd(f.dir.path());
  double** zone = f.zone;
  for (int r = 1; r <= 7; ++r)
    for (int c = 1; c <= 7; ++c) zone[r][c] = -9999;
  // These five cells form the catchment. The grid has values at three of them, (6,4), (4,5) and
  // (2,1), so (5,5) and (1,3) are the holes to fill.
  for (auto [r, c] : {std::pair{5, 5}, {1, 3}, {6, 4}, {4, 5}, {2, 1}}) zone[r][c] = 1;
  auto gridText = [](double fileNodata) {
    std::string rows;
    for (int r = 1; r <= 7; ++r)
      for (int c = 1; c <= 7; ++c) {
        double v = fileNodata;
        if (r == 6 && c == 4) v = 64;
        if (r == 4 && c == 5) v = 45;
        if (r == 2 && c == 1) v = 21;
        if (r == 7 && c == 7) v = 77;  // outside the catchment
        char text[32];
        std::snprintf(text, sizeof text, "%g%c", v, c == 7 ? '\n' : ' ');
        rows += text;
      }
    char header[200];
    std::snprintf(header, sizeof header, "ncols 7\nnrows 7\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value %g\n",
                  fileNodata);
    return header + rows;
  };
  WriteFile(f.Path("h.asc"), gridText(-99999));
  double** g = nullptr;
  // Mode 0 keeps the file's own nodata value.
  f.model.ReadGrid("h.asc", &g, 0, true, false, 0, false, true, false);
  f.Adopt(g);
  EXPECT_EQ(g[5][5], -99999);
  f.TakeConsole();

  // Mode 1 with filling searches in growing squares: (5,5) finds 45 at distance 1, and (1,3) finds
  // nothing until distance 2, where (2,1) holds 21. Cells outside the catchment end as the model's
  // -9999, even (7,7), which held 77.
  f.model.ReadGrid("h.asc", &g, 1, false, true, 0, true, true, false);
  EXPECT_EQ(g[5][5], 45);  // (4,5) is scanned before (6,4)
  EXPECT_EQ(g[1][3], 21);  // no rows above row 1: the scan goes on below
  EXPECT_EQ(g[7][7], -9999);
  EXPECT_EQ(g[6][4], 64);
  EXPECT_EQ(g[3][3], -9999);
  const std::string name = f.Path("h.asc");
  EXPECT_EQ(f.TakeConsole(), "reading " + name + " for testmodel...\n... " + name +
                                 " checking nodata values and replace\ny: 1 x: 3in " + name +
                                 ": -9999 replaced by 21\ny: 5 x: 5in " + name + ": -9999 replaced by 45\nIn " + name +
                                 ": 2 nodata values replaced!\n");
  // The log writes its values with six decimals and the console in short form, so the two expected
  // texts cannot be shared.
  EXPECT_EQ(ReadFile(f.Path("modell_0.log")), "y: 1 x: 3  in " + name + " -9999.000000 replaced by 21.000000!\ny: 5 x: 5  in " +
                                                  name + " -9999.000000 replaced by 45.000000!\nin " + name +
                                                  ": 2 nodata values replaced!\n\n");

  // Mode 2, and mode 1 without filling: the replacement value.
  for (int mode : {2, 1}) {
    // The seventh argument turns the neighbour search on. Mode 2 ignores it and uses the
    // replacement value 3.5 even when it is true; mode 1 uses 3.5 only when it is false.
    f.model.ReadGrid("h.asc", &g, mode, false, false, 3.5, mode == 2, true, false);
    EXPECT_EQ(g[5][5], 3.5);
    EXPECT_EQ(g[1][3], 3.5);
    EXPECT_EQ(g[7][7], -9999);
  }

  // Without holes nothing is copied: cells outside the catchment keep their values.
  zone[5][5] = zone[1][3] = -9999;
  f.model.ReadGrid("h.asc", &g, 1, false, false, 0, true, true, false);
  EXPECT_EQ(g[7][7], 77);
  // The file's -99999 still becomes the model's -9999, although nothing was replaced and the 77
  // outside the catchment stays.
  EXPECT_EQ(g[5][5], -9999);
}

TEST(GridFiles, TooBigHoleIsFatal25) {
  GridFixture f(12, 12);
  testutil::ChangeDir cd(f.dir.path());
  // A single basin cell in the corner region: a search of radius 10 around row 1, column 2 reaches
  // row 11 and column 12 at most, so a value in row 12 is just out of reach.
  for (int r = 1; r <= 12; ++r)
    for (int c = 1; c <= 12; ++c) f.zone[r][c] = (r == 1 && c == 2) ? 1 : -9999;
  // The only value beyond radius 10: in another column, and in the mirror cell of a grid written south row
  // first, which the entry then names as the likely cause.
  const struct {
    const char* file;
    int row, column;
    const char* cause;
  } cases[] = {
      {"big.asc", 12, 12, ""},
      {"south.asc", 12, 2,
       "; its values cover the basin when its rows are taken in the other order: the file is written with its "
       "southern row first, but a grid's first row is its northern one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    double** g = f.NewGrid(-9999);
    g[c.row][c.column] = 5;
    f.model.WriteGrid(c.file, g, true, false);
    // Removing the log leaves only this case's entry in it, since the comparison below expects the
    // whole content.
    std::remove(f.Path("modell_0.log").c_str());
    EXPECT_EQ(f.CodeOf([&] { f.model.ReadGrid(c.file, &g, 1, false, false, 0, true, true, false); }), 25);
    const std::string name = f.Path(c.file);
    // The entry gives the place as x/y, so 2/1 means column 2, row 1. The likely cause appears on
    // the console only; the log keeps the short form.
    EXPECT_EQ(f.TakeConsole(), "In " + name + " is a too big hole at x/y = 2/1: row 1, column 2 lies in the basin, "
                                              "but the grid holds nodata there and within 10 cells around it" +
                                   c.cause + "!\n");
    EXPECT_EQ(ReadFile(f.Path("modell_0.log")), "In " + name + " is a too big hole at x/y = 2/1\n!\n");
    // Mode 2 fills it.
    f.model.ReadGrid(c.file, &g, 2, false, false, 8, true, true, false);
    EXPECT_EQ(g[1][2], 8);
    // Mode 2 prints its replacements too, and these must not run into the next case's comparison.
    f.TakeConsole();
  }
}

// Creation, write and close failures end with their codes and leave no partial file behind.
TEST(GridFiles, WriteFailures) {
  GridFixture f(4, 3);
  double** g = f.NewGrid(1.5);
  double*** s = f.model.Matrix3D(1, 3, 1, 4, 1, 3);
  const std::string dir = f.Path("no/such/dir/x");
  for (bool ascii : {true, false}) {
    // A grid that cannot be created ends with 26, as does a stack below, but the texts differ: the
    // grid's entry names the text or binary mode, the stack's does not.
    EXPECT_EQ(f.CodeOf([&] { f.model.WriteGrid("no/such/dir/x", g, ascii, true); }), 26);
    EXPECT_EQ(f.TakeConsole(), "error creating " + dir +
                                   (ascii ? " for writing in text mode." : " for writing in binary mode.") +
                                   " (No such file or directory)\n");
    EXPECT_EQ(f.CodeOf([&] { f.model.WriteStack("no/such/dir/x", s, 1, ascii, true); }), 26);
    EXPECT_EQ(f.TakeConsole(), "error opening " + dir + " (No such file or directory)\n");
  }
  // A full device: a write error whether the data fail while they are written or when the last of them
  // leave the buffer before the file is closed.
  std::filesystem::create_symlink("/dev/full", f.Path("full"));
  const std::string full = f.Path("full");
  EXPECT_EQ(f.CodeOf([&] { f.model.WriteGrid("full", g, true, false); }), 18);
  const std::string noSpace = "write error " + full + ": No space left on device\n";
  EXPECT_EQ(f.TakeConsole(), noSpace);
  EXPECT_EQ(f.CodeOf([&] { f.model.WriteStack("full", s, 1, true, false); }), 18);
  EXPECT_EQ(f.CodeOf([&] { f.model.WriteGrid("full", g, false, true); }), 18);
  EXPECT_EQ(f.TakeConsole(), noSpace + noSpace);
  // The removal of partial files must spare what is not a regular file, so the link to the device
  // has to survive the failed writes.
  EXPECT_TRUE(std::filesystem::is_symlink(full));
  f.model.FreeMatrix3D(s, 1, 3);

  // A regular file that cannot grow: what was written is removed again.
  GridFixture big(400, 300);
  double** b = big.NewGrid(123.456);
  // By default this signal ends the process when a file would grow past its size limit. Ignored,
  // it lets the write fail with an error instead, which is the path under test.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards. 400 * 300 cells
  // need about 960000 bytes in either format, so both files pass 200000 bytes partway and leave a
  // partial file to remove.
  limit.rlim_cur = 200000;
  setrlimit(RLIMIT_FSIZE, &limit);
  // The codes are only stored here and checked after the limit is lifted, so that the report of a
  // failed check is not itself subject to the limit.
  const int asciiCode = big.CodeOf([&] { big.model.WriteGrid("part.asc", b, true, false); });
  const int binaryCode = big.CodeOf([&] { big.model.WriteGrid("part.bin", b, false, true); });
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(asciiCode, 18);
  EXPECT_EQ(binaryCode, 18);
  EXPECT_FALSE(std::filesystem::exists(big.Path("part.asc")));
  EXPECT_FALSE(std::filesystem::exists(big.Path("part.bin")));
}
