// Counts read from the control file size the tables: a count that the rest of the file cannot hold is a
// control-file error, never a request for gigabytes (which ended the process without any FATAL entry).
#include <gtest/gtest.h>

#include "tables/irrigationtable.h"
#include "tables/landusetable.h"
#include "tables/multilayertable.h"
#include "tables/soiltable.h"
#include "tablestest.h"

using testutil::ModelFixture;

TEST(TableCounts, CountsTheFileCannotHoldAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    int code;
    std::string console;
    void (*read)(modelobject&);
  };
  const Case cases[] = {
      {"soil table", "[soil_table]\n2000000000\n1 loam 25 35 1e-5 300 1 0.45 0.05 2.0 1.4 4 0.3 1000 0.5\n", 17,
       "error in control file, [soil_table]; a valid number of soil types not found!\n",
       [](modelobject& m) { delete[] ReadSoilTable(m, 2); }},
      {"land-use table", "[landuse_table]\n2000000000\n1 grass\n", 17,
       "error in control file, [landuse_table]; a valid number of land uses not found!\n",
       [](modelobject& m) { delete[] ReadLanduseTable(m, 2); }},
      {"multilayer table", "[multilayer_landuse]\n2000000000\n1 forest Landuse_Layers = 1; }\n", 17,
       "error in control file, [multilayer_landuse]; a valid number of multilayer land uses not found!\n",
       [](modelobject& m) { delete[] ReadMultilayerLanduseTable(m); }},
      {"irrigation table", "[irrigation]\n1\n[irrigation_table]\n2000000000\n1 a 1 1 30 10 0\n", 17,
       "error in control file, [irrigation_table]; a valid number of irrigation types not found!\n",
       [](modelobject& m) {
         int32_t flag = 0;
         delete[] ReadIrrigationTable(m, 2, flag);
       }},
      {"irrigation rows", "[irrigation]\n1\n[irrigation_table]\n1\n1 a 1 1 30 10 2000000000\n5 1 20\n", 29,
       "for irrigation code 1: tabcnt could not be read correctly\n\n",
       [](modelobject& m) {
         int32_t flag = 0;
         delete[] ReadIrrigationTable(m, 2, flag);
       }},
      // As many rows as the file holds are read (the last row without line end).
      {"irrigation rows that fit", "[irrigation]\n1\n[irrigation_table]\n1\n1 a 1 1 30 10 2\n5 1 20\n6 1 3", 0, "",
       [](modelobject& m) {
         int32_t flag = 0;
         delete[] ReadIrrigationTable(m, 2, flag);
       }},
  };
  for (const Case& c : cases) {
    ModelFixture f;
    f.UseControlFile(c.text);
    EXPECT_EQ(f.CodeOf([&] { c.read(f.model); }), c.code) << c.what;
    EXPECT_EQ(f.TakeConsole(), c.console) << c.what;
  }
}
