// Whole numbers of the tables that do not fit their type: "99999999999" where a code, a method, a layer
// count, a day or a date belongs ends the run exactly as a word in its place does, never with a wrapped
// number.
#include <gtest/gtest.h>

#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "tables/soiltable.h"
#include "tablestest.h"

using testutil::ModelFixture;

namespace {

// Takes the text by value, so the case keeps its '@' and can be filled again with the next value.
// A text without '@' comes back unchanged.
std::string WithValue(std::string text, const std::string& value) {
  // The search resumes behind the inserted value, so what was just put in is not scanned again. "@
  // loam" with "x" becomes "x loam" and the next search starts at 1. Expected soil and land-use
  // messages hold two marks, the quoted word and the echoed row, hence the loop.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + value.size()))
    text.replace(at, 1, value);
  return text;
}

// These wrappers give the readers one signature for Case::read and free the returned array, which
// belongs to the caller.
void ReadSoil(modelobject& m) { delete[] ReadSoilTable(m, 2); }
void ReadLanduse(modelobject& m) { delete[] ReadLanduseTable(m, 2); }
void ReadIrrigation(modelobject& m) {
  // The reader needs a variable to bind to; its value is not checked here.
  int32_t flag = 0;
  delete[] ReadIrrigationTable(m, 2, flag);
}

}  // namespace

// Runs each case twice, with a word and with an oversized number, and expects the same exit code
// and the same message apart from the quoted value.
TEST(TableIntegers, NumberBeyondItsTypeEndsAsAWordInItsPlace) {
  const std::string soil = "[soil_table]\n1\n";
  const std::string landuse = "[landuse_table]\n1\n";
  // Starts with a space because it is appended directly to "@ meadow", and serves both the input
  // and the echoed row so that the two cannot drift apart.
  const std::string landuseRest =
      " 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 170 250 280 1 2 3 1 0.01 0.02 0.03 0.01 0.6 0.7 0.8 0.6 "
      "0.1 0.2 0.3 0.1 1.2 4.5\n";
  const std::string irrigation = "[irrigation]\n1\n[irrigation_table]\n1\n";
  // Doubles as a marker: a case whose console equals this text is checked by its beginning only.
  const std::string rulesHelp = "irrigation description for irrigation type 1 is wrong ";
  struct Case {
    const char* what;
    std::string text;  // '@' stands for the value
    // Must lie outside the range of the field's type, or the row would be read as valid.
    const char* tooLarge;
    int code;
    std::string console;  // '@' stands for the value
    void (*read)(modelobject&);
  };
  // Several numbers would look valid if cut to 32 bits: 4294967297 is 2^32 + 1 and would become 1,
  // 4294967298 would become 2 and 4294967300 would become 4. Twenty nines exceed 64 bits as well.
  // Where the code itself is bad, the expected message says code 1; other soil and land-use rows
  // are named by their own code, 4 or 5.
  const Case cases[] = {
      {"soil code", soil + "@ loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n", "99999999999", 30,
       "soil table code 1, the code (word 1 of the line): expected a whole number, found \"@\"\n"
       "soil table code 1: some values could not be read\n@ loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n\n",
       ReadSoil},
      {"soil method", soil + "4 loam 25 35 1e-5 300 @ 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n", "4294967297", 30,
       "soil table code 4, the method (word 7 of the line): expected a whole number, found \"@\"\n"
       "soil table code 4: some values could not be read\n4 loam 25 35 1e-5 300 @ 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n\n",
       ReadSoil},
      {"soil layers", soil + "4 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 @ 0.3 1000 0.5\n", "4294967300", 30,
       "soil table code 4, the number of layers (word 12 of the line): expected a whole number, found \"@\"\n"
       "soil table code 4: some values could not be read\n4 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 @ 0.3 1000 0.5\n\n",
       ReadSoil},
      {"land-use code", landuse + "@ meadow" + landuseRest, "99999999999", 29,
       "landuse table code 1, the code (word 1 of the line): expected a whole number, found \"@\"\n"
       "landuse table code 1: some values could not be read\n@ meadow" + landuseRest + "\n", ReadLanduse},
      {"land-use day", landuse + "5 meadow 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 @ 250 280 1 2 3 1 0.01 0.02 "
                                 "0.03 0.01 0.6 0.7 0.8 0.6 0.1 0.2 0.3 0.1 1.2 4.5\n",
       "-99999999999", 29,
       "landuse table code 5, a fixpoint day (word 17 of the line): expected a whole number, found \"@\"\n"
       "landuse table code 5: some values could not be read\n5 meadow 0.2 70 70 60 50 40 40 40 40 50 60 70 75 110 @ "
       "250 280 1 2 3 1 0.01 0.02 0.03 0.01 0.6 0.7 0.8 0.6 0.1 0.2 0.3 0.1 1.2 4.5\n\n",
       ReadLanduse},
      {"irrigation code", irrigation + "@ a 3 1 30 10\n", "99999999999", 29,
       "for irrigation code 1: code, name, method, or origin could not be read correctly\n\n", ReadIrrigation},
      {"irrigation method", irrigation + "1 a @ 1 30 10\n", "4294967297", 29,
       "for irrigation code 1: code, name, method, or origin could not be read correctly\n\n", ReadIrrigation},
      {"irrigation row month", irrigation + "1 a 1 1 30 10 2\n5 1 20\n@ 1 3\n", "99999999999999999999", 29,
       "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n\n", ReadIrrigation},
      {"irrigation row count", irrigation + "1 a 1 1 30 10 @\n5 1 20\n", "4294967297", 29,
       "for irrigation code 1: tabcnt could not be read correctly\n\n", ReadIrrigation},
      {"irrigation rule date",
       irrigation + "1 a 2 1 30 10 starting from 5 @ with 10 mm to 5 31 with 20 mm every 10 day\n", "4294967297",
       29, rulesHelp, ReadIrrigation},
      {"irrigation rule count", irrigation + "1 a 2 1 30 10 starting from 5 1 with 10 mm @ times every 7 days\n",
       "4294967298", 29, rulesHelp, ReadIrrigation},
      {"irrigation rule interval",
       irrigation + "1 a 2 1 30 10 starting from 5 1 with 10 mm to 5 31 with 20 mm every @ day\n",
       "99999999999999999999", 29, rulesHelp, ReadIrrigation},
  };
  for (const Case& c : cases) {
    for (const char* value : {"x", c.tooLarge}) {
      // The checks below do not name the case, so the trace adds it and the value to a failure.
      SCOPED_TRACE(std::string(c.what) + " " + value);
      // A new fixture for each value keeps one run's model and console text out of the next.
      ModelFixture f;
      f.UseControlFile(WithValue(c.text, value));
      EXPECT_EQ(f.CodeOf([&] { c.read(f.model); }), c.code);
      const std::string console = f.TakeConsole();
      // Compares contents, not identity; rfind from position 0 can match only at the very start.
      if (c.console == rulesHelp)
        EXPECT_EQ(console.rfind(rulesHelp, 0), 0u) << console;  // the help text that follows is tested elsewhere
      else
        EXPECT_EQ(console, WithValue(c.console, value));
    }
  }
}
