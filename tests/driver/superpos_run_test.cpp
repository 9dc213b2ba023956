// tavrelrzo on the example basin, whose precipitation is blended by regional superposition: the upper
// valley (region code 1, rows 1-10) takes the inverse-distance grid, the lower valley (code 2) 0.4 of it
// and 0.6 of the nearest gauge, and cells within the 500 m (five cells) transition distance of the border
// share out their value between both regions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "driver/modapuzr.h"
#include "meteo/superpos.h"

#include "examplerun.h"
#include "testutil.h"

using testutil::GridOf;

// At 3.6.2005 12 h the gauges differ. When the radiation correction begins its step the blend of the step
// has been computed and nothing has yet added to it; it is the grid "precipitation" all models read.
TEST(SuperpositionRun, TheExamplesPrecipitationIsTheRegionalBlendOfItsInputs) {
  testutil::ExampleBasin basin;
  bool seen = false;
  basin.Run(
      [&](ModellApplication& app, const std::string& line) {
        if (!testutil::IsProgressOf(line, "radiation_correction") || line.find(" 3.6.2005 12. h ") == std::string::npos)
          return;
        seen = true;
        ASSERT_EQ(app.superposition->entities.size(), 1u);
        double** p = GridOf(app, "precipitation");
        ASSERT_EQ(p, app.superposition->entities[0]->result);
        double** idw = GridOf(app, "precipitation_idw");
        double** nearest = GridOf(app, "precipitation_nearest");
        double** region = GridOf(app, "regression_regions");
        double** neighbour = GridOf(app, "regression_regions2");
        double** own = GridOf(app, "regression_weights1");
        double** other = GridOf(app, "regression_weights2");

        // Row 10, column 5: upper valley, one cell from the lower one: 0.5 + 1/10 of its own region.
        EXPECT_EQ(region[10][5], 1);
        EXPECT_EQ(neighbour[10][5], 2);
        EXPECT_NEAR(own[10][5], 0.6, 1e-15);
        EXPECT_NEAR(other[10][5], 0.4, 1e-15);
        EXPECT_GT(std::abs(idw[10][5] - nearest[10][5]), 0.05) << idw[10][5];
        // 0.6 * (1.0 * idw) + 0.4 * (0.4 * idw + 0.6 * nearest)
        EXPECT_NEAR(p[10][5], 0.76 * idw[10][5] + 0.24 * nearest[10][5], 1e-12);

        // Row 13, column 3: lower valley, three cells from the upper one: 0.8 and 0.2.
        EXPECT_EQ(region[13][3], 2);
        EXPECT_EQ(neighbour[13][3], 1);
        EXPECT_NEAR(own[13][3], 0.8, 1e-15);
        EXPECT_NEAR(p[13][3], 0.8 * (0.4 * idw[13][3] + 0.6 * nearest[13][3]) + 0.2 * idw[13][3], 1e-12);

        // Beyond the transition distance a cell keeps its own region's blend alone.
        EXPECT_EQ(neighbour[3][10], 0);
        EXPECT_EQ(p[3][10], idw[3][10]);
        EXPECT_EQ(neighbour[18][10], 0);
        EXPECT_NEAR(p[18][10], 0.4 * idw[18][10] + 0.6 * nearest[18][10], 1e-12);
        // Outside the basin the blend has no value.
        EXPECT_EQ(p[1][1], -9999);
      },
      [](ModellApplication&) {});
  EXPECT_TRUE(seen);
}
