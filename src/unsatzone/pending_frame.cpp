// Placeholder for the frame of the soil sub-step built on another branch; replaced when it lands.
#include "unsatzone/unsatzon.h"

void unsatzonmodellklasse::CopyResponseUnits() {}
void unsatzonmodellklasse::AddSubstepToStatistics() {}
void unsatzonmodellklasse::AppendControlPointRecords() {}
