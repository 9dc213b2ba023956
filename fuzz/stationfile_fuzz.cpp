// Station, regression and grid-list files of a meteorological input, stepped record by record to the end of
// their data in the run of the example basin (1 June 2005 0 h to 5 June 2005 23 h). A file that begins like
// a text regression file ("jr?mo") or with a byte that is no text is read as the regression file of a
// regression input (method 2); any other as the station file of an inverse-distance input (method 1) when
// its length is even, else as the grid list of a grid-reading input (method 9).
#include <memory>
#include <string>

#include "basinfixture.h"
#include "fuzzsupport.h"
#include "meteo/meteoint.h"
#include "smallinputs.h"

namespace {

// 4 rows x 5 columns of 100 m with the grids an input looks up; the lower-right cell lies outside.
struct Basin : testutil::BasinFixture {
  Basin() : BasinFixture(4, 5, 100, {{19, 19, 0, 0.19, 0}, {19, 19, 1, 1, 19}}) {
    double** zones = NewGrid(1);
    double** dem = NewGrid(0);
    double** cx = NewGrid(0);
    double** cy = NewGrid(0);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) {
        dem[r][c] = 500 + 100 * r;
        cx[r][c] = 3456700 + (c - 0.5) * 100;
        cy[r][c] = 5432100 + (nrows - r + 0.5) * 100;
      }
    zones[nrows][ncols] = cx[nrows][ncols] = cy[nrows][ncols] = -9999;
    Register(1, "zones.asc", "zonegrid", zones);
    Register(2, "dem.asc", "[elevation_model]", dem);
    Register(3, "rel.asc", "RelCellArea", NewGrid(1));
    Register(4, "cx.asc", "CoordX", cx);
    Register(5, "cy.asc", "CoordY", cy);
    s.xllcorner = 3456700;
    s.yllcorner = 5432100;
    s.inputDirectory = dir.path() + "/";
    s.startYear = 2005, s.startMonth = 6, s.startDay = 1, s.startHour = 0;
    s.endYear = 2005, s.endMonth = 6, s.endDay = 5, s.endHour = 23;
  }
};

std::string Section(const char* method, const char* third) {
  return std::string("[temperature]\n") + method + " method\ninput.txt\n" + third +
         "\ntemperature.asc result grid\n0 write code\n1.0 scaling factor\ntemperature.sta 0 statistics\n"
         "9999 nodata\n2 idw weight\n0.5 fraction\n30000 maximum distance\n0 slope\n1 ratio\n"
         "-40 lower limit\n-41 lower replacement\n50 upper limit\n51 upper replacement\n0 SzenUse\n[next]\n";
}

void Read(const uint8_t* data, size_t size, const std::string& section) {
  static Basin b;  // one basin for every input; an input unregisters its result grid when it is released
  static const bool small = (fuzz::TuneForSmallInputs(), true);
  (void)small;
  fuzz::Log log;
  b.s.log = log.get();
  testutil::WriteFile(b.s.controlFile, section);
  testutil::WriteFile(b.dir.file("input.txt"), std::string(reinterpret_cast<const char*>(data), size));
  int error = 0;
  try {
    meteointerpol m(b.s, "temperature", b.FirstFree(), error);
    m.SetModelStep(60, "[evapotranspiration]");  // the rows are checked against the step, as in a run
    for (int steps = 0; !m.IsEndOfData() && steps < 1000; ++steps) m.NextRecord();
    m.RewindInputs();
    m.NextRecord();
    m.DeleteModule();
  } catch (int code) {
    fuzz::ExpectFatal(log, code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchDir scratch;
  const bool textRegression = size >= 5 && data[0] == 'j' && data[1] == 'r' && data[3] == 'm' && data[4] == 'o';
  const bool binary = size > 0 && (data[0] < '\t' || data[0] > '~');
  if (textRegression || binary)
    Read(data, size, Section("2", "input.txt"));
  else if (size % 2 == 0)
    Read(data, size, Section("1", "regress.txt"));
  else
    Read(data, size, Section("9", "8.916787e-5 0.0767528404 127 6.0e-6 0.098"));
  return 0;
}
